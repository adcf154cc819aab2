#pragma once
// The verified download shared by app installation and the launcher's self-update.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/context.hpp"

namespace meridane {

// True only when the text begins with the service base immediately followed by "/": a byte-wise,
// case-sensitive prefix test, with no parsing or normalisation.
bool is_allowed_download_url(std::string_view service_base, std::string_view url);

struct DownloadRequest {
  std::string app_id;  // subject of the progress events
  std::string url;
  std::filesystem::path target;
  std::optional<std::string> expected_sha256;  // absent: verification skipped
  std::string log_tag;                         // "install_app" or "update_launcher"
  bool log_requests = false;
  // Bytes per step of the progress value while the size is unknown; tests shrink it.
  std::uint64_t mebibyte = std::uint64_t{1} << 20;
};

// The progress value after `received` bytes, in 32-bit float: 0 to 80 over a known size,
// else 10 plus the mebibytes received modulo 60, never 70.
float download_progress(std::uint64_t received, std::uint64_t total,
                        std::uint64_t mebibyte = std::uint64_t{1} << 20);

// Streams the body into `target` while hashing it and emitting one progress event per chunk.
// On success the complete, verified archive is left at `target` for the caller.
Result<void> download_archive(const Context& ctx, const DownloadRequest& request);

}  // namespace meridane
