#include "core/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace meridane {

std::expected<OperationLock, LockFailure> OperationLock::take(const std::filesystem::path& file) {
  // The holder removes the file as it lets go. Whoever opened that file just before then gets a
  // lock on a removed file, which guards nothing: it notices and starts over on the new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Non-blocking, so that a pipe planted at the name cannot hold the open.
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(LockFailure{false, std::strerror(errno)});
    struct stat kind {};
    if (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
      ::close(fd);
      return std::unexpected(LockFailure{false, std::strerror(EINVAL)});
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unexpected(LockFailure{true, std::strerror(err)});
      return std::unexpected(LockFailure{false, std::strerror(err)});
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return OperationLock(fd, file);
    }
    ::close(fd);
  }
  return std::unexpected(LockFailure{true, std::strerror(EWOULDBLOCK)});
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
