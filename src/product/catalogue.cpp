/*
 * Answers questions about suite apps from the constant table `kSuiteApps`. Folder names and data
 * folders both go through `find_suite_app`, so they accept the same ids. Paths are only composed
 * here, without touching the disk.
 */
#include "product/catalogue.hpp"

namespace meridane {

const SuiteApp* find_suite_app(std::string_view app_id) {
  for (const SuiteApp& app : kSuiteApps) {
    // Points into the constant table, so it stays valid and is not the caller's to free.
    if (app.id == app_id) return &app;
  }
  return nullptr;
}

Result<std::string> get_app_folder_name(std::string_view app_id) {
  if (const SuiteApp* app = find_suite_app(app_id)) return std::string(app->bundle_folder);
  return fail("Unknown app_id: " + std::string(app_id));
}

DataFolderSet app_data_folders(std::string_view app_id) {
  const SuiteApp* app = find_suite_app(app_id);
  if (app == nullptr || !app->display_name || !app->bundle_id) return {};
  const std::string name(*app->display_name);
  const std::string id(app->id);
  const std::string bundle_id(*app->bundle_id);
  DataFolderSet set;
  // For "torvane" the first two end in Torvane and torvane: one folder on a case-insensitive
  // volume.
  set.folders = {
      "Library/Application Support/" + name,
      "Library/Application Support/" + id,
      "Library/Caches/" + name,
      "Library/Caches/" + bundle_id,
      "Library/Saved Application State/" + bundle_id + ".savedState",
      "Library/WebKit/" + bundle_id,
  };
  set.preferences_file = "Library/Preferences/" + bundle_id + ".plist";
  return set;
}

std::filesystem::path suite_support_folder(std::string_view bundle_id) {
  return "Library/Application Support/" + std::string(bundle_id);
}

}  // namespace meridane
