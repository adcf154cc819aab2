// meridane-invoke: runs one launcher command through the same router as the window, headless.
// Support, scripts and tests drive the native side with it.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/commands.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/router.hpp"
#include "product/context.hpp"
#include "product/feed.hpp"

namespace {

using namespace meridane;

constexpr std::string_view kUsage =
    "usage: meridane-invoke [--service-base URL] [--applications-dir DIR] [--ca-file FILE]\n"
    "                       [--lsregister PATH] [--executable PATH] [--read-manifest-first]\n"
    "                       COMMAND [ARGS-JSON]\n"
    "--read-manifest-first reads the manifest before the command, as the page does before it\n"
    "offers an update, so that an install may go by a patch set.\n"
    "While install_app or update_launcher runs, SIGINT or a line \"cancel\" on standard input\n"
    "stops it as the page's stop does (cancel_install).\n";

// Every line on stdout goes through here so events, the exit notice and the result never mix.
class Output {
 public:
  // Flushed line by line because stdout is block-buffered on a pipe, where a script would
  // otherwise see events late.
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class PrintingSink final : public EventSink {
 public:
  explicit PrintingSink(Output& out) : out_(out) {}
  Result<void> emit(std::string_view event, std::string payload_json) override {
    // The payload is printed as it comes, so it must hold no line break for the event to stay on
    // one line.
    out_.line("event " + std::string(event) + " " + payload_json);
    return {};
  }

 private:
  Output& out_;
};

class PrintingExit final : public ExitHandle {
 public:
  explicit PrintingExit(Output& out) : out_(out) {}
  // Ends the process from whichever thread asks, so main prints no "ok" or "err" line after it.
  // _Exit runs no destructors and flushes no streams: line() has already flushed stdout, and
  // stderr is flushed here.
  void request_exit(int code) override {
    out_.line("exit " + std::to_string(code));
    std::fflush(stderr);
    std::_Exit(code);
  }

