// Why a module call failed, in the order a firmware engineer looks: a device wait that gave up on
// its bound, else the failed service call whose status the entry passed on, else the last call
// that failed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account.h"
#include "sim/base/trace.h"
#include "uefi/base.h"

namespace boardsim {

// In the trace range [first, last) of one image's code (`image` is its label): the register a
// poll kept reading with one value until it gave up (an empty label takes every event of the
// range: a runtime call the board made), how often, for how long; empty when no
// wait gave up.
std::optional<Cause> ExhaustedDeviceWait(const sim::Trace& trace, size_t first, size_t last,
                                         std::string_view image);

// The last read of the range that returned all ones because nothing answered it (a configuration
// cycle to an absent or switched-off function, a port or address no device decodes), in words:
// "0:28.6 reads all ones: no device answers there (...)"; empty when there is none. A module's
// presence check decides on such a read.
std::optional<Cause> UnansweredRead(const sim::Trace& trace, size_t first, size_t last,
                                    std::string_view image);

// How FailureCause begins when nothing in the range explains the failure.
inline constexpr std::string_view kNothingExplains = "nothing in its trace explains it";

// The same range of a call that returned the error `status`: the wait that gave up, else the
// failed service call whose status it returned, else a read nothing answered, else the last call
// that failed, each labelled.
Cause FailureCause(const sim::Trace& trace, size_t first, size_t last, std::string_view image,
                   EFI_STATUS status);

} // namespace boardsim
