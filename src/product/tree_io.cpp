/*
 * Opens and reads files of a tree by paths relative to an open root folder, and checks them
 * against a file list. A relative path is split at its slashes and walked one folder descriptor at
 * a time, so that a link at any level fails the open. A listed file then passes from cheap checks
 * to dear ones: type, size and mode first, its bytes and digest after. Reads give their own
 * offsets and leave the descriptor's position alone.
 */
#include "product/tree_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace meridane {
namespace {

// Reads a whole file of `size` bytes (as listed) and hashes it; a file longer than listed fails.
[[nodiscard]] Result<std::string> read_listed(int fd, std::uint64_t size, std::string* sha256) {
  std::string bytes(size, '\0');
  if (auto read = read_exact(fd, bytes.data(), bytes.size(), 0); !read) return fail(read.error());
  // The size was checked before the read, but the file may have grown since: one byte is asked for
  // just past the listed end, and only end of file (0) passes.
  char extra = 0;
  const ssize_t more = ::pread(fd, &extra, 1, static_cast<off_t>(size));
  if (more != 0) return fail("longer than listed");
  *sha256 = sha256_hex(bytes);
  return bytes;
}

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the count is huge and substr cuts it to what is left. "a/b" gives
    // "a", "b"; an empty path gives one empty component.
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string leaf_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

UniqueFd open_root(const std::filesystem::path& root) {
  return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd open_parent(int root_fd, std::string_view rel) {
  // A duplicate, so that closing the result leaves the caller's root open.
  UniqueFd dir(::dup(root_fd));
  const std::vector<std::string_view> parts = components(rel);
  // Stops before the leaf: for "a/b/c" it opens "a", then "b" inside it. O_NOFOLLOW guards only
  // the last component of a path, hence one openat for each folder.
  for (std::size_t i = 0; i + 1 < parts.size() && dir.valid(); ++i) {
    const std::string name(parts[i]);
    dir = UniqueFd(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

UniqueFd open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode) {
  const UniqueFd parent = open_parent(root_fd, rel);
  if (!parent.valid()) return UniqueFd();
  return UniqueFd(
      ::openat(parent.get(), leaf_of(rel).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

Result<void> read_exact(int fd, char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Drops the file type and keeps setuid, setgid and sticky: 0100755 becomes 0755.
std::uint32_t permission_bits(mode_t mode) { return static_cast<std::uint32_t>(mode & 07777); }

// `scratch` must hold at least kChunk bytes; its contents are overwritten.
Result<std::string> hash_fd(int fd, const Scratch& scratch) {
  Sha256 hash;
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, scratch.data(), kChunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return hash.hex();
    hash.update(std::string_view(scratch.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
}

Result<UniqueFd> open_listed(int root_fd, const FileEntry& entry) {
  UniqueFd fd = open_beneath(root_fd, entry.path, O_RDONLY);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a file");
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return fail("size differs");
  if (permission_bits(st.st_mode) != entry.mode) return fail("mode differs");
  return fd;
}

Result<std::string> read_checked(int root_fd, const FileEntry& entry) {
  auto fd = open_listed(root_fd, entry);
  if (!fd) return fail(fd.error());
  std::string sha256;
  auto bytes = read_listed(fd->get(), entry.size, &sha256);
  if (!bytes) return fail(bytes.error());
  if (sha256 != entry.sha256) return fail("contents differ");
  return bytes;
}

}  // namespace meridane
