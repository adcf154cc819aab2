// An update killed at any point: SIGKILL to the whole process group of the headless runner (the
// launcher's command and every tool it runs) before the swap, during a real unzip of a few
// thousand files, and while chmod, xattr and the marker finish the new copy. After every kill the
// bundle path holds one version whole, and start-up's residual sweep keeps the app's data. The
// next install clears what the killed one left. Where each kill lands varies; the verdict does not
// depend on it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "suite/removal.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_archive.hpp"

extern char** environ;

namespace meridane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

// A bundle of a few thousand files, with a framework's links and executables.
test::ZipEntries app_version(const std::string& v) {
  const std::string fw = "Torvane.app/Contents/Frameworks/Engine.framework/";
  test::ZipEntries e{
      {"Torvane.app/Contents/Info.plist", "<string>" + v + "</string>"},
      {"Torvane.app/Contents/MacOS/Torvane", "#!/bin/sh\n# " + v + "\n"},
      {fw + "Versions/A/Engine", "#!engine " + v},
      {fw + "Versions/Current", test::link_to("A")},
      {fw + "Engine", test::link_to("Versions/Current/Engine")},
  };
  for (int i = 0; i < 3000; ++i) {
    e["Torvane.app/Contents/Resources/" + std::to_string(i % 30) + "/" + std::to_string(i)] =
        v + " " + std::to_string(i);
  }
  return e;
}

class KillTest : public ::testing::Test {
 protected:
  KillTest() {
#if defined(__linux__)
    // Tools orphaned by the kill come to this process, which reaps them: once it has, nothing of
    // the killed group can still write.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    for (const std::string v : {"1.0", "2.0"}) {
      const auto entries = app_version(v);
      test::write_entries(dir / ("source-" + v), entries);
      trees[v] = test::exact_snapshot(dir / ("source-" + v) / "Torvane.app");
      const std::string zip = test::make_zip(entries);
      server.serve_bytes("/downloads/torvane/" + v, zip);
      shas[v] = test::sha256_hex(zip);
    }
    // Each stand-in stops for good where PAUSE_AT says, once it has said so in REACHED.
    const std::string pause =
        "pause() { if [ \"$PAUSE_AT\" = \"$1\" ]; then : > \"$REACHED\"; exec sleep 600; fi; }\n";
    tools.add("unzip", pause + "pause unzip\n/usr/bin/unzip \"$@\" || exit $?\npause unzipped");
    tools.add("chmod", pause + "pause chmod\n/bin/chmod \"$@\" || exit $?\npause chmodded");
    tools.add("xattr", pause + "pause xattr\n" +
                           test::shell_quote((test::shims_dir() / "xattr").string()) +
                           " \"$@\" || exit $?\npause cleared");
    test::write_file(data / "notes.txt", "the user's own");
  }
  ~KillTest() override {
#if defined(__linux__)
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
  }

  // Starts the runner on an install of `v` in a process group of its own.
  pid_t start(const std::string& v, const std::string& pause_at) {
    const Json args = {{"appId", "torvane"},
                       {"url", server.base_url() + "/downloads/torvane/" + v},
                       {"expectedSha256", shas[v]},
                       {"version", v}};
    std::vector<std::string> argv{MERIDANE_INVOKE_PATH,
                                  "--service-base",
                                  server.base_url(),
                                  "--ca-file",
                                  test::HttpsServer::ca_file().string(),
                                  "--applications-dir",
                                  apps.string(),
                                  "install_app",
                                  args.dump()};
    std::vector<std::string> env{
        "PATH=" + tools.dir().string() + ":" + test::shims_dir().string() + ":/usr/bin:/bin",
        "HOME=" + home.string(), "TMPDIR=" + tmp.string(), "PAUSE_AT=" + pause_at,
        "REACHED=" + reached.string()};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    (void)fs::remove(reached);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, cargv[0], &files, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Waits for a condition with a generous limit: only a hung run ever reaches it.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // SIGKILL to the whole group, then every member reaped.
  static void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(-pid, &status, 0) > 0 || errno == EINTR) {
    }
#if !defined(__linux__)
    eventually([pid] { return ::kill(-pid, 0) != 0; });
