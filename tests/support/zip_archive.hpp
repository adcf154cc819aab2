#pragma once
// Zip archives made by the test with the system's `zip`, the way the service's archives are made.

#include <filesystem>
#include <map>
#include <string>

namespace meridane::test {

// Relative path → content. A path ending in "/" is an empty folder; content starting with "#!"
// becomes an executable file; content made by link_to() becomes a symbolic link.
using ZipEntries = std::map<std::string, std::string>;

// The content of an entry that is a symbolic link to `target`.
std::string link_to(const std::string& target);

// Writes the entries as files, folders and links under `root`, the way make_zip packs them.
void write_entries(const std::filesystem::path& root, const ZipEntries& entries);

// The bytes of a zip holding exactly these entries.
std::string make_zip(const ZipEntries& entries);

// The bytes of a zip of everything under `root`, as it is: modes kept, links stored as links.
std::string zip_folder(const std::filesystem::path& root);

}  // namespace meridane::test
