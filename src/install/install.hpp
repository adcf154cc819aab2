#pragma once
// Installing or updating a suite app from a verified download.

#include "core/command.hpp"
#include "core/json.hpp"
#include "product/context.hpp"

namespace meridane {

// Downloads and verifies the archive before the installed copy is touched, then finishes the new
// copy beside it (unpacked, writable, attributes cleared, version recorded), flushes it to disk and
// swaps it in whole. Holds the app's lock throughout, which removals take too.
[[nodiscard]] Result<Json> install_app(const Context& ctx, const Args& args);

}  // namespace meridane
