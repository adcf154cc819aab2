// The command table: every native operation the page can reach, with its argument keys.

#include "build_config.hpp"
#include "lib/command.hpp"
#include "suite/diagnostics.hpp"
#include "suite/manifest.hpp"
#include "suite/status.hpp"

namespace meridane {
namespace {

Result<Json> get_platform(const Context&, const Args&) {
  // Fixed for the target the program is built for, never detected at run time.
  return Json("macos");
}

Result<Json> get_current_version(const Context&, const Args&) { return Json(build::kVersion); }

constexpr ArgSpec kAppId{"appId", ArgKind::RequiredString};

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table{
      {"get_platform", {}, get_platform},
      {"get_current_version", {}, get_current_version},
      {"get_app_status", {kAppId}, get_app_status},
      {"check_updates", {}, check_updates},
      {"run_diagnostics", {kAppId}, run_diagnostics},
  };
  return table;
}

}  // namespace meridane
