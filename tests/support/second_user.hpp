#pragma once
// Another user of the same machine, for tests of what they can and cannot do to this user's
// files: a system account made on first use, and shell lines run as that account (setpriv, no
// supplementary groups). Needs root; elsewhere `second_user` says why it is unavailable.

#include <sys/types.h>

#include <expected>
#include <string>

namespace meridane::test {

struct SecondUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::expected<SecondUser, std::string> second_user();

// Runs a shell command line built by the test as that user and gives its exit code.
int run_as(const SecondUser& user, const std::string& command_line);

// The same, started in the background: the process id, or -1. Its output goes to /dev/null.
pid_t start_as(const SecondUser& user, const std::string& command_line);

}  // namespace meridane::test

#include <filesystem>
#include <vector>

namespace meridane::test {

// "<parent>/shared", open to all and sticky like /tmp, with `parent` opened to others' search so
// that a second user reaches it.
std::filesystem::path shared_folder(const std::filesystem::path& parent);

// The entries under `root` (itself included, links left out) that the group or others may write,
// or that carry a setuid or setgid bit, each as "<relative path> <octal mode>".
std::vector<std::string> open_to_others(const std::filesystem::path& root);

// Another user squatting names in a shared folder: at each name they plant a link to `theirs`, a
// copy of it, or a folder, then keep swapping each name for a fresh one of the same kind until the
// squatter goes. Their entries are theirs, so the sticky bit keeps them from anyone else's.
class Squatter {
 public:
  enum class Kind { Link, File, Folder };
  Squatter(const SecondUser& user, const std::filesystem::path& folder,
           const std::vector<std::string>& names, Kind kind, const std::filesystem::path& theirs);
  ~Squatter();
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace meridane::test
