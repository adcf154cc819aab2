#pragma once
// The version manifest published by the download service: the one reader of its members, which
// both what the page is shown and what an install may fetch go by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  // Where the app's patch sets are indexed, and the index's SHA-256: an update may fetch only what
  // changed. Not shown to the page.
  std::optional<std::string> delta_url_mac;
  std::optional<std::string> sha256_delta_mac;
  // The index's size in bytes: what its download may never go past.
  std::optional<std::uint64_t> size_delta_mac;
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
[[nodiscard]] Result<RemoteVersions> parse_remote_versions(std::string_view text);

// Whether the manifest lists this archive under `key` (a suite app's id, or the launcher's key)
// with exactly this URL and SHA-256. An app's entry gives its digest in "sha256_mac" and, when it
// names one, its URL; otherwise the archive is the service's own path for the app. The launcher's
// entry gives both in "update_url" and "sha256_update_mac".
bool lists_archive(const RemoteVersions& versions, std::string_view service_base,
                   std::string_view key, std::string_view url, std::string_view sha256);

}  // namespace meridane
