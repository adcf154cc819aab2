#pragma once
// The "install-progress" event and its payload.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "product/context.hpp"

namespace meridane {

inline constexpr std::string_view kInstallProgressEvent = "install-progress";

// The stages an install and the launcher's update announce, in order. The page reads them: it
// offers to stop only during kPreparing and kDownloading, and takes kCompleted and kRestarting as
// the end.
namespace stage_words {
inline constexpr std::string_view kPreparing = "Préparation...";
inline constexpr std::string_view kDownloading = "Téléchargement...";
inline constexpr std::string_view kExtracting = "Extraction...";
inline constexpr std::string_view kFinishing = "Finalisation...";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kRestarting = "restarting";
}  // namespace stage_words

struct ProgressEvent {
  std::string app_id;
  std::string status;
  float progress = 0.0f;
};

// {"app_id":…,"status":…,"progress":…}; the number is the shortest text that reads back as the
// same 32-bit float.
std::string to_json_text(const ProgressEvent& event);

// Sends the event; the error is the message the operation then ends with.
[[nodiscard]] Result<void> emit_progress(const Context& ctx, std::string_view app_id,
                                         std::string_view status, float progress);

}  // namespace meridane
