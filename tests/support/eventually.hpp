#pragma once
// For conditions that another thread or process brings about without a signal to wait on.

#include <chrono>
#include <functional>
#include <thread>

namespace meridane::test {

// Polls `done` every `poll` until it holds or `limit` has passed; true when it held. The limit is
// generous on purpose: it only bounds a failing test, a passing one returns as soon as the
// condition holds. A test that acts the moment the condition holds (a kill timed from it) polls
// more often.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace meridane::test
