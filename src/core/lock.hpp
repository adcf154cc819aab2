#pragma once
// One operation at a time per subject: an exclusive lock on a file, held for the whole operation.
// An app's lock sits in the applications folder beside the bundle it guards, so that installs and
// removals exclude each other whatever temporary folder each process was given.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace meridane {

struct LockFailure {
  bool busy = false;  // another operation holds the lock
  std::string text;   // otherwise, the system's text
};

class OperationLock {
 public:
  // Takes the lock without waiting. The lock file is created without following links, and only a
  // regular file is taken as one.
  [[nodiscard]] static std::expected<OperationLock, LockFailure> take(
      const std::filesystem::path& file);

  // The same lock, waited for while another holds it, but no longer than `bound`: for locks held
  // only for a moment, where waiting is the right answer to a busy one. Still busy after the bound
  // is a failure with `busy` set.
  [[nodiscard]] static std::expected<OperationLock, LockFailure> take_within(
      const std::filesystem::path& file, std::chrono::milliseconds bound);

  OperationLock(OperationLock&& other) noexcept;
  OperationLock& operator=(OperationLock&&) = delete;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  // Removes the lock file, then releases the lock.
  ~OperationLock();

 private:
  OperationLock(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}
  int fd_ = -1;
  std::filesystem::path file_;
};

}  // namespace meridane
