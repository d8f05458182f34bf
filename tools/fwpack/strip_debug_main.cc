// pe_strip_debug COMPANION SHIPPED: writes the image a build ships from its debug companion (see
// strip_debug.h), so that the two share one layout and the same loadable bytes.
#include <fmt/core.h>

#include <cstdio>

#include "error.h"
#include "files.h"
#include "strip_debug.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: pe_strip_debug COMPANION SHIPPED\n");
    return 2;
  }
  try {
    pecoff::ParseResult parsed = pecoff::ParseImage(fwpack::ReadBytes(argv[1]));
    if (!parsed.image) {
      throw fwpack::Error(parsed.error);
    }
    fwpack::WriteBytes(argv[2], fwpack::StripDebug(*parsed.image));
  } catch (const fwpack::Error& e) {
    fmt::print(stderr, "pe_strip_debug: {}: {}\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
