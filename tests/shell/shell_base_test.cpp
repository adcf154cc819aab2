// What every backend inherits, over a backend with no toolkit: a queue of posted tasks stands in
// for the main loop and a list of scripts for the page.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace meridane::shell {
namespace {

// The fake main loop: tasks posted from any thread, run on the test's thread.
std::mutex g_tasks_mutex;
std::deque<std::function<void()>> g_tasks;

void post_task(std::function<void()> task) {
  std::lock_guard lock(g_tasks_mutex);
  g_tasks.push_back(std::move(task));
}

// Timed tasks wait here, with their delay, until the test moves its clock and runs them.
std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> g_later;
void post_task_later(std::chrono::milliseconds delay, std::function<void()> task) {
  g_later.emplace_back(delay, std::move(task));
}

// Runs what is queued, and what those tasks queue, until nothing is left or `stop` is true.
void drain(const bool* stop = nullptr) {
  for (;;) {
    std::function<void()> task;
    {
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
std::atomic<std::thread::id> g_asked_on;
bool ask(bool gpu) {
  g_asked += 1;
  g_asked_on = std::this_thread::get_id();
  return gpu;
}
bool answers_gpu() { return ask(true); }
bool answers_software() { return ask(false); }

class FakeShell final : public Shell {
 public:
  explicit FakeShell(CompositingQuestion has_gpu = answers_software)
      : Shell(post_task, post_task_later, has_gpu) {}
  using Shell::CompositingQuestion;
  using Shell::kEventPace;
  using Shell::kSoftwareEventPace;
  using Shell::page_loaded;
  using Shell::receive;

  std::vector<std::string> scripts;
  bool window = false;
  std::chrono::steady_clock::time_point clock{};

  void close_window() {
    window = false;
    window_closed();
  }

  Result<void> minimize() override { return {}; }
  Result<void> toggle_maximize() override { return {}; }
  Result<void> close() override { return {}; }
  Result<void> start_dragging() override { return {}; }
  Result<void> open_url(const std::string&) override { return {}; }
  Result<void> reveal_item(const std::string&) override { return {}; }

 protected:
  Result<void> open_window() override {
    window = true;
    return {};
  }
  bool has_window() const override { return window; }
  void run_main_loop() override {
    quit_ = false;
    drain(&quit_);
  }
  void quit_main_loop() override { quit_ = true; }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  std::chrono::steady_clock::time_point now() const override { return clock; }

 private:
  bool quit_ = false;
};

AppConfig test_config() {
  AppConfig config;
  config.page = EmbeddedPage{};
  return config;
}

TEST(ShellBase, EventsOfOneTurnGoOutAsOneScriptAndAClosedWindowRefusesThem) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(test_config()));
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
  EXPECT_EQ(shell.run_loop(), 0);
}

// A download announces progress far more often than frames are drawn; the page gets what came
// meanwhile in one piece, a frame after the last, and a lone event after a quiet spell at once.
TEST(ShellBase, EventsReachThePageAtMostOnceAFrameWithNothingLostOrReordered) {
  using std::chrono::milliseconds;
  auto shell = std::make_unique<FakeShell>();
  ASSERT_TRUE(shell->build(test_config()));
  const auto script = [](std::string_view events) {
    return "window.__meridane&&window.__meridane.dispatch([" + std::string(events) + "])";
  };
  g_later.clear();

  ASSERT_TRUE(shell->emit("e", "1"));
  drain();
  ASSERT_EQ(shell->scripts, std::vector<std::string>{script(R"(["e",1])")});

  shell->clock += milliseconds(5);
  ASSERT_TRUE(shell->emit("e", "2"));
  drain();
  ASSERT_TRUE(shell->emit("e", "3"));  // joins the waiting hand: no second flush is posted
  drain();
  EXPECT_EQ(shell->scripts.size(), 1u);
  ASSERT_EQ(g_later.size(), 1u);
  EXPECT_EQ(g_later[0].first, FakeShell::kEventPace - milliseconds(5));

  shell->clock += g_later[0].first;
  auto later = std::move(g_later);
  g_later.clear();
  for (auto& [delay, task] : later) task();
  drain();
  EXPECT_EQ(shell->scripts.back(), script(R"(["e",2],["e",3])"));
  EXPECT_TRUE(g_later.empty());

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
  shell.reset();
  for (auto& [delay, task] : g_later) task();
  g_later.clear();
}

TEST(ShellBase, RequestedExitEndsTheLoopWithItsCodeEvenWhenAskedBeforeTheLoop) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(test_config()));
  std::thread([&] { shell.request_exit(7); }).join();
  drain();  // handled before the loop starts: the next loop returns at once
  EXPECT_EQ(shell.run_loop(), 7);

