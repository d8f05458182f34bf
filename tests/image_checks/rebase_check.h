// Proves that an image carries a base relocation for every absolute address in it. The build
// links each image twice, at two bases; applying the image's own base-relocation table for the
// difference of the bases must turn its loaded sections into the other copy's, byte for byte.
// An absolute address without a relocation stays behind, and a relocation on anything that is
// not an address moves a value that should have stayed put: both show as differing bytes.
#pragma once

#include <string>
#include <vector>

#include "pecoff/pe_image.h"

namespace image_checks {

// Every problem found, one readable line each; empty when `check` is exactly `image` rebased.
std::vector<std::string> CheckRebase(const pecoff::Image& image, const pecoff::Image& check);

} // namespace image_checks
