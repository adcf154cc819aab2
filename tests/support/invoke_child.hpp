#pragma once
// Runs the headless runner as a child process and reports what a test cannot see from inside:
// its exit status, its peak memory and how it copes with a standard error nobody reads.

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
};

struct InvokeResult {
  std::string out;     // standard output, whole
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;      // the signal that ended it, else 0
  long peak_kib = 0;   // highest resident set size
};

InvokeResult run_invoke(const std::vector<std::string>& args, const InvokeOptions& options = {});

}  // namespace meridane::test
