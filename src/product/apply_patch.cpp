#include "product/apply_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "product/patch_set.hpp"
#include "product/tree_io.hpp"
#include "product/zstd_frame.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;

[[nodiscard]] Result<void> compare_lists(const FileList& actual, const FileList& expected,
                                         bool hashes, const std::string& what) {
  const auto& a = actual.entries;
  const auto& e = expected.entries;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < e.size()) {
    if (j == e.size() || (i < a.size() && a[i].path < e[j].path))
      return fail(what + ": " + a[i].path + " is not in the list");
    if (i == a.size() || e[j].path < a[i].path)
      return fail(what + ": " + e[j].path + " is missing");
    std::string_view differs;
    if (a[i].kind != e[j].kind) {
      differs = "kind";
    } else if (a[i].size != e[j].size) {
      differs = "size";
    } else if (a[i].mode != e[j].mode) {
      differs = "mode";
    } else if (a[i].target != e[j].target) {
      differs = "link target";
    } else if (hashes && a[i].sha256 != e[j].sha256) {
      differs = "contents";
    }
    if (!differs.empty())
      return fail(what + ": " + a[i].path + " differs from the list (" + std::string(differs) +
                  ")");
    ++i;
    ++j;
  }
  return {};
}

// Copies `size` bytes of `in` to `out` and gives the SHA-256 of what `out` received, reading the
// bytes once. A clone shares the blocks (no copying, no space) and is then hashed from `out`, the
// copy's own file; elsewhere each chunk is hashed on its way through memory, so that the digest
// is that of the bytes written, never of an earlier read.
[[nodiscard]] Result<std::string> copy_hashed(int in, int out, std::uint64_t size,
                                              const Scratch& scratch) {
#if defined(__linux__)
  if (::ioctl(out, FICLONE, in) == 0) return hash_fd(out, scratch);
#endif
  Sha256 hash;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
    if (auto read = read_exact(in, scratch.data(), want, done); !read) return fail(read.error());
    const std::string_view chunk(scratch.data(), want);
    hash.update(chunk);
    if (auto wrote = write_all(out, chunk); !wrote) return fail(wrote.error());
    done += want;
  }
  return hash.hex();
}

struct Build {
  int installed_fd;
  int out_fd;
  const FileList& old_list;
  const FileList& new_list;
  const PatchSet& set;
  const Scratch& scratch;
};

[[nodiscard]] Result<UniqueFd> create_file(int out_fd, const std::string& path) {
  const UniqueFd parent = open_parent(out_fd, path);
  if (!parent.valid()) return fail(errno_text(errno));
  UniqueFd fd(::openat(parent.get(), leaf_of(path).c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno_text(errno));
  return fd;
}

[[nodiscard]] Result<void> copy_unchanged(const Build& build, const FileEntry& entry) {
  const FileEntry& old = *build.old_list.find(entry.path);
  auto in = open_listed(build.installed_fd, old);
  if (!in) return fail("installed copy: " + entry.path + ": " + in.error());
  auto out = create_file(build.out_fd, entry.path);
  if (!out) return fail(entry.path + ": " + out.error());
  auto sha256 = copy_hashed(in->get(), out->get(), entry.size, build.scratch);
  if (!sha256) return fail(entry.path + ": " + sha256.error());
  // The installed file and the copy at once: these are the bytes the copy holds.
  if (*sha256 != old.sha256) return fail("installed copy: " + entry.path + ": contents differ");
  if (::fchmod(out->get(), entry.mode) != 0) return fail(entry.path + ": " + errno_text(errno));
  return {};
}

[[nodiscard]] Result<void> decode_changed(const Build& build, const FileEntry& entry,
                                          const PatchFrame& frame) {
  // A frame cannot be larger than zstd's bound for the bytes it lists, plus its header: a larger
  // one is refused before anything is allocated for it.
  if (frame.size > ZSTD_compressBound(entry.size) + 1024)
    return fail("patch set: " + entry.path + ": frame larger than the file it makes");
  std::string bytes(frame.size, '\0');
  if (auto read = read_exact(build.set.fd.get(), bytes.data(), bytes.size(),
                             build.set.data_start + frame.offset);
      !read)
    return fail("patch set: " + entry.path + ": " + read.error());
  if (sha256_hex(bytes) != frame.sha256)
    return fail("patch set: " + entry.path + ": corrupt frame");
  std::string prefix;
  if (frame.patch) {
    auto old = read_checked(build.installed_fd, *build.old_list.find(entry.path));
    if (!old) return fail("installed copy: " + entry.path + ": " + old.error());
    prefix = std::move(*old);
  }
  auto out = create_file(build.out_fd, entry.path);
  if (!out) return fail(entry.path + ": " + out.error());
  auto sha256 = decode_frame(bytes, prefix, frame.patch, entry.size, out->get());
  if (!sha256) return fail("patch set: " + entry.path + ": " + sha256.error());
  if (*sha256 != entry.sha256) return fail("patch set: " + entry.path + ": decodes to other bytes");
  if (::fchmod(out->get(), entry.mode) != 0) return fail(entry.path + ": " + errno_text(errno));
  return {};
}

[[nodiscard]] Result<void> make_entry(const Build& build, const FileEntry& entry,
                                      const PatchFrame* frame) {
  if (entry.kind == EntryKind::File)
    return frame ? decode_changed(build, entry, *frame) : copy_unchanged(build, entry);
  const UniqueFd parent = open_parent(build.out_fd, entry.path);
  const std::string leaf = leaf_of(entry.path);
  // Folders stay open to their owner until everything below them is in place.
  const int made = !parent.valid() ? -1
                   : entry.kind == EntryKind::Folder
                       ? ::mkdirat(parent.get(), leaf.c_str(), 0700)
                       : ::symlinkat(entry.target.c_str(), parent.get(), leaf.c_str());
  if (made != 0) return fail(entry.path + ": " + errno_text(errno));
  return {};
}

[[nodiscard]] Result<void> build_tree(const Build& build) {
  std::size_t next_frame = 0;
  for (const FileEntry& entry : build.new_list.entries) {
    const PatchFrame* frame = nullptr;
    if (next_frame < build.set.frames.size() && build.set.frames[next_frame].path == entry.path)
      frame = &build.set.frames[next_frame++];
    if (auto made = make_entry(build, entry, frame); !made) return made;
  }
  // Deepest first, so that a folder closed to its owner closes after its contents are in.
  for (auto it = build.new_list.entries.rbegin(); it != build.new_list.entries.rend(); ++it) {
    if (it->kind != EntryKind::Folder) continue;
    const UniqueFd folder = open_beneath(build.out_fd, it->path, O_RDONLY | O_DIRECTORY);
    if (!folder.valid() || ::fchmod(folder.get(), it->mode) != 0)
      return fail(it->path + ": " + errno_text(errno));
  }
  return {};
}

// The old list as the launcher left the tree: its modes, and nothing of what it added (which the
// caller takes out of the listing of the installed tree).
FileList as_installed(const FileList& listed, const InstalledCopy& copy) {
  FileList out = listed;
  if (copy.mode) {
    for (FileEntry& e : out.entries) {
      if (e.kind != EntryKind::Link) e.mode = copy.mode(e.kind, e.mode);
    }
  }
  return out;
}

[[nodiscard]] Result<void> check_space(const fs::path& out_root, std::uint64_t needed) {
  std::error_code ec;
  // "out" alone has an empty parent: the folder meant is the current one.
  const fs::path parent = fs::absolute(out_root, ec).parent_path();
  const fs::space_info space = fs::space(parent, ec);
  if (ec) return fail(path_text(parent) + ": " + ec.message());
  if (space.available < needed)
    return fail("not enough free space in " + path_text(parent) + ": " + std::to_string(needed) +
                " bytes needed, " + std::to_string(space.available) + " available");
  return {};
}

}  // namespace

