#pragma once
// For conditions that another thread or process brings about without a signal to wait on.

#include <chrono>
#include <functional>
#include <thread>

namespace meridane::test {

// Polls `done` until it holds or `limit` has passed; true when it held. The limit is generous on
// purpose: it only bounds a failing test, a passing one returns as soon as the condition holds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace meridane::test
