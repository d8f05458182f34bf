// --images both: the host images and the shipped images on one board and script, and where the
// two accounts differ. The back-ends' own facts (which images, from where, where the shipped ones
// were loaded) are left out; everything else a firmware engineer reads is compared.
#pragma once

#include <string>

#include "account.h"

namespace boardsim {

struct Comparison {
  bool agree = true;
  // The parts of the text account that differ, each under its heading, the host's lines marked
  // "- host" and the shipped images' "+ real"; then a one-line verdict. Only the verdict when the
  // two agree.
  std::string text;
};

Comparison CompareAccounts(const Account& host, const Account& real, const RenderOptions& options);

} // namespace boardsim
