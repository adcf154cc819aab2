// The shell in a real window (run under Xvfb by tests/e2e/run.sh): events from many threads reach
// every listener in order, one evaluation per turn of the main loop, every call is answered once
// whatever its handler does, and a closed window refuses events.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/router.hpp"
#include "install/progress.hpp"
#include "shell/shell.hpp"

namespace meridane::shell {

EmbeddedPage shell_test_page();

namespace {

using namespace std::chrono_literals;

std::string ok_wire(Json value) { return Reply{std::move(value)}.to_wire(); }

// Ends the main loop with code 124 if the page has not reported in time.
class Watchdog {
 public:
  Watchdog(Shell& shell, std::chrono::seconds limit)
      : thread_([this, &shell, limit](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, stop, limit, [] { return false; });
          if (!stop.stop_requested()) shell.request_exit(124);
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

struct PageRun {
  int exit_code = -1;
  Json report;
};

// Shows the test page, which asks for `scenario`, runs it and reports. Other commands go to
// `handler`. The shell is left open so the caller can look at it afterwards.
PageRun run_scenario(Shell& shell, const std::string& scenario, CommandHandler handler) {
  PageRun run;
  shell.set_command_handler([&](std::string_view name, const Json& args,
                                std::function<void(std::string)> done) -> Result<void> {
    if (name == "scenario") {
      done(ok_wire(scenario));
      return {};
    }
    if (name == "report") {
      run.report = Json::parse(args.value("result", std::string("null")), nullptr, false);
      done(ok_wire(nullptr));
      // From a worker, as a command would.
      std::thread([&shell] { shell.request_exit(0); }).detach();
      return {};
    }
    return handler(name, args, std::move(done));
  });
  AppConfig config = app_config(shell_test_page());
  config.automation = false;
  auto built = shell.build(config);
  EXPECT_TRUE(built) << built.error();
  Watchdog watchdog(shell, 90s);
  run.exit_code = shell.run_loop();
  return run;
}

// Events are all a progress report needs from its context.
Context sink_only(Shell& shell) {
  Context ctx;
  ctx.events = &shell;
  return ctx;
}

std::unique_ptr<Shell> make_shell() {
  auto created = create_shell();
  if (!created) ADD_FAILURE() << "no display for the window tests: " << created.error();
  return created ? std::move(*created) : nullptr;
}

TEST(ShellWindow, EventsFromManyThreadsArriveInOrderAtEveryListener) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  constexpr int kProducers = 4;
  constexpr int kEach = 25'000;
  constexpr int kBurst = 1000;
  std::vector<std::jthread> producers;
  std::vector<std::string> emit_errors;
  std::mutex errors_mutex;

  const auto produce = [&](int t) {
    const Context ctx = sink_only(*shell);
    for (int i = 0; i < kEach; ++i) {
      auto sent =
          emit_progress(ctx, "app" + std::to_string(t), "Téléchargement...", static_cast<float>(i));
      if (!sent) {
        std::lock_guard lock(errors_mutex);
        emit_errors.push_back(sent.error());
        return;
      }
    }
  };
  const CommandHandler handler = [&](std::string_view name, const Json&,
                                     std::function<void(std::string)> done) -> Result<void> {
    if (name == "start_events") {
      for (int t = 0; t < kProducers; ++t) producers.emplace_back(produce, t);
      done(ok_wire(kProducers * kEach));
      return {};
    }
    if (name == "burst") {
      // Handlers run on the main thread: everything emitted here waits for the next turn.
      const Context ctx = sink_only(*shell);
      for (int i = 0; i < kBurst; ++i) {
        if (!emit_progress(ctx, "burst", "Extraction...", static_cast<float>(i))) break;
      }
      done(ok_wire(kBurst));
      return {};
    }
    return fail("Commande inconnue: " + std::string(name));
  };
  const PageRun run = run_scenario(*shell, "events", handler);
  producers.clear();

  ASSERT_EQ(run.exit_code, 0) << "the page did not report";
  EXPECT_TRUE(emit_errors.empty()) << emit_errors.front();
  EXPECT_EQ(run.report.value("received", 0), kProducers * kEach + kBurst) << run.report.dump();
  EXPECT_TRUE(run.report.value("ordered", false));
  EXPECT_TRUE(run.report.value("bothListeners", false));
  EXPECT_EQ(run.report.value("ignored", -1), 0);
  // One evaluation per turn of the main loop: the burst went out whole, and the producers'
  // events shared evaluations (how many depends on the machine's speed).
  EXPECT_EQ(run.report.value("burstBatches", 0), 1);
  EXPECT_LT(run.report.value("batches", 0), kProducers * kEach) << run.report.dump();
}

TEST(ShellWindow, EveryCallIsAnsweredOnceWhateverItsHandlerDoes) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  std::vector<std::jthread> workers;
  const PageRun run =
      run_scenario(*shell, "replies",
                   [&](std::string_view name, const Json& args,
                       std::function<void(std::string)> done) -> Result<void> {
                     if (name == "echo") {
                       workers.emplace_back([done, args] {
                         std::this_thread::sleep_for(10ms);
                         done(ok_wire(args));
                       });
                       return {};
                     }
                     if (name == "refuse")
                       return fail("Argument manquant 'appId' pour la commande refuse");
                     if (name == "throw") throw std::runtime_error("boom");
                     if (name == "drop") {
                       // The answer is lost on a worker: the call must still settle.
                       workers.emplace_back([done = std::move(done)]() mutable { done = nullptr; });
                       return {};
                     }
                     if (name == "twice") {
                       done(ok_wire("first"));
                       done(ok_wire("second"));
                       return {};
                     }
                     return fail("Commande inconnue: " + std::string(name));
                   });
  workers.clear();

