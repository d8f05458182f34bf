// What a section left on the board besides registers: HOBs, bytes sent to the keyboard
// controller, software SMIs, byte-store writes, S3 boot-script entries, protocols, PPIs and
// variables, counted before it and listed after it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "account.h"
#include "sim/board/board.h"

namespace boardsim {

struct Marks {
  size_t hobs = 0;
  size_t kbc_bytes = 0;
  size_t smis = 0;
  size_t byte_store_writes = 0;
  size_t boot_script = 0;
  size_t protocols = 0;
  size_t ppis = 0;
  std::map<std::string, std::vector<uint8_t>> variables; // name -> contents
};

Marks MarksOf(sim::Board& board);
// Adds to `s` what the board gained since `before`.
void AddMarks(sim::Board& board, const Marks& before, Section& s);

} // namespace boardsim
