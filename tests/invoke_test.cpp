// The headless runner end to end: its stdout protocol and exit codes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "build_config.hpp"
#include "support/https_server.hpp"
#include "support/invoke_child.hpp"
#include "support/temp_dir.hpp"

namespace {

struct InvokeRun {
  std::string out;
  int code;
};

InvokeRun invoke(const std::string& args) {
  const std::string cmd = std::string("'") + MERIDANE_INVOKE_PATH + "' " + args + " 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  InvokeRun run{"", -1};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Invoke, ProtocolAndExitCodes) {
  struct Case {
    std::string args;
    std::string out;
    int code;
  };
  const Case cases[] = {
      {"get_platform", "ok \"macos\"\n", 0},
      {"get_current_version '{}'", "ok \"" + std::string(meridane::build::kVersion) + "\"\n", 0},
      {"get_app_status '{\"appId\":\"launcher\"}'", "err \"Unknown app_id: launcher\"\n", 1},
      {"--applications-dir /nonexistent get_app_status '{\"appId\":\"torvane\"}'",
       "ok {\"installed\":false,\"path\":null,\"version\":null}\n", 0},
      {"Get_platform", "", 2},
      {"get_app_status '{}'", "", 2},
      {"get_platform 'not json'", "", 2},
      {"--bogus x get_platform", "", 2},
  };
  for (const Case& c : cases) {
    const InvokeRun r = invoke(c.args);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.code, c.code) << c.args;
  }
}

// Standard error is a pipe whose reader has gone: every log line of the install fails to be
// written, and the command still runs to its answer.
TEST(Invoke, AStandardErrorNobodyReadsStopsNothing) {
  meridane::test::HttpsServer server;
  meridane::test::TempDir dir;
  server.serve_bytes("/downloads/torvane/macos", "gone", {.status = 410});
  const auto run = meridane::test::run_invoke(
      {"--service-base", server.base_url(), "--ca-file",
       meridane::test::HttpsServer::ca_file().string(), "install_app",
       R"({"appId":"torvane","url":")" + server.base_url() + R"(/downloads/torvane/macos"})"},
      {.env = {{"TMPDIR", dir.path().string()}}, .err = meridane::test::ChildStderr::BrokenPipe});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.ends_with("err \"Téléchargement échoué (HTTP 410 Gone) — gone\"\n"))
      << run.out;
}

}  // namespace
