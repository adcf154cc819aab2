#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace meridane::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  // On a RAM file system (/dev/shm) where there is one, else like the above. For tests of code
  // that flushes to disk, where a shared disk's queue would otherwise set the pace.
  static TempDir in_memory();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Creates parent folders as needed.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Calls `visit` with every entry under `root` (not `root` itself), each folder before what it
// holds, in listing order; links are not followed. Something else may be emptying the tree at
// that moment (a detached script, a sweep): an entry that vanishes, or a folder that cannot be
// opened, is passed over and the walk goes on, where a recursive_directory_iterator would throw
// or stop short.
void walk_tree(const std::filesystem::path& root,
               const std::function<void(const std::filesystem::directory_entry&)>& visit);

// Every path under `root`, relative to it, with the content of its files ("/" for a folder), to
// compare trees whole.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Like snapshot, but links are recorded as links ("-> target", never followed) and every entry
// carries its permission bits: "dir 755", "file 755 <content>".
std::map<std::string, std::string> exact_snapshot(const std::filesystem::path& root);

}  // namespace meridane::test
