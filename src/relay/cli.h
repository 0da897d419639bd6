// The quendo-relay command line: "serve" and the administration commands
// that work on the same store.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quendo::relay {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // True when `in` is the terminal on standard input: passwords are then
  // read with echo off and asked twice.
  bool interactive = false;
};

// Runs one command (args without the program name) and returns the exit
// status.
int RunCommand(const std::vector<std::string>& args, Console& console);

}  // namespace quendo::relay
