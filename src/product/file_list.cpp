/*
 * Turns a directory tree into a sorted list of entries, writes that list as JSON, plain or
 * zstd-compressed, and reads it back strictly. list_tree walks the disk and hashes the files;
 * file_list_json gives the form that both the digest and the packed bytes are made from. In the
 * other direction, bytes are unpacked if they are a zstd frame, parsed as JSON, read entry by
 * entry and then checked as a whole by validate_file_list. Path order ties these together:
 * list_tree sorts, validation requires the order, and FileList::find depends on it for its binary
 * search.
 */
#include "product/file_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "product/json_members.hpp"
#include "product/tree_io.hpp"
#include "product/zstd_frame.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileListFormat = "meridane-file-list";
// Hundreds of thousands of entries; a bundle's list never comes near it.
constexpr std::uint64_t kLargestList = 64ull << 20;

// ---- Listing a tree ----

[[nodiscard]] Result<FileEntry> list_entry(int root_fd, const fs::path& root, const fs::path& at,
                                           Hashing hashing, const Scratch& scratch) {
  FileEntry entry;
  entry.path = at.lexically_relative(root).generic_string();
  struct stat st {};
  // lstat describes a link itself, so a link whose target is missing is still listed.
  if (::lstat(at.c_str(), &st) != 0) return fail(entry.path + ": " + errno_text(errno));
  // Links return before the mode is set: it stays 0, as in an entry parsed from JSON, so the two
  // compare equal.
  if (S_ISLNK(st.st_mode)) {
    entry.kind = EntryKind::Link;
    std::error_code ec;
    entry.target = fs::read_symlink(at, ec).native();
    if (ec) return fail(entry.path + ": " + ec.message());
    return entry;
  }
  entry.mode = permission_bits(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    entry.kind = EntryKind::Folder;
    return entry;
  }
  if (!S_ISREG(st.st_mode)) return fail(entry.path + ": neither a file, a folder nor a link");
  entry.size = static_cast<std::uint64_t>(st.st_size);
  // The digest stays empty here, so a metadata-only list that holds any file does not pass
  // validate_file_list.
  if (hashing == Hashing::MetadataOnly) return entry;
  const UniqueFd fd = open_beneath(root_fd, entry.path, O_RDONLY);
  if (!fd.valid()) return fail(entry.path + ": " + errno_text(errno));
  auto digest = hash_fd(fd.get(), scratch);
  if (!digest) return fail(entry.path + ": " + digest.error());
  entry.sha256 = std::move(*digest);
  return entry;
}

// ---- JSON ----

std::string_view kind_name(EntryKind kind) {
  // parse_entry compares against these same words and file_list_digest covers them, so changing
  // one alters the format and the digests.
  switch (kind) {
    case EntryKind::File:
      return "file";
    case EntryKind::Folder:
      return "folder";
    case EntryKind::Link:
      return "link";
  }
  return "";
}

// The kind is read first because it decides which keys are allowed: a file with a "target" is
// refused, not read with the extra key ignored. Only the shape is settled here; the form of paths,
// digests and targets is left to validate_file_list, which parse_file_list runs afterwards.
[[nodiscard]] Result<FileEntry> parse_entry(const Json& json, std::size_t index) {
  const std::string where = "entry " + std::to_string(index);
  if (!json.is_object() || !json.contains("kind") || !json.at("kind").is_string())
    return fail(where + ": no kind");
  FileEntry entry;
  const std::string kind = json.at("kind").get<std::string>();
  Result<void> keys;
  if (kind == "file") {
    keys = only_keys(json, {"path", "kind", "size", "mode", "sha256"}, where);
  } else if (kind == "folder") {
    entry.kind = EntryKind::Folder;
    keys = only_keys(json, {"path", "kind", "mode"}, where);
  } else if (kind == "link") {
    entry.kind = EntryKind::Link;
    keys = only_keys(json, {"path", "kind", "target"}, where);
  } else {
    return fail(where + ": unknown kind \"" + kind + "\"");
  }
  if (!keys) return fail(keys.error());
  auto path = string_member(json, "path", where);
  if (!path) return fail(path.error());
  entry.path = std::move(*path);
  // Once the path is known, errors give both position and name, such as "entry 3
  // (Contents/Info.plist)".
  const std::string named = where + " (" + entry.path + ")";
  if (entry.kind != EntryKind::Link) {
    auto mode = unsigned_member(json, "mode", named);
    if (!mode) return fail(mode.error());
    // JSON carries the mode in decimal: 0755 arrives as 493, and the highest accepted value is
    // 4095. The check comes before the narrowing to 32 bits, which would otherwise turn 2^32 + 493
    // into 493.
    if (*mode > 07777) return fail(named + ": mode beyond the permission bits");
    entry.mode = static_cast<std::uint32_t>(*mode);
  }
  if (entry.kind == EntryKind::File) {
    auto size = unsigned_member(json, "size", named);
    auto sha = string_member(json, "sha256", named);
    if (!size) return fail(size.error());
    if (!sha) return fail(sha.error());
    entry.size = *size;
    entry.sha256 = std::move(*sha);
  } else if (entry.kind == EntryKind::Link) {
    auto target = string_member(json, "target", named);
    if (!target) return fail(target.error());
    entry.target = std::move(*target);
  }
  return entry;
}

