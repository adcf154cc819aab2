// An update as the launcher runs it, with its events timed instead of shown.
//   meridane-bench-delta-client MODE SERVICE_BASE URL CA_FILE APPLICATIONS_DIR TEMP_DIR SHA256
//                               VERSION
// MODE "delta" reads the manifest first, as the page does before it offers the update, so that
// install_app may go by the patch set; "full" does not, so install_app fetches the archive.
// Prints, in seconds since the start: the end of the manifest read (0 for "full") and the end of
// the command, the number of events, and the peak RSS of this process in MiB. The peak comes from
// /proc/self/status (VmHWM, the high-water mark of this program's own memory) rather than from
// wait4 in the parent: posix_spawn starts the child in the parent's memory, and Linux carries the
// parent's high-water mark into the child's ru_maxrss at exec, so the publisher's work done by the
// bench beforehand would show as the client's.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "install/install.hpp"
#include "product/feed.hpp"

namespace {

using namespace meridane;
using Clock = std::chrono::steady_clock;

class TimingSink final : public EventSink {
 public:
  explicit TimingSink(Clock::time_point start) : start_(start) {}
  Result<void> emit(std::string_view, std::string payload_json) override {
    ++count_;
    if (payload_json.find("completed") != std::string::npos)
      completed_ = std::chrono::duration<double>(Clock::now() - start_).count();
    return {};
  }
  double completed() const { return completed_; }
  std::size_t count() const { return count_; }

 private:
  Clock::time_point start_;
  double completed_ = -1;
  std::size_t count_ = 0;
};

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // in kB
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9 || (std::string(argv[1]) != "delta" && std::string(argv[1]) != "full")) {
    std::fprintf(stderr,
                 "usage: %s delta|full SERVICE_BASE URL CA_FILE APPLICATIONS_DIR TEMP_DIR SHA256 "
                 "VERSION\n",
                 argv[0]);
    return 2;
  }
  const auto start = Clock::now();
  TimingSink sink(start);
  Context ctx;
  ctx.service_base = argv[2];
  ctx.http.ca_file = argv[4];
  ctx.applications_dir = argv[5];
  ctx.temp_dir = argv[6];
  ctx.events = &sink;
  ctx.processes = &system_process_runner();
  double manifest_read = 0;
  if (std::string(argv[1]) == "delta") {
    const auto versions = fetch_remote_versions(ctx);
    if (!versions) {
      std::fprintf(stderr, "client: %s\n", versions.error().c_str());
      return 1;
    }
    manifest_read = std::chrono::duration<double>(Clock::now() - start).count();
  }
  Args args;
  args.set("appId", "torvane");
  args.set("url", argv[3]);
  args.set("expectedSha256", argv[7]);
  args.set("version", argv[8]);
  const auto result = install_app(ctx, args);
  if (!result) {
    std::fprintf(stderr, "client: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%.3f %.3f %zu %.1f\n", manifest_read, sink.completed(), sink.count(),
              peak_rss_mib());
  return 0;
}
