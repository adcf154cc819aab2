// What every backend inherits, over a backend with no toolkit: a queue of posted tasks stands in
// for the main loop, a list of scripts for the page and a list of calls for the toolkit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace meridane::shell {

// Runs the shared `Shell` logic without a window system: `FakeShell` records the toolkit requests
// and scripts it receives, and the tests compare those lists. Work reaches the shell through
// `post_task`, which fills a queue from any thread, and `drain`, which empties it on the test's
// thread. Delayed work stays in `g_later` until a test advances the shell's `clock` and runs it by
// hand, so pacing is checked to the exact millisecond. The queues and the compositing counters are
// globals shared by all the tests, so a test that counts delayed tasks or questions resets them
// first.
EmbeddedPage shell_test_page();

namespace {

// The fake main loop: tasks posted from any thread, run on the test's thread.
std::mutex g_tasks_mutex;
// Guarded by `g_tasks_mutex`. It outlives the shells, so a task can still be queued here after the
// shell that posted it is destroyed.
std::deque<std::function<void()>> g_tasks;

void post_task(std::function<void()> task) {
  std::lock_guard lock(g_tasks_mutex);
  g_tasks.push_back(std::move(task));
}

// Timed tasks wait here, with their delay, until the test moves its clock and runs them.
std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> g_later;
// Takes no lock, unlike `post_task`, so it must be called on the test's thread only.
void post_task_later(std::chrono::milliseconds delay, std::function<void()> task) {
  g_later.emplace_back(delay, std::move(task));
}

// Runs what is queued, and what those tasks queue, until nothing is left or `stop` is true.
void drain(const bool* stop = nullptr) {
  for (;;) {
    std::function<void()> task;
    {
      // The lock covers just the removal of one task and is released before the task runs. A task
      // may post another, and locking this non-recursive mutex twice on one thread would break.
      // `stop` is read before each task, so tasks behind the one that sets it stay queued for a
      // later call.
      std::lock_guard lock(g_tasks_mutex);
      if (g_tasks.empty() || (stop != nullptr && *stop)) return;
      task = std::move(g_tasks.front());
      g_tasks.pop_front();
    }
    task();
  }
}

// The compositing question: how often it was asked, and from which thread.
std::atomic<int> g_asked{0};
// Atomic because the thread that asks writes it while the test's thread reads it.
std::atomic<std::thread::id> g_asked_on;
// The counters are globals because `answers_gpu` and `answers_software` are plain functions with
// nowhere else to keep state.
bool ask(bool gpu) {
  g_asked += 1;
  g_asked_on = std::this_thread::get_id();
  return gpu;
}
bool answers_gpu() { return ask(true); }
bool answers_software() { return ask(false); }

// A backend whose overrides do no real work: they append to `calls` or `scripts`, or return a
// value the test has set. The using declarations make the base's members reachable from the tests,
// which play the part of the toolkit's callbacks.
class FakeShell final : public Shell {
 public:
  // The software default has no effect on pacing until `page_loaded` is called, because the
  // question is not asked before that. Tests that never load the page therefore see `kEventPace`.
  explicit FakeShell(CompositingQuestion has_gpu = answers_software)
      : Shell(post_task, post_task_later, has_gpu) {}
  using Shell::CompositingQuestion;
  using Shell::kEventPace;
  using Shell::kSoftwareEventPace;
  using Shell::may_navigate;
  using Shell::Navigation;
  using Shell::page_loaded;
  using Shell::pointer_pressed;
  using Shell::pointer_released;
  using Shell::receive;
  using Shell::serve_local_file;
  using Shell::serve_page;
  using Shell::ToolkitResult;
  using Shell::window_maximized;
  using Shell::WindowPart;

  std::vector<std::string> scripts;
  // Set by a successful open and cleared by `close_window`; `has_window` reports it to the base.
  bool window = false;
  // Stands still unless a test adds to it, so elapsed time between events is exactly what the test
  // says.
  std::chrono::steady_clock::time_point clock{};
  // The toolkit: what it was asked, and what it answers.
  std::vector<std::string> calls;
  // Set by the test alone. `maximize_impl` and `unmaximize_impl` record the request without
  // changing it.
  bool maximized = false;
  std::optional<WindowPart> broken;  // the part that cannot be made
  // Given to both opener calls. Left at its default it means success.
  ToolkitResult opener_answer;

