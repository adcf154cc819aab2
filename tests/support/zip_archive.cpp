/*
 * Turns a map of paths and contents into a folder tree, and a tree into zip bytes. make_zip has
 * write_entries fill a staging folder, then passes it to zip_folder, which runs the system's zip
 * and reads the result back. Staging folders are gone on return, so callers hold just the bytes.
 */
#include "support/zip_archive.hpp"

#include <stdexcept>

#include "core/fs.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace meridane::test {
namespace {

// Six bytes, as the hex escape ends at 'l': link_to("a.txt") gives 11 bytes, and write_entries
// drops the first 6 to get the target back.
constexpr std::string_view kLinkTag = "\x01link:";

}  // namespace

std::string link_to(const std::string& target) { return std::string(kLinkTag) + target; }

void write_entries(const std::filesystem::path& root, const ZipEntries& entries) {
  std::filesystem::create_directories(root);
  for (const auto& [path, content] : entries) {
    if (path.ends_with("/")) {
      std::filesystem::create_directories(root / path);
      continue;
    }
    if (content.starts_with(kLinkTag)) {
      // create_symlink makes no parent folders, unlike write_file below.
      std::filesystem::create_directories((root / path).parent_path());
      std::filesystem::create_symlink(content.substr(kLinkTag.size()), root / path);
      continue;
    }
    write_file(root / path, content);
    if (content.starts_with("#!")) {
      std::filesystem::permissions(root / path,
                                   std::filesystem::perms::owner_exec |
                                       std::filesystem::perms::group_exec |
                                       std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
    }
  }
}

std::string make_zip(const ZipEntries& entries) {
  TempDir staging;
  write_entries(staging / "root", entries);
  return zip_folder(staging / "root");
}

std::string zip_folder(const std::filesystem::path& root) {
  TempDir staging;
  // In a folder of its own, so the tree being packed gains no file.
  const auto zip = staging / "out.zip";
  // -X: no owner ids or extra time stamps; -y: links are stored as links.
  if (sh("cd " + shell_quote(root.string()) + " && zip -q -r -X -y " + shell_quote(zip.string()) +
         " .") != 0) {
    throw std::runtime_error("zip failed");
  }
  auto bytes = read_whole_file(zip);
  if (!bytes) throw std::runtime_error("cannot read the zip: " + bytes.error());
  return *bytes;
}

}  // namespace meridane::test
