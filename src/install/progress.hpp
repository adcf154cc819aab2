#pragma once
// The "install-progress" event and its payload.

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"

namespace meridane {

inline constexpr std::string_view kInstallProgressEvent = "install-progress";

struct ProgressEvent {
  std::string app_id;
  std::string status;
  float progress = 0.0f;
};

// {"app_id":…,"status":…,"progress":…}; the number is the shortest text that reads back as the
// same 32-bit float.
std::string to_json_text(const ProgressEvent& event);

// Sends the event; the error is the message the operation then ends with.
Result<void> emit_progress(const Context& ctx, std::string_view app_id, std::string_view status,
                           float progress);

}  // namespace meridane