#endif
  }

  bool runs_to_completion(const std::string& v) {
    const pid_t pid = start(v, "");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // After a kill during the install of `target`, the bundle path holds either the copy that was
  // there before, exactly, or the new version whole, its marker (written last) there or not yet.
  // Gives the version found.
  std::optional<std::string> survivor(const Tree& before, const std::string& target,
                                      const std::string& where) {
    Tree tree = test::exact_snapshot(app);
    if (tree == before) return target == "1.0" ? "2.0" : "1.0";
    std::optional<std::string> marker;
    if (auto it = tree.find(".installed_version"); it != tree.end()) {
      marker = it->second;
      tree.erase(it);
    }
    if (tree == trees.at(target)) {
      if (marker) {
        EXPECT_TRUE(marker->starts_with("file ") && marker->ends_with(" " + target)) << where;
      }
      return target;
    }
    ADD_FAILURE() << where << ": the bundle path holds neither the old copy nor the new one whole ("
                  << tree.size() << " entries)";
    return std::nullopt;
  }

  // What start-up does first: sweep the data of apps whose bundle is gone.
  void expect_data_survives_the_sweep(const std::string& where) {
    test::RecordingSink sink;
    test::RecordingExit exit_handle;
    Context ctx = test::make_context(dir.path(), sink, exit_handle);
    ctx.applications_dir = apps;
    ctx.home_dir = home;
    ASSERT_TRUE(cleanup_residual_data(ctx, Args{}));
    EXPECT_EQ(read_whole_file(data / "notes.txt").value_or(""), "the user's own") << where;
  }

  test::TempDir dir;
  test::HttpsServer server;
  const fs::path apps = dir / "Applications";
  const fs::path home = dir / "home";
  const fs::path tmp = dir / "tmp";
  const fs::path app = apps / "Torvane.app";
  const fs::path data = home / "Library/Application Support/com.torvane.app";
  const fs::path reached = dir / "reached";
  const fs::path out = dir / "out";
  const fs::path err = dir / "err";
  test::FakeTools tools{dir / "bin"};
  std::map<std::string, Tree> trees;
  std::map<std::string, std::string> shas;
};

TEST_F(KillTest, EveryKillLeavesOneWholeVersionAndTheData) {
  fs::create_directories(apps);
  fs::create_directories(tmp);
  ASSERT_TRUE(runs_to_completion("1.0")) << read_whole_file(err).value_or("");
  std::string current = "1.0";
  auto other = [&] { return current == "1.0" ? std::string("2.0") : std::string("1.0"); };

  // At each tool's pauses: before and after unzip (before the swap), around chmod and xattr.
  for (const std::string point : {"unzip", "unzipped", "chmod", "chmodded", "xattr", "cleared"}) {
    const std::string target = other();
    const Tree before = test::exact_snapshot(app);
    const pid_t pid = start(target, point);
    ASSERT_TRUE(eventually([&] { return path_exists(reached); }))
        << point << ": " << read_whole_file(err).value_or("");
    kill_group(pid);
    const auto now = survivor(before, target, point);
    ASSERT_TRUE(now);
    const bool swapped = point != "unzip" && point != "unzipped";
    EXPECT_EQ(*now, swapped ? target : current) << point;
    current = *now;
    expect_data_survives_the_sweep(point);
  }

  // At spread delays after unpacking begins: in the middle of unzip, at the swap, at the marker.
  for (const int ms : {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512}) {
    const std::string where = "after " + std::to_string(ms) + " ms";
    const std::string target = other();
    const Tree before = test::exact_snapshot(app);
    const pid_t pid = start(target, "");
    ASSERT_TRUE(eventually([&] {
      return read_whole_file(out).value_or("").find("Extraction...") != std::string::npos;
    })) << where;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill_group(pid);
    const auto now = survivor(before, target, where);
    ASSERT_TRUE(now);
    current = *now;
    expect_data_survives_the_sweep(where);
  }

  // The next install finishes the job and clears every leftover of the killed ones.
  const std::string last = other();
  ASSERT_TRUE(runs_to_completion(last)) << read_whole_file(err).value_or("");
  Tree tree = test::exact_snapshot(app);
  EXPECT_TRUE(tree[".installed_version"].ends_with(" " + last));
  tree.erase(".installed_version");
  EXPECT_EQ(tree, trees.at(last));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Torvane.app"});
  EXPECT_EQ(fs::directory_iterator(tmp), fs::directory_iterator());
}

}  // namespace
}  // namespace meridane
