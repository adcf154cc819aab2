#pragma once
// A test that must use fixed names under /tmp, the folder every user shares, without touching the
// machine's own: it runs again in a child of the test binary, in a mount namespace of its own
// where /tmp is a fresh tmpfs, open to all and sticky like the real one. Needs root (or the
// capability to mount); elsewhere the run is unavailable and the test skips.

#include <string>

namespace meridane::test {

struct PrivateTmpRun {
  enum class Outcome { Unavailable, Passed, Skipped, Failed };
  Outcome outcome = Outcome::Unavailable;
  // Why it is unavailable, or the child's whole output.
  std::string output;
};

// True in the child, once /tmp is proven to be another file system than the parent's.
bool in_private_tmp();

// Runs the test of this binary named "Suite.Name" alone in such a child and waits for it.
PrivateTmpRun rerun_in_private_tmp(const std::string& test_name);

}  // namespace meridane::test
