// Installing a suite app end to end: a real local HTTPS server, the real unzip on zips made here,
// the project's xattr stand-in, and recording wrappers around the tools.

#include "install/install.hpp"

#include "install/download.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "product/context.hpp"
#include "suite/removal.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/install_fixture.hpp"
#include "support/modes_bind.hpp"
#include "support/net_helpers.hpp"
#include "support/race.hpp"
#include "support/recorder.hpp"
#include "support/second_user.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_archive.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::lines_of;
using test::sha256_hex;
using test::snapshot;
using Lines = std::vector<std::string>;

constexpr const char* kQuarantine = "user.com.apple.quarantine";

const test::ZipEntries kTorvaneV1{
    {"Torvane.app/Contents/Info.plist",
     "<key>CFBundleShortVersionString</key><string>1.0</string>"},
    {"Torvane.app/Contents/MacOS/Torvane", "#!/bin/sh\n"},
    {"Torvane.app/Contents/Resources/only-in-v1", "old"},
};
const test::ZipEntries kTorvaneV2{
    {"Torvane.app/Contents/Info.plist", "<key>CFBundleName</key><string>Torvane</string>"},
    {"Torvane.app/Contents/MacOS/Torvane", "#!/bin/sh\n# v2\n"},
};

std::map<std::string, std::string> expected_tree(const test::ZipEntries& entries,
                                                 std::string_view top) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : entries) {
    if (!path.starts_with(std::string(top) + "/")) continue;
    const auto rel = path.substr(top.size() + 1);
    for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
      out[rel.substr(0, slash)] = "/";
    out[rel] = content;
  }
  return out;
}

// The names directly in a folder, sorted.
Lines top_level(const fs::path& folder) {
  Lines out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The staged bundle the tools acted on, as the install logged it.
std::string staged_bundle(const std::string& log) {
  const std::string key = "Setting write permissions on: ";
  const auto at = log.find(key);
  if (at == std::string::npos) return "";
  return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
}

class InstallTest : public test::InstallFixture {
 protected:
  InstallTest() {
    // unzip is the real one; it then marks each unpacked bundle the way a browser download
    // would, so that clearing the attributes has something to clear.
    tools.add("unzip",
              "/usr/bin/unzip \"$@\" || exit $?\n"
              "for app in \"$6\"/*.app; do setfattr -h -n " +
                  std::string(kQuarantine) + " -v 0081 \"$app\" 2>/dev/null; done\nexit 0");
  }

  fs::path bundle(std::string_view name) const { return ctx.applications_dir / name; }

  // The events after the download: the install's own stages.
  static Lines stages(const Lines& events) {
    Lines out;
    for (const auto& e : events)
      if (e.find("Téléchargement...") == std::string::npos) out.push_back(e);
    return out;
  }

  static constexpr auto event = test::progress_payload;
};

TEST_F(InstallTest, FirstInstallThenUpdate) {
  const std::string sha1 = publish("torvane", kTorvaneV1);
  const Run first = install("torvane", url("torvane"), sha1, "1.0.0");
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(*first.result, Json(nullptr));

  const fs::path app = bundle("Torvane.app");
  const std::string archive = (ctx.temp_dir / "torvane.zip").string();
  // The tools finish the copy in its staging folder, before the swap.
  auto install_lines = [&](const Run& r) {
    const std::string staged = staged_bundle(r.raw_log);
    EXPECT_TRUE(staged.starts_with((ctx.applications_dir / ".Torvane.app.install-").string()))
        << staged;
    return Lines{
        "[install_app] Extracting to: " + ctx.applications_dir.string(),
        "[install_app] Extraction OK",
        "[install_app] Setting write permissions on: " + staged,
        "[install_app] Removing quarantine on: " + staged,
        "[install_app] Quarantine removed OK",
    };
  };
  Lines expected_log{
      "[install_app] Downloading from: " + url("torvane"),
      "[install_app] HTTP status: 200 OK",
      first.log.at(2),  // the byte count: checked by the download's own tests
      "[install_app] SHA-256 computed: " + sha1,
      "[install_app] SHA-256 expected: " + sha1,
  };
  const Lines first_lines = install_lines(first);
  expected_log.insert(expected_log.end(), first_lines.begin(), first_lines.end());
  expected_log.push_back("[install_app] Wrote .installed_version: 1.0.0");
  EXPECT_EQ(first.log, expected_log);

  ASSERT_GE(first.events.size(), 5u);
  EXPECT_EQ(first.events.front(), event("torvane", "Téléchargement...", 0));
  EXPECT_EQ(first.events[first.events.size() - 4], event("torvane", "Téléchargement...", 80));
  EXPECT_EQ(stages(first.events),
            (Lines{event("torvane", "Extraction...", 80), event("torvane", "Finalisation...", 90),
                   event("torvane", "completed", 100)}));

  auto tree = expected_tree(kTorvaneV1, "Torvane.app");
  tree[".installed_version"] = "1.0.0";
  EXPECT_EQ(snapshot(app), tree);
  // Unpacked beside the bundle, in a hidden staging folder of its own, then swapped in.
  const Lines calls = tools.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("unzip -o -q " + archive + " -d " +
                                   (ctx.applications_dir / ".Torvane.app.install-").string()))
      << calls[0];
  const std::string staged = staged_bundle(first.raw_log);
  EXPECT_TRUE(calls[0].ends_with(fs::path(staged).parent_path().string())) << calls[0];
  EXPECT_EQ(Lines(calls.begin() + 1, calls.end()),
            (Lines{"chmod -R u+w " + staged, "xattr -crs " + staged}));
  EXPECT_LT(::getxattr(app.c_str(), kQuarantine, nullptr, 0), 0);
  EXPECT_FALSE(path_exists(archive));

  // The update replaces the whole folder: nothing of v1 survives, its marker included, and no
  // version means no marker.
  const std::string sha2 = publish("torvane", kTorvaneV2);
  const Run second = install("torvane", url("torvane"), sha2, std::nullopt);
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_EQ(snapshot(app), expected_tree(kTorvaneV2, "Torvane.app"));
  // No manifest was read before this update, so it cannot go by a patch set, and says so first.
  ASSERT_FALSE(second.log.empty());
  EXPECT_EQ(second.log.front(),
            "[install_app] Patch set not used (no manifest read in the last minutes): installing "
            "from the full archive");
  Lines tail(second.log.begin() + 6, second.log.end());
  Lines expected_tail{"[install_app] Removing existing app: " + app.string()};
  const Lines second_lines = install_lines(second);
  expected_tail.insert(expected_tail.end(), second_lines.begin(), second_lines.end());
  EXPECT_EQ(tail, expected_tail);
  // Neither the staging folder, nor the old copy, nor the lock stays behind.
  EXPECT_EQ(top_level(ctx.applications_dir), Lines{"Torvane.app"});
  EXPECT_EQ(top_level(ctx.temp_dir), Lines{});
}