  ASSERT_EQ(run.exit_code, 0) << "the page did not report";
  const Json& outcomes = run.report["outcomes"];
  const auto rejected = [](const char* reason) {
    return Json{{"status", "rejected"}, {"type", "string"}, {"isError", false}, {"reason", reason}};
  };
  EXPECT_EQ(outcomes["echo"], (Json{{"status", "resolved"}, {"value", {{"n", "echo"}}}}));
  EXPECT_EQ(outcomes["refuse"], rejected("Argument manquant 'appId' pour la commande refuse"));
  EXPECT_EQ(outcomes["throw"], rejected("Erreur interne: boom"));
  EXPECT_EQ(outcomes["drop"], rejected("Erreur interne: la commande n'a pas répondu"));
  EXPECT_EQ(outcomes["twice"], (Json{{"status", "resolved"}, {"value", "first"}}));
  EXPECT_EQ(outcomes["nope"], rejected("Commande inconnue: nope"));
  EXPECT_EQ(run.report["malformed"],
            R"({"err":"Message invalide: un objet JSON {cmd, args} est attendu"})");
}

TEST(ShellWindow, AClosedWindowEndsTheLoopAndRefusesEvents) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  const PageRun run = run_scenario(
      *shell, "replies",
      [&](std::string_view, const Json&, std::function<void(std::string)> done) -> Result<void> {
        done(ok_wire(nullptr));
        return {};
      });
  ASSERT_EQ(run.exit_code, 0);

  ASSERT_TRUE(shell->close());
  EXPECT_EQ(shell->run_loop(), 0);  // the close ends the loop with 0
  const Context ctx = sink_only(*shell);
  EXPECT_EQ(emit_progress(ctx, "torvane", "Téléchargement...", 10.0f),
            std::unexpected(std::string("Erreur émission événement: la fenêtre est fermée")));
  EXPECT_FALSE(shell->minimize());
}

TEST(ShellWindow, RequestedExitCodeIsTheLoopsResult) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  AppConfig config = app_config(shell_test_page());
  config.automation = false;
  config.window.visible = false;
  ASSERT_TRUE(shell->build(config));
  std::thread([&shell] { shell->request_exit(7); }).join();
  EXPECT_EQ(shell->run_loop(), 7);
}

}  // namespace
}  // namespace meridane::shell
