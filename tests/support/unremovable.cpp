/*
 * Keeps one file from being deleted and lifts the block when the guard goes. The constructor picks
 * the file, or adds one to a given folder, then uses the immutable flag as root, else the parent
 * folder's mode. The members record which way was taken, and the destructor goes by them.
 */
#include "support/unremovable.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace meridane::test {
namespace {

bool set_immutable(const std::filesystem::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The ioctl sets the whole flag word, so the file's other flags are carried over.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

Unremovable::Unremovable(std::filesystem::path path) {
  if (std::filesystem::is_directory(path)) {
    pin_ = path / "pinned";
    // Must come before the folder loses its write bit.
    write_file(pin_, "pinned");
  } else {
    pin_ = path;
  }
  if (::geteuid() == 0) {
    immutable_ = set_immutable(pin_, true);
    active_ = immutable_;
  } else {
    read_only_ = pin_.parent_path();
    std::error_code ec;
    std::filesystem::permissions(
        read_only_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec, ec);
    active_ = !ec;
  }
}

Unremovable::~Unremovable() {
  if (immutable_) set_immutable(pin_, false);
  if (!read_only_.empty()) {
    std::error_code ec;
    std::filesystem::permissions(read_only_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
}

}  // namespace meridane::test