  // The flag is cleared before the base is told, so `has_window` already answers no while
  // `window_closed` runs.
  void close_window() {
    window = false;
    window_closed();
  }

 protected:
  std::expected<void, WindowPart> open_window_impl(const std::string& url) override {
    // Recorded before the failure check, so a test can see which address was tried even when a
    // part cannot be made. On failure `window` stays false.
    calls.push_back("open " + url);
    if (broken) return std::unexpected(*broken);
    window = true;
    return {};
  }
  void show_impl() override { calls.push_back("show"); }
  bool has_window() const override { return window; }
  void run_main_loop() override {
    // A quit asked for before the loop started is wiped here, so the exit code of such a request
    // has to be kept by the base class.
    quit_ = false;
    // Also returns once the queue is empty, where a real loop would wait. That lets `run_loop`
    // finish in a test that never asks to quit.
    drain(&quit_);
  }
  // Only raises the flag; the task that is running finishes first, then `drain` stops.
  void quit_main_loop() override { quit_ = true; }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  std::chrono::steady_clock::time_point now() const override { return clock; }
  void minimize_impl() override { calls.push_back("minimize"); }
  bool is_maximized() const override { return maximized; }
  void maximize_impl() override { calls.push_back("maximize"); }
  void unmaximize_impl() override { calls.push_back("unmaximize"); }
  void close_impl() override { calls.push_back("close"); }
  void start_dragging_impl() override { calls.push_back("drag"); }
  ToolkitResult open_url_impl(const std::string& url) override {
    calls.push_back("open_url " + url);
    return opener_answer;
  }
  ToolkitResult reveal_item_impl(const std::string& path) override {
    calls.push_back("reveal_item " + path);
    return opener_answer;
  }

 private:
  bool quit_ = false;
};

// Starts from an empty page, which is enough for tests that never serve anything. Those that need
// content or a development server change the returned copy.
AppConfig test_config() {
  AppConfig config;
  config.page = EmbeddedPage{};
  return config;
}

TEST(ShellBase, EventsOfOneTurnGoOutAsOneScriptAndAClosedWindowRefusesThem) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(test_config()));
  // Emitting from another thread and joining it before `drain` puts both events in the queue ahead
  // of the first turn, so they have to share one script.
  std::thread([&] {
    ASSERT_TRUE(shell.emit("install-progress", R"({"n":1})"));
    ASSERT_TRUE(shell.emit("install-progress", R"({"n":2})"));
  }).join();
  drain();
  EXPECT_EQ(
      shell.scripts,
      std::vector<std::string>{
          R"(window.__meridane&&window.__meridane.dispatch([["install-progress",{"n":1}],["install-progress",{"n":2}]]))"});

  shell.close_window();
  EXPECT_EQ(shell.emit("install-progress", "{}"),
            std::unexpected(std::string("la fenêtre est fermée")));
  // Nobody requested an exit, so the loop's code is zero.
  EXPECT_EQ(shell.run_loop(), 0);
}

