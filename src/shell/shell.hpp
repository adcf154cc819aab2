#pragma once
// The window shell as the rest of the launcher sees it: post to the main thread, emit an event,
// end the process, window actions. Free of GTK and WebKit: this class holds everything a
// platform's backend would otherwise write again (posting with its liveness guard, exit, event
// batching, the `ipc` entry and its reply, every rule and text of the window actions and of
// navigation), and a backend adds only the calls into its toolkit, the `*_impl` functions below.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "core/sinks.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"
#include "shell/transport.hpp"

namespace meridane::shell {

// Remembers the thread that made it. A toolkit call from another thread corrupts its state at
// random, far from the fault, so a call on the wrong thread ends the process at once, naming the
// function.
class MainThread {
 public:
  MainThread() : owner_(std::this_thread::get_id()) {}
  void check(std::string_view function) const;

 private:
  std::thread::id owner_;
};

// `post`, `emit` and `request_exit` may be called from any thread; everything else belongs to the
// thread that created the shell (the main thread), in the order of startup.
class Shell : public EventSink, public ExitHandle, public ShellFunctions {
 public:
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() override;

  // Where launcher commands go; the shell's reserved names never reach it.
  void set_command_handler(CommandHandler handler);
  // Creates the window and its view from `config`, serves the page and shows it.
  [[nodiscard]] Result<void> build(const AppConfig& config);
  // Runs the main loop until the window closes (code 0) or an exit is requested (its code).
  // May be entered again while the window still exists.
  int run_loop();
  // Runs `task` on the main thread at its next turn, unless the shell is gone by then.
  void post(std::function<void()> task);

  [[nodiscard]] Result<void> emit(std::string_view event, std::string payload_json) override;
  void request_exit(int code) override;

  // The page's window actions and opener: the rules and the texts are here, the toolkit calls
  // in the backend's `*_impl`. A closed window refuses the window actions; the opener needs none.
  [[nodiscard]] Result<void> minimize() final;
  // A window that may not be maximised answers without changing anything.
  [[nodiscard]] Result<void> toggle_maximize() final;
  [[nodiscard]] Result<void> close() final;
  // Only while the button that went down on the view is still down: a quick click's message
  // arrives after its release, and the window manager would then keep the window glued to the
  // pointer.
  [[nodiscard]] Result<void> start_dragging() final;
  [[nodiscard]] Result<void> open_url(const std::string& url) final;
  [[nodiscard]] Result<void> reveal_item(const std::string& path) final;

 protected:
  // Runs `task` on the main thread at its next turn; safe from any thread. A plain function, not
  // a member, so that a reply still reaches the page and releases what it holds after the shell
  // is gone.
  using PostToMain = void (*)(std::function<void()> task);
  // Runs `task` on the main thread once `delay` has passed; called on the main thread only.
  using PostLater = void (*)(std::chrono::milliseconds delay, std::function<void()> task);
  // Whether the window is composited on a GPU. It may take a while (a GL driver to load), so it
  // is asked once per shell, on a thread of its own, after the first load of the page, and must
  // touch nothing of the shell's.
  using CompositingQuestion = bool (*)();
  Shell(PostToMain post_to_main, PostLater post_to_main_later,
        CompositingQuestion compositing_has_gpu)
      : post_to_main_(post_to_main),
        post_later_(post_to_main_later),
        compositing_has_gpu_(compositing_has_gpu) {}

  // The shortest time between two hands of events to the page: two frames at 60 Hz. Each hand
  // costs the page a script, a render and a repaint of what the events touch, and a download
  // announces progress hundreds of times a second. Thirty hands a second draw a smooth bar and
  // leave the frames between, and the core the download needs, free.
  static constexpr std::chrono::milliseconds kEventPace{33};
  // The same where the page is composited in software: there a hand costs the web process 10 to
  // 15 ms of CPU, so thirty a second took two thirds of a core from the download it shows. Ten
  // still move the bar and the percentage every tenth of a second.
  static constexpr std::chrono::milliseconds kSoftwareEventPace{100};
  // The clock that paces events; tests set their own.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }

  // --- What a backend provides: toolkit calls only ---
  // The piece of the window that could not be made, for `open_window_impl`'s failure.
  enum class WindowPart { web_context, command_channel, web_view, window };
  // What a toolkit call reports: nothing, or the toolkit's own words (empty when it gave none),
  // which the base puts into its text.
  using ToolkitResult = std::expected<void, std::string>;

