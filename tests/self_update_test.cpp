// The launcher's self-update: the replacement script's exact text, what it does at each step
// that can fail, kills during the swap, the command end to end on this host, and entries that
// another user planted at the names the update once used.

#include "install/self_update.hpp"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "product/context.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/private_tmp.hpp"
#include "support/race.hpp"
#include "support/recorder.hpp"
#include "support/second_user.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/unremovable.hpp"
#include "support/zip_archive.hpp"

extern char** environ;

namespace meridane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::sha256_hex;
using test::shell_quote;
using Lines = std::vector<std::string>;

enum class Exe { Usable, Absent, NotExecutable };

// A launcher's executable for tests: in the exchange mode it hands over to the headless tool,
// which answers that mode like the launcher; otherwise it records that it was started. `helper`
// runs first in the exchange mode (to refuse, say).
std::string launcher_exe(const std::string& which, const fs::path& started,
                         const std::string& helper = "") {
  return "#!/bin/sh\nif [ \"$1\" = " + std::string(kExchangeBundlesFlag) + " ]; then\n" + helper +
         "\nexec " + shell_quote(MERIDANE_INVOKE_PATH) + " \"$@\"\nfi\necho " + which + " >> " +
         shell_quote(started.string()) + "\n";
}

void write_bundle(const fs::path& app, const std::string& which, const fs::path& started,
                  Exe exe = Exe::Usable, const std::string& helper = "") {
  test::write_file(app / "Contents/Info.plist",
                   "<plist><dict><key>CFBundleExecutable</key><string>meridane-launcher"
                   "</string></dict></plist>");
  test::write_file(app / "Contents/Resources/version", which);
  if (exe == Exe::Absent) return;
  const fs::path program = app / "Contents/MacOS/meridane-launcher";
  test::write_file(program, launcher_exe(which, started, helper));
  fs::permissions(program, exe == Exe::Usable ? fs::perms::owner_all
                                              : fs::perms::owner_read | fs::perms::owner_write);
}

// Which launcher sits at a path ("" when none).
std::string version_at(const fs::path& app) {
  return read_whole_file(app / "Contents/Resources/version").value_or("");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(UpdateScript, ExactText) {
  EXPECT_EQ(update_script_text({"/Applications/Meridane Launcher.app",
                                "/Applications/.Meridane Launcher.app.update-Ab12Cd/New.app",
                                "/Applications/.Meridane Launcher.app.update-Ab12Cd",
                                "/Users/ana/tmp/meridane-update-Xy34Zw"}),
            R"(#!/bin/bash
sleep 5
OLD_APP="/Applications/Meridane Launcher.app"
NEW_APP="/Applications/.Meridane Launcher.app.update-Ab12Cd/New.app"
STAGING="/Applications/.Meridane Launcher.app.update-Ab12Cd"
WORK="/Users/ana/tmp/meridane-update-Xy34Zw"
BACKUP="$NEW_APP"
LOG="$WORK/update.log"
fail() { echo "FAIL: $1" >> "$LOG"; exit 1; }
if ! "$OLD_APP/Contents/MacOS/meridane-launcher" --exchange-bundles "$NEW_APP" "$OLD_APP" 2>> "$LOG"; then
    open "$OLD_APP"
    fail "swap refused, launcher unchanged"
fi
if [ ! -f "$OLD_APP/Contents/MacOS/meridane-launcher" ] || [ ! -x "$OLD_APP/Contents/MacOS/meridane-launcher" ]; then
    "$BACKUP/Contents/MacOS/meridane-launcher" --exchange-bundles "$BACKUP" "$OLD_APP" 2>> "$LOG" || fail "restore refused, old launcher kept in $BACKUP"
    echo "FAIL: restored backup" >> "$LOG"
fi
open "$OLD_APP" || fail "open failed, old launcher kept in $BACKUP"
rm -rf "$STAGING" || fail "clean-up failed"
rm -f "$0"
[ -s "$LOG" ] || rm -rf "$WORK"
)");

  const std::string text = update_script_text(
      {R"(/A "q" $(touch x) `id` \ b.app)", R"(/t/u$HOME/N`w`.app)", R"(/t/u$HOME)", R"(/w\"$)"});
  for (const char* line :
       {R"(OLD_APP="/A \"q\" \$(touch x) \`id\` \\ b.app")", R"(NEW_APP="/t/u\$HOME/N\`w\`.app")",
        R"(STAGING="/t/u\$HOME")", R"(WORK="/w\\\"\$")"}) {
    EXPECT_NE(text.find("\n" + std::string(line) + "\n"), std::string::npos) << line;
  }
}

// The script is written where something may sit already: a link is replaced, never followed.
TEST(UpdateScript, PlantedLinkIsReplacedNotFollowed) {
  test::TempDir dir;
  const fs::path script = dir / "update.sh";
  const fs::path victim = dir / "victim";
  test::write_file(victim, "precious");
  fs::create_symlink(victim, script);

  ASSERT_TRUE(write_update_script(script, "#!/bin/bash\ntrue\n"));
  EXPECT_EQ(read_whole_file(victim).value_or(""), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(script)));
  EXPECT_EQ(read_whole_file(script).value_or(""), "#!/bin/bash\ntrue\n");
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);

  // Our own earlier script, a folder included, is replaced as well.
  fs::remove(script);
  test::write_file(script / "inside", "x");
  ASSERT_TRUE(write_update_script(script, "again\n"));
  EXPECT_EQ(read_whole_file(script).value_or(""), "again\n");
}

