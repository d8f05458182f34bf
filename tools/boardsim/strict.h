// What --strict turns into a non-zero exit status: an account that says the board or its modules
// did not do what a regression run wants of them.
#pragma once

#include <string>
#include <vector>

#include "account.h"

namespace boardsim {

// The exit statuses of --strict, one per kind of failure. When several kinds occur, the status is
// the first of these in this order: a call that did not return, a failed entry, a module not
// dispatched, a register lost in S3, a failed expectation.
inline constexpr int kStrictNotReturned = 13;   // a module entry or call faulted or hung
inline constexpr int kStrictEntryFailed = 12;   // an entry returned an error (not a designed one)
inline constexpr int kStrictNotDispatched = 11; // a module of the volume was not started
inline constexpr int kStrictLostInS3 = 14;      // an S3 cycle lost a register
inline constexpr int kStrictExpectation = 10;   // an expect line of the script failed

struct StrictFailure {
  int status;
  std::string what; // one line, for stderr
};

// Every failure --strict counts in the account, the most severe first.
std::vector<StrictFailure> StrictFailures(const Account& account);

} // namespace boardsim
