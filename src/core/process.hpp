#pragma once
// Child processes: separate arguments, never a shell command line.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace meridane {

enum class Stdio { Inherit, Null, Capture };

struct ProcessSpec {
  std::string program;  // looked up through PATH unless it contains a '/'
  std::vector<std::string> args;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

struct ProcessOutcome {
  bool success = false;          // exited with code 0
  std::string status;            // "exit status: 3", or the signal that ended the program
  std::optional<int> exit_code;  // when it exited rather than being ended by a signal
  std::string out;               // captured bytes, when captured
  std::string err;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the program and waits for it. The error is the OS's start-failure text.
  [[nodiscard]] virtual Result<ProcessOutcome> run(const ProcessSpec& spec) const = 0;
  // Starts the program in its own session and does not wait: it outlives the launcher.
  [[nodiscard]] virtual Result<void> spawn_detached(const ProcessSpec& spec) const = 0;
};

// The runner over posix_spawn.
const ProcessRunner& system_process_runner();

}  // namespace meridane