// A download announces progress far more often than frames are drawn; the page gets what came
// meanwhile in one piece, a frame after the last, and a lone event after a quiet spell at once.
TEST(ShellBase, EventsReachThePageAtMostOnceAFrameWithNothingLostOrReordered) {
  using std::chrono::milliseconds;
  // Held by pointer so that the shell can be destroyed in mid-test, while one of its delayed tasks
  // is still waiting.
  auto shell = std::make_unique<FakeShell>();
  ASSERT_TRUE(shell->build(test_config()));
  const auto script = [](std::string_view events) {
    return "window.__meridane&&window.__meridane.dispatch([" + std::string(events) + "])";
  };
  // Leftovers from another test would spoil the size checks below.
  g_later.clear();

  // Nothing was sent before this event, so there is no pace to respect and it goes out on the next
  // turn.
  ASSERT_TRUE(shell->emit("e", "1"));
  drain();
  ASSERT_EQ(shell->scripts, std::vector<std::string>{script(R"(["e",1])")});

  // The last script went out 5 ms ago, so the next may leave only after the rest of the pace,
  // `kEventPace` minus 5 ms. Both "2" and "3" wait for that single delayed task.
  shell->clock += milliseconds(5);
  ASSERT_TRUE(shell->emit("e", "2"));
  drain();
  ASSERT_TRUE(shell->emit("e", "3"));  // joins the waiting hand: no second flush is posted
  drain();
  EXPECT_EQ(shell->scripts.size(), 1u);
  ASSERT_EQ(g_later.size(), 1u);
  EXPECT_EQ(g_later[0].first, FakeShell::kEventPace - milliseconds(5));

  shell->clock += g_later[0].first;
  // The list is moved aside before its tasks run: a task may call `post_task_later`, and growing
  // the vector during the loop would invalidate its iterators.
  auto later = std::move(g_later);
  g_later.clear();
  for (auto& [delay, task] : later) task();
  drain();
  EXPECT_EQ(shell->scripts.back(), script(R"(["e",2],["e",3])"));
  EXPECT_TRUE(g_later.empty());

  // 200 ms is longer than the pace, so the event is sent on the next turn and no delayed task is
  // created.
  shell->clock += milliseconds(200);
  ASSERT_TRUE(shell->emit("e", "4"));
  drain();
  EXPECT_EQ(shell->scripts.back(), script(R"(["e",4])"));
  EXPECT_TRUE(g_later.empty());

  // A hand still waiting when the shell goes does not run into it.
  shell->clock += milliseconds(1);
  ASSERT_TRUE(shell->emit("e", "5"));
  drain();
  ASSERT_EQ(g_later.size(), 1u);
  // The delayed task outlives the shell here, and running it next must not touch the destroyed
  // object.
  shell.reset();
  for (auto& [delay, task] : g_later) task();
  g_later.clear();
}

TEST(ShellBase, RequestedExitEndsTheLoopWithItsCodeEvenWhenAskedBeforeTheLoop) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(test_config()));
  // `drain` handles this request outside any loop, and `run_main_loop` then clears its own quit
  // flag, so getting 7 back shows that the base kept the code.
  std::thread([&] { shell.request_exit(7); }).join();
  drain();  // handled before the loop starts: the next loop returns at once
  EXPECT_EQ(shell.run_loop(), 7);

  // This time the request is still queued when the loop starts, so the loop itself runs it. The
  // result must be 3, with no trace of the earlier 7.
  std::thread([&] { shell.request_exit(3); }).join();
  EXPECT_EQ(shell.run_loop(), 3);
}

TEST(ShellBase, TasksPostedToAShellThatIsGoneDoNotRun) {
  bool ran = false;
  {
    FakeShell shell;
    // The block ends with this task still queued, so `drain` finds it after its shell is destroyed
    // and must skip the body.
    shell.post([&ran] { ran = true; });
  }
  drain();
  EXPECT_FALSE(ran);
}

TEST(ShellBase, EveryPageCallIsAnsweredOnTheMainThread) {
  FakeShell shell;
  std::vector<std::string> replies;
  // With no handler installed the page still gets a reply, an error object, so its call does not
  // hang.
  shell.receive(R"({"cmd":"get_platform","args":{}})",
                [&](const std::string& wire) { replies.push_back(wire); });
  drain();
  EXPECT_EQ(replies,
            std::vector<std::string>{R"({"err":"Commande inconnue: aucun routeur installé"})"});

  std::thread::id answered_on;
  std::jthread worker;
  replies.clear();
  // The handler returns success at once and leaves the answer to a thread that calls `done` later.
  // Success here means only that the command was accepted.
  shell.set_command_handler(
      [&](std::string_view, const Json&, std::function<void(std::string)> done) -> Result<void> {
        worker = std::jthread([done = std::move(done)] { done(R"({"ok":"macos"})"); });
        return {};
      });
  shell.receive(R"({"cmd":"get_platform","args":{}})", [&](const std::string& wire) {
    answered_on = std::this_thread::get_id();
    replies.push_back(wire);
  });
  // Joining is possible because `receive` has already run the handler on this thread, which
  // started the worker. Once joined, `done` has been called, so an empty `replies` proves that the
  // answer was posted and not delivered from the worker.
  worker.join();
  EXPECT_TRUE(replies.empty()) << "answered off the main thread";
  drain();
  EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":"macos"})"});
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

