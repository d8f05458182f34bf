/*
 * Parses the built-in description once, on the first call, and powers on a new board from it each
 * time.
 */
#include "sim/board/board_file.h"

namespace sim {

std::unique_ptr<Board> MakeDefaultBoard() {
  static const std::shared_ptr<const BoardDescription> description =
      BoardDescription::Parse(DefaultBoardJson(), "(built-in default board)");
  return description->PowerOn();
}

} // namespace sim
