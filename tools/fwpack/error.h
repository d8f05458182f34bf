// The one error type of the packaging tool: a message for the person running the build.
#pragma once

#include <stdexcept>
#include <string>

namespace fwpack {

class Error : public std::runtime_error {
public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

} // namespace fwpack
