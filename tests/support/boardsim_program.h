// The boardsim program run as a user runs it: its command line in, its exit status and
// everything it printed (both streams) out. The including test names the program in
// BOARDSIM_PROGRAM.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace sim::testing {

struct ProgramResult {
  int status; // the exit status; -1 when the program did not exit by itself
  std::string out;
};

inline ProgramResult Boardsim(const std::string& arguments) {
  const std::string command = std::string(BOARDSIM_PROGRAM) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ProgramResult r{-1, {}};
  if (pipe == nullptr) {
    return r;
  }
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) {
    r.out.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

} // namespace sim::testing
