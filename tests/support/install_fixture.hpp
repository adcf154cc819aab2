#pragma once
// What an install test stands on: a context in a temporary folder pointed at a real local HTTPS
// server, the tools an install runs first on PATH (recorded, then passed on), and one install run
// with what it logged and sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "product/context.hpp"
#include "install/install.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_archive.hpp"

namespace meridane::test {

class InstallFixture : public ::testing::Test {
 protected:
  struct Run {
    Result<Json> result;
    std::string raw_log;              // standard error as written
    std::vector<std::string> log;     // its lines
    std::vector<std::string> events;  // install-progress payloads, in order
  };

  InstallFixture() {
    ctx.service_base = server.base_url();
    ctx.http.ca_file = HttpsServer::ca_file();
    add_install_tools(tools);
  }

  std::string url(std::string_view id) const {
    return server.base_url() + "/downloads/" + std::string(id) + "/macos";
  }

  // Serves the zip of `entries` as the app's download and gives its hash.
  std::string publish(std::string_view id, const ZipEntries& entries) {
    const std::string zip = make_zip(entries);
    server.serve_bytes("/downloads/" + std::string(id) + "/macos", zip);
    return sha256_hex(zip);
  }

  Run install(const std::string& id, const std::string& link, std::optional<std::string> sha,
              std::optional<std::string> version) {
    RecordingSink sink;
    ctx.events = &sink;
    Args args;
    args.set("appId", id);
    args.set("url", link);
    args.set("expectedSha256", std::move(sha));
    args.set("version", std::move(version));
    ::testing::internal::CaptureStderr();
    Run r{install_app(ctx, args), ::testing::internal::GetCapturedStderr(), {}, {}};
    r.log = lines_of(r.raw_log);
    const std::string prefix = "install-progress ";
    for (const auto& e : sink.events()) {
      EXPECT_TRUE(e.starts_with(prefix)) << e;
      r.events.push_back(e.substr(prefix.size()));
    }
    ctx.events = nullptr;
    return r;
  }

  TempDir dir;
  RecordingSink unused_sink;
  RecordingExit exit_handle;
  HttpsServer server;
  Context ctx = make_context(dir.path(), unused_sink, exit_handle);
  FakeTools tools{dir / "bin"};
  PathGuard path_guard{{tools.dir(), shims_dir()}};
};

}  // namespace meridane::test
