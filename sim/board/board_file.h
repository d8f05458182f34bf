// Board files: a board described in JSON — the devices present and where they sit, their
// power-on register values and fault knobs, the EC and its batteries, the keyboard controller,
// the PM timer, the variable store, the board's protocol producers and which of them are
// missing. The built-in default board is one such file (sim/board/default_board.json), built
// into the simulator. docs/board-file.md describes every field.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

#include "sim/board/board.h"

namespace sim {

// A board file that cannot be used: the message names the file, the field (as a path such as
// "ec.batteries[1].marker") and the problem.
class BoardFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A board file read once: PowerOn builds the board it describes, at power-on, without reading the
// text again, as often as wanted (one board at a time). A board keeps its description, so that
// ResetBoard can power it on again.
class BoardDescription : public std::enable_shared_from_this<BoardDescription> {
public:
  // Throws BoardFileError when the text is not JSON.
  static std::shared_ptr<const BoardDescription> Parse(const std::string& text,
                                                       const std::string& source);
  // The same from a document already parsed, as a program that makes board files builds it (its
  // nesting is the caller's to keep shallow).
  static std::shared_ptr<const BoardDescription> FromJson(nlohmann::json document,
                                                          const std::string& source);
  ~BoardDescription();

  // Throws BoardFileError on an unknown field, a value of the wrong type or out of range, or
  // devices that clash; nothing of the board is kept then.
  std::unique_ptr<Board> PowerOn() const;

  struct Document;

private:
  explicit BoardDescription(std::unique_ptr<Document> document);
  std::unique_ptr<Document> document_;
};

// Builds the board a board file describes. source names the file in error messages. Throws
// BoardFileError on a malformed file, an unknown field, a value of the wrong type or out of
// range, or devices that clash; nothing of the board is kept then.
std::unique_ptr<Board> MakeBoardFromJson(const std::string& text, const std::string& source);

// Powers the board on again from its description: every device, the variable store, the board
// data and the firmware core as the board file gives them, no image loaded, the clock and the
// trace at zero; the images it runs (host or real, and from where) stay as they were.
void ResetBoard(std::unique_ptr<Board>& board);

// The built-in default board's file, as shipped in the repository.
const std::string& DefaultBoardJson();

} // namespace sim
