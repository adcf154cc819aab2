#pragma once
// Tests of a deadline that must pass during a stall of the server. Reaching the stall takes a
// connection, a TLS handshake and a request, and how long those take depends on how busy the
// machine is: a fixed deadline is either long enough for every machine, and every run slow, or
// a guess. So each attempt tells whether the client reached the stall before its deadline passed;
// an attempt that did not proves nothing and is made again with twice the deadline. An attempt
// that did is checked in full.

#include <gtest/gtest.h>

#include <chrono>

namespace meridane::test {

// `attempt(deadline)` returns true once the client reached the stall.
template <class Attempt>
void with_doubling_deadline(std::chrono::milliseconds first, Attempt&& attempt) {
  std::chrono::milliseconds deadline = first;
  for (int tries = 0; tries < 6; ++tries, deadline *= 2) {
    if (attempt(deadline)) return;
  }
  ADD_FAILURE() << "the client never reached the stall, the last deadline being "
                << (deadline / 2).count() << " ms";
}

}  // namespace meridane::test
