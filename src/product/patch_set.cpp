/*
 * Writes and opens patch sets, single files that carry what one file tree needs to become another.
 * make_patch_set lists both trees, takes their difference, encodes a frame for each changed file
 * into a side file, then writes header, index and frames. open_patch_set goes the other way:
 * read_container parses the file and checks its layout, then check_binding compares it with the
 * caller's two lists. Both directions use diff_lists and changes_summary, so changing what these
 * return, or its order, changes which patch sets are accepted.
 */
#include "product/patch_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "product/json_members.hpp"
#include "product/tree_io.hpp"
#include "product/zstd_frame.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;

// Stands both in the header line and in the index's "format", so a new value here makes files
// written earlier unreadable.
constexpr std::string_view kPatchSetFormat = "meridane-patch-set";
// An index for tens of thousands of files stays far below this; more is not a patch set.
constexpr std::uint64_t kLargestIndex = 64ull << 20;

// ---- What changes between two lists ----

// The one reading of two lists that both sides share, so that the index a publisher writes and
// the one a launcher expects cannot drift apart.
struct Changes {
  std::vector<std::string> data;     // files whose bytes the installed tree lacks
  std::vector<std::string> removed;  // paths gone from the new list
  std::vector<std::pair<std::string, std::uint32_t>> modes;  // same kind, new mode
  std::vector<std::pair<std::string, std::string>> links;    // new or retargeted links
};

// Compares by path, and each result keeps the order of the list it was drawn from, which
// check_binding relies on. A file whose mode alone went from 0644 to 0755 lands in modes only; a
// path that was a link and is now a file lands in data only. A new entry that is neither link nor
// file lands in none of the four.
Changes diff_lists(const FileList& old_list, const FileList& new_list) {
  Changes changes;
  // Only a path that is gone counts as removed; one that changed its kind is still found and is
  // handled below.
  for (const FileEntry& entry : old_list.entries) {
    if (!new_list.find(entry.path)) changes.removed.push_back(entry.path);
  }
  for (const FileEntry& entry : new_list.entries) {
    const FileEntry* old = old_list.find(entry.path);
    // False for a new path as well, so every use of old below stands behind it and never follows a
    // null pointer.
    const bool same_kind = old && old->kind == entry.kind;
    if (same_kind && entry.kind != EntryKind::Link && old->mode != entry.mode)
      changes.modes.emplace_back(entry.path, entry.mode);
    if (entry.kind == EntryKind::Link && !(same_kind && old->target == entry.target))
      changes.links.emplace_back(entry.path, entry.target);
    if (entry.kind == EntryKind::File &&
        !(same_kind && old->size == entry.size && old->sha256 == entry.sha256))
      changes.data.push_back(entry.path);
  }
  return changes;
}

// The member names here must match those in the index, since check_binding looks each of them up
// there; a new one must also join the key list in read_container. The changed files are left out
// because the frames already name them.
Json changes_summary(const Changes& changes) {
  Json modes = Json::array();
  for (const auto& [path, mode] : changes.modes) modes.push_back({{"path", path}, {"mode", mode}});
  Json links = Json::array();
  for (const auto& [path, target] : changes.links)
    links.push_back({{"path", path}, {"target", target}});
  return Json{
      {"removed", changes.removed}, {"modes", std::move(modes)}, {"links", std::move(links)}};
}

// ---- The patch set container ----
// "meridane-patch-set <index bytes>\n", the index (JSON), then the frames back to back, in the
// index's order, each at its offset from the end of the index.

Json index_json(const std::string& from, const std::string& to,
                const std::vector<PatchFrame>& frames, const Changes& changes) {
  Json files = Json::array();
  for (const PatchFrame& f : frames) {
    files.push_back({{"path", f.path},
                     {"method", f.patch ? "patch" : "whole"},
                     {"offset", f.offset},
                     {"size", f.size},
                     {"sha256", f.sha256}});
  }
  Json index{{"format", kPatchSetFormat},
             {"version", kPatchSetVersion},
             {"from", from},
             {"to", to},
             {"files", std::move(files)}};
  // The summary's members join the top level of the index; their names differ from the five above,
  // so nothing is overwritten.
  index.update(changes_summary(changes));
  return index;
}

