#pragma once
// File-system helpers with the launcher's notion of existence and removal.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace meridane {

// A path exists when its metadata can be queried, following symbolic links. Any failure of the
// query counts as absence.
bool path_exists(const std::filesystem::path& path);

// Removes a file or a whole tree. A symbolic link is removed itself; its target is left alone.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& path);

// remove_tree for a tree that is wholly this user's to throw away, whatever modes it was given:
// a folder of this user's that cannot be listed, entered or changed (mode 000, say) gets its
// owner's bits back first, then goes. Walks by descriptors, so no link is ever followed; the
// entries of others are never changed, and where one of them stands in the way the removal fails
// as remove_tree's would. Goes on past what cannot be removed; the error names the first such
// entry.
[[nodiscard]] Result<void> remove_own_tree(const std::filesystem::path& path);

[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes every byte to an open descriptor, resuming after interrupted or short writes.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// Creates or truncates the file and writes the bytes.
[[nodiscard]] Result<void> write_whole_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// True when something is at the path itself, a dangling link included (links are not followed).
bool entry_exists(const std::filesystem::path& path);

// True when the path itself is a folder: a link to one is not.
bool is_real_directory(const std::filesystem::path& path);

// The names of a folder's direct entries, without "." and "..", in the order the file system lists
// them (which some callers must keep). Empty when the folder cannot be listed.
std::vector<std::string> entry_names(const std::filesystem::path& folder);

// Writes a file where anything may sit already: the entry at the path is removed as itself (a
// link or a hard link is unlinked, never written through; a folder is an error), then the file is
// created exclusively without following links. Another writer creating the name in between makes
// it start over, a few times at most. The error is the system's text.
[[nodiscard]] Result<void> write_fresh_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Makes sure `path` is a folder only this user can enter: created 0700 when absent, and refused
// when it is a link, not a folder, someone else's, or open to the group or others. The error names
// what is wrong.
[[nodiscard]] Result<void> ensure_private_dir(const std::filesystem::path& path);

// True when `path` itself (not a link to one) is a folder of this user that nobody else can enter.
bool is_private_dir(const std::filesystem::path& path);

// Exchanges the two entries in one step: at every instant, a kill or a power cut included, each
// path holds one of them whole. Both must exist on one volume. Where the system or the file
// system cannot exchange, it fails and changes nothing: two renames would leave a moment with
// nothing at one of the paths. The error is the system's text.
[[nodiscard]] Result<void> exchange_entries(const std::filesystem::path& a,
                                            const std::filesystem::path& b);

// The same exchange for callers that act on why it failed: 0, or the system's errno value (EINVAL,
// ENOTSUP and the like where the system or the file system cannot exchange at all).
int exchange_entries_errno(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes everything written under `folder` durable, entries and data, before the caller commits to
// it. Linux: one syncfs on the folder's file system. macOS: every file and folder of the tree
// fsynced (links are not followed), then one F_FULLFSYNC, which also empties the drive's cache.
[[nodiscard]] Result<void> flush_tree(const std::filesystem::path& folder);

// Makes the folder's own entries durable (a rename in it, say): fsync, F_FULLFSYNC on macOS.
[[nodiscard]] Result<void> flush_folder(const std::filesystem::path& folder);

// The mode an entry keeps under restrict_to_owner: no write for the group or others, no setuid or
// setgid bit, and a folder open to its owner, so that nothing below it is out of reach.
std::uint32_t owner_only_mode(std::uint32_t mode, bool folder);

// Makes the tree at `root` (itself included) writable by its owner only: the group's and others'
// write bits and the setuid and setgid bits are cleared on every file and folder, and folders get
// the owner's read and search bits so that nothing below them is out of reach. Links are neither
// followed nor changed. Meant for a tree of this user's in a folder only this user can enter.
// The error names the entry that could not be changed.
[[nodiscard]] Result<void> restrict_to_owner(const std::filesystem::path& root);

// Path text for the page: platform bytes converted to UTF-8, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace meridane
