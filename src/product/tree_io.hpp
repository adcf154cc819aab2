#pragma once
// Reading and writing inside a bundle's tree for the delta code (listing, diffing, building),
// always through a descriptor of the tree's root and never through a link: whoever swaps a folder
// for a link while a tree is read or built cannot lead a read or a write elsewhere.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/result.hpp"
#include "product/file_list.hpp"

namespace meridane {

// What one read or write of a whole file moves at a time.
inline constexpr std::size_t kChunk = 1 << 20;

// A list's "/"-separated path, split, taken apart or joined by nothing else.
std::vector<std::string_view> components(std::string_view path);
std::string parent_of(std::string_view path);  // empty at the top of the tree
std::string leaf_of(std::string_view path);

// The root folder itself, refused when it is a link.
UniqueFd open_root(const std::filesystem::path& root);
// The folder that holds `rel` below `root_fd`, one component at a time.
UniqueFd open_parent(int root_fd, std::string_view rel);
// `rel` below `root_fd` with openat's `flags` and `mode`, its last component included.
UniqueFd open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0);

// Exactly `size` bytes at `offset`, or an error (an early end of the file included).
[[nodiscard]] Result<void> read_exact(int fd, char* out, std::size_t size, std::uint64_t offset);

std::uint32_t permission_bits(mode_t mode);

// Room for one chunk of a file, made once for a whole tree: thousands of small files each with a
// fresh, zeroed megabyte cost more than hashing them.
class Scratch {
 public:
  Scratch() : bytes_(std::make_unique_for_overwrite<char[]>(kChunk)) {}
  char* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Lowercase hex SHA-256 of the whole file behind `fd`.
[[nodiscard]] Result<std::string> hash_fd(int fd, const Scratch& scratch);

// A file of the installed (or the publisher's) tree, opened without following links, that must
// still be what its list says: the listing and the read are separate moments.
[[nodiscard]] Result<UniqueFd> open_listed(int root_fd, const FileEntry& entry);
// The whole of such a file, refused unless its bytes are the listed ones.
[[nodiscard]] Result<std::string> read_checked(int root_fd, const FileEntry& entry);

}  // namespace meridane
