#pragma once
// The command that shows the page what the download service publishes.

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "product/context.hpp"
#include "product/feed.hpp"
#include "product/manifest.hpp"

namespace meridane {

// The manifest as fetch_remote_versions reads it, every entry and member under its primary name.
[[nodiscard]] Result<Json> check_updates(const Context& ctx, const Args& args);

}  // namespace meridane
