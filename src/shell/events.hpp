#pragma once
// Events on their way to the page. Workers queue them from any thread; the main thread takes
// everything queued as one script, at most once a frame, which keeps a 1 GiB download's ~65k
// progress events far from the cost of one evaluation each.

#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace meridane::shell {

class EventQueue {
 public:
  // Queues one event. The value tells the caller to schedule a flush on the main thread: true
  // for the first event after a flush, false while one is already scheduled. Fails once the
  // queue is closed, or for a payload that is not JSON (it would be pasted into a script).
  [[nodiscard]] Result<bool> push(std::string_view event, std::string_view payload_json);

  // Everything queued, in order, as one call into the page; empty when nothing is queued.
  std::string take_script();

  // The window is gone: nothing more can be delivered.
  void close();

 private:
  std::mutex mutex_;
  std::string batch_;  // `[name,payload],[name,payload]…` without the outer brackets
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace meridane::shell
