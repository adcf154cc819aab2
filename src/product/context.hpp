#pragma once
// Everything a command may touch, injected so that tests run commands against temporary folders,
// a local HTTPS server, a recording event sink and fake tools.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"
#include "core/sinks.hpp"
#include "product/cancel.hpp"
#include "product/update_keys.hpp"

namespace meridane {

struct HttpSettings {
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds head_timeout{15'000};
  std::chrono::milliseconds download_timeout{300'000};
  std::chrono::milliseconds connect_timeout{30'000};
  // A download slower than this for this long counts as cut (see http::ClientOptions).
  std::uint32_t download_stall_speed = 1024;
  std::chrono::seconds download_stall_time{30};
  // An update by patch set must have fetched everything it needs (index, lists, patch set) within
  // this, plus the time its promised bytes take at `patch_min_speed`; the full archive follows.
  std::chrono::milliseconds patch_time_floor{60'000};
  std::uint32_t patch_min_speed = 32 * 1024;
  // Extra CA bundle trusted besides the system store; empty means the system store only.
  std::string ca_file;
};

struct Context {
  std::filesystem::path applications_dir;
  std::optional<std::filesystem::path> home_dir;  // absent when it cannot be determined
  std::filesystem::path temp_dir;
  // Set when temp_dir is the launcher's own folder under the shared /tmp: commands create it and
  // check that it is still private before each use (the system may sweep it away, and anyone may
  // plant something in its place), and use another private folder when it is not. See
  // usable_temp_dir.
  bool temp_dir_is_ours = false;
  std::string service_base;  // HTTPS origin without a trailing slash
  HttpSettings http;
  std::filesystem::path lsregister_path;
  Result<std::filesystem::path> executable_path = fail("unknown");
  EventSink* events = nullptr;
  ExitHandle* exit = nullptr;
  std::function<std::int64_t()> unix_seconds;  // wall clock, 0 before the epoch
  const ProcessRunner* processes = nullptr;
  // Shared by every copy of the context, so that a stop asked by one command reaches the download
  // that another runs.
  std::shared_ptr<Cancellations> cancellations = std::make_shared<Cancellations>();
  // The keys that must have signed the manifest; without them nothing is checked beyond TLS and
  // the manifest's digests.
  UpdateKeys update_keys;
  // With keys, the lowest serial a manifest may carry even when none was accepted before: the
  // serial published with this build's release, so that a new user or a removed support folder
  // cannot be served a manifest older than the launcher itself. 0: no floor.
  std::int64_t minimum_serial = 0;
  // Shared by every copy of the context, like the cancellations.
  std::shared_ptr<VerifiedManifests> verified_manifests = std::make_shared<VerifiedManifests>();
};

// The platform's view of the current user and process, plus the compiled-in settings.
Context default_context(EventSink& events, ExitHandle& exit);

std::optional<std::filesystem::path> platform_home_dir();
// TMPDIR when set; else the system's per-user folder where there is one (macOS); else the
// launcher's own folder under /tmp. Never the shared /tmp itself.
std::filesystem::path platform_temp_dir();
// The per-user folder under a shared temporary folder: "meridane-<uid>".
std::filesystem::path own_temp_dir(const std::filesystem::path& shared = "/tmp");
// `wanted`, a fixed name of the launcher's in a folder every user shares, made private (see
// ensure_private_dir) when it can be. Anyone may take that name first, so when it is not ours,
// or not private, the launcher goes elsewhere rather than stop: to its temporary folder in the
// user's cache ("<home>/Library/Caches/com.meridane.launcher/tmp", the same at every run, so
// that a part kept there is found again), or when that cannot be had either, to a fresh folder
// made exclusively beside `wanted` ("<name>-XXXXXX"). Fails only when none can be made, with
// the message the commands return.
[[nodiscard]] Result<std::filesystem::path> private_temp_dir(const Context& ctx,
                                                             const std::filesystem::path& wanted);
// The temporary folder, made private first when it is our own (see private_temp_dir); fails with
// the message the commands return.
[[nodiscard]] Result<std::filesystem::path> usable_temp_dir(const Context& ctx);
[[nodiscard]] Result<std::filesystem::path> platform_executable_path();
std::int64_t system_unix_seconds();

// The context's clock, or the system's when the context has none.
std::int64_t unix_now(const Context& ctx);

}  // namespace meridane
