/*
 * Puts small bash scripts in place of command-line tools and lets a test read back how they were
 * called. A script first appends its name and arguments to a log shared by the folder, then runs
 * the body the test gave it; calls() returns that log line by line. PathGuard makes the scripts
 * reachable by changing PATH for its lifetime.
 */
#include "support/fake_tools.hpp"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace meridane::test {

PathGuard::PathGuard(const std::vector<std::filesystem::path>& front, bool keep_rest) {
  // An unset PATH leaves saved_ empty, which is how the destructor knows to unset it again.
  if (const char* old = std::getenv("PATH")) saved_ = old;
  std::string value;
  for (const auto& dir : front) value += dir.string() + ":";
  if (keep_rest) {
    value += saved_.value_or("/usr/bin:/bin");
  } else if (!value.empty()) {
    // A trailing colon would leave an empty entry, which shells take as the current folder.
    value.pop_back();
  }
  ::setenv("PATH", value.c_str(), 1);
}

PathGuard::~PathGuard() {
  if (saved_) {
    ::setenv("PATH", saved_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

// The log path is built from dir_, not from the parameter, which has been moved from by then.
FakeTools::FakeTools(std::filesystem::path dir) : dir_(std::move(dir)), log_(dir_ / "calls.log") {
  std::filesystem::create_directories(dir_);
}

std::filesystem::path FakeTools::add(const std::string& name, const std::string& body) {
  return add_at(dir_ / name, body);
}

std::filesystem::path FakeTools::add_at(const std::filesystem::path& path,
                                        const std::string& body) {
  // Builtins only, so that a fake still works when a test leaves the system's folders off PATH.
  write_file(path, "#!/bin/bash\nprintf '%s\\n' \"${0##*/} $*\" >> " + shell_quote(log_.string()) +
                       "\n" + body + "\n");
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  return path;
}

std::filesystem::path FakeTools::add_shim(const std::string& name, const std::string& before,
                                          const std::string& after) {
  const std::string shim = shell_quote((shims_dir() / name).string()) + " \"$@\"";
  std::string body = before.empty() ? "" : before + "\n";
  body += after.empty() ? "exec " + shim : shim + " || exit $?\n" + after;
  return add(name, body);
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::filesystem::path shims_dir() {
  return std::filesystem::path(MERIDANE_SOURCE_DIR) / "tools/macos-shims";
}

void add_install_tools(FakeTools& tools) {
  tools.add("unzip", "exec /usr/bin/unzip \"$@\"");
  tools.add("chmod", "exec /bin/chmod \"$@\"");
  tools.add_shim("xattr");
}

int sh(const std::string& command_line) {
  const int status = std::system(command_line.c_str());
  // A shell ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace meridane::test
