#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/json.hpp"
#include "product/context.hpp"

namespace meridane {

struct AppStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
};

Json to_json(const AppStatus& status);

// The installed version from the bundle's Info.plist, found by a plain text search, or from the
// `.installed_version` marker when the property list names none.
std::optional<std::string> read_app_version(const std::filesystem::path& bundle);

// The text search alone, on the property list's contents; nullopt when any step finds nothing.
std::optional<std::string> find_short_version(std::string_view plist_text);

[[nodiscard]] Result<AppStatus> app_status(const Context& ctx, std::string_view app_id);

[[nodiscard]] Result<Json> get_app_status(const Context& ctx, const Args& args);

}  // namespace meridane
