// Board files: a board described in JSON — the devices present and where they sit, their
// power-on register values and fault knobs, the EC and its batteries, the keyboard controller,
// the PM timer, the variable store, the board's protocol producers and which of them are
// missing. The built-in default board is one such file (sim/board/default_board.json), built
// into the simulator. docs/board-file.md describes every field.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "board/board.h"

namespace sim {

// A board file that cannot be used: the message names the file, the field (as a path such as
// "ec.batteries[1].marker") and the problem.
class BoardFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Builds the board a board file describes. source names the file in error messages. Throws
// BoardFileError on a malformed file, an unknown field, a value of the wrong type or out of
// range, or devices that clash; nothing of the board is kept then.
std::unique_ptr<Board> MakeBoardFromJson(const std::string& text, const std::string& source);

// The built-in default board's file, as shipped in the repository.
const std::string& DefaultBoardJson();

} // namespace sim
