#pragma once
// File-system helpers with the launcher's notion of existence and removal.

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace meridane {

// A path exists when its metadata can be queried, following symbolic links. Any failure of the
// query counts as absence.
bool path_exists(const std::filesystem::path& path);

// Removes a file or a whole tree. A symbolic link is removed itself; its target is left alone.
Result<void> remove_tree(const std::filesystem::path& path);

Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes every byte to an open descriptor, resuming after interrupted or short writes.
Result<void> write_all(int fd, std::string_view bytes);

// Creates or truncates the file and writes the bytes.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Path text for the page: platform bytes converted to UTF-8, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace meridane