 private:
  Output& out_;
};

// The subject whose download a stop ends, for the commands that download.
std::optional<std::string> stoppable_subject(const std::string& command, const Json& args) {
  if (command == "update_launcher") return "launcher";
  if (command != "install_app") return std::nullopt;
  const auto id = args.find("appId");
  // Without a string appId there is nothing to name in cancel_install, so no listener is made; the
  // command is still dispatched and answers for its own arguments.
  if (id == args.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

int g_interrupt_pipe = -1;

// Runs as a signal handler, so it does no more than write one byte, which is async-signal-safe,
// and leaves the dispatch to the listener's thread. errno is put back because the interrupted code
// may be about to read it.
void on_interrupt(int) {
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = ::write(g_interrupt_pipe, "i", 1);
  errno = saved;
}

// Turns SIGINT and a line "cancel" on standard input into cancel_install for the running command,
// so that a script stops an install as the page does, until the command has answered.
class StopListener {
 public:
  StopListener(const Router& router, std::string subject) : router_(router) {
    // If either pipe fails, no handler is installed and no thread starts: the command runs without
    // a stop, and the destructor closes whatever was opened.
    if (::pipe(interrupts_.data()) != 0 || ::pipe(done_.data()) != 0) return;
    // Set before the handler is installed, which writes to this descriptor.
    g_interrupt_pipe = interrupts_[1];
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    thread_ = std::thread([this, subject = std::move(subject)] { listen(subject); });
  }
  StopListener(const StopListener&) = delete;
  StopListener& operator=(const StopListener&) = delete;
  ~StopListener() {
    if (thread_.joinable()) {
      // Wakes the thread from its endless poll; without this byte the join would wait forever.
      [[maybe_unused]] const ssize_t n = ::write(done_[1], "d", 1);
      thread_.join();
    }
    ::signal(SIGINT, SIG_DFL);
    // Closed last: the thread that polls them has ended and SIGINT no longer leads to the handler
    // that writes to one.
    for (const int fd : {interrupts_[0], interrupts_[1], done_[0], done_[1]})
      if (fd >= 0) ::close(fd);
  }

 private:
  // Waits on three sources at once: the end of the command, SIGINT passed on through a pipe, and
  // standard input. Input may arrive in pieces, so `typed` keeps an unfinished line between reads.
  void listen(const std::string& subject) {
    std::string typed;
    bool reading = true;
    for (;;) {
      // poll skips an entry whose descriptor is -1, which is how standard input is left out after
      // it ends; otherwise its end-of-file would wake the loop again and again.
      std::array<pollfd, 3> fds{{{done_[0], POLLIN, 0},
                                 {interrupts_[0], POLLIN, 0},
                                 {reading ? STDIN_FILENO : -1, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so once the command has answered a stop that arrives together with the end
      // is dropped.
      if (fds[0].revents != 0) return;
      bool stop = false;
      char buf[256];
      // One read takes up to 256 waiting bytes, so several quick interrupts become a single stop.
      if (fds[1].revents != 0 && ::read(interrupts_[0], buf, sizeof buf) > 0) stop = true;
      if (fds[2].revents != 0) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) reading = false;  // no more input: only the signal can stop it now
        if (n > 0) typed.append(buf, static_cast<std::size_t>(n));
        // Takes off each complete line. If "can" and then "cel\nfoo" arrive, the newline is found
        // at 6, "cancel" matches, and "foo" stays for the next read. The match is exact, so "
        // cancel" does nothing.
        for (std::size_t end; (end = typed.find('\n')) != std::string::npos;) {
          stop = stop || typed.substr(0, end) == "cancel";
          typed.erase(0, end + 1);
        }
        if (typed.size() > 4096) typed.clear();  // no line this long is a command
      }
      // The answer to the stop is ignored; what main prints is the reply of the command itself.
      if (stop) (void)router_.dispatch("cancel_install", Json{{"appId", subject}}, [](Reply) {});
    }
  }

  const Router& router_;
  std::array<int, 2> interrupts_{-1, -1};
  std::array<int, 2> done_{-1, -1};
  std::thread thread_;
};

int usage_error(std::string_view why) {
  std::cerr << "meridane-invoke: " << why << '\n' << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = run_helper_mode(argc, argv)) return *code;
  ignore_broken_pipes();
  // Declared before the sink and the exit handle, which keep references to it.
  Output out;
  PrintingSink sink(out);
  PrintingExit exit_handle(out);
  Context ctx = default_context(sink, exit_handle);

  bool read_manifest_first = false;
  int i = 1;
  // Options must precede COMMAND, as the first word without "--" ends the loop. With
  // `--service-base URL install_app`, it stops at i = 3. An option given twice keeps its last
  // value.
  for (; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (!opt.starts_with("--")) break;
    if (opt == "--read-manifest-first") {
      read_manifest_first = true;
      continue;
    }
    if (i + 1 >= argc) return usage_error("option " + std::string(opt) + " needs a value");
    const std::string value = argv[++i];
    if (opt == "--service-base") {
      ctx.service_base = value;
    } else if (opt == "--applications-dir") {
      ctx.applications_dir = value;
    } else if (opt == "--ca-file") {
      ctx.http.ca_file = value;
    } else if (opt == "--lsregister") {
      ctx.lsregister_path = value;
    } else if (opt == "--executable") {
      ctx.executable_path = std::filesystem::path(value);
    } else {
      return usage_error("unknown option " + std::string(opt));
    }
  }
  if (i >= argc) return usage_error("missing COMMAND");
  const std::string command = argv[i++];
  const std::string args_text = i < argc ? argv[i++] : "{}";
  if (i < argc) return usage_error("too many arguments");

  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  Json args = Json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return usage_error("ARGS-JSON must be a JSON object");
  }

  // Comes after the options, which set where and how ctx connects. A failure is only reported, and
  // the command still runs.
  if (read_manifest_first) {
    if (auto read = fetch_remote_versions(ctx); !read)
      std::cerr << "meridane-invoke: manifest: " << read.error() << '\n';
  }
  CommandRuntime runtime;
  const Router router = runtime.router(ctx, command_table());
  std::promise<Reply> reply;
  auto answered = reply.get_future();
  // Declared after the router it refers to, so that it is destroyed first, also on the early
  // return below.
  std::optional<StopListener> listener;
  if (const auto subject = stoppable_subject(command, args)) listener.emplace(router, *subject);
  // The callback holds `reply` by reference and may run once, since a second set_value would
  // throw. Main waits on the future below.
  auto queued =
      router.dispatch(command, args, [&reply](Reply r) { reply.set_value(std::move(r)); });
  // A command that could not be queued exits with 2, like a usage error, while one that ran and
  // failed exits with 1.
  if (!queued) {
    std::cerr << "meridane-invoke: " << queued.error() << '\n';
    return 2;
  }
  const Reply result = answered.get();
  // Ends the listener before the runtime is joined, so no cancel_install is dispatched from here
  // on.
  listener.reset();
  if (result.outcome) {
    // An indent of -1 keeps the result on one line, with line breaks inside strings escaped. The
    // replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
    out.line("ok " + result.outcome->dump(-1, ' ', false, Json::error_handler_t::replace));
    runtime.join();
    return 0;
  }
  // Goes through Json for the same escaping, so an error with line breaks still takes one line.
  out.line("err " +
           Json(result.outcome.error()).dump(-1, ' ', false, Json::error_handler_t::replace));
  runtime.join();
  return 1;
}
