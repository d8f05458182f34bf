/*
 * Reads a board file's JSON object field by field and turns a problem into a BoardFileError that
 * names the source, the path and the fault. An Object notes each key asked for through Get, which
 * Need also uses, so Done must come after the last request: it refuses the keys left over. The
 * JSON document is held by reference and must outlive the readers.
 */
#include "sim/board/json_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim::boardfile {

size_t NestingDepth(std::string_view text) {
  size_t open = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i; // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
    case '"':
      in_string = true;
      break;
    case '[':
    case '{':
      // The bracket being opened counts too: [{"a":"]"}] gives 2, since the bracket inside the
      // string is skipped.
      deepest = std::max(deepest, ++open);
      break;
    case ']':
    case '}':
      if (open > 0) {
        --open;
      }
      break;
    default:
      break;
    }
  }
  return deepest;
}

Object::Object(const json& value, std::string path, std::string source)
    : value_(value), path_(std::move(path)), source_(std::move(source)) {
  if (!value_.is_object()) {
    Fail(fmt::format("expected an object {{...}}, found {}", Excerpt(value_.dump())));
  }
}

void Object::Fail(const std::string& problem) const {
  throw BoardFileError(fmt::format("board file {}: {}: {}", source_,
                                   path_.empty() ? "(top level)" : path_, problem));
}

Value Object::Need(const std::string& key) {
  if (auto v = Get(key)) {
    return *v;
  }
  Fail(fmt::format("the field \"{}\" is missing", key));
}

std::optional<Value> Object::Get(const std::string& key) {
  asked_.insert(key);
  // On a const document, operator[] with an absent key is undefined behaviour, so this test must
  // come first.
  if (!value_.contains(key)) {
    return std::nullopt;
  }
  return Value(value_[key], path_.empty() ? key : path_ + "." + key, source_);
}

void Object::Done() const {
  for (const auto& [key, unused] : value_.items()) {
    // "note" holds free text anywhere: why a value is what it is.
    if (asked_.count(key) == 0 && key != "note") {
      throw BoardFileError(
          fmt::format("board file {}: {}: unknown field (misspelt, or not a knob of this object)",
                      source_, Excerpt(path_.empty() ? key : path_ + "." + key, 80)));
    }
  }
}

} // namespace sim::boardfile