// `offset` is the sum of the sizes of the frames before this one, kept by read_container.
[[nodiscard]] Result<PatchFrame> parse_frame(const Json& json, std::uint64_t offset) {
  const std::string where = "index: file entry";
  if (auto keys = only_keys(json, {"path", "method", "offset", "size", "sha256"}, where); !keys)
    return fail(keys.error());
  PatchFrame frame;
  auto path = string_member(json, "path", where);
  auto method = string_member(json, "method", where);
  auto at = unsigned_member(json, "offset", where);
  auto size = unsigned_member(json, "size", where);
  auto sha = string_member(json, "sha256", where);
  // One test covers all five, so the error names the file entry but not the member at fault.
  if (!path || !method || !at || !size || !sha)
    return fail(where + ": a member has the wrong type");
  frame.path = std::move(*path);
  if (*method != "patch" && *method != "whole") return fail(frame.path + ": unknown method");
  // The offset repeats what the earlier sizes already say and must agree with them: after frames
  // of 100 and 40 bytes, the third entry has to give 140.
  if (*at != offset) return fail(frame.path + ": frames not back to back");
  if (!is_hex_digest(*sha)) return fail(frame.path + ": no SHA-256");
  frame.patch = *method == "patch";
  frame.offset = *at;
  frame.size = *size;
  frame.sha256 = std::move(*sha);
  return frame;
}

// Where the index lies: `length` bytes from `start`, the byte after the header's '\n'.
struct IndexPlace {
  std::uint64_t length = 0;
  std::uint64_t start = 0;
};

