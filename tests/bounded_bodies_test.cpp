// What a server can make the launcher hold in memory: an error page, a manifest or an archive of
// any size leaves the headless runner's peak memory where a small one leaves it, and the message
// the page would show stays short.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "support/https_server.hpp"
#include "support/invoke_child.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using test::HttpsServer;

constexpr std::uint64_t kHuge = std::uint64_t{64} << 20;
constexpr long kAllowedGrowthKib = 24 * 1024;

struct Case {
  const char* name;
  const char* path;
  HttpsServer::Reply reply;
  std::string command;
  std::string answer_prefix;  // of the runner's last line, for the huge body
};

TEST(BoundedBodies, PeakMemoryDoesNotFollowTheBodySize) {
  test::TempDir dir;
  HttpsServer server;
  const std::filesystem::path huge = dir / "huge", small = dir / "small";
  test::write_file(small, std::string(1000, 'x'));
  test::write_file(huge, "");
  std::filesystem::resize_file(huge, kHuge);  // sparse: costs no disk
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "Applications");

  const std::string archive = "/downloads/torvane/macos";
  const std::string install =
      R"({"appId":"torvane","url":")" + server.base_url() + archive + R"("})";
  const Case cases[] = {
      {"error page",
       "/downloads/torvane/macos",
       {.status = 404, .content_type = "text/html"},
       "install_app",
       R"(err "Téléchargement échoué (HTTP 404 Not Found) — )"},
      {"manifest without length",
       "/downloads/version.json",
       {.content_type = "application/json", .framing = HttpsServer::Framing::Chunked},
       "check_updates",
       R"(err "Lecture échouée: )"},
      {"manifest with length",
       "/downloads/version.json",
       {.content_type = "application/json"},
       "check_updates",
       R"(err "Lecture échouée: )"},
      // Streamed to disk whole, then refused by unzip: its size never reaches memory.
      {"archive", "/downloads/torvane/macos", {}, "install_app", R"(err "Extraction échouée)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args{"--service-base",
                                        server.base_url(),
                                        "--ca-file",
                                        HttpsServer::ca_file().string(),
                                        "--applications-dir",
                                        (dir / "Applications").string(),
                                        c.command,
                                        c.command == "install_app" ? install : "{}"};
    const test::InvokeOptions options{.env = {{"TMPDIR", (dir / "tmp").string()}}};
    server.serve_file(c.path, small, c.reply);
    const test::InvokeResult base = test::run_invoke(args, options);
    server.serve_file(c.path, huge, c.reply);
    const test::InvokeResult big = test::run_invoke(args, options);

    ASSERT_EQ(big.exit_code, 1) << big.out;
    const std::string last = big.out.substr(big.out.rfind('\n', big.out.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with(c.answer_prefix)) << last.substr(0, 300);
    const std::string message = Json::parse(last.substr(4)).get<std::string>();
    EXPECT_LT(message.size(), 4096u);
    EXPECT_LT(big.peak_kib - base.peak_kib, kAllowedGrowthKib)
        << "small body: " << base.peak_kib << " KiB, huge body: " << big.peak_kib << " KiB";
  }
}

}  // namespace
}  // namespace meridane
