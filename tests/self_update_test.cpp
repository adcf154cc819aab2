// The launcher's self-update: the replacement script's exact text and behaviour, its safe
// creation in the shared /tmp, the command's failures, and the whole swap end to end on this host.

#include "install/self_update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/unremovable.hpp"
#include "support/zip_archive.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::sha256_hex;
using Lines = std::vector<std::string>;

const fs::path kScript{kUpdateScriptPath};
const fs::path kBackup{kUpdateBackupPath};
const fs::path kLog{kUpdateLogPath};

// The script, its backup and its log are fixed paths in the shared /tmp. Tests that touch them
// hold this lock (other test processes may run at the same time), refuse to touch entries of
// another user, and leave the paths as they found them.
class FixedTmpPaths {
 public:
  FixedTmpPaths()
      : lock_(::open("/tmp/meridane-update-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    for (const fs::path& p : {kScript, kBackup, kLog}) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        foreign_ = p.string();
        return;
      }
    }
    if (auto log = read_whole_file(kLog)) saved_log_ = *log;
    (void)remove_tree(kScript);
    (void)remove_tree(kBackup);
  }
  ~FixedTmpPaths() {
    if (foreign_.empty()) {
      (void)remove_tree(kScript);
      (void)remove_tree(kBackup);
      if (saved_log_) {
        (void)write_whole_file(kLog, *saved_log_);
      } else {
        (void)remove_tree(kLog);
      }
    }
    if (lock_ >= 0) ::close(lock_);
  }
  // Non-empty when a path belongs to another user: the test must skip.
  const std::string& foreign() const { return foreign_; }
  std::string log_added() const {
    const std::string now = read_whole_file(kLog).value_or("");
    return now.substr(std::min(now.size(), saved_log_.value_or("").size()));
  }

 private:
  int lock_;
  std::string foreign_;
  std::optional<std::string> saved_log_;
};

#define SKIP_IF_FOREIGN(paths) \
  if (!(paths).foreign().empty()) GTEST_SKIP() << (paths).foreign() << " belongs to another user"

