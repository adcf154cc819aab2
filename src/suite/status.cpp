/*
 * Answers whether a suite app is installed, where, and in which version. The command turns the id
 * into a bundle folder through the catalogue, looks for that folder, then reads the version from
 * files inside it. An unknown id is an error, an absent bundle is an ordinary answer, and an
 * unreadable version still leaves the app installed.
 */
#include "suite/status.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "product/catalogue.hpp"
#include "product/stage.hpp"

namespace meridane {

Json to_json(const AppStatus& status) {
  Json j = Json::object();
  j["installed"] = status.installed;
  j["path"] = status.path ? Json(*status.path) : Json(nullptr);
  j["version"] = status.version ? Json(*status.version) : Json(nullptr);
  return j;
}

std::optional<std::string> find_short_version(std::string_view text) {
  const auto key = text.find("CFBundleShortVersionString");
  if (key == std::string_view::npos) return std::nullopt;
  // Searching from the key on passes over the values of earlier keys.
  const auto open = text.find("<string>", key);
  if (open == std::string_view::npos) return std::nullopt;
  const auto start = open + std::string_view("<string>").size();
  const auto close = text.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(trim_unicode_space(text.substr(start, close - start)));
}

std::optional<std::string> read_app_version(const std::filesystem::path& bundle) {
  const auto plist = bundle / "Contents/Info.plist";
  if (!path_exists(plist)) return std::nullopt;
  auto text = read_whole_file(plist);
  // A binary property list is not text; such a bundle has no readable version.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  if (auto version = find_short_version(*text)) return version;

  // Reached only when the property list is readable text without a version; an absent or binary
  // one has already returned.
  auto marker = read_whole_file(bundle / kVersionMarker);
  if (!marker || !is_valid_utf8(*marker)) return std::nullopt;
  const std::string version(trim_unicode_space(*marker));
  // A marker holding only white space counts as no version.
  if (version.empty()) return std::nullopt;
  log_line("read_app_version", "Fallback from .installed_version: " + version);
  return version;
}

Result<AppStatus> app_status(const Context& ctx, std::string_view app_id) {
  auto folder = get_app_folder_name(app_id);
  if (!folder) return fail(folder.error());
  const auto bundle = ctx.applications_dir / *folder;
  // The defaults say not installed, and both optionals become null in the JSON.
  if (!path_exists(bundle)) return AppStatus{};
  return AppStatus{true, path_text(bundle), read_app_version(bundle)};
}

Result<Json> get_app_status(const Context& ctx, const Args& args) {
  auto status = app_status(ctx, args.required("appId"));
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace meridane