// The header has one form, "meridane-patch-set <length>\n" with the length in decimal digits and
// no leading zero, and is read here only: a form read two ways would put the index at two places.
// An empty index is no patch set, so "0" goes with the leading zeros.
[[nodiscard]] Result<IndexPlace> read_header(int fd, std::uint64_t file_size) {
  // 64 bytes are enough for any valid header: the name and its space take 19, the largest length 8
  // digits and the newline one, 28 in all. A shorter file is read whole.
  std::string head(std::min<std::uint64_t>(64, file_size), '\0');
  if (auto read = read_exact(fd, head.data(), head.size(), 0); !read) return fail(read.error());
  const std::string prefix = std::string(kPatchSetFormat) + " ";
  const std::size_t end = head.find('\n');
  if (!head.starts_with(prefix) || end == std::string::npos) return fail("not a patch set");
  // The prefix holds no newline, so `end` is at least prefix.size() and the subtraction cannot
  // wrap.
  const std::string_view digits = std::string_view(head).substr(prefix.size(), end - prefix.size());
  if (digits.empty() || digits.front() == '0') return fail("not a patch set");
  std::uint64_t length = 0;
  for (const char c : digits) {
    // Testing the limit before each multiplication keeps the number far from overflow however many
    // digits follow. The last digit is added after this test, which is why the limit is tested
    // once more below.
    if (c < '0' || c > '9' || length > kLargestIndex) return fail("not a patch set");
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // For a length of 137, the digits fill bytes 19 to 21, the newline is byte 22 and the index
  // starts at 23.
  const std::uint64_t start = end + 1;
  if (length > kLargestIndex || start + length > file_size) return fail("truncated index");
  return IndexPlace{length, start};
}

// Checks the layout of the file and the form of its index, without comparing it to any list. The
// frames' bytes are not read here: the set keeps the descriptor open, with each frame's place and
// digest.
[[nodiscard]] Result<PatchSet> read_container(const fs::path& file) {
  PatchSet set;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  set.fd = UniqueFd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!set.fd.valid() || ::fstat(set.fd.get(), &st) != 0) return fail(errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  auto place = read_header(set.fd.get(), file_size);
  if (!place) return fail(place.error());
  // read_header has bounded the length by kLargestIndex and by the file's size, so a header cannot
  // ask for more memory than that.
  std::string text(place->length, '\0');
  if (auto read = read_exact(set.fd.get(), text.data(), text.size(), place->start); !read)
    return fail(read.error());
  // With exceptions turned off, bad JSON comes back as a discarded value.
  set.index = Json::parse(text, nullptr, false);
  if (set.index.is_discarded()) return fail("index is not JSON");
  // Goes before the key check, so that an index of another version is reported as such and not as
  // having an unknown member.
  if (auto header = check_format(set.index, kPatchSetFormat, kPatchSetVersion); !header)
    return fail(header.error());
  if (auto keys = only_keys(
          set.index, {"format", "version", "from", "to", "files", "removed", "modes", "links"},
          "index");
      !keys)
    return fail(keys.error());
  // Iterating over an object or a lone value would also work in this library, so the type is
  // tested first. "removed", "modes" and "links" need no such test: check_binding compares them
  // whole with the expected values.
  if (!set.index.at("files").is_array()) return fail("\"files\" is not an array");
  std::uint64_t offset = 0;
  for (const Json& entry : set.index.at("files")) {
    auto frame = parse_frame(entry, offset);
    if (!frame) return fail(frame.error());
    offset += frame->size;
    set.frames.push_back(std::move(*frame));
  }
  set.data_start = place->start + place->length;
  // The frames must end where the file ends. With the index at byte 23, 137 bytes long, and frames
  // of 100 and 40 bytes, data_start is 160 and the file must hold 300 bytes.
  if (set.data_start + offset != file_size)
    return fail(set.data_start + offset > file_size ? "truncated" : "data after the last frame");
  return set;
}

// The patch set must be the one made between exactly these lists: its digests name them, and its
// frames and summary are what the lists' difference calls for.
[[nodiscard]] Result<void> check_binding(const PatchSet& set, const FileList& old_list,
                                         const FileList& new_list) {
  // The digests come first, so a patch set for other versions gets that plain message rather than
  // a detail of the difference. A value that is not a string compares unequal and is refused too.
  if (set.index.at("from") != file_list_digest(old_list))
    return fail("patch set: made from another version than the installed one");
  if (set.index.at("to") != file_list_digest(new_list))
    return fail("patch set: made for another version than the new one");
  const Changes changes = diff_lists(old_list, new_list);
  const Json summary = changes_summary(changes);
  // Arrays are equal only with the same elements in the same order, so the index must list its
  // changes in the order diff_lists gives.
  for (const auto& [key, value] : summary.items()) {
    if (set.index.at(key) != value)
      return fail("patch set: \"" + key + "\" disagrees with the lists");
  }
  // Equal counts keep changes.data[i] within bounds in the loop below.
  if (set.frames.size() != changes.data.size())
    return fail("patch set: not one frame per changed file");
  for (std::size_t i = 0; i < set.frames.size(); ++i) {
    const PatchFrame& frame = set.frames[i];
    if (frame.path != changes.data[i])
      return fail("patch set: " + frame.path + " is not a changed file");
    // The new entry exists, because the path was just matched with one taken from the new list;
    // the old one may be missing. Only patch frames are tested: a whole frame is accepted even
    // where a patch was possible.
    if (frame.patch && !patchable(old_list.find(frame.path), *new_list.find(frame.path)))
      return fail("patch set: " + frame.path + " has no old file to patch");
  }
  return {};
}

// Writes the frames to `frames_fd` back to back, one file in memory at a time.
[[nodiscard]] Result<std::vector<PatchFrame>> encode_changes(int old_fd, const FileList& old_list,
                                                             int new_fd, const FileList& new_list,
                                                             const Changes& changes,
                                                             int frames_fd) {
  std::vector<PatchFrame> frames;
  std::uint64_t offset = 0;
  for (const std::string& path : changes.data) {
    const FileEntry& fresh = *new_list.find(path);
    const FileEntry* old = old_list.find(path);
    // Size and digest stay empty until the frame is encoded. The offset counts from the first
    // frame, not from the start of the patch set.
    PatchFrame frame{path, patchable(old, fresh), offset, 0, {}};
    auto data = read_checked(new_fd, fresh);
    if (!data) return fail(path + " (new tree): " + data.error());
    std::string prefix;
    if (frame.patch) {
      // Following `old` relies on patchable refusing a path that the old list lacks.
      auto old_data = read_checked(old_fd, *old);
      if (!old_data) return fail(path + " (old tree): " + old_data.error());
      prefix = std::move(*old_data);
    }
    auto encoded = compress_frame(*data, prefix, frame.patch);
    if (!encoded) return fail(path + ": " + encoded.error());
    if (auto wrote = write_all(frames_fd, *encoded); !wrote) return fail(wrote.error());
    // Size and digest describe the encoded frame, not the file it yields.
    frame.size = encoded->size();
    frame.sha256 = sha256_hex(*encoded);
    offset += frame.size;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// `size` is the offset to stop at, not a count, so nothing is copied when `from` has reached it.
// The last piece may be shorter than kChunk.
[[nodiscard]] Result<void> copy_rest(int in, int out, std::uint64_t from, std::uint64_t size) {
  std::string buffer(kChunk, '\0');
  for (std::uint64_t done = from; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
    if (auto read = read_exact(in, buffer.data(), want, done); !read) return fail(read.error());
    if (auto wrote = write_all(out, std::string_view(buffer.data(), want)); !wrote)
      return fail(wrote.error());
    done += want;
  }
  return {};
}

}  // namespace

Result<void> make_patch_set(const fs::path& old_root, const fs::path& new_root,
                            const fs::path& out_file) {
  auto old_list = list_tree(old_root);
  if (!old_list) return fail(old_list.error());
  auto new_list = list_tree(new_root);
  if (!new_list) return fail(new_list.error());
  // Both lists are checked before any file is created, so a refused tree leaves nothing behind.
  if (auto valid = validate_file_list(*old_list); !valid) return fail("old tree: " + valid.error());
  if (auto valid = validate_file_list(*new_list); !valid) return fail("new tree: " + valid.error());
  const UniqueFd old_fd = open_root(old_root);
  const UniqueFd new_fd = open_root(new_root);
  if (!old_fd.valid() || !new_fd.valid()) return fail(errno_text(errno));
  // The frames wait in a file beside the result until the index that precedes them is known.
  const fs::path frames_path = out_file.string() + ".frames";
  // Removes the side file on every return, failed ones included. It keeps a reference, so
  // frames_path must be declared before it; frames_fd, declared after it, is closed before the
  // unlink.
  struct Remove {
    const fs::path& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_frames{frames_path};
  // Opened for reading too, because copy_rest reads the frames back through this descriptor.
  const UniqueFd frames_fd(
      ::open(frames_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!frames_fd.valid()) return fail(path_text(frames_path) + ": " + errno_text(errno));
  const Changes changes = diff_lists(*old_list, *new_list);
  auto frames =
      encode_changes(old_fd.get(), *old_list, new_fd.get(), *new_list, changes, frames_fd.get());
  if (!frames) return fail(frames.error());
  // Frame offsets count from the end of the index, so they hold whatever length the index turns
  // out to have.
  const std::string index =
      index_json(file_list_digest(*old_list), file_list_digest(*new_list), *frames, changes).dump();
  const UniqueFd out(
      ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(path_text(out_file) + ": " + errno_text(errno));
  // The length covers the index alone, and the first frame follows its last byte with no
  // separator.
  const std::string head =
      std::string(kPatchSetFormat) + " " + std::to_string(index.size()) + "\n" + index;
  struct stat st {};
  if (auto wrote = write_all(out.get(), head); !wrote) return fail(wrote.error());
  if (::fstat(frames_fd.get(), &st) != 0) return fail(errno_text(errno));
  // copy_rest passes an explicit offset to each read, so frames_fd is not rewound after the
  // writing.
  return copy_rest(frames_fd.get(), out.get(), 0, static_cast<std::uint64_t>(st.st_size));
}

Result<PatchSet> open_patch_set(const fs::path& file, const FileList& old_list,
                                const FileList& new_list) {
  // Must succeed before check_binding, which uses at() on members that only read_container has
  // shown to be present. Its errors get their "patch set: " here, while check_binding writes its
  // own.
  auto set = read_container(file);
  if (!set) return fail("patch set: " + set.error());
  if (auto bound = check_binding(*set, old_list, new_list); !bound) return fail(bound.error());
  return set;
}

}  // namespace meridane