TEST(UpdateScript, EntryThatCannotBeRemovedIsNeverWrittenThrough) {
  test::TempDir dir;
  const fs::path script = dir / "shared/update.sh";
  test::write_file(script, "someone else's");
  test::Unremovable stuck(script);
  if (!stuck.active()) GTEST_SKIP() << "no way to make an entry unremovable here";

  auto written = write_update_script(script, "mine");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(read_whole_file(script).value_or(""), "someone else's");
}

// The script for real, on paths that try to break out of their quotes, with `sleep` and `open`
// recorded: every step that can fail, what it leaves, and what its log says. Nothing is removed
// after a failed step, and nothing embedded in a path ever runs.
class UpdateScriptRun : public ::testing::Test {
 protected:
  UpdateScriptRun() {
    tools.add("sleep");
    fs::create_directories(work);
    fs::permissions(work, fs::perms::owner_all);
  }

  int run(const std::string& open_body) {
    tools.add("open", open_body);
    test::write_file(work / "update.sh", update_script_text({bundle, new_bundle, staging, work}));
    EXPECT_EQ(test::sh("bash -n " + shell_quote((work / "update.sh").string())), 0);
    return test::sh("cd " + shell_quote(dir.path().string()) +
                    " && PATH=" + shell_quote(tools.dir().string() + ":/usr/bin:/bin") + " bash " +
                    shell_quote((work / "update.sh").string()) + " </dev/null");
  }

  std::vector<std::string> injected() const {
    std::vector<std::string> out;
    test::walk_tree(dir.path(), [&](const fs::directory_entry& e) {
      if (e.path().filename().string().starts_with("pwned")) out.push_back(e.path());
    });
    return out;
  }

  test::TempDir dir;
  // Relative to the folder the script runs in, which the test then searches whole.
  const fs::path apps = dir / "Apps $(touch pwned1)";
  const fs::path bundle = apps / "Meridane \"q\" `touch pwned2` \\ x.app";
  const fs::path staging = apps / ".update $HOME";
  const fs::path new_bundle = staging / "New ${IFS}`touch pwned3` \\\"n\\\".app";
  const fs::path work = dir / "work \\\" $(touch pwned4)";
  const fs::path started = dir / "started";
  test::FakeTools tools{dir / "bin"};
};

TEST_F(UpdateScriptRun, EveryStepAndWhatAFailureLeaves) {
  const std::string refuse_second = "if [ -e " + shell_quote((dir / "swapped-once").string()) +
                                    " ]; then echo 'no second exchange' >&2; exit 1; fi; : > " +
                                    shell_quote((dir / "swapped-once").string());
  struct Case {
    const char* name;
    Exe new_exe;
    std::string old_helper;  // runs first in the old launcher's exchange mode
    std::string open_body;
    bool new_bundle_missing;
    // What follows: which launcher is at the bundle path, and at the staged path.
    const char* at_bundle;
    const char* at_staged;
    bool opened;
    bool staging_kept;
    std::string log;  // "{backup}" stands for the staged path
  };
  // name, new executable, old helper, open, new bundle missing; then what follows.
  const Case cases[] = {
      {"usable", Exe::Usable, "", "exit 0", false, "new", "", true, false, ""},
      {"no executable", Exe::Absent, "", "exit 0", false, "old", "", true, false,
       "FAIL: restored backup\n"},
      {"not executable", Exe::NotExecutable, "", "exit 0", false, "old", "", true, false,
       "FAIL: restored backup\n"},
      {"swap refused", Exe::Usable, "", "exit 0", true, "old", "", true, true,
       "[update_launcher] exchange refused: No such file or directory\n"
       "FAIL: swap refused, launcher unchanged\n"},
      {"restore refused", Exe::Absent, refuse_second, "exit 0", false, "new", "old", false, true,
       "no second exchange\nFAIL: restore refused, old launcher kept in {backup}\n"},
      {"open fails", Exe::Usable, "", "exit 1", false, "new", "old", true, true,
       "FAIL: open failed, old launcher kept in {backup}\n"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p :
         {apps, dir / "swapped-once", work / "update.log", tools.dir() / "calls.log"})
      fs::remove_all(p);
    write_bundle(bundle, "old", started, Exe::Usable, c.old_helper);
    if (!c.new_bundle_missing) write_bundle(new_bundle, "new", started, c.new_exe);
    fs::create_directories(staging);

    // The script stops (exit 1, itself kept) at a failed step; a restore is not one.
    const bool stopped = !c.log.empty() && c.log != "FAIL: restored backup\n";
    EXPECT_EQ(run(c.open_body), stopped ? 1 : 0);

    EXPECT_EQ(version_at(bundle), c.at_bundle);
    EXPECT_EQ(version_at(new_bundle), c.at_staged);
    EXPECT_EQ(entry_exists(staging), c.staging_kept);
    EXPECT_EQ(read_whole_file(work / "update.log").value_or(""),
              replaced(c.log, "{backup}", new_bundle.string()));
    // Its folder goes only when the log is empty.
    EXPECT_EQ(entry_exists(work / "update.sh"), stopped);
    EXPECT_EQ(entry_exists(work), !c.log.empty());
    Lines calls{"sleep 5"};
    if (c.opened) calls.push_back("open " + bundle.string());
    EXPECT_EQ(tools.calls(), calls);
    EXPECT_EQ(injected(), Lines{});
    if (!entry_exists(work)) {
      fs::create_directories(work);
      fs::permissions(work, fs::perms::owner_all);
    }
  }
}

