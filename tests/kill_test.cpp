// An update killed at any point: SIGKILL to the whole process group of the headless runner (the
// launcher's command and every tool it runs) during a real unzip of a few thousand files, while
// chmod, xattr and the marker finish the new copy, right after the swap, and, where the file
// system cannot exchange two names, between the two renames that stand in for the exchange. After
// every kill the bundle path holds one version whole (or, between the renames, nothing, with the
// old copy kept aside), and start-up's residual sweep keeps the app's data. The next install
// clears what the killed one left. Where the timed kills land varies; the verdict on each does not
// depend on it, but some of them must land on either side of the swap.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <sys/xattr.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "product/delta_index.hpp"
#include "product/file_list.hpp"
#include "product/patch_set.hpp"
#include "suite/removal.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/race.hpp"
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
    // unzip marks the bundle as a browser download would and leaves a file read-only, so that
    // clearing and chmod have work to do: a copy they did not finish is not the version whole.
    tools.add("unzip",
              pause +
                  "pause unzip\n/usr/bin/unzip \"$@\" || exit $?\n"
                  "for app in \"$6\"/*.app; do setfattr -h -n " +
                  kQuarantine +
                  " -v 0081 \"$app\" 2>/dev/null; /bin/chmod u-w \"$app/Contents/Info.plist\";"
                  " done\npause unzipped");
    tools.add("chmod", pause + "pause chmod\n/bin/chmod \"$@\" || exit $?\npause chmodded");
    tools.add_shim("xattr", pause + "pause xattr", "pause cleared");
    test::write_file(data / "notes.txt", "the user's own");
  }
  ~KillTest() override {
#if defined(__linux__)
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
  }

  // The renames of the swap, seen from outside (tests/preload/swap_shim.c): preloaded into the
  // runner, it stops it for good right after the exchange ("exchanged") or after the old copy is
  // set aside ("set aside"); with NO_EXCHANGE set it refuses the exchange the way exFAT or a
  // network volume does.
  static std::vector<std::string> preloading_the_shim() {
    return {"LD_PRELOAD=" + std::string(MERIDANE_SWAP_SHIM_PATH)};
  }

  // Starts the runner on an install of `v` in a process group of its own.
  pid_t start(const std::string& v, const std::string& pause_at,
              const std::vector<std::string>& extra_env = {},
              std::optional<std::string> sha = std::nullopt) {
    const Json args = {{"appId", "torvane"},
                       {"url", server.base_url() + "/downloads/torvane/" + v},
                       {"expectedSha256", sha.value_or(shas[v])},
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
    if (read_manifest_first) argv.insert(argv.begin() + 1, "--read-manifest-first");
    std::vector<std::string> env{
        "PATH=" + tools.dir().string() + ":" + test::shims_dir().string() + ":/usr/bin:/bin",
        "HOME=" + home.string(), "TMPDIR=" + tmp.string(), "PAUSE_AT=" + pause_at,
        "REACHED=" + reached.string(),
        // Under AddressSanitizer: the runner's exit status would carry what libcrypto keeps until
        // exit, and this test judges the files; the swap shim is loaded before the runtime.
        "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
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

  // Serves what an update from 1.0 to 2.0 by patch set reads: the manifest naming 2.0's archive
  // and the delta index, the two lists and the patch set. The runner then reads the manifest
  // first, as the page does.
  void publish_patch_set() {
    const fs::path from = dir / "source-1.0/Torvane.app";
    const fs::path to = dir / "source-2.0/Torvane.app";
    const fs::path patch = dir / "1.0-2.0.patch";
    ASSERT_TRUE(make_patch_set(from, to, patch));
    const auto serve = [&](const std::string& path, const std::string& body) {
      server.serve_bytes(path, body);
      return DescribedFile{server.base_url() + path, body.size(), test::sha256_hex(body)};
    };
    const DeltaIndex index{"2.0",
                           serve("/d/2.0.json", file_list_json(*list_tree(to)).dump()),
                           {{"1.0", serve("/d/1.0.json", file_list_json(*list_tree(from)).dump()),
                             serve("/d/1.0-2.0.patch", *read_whole_file(patch))}}};
    const DescribedFile described = serve("/d/delta.json", delta_index_text(index));
    const Json manifest = {{"torvane",
                            {{"version", "2.0"},
                             {"download_url", server.base_url() + "/downloads/torvane/2.0"},
                             {"sha256_mac", shas["2.0"]},
                             {"delta_url_mac", described.url},
                             {"sha256_delta_mac", described.sha256},
                             {"size_delta_mac", described.size}}}};
    server.serve_bytes("/downloads/version.json", manifest.dump());
    read_manifest_first = true;
  }
  bool read_manifest_first = false;

  // The kills are timed from the moment a condition holds: it is polled often.
  static bool eventually(const std::function<bool()>& done) {
    return test::eventually(done, 60s, 1ms);
  }

  // SIGKILL to the whole group, then every member reaped. True when the kill ended the runner;
  // false when it had ended already.
  static bool kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int leader = 0;
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(-pid, &status, 0);
      if (reaped == pid) leader = status;
      if (reaped < 0 && errno != EINTR) break;
    }
#if !defined(__linux__)
    eventually([pid] { return ::kill(-pid, 0) != 0; });
#endif
    return WIFSIGNALED(leader) && WTERMSIG(leader) == SIGKILL;
  }

  bool runs_to_completion(const std::string& v, const std::vector<std::string>& extra_env = {},
                          std::optional<std::string> sha = std::nullopt) {
    const pid_t pid = start(v, "", extra_env, std::move(sha));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // After a kill during the install of `target`, the bundle path holds either the copy that was
  // there before, exactly, or the new version whole, finished before the swap: its marker there
  // and its quarantine cleared. Gives the version found.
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
      EXPECT_TRUE(marker && marker->starts_with("file ") && marker->ends_with(" " + target))
          << where << ": the new copy went in without its marker";
      EXPECT_LT(::getxattr(app.c_str(), kQuarantine, nullptr, 0), 0)
          << where << ": the new copy went in still quarantined";
      return target;
    }
    ADD_FAILURE() << where << ": the bundle path holds neither the old copy nor the new one whole ("
                  << tree.size() << " entries)";
    return std::nullopt;
  }

  // Entries of the installed copy alone, many of them: removing the copy that was replaced, the
  // install's last step after the swap, then takes a while.
  void give_the_installed_copy_a_cache() {
    const fs::path cache = app / "Contents/Resources/cache";
    if (entry_exists(cache)) return;
    const fs::path entry = ram / "cache-entry";
    if (!entry_exists(entry)) test::write_file(entry, "cached");
    fs::create_directories(cache);
    for (int i = 0; i < kCacheEntries; ++i) fs::create_hard_link(entry, cache / std::to_string(i));
  }

  // Which folder the bundle path names (0 when none): the swap changes it.
  static ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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

  static constexpr const char* kQuarantine = "user.com.apple.quarantine";
  static constexpr int kCacheEntries = 10'000;

  test::TempDir dir;
  // Flushing a RAM file system costs nothing: the kills then land in the install's own phases
  // rather than in a shared disk's queue.
  const test::TempDir ram = test::TempDir::in_memory();
  test::HttpsServer server;
  const fs::path apps = ram / "Applications";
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
  fs::permissions(tmp, fs::perms::owner_all);  // as the user's own temporary folder is
  ASSERT_TRUE(runs_to_completion("1.0")) << read_whole_file(err).value_or("");
  std::string current = "1.0";
  auto other = [&] { return current == "1.0" ? std::string("2.0") : std::string("1.0"); };

  // At each tool's pauses, all before the swap, and right after the exchange.
  for (const std::string point :
       {"unzip", "unzipped", "chmod", "chmodded", "xattr", "cleared", "exchanged"}) {
    const std::string target = other();
    const Tree before = test::exact_snapshot(app);
    const pid_t pid = start(target, point, preloading_the_shim());
    ASSERT_TRUE(eventually([&] { return path_exists(reached); }))
        << point << ": " << read_whole_file(err).value_or("");
    kill_group(pid);
    const auto now = survivor(before, target, point);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, point == "exchanged" ? target : current) << point;
    current = *now;
    expect_data_survives_the_sweep(point);
  }

  // At spread delays after unpacking begins: in the middle of unzip, at the swap, at the marker.
  // These are for kills that land while the install runs, some leaving the copy that was there
  // and some the new one. The new one comes only in the stretch between the swap and the
  // runner's end, which is short, and where it falls in the run varies more than it lasts: while
  // no kill has left the new copy, later rounds time theirs from the swap itself, seen at the
  // bundle path, and the copy being replaced carries a cache whose removal, the install's last
  // step, makes that stretch longer.
  using Delays = std::vector<std::chrono::microseconds>;
  Delays from_unpacking, from_swap;
  for (const int ms : {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512})
    from_unpacking.push_back(std::chrono::milliseconds(ms));
  for (const int ms : {0, 1, 2, 4, 8}) from_swap.push_back(std::chrono::milliseconds(ms));
  constexpr int kRounds = 5;
  test::RaceTally outcomes({"old copy", "new copy"});
  for (int round = 0; round < kRounds && !outcomes.complete(); ++round) {
    const bool after_swap = round > 0 && !outcomes.seen("new copy");
    for (const auto delay : test::delays_for_round(after_swap ? from_swap : from_unpacking,
                                                   after_swap ? round - 1 : round)) {
      const std::string where = std::to_string(delay.count()) + " µs after " +
                                (after_swap ? "the swap" : "unpacking begins");
      const std::string target = other();
      if (after_swap) give_the_installed_copy_a_cache();
      const Tree before = test::exact_snapshot(app);
      const auto installed = inode_of(app);
      const pid_t pid = start(target, "");
      ASSERT_TRUE(eventually([&] {
        return after_swap
                   ? inode_of(app) != installed
                   : read_whole_file(out).value_or("").find("Extraction...") != std::string::npos;
      })) << where;
      std::this_thread::sleep_for(delay);
      const bool killed = kill_group(pid);
      const auto now = survivor(before, target, where);
      ASSERT_TRUE(now);
      // A runner that had ended shows nothing about a kill.
      outcomes.add(!killed ? "ended before the kill" : *now == target ? "new copy" : "old copy");
      current = *now;
      expect_data_survives_the_sweep(where);
    }
  }
  std::printf("[ kills  ] %s\n", outcomes.summary().c_str());
  EXPECT_TRUE(outcomes.complete())
      << "no kill during the install left the " << outcomes.missing() << " in " << kRounds
      << " rounds of delays; " << outcomes.summary();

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