  // Creates the window and the view from `config()`, hidden, and loads `url` in the view.
  [[nodiscard]] virtual std::expected<void, WindowPart> open_window_impl(
      const std::string& url) = 0;
  // Shows the window and gives it the focus.
  virtual void show_impl() = 0;
  virtual bool has_window() const = 0;
  // Runs the toolkit's loop until `quit_main_loop`.
  virtual void run_main_loop() = 0;
  virtual void quit_main_loop() = 0;
  // Hands one script to the page.
  virtual void evaluate_script(const std::string& script) = 0;
  // The window actions, called only while the window exists.
  virtual void minimize_impl() = 0;
  virtual bool is_maximized() const = 0;
  virtual void maximize_impl() = 0;
  virtual void unmaximize_impl() = 0;
  // Asks the window to close; the backend reports `window_closed` once it is gone.
  virtual void close_impl() = 0;
  // Moves the window with the pointer from the last press that `pointer_pressed` reported.
  virtual void start_dragging_impl() = 0;
  // Hands an address to the system's browser.
  [[nodiscard]] virtual ToolkitResult open_url_impl(const std::string& url) = 0;
  // Shows an existing item in the system's file manager.
  [[nodiscard]] virtual ToolkitResult reveal_item_impl(const std::string& path) = 0;

  // --- What a backend calls, on the main thread ---
  // The `ipc` entry: one message of the page. `text` is absent when the page posted something
  // other than a string. `reply` hands the wire answer back to the page; it is called exactly
  // once, on the main thread, from whichever thread the answer came.
  void receive(const std::optional<std::string>& text, std::function<void(std::string)> reply);
  // The window is gone: events are refused from now on and the loop ends with the exit code.
  void window_closed();
  // A load of the page (reloads included) has finished: its root gets the compositing mark.
  void page_loaded();
  // A button went down on the view, or came up: `start_dragging` moves the window only between.
  void pointer_pressed();
  void pointer_released();
  // The window became maximised, by the toolkit or the window manager: one that may not be is
  // put back at once (most window managers ignore the hint that drops their maximise button).
  void window_maximized();
  // Whether the view may go to `target`: one window only, and never outside the page's origin.
  // A refusal is logged; the backend then cancels the navigation.
  enum class Navigation { same_view, new_window };
  [[nodiscard]] bool may_navigate(std::string_view target, Navigation kind) const;
  bool context_menu_allowed() const { return config_.context_menu; }
  // What the page's own scheme answers for `path`; empty means the root.
  [[nodiscard]] Result<ServedAsset> serve_page(std::string_view path) const;
  // What the local-file scheme answers: the policy names it, the page loads nothing through it.
  [[nodiscard]] static Result<ServedAsset> serve_local_file();
  // A script handed to the page failed; may come after the shell is gone, hence static.
  static void script_failed(std::string_view toolkit_message);
  static void web_process_ended(bool crashed);

  const AppConfig& config() const { return config_; }
  // The origin every navigation must stay within.
  const std::string& origin() const { return origin_; }
  void check_main_thread(std::string_view function) const { main_thread_.check(function); }

 private:
  static std::string missing_part(WindowPart part);
  void flush_events();
  void deliver_events();  // what is queued, now
  void post_later(std::chrono::milliseconds delay, std::function<void()> task);
  void quit();
  void mark_compositing();
  std::chrono::milliseconds event_pace() const;

  MainThread main_thread_;
  PostToMain post_to_main_;
  PostLater post_later_;
  AppConfig config_;
  std::string origin_;
  CommandHandler commands_;
  EventQueue events_;
  std::optional<std::chrono::steady_clock::time_point> last_events_;  // when the page last got some
  bool pointer_down_ = false;

  int exit_code_ = 0;
  int loop_depth_ = 0;
  bool quit_pending_ = false;

  CompositingQuestion compositing_has_gpu_;
  std::optional<bool> gpu_;  // the answer, once it came
  bool page_loaded_ = false;

  // Posted tasks that outlive the shell (only in tests, which build several) must not run.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Joined by the destructor, before anything it may post through is gone. A plain thread: Apple's
  // libc++ still keeps std::jthread behind its experimental switch.
  std::thread compositing_probe_;
};

// Connects to the display. Fails with the shell's text when there is none.
[[nodiscard]] Result<std::unique_ptr<Shell>> create_shell();

// Why the display could not be opened: `display` is the name the toolkit was given, empty when
// none was.
std::string display_unavailable(std::string_view display);

// The line written to standard error when the application cannot be started.
std::string fatal_start_line(std::string_view error);

}  // namespace meridane::shell
