// The kinds of image the firmware core loads.
#pragma once

namespace sim {

enum class ImageKind { kDxeDriver, kSmmDriver, kPeim };

} // namespace sim
