// The child-process runner: what a child gets, what comes back, and detached starts.

#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using namespace std::chrono_literals;

const ProcessRunner& runner() { return system_process_runner(); }

ProcessSpec shell(std::string script) {
  return {"/bin/sh", {"-c", std::move(script)}, Stdio::Null, Stdio::Capture, Stdio::Capture};
}

TEST(ProcessRunner, StatusAndCapturedStreams) {
  struct Case {
    std::string script;
    bool success;
    std::string status;
  };
  const Case cases[] = {
      {"exit 0", true, "exit status: 0"},
      {"exit 3", false, "exit status: 3"},
      {"kill -9 $$", false, "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    auto outcome = runner().run(shell(c.script));
    ASSERT_TRUE(outcome) << c.script;
    EXPECT_EQ(outcome->success, c.success) << c.script;
    EXPECT_EQ(outcome->status, c.status) << c.script;
  }

  // Both streams are read together: a child that fills one pipe while the other is being read
  // must not stall. Standard input is the null device, so `cat` ends at once.
  auto big = runner().run(
      shell("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; cat; printf tail"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000004u);
  EXPECT_EQ(big->err.size(), 700000u);
  EXPECT_TRUE(big->out.ends_with("tail"));
}

TEST(ProcessRunner, LookupAndStartFailure) {
  test::TempDir dir;
  test::FakeTools tools(dir / "bin");
  tools.add("meridane-probe", "echo found");
  test::PathGuard path({tools.dir()});

  ProcessSpec by_name{"meridane-probe", {"a b", "$HOME"}, Stdio::Null, Stdio::Capture};
  auto found = runner().run(by_name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->out, "found\n");
  // Arguments reach the child as they are: no shell splits or expands them.
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"meridane-probe a b $HOME"});

  // A name with a slash is a path, never searched for.
  auto relative = runner().run({"bin/meridane-probe", {}, Stdio::Null, Stdio::Capture});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "No such file or directory");
  EXPECT_EQ(runner().run({(tools.dir() / "meridane-probe").string(), {}})->success, true);

  EXPECT_EQ(runner().run({"meridane-no-such-tool", {}}).error(), "No such file or directory");
  EXPECT_EQ(runner().spawn_detached({"meridane-no-such-tool", {}}).error(),
            "No such file or directory");
}

// Whatever the spawning thread blocks or the process ignores, and whatever descriptors it holds
// open, the child starts with default signals and only its three standard streams.
TEST(ProcessRunner, ChildStartsClean) {
  struct sigaction ignore {
  }, saved_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 97), 97);

  auto outcome = runner().run(
      shell("grep -E '^Sig(Blk|Ign):' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"));

  ::close(97);
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);

  ASSERT_TRUE(outcome);
  EXPECT_NE(outcome->out.find("SigBlk:\t0000000000000000"), std::string::npos) << outcome->out;
  // glibc keeps its two internal real-time signals ignored; no classic signal may be.
  const auto ign = outcome->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const auto ignored = std::stoull(outcome->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << outcome->out;
  // `ls` itself holds one descriptor on the folder it lists.
  EXPECT_TRUE(outcome->out.ends_with("0 1 2 3 ")) << outcome->out;
}

TEST(ProcessRunner, DetachedChildHasItsOwnSessionAndIsNotAwaited) {
  test::TempDir dir;
  const auto report = dir / "report";
  const auto release = dir / "release";
  const auto start = std::chrono::steady_clock::now();
  // Field 6 of /proc/PID/stat is the session id.
  auto started = runner().spawn_detached(
      {"/bin/sh",
       {"-c",
        "until [ -e \"$1\" ]; do sleep 0.05; done; echo $$ $(cut -d' ' -f6 /proc/$$/stat) "
        "> \"$2.tmp\"; mv \"$2.tmp\" \"$2\"",
        "sh", release.string(), report.string()},
       Stdio::Null,
       Stdio::Null,
       Stdio::Null});
  ASSERT_TRUE(started);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  test::write_file(release, "");
  for (int i = 0; i < 200 && !std::filesystem::exists(report); ++i)
    std::this_thread::sleep_for(25ms);
  std::ifstream in(report);
  long pid = 0, sid = -1;
  in >> pid >> sid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, sid);
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
}

}  // namespace
}  // namespace meridane
