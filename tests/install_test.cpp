// Installing a suite app end to end: a real local HTTPS server, the real unzip on zips made here,
// the project's xattr stand-in, and recording wrappers around the tools.

#include "install/install.hpp"

#include <sys/xattr.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_archive.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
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

class InstallTest : public ::testing::Test {
 protected:
  struct Run {
    Result<Json> result;
    std::string raw_log;
    Lines log;
    Lines events;  // payloads, in order
  };

  InstallTest() {
    ctx.service_base = server.base_url();
    ctx.http.ca_file = HttpsServer::ca_file();
    // unzip is the real one; it then marks each unpacked bundle the way a browser download
    // would, so that clearing the attributes has something to clear.
    tools.add("unzip",
              "/usr/bin/unzip \"$@\" || exit $?\n"
              "for app in \"$6\"/*.app; do setfattr -n " +
                  std::string(kQuarantine) + " -v 0081 \"$app\" 2>/dev/null; done\nexit 0");
    tools.add("chmod", "exec /bin/chmod \"$@\"");
    tools.add("xattr",
              "exec " + test::shell_quote((test::shims_dir() / "xattr").string()) + " \"$@\"");
  }

  std::string url(std::string_view id) const {
    return server.base_url() + "/downloads/" + std::string(id) + "/macos";
  }
  fs::path bundle(std::string_view name) const { return ctx.applications_dir / name; }
  // Serves the zip of `entries` for the app and gives its hash.
  std::string publish(std::string_view id, const test::ZipEntries& entries) {
    const std::string zip = test::make_zip(entries);
    server.serve_bytes("/downloads/" + std::string(id) + "/macos", zip);
    return sha256_hex(zip);
  }

  Run install(const std::string& id, const std::string& link, std::optional<std::string> sha,
              std::optional<std::string> version) {
    test::RecordingSink sink;
    ctx.events = &sink;
    Args args;
    args.set("appId", id);
    args.set("url", link);
    args.set("expectedSha256", std::move(sha));
    args.set("version", std::move(version));
    testing::internal::CaptureStderr();
    Run r{install_app(ctx, args), testing::internal::GetCapturedStderr(), {}, {}};
    r.log = lines_of(r.raw_log);
    const std::string prefix = "install-progress ";
    for (const auto& e : sink.events()) {
      EXPECT_TRUE(e.starts_with(prefix)) << e;
      r.events.push_back(e.substr(prefix.size()));
    }
    ctx.events = nullptr;
    return r;
  }

  // The events after the download: the install's own stages.
  static Lines stages(const Lines& events) {
    Lines out;
    for (const auto& e : events)
      if (e.find("Téléchargement...") == std::string::npos) out.push_back(e);
    return out;
  }

  static constexpr auto event = test::progress_payload;

  test::TempDir dir;
  test::RecordingSink unused_sink;
  test::RecordingExit exit_handle;
  HttpsServer server;
  Context ctx = test::make_context(dir.path(), unused_sink, exit_handle);
  test::FakeTools tools{dir / "bin"};
  test::PathGuard path{{tools.dir(), test::shims_dir()}};
};

TEST_F(InstallTest, FirstInstallThenUpdate) {
  const std::string sha1 = publish("torvane", kTorvaneV1);
  const Run first = install("torvane", url("torvane"), sha1, "1.0.0");
  ASSERT_TRUE(first.result) << first.result.error();
  EXPECT_EQ(*first.result, Json(nullptr));

  const fs::path app = bundle("Torvane.app");
  const std::string archive = (ctx.temp_dir / "torvane.zip").string();
  const Lines install_lines{
      "[install_app] Extracting to: " + ctx.applications_dir.string(),
      "[install_app] Extraction OK",
      "[install_app] Setting write permissions on: " + app.string(),
      "[install_app] Removing quarantine on: " + app.string(),
      "[install_app] Quarantine removed OK",
  };
  Lines expected_log{
      "[install_app] Downloading from: " + url("torvane"),
      "[install_app] HTTP status: 200 OK",
      first.log.at(2),  // the byte count: checked by the download's own tests
      "[install_app] SHA-256 computed: " + sha1,
      "[install_app] SHA-256 expected: " + sha1,
  };
  expected_log.insert(expected_log.end(), install_lines.begin(), install_lines.end());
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
  EXPECT_EQ(tools.calls(), (Lines{"unzip -o -q " + archive + " -d " + ctx.applications_dir.string(),
                                  "chmod -R u+w " + app.string(), "xattr -cr " + app.string()}));
  EXPECT_LT(::getxattr(app.c_str(), kQuarantine, nullptr, 0), 0);
  EXPECT_FALSE(path_exists(archive));

  // The update replaces the whole folder: nothing of v1 survives, its marker included, and no
  // version means no marker.
  const std::string sha2 = publish("torvane", kTorvaneV2);
  const Run second = install("torvane", url("torvane"), sha2, std::nullopt);
  ASSERT_TRUE(second.result) << second.result.error();
  EXPECT_EQ(snapshot(app), expected_tree(kTorvaneV2, "Torvane.app"));
  Lines tail(second.log.begin() + 5, second.log.end());
  Lines expected_tail{"[install_app] Removing existing app: " + app.string()};
  expected_tail.insert(expected_tail.end(), install_lines.begin(), install_lines.end());
  EXPECT_EQ(tail, expected_tail);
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

TEST_F(InstallTest, CorruptArchiveFailsAfterTheOldCopyIsGone) {
  test::write_file(bundle("Brisnel.app/Contents/Info.plist"), "installed");
  const std::string junk = "PK\x03\x04 this is not really a zip archive";
  server.serve_bytes("/downloads/brisnel/macos", junk);

  const Run r = install("brisnel", url("brisnel"), sha256_hex(junk), "2.0");
  ASSERT_FALSE(r.result);
  EXPECT_FALSE(path_exists(bundle("Brisnel.app")));
  EXPECT_EQ(stages(r.events), Lines{event("brisnel", "Extraction...", 80)});
  // The archive stays; running unzip on it again gives the very status and text to expect.
  const auto archive = ctx.temp_dir / "brisnel.zip";
  auto again = system_process_runner().run(
      {"/usr/bin/unzip",
       {"-o", "-q", archive.string(), "-d", ctx.applications_dir.string()},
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

TEST_F(InstallTest, MisnamedTopFolderFailsOnQuarantine) {
  const std::string sha = publish("torvane", {{"torvane-1.0.app/Contents/Info.plist", "x"}});
  const Run r = install("torvane", url("torvane"), sha, "1.0");
  EXPECT_EQ(r.result.error(), "Impossible de retirer les attributs de quarantaine.");
  EXPECT_EQ(stages(r.events), (Lines{event("torvane", "Extraction...", 80),
                                     event("torvane", "Finalisation...", 90)}));
  const Lines tail(r.log.end() - 3, r.log.end());
  EXPECT_EQ(tail, (Lines{"[install_app] WARNING: chmod u+w failed (status exit status: 1)",
                         "[install_app] Removing quarantine on: " + bundle("Torvane.app").string(),
                         "xattr: No such file: " + bundle("Torvane.app").string()}));
  EXPECT_TRUE(path_exists(bundle("torvane-1.0.app/Contents/Info.plist")));
  EXPECT_TRUE(path_exists(ctx.temp_dir / "torvane.zip"));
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

}  // namespace
}  // namespace meridane
