#pragma once
// The list of what an app bundle holds, one side of a delta update: the publisher lists each
// version's tree, and the launcher holds the installed tree and the tree it builds against the
// lists, so that anything it cannot vouch for fails and the full archive takes over.
// docs/delta-updates.md describes the format.

#include <cstdint>
#include <filesystem>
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

}  // namespace meridane