// A command's answer never overtakes the events it sent: a failed install's answer ends the
// operation on the page, and a progress event that came after it would bring the progress back.
TEST(ShellBase, AnAnswerReachesThePageAfterTheEventsSentBeforeIt) {
  using std::chrono::milliseconds;
  FakeShell shell;
  ASSERT_TRUE(shell.build(test_config()));
  g_later.clear();
  ASSERT_TRUE(shell.emit("e", "1"));
  drain();
  ASSERT_EQ(shell.scripts.size(), 1u);

  shell.clock += milliseconds(5);  // well within the pace: "2" alone would wait
  // Declared after the shell, so it is destroyed, and thereby joined, first; its thread uses the
  // shell by reference.
  std::jthread worker;
  shell.set_command_handler(
      [&](std::string_view, const Json&, std::function<void(std::string)> done) -> Result<void> {
        worker = std::jthread([&shell, done = std::move(done)] {
          // The event is emitted 5 ms after the last script, so by pace alone it would be delayed.
          // The answer that follows has to push it out early.
          ASSERT_TRUE(shell.emit("e", "2"));
          done(R"({"err":"SHA-256 invalide."})");
        });
        return {};
      });
  std::vector<std::string> seen_at_answer;
  // Copies the scripts at the moment the answer arrives, which makes the order visible: two
  // entries mean that "2" was already on the page, one means that the answer overtook it.
  shell.receive(R"({"cmd":"install_app","args":{}})",
                [&](const std::string&) { seen_at_answer = shell.scripts; });
  worker.join();
  drain();
  ASSERT_EQ(seen_at_answer.size(), 2u) << "answered before the event it followed";
  EXPECT_EQ(seen_at_answer[1], R"(window.__meridane&&window.__meridane.dispatch([["e",2]]))");

  // The flush that was waiting for the pace finds nothing left to send.
  shell.clock += FakeShell::kEventPace;
  auto later = std::move(g_later);
  g_later.clear();
  for (auto& [delay, task] : later) task();
  drain();
  EXPECT_EQ(shell.scripts.size(), 2u);
}

// Runs posted tasks until `scripts` holds `count` scripts; the question's answer comes from a
// thread of its own, so it may not be posted yet.
void drain_until(const FakeShell& shell, size_t count) {
  // Real time, not the shell's `clock`, since a real thread is awaited. On a timeout the function
  // returns quietly and the caller's own comparison of `scripts` fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shell.scripts.size() < count && std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::yield();
  }
}

// The answer, asked once, marks every load of the page and sets how often events reach it.
TEST(ShellBase, TheCompositingAnswerMarksEveryLoadOfThePageAndPacesItsEvents) {
  using std::chrono::milliseconds;
  const struct {
    FakeShell::CompositingQuestion question;
    const char* mark;
    milliseconds pace;
  } cases[] = {
      {answers_gpu,
       R"(document.documentElement&&(document.documentElement.dataset.compositing="gpu"))",
       FakeShell::kEventPace},
      {answers_software,
       R"(document.documentElement&&(document.documentElement.dataset.compositing="software"))",
       FakeShell::kSoftwareEventPace},
  };
  for (const auto& c : cases) {
    // The counter is global and each case expects a single question of its own.
    g_asked = 0;
    FakeShell shell(c.question);
    ASSERT_TRUE(shell.build(test_config()));
    drain();
    EXPECT_EQ(g_asked, 0) << "asked before the page loaded";
    EXPECT_TRUE(shell.scripts.empty());

    // The question goes to another thread at the first load, so the mark arrives some time later
    // and has to be waited for.
    shell.page_loaded();
    drain_until(shell, 1);
    // The new document has lost its mark, so a second script is needed. It uses the answer already
    // known, and the count below stays at one.
    shell.page_loaded();  // a reload
    drain_until(shell, 2);
    EXPECT_EQ(shell.scripts, (std::vector<std::string>{c.mark, c.mark}));
    EXPECT_EQ(g_asked, 1);
    EXPECT_NE(g_asked_on.load(), std::this_thread::get_id());

    g_later.clear();
    // The marks do not count for pacing: this first event goes out at once as the third script.
    // The second, 5 ms later, has to wait for what is left of the pace that the answer chose.
    ASSERT_TRUE(shell.emit("e", "1"));
    drain();
    shell.clock += milliseconds(5);
    ASSERT_TRUE(shell.emit("e", "2"));
    drain();
    ASSERT_EQ(g_later.size(), 1u);
    EXPECT_EQ(g_later[0].first, c.pace - milliseconds(5));
    // Dropping the delayed task means that "2" is never sent, which keeps the total at three: two
    // marks and one event.
    g_later.clear();

    shell.close_window();
    shell.page_loaded();
    drain();
    EXPECT_EQ(shell.scripts.size(), 3u) << "marked a closed window";
  }
}

