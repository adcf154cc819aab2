#include "core/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace meridane {
namespace {

struct Attempt {
  int fd = -1;         // the lock, when taken
  bool stale = false;  // taken on a file its holder had already removed: start over
};

// One try at the lock on the file now at the name.
std::expected<Attempt, LockFailure> attempt(const std::filesystem::path& file) {
  // Non-blocking, so that a pipe planted at the name cannot hold the open.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LockFailure{false, std::strerror(errno)});
  struct stat kind {};
  if (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
    ::close(fd);
    return std::unexpected(LockFailure{false, std::strerror(EINVAL)});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(LockFailure{err == EWOULDBLOCK, std::strerror(err)});
  }
  // The holder removes the file as it lets go. Whoever opened that file just before then gets a
  // lock on a removed file, which guards nothing.
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    return Attempt{fd, false};
  ::close(fd);
  return Attempt{-1, true};
}

}  // namespace

std::expected<OperationLock, LockFailure> OperationLock::take(const std::filesystem::path& file) {
  for (int tries = 0; tries < 8; ++tries) {
    auto got = attempt(file);
    if (!got) return std::unexpected(got.error());
    if (!got->stale) return OperationLock(got->fd, file);
  }
  return std::unexpected(LockFailure{true, std::strerror(EWOULDBLOCK)});
}

std::expected<OperationLock, LockFailure> OperationLock::take_within(
    const std::filesystem::path& file, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  // Polled rather than blocked on: flock has no timeout, and the holders this is for let go
  // within milliseconds, so short pauses cost little and the bound holds without a signal.
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto got = attempt(file);
    if (got && !got->stale) return OperationLock(got->fd, file);
    if (!got && !got.error().busy) return std::unexpected(got.error());
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(LockFailure{true, std::strerror(EWOULDBLOCK)});
    // A stale file means its holder just let go: the new one is worth trying at once.
    if (got) continue;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{20});
  }
}

OperationLock::OperationLock(OperationLock&& other) noexcept
    : fd_(other.fd_), file_(std::move(other.file_)) {
  other.fd_ = -1;
}

OperationLock::~OperationLock() {
  if (fd_ < 0) return;
  ::unlink(file_.c_str());
  ::close(fd_);
}

}  // namespace meridane
