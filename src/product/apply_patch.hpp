#pragma once
// The launcher's side of a delta update: the new version's tree built from the installed one and
// a patch set, and checked file by file, so that anything it cannot vouch for fails and the full
// archive takes over. docs/delta-updates.md describes the formats.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "product/file_list.hpp"

namespace meridane {

// What the launcher did to a bundle after unpacking it, which its list cannot know: the modes it
// leaves entries with, and the entries it adds at the bundle's top (its version marker). The
// installed copy is held against its list as the launcher left it.
struct InstalledCopy {
  std::function<std::uint32_t(EntryKind, std::uint32_t listed)> mode;  // empty: as listed
  std::vector<std::string> added;  // top-level names that the list does not hold
};

// Builds at `out_root` (which must not exist yet; its parent, a stage, must) the tree `new_list`
// describes, from the installed tree that `old_list` describes and the patch set made between the
// two. Refuses, naming the path: an installed tree that differs from `old_list` (an extra or
// missing entry, a size, a mode, a link target, the bytes of a file it reads), a patch set that
// was not made between these two lists or does not decode to the bytes listed, a parent folder
// without room for the new files, and a result that differs from `new_list` in any way. Links are
// never followed, in either tree. On failure `out_root` may hold a partial tree: the stage it sits
// in removes it.
[[nodiscard]] Result<void> apply_patch_set(const std::filesystem::path& installed_root,
                                           const FileList& old_list,
                                           const std::filesystem::path& patch_set_file,
                                           const FileList& new_list,
                                           const std::filesystem::path& out_root,
                                           const InstalledCopy& installed = {});

}  // namespace meridane