// Kills (SIGKILL to the script's whole process group) at delays spread over a run of the script
// that swaps a launcher of 10,000 files: whatever the moment, the bundle path holds one whole
// launcher, old or new, and while it holds the old one the new one waits whole beside it.
TEST(UpdateScriptKill, TheBundlePathAlwaysHoldsAWholeLauncher) {
  // Seventeen copies of two 10,000-file trees: on a shared disk, its queue would set the pace.
  const test::TempDir dir = test::TempDir::in_memory();
  const fs::path started = dir / "started";
  const auto make_tree = [&](const fs::path& app, const std::string& which) {
    write_bundle(app, which, started);
    for (int d = 0; d < 100; ++d)
      for (int f = 0; f < 100; ++f)
        test::write_file(app / "Contents/Resources" / std::to_string(d) / std::to_string(f),
                         which + std::to_string(d * 100 + f));
  };
  make_tree(dir / "old.app", "old");
  make_tree(dir / "new.app", "new");
  const auto old_tree = test::snapshot(dir / "old.app");
  const auto new_tree = test::snapshot(dir / "new.app");
  ASSERT_GT(old_tree.size(), 10'000u);

  test::FakeTools tools(dir / "bin");
  tools.add("sleep");
  tools.add("open");
  test::PathGuard path({tools.dir()});
  const fs::path apps = dir / "Applications";
  const fs::path bundle = apps / "Meridane Launcher.app";
  const fs::path staging = apps / ".Meridane Launcher.app.update-k1ll3d";
  const fs::path new_bundle = staging / "Meridane Launcher.app";
  const fs::path work = dir / "work";
  const std::string script = (work / "update.sh").string();

  const auto prepare = [&] {
    fs::remove_all(apps);
    fs::remove_all(work);
    fs::create_directories(staging);
    fs::create_directories(work);
    ASSERT_EQ(
        test::sh("cp -a " + shell_quote((dir / "old.app").string()) + " " +
                 shell_quote(bundle.string()) + " && cp -a " +
                 shell_quote((dir / "new.app").string()) + " " + shell_quote(new_bundle.string())),
        0);
    test::write_file(script, update_script_text({bundle, new_bundle, staging, work}));
  };
  // The script in a process group of its own, so that one kill reaches every process it started.
  const auto start = [&] {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"bash", script.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/bash", nullptr, &attr, const_cast<char**>(argv), environ),
              0);
    posix_spawnattr_destroy(&attr);
    return pid;
  };
  const auto wait_for = [](pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  // One run to the end sets the span the kills are spread over.
  prepare();
  const auto begin = std::chrono::steady_clock::now();
  const int status = wait_for(start());
  const auto span = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(test::snapshot(bundle) == new_tree);
  ASSERT_FALSE(entry_exists(staging));

  // Denser near the start, where the exchange is: the clean-up after it takes most of the span.
  // The test is for kills that land while the script runs, some before the exchange and some
  // after: both must come, with further rounds of delays until they have.
  const auto first_delays =
      test::quadratic_delays(std::chrono::duration_cast<std::chrono::microseconds>(span), 16);
  constexpr int kRounds = 5;
  test::RaceTally outcomes({"old launcher", "new launcher"});
  for (int round = 0; round < kRounds && !outcomes.complete(); ++round) {
    for (const auto delay : test::delays_for_round(first_delays, round)) {
      SCOPED_TRACE("kill after " + std::to_string(delay.count()) + " µs");
      prepare();
      const pid_t pid = start();
      std::this_thread::sleep_for(delay);
      ::kill(-pid, SIGKILL);
      const int killed = wait_for(pid);
      const auto at_bundle = test::snapshot(bundle);
      std::string outcome;
      if (at_bundle == old_tree) {
        outcome = "old launcher";
        EXPECT_TRUE(test::snapshot(new_bundle) == new_tree) << "the new launcher was damaged";
      } else {
        EXPECT_TRUE(at_bundle == new_tree)
            << "the bundle path holds " << at_bundle.size() << " entries of neither launcher";
        outcome = "new launcher";
      }
      // A script that had ended shows nothing about a kill.
      if (!WIFSIGNALED(killed)) outcome = "ended before the kill, " + outcome;
      outcomes.add(outcome);
    }
  }
  std::printf(
      "[ kills  ] over %lld ms: %s\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()),
      outcomes.summary().c_str());
  EXPECT_TRUE(outcomes.complete())
      << "no kill during the script left the " << outcomes.missing() << " in " << kRounds
      << " rounds of delays; " << outcomes.summary();
}

// The command against a real local HTTPS server, from a launcher bundle in a temporary
// applications folder. Tools are the real ones, with the project's stand-ins first on PATH and a
// `sleep` that waits for the test's word in place of five seconds.
class SelfUpdate : public ::testing::Test {
 protected:
  struct Run {
    Result<Json> result;
    Lines events;  // statuses with their progress, after the download
    std::size_t downloads = 0;
  };

  SelfUpdate() {
    ctx.service_base = server.base_url();
    ctx.http.ca_file = HttpsServer::ca_file();
    ctx.executable_path = old_app / "Contents/MacOS/meridane-launcher";
    write_bundle(old_app, "old", started);
    tools.add("sleep",
              "while [ ! -e " + shell_quote(gate.string()) + " ]; do /bin/sleep 0.01; done");
    test::write_file(gate, "");
  }

  test::ZipEntries bundle_entries(const std::string& top, bool usable) {
    test::ZipEntries e{{top + "/Contents/Info.plist",
                        "<plist><dict><key>CFBundleExecutable</key><string>meridane-launcher"
                        "</string></dict></plist>"},
                       {top + "/Contents/Resources/version", "0.5.0"}};
    if (usable) e[top + "/Contents/MacOS/meridane-launcher"] = launcher_exe("new", started);
    return e;
  }
  std::string publish(const test::ZipEntries& entries) {
    const std::string zip = test::make_zip(entries);
    server.serve_bytes("/downloads/launcher/macos", zip);
    return sha256_hex(zip);
  }

  Run update(const std::string& url, const std::string& sha) {
    Args args;
    args.set("url", url);
    args.set("expectedSha256", sha);
    const std::size_t earlier = sink.events().size();
    Run r{update_launcher(ctx, args), {}, 0};
    const Lines events = sink.events();
    for (const auto& e : std::span(events).subspan(earlier)) {
      const Json payload = Json::parse(e.substr(e.find(' ') + 1));
      EXPECT_EQ(payload.at("app_id"), "launcher");
      if (payload.at("status") == "Téléchargement...") {
        ++r.downloads;
      } else {
        r.events.push_back(payload.at("status").get<std::string>() + " " +
                           payload.at("progress").dump());
      }
    }
    return r;
  }

  std::string launcher_url() const { return server.base_url() + "/downloads/launcher/macos"; }

  // The entries of a folder whose names start with `prefix`.
  static std::vector<fs::path> starting_with(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> out;
    for (const std::string& name : entry_names(folder))
      if (name.starts_with(prefix)) out.push_back(folder / name);
    return out;
  }
  std::vector<fs::path> work_folders() const {
    return starting_with(ctx.temp_dir, "meridane-update-");
  }
  std::vector<fs::path> staging_folders() const {
    return starting_with(ctx.applications_dir, staging_prefix_for(old_app));
  }
  // The script has ended: the launcher it opened has started and the script file is gone.
  bool script_done() const {
    if (!path_exists(started)) return false;
    for (const fs::path& w : work_folders())
      if (entry_exists(w / "update.sh")) return false;
    return true;
  }

  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  HttpsServer server;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  const fs::path old_app = ctx.applications_dir / "Meridane Launcher.app";
  const fs::path started = dir / "started";
  const fs::path gate = dir / "sleep-over";
  test::FakeTools tools{dir / "bin"};
  test::PathGuard path{{tools.dir(), test::shims_dir()}};
};

TEST_F(SelfUpdate, RefusedBeforeAnyEvent) {
  struct Case {
    const char* name;
    Result<fs::path> executable;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"NotInBundle", dir / "bin/meridane-launcher", launcher_url(),
       "Impossible de résoudre le chemin du bundle .app"},
      {"TooShallow", fs::path("/Contents/meridane-launcher"), launcher_url(),
       "Impossible de résoudre le chemin du bundle .app"},
      {"NoExecutable", fail("introuvable"), launcher_url(),
       "Impossible de résoudre le chemin de l'exécutable: introuvable"},
      {"UrlOutsideService", old_app / "Contents/MacOS/meridane-launcher",
       "https://elsewhere.example/downloads/launcher/macos",
       "URL de téléchargement non autorisée."},
  };
  for (const Case& c : cases) {
    ctx.executable_path = c.executable;
    EXPECT_EQ(update(c.url, std::string(64, 'a')).result.error(), c.error) << c.name;
  }
  EXPECT_EQ(sink.events(), Lines{});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{});
}

