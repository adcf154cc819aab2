#pragma once

#include <filesystem>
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

// Every path under `root`, relative to it, with the content of its files ("/" for a folder), to
// compare trees whole.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Like snapshot, but links are recorded as links ("-> target", never followed) and every entry
// carries its permission bits: "dir 755", "file 755 <content>".
std::map<std::string, std::string> exact_snapshot(const std::filesystem::path& root);

}  // namespace meridane::test
