// The headless runner end to end: its stdout protocol and exit codes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "build_config.hpp"
#include "support/https_server.hpp"
#include "support/invoke_child.hpp"
#include "support/temp_dir.hpp"

namespace {

// The code is -1 unless the process ended by a normal exit.
struct InvokeRun {
  std::string out;
  int code;
};

InvokeRun invoke(const std::string& args) {
  // The shell parses this line: the program path is quoted against spaces, while args goes in raw,
  // so each case quotes its own JSON to keep it one argument. Standard error is dropped, leaving
  // only the protocol on the pipe.
  const std::string cmd = std::string("'") + MERIDANE_INVOKE_PATH + "' " + args + " 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  InvokeRun run{"", -1};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.out.append(buf.data(), n);
  // The exit status is known only once the pipe is closed, so the output is read to its end first.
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
  // Code 0 goes with an ok line, 1 with an err line, and 2 with nothing on stdout, for a call that
  // is itself malformed. So an unknown appId value gives 1, but a missing appId gives 2. An app
  // that is not installed is still an ok answer, with null path and version.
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
  // The failed download gives the run a known answer to reach: the 410 status and the served body
  // "gone" both reappear in the final err line.
  const auto run = meridane::test::run_invoke(
      {"--service-base", server.base_url(), "--ca-file",
       meridane::test::HttpsServer::ca_file().string(), "install_app",
       R"({"appId":"torvane","url":")" + server.base_url() + R"(/downloads/torvane/macos"})"},
      {.env = {{"TMPDIR", dir.path().string()}}, .err = meridane::test::ChildStderr::BrokenPipe});
  // A write to a pipe with no reader raises SIGPIPE, which kills a process by default; zero here
  // means no signal ended the run.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.ends_with("err \"Téléchargement échoué (HTTP 410 Gone) — gone\"\n"))
      << run.out;
}

// A script stops the install it runs as the page does: a line "cancel" on standard input, or
// SIGINT, once the download has begun. A download that never ends would otherwise hold it.
TEST(Invoke, AScriptStopsTheInstallItRuns) {
  // The 14 bytes are two lines of 7, so cancel must be found behind another line that arrives in
  // the same write.
  const std::pair<const char*, std::function<void(pid_t, int)>> stops[] = {
      {"cancel on standard input",
       [](pid_t, int input) { EXPECT_EQ(::write(input, "status\ncancel\n", 14), 14); }},
      {"SIGINT", [](pid_t pid, int) { ::kill(pid, SIGINT); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    meridane::test::HttpsServer server;
    meridane::test::TempDir dir;
    server.trickle("/downloads/torvane/macos", std::string(4096, 'z'),
                   std::chrono::milliseconds(100));
    bool stopped = false;
    const auto run = meridane::test::run_invoke(
        {"--service-base", server.base_url(), "--ca-file",
         meridane::test::HttpsServer::ca_file().string(), "--applications-dir",
         (dir / "Applications").string(), "install_app",
         R"({"appId":"torvane","url":")" + server.base_url() + R"(/downloads/torvane/macos"})"},
        {.env = {{"TMPDIR", dir.path().string()}},
         .on_output = [&](const std::string& out, pid_t pid, int input) {
           // The hook can run again on later output, so the flag lets the stop go out once, and
           // not before the download text has appeared.
           if (stopped || out.find("Téléchargement...") == std::string::npos) return;
           stopped = true;
           stop(pid, input);
         }});
    // Without this, a run that failed before downloading would be harder to tell from one that was
    // stopped.
    EXPECT_TRUE(stopped);
    // Even after SIGINT the runner must exit by itself, with code 1 and its err line, not die from
    // the signal.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.out.ends_with("err \"Téléchargement annulé.\"\n")) << run.out;
  }
}

}  // namespace
