// The command table: every native operation the page can reach, with its argument keys.

#include "app/commands.hpp"

#include <cstdio>

#include "build_config.hpp"
#include "install/download.hpp"
#include "install/install.hpp"
#include "install/self_update.hpp"
#include "suite/diagnostics.hpp"
#include "suite/launch.hpp"
#include "suite/manifest.hpp"
#include "suite/removal.hpp"
#include "suite/status.hpp"

namespace meridane {
namespace {

[[nodiscard]] Result<Json> get_platform(const Context&, const Args&) {
  // Fixed for the target the program is built for, never detected at run time.
  return Json("macos");
}

// Answers from a constant of the build, so a running launcher reports the version it was built as,
// whatever bundle lies on disk by now.
[[nodiscard]] Result<Json> get_current_version(const Context&, const Args&) {
  return Json(build::kVersion);
}

constexpr ArgSpec kAppId{"appId", ArgKind::RequiredString};
constexpr ArgSpec kAppName{"appName", ArgKind::RequiredString};
constexpr ArgSpec kUrl{"url", ArgKind::RequiredString};
constexpr ArgSpec kOptionalSha256{"expectedSha256", ArgKind::OptionalString};
// Same key as kOptionalSha256, other kind: install_app may come without a digest, while
// update_launcher declares it required and so may read it with Args::required.
constexpr ArgSpec kRequiredSha256{"expectedSha256", ArgKind::RequiredString};
constexpr ArgSpec kOptionalVersion{"version", ArgKind::OptionalString};

}  // namespace

// Built once, on the first call, and kept for the life of the process, so the span stays valid for
// the router that holds it. An entry that names no lane gets Lane::Short from Command's default;
// cancel_install relies on that to be answered while install_app is still busy in the long lane.
std::span<const Command> command_table() {
  static const std::vector<Command> table{
      {"get_platform", {}, get_platform},
      {"get_current_version", {}, get_current_version},
      {"get_app_status", {kAppId}, get_app_status},
      {"check_updates", {}, check_updates, Lane::Long},
      {"launch_app", {kAppId}, launch_app},
      {"reset_launch_services_for_app", {kAppName}, reset_launch_services_for_app, Lane::Long},
      {"uninstall_app", {kAppId}, uninstall_app, Lane::Long},
      {"cleanup_residual_data", {}, cleanup_residual_data, Lane::Long},
      {"nuclear_uninstall", {}, nuclear_uninstall, Lane::Long},
      {"run_diagnostics", {kAppId}, run_diagnostics, Lane::Long},
      {"install_app", {kAppId, kUrl, kOptionalSha256, kOptionalVersion}, install_app, Lane::Long},
      {"cancel_install", {kAppId}, cancel_install},
      {"update_launcher", {kUrl, kRequiredSha256}, update_launcher, Lane::Long},
  };
  return table;
}

std::optional<int> run_helper_mode(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] != kExchangeBundlesFlag) return std::nullopt;
  // Four words: program, flag, STAGED, BUNDLE. With one path missing argc is 3, and the caller
  // gets exit code 2 rather than a window.
  if (argc != 4) {
    std::fputs("usage: --exchange-bundles STAGED BUNDLE\n", stderr);
    return 2;
  }
  return exchange_bundles(argv[2], argv[3]);
}

}  // namespace meridane
