// A private X server for one test: Xvfb on a display number it picks
// itself, ready when it has written that number to our pipe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quendo::testing {

class Xvfb {
 public:
  // True when an Xvfb program is on PATH.
  static bool Installed();
  // Starts a server with one screen of width x height at 24 bits.
  static Result<std::unique_ptr<Xvfb>> Start(int width, int height);

  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<number>"
  const std::string& display() const { return display_; }

  // Runs a command (argv, no shell) against this display and waits for it.
  Error Run(const std::vector<std::string>& argv) const;

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

  pid_t pid_;
  std::string display_;
};

}  // namespace quendo::testing
