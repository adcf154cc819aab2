/*
 * Gathers events from several threads into one script. An entry is built before the lock is taken,
 * so the lock covers only the append and the flag that decides who schedules the flush.
 */
#include "shell/events.hpp"

#include "core/json.hpp"
#include "shell/texts.hpp"

namespace meridane::shell {

Result<bool> EventQueue::push(std::string_view event, std::string_view payload_json) {
  if (!Json::accept(payload_json)) return fail(text::kInvalidPayload);
  std::string entry = "[";
  entry += Json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
  entry += ',';
  entry += payload_json;
  entry += ']';

  std::lock_guard lock(mutex_);
  if (closed_) return fail(text::kWindowClosed);
  if (!batch_.empty()) batch_ += ',';
  batch_ += entry;
  const bool first = !scheduled_;
  scheduled_ = true;
  return first;
}

std::string EventQueue::take_script() {
  std::string batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(batch_);
    // Cleared under the same lock as the swap: an event pushed after it asks for a new flush.
    scheduled_ = false;
  }
  if (batch.empty()) return {};
  return "window.__meridane&&window.__meridane.dispatch([" + batch + "])";
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  batch_.clear();
}

}  // namespace meridane::shell
