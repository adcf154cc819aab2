#pragma once
// Tools on PATH for tests: fakes that record how they were called and fail on demand, with the
// project's macOS stand-ins and the system's own tools behind them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace meridane::test {

// Prepends folders to PATH for the lifetime of the guard (or, without `keep_rest`, makes them the
// whole PATH) and restores the previous value after. Tests in one binary run one after another,
// so a scoped change is safe; set it before starting threads that spawn.
class PathGuard {
 public:
  explicit PathGuard(const std::vector<std::filesystem::path>& front, bool keep_rest = true);
  ~PathGuard();
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A folder of fake tools that all append one line per call to one shared log:
// "<tool> <arg> <arg> …" (arguments joined by single spaces).
class FakeTools {
 public:
  explicit FakeTools(std::filesystem::path dir);
  const std::filesystem::path& dir() const { return dir_; }

  // Writes `name`: it records its call, then runs `body` (bash), e.g. "exit 3" or
  // "exec /usr/bin/unzip \"$@\"". The default succeeds.
  std::filesystem::path add(const std::string& name, const std::string& body = "exit 0");
  // Writes a fake at a full path outside the folder (lsregister is started by its path).
  std::filesystem::path add_at(const std::filesystem::path& path,
                               const std::string& body = "exit 0");
  // Writes `name` as a fake that hands its call on to the project's stand-in of the same name
  // (tools/macos-shims): `before` runs first and, once the stand-in has succeeded, `after` (bash,
  // both empty by default). A failing stand-in's status is the fake's.
  std::filesystem::path add_shim(const std::string& name, const std::string& before = "",
                                 const std::string& after = "");

  // The calls recorded so far, in order.
  std::vector<std::string> calls() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

// tools/macos-shims in the source tree.
std::filesystem::path shims_dir();

// The tools an install runs, each recorded and then passed on: the system's unzip and chmod, and
// the project's xattr stand-in. A test that needs one to misbehave adds it again after.
void add_install_tools(FakeTools& tools);

// Runs a shell command line built by a test (never by the product) and gives its exit code.
int sh(const std::string& command_line);

// Single-quotes a path or word for the shell lines tests build.
std::string shell_quote(const std::string& text);

}  // namespace meridane::test