Result<void> apply_patch_set(const fs::path& installed_root, const FileList& old_list,
                             const fs::path& patch_set_file, const FileList& new_list,
                             const fs::path& out_root, const InstalledCopy& copy) {
  if (auto valid = validate_file_list(old_list); !valid) return fail("old list: " + valid.error());
  if (auto valid = validate_file_list(new_list); !valid) return fail("new list: " + valid.error());
  auto set = open_patch_set(patch_set_file, old_list, new_list);
  if (!set) return fail(set.error());
  const UniqueFd installed_fd = open_root(installed_root);
  struct stat root_st {};
  if (!installed_fd.valid() || ::fstat(installed_fd.get(), &root_st) != 0)
    return fail("installed copy: " + errno_text(errno));
  // Metadata first, for every entry: the bytes of the files it uses are checked as they are read.
  auto installed = list_tree(installed_root, Hashing::MetadataOnly);
  if (!installed) return fail("installed copy: " + installed.error());
  const FileList expected = as_installed(old_list, copy);
  std::erase_if(installed->entries, [&](const FileEntry& e) {
    return std::ranges::find(copy.added, e.path) != copy.added.end();
  });
  if (auto same = compare_lists(*installed, expected, false, "installed copy"); !same) return same;
  if (entry_exists(out_root)) return fail(path_text(out_root) + ": already exists");
  if (auto space = check_space(out_root, new_list.total_size()); !space) return space;
  if (::mkdir(out_root.c_str(), 0700) != 0)
    return fail(path_text(out_root) + ": " + errno_text(errno));
  const UniqueFd out_fd = open_root(out_root);
  if (!out_fd.valid()) return fail(path_text(out_root) + ": " + errno_text(errno));
  const Scratch scratch;
  const Build build{installed_fd.get(), out_fd.get(), expected, new_list, *set, scratch};
  if (auto built = build_tree(build); !built) return built;
  if (::fchmod(out_fd.get(), permission_bits(root_st.st_mode)) != 0)
    return fail(path_text(out_root) + ": " + errno_text(errno));
  // Each file's bytes were hashed as they were written and matched the new list; each was made
  // anew (O_EXCL) at its path, in a tree only its owner can enter. What is left to see is the
  // tree itself: every entry, kind, size, mode and link target, and nothing extra.
  auto result = list_tree(out_root, Hashing::MetadataOnly);
  if (!result) return fail("new copy: " + result.error());
  return compare_lists(*result, new_list, false, "new copy");
}

}  // namespace meridane
