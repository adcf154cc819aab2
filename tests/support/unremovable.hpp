#pragma once
// A folder that removal cannot delete, for as long as the guard lives.

#include <filesystem>

namespace meridane::test {

// Root ignores permissions, so for root a file inside is made immutable; for everyone else the
// folder is made read-only around a file. `active()` is false when neither is possible here.
class Unremovable {
 public:
  explicit Unremovable(std::filesystem::path dir);
  ~Unremovable();
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path pin_;
  bool immutable_ = false;
  bool active_ = false;
};

}  // namespace meridane::test
