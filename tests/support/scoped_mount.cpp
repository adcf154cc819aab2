/*
 * Mounts a tmpfs or a read-only view over a test's folder and detaches it on destruction. A
 * non-empty target_ means there is a mount to detach, while active_ says that it works as asked;
 * the two differ after a failed read-only remount. ReadOnlyFolder uses such a mount for root and
 * takes away write bits for other users.
 */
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
  // A bind mount ignores MS_RDONLY when it is created, so a second call has to set it on the mount
  // just made.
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
  // A moved-from path has an unspecified value; clearing it leaves one owner, so the mount is
  // detached once.
  other.target_.clear();
  other.active_ = false;
}

ScopedMount::~ScopedMount() {
  // Lazy, so that a file a failed test left open cannot keep the mount (and the folder) alive.
  if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
}

ReadOnlyFolder::ReadOnlyFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  if (::geteuid() == 0) {
    mount_.emplace(ScopedMount::read_only(folder));
    active_ = mount_->active();
    refusal_ = mount_->refusal();
    return;
  }
  locked_.push_back(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_directory() && !entry.is_symlink()) locked_.push_back(entry.path());
  std::error_code ec;
  for (const auto& dir : locked_) {
    fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    // Each call resets ec, so the refusal keeps the text of the last failure even if later folders
    // succeed.
    if (ec) refusal_ = "chmod: " + ec.message();
  }
  active_ = refusal_.empty();
}

ReadOnlyFolder::~ReadOnlyFolder() {
  std::error_code ec;
  for (const auto& dir : locked_)
    std::filesystem::permissions(dir, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
}

// Writing on a read-only mount gives EROFS, in a folder without write permission EACCES.
std::string ReadOnlyFolder::error_text() const { return std::strerror(mount_ ? EROFS : EACCES); }

}  // namespace meridane::test