// With signing on, the launcher replaces itself only with the archive the signed manifest lists.
TEST_F(SelfUpdate, OnlyWhatTheSignedManifestListsIsFetched) {
  const test::SigningKey key;
  ctx.update_keys = test::keys_of({&key});
  const std::string sha = publish(bundle_entries("Meridane Launcher.app", true));
  const std::string body =
      test::signed_body(1, 1700000000 + 3600,
                        R"("meridane-launcher":{"version":"0.5.0","update_url":")" +
                            launcher_url() + R"(","sha256_update_mac":")" + sha + "\"}");
  server.serve_bytes("/downloads/version.json", body);
  server.serve_bytes("/downloads/version.json.sig", key.sign(body));
  const auto archive_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.starts_with("/downloads/launcher/macos")) ++n;
    return n;
  };

  EXPECT_EQ(update(launcher_url(), std::string(64, '0')).result,
            fail("Archive absente du manifeste signé"));
  EXPECT_EQ(update(launcher_url() + "?channel=beta", sha).result,
            fail("Archive absente du manifeste signé"));
  EXPECT_EQ(sink.events(), Lines{});
  EXPECT_EQ(archive_requests(), 0u);

  const Run listed = update(launcher_url(), sha);
  ASSERT_TRUE(listed.result) << listed.result.error();
  EXPECT_EQ(listed.events.back(), "restarting 100");
  EXPECT_EQ(archive_requests(), 1u);
  ASSERT_TRUE(test::eventually([&] { return script_done(); }, 15s));
  EXPECT_EQ(read_whole_file(started).value_or(""), "new\n");
}

