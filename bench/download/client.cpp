// download_archive as the launcher runs it, with its events counted instead of shown.
//   meridane-bench-download-client URL CA_FILE TARGET SHA256 [CHUNK_BYTES]
// Prints the number of events.

#include <cstdio>
#include <string>

#include "install/download.hpp"

namespace {

using namespace meridane;

class CountingSink final : public EventSink {
 public:
  // Returns success whatever the payload, so counting an event never hands the download an error.
  Result<void> emit(std::string_view, std::string payload_json) override {
    ++count_;
    bytes_ += payload_json.size();
    return {};
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The program name counts too: four required arguments make argc 5, and CHUNK_BYTES makes it 6.
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s URL CA_FILE TARGET SHA256 [CHUNK_BYTES]\n", argv[0]);
    return 2;
  }
  CountingSink sink;
  Context ctx;
  ctx.http.ca_file = argv[2];
  // ctx keeps a plain pointer, so the sink is declared first and outlives it.
  ctx.events = &sink;
  DownloadRequest request{.app_id = "torvane",
                          .url = argv[1],
                          .target = argv[3],
                          .expected_sha256 = std::string(argv[4]),
                          .log_tag = "install_app",
                          .log_requests = false};
  // Without CHUNK_BYTES the request keeps its own default chunk size.
  if (argc == 6) request.chunk_bytes = std::stoul(argv[5]);
  const auto result = download_archive(ctx, request);
  // The bench compares no digest for this client and relies on its success, so a failed download
  // must exit nonzero.
  if (!result) {
    std::fprintf(stderr, "client: %s\n", result.error().c_str());
    return 1;
  }
  // The bench prints this output in front of "events" in its table, so stdout carries only the
  // count.
  std::printf("%zu\n", sink.count());
  return 0;
}
