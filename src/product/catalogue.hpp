#pragma once
// The suite's fixed knowledge: which apps exist, where their bundles and data live, and the
// launcher's own identity. Ids are matched byte for byte: no trimming, no case folding.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace meridane {

struct SuiteApp {
  std::string_view id;
  std::string_view bundle_folder;
  std::optional<std::string_view> display_name;  // only apps with data folders have one
  std::optional<std::string_view> bundle_id;
};

inline constexpr std::array<SuiteApp, 3> kSuiteApps{{
    {"torvane", "Torvane.app", "Torvane", "com.torvane.app"},
    {"brisnel", "Brisnel.app", "Brisnel", "com.brisnel.app"},
    {"quilmet", "Quilmet.app", std::nullopt, std::nullopt},
}};

// Removals go through the apps in this order.
inline constexpr std::array<std::string_view, 3> kRemovalOrder{"brisnel", "torvane", "quilmet"};

// The manifest's key for the launcher and the app id of its progress events; never a suite app.
inline constexpr std::string_view kLauncherKey = "launcher";

const SuiteApp* find_suite_app(std::string_view app_id);

// The bundle folder name, or "Unknown app_id: " followed by the id as received.
[[nodiscard]] Result<std::string> get_app_folder_name(std::string_view app_id);

// Home-relative data folders in removal order, then the preferences file. Empty for apps without
// data folders and for ids outside the suite.
struct DataFolderSet {
  std::vector<std::filesystem::path> folders;
  std::optional<std::filesystem::path> preferences_file;
};
DataFolderSet app_data_folders(std::string_view app_id);

namespace launcher_identity {
inline constexpr std::string_view kBundleId = "com.meridane.launcher";
inline constexpr std::array<std::string_view, 2> kBundleFolders{"Meridane Launcher.app",
                                                                "meridane-launcher.app"};
// The launcher's cache; its temporary folder lives there when the shared one is taken.
inline constexpr std::string_view kCacheFolder = "Library/Caches/com.meridane.launcher";
inline constexpr std::array<std::string_view, 5> kHomeFolders{
    "Library/Application Support/com.meridane.launcher",
    kCacheFolder,
    "Library/Saved Application State/com.meridane.launcher.savedState",
    "Library/WebKit/com.meridane.launcher",
    "Library/Logs/Meridane Launcher",
};
}  // namespace launcher_identity

// The home-relative folder named by an app's bundle identifier, which only the full removal
// deletes.
std::filesystem::path suite_support_folder(std::string_view bundle_id);

}  // namespace meridane