TEST_F(InstallTest, RefusedBeforeAnyEvent) {
  publish("torvane", kTorvaneV1);
  struct Case {
    std::string id;
    std::string link;
    std::string error;
  };
  const Case cases[] = {
      {"launcher", url("launcher"), "Unknown app_id: launcher"},
      {"Torvane", url("torvane"), "Unknown app_id: Torvane"},
      {"torvane", server.base_url(), "URL de téléchargement non autorisée."},
      {"torvane", "https://elsewhere.example/downloads/torvane/macos",
       "URL de téléchargement non autorisée."},
  };
  for (const Case& c : cases) {
    const Run r = install(c.id, c.link, std::nullopt, "1.0");
    EXPECT_EQ(r.result.error(), c.error);
    EXPECT_EQ(r.events, Lines{}) << c.id;
    EXPECT_EQ(r.log, Lines{}) << c.id;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(tools.calls(), Lines{});
}

// With signing on, the archive is fetched only when a verified manifest lists its URL and digest;
// a manifest verified a moment ago serves again, one older than five minutes does not.
TEST_F(InstallTest, OnlyWhatTheSignedManifestListsIsFetched) {
  const test::SigningKey key;
  ctx.update_keys = test::keys_of({&key});
  std::int64_t now = 1700000000;
  ctx.unix_seconds = [&] { return now; };
  const std::string sha = publish("torvane", kTorvaneV1);
  const auto sign_and_serve = [&](const std::string& listed_sha) {
    const std::string body =
        test::signed_body(1, 1700000000 + 3600,
                          R"("torvane":{"version":"1.0.0","sha256_mac":")" + listed_sha + "\"}");
    server.serve_bytes("/downloads/version.json", body);
    server.serve_bytes("/downloads/version.json.sig", key.sign(body));
  };
  sign_and_serve(sha);
  const auto requests_for = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.starts_with(prefix)) ++n;
    return n;
  };
  const std::string archive = "/downloads/torvane/macos";
  const std::string manifest = "/downloads/version.json?";

  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> sha;
  };
  std::string upper = sha;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const Case refused[] = {
      {"a digest the manifest does not list", url("torvane"), std::string(64, '0')},
      {"the digest in upper case", url("torvane"), upper},
      {"no digest", url("torvane"), std::nullopt},
      {"another URL of the service", url("torvane") + "?v=2", sha},
  };
  for (const Case& c : refused) {
    const Run r = install("torvane", c.link, c.sha, "1.0.0");
    EXPECT_EQ(r.result, fail("Archive absente du manifeste signé")) << c.name;
    EXPECT_EQ(r.events, Lines{}) << c.name;
  }
  EXPECT_EQ(requests_for(archive), 0u);
  EXPECT_FALSE(entry_exists(bundle("Torvane.app")));

  const std::size_t manifests = requests_for(manifest);
  const Run listed = install("torvane", url("torvane"), sha, "1.0.0");
  ASSERT_TRUE(listed.result) << listed.result.error();
  EXPECT_EQ(snapshot(bundle("Torvane.app")).at(".installed_version"), "1.0.0");
  EXPECT_EQ(requests_for(archive), 1u);
  EXPECT_EQ(requests_for(manifest), manifests) << "verified moments ago: not fetched again";

  // Past five minutes the manifest is fetched again, and now its signature no longer holds.
  now += VerifiedManifests::kReuseSeconds + 1;
  server.serve_bytes("/downloads/version.json.sig", test::SigningKey().sign("{}"));
  EXPECT_EQ(install("torvane", url("torvane"), sha, "1.0.0").result,
            fail("Archive absente du manifeste signé: Signature du manifeste invalide"));
  EXPECT_EQ(requests_for(manifest), manifests + 2);
  EXPECT_EQ(requests_for(archive), 1u);
}

