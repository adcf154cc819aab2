// meridane-bench: the window shell's figures on this machine.
//
//   meridane-bench [--cold-runs N] [--rounds N] [--events N]
//
// Cold start: exec of a fresh process to the page's first animation frame, the page served from
// memory as the launcher serves its own. IPC: the round trip of a command through the real
// transport, router and worker pool, timed natively between consecutive arrivals of a page that
// sends its next call as soon as the previous answer is back. Events: install-progress events
// emitted by a worker as fast as it can, until the page has counted them all.
// Needs a display (run it under Xvfb when there is none).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/command.hpp"
#include "core/pool.hpp"
#include "core/router.hpp"
#include "install/progress.hpp"
#include "shell/shell.hpp"

extern char** environ;

namespace meridane::shell {
EmbeddedPage bench_page();
}

namespace {

using namespace meridane;
using Clock = std::chrono::steady_clock;

// Packs a value as a successful reply in the text form that the done callbacks take.
std::string ok(Json value) { return Reply{std::move(value)}.to_wire(); }

// Returns 1 so that callers can report and leave in one statement.
int die(const std::string& why) {
  std::fprintf(stderr, "meridane-bench: %s\n", why.c_str());
  return 1;
}

Result<std::unique_ptr<shell::Shell>> open_shell() {
  auto created = shell::create_shell();
  if (!created) return fail(created.error());
  return created;
}

shell::AppConfig bench_config() {
  shell::AppConfig config = shell::app_config(shell::bench_page());
  config.automation = false;
  return config;
}

// The child of a cold-start run: says "painted" on stdout at the first animation frame.
int first_paint_child() {
  auto app = open_shell();
  if (!app) return die(app.error());
  shell::Shell& s = **app;
  s.set_command_handler([&s](std::string_view name, const Json&,
                             std::function<void(std::string)> done) -> Result<void> {
    if (name == "bench_mode") {
      done(ok("first-paint"));
    } else if (name == "painted") {
      std::fputs("painted\n", stdout);
      // stdout is a pipe in this child and therefore fully buffered. Without the flush the line
      // would not reach the parent at this moment, and _Exit below would drop it.
      std::fflush(stdout);
      done(ok(nullptr));
      s.request_exit(0);
    } else {
      return fail("Commande inconnue: " + std::string(name));
    }
    return {};
  });
  if (auto built = s.build(bench_config()); !built) return die(built.error());
  // _Exit ends the process with the loop's status, without running destructors or exit handlers.
  std::_Exit(s.run_loop());
}

// Seconds from spawn to the child's "painted", or an error.
Result<double> cold_start_once(const std::string& self) {
  int out[2];
  // Both ends close by themselves when the child execs. The copy that adddup2 puts on stdout does
  // not inherit the flag, so it is the only end the child keeps.
  if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--first-paint"),
                          nullptr};
  // Taken just before the spawn so that process creation and exec count as part of the start.
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed right after this. While it stayed open, read could not report
  // end of file if the child died without painting.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return fail("spawn failed");
  }
  std::string seen;
  Result<double> result = fail("the child never painted");
  pollfd fd{out[0], POLLIN, 0};
  // The 30 seconds apply to each wait. A timeout, an error or end of file leaves the loop with the
  // initial error still in result.
  while (poll(&fd, 1, 30'000) > 0) {
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    // The line may arrive in pieces, so the search runs over all the text so far: "pain" followed
    // by "ted\n" is still found.
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("painted\n") != std::string::npos) {
      result = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  // The child may be exiting on its own by now or may hang, and the kill covers both. Its pid
  // cannot be reused before waitpid reaps it, so the signal cannot hit another process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

// Does no work, so the round trip holds only the cost of getting the call there and the answer
// back.
Result<Json> get_nothing(const Context&, const Args&) { return Json(nullptr); }

struct InProcessFigures {
  std::vector<double> round_trips_ms;
  double events_seconds = 0;
  int batches = 0;
};

Result<InProcessFigures> in_process(int warmup, int rounds, int events) {
  auto app = open_shell();
  if (!app) return fail(app.error());
  shell::Shell& s = **app;

  static const std::vector<Command> table{{"bench_echo", {}, get_nothing}};
  WorkerPool pool(4);
  const Context ctx = default_context(s, s);
  const Router router(ctx, table, pool.poster());

  InProcessFigures figures;
  std::vector<Clock::time_point> arrivals;
  // One more arrival than intervals is needed. Reserving up front keeps reallocation out of the
  // timed calls.
  arrivals.reserve(static_cast<std::size_t>(warmup + rounds + 1));
  Clock::time_point events_start;
  std::thread producer;  // joined once the loop has ended

  s.set_command_handler([&](std::string_view name, const Json& args,
                            std::function<void(std::string)> done) -> Result<void> {
    if (name == "bench_echo") {
      // The time is taken before the dispatch, so an interval runs from one arrival to the next
      // and covers the whole answer and the following call.
      arrivals.push_back(Clock::now());
      return router.dispatch(name, args, [done = std::move(done)](Reply r) { done(r.to_wire()); });
    }
    if (name == "bench_mode") {
      done(ok("in-process"));
    } else if (name == "roundtrip_plan") {
      done(ok(Json{{"warmup", warmup}, {"rounds", rounds}}));
    } else if (name == "start_events") {
      done(ok(events));
      events_start = Clock::now();
      // A thread of its own leaves the handler free to return to the loop while events are
      // produced. The percentage cycles from 0 to 79, and the first failed emit stops the
      // producer.
      producer = std::thread([&s, events] {
        Context sink;
        sink.events = &s;
        for (int i = 0; i < events; ++i) {
          if (!emit_progress(sink, "torvane", "Téléchargement...", static_cast<float>(i % 80)))
            return;
        }
      });
    } else if (name == "events_done") {
      // The clock stops when the page's own message arrives, so the figure includes delivery to
      // the page and not just emission.
      figures.events_seconds = std::chrono::duration<double>(Clock::now() - events_start).count();
      figures.batches = args.value("batches", 0);
      done(ok(nullptr));
      s.request_exit(0);
    } else {
      return fail("Commande inconnue: " + std::string(name));
    }
    return {};
  });
  if (auto built = s.build(bench_config()); !built) return fail(built.error());
  // If the page never reports back, this ends the loop with status 124, which the check after
  // run_loop turns into an error.
  std::thread watchdog([&s] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    s.request_exit(124);
  });
  watchdog.detach();  // the process ends right after the figures are printed
  const int loop_status = s.run_loop();
  // The producer uses s by reference, and destroying a joinable std::thread would terminate the
  // process, so it must finish before this function returns.
  if (producer.joinable()) producer.join();
  if (loop_status != 0) return fail("the page did not finish in time");
  // Starts past the warm-up. With 100 warm-up calls and 2000 rounds, arrivals 0 to 2100 give the
  // intervals that end at 101 to 2100, which is 2000 figures.
  for (std::size_t i = static_cast<std::size_t>(warmup) + 1; i < arrivals.size(); ++i) {
    figures.round_trips_ms.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  return figures;
}

// Picks the nearest rank without interpolating: for 2000 values and p = 0.99, 0.99 * 1999 + 0.5 is
// 1979.51, so index 1979. values must not be empty, since size() - 1 would wrap; main checks this
// before calling.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int cold_runs = 5;
  int rounds = 2000;
  int events = 200'000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // cold_start_once starts this same executable with this flag, and the child leaves here before
    // any measuring.
    if (arg == "--first-paint") return first_paint_child();
    if (i + 1 < argc && (arg == "--cold-runs" || arg == "--rounds" || arg == "--events")) {
      // An option without a value falls through to the usage text. atoi gives 0 for text that is
      // no number, and 0 cold runs skip that part.
      const int value = std::atoi(argv[++i]);
      (arg == "--cold-runs" ? cold_runs : arg == "--rounds" ? rounds : events) = value;
      continue;
    }
    std::fprintf(stderr, "usage: meridane-bench [--cold-runs N] [--rounds N] [--events N]\n");
    return 2;
  }
  // posix_spawn does not search PATH, so the child needs a real path and not whatever argv[0]
  // says.
  auto self = platform_executable_path();
  if (!self) return die("cannot find myself: " + self.error());

  if (cold_runs > 0) {
    std::vector<double> starts;
    for (int i = 0; i < cold_runs; ++i) {
      auto took = cold_start_once(self->string());
      if (!took) return die(took.error());
      starts.push_back(*took);
    }
    std::printf(
        "cold start to first animation frame (%d runs): median %.3f s, min %.3f s, max %.3f s\n",
        cold_runs, percentile(starts, 0.5), *std::min_element(starts.begin(), starts.end()),
        *std::max_element(starts.begin(), starts.end()));
    std::fflush(stdout);
  }

  auto figures = in_process(100, rounds, events);
  if (!figures) return die(figures.error());
  if (!figures->round_trips_ms.empty()) {
    std::printf(
        "IPC round trip (%zu calls through the router and its workers): p50 %.3f ms, "
        "p99 %.3f ms, max %.3f ms\n",
        figures->round_trips_ms.size(), percentile(figures->round_trips_ms, 0.5),
        percentile(figures->round_trips_ms, 0.99), percentile(figures->round_trips_ms, 1.0));
  }
  std::printf("events: %d install-progress events in %.3f s = %.0f/s, in %d evaluations\n", events,
              figures->events_seconds, events / figures->events_seconds, figures->batches);
  // _Exit does not flush stdio, so it is done by hand. Leaving this way also avoids static
  // destruction while the detached watchdog still sleeps.
  std::fflush(nullptr);
  std::_Exit(0);
}
