// Waiting for what tells nobody when it happens — a screen, a file,
// another process, a clipboard owned elsewhere: look again at short
// intervals until it holds or the limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace quendo::e2e {

// True as soon as `done()` holds; false when it still does not after
// `limit`. `done` runs at least once.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace quendo::e2e