TEST(UpdateScript, ExactText) {
  EXPECT_EQ(update_script_text("/Applications/Meridane Launcher.app",
                               "/Users/ana/tmp/launcher-update/Meridane Launcher.app",
                               "/Users/ana/tmp/launcher-update"),
            R"(#!/bin/bash
sleep 5
OLD_APP="/Applications/Meridane Launcher.app"
NEW_APP="/Users/ana/tmp/launcher-update/Meridane Launcher.app"
BACKUP="/tmp/meridane-launcher-backup.app"
rm -rf "$BACKUP"
cp -R "$OLD_APP" "$BACKUP"
rm -rf "$OLD_APP"
mv "$NEW_APP" "$OLD_APP"
if [ ! -f "$OLD_APP/Contents/MacOS/meridane-launcher" ]; then
    rm -rf "$OLD_APP"
    mv "$BACKUP" "$OLD_APP"
    echo "FAIL: restored backup" >> /tmp/meridane-update.log
fi
open "$OLD_APP"
rm -rf "$BACKUP"
rm -rf "/Users/ana/tmp/launcher-update"
rm -f "$0"
)");

  const std::string text = update_script_text(R"(/A "q" $(touch x) `id` \ b.app)",
                                              R"(/t/u$HOME/N`w`.app)", R"(/t/u$HOME)");
  EXPECT_NE(text.find(R"(OLD_APP="/A \"q\" \$(touch x) \`id\` \\ b.app")"
                      "\n"),
            std::string::npos);
  EXPECT_NE(text.find(R"(NEW_APP="/t/u\$HOME/N\`w\`.app")"
                      "\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n"
                      R"(rm -rf "/t/u\$HOME")"
                      "\n"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
}

// The script runs for real on hostile paths, with `sleep` and `open` stubbed: the swap happens,
// `open` gets the path verbatim, and nothing embedded in a path ever runs.
TEST(UpdateScript, HostilePathsRunNothingInjected) {
  FixedTmpPaths fixed;
  SKIP_IF_FOREIGN(fixed);
  test::TempDir dir;
  // Relative to the folder the script runs in, which the test then lists whole.
  const std::string touch = "touch pwned";
  const fs::path old_app = dir / ("Old \"q\" $(" + touch + "1) `" + touch + "2` \\ x.app");
  const fs::path extraction = dir / ("launcher-update $(" + touch + "3)");
  const fs::path new_app = extraction / ("New `" + touch + "4` \\\"n\\\" ${HOME}.app");
  test::write_file(old_app / "Contents/MacOS/meridane-launcher", "old");
  test::write_file(new_app / "Contents/MacOS/meridane-launcher", "new");
  test::FakeTools tools(dir / "bin");
  tools.add("sleep");
  tools.add("open");
  const fs::path script = dir / "update.sh";
  test::write_file(script, update_script_text(old_app, new_app, extraction));

  EXPECT_EQ(test::sh("bash -n " + test::shell_quote(script.string())), 0);
  EXPECT_EQ(test::sh("cd " + test::shell_quote(dir.path().string()) +
                     " && PATH=" + test::shell_quote(tools.dir().string() + ":/usr/bin:/bin") +
                     " bash " + test::shell_quote(script.string()) + " </dev/null"),
            0);

  EXPECT_EQ(tools.calls(), (Lines{"sleep 5", "open " + old_app.string()}));
  EXPECT_EQ(read_whole_file(old_app / "Contents/MacOS/meridane-launcher").value_or(""), "new");
  EXPECT_FALSE(path_exists(extraction));
  EXPECT_FALSE(path_exists(script));
  EXPECT_FALSE(path_exists(kBackup));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"bin", old_app.filename().string()}));
}

TEST(UpdateScript, PlantedLinkIsReplacedNotFollowed) {
  FixedTmpPaths fixed;
  SKIP_IF_FOREIGN(fixed);
  test::TempDir dir;
  const fs::path victim = dir / "victim";
  test::write_file(victim, "precious");
  fs::create_symlink(victim, kScript);

  ASSERT_TRUE(write_update_script(kScript, "#!/bin/bash\ntrue\n"));
  EXPECT_EQ(read_whole_file(victim).value_or(""), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kScript)));
  EXPECT_EQ(read_whole_file(kScript).value_or(""), "#!/bin/bash\ntrue\n");
  EXPECT_EQ(fs::status(kScript).permissions() & fs::perms::all, fs::perms::owner_all);

  // Our own earlier script, a folder included, is replaced as well.
  fs::remove(kScript);
  test::write_file(kScript / "inside", "x");
  ASSERT_TRUE(write_update_script(kScript, "again\n"));
  EXPECT_EQ(read_whole_file(kScript).value_or(""), "again\n");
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

// The command against a real local HTTPS server, from a launcher bundle in a temporary
// applications folder. Tools are the real ones, with the project's stand-ins first on PATH.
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
    write_bundle(old_app, "old");
  }

  // A launcher bundle whose executable leaves a trace when it starts.
  void write_bundle(const fs::path& app, const std::string& which) {
    test::write_file(app / "Contents/Info.plist",
                     "<plist><dict><key>CFBundleExecutable</key><string>meridane-launcher"
                     "</string></dict></plist>");
    test::write_file(
        app / "Contents/MacOS/meridane-launcher",
        "#!/bin/sh\necho " + which + " >> " + test::shell_quote(started.string()) + "\n");
    fs::permissions(app / "Contents/MacOS/meridane-launcher", fs::perms::owner_all);
  }
  test::ZipEntries bundle_entries(const std::string& top, bool usable) {
    test::ZipEntries e{{top + "/Contents/Info.plist",
                        "<plist><dict><key>CFBundleExecutable</key><string>meridane-launcher"
                        "</string></dict></plist>"},
                       {top + "/Contents/Resources/version", "0.5.0"}};
    if (usable) {
      e[top + "/Contents/MacOS/meridane-launcher"] =
          "#!/bin/sh\necho new >> " + test::shell_quote(started.string()) + "\n";
    }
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
    Run r{update_launcher(ctx, args), {}, 0};
    for (const auto& e : sink.events()) {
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

  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  HttpsServer server;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  const fs::path old_app = ctx.applications_dir / "Meridane Launcher.app";
  const fs::path started = dir / "started";
  const fs::path extraction = ctx.temp_dir / "launcher-update";
  test::PathGuard path{{test::shims_dir()}};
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

TEST_F(SelfUpdate, UnpackFailures) {
  // A stale extraction folder from an earlier attempt is replaced, not merged into.
  test::write_file(extraction / "Stale.app/x", "stale");
  const std::string sha = publish({{"README.txt", "no bundle here"}, {"Contents/", ""}});
  const Run none = update(launcher_url(), sha);
  EXPECT_EQ(none.result.error(), "Aucun .app trouvé dans l'archive de mise à jour");
  EXPECT_EQ(none.events, (Lines{"Extraction... 80", "Finalisation... 90"}));
  EXPECT_FALSE(path_exists(ctx.temp_dir / "launcher-update.zip"));
  EXPECT_TRUE(path_exists(extraction / "README.txt"));
  EXPECT_FALSE(path_exists(extraction / "Stale.app"));

  const std::string junk = "PK\x03\x04 not a zip at all";
  server.serve_bytes("/downloads/launcher/macos", junk);
  const Run corrupt = update(launcher_url(), sha256_hex(junk));
  ASSERT_FALSE(corrupt.result);
  EXPECT_TRUE(corrupt.result.error().starts_with("Extraction échouée: ")) << corrupt.result.error();
  EXPECT_GT(corrupt.result.error().size(), std::string("Extraction échouée: ").size());
  EXPECT_TRUE(path_exists(ctx.temp_dir / "launcher-update.zip"));
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{});
  EXPECT_EQ(read_whole_file(old_app / "Contents/Resources/version").error(),
            "No such file or directory");
}

// A stale extraction folder that cannot be cleared is not unpacked into, nor taken a bundle from;
// and a bundle that comes in the archive as a link is no bundle.
TEST_F(SelfUpdate, StaleExtractionFolderAndBundleLink) {
  const fs::path foreign = extraction / "Planted.app/Contents/MacOS/meridane-launcher";
  test::write_file(foreign, "someone else's");
  const std::string sha = publish(bundle_entries("Meridane Launcher.app", true));
  {
    test::Unremovable stuck(foreign);
    if (!stuck.active()) GTEST_SKIP() << "no way to make an entry unremovable here";
    const Run r = update(launcher_url(), sha);
    EXPECT_TRUE(r.result.error().starts_with("Impossible de créer le dossier d'extraction: "))
        << r.result.error();
    EXPECT_EQ(r.events, Lines{"Extraction... 80"});
    EXPECT_EQ(read_whole_file(foreign).value_or(""), "someone else's");
    EXPECT_TRUE(path_exists(ctx.temp_dir / "launcher-update.zip"));
    EXPECT_EQ(exit_handle.codes(), std::vector<int>{});
  }

  test::write_file(dir / "elsewhere/Contents/MacOS/meridane-launcher", "not from the archive");
  const std::string linked =
      publish({{"Meridane Launcher.app", test::link_to((dir / "elsewhere").string())}});
  const Run r = update(launcher_url(), linked);
  EXPECT_EQ(r.result.error(), "Aucun .app trouvé dans l'archive de mise à jour");
  EXPECT_EQ(r.events, (Lines{"Extraction... 80", "Extraction... 80", "Finalisation... 90"}));
  EXPECT_FALSE(path_exists(extraction / "Planted.app"));
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{});
}

// About six seconds each: the script waits five before it swaps.
TEST_F(SelfUpdate, EndToEndSwapAndRelaunch) {
  FixedTmpPaths fixed;
  SKIP_IF_FOREIGN(fixed);
  const std::string sha = publish(bundle_entries("Meridane Launcher 0.5.app", true));

  const auto begin = std::chrono::steady_clock::now();
  const Run r = update(launcher_url(), sha);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, Json(nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms);
  EXPECT_EQ(r.events, (Lines{"Extraction... 80", "Finalisation... 90", "restarting 100"}));
  EXPECT_GE(r.downloads, 2u);
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{0});
  EXPECT_EQ(read_whole_file(kScript).value_or(""),
            update_script_text(old_app, extraction / "Meridane Launcher 0.5.app", extraction));

  // Nothing moves before the five seconds are up.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(path_exists(started));
  EXPECT_TRUE(path_exists(extraction / "Meridane Launcher 0.5.app"));

  ASSERT_TRUE(test::eventually([&] { return path_exists(started) && !path_exists(kScript); }, 15s));
  EXPECT_EQ(read_whole_file(started).value_or(""), "new\n");
  EXPECT_EQ(read_whole_file(old_app / "Contents/Resources/version").value_or(""), "0.5.0");
  EXPECT_FALSE(path_exists(kBackup));
  EXPECT_FALSE(path_exists(extraction));
  EXPECT_EQ(fixed.log_added(), "");
}

TEST_F(SelfUpdate, EndToEndUnusableBundleRestoresTheOldOne) {
  FixedTmpPaths fixed;
  SKIP_IF_FOREIGN(fixed);
  const std::string sha = publish(bundle_entries("Meridane Launcher.app", false));
  const auto old_tree = read_whole_file(old_app / "Contents/MacOS/meridane-launcher");

  const Run r = update(launcher_url(), sha);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{0});

  ASSERT_TRUE(test::eventually([&] { return path_exists(started) && !path_exists(kScript); }, 15s));
  EXPECT_EQ(read_whole_file(started).value_or(""), "old\n");
  EXPECT_EQ(read_whole_file(old_app / "Contents/MacOS/meridane-launcher"), old_tree);
  EXPECT_FALSE(path_exists(old_app / "Contents/Resources/version"));
  EXPECT_EQ(fixed.log_added(), "FAIL: restored backup\n");
  EXPECT_FALSE(path_exists(kBackup));
  EXPECT_FALSE(path_exists(extraction));
}

}  // namespace
}  // namespace meridane
