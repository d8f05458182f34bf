// The board's devices at power-on, as the account lists them.
#pragma once

#include <string>
#include <vector>

#include "sim/board/board.h"

namespace boardsim {

std::vector<std::string> PowerOnDevices(sim::Board& board);

} // namespace boardsim
