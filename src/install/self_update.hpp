#pragma once
// The launcher replacing itself: verified download, unpacking beside the running bundle, and a
// detached script that exchanges the bundles after the launcher has quit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"
#include "product/context.hpp"

namespace meridane {

// Where the script works. Nothing has a fixed name in a shared folder: the staging folder is a
// hidden one of ours beside the bundle (an exchange needs both on one volume), the work folder a
// private one in the user's temporary folder.
struct UpdatePaths {
  std::filesystem::path bundle;      // the running bundle, replaced in place
  std::filesystem::path new_bundle;  // the new bundle, unpacked in `staging`
  std::filesystem::path staging;     // after the swap, the old copy waits here until it is proven
  std::filesystem::path work;        // holds the script and its failure log
};

// Beside the bundle, the hidden staging folders of ours start with this ("." + bundle name +
// ".update-"); a random suffix follows.
std::string staging_prefix_for(const std::filesystem::path& bundle);

// The argument that makes the launcher's executable exchange two bundles and exit. The script
// runs the old launcher's executable for it: bash and mv have no atomic exchange.
inline constexpr std::string_view kExchangeBundlesFlag = "--exchange-bundles";

// That mode: exchanges `staged` and `bundle` in one step, then flushes. 0 on success; otherwise 1,
// with the reason on standard error, which the script appends to its log.
int exchange_bundles(const std::filesystem::path& staged, const std::filesystem::path& bundle);

// The replacement script. Every path goes between double quotes with `"`, `\`, `$` and the
// backquote escaped, so no path can end the quoting or expand.
std::string update_script_text(const UpdatePaths& paths);

// Writes the script where something may sit already: whatever is at the path is removed as
// itself (a link is never followed), then the file is created exclusively without following
// links. An entry that cannot be removed is an error, never written through. The error is the
// system's text.
[[nodiscard]] Result<void> write_update_script(const std::filesystem::path& path,
                                               std::string_view text);

[[nodiscard]] Result<Json> update_launcher(const Context& ctx, const Args& args);

}  // namespace meridane
