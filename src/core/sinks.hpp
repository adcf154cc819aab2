#pragma once
// The two ways a command reaches beyond its answer: events for the page, and the end of the
// application. The shell provides both; commands see them through their context.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace meridane {

// The start of the message for an event that could not be delivered; the reason follows.
inline constexpr std::string_view kEmitFailed = "Erreur émission événement: ";

// Delivers application-wide events to the page. Called from any worker thread; implementations
// keep the order of calls. The error is the shell's text when delivery is impossible.
class EventSink {
 public:
  virtual ~EventSink() = default;
  [[nodiscard]] virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

// Ends the whole application with an exit code; may be called from any worker thread.
class ExitHandle {
 public:
  virtual ~ExitHandle() = default;
  virtual void request_exit(int code) = 0;
};

}  // namespace meridane
