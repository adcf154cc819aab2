/*
 * Wraps the POSIX file calls the launcher needs, turning errno into a failed Result or a plain yes
 * or no. Two recursive walks, one that deletes a tree and one that tightens its modes, go from
 * folder descriptor to folder descriptor and do not descend through links; each hands a child's
 * descriptor to the next level, which closes it. The writers share one loop for partial writes,
 * and the flush functions push finished work to the disk. Since errno is overwritten by later
 * calls, it is read or saved before a descriptor is closed.
 */
#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/text.hpp"

namespace meridane {

// Follows links, so a link whose target is gone counts as absent; entry_exists sees the link
// itself. An error such as a folder that may not be searched also gives false.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A path that does not exist is a success. Modes are left as they are, so a folder without write
// permission can stop it where remove_own_tree would open it up first.
Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

namespace {

// Opens the folder `name` in `parent` (a descriptor, or AT_FDCWD) for its removal. A folder of
// ours that shuts us out is opened to its owner first: whatever modes it came with, it is ours
// to throw away. -1 with errno set when it cannot be opened.
int open_own_folder(int parent, const char* name, const struct stat& st) {
  constexpr mode_t kOwnerAll = S_IRWXU;
  // A folder of ours at 0555 lacks the owner's write bit and becomes 0755; one at 0755 already has
  // all three owner bits and is left alone.
  if (st.st_uid == ::geteuid() && (st.st_mode & kOwnerAll) != kOwnerAll) {
    // The entry was seen as a folder (links excluded) in a folder being removed; chmod acts on
    // that very entry unless it was swapped since, and then the open below refuses a link.
    if (::fchmodat(parent, name, (st.st_mode & 07777) | kOwnerAll, 0) != 0) return -1;
  }
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes everything inside the folder open at `folder` (closed here). The first failure is kept
// in `first` and the walk goes on, so that as much as can go does.
void empty_own_folder(int folder, const std::filesystem::path& shown, std::string& first) {
  const auto failed = [&](const std::filesystem::path& at, int err) {
    if (first.empty()) first = path_text(at) + ": " + std::strerror(err);
  };
  // From here on the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // is it still ours to close.
  DIR* dir = ::fdopendir(folder);
  if (dir == nullptr) {
    failed(shown, errno);
    ::close(folder);
    return;
  }
  // Listed whole first: removing entries while reading the folder may make readdir skip some.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be zero beforehand. After an error the names gathered so far are still removed.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failed(shown, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int fd = ::dirfd(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already what we want, so ENOENT is no failure
      // here nor at the unlink below.
      if (errno != ENOENT) failed(shown / name, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = open_own_folder(fd, name.c_str(), st);
      if (child < 0) {
        failed(shown / name, errno);
        continue;
      }
      // The stream of this level stays open during the call, so a tree costs one descriptor per
      // level of depth.
      empty_own_folder(child, shown / name, first);
    }
    // Tried even if the child could not be emptied: the "not empty" error that follows is dropped,
    // because `first` already holds the real cause.
    if (::unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT)
      failed(shown / name, errno);
  }
  ::closedir(dir);
}

}  // namespace

// Succeeds when nothing is there. A link given as `path` is removed itself, its target untouched,
// since lstat does not report it as a folder.
Result<void> remove_own_tree(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(path_text(path) + ": " + std::strerror(errno));
  }
  std::string first;
  if (S_ISDIR(st.st_mode)) {
    const int folder = open_own_folder(AT_FDCWD, path.c_str(), st);
    if (folder < 0) return fail(path_text(path) + ": " + std::strerror(errno));
    empty_own_folder(folder, path, first);
  }
  // The walk only empties the folder, so the root goes last. An earlier failure inside it is the
  // one reported.
  if (::remove(path.c_str()) != 0 && errno != ENOENT && first.empty())
    first = path_text(path) + ": " + std::strerror(errno);
  if (!first.empty()) return fail(first);
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// write may take fewer bytes than asked: of 10 bytes it may accept 4, and the next turn starts at
// p + 4 with 6 left. The descriptor stays open for the caller, on failure too.
Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Truncates an existing file in place and follows a link to its target. A failure midway leaves a
// partial file behind.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::strerror(errno));
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces whatever entry has this name with a new file rather than writing into it: a link's
// target or another hard link to the old file keeps its content.
Result<void> write_fresh_file(const std::filesystem::path& path, std::string_view bytes) {
  constexpr int kAttempts = 3;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    // O_EXCL fails if the name was taken again after the unlink; that case alone goes round again,
    // up to three times.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  if (fd < 0) return fail(std::strerror(EEXIST));
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

Result<void> ensure_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(path_text(path) + ": " + std::strerror(errno));
  }
  // mkdir's EEXIST says only that the name is taken, so what is there gets checked. A link is
  // refused, and so are modes such as 0755 (0755 & 0077 is 0055); nothing is repaired.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(path_text(path) + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(path_text(path) + ": not a folder");
  if (st.st_uid != ::geteuid()) return fail(path_text(path) + ": owned by another user");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail(path_text(path) + ": open to other users");
  }
  return {};
}

