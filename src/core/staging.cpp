/*
 * Finds, restores and clears the staging folders that sit beside a bundle in the applications
 * folder. restore_kept_copy and sweep_staging both take their list from staging_folders, so they
 * agree on what belongs to the bundle. Restoring has to come before sweeping: the kept copy lives
 * inside a staging folder, and a sweep run first would delete it.
 */
#include "core/staging.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"

namespace meridane {

std::string staging_prefix(std::string_view bundle_folder) {
  return "." + std::string(bundle_folder) + ".install-";
}

std::filesystem::path app_lock_file(const std::filesystem::path& applications,
                                    std::string_view bundle_folder) {
  return applications / ("." + std::string(bundle_folder) + ".lock");
}

std::string kept_copy_name(std::string_view bundle_folder) {
  return std::string(bundle_folder) + ".previous";
}

std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& applications,
                                                   std::string_view bundle_folder) {
  const std::string prefix = staging_prefix(bundle_folder);
  std::vector<std::filesystem::path> found;
  for (const std::string& name : entry_names(applications)) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is left out, as is an
    // entry that vanishes before the call.
    if (name.starts_with(prefix) && ::lstat((applications / name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      found.push_back(applications / name);
    }
  }
  return found;
}

bool restore_kept_copy(const std::filesystem::path& applications, std::string_view bundle_folder) {
  const auto bundle = applications / std::string(bundle_folder);
  if (entry_exists(bundle)) return false;
  for (const auto& staging : staging_folders(applications, bundle_folder)) {
    const auto kept = staging / kept_copy_name(bundle_folder);
    // A failed rename moves on to the next staging folder; the first copy that goes back ends the
    // search.
    if (is_real_directory(kept) && ::rename(kept.c_str(), bundle.c_str()) == 0) return true;
  }
  return false;
}

std::size_t sweep_staging(const std::filesystem::path& applications,
                          std::string_view bundle_folder) {
  const auto found = staging_folders(applications, bundle_folder);
  // What cannot be removed now is swept by the next operation on the app.
  for (const auto& path : found) (void)remove_tree(path);
  // Counts the folders found, including one that remove_tree could not delete.
  return found.size();
}

}  // namespace meridane
