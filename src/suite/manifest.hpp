#pragma once
// The version manifest published by the download service, and the command that fetches it.

#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace meridane {

struct RemoteVersionInfo {
  std::string version;
  std::optional<std::string> release_date;
  std::optional<bool> critical;
  std::optional<std::string> message;
  std::optional<std::string> download_url;          // also read from "url"
  std::optional<std::string> windows_download_url;  // also read from "windows_url"
  std::optional<std::string> windows_version;
  std::optional<std::string> windows_message;
  std::optional<std::string> sha256_mac;
  std::optional<std::string> sha256_windows;
  std::optional<std::string> update_url;
  std::optional<std::string> windows_update_url;
  std::optional<std::string> sha256_update_mac;
  std::optional<std::string> sha256_update_windows;
};

struct RemoteVersions {
  std::optional<RemoteVersionInfo> torvane;
  std::optional<RemoteVersionInfo> brisnel;
  std::optional<RemoteVersionInfo> quilmet;
  std::optional<RemoteVersionInfo> launcher;  // also read from "meridane-launcher"
};

// The entry of a suite app by its id; null for any other id.
const std::optional<RemoteVersionInfo>* find_app_entry(const RemoteVersions& versions,
                                                       std::string_view app_id);

// Every member under its primary name, in declaration order, null when absent.
Json to_json(const RemoteVersionInfo& info);
Json to_json(const RemoteVersions& versions);

// Reads the manifest text. Keys are exact; unknown ones are ignored; a member given twice (also
// under its two names), a value of the wrong type or an entry without "version" is refused. The
// error describes the problem with its line and column and names the member concerned.
Result<RemoteVersions> parse_remote_versions(std::string_view text);

// The manifest as fetch_manifest_text gives it (signed and fresh when the build has keys), read by
// the rules above. The error is the complete message for the user ("Requête échouée: …",
// "JSON invalide: …", "Signature du manifeste invalide", …).
Result<RemoteVersions> fetch_remote_versions(const Context& ctx);

Result<Json> check_updates(const Context& ctx, const Args& args);

}  // namespace meridane
