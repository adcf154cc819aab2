// Faults from outside, injected for real: a server that drops, stalls, loops or shows the wrong
// certificate, a temporary file system that fills up, an unzip killed by a signal, a read-only
// applications folder, no home folder. Each ends with its exact message, and whatever the fault
// must not reach (the installed copy above all) is compared whole before and after.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "app/commands.hpp"
#include "core/fs.hpp"
#include "core/pool.hpp"
#include "core/router.hpp"
#include "install/download.hpp"
#include "install/install.hpp"
#include "install/self_update.hpp"
#include "suite/diagnostics.hpp"
#include "suite/manifest.hpp"
#include "suite/removal.hpp"
#include "support/deadline.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/install_fixture.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_archive.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::sha256_hex;
using test::snapshot;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

class FaultInjection : public test::InstallFixture {
 protected:
  FaultInjection() {
    // The copy a failed update must leave alone.
    test::write_file(app() / "Contents/Info.plist",
                     "<key>CFBundleShortVersionString</key><string>1.0</string>");
    test::write_file(app() / "Contents/MacOS/Torvane", "#!/bin/sh\n# v1\n");
    test::write_file(app() / ".installed_version", "1.0");
    // The update: big enough to overflow a 1 MiB file system, and incompressible.
    archive =
        test::make_zip({{"Torvane.app/Contents/Info.plist", "v2"},
                        {"Torvane.app/Contents/Resources/blob", test::pattern_bytes(1536 * 1024)}});
    sha = sha256_hex(archive);
  }

  fs::path app() const { return ctx.applications_dir / "Torvane.app"; }
  fs::path temp_archive() const { return ctx.temp_dir / "torvane.zip"; }
  // The service the test points the context at, which is not always the fixture's server.
  std::string url() const { return ctx.service_base + "/downloads/torvane/macos"; }

  Run install() { return InstallFixture::install("torvane", url(), sha, "2.0"); }

  // Only download events were sent, and nothing past the download ran.
  void expect_stopped_in_download(const Run& r) {
    for (const auto& e : r.events) EXPECT_NE(e.find("Téléchargement..."), std::string::npos) << e;
    EXPECT_EQ(tools.calls(), Lines{});
  }

  static std::string event(std::string_view status, int progress) {
    return test::progress_payload("torvane", status, progress);
  }

  std::string archive;
  std::string sha;
};

