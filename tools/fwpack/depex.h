// Dependency expressions: the infix form a module description writes ("gA AND (gB OR gC)") and
// the postfix program of a PEI or DXE dependency section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guid_table.h"

namespace fwpack {

enum class DepexPhase { Pei, Dxe };

struct Depex {
  std::vector<uint8_t> program;   // opcodes, ending with END
  std::vector<std::string> names; // the GUID names it pushes, in program order
};

// How deep parentheses and NOTs may nest in an expression, counted together.
inline constexpr int kMaxDepexNesting = 64;

// Compiles `text` (names, AND, OR, NOT, TRUE, FALSE and parentheses). Every name must be in
// the GUID table, a PPI for the PEI phase and a protocol for the DXE phase. Throws Error with
// the reason otherwise, and for nesting deeper than kMaxDepexNesting. An empty expression is an
// error: a module with no dependency says TRUE.
Depex CompileDepex(std::string_view text, DepexPhase phase);

// One line per opcode ("PUSH gName {GUID}", "AND", ...), for the descriptions.
std::vector<std::string> DescribeDepex(const Depex& depex);

} // namespace fwpack
