/*
 * Fetches the versions the download service publishes and answers with them as JSON, or passes the
 * fetch's error on.
 */
#include "suite/manifest.hpp"

namespace meridane {

Result<Json> check_updates(const Context& ctx, const Args&) {
  auto versions = fetch_remote_versions(ctx);
  if (!versions) return fail(versions.error());
  return to_json(*versions);
}

}  // namespace meridane