// The empty check has to come first, since front() on an empty view is undefined.
[[nodiscard]] Result<void> validate_path(std::string_view path) {
  if (path.empty()) return fail("empty path");
  if (path.front() == '/') return fail(std::string(path) + ": absolute path");
  // NUL is valid UTF-8, so it needs its own test; a system call taking a C string would stop at it
  // and see a shorter path.
  if (path.find('\0') != std::string_view::npos) return fail("path with a NUL byte");
  // The JSON form holds text; a bundle's names are UTF-8 on macOS anyway.
  if (!is_valid_utf8(path)) return fail(lossy_utf8(path) + ": not UTF-8");
  for (std::string_view part : components(path)) {
    if (part.empty() || part == "." || part == "..")
      return fail(std::string(path) + ": \"" + std::string(part) + "\" component");
  }
  return {};
}

}  // namespace

const FileEntry* FileList::find(std::string_view path) const {
  // Needs entries sorted by path. The result points into the vector, so it holds only until
  // entries is modified.
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), path,
                       [](const FileEntry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::uint64_t FileList::total_size() const {
  std::uint64_t total = 0;
  for (const FileEntry& entry : entries) total += entry.size;
  return total;
}

Result<FileList> list_tree(const fs::path& root, Hashing hashing) {
  const UniqueFd root_fd = open_root(root);
  if (!root_fd.valid()) return fail(path_text(root) + ": " + errno_text(errno));
  FileList list;
  const Scratch scratch;
  std::error_code ec;
  // Without follow_directory_symlink the walk lists a link to a folder as the link.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    auto entry = list_entry(root_fd.get(), root, it->path(), hashing, scratch);
    if (!entry) return fail(entry.error());
    list.entries.push_back(std::move(*entry));
  }
  // An error in opening or advancing the walk ends the loop just as reaching the end does; without
  // this check a partial list would pass for a complete one.
  if (ec) return fail(path_text(root) + ": " + ec.message());
  // Directory iteration has no specified order. Byte order puts "a" before "a/b", though "a-b"
  // falls between them, so a folder's contents need not follow it directly.
  std::sort(list.entries.begin(), list.entries.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return list;
}

Json file_list_json(const FileList& list) {
  Json entries = Json::array();
  for (const FileEntry& e : list.entries) {
    // The keys written for each kind must stay the ones parse_entry accepts for it; a new field
    // has to be added in both places, and it changes every digest that covers it.
    Json j{{"path", e.path}, {"kind", kind_name(e.kind)}};
    if (e.kind == EntryKind::File) {
      j["size"] = e.size;
      j["mode"] = e.mode;
      j["sha256"] = e.sha256;
    } else if (e.kind == EntryKind::Folder) {
      j["mode"] = e.mode;
    } else {
      j["target"] = e.target;
    }
    entries.push_back(std::move(j));
  }
  return Json{{"format", kFileListFormat}, {"version", kFileListVersion}, {"entries", entries}};
}

std::string file_list_digest(const FileList& list) {
  // Hashes the compact JSON, not the packed frame, so compression settings have no effect on the
  // digest.
  return sha256_hex(file_list_json(list).dump());
}

Result<void> validate_file_list(const FileList& list) {
  const FileEntry* previous = nullptr;
  for (const FileEntry& entry : list.entries) {
    if (auto path = validate_path(entry.path); !path) return fail(path.error());
    // Comparing neighbours is enough to find duplicates: in a, b, a the second "a" is refused as
    // out of order instead.
    if (previous && previous->path == entry.path) return fail(entry.path + ": listed twice");
    if (previous && previous->path > entry.path) return fail(entry.path + ": out of order");
    const std::string parent = parent_of(entry.path);
    if (!parent.empty()) {
      // "Contents/MacOS/app" needs "Contents/MacOS" listed as a folder, which in turn needs
      // "Contents". The lookup assumes the whole list is sorted while later entries are still
      // unchecked; if they are not, it may miss, but such a list is refused either way.
      const FileEntry* folder = list.find(parent);
      if (!folder || folder->kind != EntryKind::Folder)
        return fail(entry.path + ": its parent is not a listed folder");
    }
    if (entry.kind == EntryKind::File && !is_hex_digest(entry.sha256))
      return fail(entry.path + ": no SHA-256");
    if (entry.kind == EntryKind::Link &&
        (entry.target.empty() || entry.target.find('\0') != std::string::npos ||
         !is_valid_utf8(entry.target)))
      return fail(entry.path + ": bad link target");
    // parse_entry has already checked this for parsed lists; here it covers lists built in code.
    if (entry.mode > 07777) return fail(entry.path + ": mode beyond the permission bits");
    previous = &entry;
  }
  return {};
}

Result<FileList> parse_file_list(const Json& json) {
  if (auto header = check_format(json, kFileListFormat, kFileListVersion); !header)
    return fail("file list: " + header.error());
  if (auto keys = only_keys(json, {"format", "version", "entries"}, "file list"); !keys)
    return fail(keys.error());
  const Json& entries = json.at("entries");
  if (!entries.is_array()) return fail("file list: \"entries\" is not an array");
  FileList list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = parse_entry(entries[i], i);
    if (!entry) return fail("file list: " + entry.error());
    list.entries.push_back(std::move(*entry));
  }
  // Runs after the last entry is read, because the parent lookup searches the complete list.
  if (auto valid = validate_file_list(list); !valid) return fail("file list: " + valid.error());
  return list;
}