TEST(ShellBaseDeathTest, MainThreadCallsFromAnotherThreadEndTheProcess) {
  // This style runs the test binary again for the dying statement instead of continuing in a plain
  // fork, which is unreliable once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The shell is created on the child's main thread and only `build` is called from another one,
  // so the exit can come only from that call. The text is matched against what the child writes to
  // its error output.
  EXPECT_DEATH(
      {
        FakeShell shell;
        std::thread([&] { (void)shell.build(test_config()); }).join();
      },
      "build appelé hors du fil principal");
}

// The refusal that every action in the table below must give when there is no window.
Result<void> closed_text() { return std::unexpected(std::string("la fenêtre est fermée")); }

// Every window action, as the page calls it.
const struct {
  const char* name;
  // A plain function pointer is enough because the lambdas capture nothing; they receive the shell
  // as an argument.
  Result<void> (*call)(FakeShell&);
} kWindowActions[] = {
    {"minimize", [](FakeShell& s) { return s.minimize(); }},
    {"toggle_maximize", [](FakeShell& s) { return s.toggle_maximize(); }},
    {"close", [](FakeShell& s) { return s.close(); }},
    {"start_dragging", [](FakeShell& s) { return s.start_dragging(); }},
};

// Before the window exists and once it is gone, the toolkit is never asked; the opener still is.
TEST(ShellBase, WithoutAWindowEveryWindowActionIsRefusedWithItsText) {
  for (const auto& action : kWindowActions) {
    FakeShell shell;
    // Without a press `start_dragging` would leave the toolkit alone anyway. Recording one leaves
    // the missing window as the only reason to refuse.
    shell.pointer_pressed();
    EXPECT_EQ(action.call(shell), closed_text()) << action.name << " before the window";

    ASSERT_TRUE(shell.build(test_config()));
    shell.pointer_pressed();
    shell.close_window();
    // Forgets what `build` recorded, so that an empty list means the action itself asked for
    // nothing.
    shell.calls.clear();
    EXPECT_EQ(action.call(shell), closed_text()) << action.name << " after the window";
    EXPECT_TRUE(shell.calls.empty()) << action.name;
  }

  FakeShell shell;
  ASSERT_TRUE(shell.build(test_config()));
  shell.close_window();
  shell.calls.clear();
  EXPECT_TRUE(shell.open_url("https://example.com/"));
  EXPECT_EQ(shell.calls, std::vector<std::string>{"open_url https://example.com/"});
}

TEST(ShellBase, TheConfigurationDecidesWhatTheWindowActionsDo) {
  using Call = Result<void> (*)(FakeShell&);
  // These are positions in `kWindowActions`, so reordering that table changes which action each
  // name stands for.
  const Call minimize = kWindowActions[0].call;
  const Call toggle = kWindowActions[1].call;
  const Call close = kWindowActions[2].call;
  // The window manager maximised the window on its own.
  const Call maximised_elsewhere = [](FakeShell& s) -> Result<void> {
    s.window_maximized();
    return {};
  };
  const auto not_allowed = std::unexpected(std::string("Action non autorisée: window:minimize"));
  // Forbidden actions differ in how they end: `minimize` is refused with an error, while
  // `toggle_maximize` succeeds and does nothing. A window that may not be maximized but was, from
  // outside, is put back with "unmaximize".
  const struct {
    const char* what;
    bool minimizable;
    bool maximizable;
    bool maximized;
    Call call;
    Result<void> result;
    std::vector<std::string> calls;
  } cases[] = {
      {"minimize", true, false, false, minimize, {}, {"minimize"}},
      {"minimize, not minimizable", false, false, false, minimize, not_allowed, {}},
      {"maximize", true, true, false, toggle, {}, {"maximize"}},
      {"unmaximize", true, true, true, toggle, {}, {"unmaximize"}},
      {"toggle, not maximizable", true, false, false, toggle, {}, {}},
      {"toggle, not maximizable, maximized", true, false, true, toggle, {}, {}},
      {"close", true, false, false, close, {}, {"close"}},
      {"maximised elsewhere", true, true, true, maximised_elsewhere, {}, {}},
      {"maximised elsewhere, not maximizable",
       true,
       false,
       true,
       maximised_elsewhere,
       {},
       {"unmaximize"}},
  };
  for (const auto& c : cases) {
    AppConfig config = test_config();
    config.window.minimizable = c.minimizable;
    config.window.maximizable = c.maximizable;
    FakeShell shell;
    ASSERT_TRUE(shell.build(config));
    // What the toolkit will report when the action asks; it decides between "maximize" and
    // "unmaximize".
    shell.maximized = c.maximized;
    shell.calls.clear();
    EXPECT_EQ(c.call(shell), c.result) << c.what;
    EXPECT_EQ(shell.calls, c.calls) << c.what;
  }
}

