/*
 * Compiles an infix dependency expression into a postfix byte program and turns such a program
 * back into readable lines. Tokenize splits the text, then Compiler goes through the tokens once,
 * with one method per precedence level, each appending to the same out_. The program and its list
 * of GUID names grow together, and DescribeDepex relies on that to print each name beside its
 * PUSH. Bad input ends in a thrown Error, so no partial program is returned.
 */
#include "depex.h"

#include <fmt/core.h>

#include <cctype>
#include <cstring>

#include "error.h"
#include "guidtext/guid_text.h"
#include "pi/pi_layout.h"

namespace fwpack {
using namespace pi; // the on-flash layouts
namespace {

// Names and operators come out alike, as the longest runs of letters, digits and underscores;
// Compiler tells them apart later, with regard to case. "gA AND(gB)" gives gA, AND, (, gB and ).
std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // The cast matters because isspace and isalnum are undefined for a negative char.
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = i;
      while (i < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
        ++i;
      }
      tokens.emplace_back(text.substr(start, i - start));
    } else {
      throw Error(fmt::format("unexpected character '{}' in dependency expression", c));
    }
  }
  return tokens;
}

// Recursive descent: or := and {OR and}; and := unary {AND unary}; unary := NOT unary | primary;
// primary := TRUE | FALSE | name | '(' or ')'. Each rule emits its operands' code first. A
// parenthesis or a NOT recurses one level deeper; Nest keeps that within kMaxDepexNesting.
class Compiler {
public:
  Compiler(std::vector<std::string> tokens, DepexPhase phase)
      : tokens_(std::move(tokens)), phase_(phase) {}

  // Good for one call per Compiler, since the result is moved out of out_.
  Depex Run() {
    if (tokens_.empty()) {
      throw Error("empty dependency expression (write TRUE for none)");
    }
    Or();
    // Or stops at the first token it cannot use, so leftovers such as the gB in "gA gB" or an
    // extra ")" are caught here.
    if (at_ != tokens_.size()) {
      throw Error(fmt::format("unexpected '{}' in dependency expression", tokens_[at_]));
    }
    out_.program.push_back(kDepexEnd);
    return std::move(out_);
  }

private:
  // Bounds the recursion, and with it the stack an expression can use. The caller lowers depth_
  // again once the nested operand is compiled, so "(gA) AND (gB)" reaches a depth of 1, not 2.
  void Nest() {
    if (++depth_ > kMaxDepexNesting) {
      throw Error(fmt::format("dependency expression nests parentheses and NOTs more than {} deep",
                              kMaxDepexNesting));
    }
  }

  bool Accept(std::string_view token) {
    if (at_ < tokens_.size() && tokens_[at_] == token) {
      ++at_;
      return true;
    }
    return false;
  }

  // OR binds loosest, and its opcode goes out after both operands: "gA OR gB AND gC" becomes PUSH
  // gA, PUSH gB, PUSH gC, AND, OR.
  void Or() {
    And();
    while (Accept("OR")) {
      And();
      out_.program.push_back(kDepexOr);
    }
  }

  void And() {
    Unary();
    while (Accept("AND")) {
      Unary();
      out_.program.push_back(kDepexAnd);
    }
  }

  // NOT applies to the nearest operand only: "NOT gA AND gB" becomes PUSH gA, NOT, PUSH gB, AND.
  void Unary() {
    if (Accept("NOT")) {
      Nest();
      Unary();
      --depth_;
      out_.program.push_back(kDepexNot);
      return;
    }
    Primary();
  }

  void Primary() {
    if (at_ >= tokens_.size()) {
      throw Error("dependency expression ends where an operand was expected");
    }
    const std::string token = tokens_[at_++];
    if (token == "(") {
      Nest();
      Or();
      if (!Accept(")")) {
        throw Error("missing ')' in dependency expression");
      }
      --depth_;
    } else if (token == "TRUE") {
      out_.program.push_back(kDepexTrue);
    } else if (token == "FALSE") {
      out_.program.push_back(kDepexFalse);
    } else if (token == "BEFORE" || token == "AFTER" || token == "SOR") {
      throw Error(fmt::format("{} is not supported in these dependency expressions", token));
    } else {
      // Whatever is left is looked up as a GUID name, even a misplaced AND or ")".
      Push(token);
    }
  }

  void Push(const std::string& name) {
    const NamedGuid* guid = FindGuid(name);
    if (guid == nullptr) {
      throw Error(fmt::format("unknown GUID name {} in dependency expression", name));
    }
    const GuidKind wanted = phase_ == DepexPhase::Pei ? GuidKind::Ppi : GuidKind::Protocol;
    if (guid->kind != wanted) {
      throw Error(fmt::format("{} is not a {} and cannot be waited for in this phase", name,
                              phase_ == DepexPhase::Pei ? "PPI" : "protocol"));
    }
    // A PUSH is the opcode followed by the 16 raw bytes of the GUID. The name must be recorded for
    // each one, in the same order, or DescribeDepex would pair names with the wrong GUIDs.
    out_.program.push_back(kDepexPush);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid->value);
    out_.program.insert(out_.program.end(), bytes, bytes + sizeof(EFI_GUID));
    out_.names.push_back(name);
  }

  std::vector<std::string> tokens_;
  DepexPhase phase_;
  size_t at_ = 0;
  int depth_ = 0;
  Depex out_;
};

} // namespace

Depex CompileDepex(std::string_view text, DepexPhase phase) {
  return Compiler(Tokenize(text), phase).Run();
}

// Expects a program as CompileDepex builds it, with a full GUID after each PUSH and one name per
// PUSH.
std::vector<std::string> DescribeDepex(const Depex& depex) {
  std::vector<std::string> lines;
  size_t name = 0;
  for (size_t i = 0; i < depex.program.size(); ++i) {
    switch (depex.program[i]) {
    case kDepexPush: {
      EFI_GUID g;
      // Copied out because the operand can start at any byte offset, which need not suit
      // EFI_GUID's alignment.
      std::memcpy(&g, &depex.program[i + 1], sizeof(g));
      lines.push_back(fmt::format("PUSH {} {}", depex.names[name++], guidtext::RegistryString(g)));
      // Skips the 16 operand bytes so that they are not read as opcodes; the loop's own step
      // covers the opcode, 17 bytes in all.
      i += sizeof(EFI_GUID);
      break;
    }
    case kDepexAnd:
      lines.emplace_back("AND");
      break;
    case kDepexOr:
      lines.emplace_back("OR");
      break;
    case kDepexNot:
      lines.emplace_back("NOT");
      break;
    case kDepexTrue:
      lines.emplace_back("TRUE");
      break;
    case kDepexFalse:
      lines.emplace_back("FALSE");
      break;
    case kDepexEnd:
      lines.emplace_back("END");
      break;
    default:
      throw Error(
          fmt::format("opcode {:#x} in a compiled dependency expression", depex.program[i]));
    }
  }
  return lines;
}

} // namespace fwpack
