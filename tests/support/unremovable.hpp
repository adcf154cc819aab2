#pragma once
// An entry that removal cannot delete, for as long as the guard lives.

#include <filesystem>

namespace meridane::test {

// Root ignores permissions, so for root a file is made immutable: the file itself, or a new file
// inside a folder. For everyone else the folder holding the file is made read-only. `active()`
// is false when neither is possible here.
class Unremovable {
 public:
  // `path` is an existing folder or regular file.
  explicit Unremovable(std::filesystem::path path);
  ~Unremovable();
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path pin_;        // the file that holds everything in place
  std::filesystem::path read_only_;  // the folder made read-only, if any
  bool immutable_ = false;
  bool active_ = false;
};

}  // namespace meridane::test
