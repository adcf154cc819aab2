// meridane-invoke: runs one launcher command through the same router as the window, headless.
// Support, scripts and tests drive the native side with it.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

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
    "offers an update, so that an install may go by a patch set.\n";

// Every line on stdout goes through here so events, the exit notice and the result never mix.
class Output {
 public:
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
    out_.line("event " + std::string(event) + " " + payload_json);
    return {};
  }

 private:
  Output& out_;
};

class PrintingExit final : public ExitHandle {
 public:
  explicit PrintingExit(Output& out) : out_(out) {}
  void request_exit(int code) override {
    out_.line("exit " + std::to_string(code));
    std::fflush(stderr);
    std::_Exit(code);
  }

 private:
  Output& out_;
};

int usage_error(std::string_view why) {
  std::cerr << "meridane-invoke: " << why << '\n' << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = run_helper_mode(argc, argv)) return *code;
  ignore_broken_pipes();
  Output out;
  PrintingSink sink(out);
  PrintingExit exit_handle(out);
  Context ctx = default_context(sink, exit_handle);

  bool read_manifest_first = false;
  int i = 1;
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

  Json args = Json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return usage_error("ARGS-JSON must be a JSON object");
  }

  if (read_manifest_first) {
    if (auto read = fetch_remote_versions(ctx); !read)
      std::cerr << "meridane-invoke: manifest: " << read.error() << '\n';
  }
  CommandRuntime runtime;
  const Router router = runtime.router(ctx, command_table());
  std::promise<Reply> reply;
  auto answered = reply.get_future();
  auto queued =
      router.dispatch(command, args, [&reply](Reply r) { reply.set_value(std::move(r)); });
  if (!queued) {
    std::cerr << "meridane-invoke: " << queued.error() << '\n';
    return 2;
  }
  const Reply result = answered.get();
  if (result.outcome) {
    out.line("ok " + result.outcome->dump(-1, ' ', false, Json::error_handler_t::replace));
    runtime.join();
    return 0;
  }
  out.line("err " +
           Json(result.outcome.error()).dump(-1, ' ', false, Json::error_handler_t::replace));
  runtime.join();
  return 1;
}