bool is_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Gives the bare errno, 0 for success, so that a caller can tell an unsupported exchange from
// other failures. Both entries must exist and be on the same file system.
int exchange_entries_errno(const std::filesystem::path& a, const std::filesystem::path& b) {
  // renamex_np RENAME_SWAP on macOS (10.12; APFS and HFS+), renameat2 RENAME_EXCHANGE on Linux
  // (kernel 3.15, glibc 2.28).
#if defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) return errno;
#elif defined(__linux__)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
#else
  (void)a;
  (void)b;
  return ENOTSUP;
#endif
  return 0;
}

Result<void> exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (const int err = exchange_entries_errno(a, b); err != 0) return fail(std::strerror(err));
  return {};
}

namespace {

int open_folder(const std::filesystem::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

#if defined(__APPLE__)
// fsync alone leaves the data in the drive's cache on macOS; F_FULLFSYNC flushes that too.
int full_sync(int fd) { return ::fcntl(fd, F_FULLFSYNC) == -1 ? ::fsync(fd) : 0; }
#endif

}  // namespace

// On Linux this writes out the whole file system that holds the folder, not just the tree.
Result<void> flush_tree(const std::filesystem::path& folder) {
  const int fd = open_folder(folder);
  if (fd < 0) return fail(std::strerror(errno));
#if defined(__APPLE__)
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    const int entry = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (entry < 0) continue;  // unreadable entries stay as unzip wrote them
    const int synced = ::fsync(entry);
    const int err = errno;
    ::close(entry);
    if (synced != 0) {
      ::close(fd);
      return fail(std::strerror(err));
    }
  }
  if (ec) {
    ::close(fd);
    return fail(ec.message());
  }
  // The entries' fsync calls handed their data to the drive; one full flush at the end empties its
  // cache for all of them.
  const int rc = full_sync(fd);
#else
  // One call for thousands of files: the file system writes them out in its own order.
  const int rc = ::syncfs(fd);
#endif
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(err));
  return {};
}

// Makes the folder's own entries durable, such as a rename just done in it, but not the contents
// of its files.
Result<void> flush_folder(const std::filesystem::path& folder) {
  const int fd = open_folder(folder);
  if (fd < 0) return fail(std::strerror(errno));
#if defined(__APPLE__)
  const int rc = full_sync(fd);
#else
  const int rc = ::fsync(fd);
#endif
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(err));
  return {};
}

// Group and others lose only write; read and execute stay. A file at 04775 becomes 0755, and a
// folder at 0555 becomes 0755 because its owner must be able to enter and change it.
std::uint32_t owner_only_mode(std::uint32_t mode, bool folder) {
  const std::uint32_t kept = mode & 07777 & ~std::uint32_t{S_IWGRP | S_IWOTH | S_ISUID | S_ISGID};
  return folder ? kept | S_IRWXU : kept;
}

namespace {

mode_t owner_only(const struct stat& st) {
  return static_cast<mode_t>(owner_only_mode(st.st_mode & 07777, S_ISDIR(st.st_mode)));
}

// Walks by descriptors, each folder opened without following a link, so that no entry is ever
// reached through a link the tree holds.
[[nodiscard]] Result<void> restrict_folder(int folder, const std::filesystem::path& shown) {
  DIR* dir = ::fdopendir(folder);
  if (dir == nullptr) {
    const int err = errno;
    ::close(folder);
    return fail(path_text(shown) + ": " + std::strerror(err));
  }
  Result<void> outcome;
  // Stops at the first failure, unlike the removal walk. Reading goes on while modes change, as
  // chmod neither adds nor removes entries.
  while (outcome) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) outcome = fail(path_text(shown) + ": " + std::strerror(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      outcome = fail(path_text(shown / name) + ": " + std::strerror(errno));
      break;
    }
    // fchmodat with no flags would follow the link and change its target.
    if (S_ISLNK(st.st_mode)) continue;
    const mode_t wanted = owner_only(st);
    // Must come before the openat below: a folder at 0000 can be opened by its owner only once it
    // is 0700. Entries whose mode already fits are not touched.
    if (wanted != (st.st_mode & 07777) && ::fchmodat(::dirfd(dir), entry->d_name, wanted, 0) != 0) {
      outcome = fail(path_text(shown / name) + ": " + std::strerror(errno));
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int child =
        ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      outcome = fail(path_text(shown / name) + ": " + std::strerror(errno));
      break;
    }
    outcome = restrict_folder(child, shown / name);
  }
  ::closedir(dir);
  return outcome;
}

}  // namespace

Result<void> restrict_to_owner(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(path_text(root) + ": " + std::strerror(errno));
  // A root that is a link counts as done, with neither it nor its target changed.
  if (S_ISLNK(st.st_mode)) return {};
  const mode_t wanted = owner_only(st);
  if (wanted != (st.st_mode & 07777) && ::chmod(root.c_str(), wanted) != 0)
    return fail(path_text(root) + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return {};
  const int folder = open_folder(root);
  if (folder < 0) return fail(path_text(root) + ": " + std::strerror(errno));
  return restrict_folder(folder, root);
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Names come in the order readdir gives them, unsorted. A folder that cannot be opened gives an
// empty list, just as an empty one does.
std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace meridane
