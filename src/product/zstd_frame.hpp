#pragma once
// One file of a delta update as it travels: a zstd frame of the whole file, or of the file with
// the old file at its path as the reference prefix (a patch). Both sides size the frame's window
// from the lists alone, so that a frame cannot make the launcher allocate more than the files it
// lists.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "product/file_list.hpp"

namespace meridane {

// Whether the new file travels as a patch against the old one at its path: only when the window
// can span both, or matches into the old file could not be decoded.
bool patchable(const FileEntry* old, const FileEntry& fresh);

// One frame of `data`, against `prefix` when `patch`, content size and checksum included.
[[nodiscard]] Result<std::string> compress_frame(std::string_view data, std::string_view prefix,
                                                 bool patch);

// Decodes one frame to `out_fd` and gives the SHA-256 of what it wrote, refusing more output than
// `size` and anything but exactly one complete frame.
[[nodiscard]] Result<std::string> decode_frame(std::string_view frame, std::string_view prefix,
                                               bool patch, std::uint64_t size, int out_fd);

}  // namespace meridane
