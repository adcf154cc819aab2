#pragma once
// Delta updates of an app bundle: the list of what a bundle holds, and a patch set that turns the
// files of one version into the next. zstd does the diffing: each changed file travels as a frame
// compressed with the old file as its reference prefix. The publisher makes both with
// meridane-delta; the launcher builds the new tree from the installed one and checks it file by
// file, so that anything it cannot vouch for fails and the full archive takes over.
// docs/delta-updates.md describes the formats.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace meridane {

enum class EntryKind { File, Folder, Link };

struct FileEntry {
  std::string path;  // relative to the bundle, "/"-separated, never empty, no "." or ".."
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;  // files only
  std::uint32_t mode = 0;  // permission bits (07777) of files and folders; links carry none
  std::string sha256;      // files only: lowercase hex; empty in a list made without contents
  std::string target;      // links only

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Every entry of a tree below its root (the root itself excluded), sorted by path bytes, so that a
// folder comes before what it holds. Valid lists hold every entry's parent as a folder.
struct FileList {
  std::vector<FileEntry> entries;

  const FileEntry* find(std::string_view path) const;
  // The bytes of all files: what a tree built from the list takes at least.
  std::uint64_t total_size() const;

  friend bool operator==(const FileList&, const FileList&) = default;
};

inline constexpr int kFileListVersion = 1;
inline constexpr int kPatchSetVersion = 1;

enum class Hashing { Contents, MetadataOnly };

// Lists the tree at `root` without following any link: a link is listed as a link. Fails on an
// entry that is none of file, folder or link, and on anything that cannot be read, naming it.
[[nodiscard]] Result<FileList> list_tree(const std::filesystem::path& root,
                                         Hashing hashing = Hashing::Contents);

// The list's JSON form, the same bytes for the same list (its digest binds a patch set to it).
Json file_list_json(const FileList& list);
// Lowercase hex SHA-256 of file_list_json(list).dump().
std::string file_list_digest(const FileList& list);

// A list arrives from the network: anything but the exact format is refused, naming the entry:
// unknown kinds or keys, absolute paths, empty, "." or ".." components, entries out of order or
// listed twice, entries whose parent is not a listed folder (a path through a link included).
[[nodiscard]] Result<FileList> parse_file_list(const Json& json);
[[nodiscard]] Result<FileList> parse_file_list_text(std::string_view text);
// A list as it travels: one zstd frame of its compact JSON, about a quarter of the text's size
// (the digests are most of what is left).
[[nodiscard]] Result<std::string> pack_file_list(const FileList& list);
// A list as it arrives: one zstd frame of its JSON, of a bounded size, or the JSON itself.
[[nodiscard]] Result<FileList> parse_file_list_bytes(std::string_view bytes);
// The same checks on a list built in code.
[[nodiscard]] Result<void> validate_file_list(const FileList& list);

// Publisher side: writes to `out_file` the patch set that turns the tree at `old_root` into the
// tree at `new_root`. Holds one old and one new file in memory at a time.
[[nodiscard]] Result<void> make_patch_set(const std::filesystem::path& old_root,
                                          const std::filesystem::path& new_root,
                                          const std::filesystem::path& out_file);

// What the launcher did to a bundle after unpacking it, which its list cannot know: the modes it
// leaves entries with, and the entries it adds at the bundle's top (its version marker). The
// installed copy is held against its list as the launcher left it.
struct InstalledCopy {
  std::function<std::uint32_t(EntryKind, std::uint32_t listed)> mode;  // empty: as listed
  std::vector<std::string> added;  // top-level names that the list does not hold
};

// Launcher side: builds at `out_root` (which must not exist yet; its parent, a stage, must) the
// tree `new_list` describes, from the installed tree that `old_list` describes and the patch set
// made between the two. Refuses, naming the path: an installed tree that differs from
// `old_list` (an extra or missing entry, a size, a mode, a link target, the bytes of a file it
// reads), a patch set that was not made between these two lists or does not decode to the bytes
// listed, a parent folder without room for the new files, and a result that differs from
// `new_list` in any way. Links are never followed, in either tree. On failure `out_root` may hold
// a partial tree: the stage it sits in removes it.
[[nodiscard]] Result<void> apply_patch_set(const std::filesystem::path& installed_root,
                                           const FileList& old_list,
                                           const std::filesystem::path& patch_set_file,
                                           const FileList& new_list,
                                           const std::filesystem::path& out_root,
                                           const InstalledCopy& installed = {});

}  // namespace meridane