// Where the exchange is refused, the swap is two renames with an instant between them when the
// bundle path is empty. A kill there leaves the old copy aside in the staging folder: the sweep at
// start-up keeps the app's data, and the next install puts the old copy back first, so that it is
// the installed copy again even when that install then fails.
TEST_F(KillTest, KillBetweenTheRenamesOfASwapWithoutExchange) {
  std::vector<std::string> no_exchange = preloading_the_shim();
  no_exchange.push_back("NO_EXCHANGE=1");
  fs::create_directories(apps);
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::owner_all);  // as the user's own temporary folder is
  ASSERT_TRUE(runs_to_completion("1.0")) << read_whole_file(err).value_or("");
  const Tree old_copy = test::exact_snapshot(app);

  const pid_t pid = start("2.0", "set aside", no_exchange);
  ASSERT_TRUE(eventually([&] { return path_exists(reached); }))
      << read_whole_file(err).value_or("");
  kill_group(pid);
  ASSERT_FALSE(entry_exists(app)) << "the kill came before the old copy was set aside";
  expect_data_survives_the_sweep("between the renames");

  // An install that fails its download still leaves the old copy back in place.
  EXPECT_FALSE(runs_to_completion("2.0", no_exchange, std::string(64, '0')));
  EXPECT_EQ(test::exact_snapshot(app), old_copy);

  ASSERT_TRUE(runs_to_completion("2.0", no_exchange)) << read_whole_file(err).value_or("");
  Tree tree = test::exact_snapshot(app);
  EXPECT_EQ(tree[".installed_version"], "file 644 2.0");
  tree.erase(".installed_version");
  EXPECT_EQ(tree, trees.at("2.0"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Torvane.app"});
  EXPECT_EQ(read_whole_file(data / "notes.txt").value_or(""), "the user's own");
}

// An update by patch set builds the new copy in its stage from the installed one: a kill while it
// patches leaves the installed copy exactly as it was, and the next update by patch set, from that
// same copy, goes through.
TEST_F(KillTest, KillsWhilePatchingLeaveTheInstalledCopyWhole) {
#if defined(__SANITIZE_THREAD__)
  // The runner is a process of its own, whose threads this run cannot see; and under
  // ThreadSanitizer its whole updates of 3,000 files take minutes each.
  GTEST_SKIP() << "kills of another process: nothing for ThreadSanitizer to see";
#endif
  fs::create_directories(apps);
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::owner_all);
  ASSERT_TRUE(runs_to_completion("1.0")) << read_whole_file(err).value_or("");
  publish_patch_set();

  using Delays = std::vector<std::chrono::microseconds>;
  Delays from_patching;
  for (const int ms : {0, 1, 2, 4, 8, 16, 32, 64})
    from_patching.push_back(std::chrono::milliseconds(ms));
  constexpr int kRounds = 5;
  test::RaceTally outcomes({"killed while patching"});
  for (int round = 0; round < kRounds && !outcomes.complete(); ++round) {
    for (const auto delay : test::delays_for_round(from_patching, round)) {
      // Each attempt is a whole update (and, when it ended first, a whole install): under the
      // sanitizers a few take minutes, so the race stops once it has what it exists for.
      if (outcomes.complete()) break;
      const std::string where = std::to_string(delay.count()) + " µs after the patch set arrived";
      const Tree before = test::exact_snapshot(app);
      const pid_t pid = start("2.0", "");
      // "Extraction..." follows the patch set's download; the patching starts right after.
      ASSERT_TRUE(eventually([&] {
        return read_whole_file(out).value_or("").find("Extraction...") != std::string::npos;
      })) << where
          << ": " << read_whole_file(err).value_or("");
      std::this_thread::sleep_for(delay);
      const bool killed = kill_group(pid);
      const auto now = survivor(before, "2.0", where);
      ASSERT_TRUE(now);
      if (*now == "2.0") {
        // Ended (or was killed after the swap): back to 1.0 for the next attempt.
        outcomes.add(killed ? "killed after the swap" : "ended before the kill");
        read_manifest_first = false;
        ASSERT_TRUE(runs_to_completion("1.0")) << read_whole_file(err).value_or("");
        read_manifest_first = true;
      } else {
        const bool patching =
            read_whole_file(err).value_or("").find("Patch set not used") == std::string::npos;
        outcomes.add(!killed    ? "ended without the update"
                     : patching ? "killed while patching"
                                : "killed after falling back to the archive");
      }
    }
  }
  std::printf("[ kills  ] %s\n", outcomes.summary().c_str());
  EXPECT_TRUE(outcomes.complete()) << "no kill landed while patching in " << kRounds
                                   << " rounds of delays; " << outcomes.summary();

  // The copy the kills left is still one the patch set starts from.
  ASSERT_TRUE(runs_to_completion("2.0")) << read_whole_file(err).value_or("");
  EXPECT_NE(read_whole_file(err).value_or("").find("Built from the patch set"), std::string::npos)
      << read_whole_file(err).value_or("");
  Tree tree = test::exact_snapshot(app);
  tree.erase(".installed_version");
  EXPECT_EQ(tree, trees.at("2.0"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Torvane.app"});
}

}  // namespace
}  // namespace meridane
