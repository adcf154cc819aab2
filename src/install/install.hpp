#pragma once
// Installing or updating a suite app from a verified download.

#include "core/command.hpp"
#include "core/json.hpp"

namespace meridane {

// Downloads and verifies the archive before anything in the applications folder is touched, then
// replaces the bundle, makes it writable, clears its attributes and records the version.
Result<Json> install_app(const Context& ctx, const Args& args);

}  // namespace meridane
