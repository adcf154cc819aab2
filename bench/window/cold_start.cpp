// Cold start to first paint, the way meridane-bench measures its own: from the spawn of a fresh
// process to the "painted" line on its standard output. Here the line comes from the probe
// preloaded into each program, so the launcher and the bare window are timed alike.
//
//   window-cold-start PROBE RUNS LABEL PROGRAM [VAR=VALUE]... [LABEL PROGRAM [VAR=VALUE]...]...
//
// VAR=VALUE words after a program are set in its environment alone. Programs take turns run by
// run, so that a busy spell of the machine hits all of them; one unrecorded run each warms the
// page cache first. Every run ends with the whole process tree (WebKit's web and network
// processes included) reaped before the next one starts.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds from spawn to each line the probe wrote: its "stage …" milestones and "painted".
using Timeline = std::map<std::string, double>;

struct Subject {
  std::string label;
  std::string program;
  std::vector<std::string> env;
  std::vector<double> seconds;
  std::map<std::string, std::vector<double>> stages;
};

// Our direct children, orphans of the launched trees included (we are their subreaper).
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    int ppid = 0;
    if (close != nullptr && std::sscanf(close + 2, "%*c %d", &ppid) == 1 && ppid == self) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

// Ends `pid` and everything it started, and waits until all of it is gone.
void end_tree(pid_t pid) {
  ::kill(pid, SIGKILL);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const auto left = children();
    if (left.empty()) return;
    // Helpers get a moment to notice that their parent is gone, then no more.
    if (Clock::now() > deadline - std::chrono::seconds(8)) {
      for (pid_t p : left) ::kill(p, SIGKILL);
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "window-cold-start: %zu processes would not end\n", left.size());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<Timeline> once(const std::string& probe, const Subject& subject) {
  const std::string& program = subject.program;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("LD_PRELOAD=" + probe);
  env_text.insert(env_text.end(), subject.env.begin(), subject.env.end());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    std::fprintf(stderr, "window-cold-start: cannot start %s: %s\n", program.c_str(),
                 std::strerror(spawned));
    return std::nullopt;
  }
  std::string pending;
  Timeline timeline;
  pollfd fd{out[0], POLLIN, 0};
  // A page may report milestones of its own after its first paint (e.g. when its script has
  // taken the screen over): those that come within a second of the paint are kept too.
  auto wait_ms = [&] {
    if (!timeline.contains("painted")) return 30'000;
    const auto painted_at = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timeline.at("painted")));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        painted_at + std::chrono::seconds(1) - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  for (int ms; (ms = wait_ms()) > 0 && poll(&fd, 1, ms) > 0;) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.starts_with("stage ")) line.erase(0, 6);
      timeline.emplace(line, at);
    }
  }
  ::close(out[0]);
  end_tree(pid);
  if (!timeline.contains("painted")) {
    std::fprintf(stderr, "window-cold-start: %s never painted\n", program.c_str());
    return std::nullopt;
  }
  return timeline;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const auto is_assignment = [](const char* word) {
    const char* eq = std::strchr(word, '=');
    return eq != nullptr && eq != word && std::all_of(word, eq, [](char c) {
             return c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
  };
  std::vector<Subject> subjects;
  for (int i = 3; i < argc; ++i) {
    if (is_assignment(argv[i]) && !subjects.empty()) {
      subjects.back().env.emplace_back(argv[i]);
    } else if (i + 1 < argc) {
      subjects.push_back({argv[i], argv[i + 1], {}, {}, {}});
      ++i;
    } else {
      subjects.clear();
      break;
    }
  }
  if (argc < 5 || subjects.empty()) {
    std::fprintf(stderr,
                 "usage: window-cold-start PROBE RUNS LABEL PROGRAM [VAR=VALUE]... "
                 "[LABEL PROGRAM [VAR=VALUE]...]...\n");
    return 2;
  }
  // The dynamic loader takes a preload path as given: relative would mean relative to nothing.
  char* resolved = realpath(argv[1], nullptr);
  if (resolved == nullptr) {
    std::fprintf(stderr, "window-cold-start: no probe at %s\n", argv[1]);
    return 2;
  }
  const std::string probe = resolved;
  std::free(resolved);
  const int runs = std::atoi(argv[2]);
  if (runs < 1) {
    std::fprintf(stderr, "window-cold-start: RUNS must be at least 1\n");
    return 2;
  }
  // WebKit's helpers outlive a killed UI process for a moment; they must come back to us.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  for (auto& s : subjects) {
    if (!once(probe, s)) return 1;
  }
  for (int run = 0; run < runs; ++run) {
    for (auto& s : subjects) {
      auto timeline = once(probe, s);
      if (!timeline) return 1;
      s.seconds.push_back(timeline->at("painted"));
      for (const auto& [stage, at] : *timeline) s.stages[stage].push_back(at);
    }
  }
  for (const auto& s : subjects) {
    std::printf(
        "cold start to first paint, %-8s (%d runs): median %.3f s, min %.3f s, max %.3f s\n",
        s.label.c_str(), runs, percentile(s.seconds, 0.5),
        *std::min_element(s.seconds.begin(), s.seconds.end()),
        *std::max_element(s.seconds.begin(), s.seconds.end()));
  }
  if (subjects.size() >= 2) {
    const double ratio =
        percentile(subjects[0].seconds, 0.5) / percentile(subjects[1].seconds, 0.5);
    std::printf("cold start ratio %s / %s: %.2f (medians); goal <= 1.20: %s\n",
                subjects[0].label.c_str(), subjects[1].label.c_str(), ratio,
                ratio <= 1.20 ? "met" : "MISSED");
  }
  // The same from the probe's "presented": the first frame with text has reached the window.
  if (subjects.size() >= 2) {
    auto presented = [](const Subject& s) {
      auto it = s.stages.find("presented");
      return it == s.stages.end() || it->second.empty() ? 0.0 : percentile(it->second, 0.5);
    };
    if (presented(subjects[0]) > 0 && presented(subjects[1]) > 0) {
      const double shown = presented(subjects[0]) / presented(subjects[1]);
      std::printf(
          "  first frame on screen: %s %.3f s, %s %.3f s, ratio %.2f (medians); goal <= 1.50: %s\n",
          subjects[0].label.c_str(), presented(subjects[0]), subjects[1].label.c_str(),
          presented(subjects[1]), shown, shown <= 1.50 ? "met" : "MISSED");
    }
  }
  // Medians of the milestones, in the order a start passes them.
  for (const auto& s : subjects) {
    std::printf("  %-8s median s from spawn:", s.label.c_str());
    // Any milestone a page reports of its own goes in its place among the probe's.
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [stage, at] : s.stages) order.emplace_back(percentile(at, 0.5), stage);
    std::ranges::sort(order);
    for (const auto& [at, stage] : order) std::printf(" %s %.3f", stage.c_str(), at);
    std::printf("\n");
  }
  std::printf("runs (s):");
  for (const auto& s : subjects) {
    std::printf(" %s", s.label.c_str());
    for (double v : s.seconds) std::printf(" %.3f", v);
  }
  std::printf("\n");
  return 0;
}