TEST(ShellBase, BuildingOpensTheStartPageAndShowsOnlyAVisibleWindow) {
  for (const bool visible : {true, false}) {
    AppConfig config = test_config();
    config.window.visible = visible;
    FakeShell shell;
    ASSERT_TRUE(shell.build(config));
    // The order matters as well: the window is opened on its start page first, then shown.
    std::vector<std::string> expected{"open " + start_url(config)};
    if (visible) expected.push_back("show");
    EXPECT_EQ(shell.calls, expected);
    // A second `build` while the window exists is refused with its own text.
    EXPECT_EQ(shell.build(config), std::unexpected(std::string("la fenêtre existe déjà")));
  }

  const struct {
    FakeShell::WindowPart part;
    const char* text;
  } broken[] = {
      {FakeShell::WindowPart::web_context, "contexte web impossible à créer"},
      {FakeShell::WindowPart::command_channel, "canal de commandes impossible à créer"},
      {FakeShell::WindowPart::web_view, "vue web impossible à créer"},
      {FakeShell::WindowPart::window, "fenêtre impossible à créer"},
  };
  for (const auto& b : broken) {
    FakeShell shell;
    // Each failing part has its own message. The attempt to open is recorded, but no "show" may
    // follow it.
    shell.broken = b.part;
    EXPECT_EQ(shell.build(test_config()), std::unexpected(std::string(b.text)));
    EXPECT_EQ(shell.calls, std::vector<std::string>{"open app://localhost/"})
        << "shown: " << b.text;
  }
}

// A quick click's drag message arrives after the button came up: the window manager would then
// keep the window glued to the pointer.
TEST(ShellBase, TheWindowFollowsThePointerOnlyOncePerPressAndWhileItsButtonIsDown) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(test_config()));
  // `start_dragging` reports success even when it ignores the request, so the number of toolkit
  // calls, 0 or 1, is what tells whether a drag began.
  const auto drags = [&shell] {
    shell.calls.clear();
    EXPECT_TRUE(shell.start_dragging());
    return shell.calls.size();
  };
  EXPECT_EQ(drags(), 0u) << "no press yet";
  shell.pointer_pressed();
  EXPECT_EQ(drags(), 1u);
  EXPECT_EQ(drags(), 0u) << "the same press twice";
  // The release cancels the press before any drag has used it, so the late request must find
  // nothing to follow.
  shell.pointer_pressed();
  shell.pointer_released();
  EXPECT_EQ(drags(), 0u) << "after the release";

  shell.pointer_pressed();
  shell.close_window();
  // Building again is allowed once the window is closed, and the new window must not inherit the
  // old one's press.
  ASSERT_TRUE(shell.build(test_config()));
  EXPECT_EQ(drags(), 0u) << "a press in a window that is gone";
}