TEST_F(InstallTest, HashMismatchLeavesTheInstalledCopy) {
  test::write_file(bundle("Torvane.app/Contents/Info.plist"), "installed");
  test::write_file(bundle("Torvane.app/.installed_version"), "0.9");
  const auto before = snapshot(ctx.applications_dir);
  publish("torvane", kTorvaneV2);

  const Run r = install("torvane", url("torvane"), std::string(64, '0'), "2.0");
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().starts_with("SHA-256 invalide.\nAttendu: ")) << r.result.error();
  EXPECT_EQ(stages(r.events), Lines{});
  EXPECT_EQ(snapshot(ctx.applications_dir), before);
  EXPECT_EQ(tools.calls(), Lines{});
  EXPECT_FALSE(path_exists(ctx.temp_dir / "torvane.zip"));
}

// A verified archive that unzip refuses: the message is unzip's, and the installed copy is
// exactly as it was, with nothing of the attempt left beside it.
TEST_F(InstallTest, ArchiveThatUnzipRefusesLeavesTheInstalledCopy) {
  test::write_file(bundle("Brisnel.app/Contents/Info.plist"), "installed");
  const auto before = test::exact_snapshot(ctx.applications_dir);
  const std::string junk = "PK\x03\x04 this is not really a zip archive";
  server.serve_bytes("/downloads/brisnel/macos", junk);

  const Run r = install("brisnel", url("brisnel"), sha256_hex(junk), "2.0");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(test::exact_snapshot(ctx.applications_dir), before);
  EXPECT_EQ(stages(r.events), Lines{event("brisnel", "Extraction...", 80)});
  // The archive stays; running unzip on it again gives the very status and text to expect.
  const auto archive = ctx.temp_dir / "brisnel.zip";
  auto again = system_process_runner().run(
      {"/usr/bin/unzip",
       {"-o", "-q", archive.string(), "-d", (dir / "elsewhere").string()},
       Stdio::Null,
       Stdio::Capture,
       Stdio::Capture});
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->success);
  ASSERT_FALSE(again->err.empty());
  EXPECT_EQ(r.result.error(), "Extraction échouée (status " + again->status + ") — " + again->err);
  EXPECT_TRUE(r.raw_log.ends_with("[install_app] FAIL: unzip status " + again->status + " — " +
                                  again->err + "\n"))
      << r.raw_log;
}

// An archive without the bundle as a real folder installs nothing: the installed copy stays as it
// was, no tool touches it, and the command ends with the message a misnamed archive has always
// ended with. Other top-level entries still land in the applications folder.
TEST_F(InstallTest, ArchiveWithoutTheBundleFolderInstallsNothing) {
  const fs::path elsewhere = dir / "elsewhere";
  test::write_file(elsewhere / "Contents/Info.plist", "not part of any archive");
  fs::permissions(elsewhere / "Contents/Info.plist", fs::perms::owner_read);
  const auto elsewhere_before = test::exact_snapshot(elsewhere);
  struct Case {
    const char* name;
    test::ZipEntries entries;
  };
  const Case cases[] = {
      {"misnamed", {{"torvane-1.0.app/Contents/Info.plist", "x"}}},
      {"bundle is a link", {{"Torvane.app", test::link_to(elsewhere.string())}}},
  };
  for (const bool installed : {false, true}) {
    for (const Case& c : cases) {
      (void)remove_tree(bundle("Torvane.app"));
      (void)remove_tree(bundle("torvane-1.0.app"));
      if (installed) test::write_file(bundle("Torvane.app/Contents/Info.plist"), "installed");
      const auto before = test::exact_snapshot(bundle("Torvane.app"));
      const std::string sha = publish("torvane", c.entries);
      const std::size_t calls_before = tools.calls().size();

      const Run r = install("torvane", url("torvane"), sha, "1.0");
      EXPECT_EQ(r.result.error(), "Impossible de retirer les attributs de quarantaine.") << c.name;
      EXPECT_EQ(stages(r.events), (Lines{event("torvane", "Extraction...", 80),
                                         event("torvane", "Finalisation...", 90)}))
          << c.name;
      EXPECT_EQ(r.log.back(), "[install_app] FAIL: no Torvane.app folder in the archive");
      EXPECT_EQ(tools.calls().size(), calls_before + 1) << "only unzip ran: " << c.name;
      EXPECT_EQ(test::exact_snapshot(bundle("Torvane.app")), before) << c.name;
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(bundle("Torvane.app"))), false) << c.name;
      // A misnamed folder is not the app: it stays out of the applications folder too.
      EXPECT_FALSE(entry_exists(bundle("torvane-1.0.app"))) << c.name;
      EXPECT_TRUE(path_exists(ctx.temp_dir / "torvane.zip"));
    }
  }
  EXPECT_EQ(test::exact_snapshot(elsewhere), elsewhere_before);
}

TEST_F(InstallTest, UnwritableMarkerStillCompletes) {
  // A folder where the marker file should go cannot be written as a file, even by root.
  const std::string sha = publish("quilmet", {{"Quilmet.app/Contents/Info.plist", "x"},
                                              {"Quilmet.app/.installed_version/", ""}});
  const Run r = install("quilmet", url("quilmet"), sha, "3.1");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.log.back(),
            "[install_app] Warning: failed to write .installed_version: Is a directory");
  EXPECT_EQ(stages(r.events).back(), event("quilmet", "completed", 100));
}