TEST_F(SelfUpdate, TimeStampAndHashMismatch) {
  publish(bundle_entries("Meridane Launcher.app", true));
  const std::string wrong(64, '0');
  for (const std::string& url : {launcher_url(), launcher_url() + "?channel=beta"}) {
    const Run r = update(url, wrong);
    EXPECT_TRUE(r.result.error().starts_with("SHA-256 invalide.\n")) << r.result.error();
    EXPECT_EQ(r.events, Lines{});
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/downloads/launcher/macos?t=1700000000");
  EXPECT_EQ(seen[1].target, "/downloads/launcher/macos?channel=beta&t=1700000000");
  // Nothing is left but what the download itself leaves after a mismatch: nothing at all.
  EXPECT_EQ(fs::directory_iterator(ctx.temp_dir), fs::directory_iterator());
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{});
  EXPECT_TRUE(path_exists(old_app / "Contents/MacOS/meridane-launcher"));
}

// The time stamp makes every request URL new; the archive it names is the same, so a part kept
// by a failed update is continued by the next one.
TEST_F(SelfUpdate, ANewTimeStampResumesTheKeptPart) {
  const std::string archive = test::pattern_bytes(300'000);  // not a zip: unzip ends the update
  server.serve_bytes("/downloads/launcher/macos", archive,
                     {.etag = "\"l1\"", .ranges = true, .cut_at = 100'000});
  const Run failed = update(launcher_url(), sha256_hex(archive));
  EXPECT_TRUE(failed.result.error().starts_with("Téléchargement interrompu: "))
      << failed.result.error();

  server.serve_bytes("/downloads/launcher/macos", archive, {.etag = "\"l1\"", .ranges = true});
  ctx.unix_seconds = [] { return std::int64_t{1700000100}; };
  const Run resumed = update(launcher_url(), sha256_hex(archive));

  EXPECT_TRUE(resumed.result.error().starts_with("Extraction échouée: ")) << resumed.result.error();
  const auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().target, "/downloads/launcher/macos?t=1700000100");
  EXPECT_EQ(seen.back().headers.find("Range")->second, "bytes=100000-");
}

// A failed preparation leaves nothing beside the bundle nor in the temporary folder; what an
// earlier attempt left there (the launcher or its script ended early) is swept, and nothing else.
TEST_F(SelfUpdate, UnpackFailuresLeaveNothingBehind) {
  const fs::path leftover = ctx.applications_dir / (staging_prefix_for(old_app) + "a1b2c3");
  const fs::path lookalikes[] = {
      ctx.applications_dir / (staging_prefix_for(old_app) + "toolong1"),
      ctx.applications_dir / ".Other.app.update-a1b2c3",
  };
  test::write_file(leftover / "Meridane Launcher.app/Contents/Resources/version", "stale");
  for (const fs::path& p : lookalikes) test::write_file(p / "kept", "not ours");
  const auto untouched = [&] {
    std::set<std::string> names;
    for (const std::string& n : entry_names(ctx.applications_dir)) names.insert(n);
    return names == std::set<std::string>{old_app.filename(), lookalikes[0].filename(),
                                          lookalikes[1].filename()} &&
           work_folders().empty();
  };

  const std::string sha = publish({{"README.txt", "no bundle here"}, {"Contents/", ""}});
  const Run none = update(launcher_url(), sha);
  EXPECT_EQ(none.result.error(), "Aucun .app trouvé dans l'archive de mise à jour");
  EXPECT_EQ(none.events, (Lines{"Extraction... 80", "Finalisation... 90"}));
  EXPECT_FALSE(path_exists(ctx.temp_dir / "launcher-update.zip"));
  EXPECT_TRUE(untouched());

  // A bundle that comes in the archive as a link is no bundle.
  test::write_file(dir / "elsewhere/Contents/MacOS/meridane-launcher", "not from the archive");
  const Run linked =
      update(launcher_url(),
             publish({{"Meridane Launcher.app", test::link_to((dir / "elsewhere").string())}}));
  EXPECT_EQ(linked.result.error(), "Aucun .app trouvé dans l'archive de mise à jour");
  EXPECT_TRUE(untouched());

  const std::string junk = "PK\x03\x04 not a zip at all";
  server.serve_bytes("/downloads/launcher/macos", junk);
  const Run corrupt = update(launcher_url(), sha256_hex(junk));
  ASSERT_FALSE(corrupt.result);
  EXPECT_TRUE(corrupt.result.error().starts_with("Extraction échouée: ")) << corrupt.result.error();
  EXPECT_GT(corrupt.result.error().size(), std::string("Extraction échouée: ").size());
  EXPECT_TRUE(path_exists(ctx.temp_dir / "launcher-update.zip"));
  EXPECT_TRUE(untouched());
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{});
  EXPECT_EQ(version_at(old_app), "old");
}

// The whole update on this host: the script waits before it changes anything, swaps, opens the
// new launcher (or, when the new one has no usable executable, puts the old one back and says
// so in its log) and leaves nothing but that log.
TEST_F(SelfUpdate, EndToEnd) {
  struct Case {
    const char* name;
    bool usable;
    const char* opened;
    const char* version;
    std::string log;  // "" when the work folder is gone
  };
  const Case cases[] = {
      {"usable", true, "new\n", "0.5.0", ""},
      {"no executable", false, "old\n", "old", "FAIL: restored backup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bundle(old_app, "old", started);
    fs::remove(started);
    for (const fs::path& w : work_folders()) fs::remove_all(w);
    fs::remove(gate);
    const std::string sha = publish(bundle_entries("Meridane Launcher 0.5.app", c.usable));

    const auto begin = std::chrono::steady_clock::now();
    const Run r = update(launcher_url(), sha);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(*r.result, Json(nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_EQ(r.events, (Lines{"Extraction... 80", "Finalisation... 90", "restarting 100"}));
    EXPECT_GE(r.downloads, 2u);
    EXPECT_EQ(exit_handle.codes().back(), 0);

    const auto work = work_folders();
    const auto staging = staging_folders();
    ASSERT_EQ(work.size(), 1u);
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_EQ(fs::status(work[0]).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(staging[0]).permissions(), fs::perms::owner_all);
    const fs::path staged = staging[0] / "Meridane Launcher 0.5.app";
    EXPECT_EQ(read_whole_file(work[0] / "update.sh").value_or(""),
              update_script_text({old_app, staged, staging[0], work[0]}));

    // The script is parked in its wait: nothing has moved yet.
    ASSERT_TRUE(test::eventually([&] { return tools.calls().size() >= 1; }, 15s));
    EXPECT_EQ(tools.calls().back(), "sleep 5");
    EXPECT_EQ(version_at(old_app), "old");
    EXPECT_EQ(version_at(staged), "0.5.0");
    test::write_file(gate, "");

    ASSERT_TRUE(test::eventually([&] { return script_done(); }, 15s));
    EXPECT_EQ(read_whole_file(started).value_or(""), c.opened);
    EXPECT_EQ(version_at(old_app), c.version);
    EXPECT_TRUE(test::eventually([&] { return staging_folders().empty(); }, 15s));
    if (c.log.empty()) {
      EXPECT_TRUE(test::eventually([&] { return work_folders().empty(); }, 15s));
    } else {
      EXPECT_EQ(read_whole_file(work[0] / "update.log").value_or(""), c.log);
    }
    EXPECT_EQ(entry_names(ctx.applications_dir), Lines{old_app.filename()});
  }
}

// Another user of the machine plants a link, a file or a folder at every name the update once
// used in the shared /tmp (and one beside the bundle under our staging prefix). The update neither
// follows nor changes nor runs any of it, and ends with the new launcher whole. The real /tmp is
// needed for its real names, so the test runs again in a mount namespace of its own, where /tmp is
// a fresh one, and the machine's stays untouched.
TEST_F(SelfUpdate, ForeignEntriesAtTheOldNamesAreNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant entries as a second user";
  if (test::sh("command -v useradd >/dev/null") != 0) GTEST_SKIP() << "useradd is missing";
  if (!test::in_private_tmp()) {
    const auto run =
        test::rerun_in_private_tmp("SelfUpdate.ForeignEntriesAtTheOldNamesAreNeverUsed");
    using Outcome = test::PrivateTmpRun::Outcome;
    if (run.outcome == Outcome::Unavailable || run.outcome == Outcome::Skipped)
      GTEST_SKIP() << (run.outcome == Outcome::Skipped ? "skipped in the private /tmp:\n" : "")
                   << run.output;
    EXPECT_EQ(run.outcome, Outcome::Passed) << run.output;
    return;
  }
  ASSERT_EQ(test::sh("id -u meridane-other >/dev/null 2>&1 || useradd --system --no-create-home "
                     "--shell /usr/sbin/nologin meridane-other"),
            0);
  const passwd* pw = ::getpwnam("meridane-other");
  ASSERT_NE(pw, nullptr);
  const uid_t other = pw->pw_uid;
  const gid_t other_group = pw->pw_gid;

  // The launcher as it runs without TMPDIR: its own private folder under the shared /tmp.
  const fs::path shared = "/tmp";
  ctx.temp_dir = own_temp_dir(shared);
  ctx.temp_dir_is_ours = true;
  const fs::path profile = dir / "profile";
  test::write_file(profile, "export PATH=/usr/bin:/bin\n");
  const fs::path pwned = dir / "pwned";
  const std::string their_code = "#!/bin/sh\ntouch " + shell_quote(pwned.string()) + "\n";
  const auto their_app = [&](const fs::path& app) {
    test::write_file(app / "Contents/Info.plist",
                     "<plist><dict><key>CFBundleExecutable</key><string>meridane-launcher"
                     "</string></dict></plist>");
    test::write_file(app / "Contents/MacOS/meridane-launcher", their_code);
    fs::permissions(app / "Contents/MacOS/meridane-launcher", fs::perms::all);
  };
  const fs::path their_target = shared / "theirs.app";
  their_app(their_target);
  // The script, the backup, the script's log, the extraction folder and the archive.
  const std::string names[] = {"meridane-update.sh", "meridane-launcher-backup.app",
                               "meridane-update.log", "launcher-update", "launcher-update.zip"};
  const fs::path lookalike = ctx.applications_dir / (staging_prefix_for(old_app) + "th3irs");
  // Everything of theirs under /tmp, the lookalike included: owner, kind and mode, content or
  // link target. Our own entries there may be on their way out (the script's last steps, the new
  // launcher it opened): the walk passes over what vanishes, none of which is theirs.
  const auto theirs = [&] {
    std::map<std::string, std::string> out;
    test::walk_tree(shared, [&](const fs::directory_entry& e) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != other) return;
      std::string what = std::to_string(st.st_gid) + " " + std::to_string(st.st_mode);
      std::error_code ec;
      if (S_ISLNK(st.st_mode)) {
        what += " -> " + fs::read_symlink(e.path(), ec).string();
      } else if (S_ISREG(st.st_mode)) {
        what += " " + read_whole_file(e.path()).value_or("unreadable");
      }
      out[e.path()] = what;
    });
    return out;
  };

  for (const std::string kind : {"link", "file", "folder"}) {
    SCOPED_TRACE(kind);
    for (const std::string& n : names) fs::remove_all(shared / n);
    fs::remove_all(lookalike);
    std::vector<fs::path> planted{their_target, lookalike};
    for (const std::string& n : names) {
      const fs::path p = shared / n;
      if (kind == "link") {
        fs::create_symlink(n.ends_with(".sh") || n.ends_with(".log") ? profile : their_target, p);
      } else if (kind == "file") {
        test::write_file(p, their_code);
        fs::permissions(p, fs::perms::all);
      } else {
        their_app(n == "launcher-update" ? p / "Meridane Launcher.app" : p);
      }
      planted.push_back(p);
    }
    their_app(lookalike / "Meridane Launcher.app");
    for (const fs::path& root : planted) {
      ASSERT_EQ(::lchown(root.c_str(), other, other_group), 0);
      if (!fs::is_directory(fs::symlink_status(root))) continue;
      for (const auto& e : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(e.path().c_str(), other, other_group), 0);
    }
    const auto before = theirs();
    ASSERT_GE(before.size(), planted.size());
    write_bundle(old_app, "old", started);
    fs::remove(started);

    const Run r = update(launcher_url(), publish(bundle_entries("Meridane Launcher.app", true)));
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_TRUE(test::eventually([&] { return script_done() && work_folders().empty(); }, 15s));

    EXPECT_EQ(read_whole_file(started).value_or(""), "new\n");
    EXPECT_EQ(version_at(old_app), "0.5.0");
    EXPECT_TRUE(path_exists(old_app / "Contents/MacOS/meridane-launcher"));
    EXPECT_EQ(theirs(), before);
    EXPECT_EQ(read_whole_file(profile).value_or(""), "export PATH=/usr/bin:/bin\n");
    EXPECT_FALSE(entry_exists(pwned));
  }
}

// Another user takes the name of the launcher's own folder first: under the shared /tmp, where
// that folder is the temporary folder itself (TMPDIR unset), or in a shared TMPDIR, where it
// holds the archive. The update goes on in the user's cache all the same, and their folder stays
// as they made it. The real /tmp is needed for its real name, so the test runs again in a mount
// namespace of its own, and the machine's stays untouched.
TEST_F(SelfUpdate, AnotherUsersFolderAtOurNameStopsNoUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
  if (!test::in_private_tmp()) {
    const auto run =
        test::rerun_in_private_tmp("SelfUpdate.AnotherUsersFolderAtOurNameStopsNoUpdate");
    using Outcome = test::PrivateTmpRun::Outcome;
    if (run.outcome == Outcome::Unavailable || run.outcome == Outcome::Skipped)
      GTEST_SKIP() << (run.outcome == Outcome::Skipped ? "skipped in the private /tmp:\n" : "")
                   << run.output;
    EXPECT_EQ(run.outcome, Outcome::Passed) << run.output;
    return;
  }
  const auto other = test::second_user();
  if (!other) GTEST_SKIP() << other.error();
  const fs::path shared = test::shared_folder(dir.path());
  const fs::path cache = *ctx.home_dir / "Library/Caches/com.meridane.launcher/tmp";
  struct Case {
    const char* name;
    fs::path temp_dir;
    bool ours;
    fs::path theirs;
  };
  const Case cases[] = {
      {"TMPDIR unset", own_temp_dir("/tmp"), true, own_temp_dir("/tmp")},
      {"shared TMPDIR", shared, false, own_temp_dir(shared)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(test::run_as(*other, "mkdir -m 700 " + shell_quote(c.theirs.string())), 0);
    ctx.temp_dir = c.temp_dir;
    ctx.temp_dir_is_ours = c.ours;
    write_bundle(old_app, "old", started);
    fs::remove(started);

    const Run r = update(launcher_url(), publish(bundle_entries("Meridane Launcher.app", true)));
    ASSERT_TRUE(r.result) << r.result.error();
    // The script's work folder is in the cache too when the temporary folder was theirs.
    ASSERT_TRUE(test::eventually(
        [&] {
          return path_exists(started) && starting_with(cache, "meridane-update-").empty() &&
                 starting_with(ctx.temp_dir, "meridane-update-").empty();
        },
        15s));
    EXPECT_EQ(read_whole_file(started).value_or(""), "new\n");
    EXPECT_EQ(version_at(old_app), "0.5.0");
    EXPECT_TRUE(is_private_dir(cache));
    struct stat st {};
    ASSERT_EQ(::lstat(c.theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other->uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(entry_names(c.theirs), Lines{});
  }
}

// The launcher's update holds off the archive's modes as an app's install does: a launcher open to
// all, with a setuid executable, is staged and put in place writable by its owner only, and the
// script still runs it.
TEST_F(SelfUpdate, TheNewLauncherIsWritableByItsOwnerOnly) {
  const fs::path source = dir / "source";
  test::write_entries(source, bundle_entries("Meridane Launcher.app", true));
  test::sh("chmod -R a+rwX " + shell_quote(source.string()));
  tools.add("unzip",
            "/usr/bin/unzip \"$@\" || exit $?\n/bin/chmod 6777 \"$5\"/*.app/Contents/MacOS/*");
  const std::string zip = test::zip_folder(source);
  server.serve_bytes("/downloads/launcher/macos", zip);

  const Run r = update(launcher_url(), sha256_hex(zip));
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_TRUE(test::eventually([&] { return script_done(); }, 15s));
  EXPECT_EQ(version_at(old_app), "0.5.0");
  EXPECT_EQ(read_whole_file(started).value_or(""), "new\n");
  EXPECT_EQ(test::open_to_others(old_app), Lines{});

  const auto other = test::second_user();
  if (!other) GTEST_SKIP() << other.error();
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const std::string exe = shell_quote((old_app / "Contents/MacOS/meridane-launcher").string());
  EXPECT_NE(test::run_as(*other, "echo theirs >> " + exe), 0);
  EXPECT_NE(test::run_as(*other, "touch " + shell_quote((old_app / "Contents/x").string())), 0);
}

// With TMPDIR on a folder every user shares, another user plants something at each name the
// update once used there and keeps swapping it: the update reads none of it, runs none of it, and
// ends with the published launcher.
TEST_F(SelfUpdate, ASharedTemporaryFolderNeverLetsAnotherUserIn) {
  const auto other = test::second_user();
  if (!other) GTEST_SKIP() << other.error();
  const fs::path shared = test::shared_folder(dir.path());
  const fs::path pwned = shared / "pwned";
  const fs::path source = dir / "their-launcher";
  write_bundle(source / "Meridane Launcher.app", "theirs", pwned);
  const fs::path theirs = dir / "theirs.zip";
  test::write_file(theirs, test::zip_folder(source));
  fs::permissions(theirs, fs::perms::owner_all | fs::perms::others_read);
  ctx.temp_dir = shared;
  const fs::path own = own_temp_dir(shared);
  ASSERT_TRUE(ensure_private_dir(own));  // an earlier run made it
  const std::vector<std::string> names{"launcher-update.zip", "launcher-update.zip.resume",
                                       "launcher-update.lock",
                                       own.filename().string() + "/launcher-update.zip"};

  using Kind = test::Squatter::Kind;
  for (const Kind kind : {Kind::Link, Kind::File, Kind::Folder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    write_bundle(old_app, "old", started);
    fs::remove(started);
    const test::Squatter squatter(*other, shared, names, kind, theirs);
    ASSERT_TRUE(squatter.ready());
    const Run r = update(launcher_url(), publish(bundle_entries("Meridane Launcher.app", true)));
    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_TRUE(test::eventually([&] { return script_done(); }, 15s));
    EXPECT_EQ(read_whole_file(started).value_or(""), "new\n");
    EXPECT_EQ(version_at(old_app), "0.5.0");
  }
  EXPECT_FALSE(entry_exists(pwned));
}

// The mode the script runs: the launcher's own executable exchanges two bundles, and refuses
// (changing nothing, saying why) what it cannot exchange.
TEST(ExchangeBundles, ExchangesOrRefusesWithTheReason) {
  test::TempDir dir;
  const fs::path a = dir / "a.app", b = dir / "b.app", out = dir / "stderr";
  test::write_file(a / "which", "a");
  test::write_file(b / "which", "b");
  const auto helper = [&](const std::string& args) {
    return test::sh(shell_quote(MERIDANE_INVOKE_PATH) + " " + std::string(kExchangeBundlesFlag) +
                    " " + args + " 2> " + shell_quote(out.string()));
  };
  EXPECT_EQ(helper(shell_quote(a.string()) + " " + shell_quote(b.string())), 0);
  EXPECT_EQ(read_whole_file(a / "which").value_or(""), "b");
  EXPECT_EQ(read_whole_file(b / "which").value_or(""), "a");
  EXPECT_EQ(read_whole_file(out).value_or("?"), "");

  EXPECT_EQ(helper(shell_quote((dir / "none.app").string()) + " " + shell_quote(b.string())), 1);
  EXPECT_EQ(read_whole_file(out).value_or(""),
            "[update_launcher] exchange refused: No such file or directory\n");
  EXPECT_EQ(read_whole_file(b / "which").value_or(""), "a");

  EXPECT_EQ(helper(shell_quote(a.string())), 2);
  EXPECT_EQ(read_whole_file(a / "which").value_or(""), "b");
}

}  // namespace
}  // namespace meridane