  std::thread([&] { shell.request_exit(3); }).join();
  EXPECT_EQ(shell.run_loop(), 3);
}

TEST(ShellBase, TasksPostedToAShellThatIsGoneDoNotRun) {
  bool ran = false;
  {
    FakeShell shell;
    shell.post([&ran] { ran = true; });
  }
  drain();
  EXPECT_FALSE(ran);
}

TEST(ShellBase, EveryPageCallIsAnsweredOnTheMainThread) {
  FakeShell shell;
  std::vector<std::string> replies;
  shell.receive(R"({"cmd":"get_platform","args":{}})",
                [&](const std::string& wire) { replies.push_back(wire); });
  drain();
  EXPECT_EQ(replies,
            std::vector<std::string>{R"({"err":"Commande inconnue: aucun routeur installé"})"});

  std::thread::id answered_on;
  std::jthread worker;
  replies.clear();
  shell.set_command_handler(
      [&](std::string_view, const Json&, std::function<void(std::string)> done) -> Result<void> {
        worker = std::jthread([done = std::move(done)] { done(R"({"ok":"macos"})"); });
        return {};
      });
  shell.receive(R"({"cmd":"get_platform","args":{}})", [&](const std::string& wire) {
    answered_on = std::this_thread::get_id();
    replies.push_back(wire);
  });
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
  std::jthread worker;
  shell.set_command_handler(
      [&](std::string_view, const Json&, std::function<void(std::string)> done) -> Result<void> {
        worker = std::jthread([&shell, done = std::move(done)] {
          ASSERT_TRUE(shell.emit("e", "2"));
          done(R"({"err":"SHA-256 invalide."})");
        });
        return {};
      });
  std::vector<std::string> seen_at_answer;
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
    g_asked = 0;
    FakeShell shell(c.question);
    ASSERT_TRUE(shell.build(test_config()));
    drain();
    EXPECT_EQ(g_asked, 0) << "asked before the page loaded";
    EXPECT_TRUE(shell.scripts.empty());

    shell.page_loaded();
    drain_until(shell, 1);
    shell.page_loaded();  // a reload
    drain_until(shell, 2);
    EXPECT_EQ(shell.scripts, (std::vector<std::string>{c.mark, c.mark}));
    EXPECT_EQ(g_asked, 1);
    EXPECT_NE(g_asked_on.load(), std::this_thread::get_id());

    g_later.clear();
    ASSERT_TRUE(shell.emit("e", "1"));
    drain();
    shell.clock += milliseconds(5);
    ASSERT_TRUE(shell.emit("e", "2"));
    drain();
    ASSERT_EQ(g_later.size(), 1u);
    EXPECT_EQ(g_later[0].first, c.pace - milliseconds(5));
    g_later.clear();

    shell.close_window();
    shell.page_loaded();
    drain();
    EXPECT_EQ(shell.scripts.size(), 3u) << "marked a closed window";
  }
}

TEST(ShellBaseDeathTest, MainThreadCallsFromAnotherThreadEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeShell shell;
        std::thread([&] { (void)shell.build(test_config()); }).join();
      },
      "build appelé hors du fil principal");
}

}  // namespace
}  // namespace meridane::shell