TEST_F(InstallTest, ToolsThatCannotStart) {
  const std::string sha = publish("quilmet", {{"Quilmet.app/Contents/Info.plist", "x"}});
  test::PathGuard only_fakes({tools.dir()}, /*keep_rest=*/false);
  fs::remove(tools.dir() / "chmod");
  EXPECT_EQ(install("quilmet", url("quilmet"), sha, "1").result.error(),
            "Impossible de lancer chmod: No such file or directory");
  tools.add("chmod");
  fs::remove(tools.dir() / "xattr");
  EXPECT_EQ(install("quilmet", url("quilmet"), sha, "1").result.error(),
            "Impossible de lancer xattr: No such file or directory");
  fs::remove(tools.dir() / "unzip");
  EXPECT_EQ(install("quilmet", url("quilmet"), sha, "1").result.error(),
            "Impossible d'exécuter unzip: No such file or directory");
}

// Links planted at the temporary archive name and at the bundle path (dangling), and a marker that
// comes in the archive as a link: each is replaced as itself, and no target is written.
TEST_F(InstallTest, LinksAreReplacedNeverFollowed) {
  const fs::path victim = dir / "victim";
  test::write_file(victim, "precious");
  fs::create_symlink(victim, ctx.temp_dir / "torvane.zip");
  fs::create_symlink(dir / "nowhere", bundle("Torvane.app"));
  test::ZipEntries entries = kTorvaneV2;
  entries["Torvane.app/.installed_version"] = test::link_to(victim.string());
  const std::string sha = publish("torvane", entries);

  const Run r = install("torvane", url("torvane"), sha, "2.0");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(victim).value_or(""), "precious");
  EXPECT_FALSE(path_exists(dir / "nowhere"));
  auto tree = expected_tree(kTorvaneV2, "Torvane.app");
  tree[".installed_version"] = "2.0";
  EXPECT_EQ(snapshot(bundle("Torvane.app")), tree);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(bundle("Torvane.app/.installed_version"))));
  EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                      "[install_app] Removing existing app: " + bundle("Torvane.app").string()),
            r.log.end());
  EXPECT_EQ(top_level(ctx.applications_dir), Lines{"Torvane.app"});
  EXPECT_EQ(top_level(ctx.temp_dir), Lines{});
}

// A bundle shaped like a real macOS app: a framework with its Versions/Current links and
// executables. Links stay links, with their targets, and every mode is kept.
TEST_F(InstallTest, MacAppShapeKeepsLinksAndModes) {
  const std::string fw = "Quilmet.app/Contents/Frameworks/Engine.framework/";
  const test::ZipEntries entries{
      {"Quilmet.app/Contents/Info.plist", "<key>CFBundleExecutable</key>"},
      {"Quilmet.app/Contents/MacOS/Quilmet", "#!/bin/sh\nexec true\n"},
      {"Quilmet.app/Contents/Resources/empty/", ""},
      {fw + "Versions/A/Engine", "#!binary stand-in"},
      {fw + "Versions/A/Resources/Info.plist", "engine"},
      {fw + "Versions/Current", test::link_to("A")},
      {fw + "Engine", test::link_to("Versions/Current/Engine")},
      {fw + "Resources", test::link_to("Versions/Current/Resources")},
  };
  test::write_entries(dir / "source", entries);
  auto expected = test::exact_snapshot(dir / "source/Quilmet.app");
  const std::string sha = publish("quilmet", entries);
  test::write_file(bundle("Quilmet.app/Contents/Info.plist"), "old");

  const Run r = install("quilmet", url("quilmet"), sha, "4.0");
  ASSERT_TRUE(r.result) << r.result.error();
  expected[".installed_version"] = "file 644 4.0";
  EXPECT_EQ(test::exact_snapshot(bundle("Quilmet.app")), expected);
  EXPECT_EQ(expected.at("Contents/MacOS/Quilmet"), "file 755 #!/bin/sh\nexec true\n");
}

// Two installs of one app at once, three times over: the second fails at once with a clear
// message and never downloads, and the first installs its own version whole.
TEST_F(InstallTest, SecondInstallOfTheSameAppFailsAtOnce) {
  test::RecordingSink sink;
  ctx.events = &sink;
  for (int round = 1; round <= 3; ++round) {
    const std::string v = std::to_string(round) + ".0";
    const test::ZipEntries entries{{"Torvane.app/Contents/Info.plist", "version " + v},
                                   {"Torvane.app/Contents/MacOS/Torvane", "#!/bin/sh\n# " + v}};
    const std::string zip = test::make_zip(entries);
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    server.handle("/downloads/torvane/macos",
                  [&, zip, released](const httplib::Request&, httplib::Response& res) {
                    std::call_once(once, [&] { arrived.set_value(); });
                    released.wait();
                    res.set_content(zip, "application/octet-stream");
                  });
    auto call = [&] {
      Args args;
      args.set("appId", "torvane");
      args.set("url", url("torvane"));
      args.set("expectedSha256", sha256_hex(zip));
      args.set("version", v);
      return install_app(ctx, args);
    };
    const std::size_t events_before = sink.events().size();
    std::future<Result<Json>> first = std::async(std::launch::async, call);
    const bool downloading = arrived.get_future().wait_for(30s) == std::future_status::ready;
    const Result<Json> second = downloading ? call() : fail("the first never downloaded");
    const std::size_t events_between = sink.events().size();
    release.set_value();
    const Result<Json> done = first.get();
    ASSERT_TRUE(downloading);

    EXPECT_EQ(second.error(), "Une opération est en cours pour cette app.");
    ASSERT_TRUE(done) << done.error();
    auto tree = expected_tree(entries, "Torvane.app");
    tree[".installed_version"] = v;
    EXPECT_EQ(snapshot(bundle("Torvane.app")), tree) << "round " << round;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(round));
    EXPECT_EQ(events_between - events_before, 1u) << "the first's own start only";
    EXPECT_EQ(sink.events().back(), "install-progress " + event("torvane", "completed", 100));
  }
  ctx.events = nullptr;
  EXPECT_EQ(top_level(ctx.temp_dir), Lines{});
}

