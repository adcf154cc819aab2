#pragma once
// Starting an installed suite app, and resetting Launch Services ahead of a launch.

#include "core/command.hpp"
#include "core/json.hpp"
#include "product/context.hpp"

namespace meridane {

// Hands the bundle to `open` and answers as soon as it has started; whether the app really opens
// is the system's business.
[[nodiscard]] Result<Json> launch_app(const Context& ctx, const Args& args);

// Has lsregister rebuild the whole Launch Services database, then restarts the Dock. `appName`
// is required but does not narrow the reset.
[[nodiscard]] Result<Json> reset_launch_services_for_app(const Context& ctx, const Args& args);

}  // namespace meridane