TEST(ShellBase, TheOpenerPutsTheToolkitsWordsIntoItsOwnText) {
  const std::string folder = ::testing::TempDir();
  // A path that does not exist, inside a folder that does. `reveal_item` looks for the item itself
  // and reports it missing before the toolkit hears of it.
  const std::string missing =
      (std::filesystem::path(folder) / "meridane-shell-base-missing" / "Torvane.app").string();
  using Call = Result<void> (*)(FakeShell&, const std::string&);
  const Call open = [](FakeShell& s, const std::string& url) { return s.open_url(url); };
  const Call reveal = [](FakeShell& s, const std::string& path) { return s.reveal_item(path); };
  const auto refused = [](std::string text) { return std::unexpected(std::move(text)); };
  const auto toolkit_says = [](std::string words) { return std::unexpected(std::move(words)); };
  const std::string url = "https://example.com/";
  // The toolkit's words follow the shell's own prefix, and empty words become "erreur inconnue",
  // so the message never stops at the colon. `asked` is false just for the missing item, the one
  // case that must not reach the toolkit.
  const struct {
    FakeShell::ToolkitResult answer;
    Call call;
    std::string argument;
    Result<void> result;
    bool asked;
  } cases[] = {
      {{}, open, url, {}, true},
      {toolkit_says("Operation not supported"), open, url,
       refused("Impossible d'ouvrir l'adresse: Operation not supported"), true},
      {toolkit_says(""), open, url, refused("Impossible d'ouvrir l'adresse: erreur inconnue"),
       true},
      {{}, reveal, folder, {}, true},
      {toolkit_says("No handler"), reveal, folder,
       refused("Impossible d'afficher l'élément: No handler"), true},
      {toolkit_says(""), reveal, folder,
       refused("Impossible d'afficher l'élément: erreur inconnue"), true},
      {{}, reveal, missing, refused("Élément introuvable: " + missing), false},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    shell.opener_answer = c.answer;
    EXPECT_EQ(c.call(shell, c.argument), c.result) << c.argument;
    // The shell was never built, so the opener works without a window and its request is the only
    // one that can be recorded.
    EXPECT_EQ(shell.calls.size(), c.asked ? 1u : 0u) << c.argument;
  }
}

TEST(ShellBase, ThePageStaysInItsOriginAndItsOneWindow) {
  using Navigation = FakeShell::Navigation;
  AppConfig served = test_config();
  AppConfig dev_server = test_config();
  dev_server.dev_server_url = "http://localhost:1420";
  const struct {
    const AppConfig* config;
    const char* target;
    Navigation kind;
    bool allowed;
  } cases[] = {
      {&served, "app://localhost/", Navigation::same_view, true},
      {&served, "app://localhost/settings?tab=1#top", Navigation::same_view, true},
      {&served, "app://localhost", Navigation::same_view, true},
      {&served, "app://localhost.evil/", Navigation::same_view, false},
      {&served, "https://example.com/", Navigation::same_view, false},
      {&served, "", Navigation::same_view, false},
      {&served, "app://localhost/", Navigation::new_window, false},
      {&dev_server, "http://localhost:1420/src/main.tsx", Navigation::same_view, true},
      {&dev_server, "http://localhost:14200/", Navigation::same_view, false},
      {&dev_server, "app://localhost/", Navigation::same_view, false},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    // The allowed origin comes from the configuration given here, so the navigation check needs a
    // built shell.
    ASSERT_TRUE(shell.build(*c.config));
    EXPECT_EQ(shell.may_navigate(c.target, c.kind), c.allowed) << c.target;
  }
}

TEST(ShellBase, TheSchemesServeThePageAndNoLocalFile) {
  AppConfig config = test_config();
  // Replaces the empty page of `test_config` with one that has files to serve.
  config.page = shell_test_page();
  FakeShell shell;
  ASSERT_TRUE(shell.build(config));
  const auto root = shell.serve_page("");  // the scheme's bare origin
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->key, "/index.html");
  EXPECT_EQ(root->body, shell.serve_page("/")->body);
  // Called without a shell: the refusal depends on no configuration or window.
  EXPECT_EQ(FakeShell::serve_local_file(),
            std::unexpected(std::string("aucun fichier local n'est servi")));

  // With an empty page the shell fails with its own text, even for the root path.
  FakeShell without_page;
  ASSERT_TRUE(without_page.build(test_config()));
  EXPECT_EQ(without_page.serve_page("/"),
            std::unexpected(std::string("page absente de l'exécutable")));
}

TEST(ShellBaseDeathTest, WindowActionsFromAnotherThreadEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& action : kWindowActions) {
    // The shell is never built, yet the expected end is the wrong-thread message and not the
    // closed-window error. The thread check must therefore come before the window check in every
    // action.
    EXPECT_DEATH(
        {
          FakeShell shell;
          std::thread([&] { (void)action.call(shell); }).join();
        },
        std::string(action.name) + " appelé hors du fil principal");
  }
}

}  // namespace
}  // namespace meridane::shell