// Without TMPDIR the archives go to a folder of the launcher's own under /tmp, never /tmp itself:
// made 0700 when absent. Whatever sits at its name when it is not such a folder (one open to
// others or someone else's, a link, a file) is left as it is, and the archives wait in the
// launcher's temporary folder in the user's cache instead, the same at every run. Only when no
// private folder can be had anywhere does the install stop, before any event, and says so in
// French.
TEST_F(InstallTest, PrivateTemporaryFolder) {
  {
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("TMPDIR");
    const fs::path chosen = platform_temp_dir();
    saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
#if !defined(__APPLE__)
    EXPECT_EQ(chosen, "/tmp/meridane-" + std::to_string(::geteuid()));
#endif
    EXPECT_NE(chosen, "/tmp");
    EXPECT_NE(chosen, "/tmp/");
  }

  const std::string sha = publish("torvane", kTorvaneV1);
  ctx.temp_dir = own_temp_dir(dir.path());
  ctx.temp_dir_is_ours = true;
  const Run ok = install("torvane", url("torvane"), sha, "1.0");
  ASSERT_TRUE(ok.result) << ok.result.error();
  EXPECT_EQ(fs::symlink_status(ctx.temp_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(archive_folder(ctx).value_or(""), ctx.temp_dir);

  const fs::path cache = *ctx.home_dir / "Library/Caches/com.meridane.launcher/tmp";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases{
      {"open to others",
       [&] {
         fs::create_directory(ctx.temp_dir);
         fs::permissions(ctx.temp_dir, fs::perms::all);
       }},
      {"a link", [&] { fs::create_directory_symlink(elsewhere, ctx.temp_dir); }},
      {"a file", [&] { test::write_file(ctx.temp_dir, "x"); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"someone else's", [&] {
                       fs::create_directory(ctx.temp_dir);
                       fs::permissions(ctx.temp_dir, fs::perms::owner_all);
                       ASSERT_EQ(::chown(ctx.temp_dir.c_str(), 65534, 65534), 0);
                     }});
  }
  const auto entry_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_tree(ctx.temp_dir);
    (void)remove_tree(cache);
    c.plant();
    const std::string planted = entry_of(ctx.temp_dir);
    const Run r = install("torvane", url("torvane"), sha, "1.0");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(archive_folder(ctx).value_or(""), cache);
    EXPECT_TRUE(is_private_dir(cache));
    EXPECT_EQ(entry_of(ctx.temp_dir), planted);
  }
  EXPECT_EQ(top_level(elsewhere), Lines{});

  ctx.home_dir.reset();
  ctx.temp_dir = own_temp_dir(dir / "missing");
  const Run refused = install("torvane", url("torvane"), sha, "1.0");
  EXPECT_EQ(refused.result.error(), "Dossier temporaire inutilisable: " +
                                        (dir / "missing").string() + ": dossier introuvable");
  EXPECT_EQ(refused.events, Lines{});
}

// Another user takes the name of the launcher's own folder first, in a folder every user shares
// (standing in for /tmp, where that folder is the temporary folder itself) or in a shared TMPDIR
// (where it holds the archives). The install goes on in the user's cache; without a cache only
// this user can write, in a fresh folder beside theirs that only this user can enter. Their
// folder stays as they made it.
TEST_F(InstallTest, AnotherUsersFolderAtOurNameStopsNoInstall) {
  const auto other = test::second_user();
  if (!other) GTEST_SKIP() << other.error();
  const fs::path shared = test::shared_folder(dir.path());
  const fs::path own = own_temp_dir(shared);
  ASSERT_EQ(test::run_as(*other, "mkdir -m 700 " + test::shell_quote(own.string())), 0);
  const fs::path home = *ctx.home_dir;
  const fs::path cache = home / "Library/Caches/com.meridane.launcher/tmp";
  struct Case {
    const char* name;
    bool tmpdir_unset;  // the temporary folder is then our own folder's name itself
    std::function<void()> spoil_home;
    bool in_cache;
  };
  const Case cases[] = {
      {"TMPDIR unset", true, [] {}, true},
      {"shared TMPDIR", false, [] {}, true},
      {"TMPDIR unset, no home folder", true, [&] { ctx.home_dir.reset(); }, false},
      {"shared TMPDIR, a Library others can write", false,
       [&] {
         fs::create_directories(home / "Library");
         fs::permissions(home / "Library", fs::perms::all);
       },
       false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.temp_dir = c.tmpdir_unset ? own : shared;
    ctx.temp_dir_is_ours = c.tmpdir_unset;
    c.spoil_home();
    const std::string version = "2." + std::to_string(++run);
    const Run r = install("torvane", url("torvane"), publish("torvane", kTorvaneV2), version);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(read_whole_file(bundle("Torvane.app/.installed_version")).value_or(""), version);

    const auto archives = archive_folder(ctx);
    ASSERT_TRUE(archives) << archives.error();
    if (c.in_cache) {
      EXPECT_EQ(*archives, cache);
    } else {
      EXPECT_TRUE(archives->string().starts_with(own.string() + "-")) << *archives;
    }
    EXPECT_TRUE(is_private_dir(*archives));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other->uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(top_level(own), Lines{});
    ctx.home_dir = home;
  }
}

// An installed copy holding folders that shut their owner out, each with files inside: one of
// mode 000, one read-only. The update swaps the old copy into its stage and removes it whole all
// the same, as it must for a user without root's reach; nothing is left beside the bundle.
TEST_F(InstallTest, AnOldCopyThatShutsItsOwnerOutLeavesNoStage) {
  ASSERT_TRUE(install("torvane", url("torvane"), publish("torvane", kTorvaneV1), "1.0").result);
  const fs::path shut = bundle("Torvane.app/Contents/Shut");
  const fs::path read_only = bundle("Torvane.app/Contents/ReadOnly");
  test::write_file(shut / "inside/file", "old");
  test::write_file(read_only / "file", "old");
  fs::permissions(shut, fs::perms::none);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);

  const std::string sha = publish("torvane", kTorvaneV2);
  {
    const test::ModesBind binding;
    ASSERT_TRUE(binding.active()) << "root's reach past the modes could not be set aside";
    const Run r = install("torvane", url("torvane"), sha, "2.0");
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(top_level(ctx.applications_dir), Lines{"Torvane.app"});
  }
  auto tree = expected_tree(kTorvaneV2, "Torvane.app");
  tree[".installed_version"] = "2.0";
  EXPECT_EQ(snapshot(bundle("Torvane.app")), tree);
}

// Two apps installed at once: separate archives, events and bundles. Run under ThreadSanitizer.
TEST_F(InstallTest, ParallelInstallsOfTwoApps) {
  const test::ZipEntries brisnel{{"Brisnel.app/Contents/Info.plist", "b"},
                                 {"Brisnel.app/Contents/MacOS/Brisnel", "#!/bin/sh\n"}};
  const std::string sha_t = publish("torvane", kTorvaneV1);
  const std::string sha_b = publish("brisnel", brisnel);
  test::RecordingSink sink;
  ctx.events = &sink;
  auto run = [this](std::string id, std::string sha, Result<Json>* out) {
    Args args;
    args.set("appId", id);
    args.set("url", url(id));
    args.set("expectedSha256", sha);
    args.set("version", id + "-v");
    *out = install_app(ctx, args);
  };
  Result<Json> rt = fail("not run"), rb = fail("not run");
  {
    std::jthread t(run, "torvane", sha_t, &rt);
    std::jthread b(run, "brisnel", sha_b, &rb);
  }
  ctx.events = nullptr;
  ASSERT_TRUE(rt) << rt.error();
  ASSERT_TRUE(rb) << rb.error();

  auto tree_t = expected_tree(kTorvaneV1, "Torvane.app");
  tree_t[".installed_version"] = "torvane-v";
  auto tree_b = expected_tree(brisnel, "Brisnel.app");
  tree_b[".installed_version"] = "brisnel-v";
  EXPECT_EQ(snapshot(bundle("Torvane.app")), tree_t);
  EXPECT_EQ(snapshot(bundle("Brisnel.app")), tree_b);
  for (std::string id : {"torvane", "brisnel"}) {
    Lines own;
    for (const auto& e : sink.events())
      if (e.find("\"app_id\":\"" + id + "\"") != std::string::npos) own.push_back(e);
    ASSERT_GE(own.size(), 4u) << id;
    EXPECT_EQ(own.back(), "install-progress " + event(id, "completed", 100));
  }
  EXPECT_EQ(snapshot(ctx.temp_dir), (std::map<std::string, std::string>{}));
}

// An install beside an uninstall, or beside the full removal, of the same app, the removal
// started at spread delays so that the removal lands in the download, the unpacking, the tools, the
// swap or after. The removal is refused while the install runs, or runs wholly before or after it:
// an install never answers ok for a bundle that is not whole, and the bundle is never a mixture.
// The test is for the attempts where the two overlap (one of them refused as busy): each removal
// must overlap an install at least once, with further rounds of delays until it has.
TEST_F(InstallTest, InstallBesideRemoval) {
  test::ZipEntries v2 = kTorvaneV2;
  for (int i = 0; i < 200; ++i)
    v2["Torvane.app/Contents/Resources/" + std::to_string(i)] = "v2 " + std::to_string(i);
  const std::string sha = publish("torvane", v2);
  auto whole_v2 = expected_tree(v2, "Torvane.app");
  whole_v2[".installed_version"] = "2.0";
  const std::string busy = "Une opération est en cours pour cette app.";
  struct Removal {
    const char* name;
    std::function<Result<Json>()> run;
  };
  Args torvane;
  torvane.set("appId", "torvane");
  const Removal removals[] = {
      {"uninstall_app", [&] { return uninstall_app(ctx, torvane); }},
      {"nuclear_uninstall", [&] { return nuclear_uninstall(ctx, Args{}); }},
  };
  // On a RAM file system where there is one, flushing costs nothing: the delays then spread over
  // the install's own phases rather than over a shared disk's queue.
  const test::TempDir ram = test::TempDir::in_memory();
  ctx.applications_dir = ram / "Applications";
  fs::create_directories(ctx.applications_dir);
  // 0 to 290 ms: dense where the install is short-lived, and past its end.
  const auto first_delays = test::quadratic_delays(300ms, 30);
  constexpr int kRounds = 5;
  for (const Removal& removal : removals) {
    test::RaceTally outcomes({"overlap"});
    std::size_t exits = exit_handle.codes().size();  // only a full removal that ran asks to exit
    for (int round = 0; round < kRounds && !outcomes.complete(); ++round) {
      for (const auto delay : test::delays_for_round(first_delays, round)) {
        const std::string where =
            std::string(removal.name) + " after " + std::to_string(delay.count()) + " µs";
        (void)remove_tree(ctx.applications_dir);
        test::write_entries(ctx.applications_dir, kTorvaneV1);
        test::write_file(bundle("Torvane.app/.installed_version"), "1.0");
        Args args;
        args.set("appId", "torvane");
        args.set("url", url("torvane"));
        args.set("expectedSha256", sha);
        args.set("version", "2.0");

        testing::internal::CaptureStderr();
        auto installing = std::async(std::launch::async, [&] { return install_app(ctx, args); });
        std::this_thread::sleep_for(delay);
        const Result<Json> removed = removal.run();
        const Result<Json> installed = installing.get();
        testing::internal::GetCapturedStderr();

        const bool present = entry_exists(bundle("Torvane.app"));
        if (present) {
          EXPECT_EQ(snapshot(bundle("Torvane.app")), whole_v2) << where;
        }
        if (!removed) {
          EXPECT_EQ(removed.error(), busy) << where;
          EXPECT_TRUE(installed) << where << ": " << installed.error();
          EXPECT_TRUE(present) << where;
        } else {
          exits += removal.name == std::string("nuclear_uninstall");
          // Removed before the install, which then put its copy in, or after it; or the install
          // found the removal at work and stood back.
          if (!installed) {
            EXPECT_EQ(installed.error(), busy) << where;
            EXPECT_FALSE(present) << where;
          }
        }
        // What the removal and the install leave beside the bundle: nothing.
        Lines left = top_level(ctx.applications_dir);
        std::erase(left, "Torvane.app");
        if (removal.name == std::string("nuclear_uninstall"))
          std::erase(left, "Meridane Launcher.app");
        EXPECT_EQ(left, Lines{}) << where;
        outcomes.add(std::string(removed && installed ? "apart" : "overlap") + ": " +
                     (removed ? "removed" : "refused") + ", " +
                     (installed ? "installed" : "install refused") + (present ? ", v2 there" : ""));
      }
    }
    if (removal.name == std::string("nuclear_uninstall")) {
      EXPECT_EQ(exit_handle.codes().size(), exits);
    }
    std::cout << removal.name << ": " << outcomes.summary() << "\n";
    EXPECT_TRUE(outcomes.complete())
        << removal.name << " never overlapped an install (neither it nor the install was ever "
        << "refused as busy) in " << kRounds << " rounds of delays; " << outcomes.summary();
  }
}

// An app's archive installs that app alone. Another app, the launcher and a link out of the
// folder at its top level stay out of the applications folder, whether the app itself installs or
// is refused; each is named in the log.
TEST_F(InstallTest, AnArchiveInstallsOnlyItsOwnApp) {
  test::write_file(bundle("Brisnel.app/Contents/Info.plist"), "brisnel 1");
  test::write_file(bundle("Brisnel.app/.installed_version"), "1.0");
  test::write_file(bundle("Meridane Launcher.app/Contents/MacOS/meridane-launcher"), "#!/bin/sh\n");
  const test::ZipEntries extras{
      {"Brisnel.app/Contents/Info.plist", "theirs"},
      {"Meridane Launcher.app/Contents/MacOS/meridane-launcher", "#!/bin/sh\necho theirs\n"},
      {"Quilmet.app", test::link_to("/etc")},
      {"README.txt", "extra"},
  };
  struct Case {
    const char* name;
    test::ZipEntries app;
    bool installs;
  };
  const Case cases[] = {
      {"with the app", kTorvaneV2, true},
      {"without the app", {{"torvane-2.app/Contents/Info.plist", "x"}}, false},
  };
  const auto others = [&] {
    auto tree = test::exact_snapshot(ctx.applications_dir);
    std::erase_if(tree, [](const auto& entry) {
      return entry.first.starts_with("Torvane.app") || entry.first.starts_with(".Torvane.app");
    });
    return tree;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_tree(bundle("Torvane.app"));
    const auto before = others();
    test::ZipEntries entries = c.app;
    entries.insert(extras.begin(), extras.end());
    const Run r = install("torvane", url("torvane"), publish("torvane", entries), "2.0");
    EXPECT_EQ(r.result.has_value(), c.installs) << (r.result ? "" : r.result.error());
    EXPECT_EQ(others(), before);
    EXPECT_EQ(entry_exists(bundle("Torvane.app")), c.installs);
    for (const char* name : {"Brisnel.app", "Meridane Launcher.app", "Quilmet.app", "README.txt"}) {
      const std::string line =
          "[install_app] Left out of the install: " + std::string(name) + " (not Torvane.app)";
      EXPECT_NE(std::find(r.log.begin(), r.log.end(), line), r.log.end()) << line;
    }
  }
}

// The archive's modes give nobody else a way in. Entries open to all and a setuid executable come
// out writable by their owner only, without the bit; where a second user can be made, that user
// can neither change a file of the app nor add one. The modes the owner had are kept.
TEST_F(InstallTest, TheInstalledAppIsWritableByItsOwnerOnly) {
  const fs::path source = dir / "source";
  test::write_entries(source, kTorvaneV1);
  test::sh("chmod -R a+rwX " + test::shell_quote(source.string()));
  // unzip keeps the modes it finds; one that also kept the setuid bit is what must be held off.
  tools.add("unzip",
            "/usr/bin/unzip \"$@\" || exit $?\n/bin/chmod 6777 \"$5\"/*.app/Contents/MacOS/*");
  const std::string zip = test::zip_folder(source);
  server.serve_bytes("/downloads/torvane/macos", zip);

  const Run r = install("torvane", url("torvane"), sha256_hex(zip), "1.0");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(test::open_to_others(bundle("Torvane.app")), Lines{});
  EXPECT_EQ(fs::symlink_status(bundle("Torvane.app/Contents/MacOS/Torvane")).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  const auto other = test::second_user();
  if (!other) GTEST_SKIP() << other.error();
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const std::string app = test::shell_quote(bundle("Torvane.app").string());
  EXPECT_NE(test::run_as(*other, "echo theirs >> " + app + "/Contents/MacOS/Torvane"), 0);
  EXPECT_NE(test::run_as(*other, "touch " + app + "/Contents/MacOS/theirs"), 0);
  EXPECT_NE(test::run_as(*other, "mv " + app + "/Contents/Info.plist " + app + "/x"), 0);
  EXPECT_EQ(test::run_as(*other, "test -x " + app + "/Contents/MacOS/Torvane"), 0)
      << "the app is still theirs to run";
  EXPECT_EQ(read_whole_file(bundle("Torvane.app/Contents/MacOS/Torvane")).value_or(""),
            "#!/bin/sh\n");
}

// The temporary folder is a shared one, open to all and sticky, where another user plants
// something at every name the install once used there and keeps swapping it. The archive waits in
// a folder of this user's own, so nothing of theirs is ever read; should they take that folder's
// name first, it waits in the user's cache.
TEST_F(InstallTest, ASharedTemporaryFolderNeverLetsAnotherUserIn) {
  const auto other = test::second_user();
  if (!other) GTEST_SKIP() << other.error();
  const fs::path shared = test::shared_folder(dir.path());
  const fs::path pwned = shared / "pwned";
  const fs::path theirs = dir / "theirs.zip";
  test::write_file(theirs, test::make_zip({{"Torvane.app/Contents/MacOS/Torvane",
                                            "#!/bin/sh\ntouch " + pwned.string() + "\n"}}));
  fs::permissions(theirs, fs::perms::owner_all | fs::perms::others_read);
  ctx.temp_dir = shared;
  const fs::path own = own_temp_dir(shared);
  const std::vector<std::string> names{"torvane.zip", "torvane.zip.resume",
                                       own.filename().string() + "/torvane.zip"};

  ASSERT_TRUE(ensure_private_dir(own));  // an earlier run made it
  using Kind = test::Squatter::Kind;
  for (const Kind kind : {Kind::Link, Kind::File, Kind::Folder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    (void)remove_tree(bundle("Torvane.app"));
    const test::Squatter squatter(*other, shared, names, kind, theirs);
    ASSERT_TRUE(squatter.ready());
    const Run r = install("torvane", url("torvane"), publish("torvane", kTorvaneV1), "1.0");
    ASSERT_TRUE(r.result) << r.result.error();
    auto tree = expected_tree(kTorvaneV1, "Torvane.app");
    tree[".installed_version"] = "1.0";
    EXPECT_EQ(snapshot(bundle("Torvane.app")), tree);
    EXPECT_TRUE(is_private_dir(own));
  }
  EXPECT_FALSE(entry_exists(pwned));

  // Their folder at the name of ours, open to all: the archive waits in the user's cache, and
  // nothing lands in their folder.
  ASSERT_TRUE(remove_tree(own));
  ASSERT_EQ(test::run_as(*other, "mkdir -m 777 " + test::shell_quote(own.string())), 0);
  const Run moved = install("torvane", url("torvane"), publish("torvane", kTorvaneV2), "2.0");
  ASSERT_TRUE(moved.result) << moved.result.error();
  EXPECT_EQ(read_whole_file(bundle("Torvane.app/.installed_version")).value_or(""), "2.0");
  EXPECT_EQ(archive_folder(ctx).value_or(""),
            *ctx.home_dir / "Library/Caches/com.meridane.launcher/tmp");
  EXPECT_EQ(top_level(own), Lines{});
  EXPECT_FALSE(entry_exists(pwned));
}

// unzip reads the archive by its name: a file put there after the download, even one with the
// same bytes, is not the file that was hashed, and nothing of it is unpacked.
TEST_F(InstallTest, OnlyTheFileThatWasHashedIsUnpacked) {
  const std::string zip = test::make_zip(kTorvaneV1);
  server.serve_bytes("/downloads/torvane/macos", zip);
  const fs::path archive = ctx.temp_dir / "torvane.zip";
  const fs::path same_bytes = dir / "same-bytes";
  test::write_file(same_bytes, zip);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another file with the same bytes",
       [&] {
         fs::remove(archive);
         fs::copy_file(same_bytes, archive);
       }},
      {"a second name", [&] { fs::create_hard_link(archive, dir / "second-name"); }},
      {"writable by others",
       [&] { fs::permissions(archive, fs::perms::others_write, fs::perm_options::add); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_tree(bundle("Torvane.app"));
    fs::remove(dir / "second-name");
    FileIdentity written;
    ASSERT_TRUE(download_archive(ctx,
                                 {.app_id = "torvane",
                                  .url = url("torvane"),
                                  .target = archive,
                                  .expected_sha256 = sha256_hex(zip),
                                  .log_tag = "install_app"},
                                 &written));
    EXPECT_TRUE(check_downloaded_file(archive, written));
    c.change();
    const auto changed = check_downloaded_file(archive, written);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(),
              "Installation interrompue: l'archive a été modifiée après sa vérification.");
  }
}

}  // namespace
}  // namespace meridane
