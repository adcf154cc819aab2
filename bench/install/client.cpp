// install_app as the launcher runs it, with its events timed instead of shown.
//   meridane-bench-install-client SERVICE_BASE URL CA_FILE APPLICATIONS_DIR TEMP_DIR SHA256
// Prints, in seconds since the start: the end of the download and its check ("Extraction..."),
// the end of unzip ("Finalisation...") and the end of the command ("completed").

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "install/install.hpp"

namespace {

using namespace meridane;
using Clock = std::chrono::steady_clock;

class TimingSink final : public EventSink {
 public:
  explicit TimingSink(Clock::time_point start) : start_(start) {}
  Result<void> emit(std::string_view, std::string payload_json) override {
    ++count_;
    for (const char* stage : {"Extraction...", "Finalisation...", "completed"}) {
      if (payload_json.find(stage) != std::string::npos)
        stages_[stage] = std::chrono::duration<double>(Clock::now() - start_).count();
    }
    return {};
  }
  double at(const char* stage) const { return stages_.count(stage) ? stages_.at(stage) : -1; }
  std::size_t count() const { return count_; }

 private:
  Clock::time_point start_;
  std::map<std::string, double> stages_;
  std::size_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s SERVICE_BASE URL CA_FILE APPLICATIONS_DIR TEMP_DIR SHA256\n",
                 argv[0]);
    return 2;
  }
  const auto start = Clock::now();
  TimingSink sink(start);
  Context ctx;
  ctx.service_base = argv[1];
  ctx.http.ca_file = argv[3];
  ctx.applications_dir = argv[4];
  ctx.temp_dir = argv[5];
  ctx.events = &sink;
  ctx.processes = &system_process_runner();
  Args args;
  args.set("appId", "torvane");
  args.set("url", argv[2]);
  args.set("expectedSha256", argv[6]);
  args.set("version", "1.0");
  const auto result = install_app(ctx, args);
  if (!result) {
    std::fprintf(stderr, "client: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%.3f %.3f %.3f %zu\n", sink.at("Extraction..."), sink.at("Finalisation..."),
              sink.at("completed"), sink.count());
  return 0;
}
