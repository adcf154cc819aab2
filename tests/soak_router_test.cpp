// Load through the router, the way the page drives it: three installs of different apps at once
// while fifty status and manifest calls are in flight. Meant for ThreadSanitizer (the test
// script runs it under the tsan preset); in the plain build it is a quick smoke run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "core/fs.hpp"
#include "core/pool.hpp"
#include "core/router.hpp"
#include "suite/manifest.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_archive.hpp"

namespace meridane {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;

struct App {
  std::string id;
  std::string folder;
  HttpsServer::Framing framing;  // with and without a length, so both progress rules run
};

const App kApps[] = {
    {"torvane", "Torvane.app", HttpsServer::Framing::Length},
    {"brisnel", "Brisnel.app", HttpsServer::Framing::Chunked},
    {"quilmet", "Quilmet.app", HttpsServer::Framing::Close},
};

// Every call's answers, counted, so that a second answer or a missing one shows.
class Answers {
 public:
  explicit Answers(std::size_t calls) : wires_(calls), counts_(calls, 0) {}

  std::function<void(Reply)> slot(std::size_t i) {
    return [this, i](Reply r) {
      std::lock_guard lock(mutex_);
      if (counts_[i]++ == 0) {
        wires_[i] = r.to_wire();
        ++done_;
      }
      cv_.notify_all();
    };
  }
  bool wait_all(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return done_ == wires_.size(); });
  }
  std::vector<std::string> wires() const {
    std::lock_guard lock(mutex_);
    return wires_;
  }
  std::vector<int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> wires_;
  std::vector<int> counts_;
  std::size_t done_ = 0;
};

// One app's events: the download from 0 rising (within its range), then the three stages, last.
void expect_in_order(const std::vector<Json>& events, const App& app) {
  SCOPED_TRACE(app.id);
  ASSERT_GE(events.size(), 5u);
  const bool sized = app.framing == HttpsServer::Framing::Length;
  float last = 0;
  for (std::size_t i = 0; i + 3 < events.size(); ++i) {
    EXPECT_EQ(events[i].at("status"), "Téléchargement...");
    const float p = events[i].at("progress").get<float>();
    if (i == 0) {
      EXPECT_EQ(p, 0.0f);
      continue;
    }
    EXPECT_GE(p, last);
    EXPECT_LE(p, sized ? 80.0f : 70.0f);
    if (!sized) {
      EXPECT_GE(p, 10.0f);
    }
    last = p;
  }
  if (sized) {
    EXPECT_EQ(last, 80.0f);
  }
  const std::size_t n = events.size();
  EXPECT_EQ(events[n - 3],
            (Json{{"app_id", app.id}, {"status", "Extraction..."}, {"progress", 80}}));
  EXPECT_EQ(events[n - 2],
            (Json{{"app_id", app.id}, {"status", "Finalisation..."}, {"progress", 90}}));
  EXPECT_EQ(events[n - 1], (Json{{"app_id", app.id}, {"status", "completed"}, {"progress", 100}}));
}

TEST(RouterSoak, ThreeInstallsWhileFiftyCallsAreInFlight) {
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  HttpsServer server;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  ctx.service_base = server.base_url();
  ctx.http.ca_file = HttpsServer::ca_file();
  test::FakeTools tools(dir / "bin");
  test::add_install_tools(tools);
  test::PathGuard path({tools.dir(), test::shims_dir()});  // before any worker starts

  Json manifest = Json::object();
  for (const App& app : kApps) {
    const std::string zip =
        test::make_zip({{app.folder + "/Contents/Info.plist",
                         "<key>CFBundleShortVersionString</key><string>2.0</string>"},
                        {app.folder + "/Contents/MacOS/" + app.id, "#!/bin/sh\n"},
                        {app.folder + "/Contents/Resources/data", test::pattern_bytes(1 << 20)}});
    server.serve_bytes("/downloads/" + app.id + "/macos", zip, {.framing = app.framing});
    manifest[app.id] = {{"version", "2.0"}, {"sha256_mac", test::sha256_hex(zip)}};
  }
  server.serve_bytes("/downloads/version.json", manifest.dump());
  const std::string manifest_wire =
      Reply{to_json(parse_remote_versions(manifest.dump()).value())}.to_wire();

  WorkerPool pool(8);
  Router router(ctx, command_table(), pool.poster());
  constexpr std::size_t kReads = 50;
  Answers answers(std::size(kApps) + kReads);
  std::size_t slot = 0;
  for (const App& app : kApps) {
    ASSERT_TRUE(router.dispatch("install_app",
                                {{"appId", app.id},
                                 {"url", server.base_url() + "/downloads/" + app.id + "/macos"},
                                 {"expectedSha256", manifest[app.id]["sha256_mac"]},
                                 {"version", "2.0"}},
                                answers.slot(slot++)));
  }
  // Spread over the installs' lifetime rather than queued all at once.
  for (std::size_t i = 0; i < kReads; ++i) {
    const bool status = i % 2 == 0;
    const Json args = status ? Json{{"appId", kApps[i / 2 % 3].id}} : Json::object();
    ASSERT_TRUE(
        router.dispatch(status ? "get_app_status" : "check_updates", args, answers.slot(slot++)));
    std::this_thread::sleep_for(10ms);
  }

  ASSERT_TRUE(answers.wait_all(90s));
  pool.join();  // every task has ended: a late second answer would be counted by now
  EXPECT_EQ(answers.counts(), std::vector<int>(slot, 1));

  const auto wires = answers.wires();
  for (std::size_t i = 0; i < std::size(kApps); ++i) EXPECT_EQ(wires[i], R"({"ok":null})");
  for (std::size_t i = 0; i < kReads; ++i) {
    const std::string& wire = wires[std::size(kApps) + i];
    if (i % 2 == 1) {
      EXPECT_EQ(wire, manifest_wire);
      continue;
    }
    // Caught at any point of its install: absent, partly unpacked or complete.
    const App& app = kApps[i / 2 % 3];
    const Json status = Json::parse(wire).at("ok");
    ASSERT_EQ(status.size(), 3u) << wire;
    if (status.at("installed") == true) {
      EXPECT_EQ(status.at("path"), (ctx.applications_dir / app.folder).string());
      EXPECT_TRUE(status.at("version").is_null() || status.at("version") == "2.0") << wire;
    } else {
      EXPECT_EQ(status, (Json{{"installed", false}, {"path", nullptr}, {"version", nullptr}}));
    }
  }

  std::map<std::string, std::vector<Json>> per_app;
  for (const std::string& e : sink.events()) {
    ASSERT_TRUE(e.starts_with("install-progress ")) << e;
    const Json payload = Json::parse(e.substr(e.find(' ') + 1));
    per_app[payload.at("app_id")].push_back(payload);
  }
  EXPECT_EQ(per_app.size(), std::size(kApps));
  for (const App& app : kApps) {
    expect_in_order(per_app[app.id], app);
    EXPECT_EQ(read_whole_file(ctx.applications_dir / app.folder / ".installed_version"), "2.0");
  }
}

}  // namespace
}  // namespace meridane
