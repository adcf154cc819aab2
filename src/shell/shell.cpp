/*
 * Keeps the rules for one application window: which thread may touch it, when its loop ends, what
 * the page may ask of it. The `_impl` methods do the toolkit's part. Page messages enter through
 * `receive`, go to the command handler, and are answered by a task posted to the main thread.
 * Events take the other direction: `emit` queues them and `flush_events` hands them to the page as
 * one script, no faster than the pace allows. Posted tasks hold a weak reference to `alive_`, so
 * they do nothing once the shell is gone.
 */
#include "shell/shell.hpp"

#include <cstdlib>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "shell/compositing.hpp"
#include "shell/texts.hpp"

namespace meridane::shell {

// Aborts instead of returning an error, so callers have no failure to handle; the log line names
// the method that was called from the wrong thread.
void MainThread::check(std::string_view function) const {
  if (std::this_thread::get_id() == owner_) return;
  log_line(text::kLogTag, text::off_main_thread(function));
  std::abort();
}

// The probe thread captures `this` and posts through it, so it is joined before any member is
// destroyed. The wait lasts as long as the probe still needs.
Shell::~Shell() {
  events_.close();
  if (compositing_probe_.joinable()) compositing_probe_.join();
}

void Shell::set_command_handler(CommandHandler handler) {
  check_main_thread("set_command_handler");
  commands_ = std::move(handler);
}

Result<void> Shell::build(const AppConfig& config) {
  check_main_thread("build");
  if (has_window()) return fail(text::kWindowExists);
  config_ = config;
  origin_ = page_origin(config_);
  auto opened = open_window_impl(start_url(config_));
  if (!opened) return fail(missing_part(opened.error()));
  if (config_.window.visible) show_impl();
  return {};
}

std::string Shell::missing_part(WindowPart part) {
  switch (part) {
    case WindowPart::web_context:
      return text::kNoWebContext;
    case WindowPart::command_channel:
      return text::kNoCommandChannel;
    case WindowPart::web_view:
      return text::kNoWebView;
    // Leaves the switch for the return below it, which also answers for a value that is none of
    // the enumerators.
    case WindowPart::window:
      break;
  }
  return text::kNoWindow;
}

int Shell::run_loop() {
  check_main_thread("run_loop");
  if (!has_window()) return exit_code_;
  // `quit` came before the loop ran. It is used up here: this call returns at once, and a later
  // one would run the loop.
  if (quit_pending_) {
    quit_pending_ = false;
    return exit_code_;
  }
  ++loop_depth_;
  run_main_loop();
  --loop_depth_;
  quit_pending_ = false;
  return exit_code_;
}

// Does not check the thread, because the probe thread posts through it. The reference is tested
// when the task runs, not when it is posted.
void Shell::post(std::function<void()> task) {
  post_to_main_([alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
    if (alive.lock()) task();
  });
}

void Shell::post_later(std::chrono::milliseconds delay, std::function<void()> task) {
  post_later_(delay, [alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
    if (alive.lock()) task();
  });
}

void Shell::quit() {
  if (loop_depth_ > 0) {
    quit_main_loop();
  } else {
    quit_pending_ = true;
  }
}

// The code is set inside the task, just before `quit`, so it is in place when `run_loop` returns
// it.
void Shell::request_exit(int code) {
  post([this, code] {
    exit_code_ = code;
    quit();
  });
}

Result<void> Shell::emit(std::string_view event, std::string payload_json) {
  auto queued = events_.push(event, payload_json);
  if (!queued) return fail(queued.error());
  // False means that a flush is already on its way and will take this event too, so a burst of
  // events posts a single flush.
  if (*queued) post([this] { flush_events(); });
  return {};
}

void Shell::flush_events() {
  check_main_thread("flush_events");
  // Too soon after the last hand: what is queued waits for the next frame, and whatever comes
  // meanwhile joins it (the queue stays scheduled, so no other flush is posted).
  const auto at = now();
  const auto pace = event_pace();
  if (last_events_ && at - *last_events_ < pace) {
    // Rounded up so that the timer cannot fire early. With a pace of 100 ms and 40.3 ms gone, 59.7
    // becomes 60; cut to 59, it would find the pace not yet over and wait again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pace - (at - *last_events_));
    post_later(wait, [this] { flush_events(); });
    return;
  }
  deliver_events();
}

void Shell::deliver_events() {
  const std::string script = events_.take_script();
  // The script is taken before the window is tested, so events left without a window are dropped.
  // `last_events_` stays as it was when nothing is sent, and an empty flush delays nothing.
  if (script.empty() || !has_window()) return;
  last_events_ = now();
  evaluate_script(script);
}

// Until the compositing question is answered, the page is paced as if it had a GPU.
std::chrono::milliseconds Shell::event_pace() const {
  // `gpu_` is empty until the probe answers, and an empty optional does not equal false; `!gpu_`
  // would choose the software pace too soon.
  return gpu_ == false ? kSoftwareEventPace : kEventPace;
}

void Shell::receive(const std::optional<std::string>& text,
                    std::function<void(std::string)> reply) {
  check_main_thread("receive");
  // Unguarded: the reply must reach the page's promise, and release what it holds, whatever
  // happened to the shell meanwhile. The events the command sent before its answer go first,
  // whatever the pace: a progress event held back until after a failed install's answer would
  // put the progress back on a card the page has already given back its buttons.
  PendingCall call([post = post_to_main_, alive = std::weak_ptr<int>(alive_), this,
                    reply = std::move(reply)](std::string wire) {
    post([alive, this, reply, wire = std::move(wire)] {
      if (alive.lock()) deliver_events();
      reply(wire);
    });
  });
  if (!commands_) {
    call.answer(error_wire(text::kNoRouter));
    return;
  }
  handle_message(text, *this, config_.opener, commands_, std::move(call));
}

void Shell::window_closed() {
  check_main_thread("window_closed");
  events_.close();
  pointer_down_ = false;
  quit();
}

void Shell::page_loaded() {
  check_main_thread("page_loaded");
  page_loaded_ = true;
  // A finished thread stays joinable until it is joined, so later page loads do not start a second
  // probe.
  if (!compositing_probe_.joinable()) {
    compositing_probe_ = std::thread([this, ask = compositing_has_gpu_] {
      const bool gpu = ask();
      post([this, gpu] {
        gpu_ = gpu;
        mark_compositing();
      });
    });
  }
  mark_compositing();
}

// Called after each load and again when the probe answers, since either can come first. The call
// that finds both in place marks the page, and a reload is marked again from the stored answer.
void Shell::mark_compositing() {
  if (!gpu_ || !page_loaded_ || !has_window()) return;
  evaluate_script(std::string(compositing_mark_script(*gpu_)));
}

Result<void> Shell::minimize() {
  check_main_thread("minimize");
  if (!has_window()) return fail(text::kWindowClosed);
  if (!config_.window.minimizable) return fail(text::action_not_allowed("window:minimize"));
  minimize_impl();
  return {};
}

Result<void> Shell::toggle_maximize() {
  check_main_thread("toggle_maximize");
  if (!has_window()) return fail(text::kWindowClosed);
  // Counts as success, unlike `minimize`, which reports an action that is not allowed.
  if (!config_.window.maximizable) return {};
  if (is_maximized()) {
    unmaximize_impl();
  } else {
    maximize_impl();
  }
  return {};
}

Result<void> Shell::close() {
  check_main_thread("close");
  if (!has_window()) return fail(text::kWindowClosed);
  close_impl();
  return {};
}

Result<void> Shell::start_dragging() {
  check_main_thread("start_dragging");
  if (!has_window()) return fail(text::kWindowClosed);
  // The button may be up again by the time the page's command arrives; that is no error, but no
  // drag starts.
  if (!pointer_down_) return {};
  // One drag per press: the window manager takes the button over until its release.
  pointer_down_ = false;
  start_dragging_impl();
  return {};
}

Result<void> Shell::open_url(const std::string& url) {
  check_main_thread("open_url");
  auto opened = open_url_impl(url);
  if (!opened) {
    return fail(
        text::cannot_open_address(opened.error().empty() ? text::kUnknownError : opened.error()));
  }
  return {};
}

Result<void> Shell::reveal_item(const std::string& path) {
  check_main_thread("reveal_item");
  if (!path_exists(path)) return fail(text::item_not_found(path));
  auto shown = reveal_item_impl(path);
  if (!shown) {
    return fail(
        text::cannot_reveal_item(shown.error().empty() ? text::kUnknownError : shown.error()));
  }
  return {};
}

void Shell::pointer_pressed() {
  check_main_thread("pointer_pressed");
  pointer_down_ = true;
}

void Shell::pointer_released() {
  check_main_thread("pointer_released");
  pointer_down_ = false;
}

void Shell::window_maximized() {
  check_main_thread("window_maximized");
  // Undoes a maximise that did not pass through `toggle_maximize` and its check.
  if (!config_.window.maximizable && has_window()) unmaximize_impl();
}

bool Shell::may_navigate(std::string_view target, Navigation kind) const {
  check_main_thread("may_navigate");
  // Both conditions must hold: any other kind of navigation is refused even when its target lies
  // within the page's own origin.
  if (kind == Navigation::same_view && is_within_origin(origin_, target)) return true;
  log_line(text::kLogTag, text::navigation_refused(target));
  return false;
}

Result<ServedAsset> Shell::serve_page(std::string_view path) const {
  return serve(config_.page, path.empty() ? "/" : path);
}

Result<ServedAsset> Shell::serve_local_file() { return fail(text::kNoLocalFile); }

void Shell::script_failed(std::string_view toolkit_message) {
  log_line(text::kLogTag, text::script_failed(toolkit_message));
}

void Shell::web_process_ended(bool crashed) {
  log_line(text::kLogTag, text::web_process_ended(crashed));
}

std::string display_unavailable(std::string_view display) {
  if (display.empty()) return std::string(text::kDisplayUnset);
  return text::cannot_open_display(display);
}

std::string fatal_start_line(std::string_view error) { return text::fatal_start(error); }

}  // namespace meridane::shell
