#pragma once
// The launcher replacing itself: verified download, unpacking, and a detached script that swaps
// the bundles after the launcher has quit.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"

namespace meridane {

// Fixed paths shared with the script: the script, and the backup and log it writes.
inline constexpr std::string_view kUpdateScriptPath = "/tmp/meridane-update.sh";
inline constexpr std::string_view kUpdateBackupPath = "/tmp/meridane-launcher-backup.app";
inline constexpr std::string_view kUpdateLogPath = "/tmp/meridane-update.log";

// The replacement script. The three paths go between double quotes with `"`, `\`, `$` and the
// backquote escaped, so no path can end the quoting or expand.
std::string update_script_text(const std::filesystem::path& bundle,
                               const std::filesystem::path& new_bundle,
                               const std::filesystem::path& extraction);

// Writes the script where anyone may have planted something first: whatever sits at the path is
// removed as itself (a leftover of ours always can be), then the file is created exclusively
// without following links. A foreign entry that cannot be removed is an error, never written
// through. The error is the system's text.
Result<void> write_update_script(const std::filesystem::path& path, std::string_view text);

Result<Json> update_launcher(const Context& ctx, const Args& args);

}  // namespace meridane
