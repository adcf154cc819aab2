/*
 * Creates uniquely named test folders that are deleted with their owner, and writes and records
 * the files in them. walk_tree underlies both snapshots: it calls a visitor on an entry before
 * going into it and skips folders it may not read. The snapshots turn those visits into maps keyed
 * by relative path, which a test can compare.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/fs.hpp"

namespace meridane::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "meridane-test-XXXXXX").string();
  // mkdtemp replaces the Xs in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Falls back to an ordinary temporary folder when none can be made in /dev/shm.
TempDir TempDir::in_memory() {
  std::string tmpl = "/dev/shm/meridane-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return TempDir();
  return TempDir(std::filesystem::path(tmpl));
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so the clean-up succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder on the next increment, so access must be granted before that.
    // Links are left out because changing their permissions would reach the target.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void walk_tree(const std::filesystem::path& root,
               const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Folder by folder, so that one that vanishes ends only its own listing.
  for (auto it = fs::directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry entry = *it;
    visit(entry);
    std::error_code type;
    // symlink_status does not follow links, so a link to a folder is visited but not entered, and
    // a cycle of links cannot trap the walk.
    if (entry.symlink_status(type).type() == fs::file_type::directory)
      walk_tree(entry.path(), visit);
  }
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  walk_tree(root, [&](const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    // A folder maps to "/", and a file whose contents cannot be had to "?". is_directory follows
    // links, so a link to a folder also counts as a folder here.
    out[entry.path().lexically_relative(root).string()] =
        entry.is_directory(ec) ? "/" : read_whole_file(entry.path()).value_or("?");
  });
  return out;
}

std::map<std::string, std::string> exact_snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  walk_tree(root, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status st = entry.symlink_status(ec);
    // Lexically: fs::relative would resolve a link to its target and overwrite its line.
    std::string& line = out[entry.path().lexically_relative(root).string()];
    if (fs::is_symlink(st)) {
      line = "-> " + fs::read_symlink(entry.path(), ec).string();
      return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o",
                  static_cast<unsigned>(st.permissions() & fs::perms::all));
    // A file of mode 0644 holding hi gives "file 644 hi" and a folder of mode 0755 "dir 755", so a
    // change of mode alone shows up.
    line = fs::is_directory(st)
               ? std::string("dir ") + mode
               : std::string("file ") + mode + " " + read_whole_file(entry.path()).value_or("?");
  });
  return out;
}

}  // namespace meridane::test
