#pragma once
// A patch set: what turns the files of one version of a bundle into the next, in one file made by
// the publisher (meridane-delta) and read by the launcher. zstd does the diffing: each changed
// file travels as a frame, compressed with the old file as its reference prefix where it can be.
// docs/delta-updates.md describes the format.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "product/file_list.hpp"

namespace meridane {

inline constexpr int kPatchSetVersion = 1;

// Publisher side: writes to `out_file` the patch set that turns the tree at `old_root` into the
// tree at `new_root`. Holds one old and one new file in memory at a time.
[[nodiscard]] Result<void> make_patch_set(const std::filesystem::path& old_root,
                                          const std::filesystem::path& new_root,
                                          const std::filesystem::path& out_file);

// One changed file's frame, as the index places it.
struct PatchFrame {
  std::string path;
  bool patch = false;        // against the old file at the same path, or the whole file
  std::uint64_t offset = 0;  // from the end of the index
  std::uint64_t size = 0;
  std::string sha256;  // of the frame's bytes
};

// An open patch set whose index has been read: the frames are still in the file.
struct PatchSet {
  UniqueFd fd;
  std::uint64_t data_start = 0;  // where the first frame starts
  Json index;
  std::vector<PatchFrame> frames;
};

// Launcher side: opens the patch set and reads its index, refusing anything but the exact
// container, and a set not made between exactly these two lists: its digests name them, and its
// frames and summary must be what the lists' difference calls for. Every error starts with
// "patch set: ".
[[nodiscard]] Result<PatchSet> open_patch_set(const std::filesystem::path& file,
                                              const FileList& old_list, const FileList& new_list);

}  // namespace meridane