TEST_F(FaultInjection, ServerFaultsDuringTheDownloadLeaveTheInstalledCopy) {
  const std::string path = "/downloads/torvane/macos";
  struct Case {
    const char* name;
    std::function<void(HttpsServer&)> arrange;
    std::string message_pattern;  // the whole message
    bool send_failed;             // logged as a request that got no response
    bool partial_left;
    // The stalls run under a short deadline, each attempt on a server of its own; the attempt
    // reached the stall when this holds.
    std::function<bool(HttpsServer&, const Run&)> stall_reached = nullptr;
  };
  const Case cases[] = {
      {"connection closed mid-body",
       [&](HttpsServer& s) { s.close_mid_body(path, archive.substr(0, 40'000), archive.size()); },
       "Téléchargement interrompu: transfer closed with " +
           std::to_string(archive.size() - 40'000) + " bytes remaining to read",
       false, true},
      {"stall after part of the body",
       [&](HttpsServer& s) {
         s.stall(path, archive.substr(0, 1000), HttpsServer::Framing::Length, archive.size());
       },
       "Téléchargement interrompu: Operation timed out after [0-9]+ milliseconds with 1000 out "
       "of " +
           std::to_string(archive.size()) + " bytes received",
       false, true,
       // The client holds what the server sent before it stalled, and both requests (the first
       // and the one more from its start) were answered: on a busy machine the second may still
       // have been in its handshake when its deadline passed.
       [&](HttpsServer&, const Run& r) {
         std::error_code ec;
         return fs::file_size(temp_archive(), ec) == 1000 &&
                std::count(r.log.begin(), r.log.end(), "[install_app] HTTP status: 200 OK") == 2;
       }},
      {"stall before any answer", [&](HttpsServer& s) { s.hang(path); },
       "Téléchargement échoué: Operation timed out after [0-9]+ milliseconds with 0 bytes "
       "received",
       true, false,
       // The server has the request, sent before the deadline, and the client was waiting for
       // the answer when the deadline passed (on a busy machine it may still have been in its
       // handshake, where curl says "Connection timed out").
       [&](HttpsServer& s, const Run& r) {
         return s.requests().size() == 1 &&
                r.result.error().starts_with("Téléchargement échoué: Operation timed out");
       }},
      {"redirect loop", [&](HttpsServer& s) { s.redirect(path, path); },
       R"(Téléchargement échoué: Maximum \(10\) redirects followed)", true, false},
  };
  const Tree before = snapshot(ctx.applications_dir);
  // False when a stall was not reached.
  auto check = [&](const Case& c, HttpsServer& s, std::chrono::milliseconds deadline) {
    fs::remove(temp_archive());
    ctx.service_base = s.base_url();
    ctx.http.download_timeout = deadline;
    const auto start = std::chrono::steady_clock::now();
    const Run r = install();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(r.result);
    if (r.result) return true;
    if (c.stall_reached && !c.stall_reached(s, r)) return false;
    EXPECT_TRUE(std::regex_match(r.result.error(), std::regex(c.message_pattern)))
        << r.result.error();
    if (c.stall_reached) {
      // A body that cannot be continued gets one more try from its start.
      EXPECT_LT(elapsed, (c.send_failed ? 1 : 2) * deadline + 5s);
    }
    if (c.send_failed) {
      const std::string error = r.result.error().substr(r.result.error().find(": ") + 2);
      EXPECT_EQ(r.log.back(), "[install_app] FAIL: send request: " + error);
    } else {
      EXPECT_EQ(r.log.back(), "[install_app] HTTP status: 200 OK");
    }
    expect_stopped_in_download(r);
    EXPECT_EQ(snapshot(ctx.applications_dir), before);
    EXPECT_EQ(path_exists(temp_archive()), c.partial_left);
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stall_reached) {
      // The product's own deadline: eleven TLS handshakes on a busy machine may need a while.
      c.arrange(server);
      check(c, server, 300s);
      continue;
    }
    test::with_doubling_deadline(500ms, [&](std::chrono::milliseconds deadline) {
      HttpsServer own;
      c.arrange(own);
      if (!check(c, own, deadline)) return false;
      // A request without an answer is not sent again; a cut body is asked for once more.
      EXPECT_EQ(own.requests().size(), c.send_failed ? 1u : 2u);
      return true;
    });
  }
  std::size_t loop_requests = 0;
  for (const auto& seen : server.requests()) loop_requests += seen.target == path;
  // Two for the connection closed mid-body (it cannot be continued, so it is asked for once more
  // from its start), then the first request and its ten redirects.
  EXPECT_EQ(loop_requests, 2u + 11u);
}

TEST_F(FaultInjection, CertificateForAnotherNameIsRefusedEverywhere) {
  HttpsServer impostor(HttpsServer::Identity::OtherName);
  impostor.serve_bytes("/downloads/torvane/macos", archive);
  impostor.serve_bytes("/downloads/version.json", R"({"torvane":{"version":"2.0"}})");
  ctx.service_base = impostor.base_url();
  const std::string error =
      "SSL: no alternative certificate subject name matches target host name '127.0.0.1'";
  const Tree before = snapshot(ctx.applications_dir);

  const Run r = install();
  EXPECT_EQ(r.result.error(), "Téléchargement échoué: " + error);
  EXPECT_EQ(r.events, Lines{event("Téléchargement...", 0)});
  EXPECT_EQ(snapshot(ctx.applications_dir), before);
  EXPECT_FALSE(path_exists(temp_archive()));

  EXPECT_EQ(check_updates(ctx, Args{}).error(), "Requête échouée: " + error);
  Args torvane;
  torvane.set("appId", "torvane");
  const Json lines = run_diagnostics(ctx, torvane).value();
  EXPECT_EQ(lines.at(0).at("detail"), "Requête échouée: " + error);
  EXPECT_EQ(lines.at(2).at("detail"), "Impossible de lire version.json: Requête échouée: " + error);
  // Not even the request went through: no archive and no manifest was ever served.
  for (const auto& seen : impostor.requests()) ADD_FAILURE() << seen.target;
}

// A full disk, wherever it strikes, ends with the one French message that names the folder; the
// installed copy stays whole, nothing that cannot be continued is left behind, and the space is
// free again. Small file systems of their own stand for the temporary and applications folders.
TEST_F(FaultInjection, FullDisk) {
  const fs::path small_tmp = dir / "small-tmp", small_apps = dir / "small-apps";
  fs::create_directories(small_tmp);
  fs::create_directories(small_apps);
  auto tmp_mount = test::ScopedMount::tmpfs(small_tmp, "1m");
  if (!tmp_mount.active()) GTEST_SKIP() << "no small file system to fill: " << tmp_mount.refusal();
  auto apps_mount = test::ScopedMount::tmpfs(small_apps, "1m");
  if (!apps_mount.active())
    GTEST_SKIP() << "no small file system to fill: " << apps_mount.refusal();
  // A fresh file system is open to all; the user's own temporary folder is theirs alone.
  fs::permissions(small_tmp, fs::perms::owner_all);
  const fs::path roomy_tmp = ctx.temp_dir;
  // The command's temporary folder is TMPDIR's, as the launcher reads it.
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", small_tmp.c_str(), 1);
  const fs::path small_tmp_dir = platform_temp_dir();
  saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_EQ(small_tmp_dir, small_tmp);
  auto free_bytes = [](const fs::path& p) { return fs::space(p).available; };

  // Expands to 4 MiB from a few KiB: it downloads anywhere and fits only on a roomy disk.
  const std::string inflating =
      test::make_zip({{"Torvane.app/Contents/Info.plist", "v2"},
                      {"Torvane.app/Contents/Resources/zeros", std::string(4 << 20, '\0')}});
  struct Case {
    const char* name;
    fs::path temp, apps;
    std::string body;
    HttpsServer::Framing framing;
    std::string message_start;  // then the folder
    fs::path full;
  };
  const Case cases[] = {
      {"download announced too big", small_tmp, dir / "Applications", archive,
       HttpsServer::Framing::Length, "Espace disque insuffisant: le téléchargement fait ",
       small_tmp},
      {"download without length fills the disk", small_tmp, dir / "Applications", archive,
       HttpsServer::Framing::Chunked, "Espace disque insuffisant: il ne reste plus de place dans ",
       small_tmp},
      {"unpacking does not fit", roomy_tmp, small_apps, inflating, HttpsServer::Framing::Length,
       "Espace disque insuffisant: l'app ne tient pas dans ", small_apps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.temp_dir = c.temp;
    ctx.applications_dir = c.apps;
    test::write_file(app() / "Contents/MacOS/Torvane", "#!/bin/sh\n# v1\n");
    test::write_file(app() / ".installed_version", "1.0");
    const Tree before = test::exact_snapshot(ctx.applications_dir);
    const auto free_before = free_bytes(c.full);
    server.serve_bytes("/downloads/torvane/macos", c.body, {.framing = c.framing});
    sha = sha256_hex(c.body);

    const Run r = install();
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().starts_with(c.message_start)) << r.result.error();
    EXPECT_TRUE(r.result.error().ends_with(c.full.string())) << r.result.error();
    EXPECT_EQ(test::exact_snapshot(ctx.applications_dir), before);
    EXPECT_EQ(fs::directory_iterator(ctx.temp_dir), fs::directory_iterator());
    EXPECT_EQ(free_bytes(c.full), free_before);
  }
  ctx.temp_dir = small_tmp;

  // The space of an earlier archive of the same name counts, since the download replaces it.
  const std::string earlier(700 * 1024, 'e'), smaller = test::pattern_bytes(600 * 1024);
  test::write_file(temp_archive(), earlier);
  server.serve_bytes("/smaller", smaller);
  test::RecordingSink sink;
  ctx.events = &sink;
  testing::internal::CaptureStderr();
  const auto replaced = download_archive(ctx, {.app_id = "torvane",
                                               .url = server.base_url() + "/smaller",
                                               .target = temp_archive(),
                                               .expected_sha256 = test::sha256_hex(smaller),
                                               .log_tag = "install_app"});
  testing::internal::GetCapturedStderr();
  ctx.events = nullptr;
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_whole_file(temp_archive()), smaller);
}

TEST_F(FaultInjection, UnzipEndedBySignalNamesTheSignal) {
  server.serve_bytes("/downloads/torvane/macos", archive);
  tools.add("unzip", "printf 'inflating: Torvane.app/Contents/Info.plist\\n' >&2\nkill -KILL $$");
  const Tree before = snapshot(ctx.applications_dir);

  const Run r = install();
  const std::string status = "signal: 9 (SIGKILL)";
  const std::string err = "inflating: Torvane.app/Contents/Info.plist\n";
  EXPECT_EQ(r.result.error(), "Extraction échouée (status " + status + ") — " + err);
  EXPECT_EQ(r.log.at(r.log.size() - 2),
            "[install_app] FAIL: unzip status " + status + " — " + err.substr(0, err.size() - 1));
  EXPECT_EQ(r.events.back(), event("Extraction...", 80));
  // The old copy is untouched, nothing of the attempt is left beside it, and the verified archive
  // stays for a retry.
  EXPECT_EQ(snapshot(ctx.applications_dir), before);
  EXPECT_EQ(read_whole_file(temp_archive()), archive);
}

TEST_F(FaultInjection, ReadOnlyApplicationsFolder) {
  server.serve_bytes("/downloads/torvane/macos", archive);
  server.serve_bytes("/downloads/version.json", R"({"torvane":{"version":"2.0"}})");
  const Tree before = snapshot(ctx.applications_dir);
  test::ReadOnlyFolder read_only(ctx.applications_dir);
  if (!read_only.active()) GTEST_SKIP() << read_only.refusal();
  const std::string error = read_only.error_text();

  const Run r = install();
  EXPECT_EQ(r.result.error(), "Impossible de supprimer l'ancienne version: " + error);
  EXPECT_EQ(r.events.back(), event("Extraction...", 80));
  EXPECT_EQ(r.log.back(), "[install_app] Removing existing app: " + app().string());
  EXPECT_EQ(tools.calls(), Lines{});
  EXPECT_EQ(read_whole_file(temp_archive()), archive);

  Args torvane;
  torvane.set("appId", "torvane");
  const Json lines = run_diagnostics(ctx, torvane).value();
  EXPECT_EQ(lines.at(1), (Json{{"step", "Écriture disque"},
                               {"success", false},
                               {"detail", "Impossible d'écrire dans " +
                                              ctx.applications_dir.string() + ": " + error}}));
  EXPECT_EQ(lines.at(2).at("success"), false);  // runs regardless: no sha256_mac in the entry

  EXPECT_EQ(uninstall_app(ctx, torvane).error(), "Échec de la suppression: " + error);
  EXPECT_EQ(snapshot(ctx.applications_dir), before);
}

// Through the router, as the page calls them: everything under the home folder is skipped, and
// the commands still do the rest.
TEST_F(FaultInjection, NoHomeFolder) {
  const fs::path would_be_home = *ctx.home_dir;
  for (const char* rel : {"Library/Application Support/Torvane", "Library/Caches/com.brisnel.app",
                          "Library/Application Support/com.meridane.launcher"})
    test::write_file(would_be_home / rel / "data", "keep");
  test::write_file(would_be_home / "Library/Preferences/com.torvane.app.plist", "keep");
  test::write_file(ctx.applications_dir / "Quilmet.app/Contents/Info.plist", "q");
  const Tree home_before = snapshot(would_be_home);
  ctx.home_dir.reset();

  WorkerPool pool(2);
  Router router(ctx, command_table(), pool.poster());
  auto call = [&](std::string_view name, const Json& args) {
    std::promise<std::string> answer;
    auto f = answer.get_future();
    EXPECT_TRUE(router.dispatch(name, args, [&](Reply r) { answer.set_value(r.to_wire()); }));
    return f.get();
  };
  EXPECT_EQ(call("uninstall_app", {{"appId", "torvane"}}), R"({"ok":null})");
  EXPECT_FALSE(path_exists(app()));
  EXPECT_EQ(call("cleanup_residual_data", Json::object()), R"({"ok":2})");
  EXPECT_EQ(call("nuclear_uninstall", Json::object()), R"({"ok":null})");
  EXPECT_EQ(snapshot(ctx.applications_dir), Tree{});
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{0});
  EXPECT_EQ(snapshot(would_be_home), home_before);
}

// A power cut after an update answered ok, on a real ext4 with delayed allocation: the image is
// copied as it stands on its device at several instants after the answer (what a machine that
// lost power would find there), then each copy is recovered like a boot would and looked at
// read-only. The bundle is the old copy whole or the new one whole, never files without their
// data. A journal committing every second stands for the default five seconds, so that the cut
// instants fall after the swap's commit but long before the files' data would be written back.
// An app's install swaps before it answers. The launcher's update answers first; its script waits
// five seconds, then the launcher's helper mode swaps: those cuts run on past the half minute
// after which the system writes back by itself what nobody flushed.
TEST_F(FaultInjection, PowerCutAfterAnUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (test::sh("{ command -v mkfs.ext4 && command -v e2fsck && losetup -f; } >/dev/null") != 0)
    GTEST_SKIP() << "no loop device or no ext4 tools (e2fsprogs, util-linux)";
  const fs::path image = dir / "disk.img", mnt = dir / "disk";
  fs::create_directories(mnt);
  auto q = [](const fs::path& p) { return test::shell_quote(p.string()); };
  // Inodes for two bundles of two versions each, side by side during a swap.
  ASSERT_EQ(test::sh("truncate -s 96M " + q(image) + " && mkfs.ext4 -q -F -N 16384 " + q(image) +
                     " >/dev/null 2>&1"),
            0);
  if (test::sh("mount -o loop,commit=1 " + q(image) + " " + q(mnt) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot mount an ext4 image on a loop device here";
  struct Unmount {
    std::vector<fs::path> points;
    ~Unmount() {
      for (const auto& p : points)
        (void)test::sh("umount " + test::shell_quote(p.string()) + " 2>/dev/null");
    }
  } unmount{{mnt}};
  ctx.applications_dir = mnt / "Applications";
  fs::create_directories(ctx.applications_dir);
  fs::remove_all(dir / "Applications");
  tools.add("open");

  struct Row {
    const char* name;
    std::string bundle;      // its folder in the applications folder
    std::string executable;  // in Contents/MacOS
    bool marked;             // the install leaves its version in .installed_version
    // The old version put in place as its first install left it, on the disk.
    std::function<void(const test::ZipEntries&)> put_old;
    std::function<Result<Json>(const std::string& version, const std::string& zip)> update;
    std::vector<int> seconds;     // the cut instants after ok
    std::function<bool()> ended;  // what still runs after ok has ended
  };
  auto run_quietly = [&](const std::function<Result<Json>()>& command) {
    test::RecordingSink sink;
    ctx.events = &sink;
    testing::internal::CaptureStderr();
    auto r = command();
    testing::internal::GetCapturedStderr();
    ctx.events = nullptr;
    return r;
  };
  const auto install_torvane = [&](const std::string& v, const std::string& zip) {
    server.serve_bytes("/downloads/torvane/macos", zip);
    return run_quietly([&] {
      Args args;
      args.set("appId", "torvane");
      args.set("url", url());
      args.set("expectedSha256", sha256_hex(zip));
      args.set("version", v);
      return install_app(ctx, args);
    });
  };
  const fs::path launcher = ctx.applications_dir / "Meridane Launcher.app";
  const Row rows[] = {
      {"app update",
       "Torvane.app",
       "Torvane",
       true,
       [&](const test::ZipEntries& old) {
         ASSERT_TRUE(install_torvane("1.0", test::make_zip(old)));
       },
       install_torvane,
       {0, 1, 2, 4},
       [] { return true; }},
      {"launcher update",
       "Meridane Launcher.app",
       "meridane-launcher",
       false,
       [&](const test::ZipEntries& old) { test::write_entries(ctx.applications_dir, old); },
       [&](const std::string&, const std::string& zip) {
         server.serve_bytes("/downloads/launcher/macos", zip);
         ctx.executable_path = launcher / "Contents/MacOS/meridane-launcher";
         return run_quietly([&] {
           Args args;
           args.set("url", ctx.service_base + "/downloads/launcher/macos");
           args.set("expectedSha256", sha256_hex(zip));
           return update_launcher(ctx, args);
         });
       },
       {0, 2, 4, 6, 8, 12, 20, 30, 40},
       // The script has opened the launcher and removed its work folder, its last step.
       [&] {
         for (const std::string& name : entry_names(ctx.temp_dir))
           if (name.starts_with("meridane-update-")) return false;
         const auto calls = tools.calls();
         return !calls.empty() && calls.back() == "open " + launcher.string();
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two versions of a few thousand small files, each with content that tells them apart. The
    // executable answers the helper mode as the launcher does.
    std::map<std::string, test::ZipEntries> versions;
    std::map<std::string, Tree> whole;
    for (const std::string v : {"1.0", "2.0"}) {
      const std::string top = row.bundle + "/";
      test::ZipEntries e{
          {top + "Contents/Info.plist", "<string>" + v + "</string>"},
          {top + "Contents/MacOS/" + row.executable,
           "#!/bin/sh\nif [ \"$1\" = --exchange-bundles ]; then exec " +
               test::shell_quote(MERIDANE_INVOKE_PATH) + " \"$@\"; fi\n# " + v + "\n"}};
      for (int i = 0; i < 2000; ++i)
        e[top + "Contents/Resources/" + std::to_string(i % 20) + "/" + std::to_string(i)] =
            v + " " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 300, 'x');
      whole[v] = {};
      for (const auto& [path, content] : e) {
        const std::string rel = path.substr(top.size());
        for (auto slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1))
          whole[v][rel.substr(0, slash)] = "/";
        whole[v][rel] = content;
      }
      if (row.marked) whole[v][".installed_version"] = v;
      versions[v] = std::move(e);
    }
    row.put_old(versions["1.0"]);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(test::sh("sync -f " + q(mnt)), 0);

    const auto r = row.update("2.0", test::make_zip(versions["2.0"]));
    ASSERT_TRUE(r) << r.error();
    const auto answered = std::chrono::steady_clock::now();
    std::vector<std::pair<int, fs::path>> copies;
    for (const int second : row.seconds) {
      std::this_thread::sleep_until(answered + std::chrono::seconds(second));
      const fs::path copy = dir / ("cut-" + std::to_string(copies.size()) + ".img");
      ASSERT_EQ(test::sh("cp --sparse=always " + q(image) + " " + q(copy)), 0);
      copies.emplace_back(second, copy);
    }
    ASSERT_TRUE(test::eventually(row.ended, 60s));

    std::string last_found;
    for (const auto& [second, copy] : copies) {
      const std::string where = "cut " + std::to_string(second) + " s after ok";
      // Recovery as at boot: the journal is replayed and the file system checked.
      EXPECT_LT(test::sh("e2fsck -fy " + q(copy) + " >/dev/null 2>&1"), 4) << where;
      const fs::path seen = dir / ("seen-" + copy.stem().string());
      fs::create_directories(seen);
      ASSERT_EQ(test::sh("mount -o loop,ro " + q(copy) + " " + q(seen)), 0) << where;
      unmount.points.push_back(seen);
      const Tree found = snapshot(seen / "Applications" / row.bundle);
      ASSERT_EQ(test::sh("umount " + q(seen)), 0) << where;
      fs::remove(copy);
      if (found == whole["1.0"]) {
        last_found = "1.0";
      } else if (found == whole["2.0"]) {
        last_found = "2.0";
      } else {
        std::size_t empty = 0;
        for (const auto& [rel, content] : found) empty += content.empty();
        ADD_FAILURE() << where << ": neither copy whole (" << found.size() << " entries, " << empty
                      << " of them empty)";
      }
    }
    // Proof that the cuts came late enough to matter: the swap itself had reached the disk.
    EXPECT_EQ(last_found, "2.0") << "the last cut still found the old copy";
  }
}

}  // namespace
}  // namespace meridane
