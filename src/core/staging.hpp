#pragma once
// The hidden entries an app's install and removal share beside its bundle in the applications
// folder: the staging folders where a new copy is finished before it is swapped in, and the lock
// that keeps one operation per app at a time. Install and removal must agree on these names.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace meridane {

// What an install, an uninstall or the full removal answers when another holds the app's lock.
inline constexpr std::string_view kAppBusy = "Une opération est en cours pour cette app.";

// ".Torvane.app.install-": the start of every staging folder of that bundle.
std::string staging_prefix(std::string_view bundle_folder);

// ".Torvane.app.lock" in the applications folder.
std::filesystem::path app_lock_file(const std::filesystem::path& applications,
                                    std::string_view bundle_folder);

// Where a swap without atomic exchange keeps the old copy, inside the staging folder, while the
// bundle path is empty: "Torvane.app.previous".
std::string kept_copy_name(std::string_view bundle_folder);

// This user's staging folders of the bundle (real folders only; entries of others are not ours
// to judge).
std::vector<std::filesystem::path> staging_folders(const std::filesystem::path& applications,
                                                   std::string_view bundle_folder);

// When the bundle path is empty and an interrupted swap kept the old copy, puts it back. Only
// under the app's lock. True when a copy was put back.
bool restore_kept_copy(const std::filesystem::path& applications, std::string_view bundle_folder);

// Removes the bundle's staging folders with whatever they hold. Only under the app's lock, so that
// none is in use. Gives how many there were.
std::size_t sweep_staging(const std::filesystem::path& applications,
                          std::string_view bundle_folder);

}  // namespace meridane
