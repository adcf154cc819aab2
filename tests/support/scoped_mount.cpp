#include "support/scoped_mount.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace meridane::test {

ScopedMount ScopedMount::tmpfs(const std::filesystem::path& folder, const std::string& size) {
  ScopedMount m;
  if (::geteuid() != 0) {
    m.refusal_ = "mounting needs root";
    return m;
  }
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    m.refusal_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return m;
  }
  m.target_ = folder;
  m.active_ = true;
  return m;
}

ScopedMount ScopedMount::read_only(const std::filesystem::path& folder) {
  ScopedMount m;
  if (::geteuid() != 0) {
    m.refusal_ = "mounting needs root";
    return m;
  }
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m.refusal_ = std::string("bind mount: ") + std::strerror(errno);
    return m;
  }
  m.target_ = folder;
  m.active_ = true;
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    m.refusal_ = std::string("read-only remount: ") + std::strerror(errno);
    m.active_ = false;  // still unmounted by the destructor
  }
  return m;
}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : target_(std::move(other.target_)),
      active_(other.active_),
      refusal_(std::move(other.refusal_)) {
  other.target_.clear();
  other.active_ = false;
}

ScopedMount::~ScopedMount() {
  // Lazy, so that a file a failed test left open cannot keep the mount (and the folder) alive.
  if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace meridane::test
