#include "board/board_file.h"

namespace sim {

std::unique_ptr<Board> MakeDefaultBoard() {
  return MakeBoardFromJson(DefaultBoardJson(), "(built-in default board)");
}

} // namespace sim
