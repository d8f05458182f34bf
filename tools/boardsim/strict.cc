/*
 * Turns an account into the list of failures that --strict counts. StrictFailures walks the
 * account's lists one after another and adds an entry, with an exit status and a line of text, for
 * each problem it finds. It then sorts the entries by Severity, so the first one carries the
 * status that wins when several kinds occur. An empty result means nothing counted as a failure.
 */
#include "strict.h"

#include <fmt/format.h>

#include <algorithm>

namespace boardsim {
namespace {

// The rank is the position in kOrder, because the status numbers do not follow severity:
// kStrictLostInS3 (14) ranks 3, kStrictExpectation (10) ranks 4. A status absent from kOrder would
// get 5 and sort last.
int Severity(int status) {
  constexpr int kOrder[] = {kStrictNotReturned, kStrictEntryFailed, kStrictNotDispatched,
                            kStrictLostInS3, kStrictExpectation};
  return static_cast<int>(std::find(std::begin(kOrder), std::end(kOrder), status) -
                          std::begin(kOrder));
}

} // namespace

std::vector<StrictFailure> StrictFailures(const Account& account) {
  std::vector<StrictFailure> failures;
  for (const std::string& module : account.not_built) {
    failures.push_back({kStrictNotDispatched,
                        fmt::format("{} was not dispatched: its image is not built", module)});
  }
  for (const NotDispatched& n : account.not_dispatched) {
    failures.push_back({kStrictNotDispatched,
                        fmt::format("{} was not dispatched: its dependency expression {}", n.module,
                                    n.error.empty() ? "stays false" : "cannot be evaluated")});
  }
  for (const Section& s : account.sections) {
    for (const EntryRun& e : s.entries) {
      // The status is looked at only for an entry that returned, so one entry gives at most one
      // failure.
      if (e.end != sim::CallOutcome::End::kReturned) {
        failures.push_back(
            {kStrictNotReturned, fmt::format("the entry of {} did not return", e.image)});
      } else if (e.status != "EFI_SUCCESS" && e.status != "not started" && !e.expected_error) {
        failures.push_back(
            {kStrictEntryFailed, fmt::format("the entry of {} returned {}", e.image, e.status)});
      }
    }
    for (const ModuleCall& call : s.module_calls) {
      if (call.end != sim::CallOutcome::End::kReturned) {
        failures.push_back(
            {kStrictNotReturned, fmt::format("{}: {} did not return", s.title, call.what)});
      }
    }
    for (const std::string& lost : s.lost) {
      failures.push_back({kStrictLostInS3, fmt::format("{}: lost {}", s.title, lost)});
    }
  }
  for (const ExpectOutcome& x : account.expectations) {
    if (!x.held) {
      failures.push_back(
          {kStrictExpectation, fmt::format("{}: expected {}, got {}", x.text, x.expected, x.got)});
    }
  }
  // Stable, so failures of equal severity stay in the order found: modules not built come before
  // those not dispatched.
  std::stable_sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
    return Severity(a.status) < Severity(b.status);
  });
  return failures;
}

} // namespace boardsim