Result<FileList> parse_file_list_text(std::string_view text) {
  // The false turns parse exceptions off, so malformed text yields a discarded value instead of a
  // throw.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return fail("file list: not JSON");
  return parse_file_list(json);
}

Result<std::string> pack_file_list(const FileList& list) {
  // A frame as a whole new file travels in: content size and checksum included.
  return compress_frame(file_list_json(list).dump(), {}, false);
}

Result<FileList> parse_file_list_bytes(std::string_view bytes) {
  const auto magic = std::to_array<unsigned char>({0x28, 0xB5, 0x2F, 0xFD});
  // JSON cannot begin with zstd's magic number, so four bytes settle which form arrived. Shorter
  // input goes to the JSON parser, and memcmp does not read past its end.
  if (bytes.size() < magic.size() || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
    return parse_file_list_text(bytes);
  // The frame states its size, which bounds the memory before any is allocated; one frame and
  // nothing after it, as with a patch set.
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  // Both constants are huge unsigned values, so they are tested before the limit to get their own
  // message.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
    return fail("file list: not a zstd frame of a stated size");
  if (size > kLargestList) return fail("file list: larger than a list can be");
  const std::size_t frame = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(frame))
    return fail(std::string("file list: does not decode: ") + ZSTD_getErrorName(frame));
  // ZSTD_decompress accepts several frames in a row, so the first frame's length is compared with
  // the whole input: a 990-byte frame in 1000 bytes is refused.
  if (frame != bytes.size()) return fail("file list: data after the frame");
  std::string text(static_cast<std::size_t>(size), '\0');
  const std::size_t got = ZSTD_decompress(text.data(), text.size(), bytes.data(), bytes.size());
  // Output is capped at the stated size, so a frame holding more gives a zstd error; one that
  // yields less is caught by the length comparison and has no error name to append.
  if (ZSTD_isError(got) || got != text.size())
    return fail("file list: does not decode" +
                (ZSTD_isError(got) ? ": " + std::string(ZSTD_getErrorName(got)) : std::string()));
  return parse_file_list_text(text);
}

}  // namespace meridane
