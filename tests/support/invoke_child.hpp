#pragma once
// Runs the headless runner as a child process and reports what a test cannot see from inside:
// its exit status, its peak memory and how it copes with a standard error nobody reads.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace meridane::test {

enum class ChildStderr {
  Null,        // /dev/null
  BrokenPipe,  // a pipe whose reading end is closed before the child starts
};

struct InvokeOptions {
  std::vector<std::pair<std::string, std::string>> env = {};  // set on top of the test's own
  ChildStderr err = ChildStderr::Null;
  // Called with all the child has printed so far, each time more arrives, to act on it: write to
  // `input`, the child's standard input, or signal `pid`. Without it the child's standard input
  // is the test's own.
  std::function<void(const std::string& out, pid_t pid, int input)> on_output = nullptr;
};

struct InvokeResult {
  std::string out;     // standard output, whole
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  long peak_kib = 0;   // highest resident set size
};

InvokeResult run_invoke(const std::vector<std::string>& args, const InvokeOptions& options = {});

}  // namespace meridane::test
