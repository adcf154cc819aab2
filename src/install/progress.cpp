/*
 * Turns one step of an install into a small JSON payload and hands it to the context's event
 * channel. A missing channel and a failed send both come back as errors that start with
 * kEmitFailed.
 */
#include "install/progress.hpp"

#include <charconv>
#include <cmath>

#include "core/json.hpp"

namespace meridane {

std::string to_json_text(const ProgressEvent& event) {
  char number[64];
  // JSON has no form for NaN or infinity, which to_chars would write as "nan" or "inf", so they go
  // out as 0.
  const float value = std::isfinite(event.progress) ? event.progress : 0.0f;
  const auto end = std::to_chars(number, number + sizeof number, value).ptr;
  std::string out = "{\"app_id\":";
  // Invalid UTF-8 is replaced, since dump would throw on it by default.
  out += Json(event.app_id).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ",\"status\":";
  out += Json(event.status).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ",\"progress\":";
  out.append(number, end);
  out += '}';
  return out;
}

Result<void> emit_progress(const Context& ctx, std::string_view app_id, std::string_view status,
                           float progress) {
  if (ctx.events == nullptr) return fail(std::string(kEmitFailed) + "aucun canal d'événements");
  auto sent = ctx.events->emit(kInstallProgressEvent,
                               to_json_text({std::string(app_id), std::string(status), progress}));
  if (!sent) return fail(std::string(kEmitFailed) + sent.error());
  return {};
}

}  // namespace meridane
