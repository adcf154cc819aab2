#pragma once
// Everything that deletes suite files: one app, the leftovers of apps that are gone, and the
// whole suite with the launcher.

#include <cstdint>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"
#include "product/context.hpp"

namespace meridane {

// Removes the app's data folders and preferences file under the home folder. Skips what is
// absent and what cannot be removed; does nothing for apps without data folders.
void cleanup_app_data(const Context& ctx, std::string_view app_id);

// The bundle, then the data, under the app's lock; refused while another operation holds it.
// Reports only failures about the bundle.
[[nodiscard]] Result<void> uninstall(const Context& ctx, std::string_view app_id);

// Sweeps the data of Brisnel and Torvane when their bundle is gone and no staging folder says an
// install is under way or was interrupted; the number of apps swept.
std::uint32_t cleanup_residual(const Context& ctx);

// Removes the suite bundles with their staging folders, the launcher's data and bundle, whatever
// fails on the way. The caller holds the apps' locks.
void remove_everything(const Context& ctx);

[[nodiscard]] Result<Json> uninstall_app(const Context& ctx, const Args& args);
[[nodiscard]] Result<Json> cleanup_residual_data(const Context& ctx, const Args& args);
// Refused, with nothing removed, while an operation holds an app's lock. Ends the application with
// code 0 once everything is removed.
[[nodiscard]] Result<Json> nuclear_uninstall(const Context& ctx, const Args& args);

}  // namespace meridane
