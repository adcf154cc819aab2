// The verified download against a real local HTTPS server: progress events, log lines, every
// failure of the table, and what is left on disk.

#include "install/download.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/fs.hpp"
#include "support/deadline.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using test::HttpsServer;
using test::lines_of;
using test::pattern_bytes;
using test::sha256_hex;

constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(AllowedDownloadUrl, IsAByteWisePrefixFollowedBySlash) {
  const std::string base = "https://dl.meridane.example";
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {base + "/downloads/torvane/macos", true},
      {base + "/", true},
      {base + "/../../etc", true},  // no normalisation: the prefix alone decides
      {base, false},
      {base + "?x=/", false},
      {base + ".evil.example/downloads/torvane/macos", false},
      {base + "@evil.example/x", false},
      {"https://DL.meridane.example/downloads/torvane/macos", false},
      {"http://dl.meridane.example/downloads/torvane/macos", false},
      {" " + base + "/x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_allowed_download_url(base, c.url), c.allowed) << c.url;
}

class Download : public ::testing::Test {
 protected:
  struct Run {
    Result<void> result;
    std::vector<std::string> log;
    std::vector<std::string> payloads;  // event payloads, in order
    std::vector<float> progress;
  };

  Download() : ctx(test::make_context(dir.path(), unused_sink, exit)) {
    ctx.service_base = server.base_url();
    ctx.http.ca_file = HttpsServer::ca_file();
  }

  DownloadRequest request(const std::string& path, std::optional<std::string> sha) const {
    return {.app_id = "torvane",
            .url = server.base_url() + path,
            .target = ctx.temp_dir / "torvane.zip",
            .expected_sha256 = std::move(sha),
            .log_tag = "install_app",
            .log_requests = true};
  }

  // Runs with a fresh event sink, which `prepare` may set up to refuse events.
  Run run(const DownloadRequest& req,
          const std::function<void(test::RecordingSink&)>& prepare = {}) {
    test::RecordingSink sink;
    if (prepare) prepare(sink);
    ctx.events = &sink;
    testing::internal::CaptureStderr();
    Run r{download_archive(ctx, req), {}, {}, {}};
    r.log = lines_of(testing::internal::GetCapturedStderr());
    ctx.events = nullptr;
    for (const std::string& event : sink.events()) {
      const std::string prefix = "install-progress ";
      EXPECT_TRUE(event.starts_with(prefix)) << event;
      r.payloads.push_back(event.substr(prefix.size()));
      const Json payload = Json::parse(r.payloads.back());
      EXPECT_EQ(payload.at("app_id"), "torvane");
      EXPECT_EQ(payload.at("status"), "Téléchargement...");
      r.progress.push_back(payload.at("progress").get<float>());
    }
    return r;
  }

  test::TempDir dir;
  test::RecordingSink unused_sink;
  test::RecordingExit exit;
  HttpsServer server;
  Context ctx;
};

TEST_F(Download, VerifiedBodyWithLengthRisesToEighty) {
  const std::string body = pattern_bytes(300'000);
  server.serve_bytes("/downloads/torvane/macos", body);
  const DownloadRequest req = request("/downloads/torvane/macos", sha256_hex(body));

  const Run r = run(req);

  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), body);
  ASSERT_GE(r.payloads.size(), 2u);
  EXPECT_EQ(r.payloads.front(),
            R"({"app_id":"torvane","status":"Téléchargement...","progress":0})");
  EXPECT_EQ(r.payloads.back(),
            R"({"app_id":"torvane","status":"Téléchargement...","progress":80})");
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "[install_app] Downloading from: " + req.url,
                       "[install_app] HTTP status: 200 OK",
                       "[install_app] Download complete: 300000 bytes",
                       "[install_app] SHA-256 computed: " + sha256_hex(body),
                       "[install_app] SHA-256 expected: " + sha256_hex(body),
                   }));
}

TEST_F(Download, WithoutLengthClimbsFromTenAndWrapsBeforeSeventy) {
  // A 1 KiB unit stands for the mebibyte: 200 units make three full turns of 60 and then 20.
  const std::string body = pattern_bytes(200 * 1024);
  for (auto framing : {HttpsServer::Framing::Chunked, HttpsServer::Framing::Close}) {
    SCOPED_TRACE(static_cast<int>(framing));
    server.serve_bytes("/a", body, {.framing = framing});
    DownloadRequest req = request("/a", sha256_hex(body));
    req.mebibyte = 1024;
    req.chunk_bytes = 0;  // every piece of the transport is a chunk

    const Run r = run(req);

    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_GE(r.progress.size(), 2u);
    int wraps = 0;
    for (std::size_t i = 1; i < r.progress.size(); ++i) {
      EXPECT_GE(r.progress[i], 10.0f);
      EXPECT_LT(r.progress[i], 70.0f);
      if (i > 1 && r.progress[i] < r.progress[i - 1]) ++wraps;
    }
    EXPECT_EQ(wraps, 3);
    EXPECT_EQ(r.payloads.back(),
              R"({"app_id":"torvane","status":"Téléchargement...","progress":30})");
    EXPECT_EQ(read_whole_file(req.target), body);
  }
}

TEST_F(Download, PiecesAreGatheredIntoChunks) {
  const std::string body = pattern_bytes((1 << 20) + 1000);
  server.serve_bytes("/a", body);
  DownloadRequest req = request("/a", sha256_hex(body));
  req.chunk_bytes = 256 * 1024;
  req.chunk_interval = std::chrono::hours(1);

  const Run r = run(req);

  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), body);
  // 0, one event per 256 KiB or more, and the remainder at the end.
  ASSERT_GE(r.progress.size(), 3u);
  EXPECT_LE(r.progress.size(), 6u);
  const float step = 256.0f * 1024 / static_cast<float>(body.size()) * 80.0f;
  for (std::size_t i = 1; i + 1 < r.progress.size(); ++i)
    EXPECT_GE(r.progress[i] - r.progress[i - 1], step * 0.999f) << i;
  EXPECT_EQ(r.progress.back(), 80.0f);
}

TEST(DownloadProgress, FollowsTheFloatFormula) {
  EXPECT_EQ(download_progress(0, 0), 10.0f);
  EXPECT_EQ(download_progress(1 << 20, 0), 11.0f);
  EXPECT_EQ(download_progress(std::uint64_t{60} << 20, 0), 10.0f);
  EXPECT_EQ(download_progress((std::uint64_t{59} << 20) + (1 << 19), 0), 69.5f);
  EXPECT_EQ(download_progress(1, 3), 1.0f / 3.0f * 80.0f);
  EXPECT_EQ(download_progress(3, 3), 80.0f);
  // Sizes beyond 2^24 are rounded to float before dividing, as the formula says.
  EXPECT_EQ(download_progress(16777217, 33554434), 16777216.0f / 33554432.0f * 80.0f);
}

TEST_F(Download, EmptyBodyWritesAnEmptyFileAndIsVerified) {
  server.serve_bytes("/empty", "");
  const DownloadRequest req = request("/empty", kEmptySha);
  const Run r = run(req);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), "");
  EXPECT_EQ(r.progress, (std::vector<float>{0.0f}));
  EXPECT_EQ(r.log.at(2), "[install_app] Download complete: 0 bytes");
  EXPECT_EQ(r.log.at(3), std::string("[install_app] SHA-256 computed: ") + kEmptySha);
}

TEST_F(Download, NullHashSkipsTheCheck) {
  server.serve_bytes("/a", "zip bytes");
  const Run r = run(request("/a", std::nullopt));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.log.back(), "[install_app] SHA-256 check skipped (no expected hash)");
  for (const std::string& line : r.log) EXPECT_EQ(line.find("SHA-256 computed"), std::string::npos);
}

TEST_F(Download, UpperCaseHashNeverMatchesAndTheFileIsDeleted) {
  const std::string body = "archive";
  server.serve_bytes("/a", body);
  std::string upper = sha256_hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DownloadRequest req = request("/a", upper);

  const Run r = run(req);

  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(),
            "SHA-256 invalide.\nAttendu: " + upper + "\nObtenu:  " + sha256_hex(body));
  EXPECT_FALSE(path_exists(req.target));
  EXPECT_EQ(r.log.at(3), "[install_app] SHA-256 computed: " + sha256_hex(body));
  EXPECT_EQ(r.log.at(4), "[install_app] SHA-256 expected: " + upper);
}

TEST_F(Download, ErrorStatusReportsTheDecodedBodyAndWritesNothing) {
  const std::string html = "<html><body>Introuvable \xE9t\xE9</body></html>";
  server.serve_bytes("/missing", html,
                     {.status = 404, .content_type = "text/html; charset=ISO-8859-1"});
  const DownloadRequest req = request("/missing", std::nullopt);

  const Run r = run(req);

  const std::string text = "<html><body>Introuvable été</body></html>";
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Téléchargement échoué (HTTP 404 Not Found) — " + text);
  EXPECT_FALSE(path_exists(req.target));
  EXPECT_EQ(r.progress, (std::vector<float>{0.0f}));
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "[install_app] Downloading from: " + req.url,
                       "[install_app] HTTP status: 404 Not Found",
                       "[install_app] FAIL: HTTP 404 Not Found — body: " + text,
                   }));
}

TEST_F(Download, OnlyTheStartOfALongErrorPageIsReadAndShown) {
  const std::string e_acute = "\xC3\xA9";
  std::string many_e;
  for (int i = 0; i < 3000; ++i) many_e += e_acute;  // 6000 bytes, cut inside the read cap
  std::string first_512_e;
  for (int i = 0; i < 512; ++i) first_512_e += e_acute;
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {"exactly the shown length", std::string(512, 'a'), std::string(512, 'a')},
      {"one character more", std::string(513, 'a'), std::string(512, 'a') + "…"},
      {"far past the read cap", std::string(2'000'000, 'b'), std::string(512, 'b') + "…"},
      {"two-byte characters", many_e, first_512_e + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve_bytes("/missing", c.body, {.status = 404, .content_type = "text/plain"});
    const Run r = run(request("/missing", std::nullopt));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), "Téléchargement échoué (HTTP 404 Not Found) — " + c.shown);
    EXPECT_EQ(r.log.back(), "[install_app] FAIL: HTTP 404 Not Found — body: " + c.shown);
  }
}

TEST_F(Download, AnnouncedSizeBeyondTheFreeSpaceFailsBeforeTheBody) {
  // The body never comes: only a refusal on the announced length can end this download before
  // its deadline.
  ctx.http.download_timeout = std::chrono::minutes(2);
  server.stall("/huge", "", HttpsServer::Framing::Length, std::uint64_t{1} << 50);
  const DownloadRequest req = request("/huge", std::nullopt);

  const Run r = run(req);

  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().starts_with(
      "Espace disque insuffisant: le téléchargement fait 1048576,0 Go, il ne reste que "))
      << r.result.error();
  EXPECT_TRUE(r.result.error().ends_with(" dans " + ctx.temp_dir.string())) << r.result.error();
  EXPECT_FALSE(path_exists(req.target));
  EXPECT_TRUE(std::filesystem::is_empty(ctx.temp_dir));
}

TEST_F(Download, LauncherUpdateLogsOnlyItsOwnLines) {
  server.serve_bytes("/gone", "nope", {.status = 500, .content_type = "text/plain"});
  DownloadRequest req = request("/gone", "00");
  req.log_tag = "update_launcher";
  req.log_requests = false;
  Run r = run(req);
  EXPECT_EQ(r.result.error(), "Téléchargement échoué (HTTP 500 Internal Server Error) — nope");
  EXPECT_TRUE(r.log.empty());

  const std::string body = "new launcher";
  server.serve_bytes("/ok", body);
  req.url = server.base_url() + "/ok";
  req.expected_sha256 = sha256_hex(body);
  r = run(req);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "[update_launcher] Download complete: 12 bytes",
                       "[update_launcher] SHA-256 computed: " + sha256_hex(body),
                       "[update_launcher] SHA-256 expected: " + sha256_hex(body),
                   }));
}

TEST_F(Download, RedirectsAreFollowedUpToTen) {
  const std::string body = "redirected archive";
  server.serve_bytes("/files/torvane.zip", body);
  // Ten in a row: the first, eight more, and the last to an absolute URL.
  server.redirect("/downloads/torvane/macos", "/r/1");
  for (int i = 1; i < 9; ++i)
    server.redirect("/r/" + std::to_string(i), "/r/" + std::to_string(i + 1), 307);
  server.redirect("/r/9", server.base_url() + "/files/torvane.zip", 301);

  const Run ok = run(request("/downloads/torvane/macos", sha256_hex(body)));
  ASSERT_TRUE(ok.result) << ok.result.error();
  EXPECT_EQ(ok.log.at(1), "[install_app] HTTP status: 200 OK");

  server.redirect("/r/9", "/r/10", 308);
  server.redirect("/r/10", "/files/torvane.zip");
  const Run too_many = run(request("/downloads/torvane/macos", std::nullopt));
  ASSERT_FALSE(too_many.result);
  EXPECT_TRUE(too_many.result.error().starts_with("Téléchargement échoué: "))
      << too_many.result.error();
}

TEST_F(Download, DeadlineCoversTheWholeExchangeEvenWhileBytesFlow) {
  const std::string piece(512, 'x');
  server.trickle("/slow", piece, std::chrono::milliseconds(20));
  const DownloadRequest req = request("/slow", std::nullopt);

  test::with_doubling_deadline(std::chrono::milliseconds(800), [&](auto deadline) {
    std::filesystem::remove(req.target);
    ctx.http.download_timeout = deadline;
    const auto start = std::chrono::steady_clock::now();
    const Run r = run(req);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(r.result);
    if (r.result) return true;
    // Reached: the pieces had been flowing for a while when the deadline passed. The partial
    // archive stays.
    std::error_code ec;
    const auto received = std::filesystem::file_size(req.target, ec);
    if (ec || received < 10 * piece.size()) return false;
    EXPECT_TRUE(r.result.error().starts_with("Téléchargement interrompu: ")) << r.result.error();
    EXPECT_LT(elapsed, deadline + std::chrono::seconds(5));
    return true;
  });
}

// Every other row of the failure table, with its log lines and what it leaves behind.
TEST_F(Download, FailureTable) {
  const std::string body = pattern_bytes(100'000);
  server.serve_bytes("/a", body);
  server.close_mid_body("/cut", body.substr(0, 40'000), body.size());
  // A stall holds one of its server's few workers until the server stops: each attempt stalls on
  // a server of its own, so that the other rows always find a free one.
  std::string stall_base;
  const std::filesystem::path target = ctx.temp_dir / "torvane.zip";
  test::write_file(dir / "bad-ca.pem", "not a certificate");

  enum class Log { None, SendFailed, Status };
  struct Case {
    const char* name;
    std::function<void(Context&, DownloadRequest&)> setup;
    std::optional<std::size_t> refuse_events_after;
    std::string message_prefix;
    Log log;
    bool file_left;
    bool stall = false;  // under a short deadline, which must pass once the 1000 bytes are in
  };
  const Case cases[] = {
      {"event refused", {}, 0, "Erreur émission événement: fenêtre fermée", Log::None, false},
      {"event refused mid-body", [](Context&, DownloadRequest& r) { r.url += "a"; }, 1,
       "Erreur émission événement: fenêtre fermée", Log::Status, true},
      {"unreadable extra CA",
       [&](Context& c, DownloadRequest&) { c.http.ca_file = (dir / "bad-ca.pem").string(); },
       {},
       "Erreur client HTTP: certificat CA ",
       Log::None,
       false},
      {"nothing listening",
       [](Context&, DownloadRequest& r) { r.url = "https://127.0.0.1:1/downloads/x/macos"; },
       {},
       "Téléchargement échoué: ",
       Log::SendFailed,
       false},
      {"untrusted certificate",
       [](Context& c, DownloadRequest&) { c.http.ca_file.clear(); },
       {},
       "Téléchargement échoué: SSL certificate problem",
       Log::SendFailed,
       false},
      {"malformed URL",
       [](Context&, DownloadRequest& r) { r.url = "https://[::1/x"; },
       {},
       "Téléchargement échoué: ",
       Log::SendFailed,
       false},
      {"target folder missing",
       [&](Context&, DownloadRequest& r) {
         r.url += "a";
         r.target = dir / "no/such/folder/torvane.zip";
       },
       {},
       "Impossible de créer le fichier: No such file or directory",
       Log::Status,
       false},
      {"connection dropped mid-body",
       [](Context&, DownloadRequest& r) { r.url += "cut"; },
       {},
       "Téléchargement interrompu: ",
       Log::Status,
       true},
      {"stall past the deadline",
       [&](Context&, DownloadRequest& r) { r.url = stall_base + "/stall"; },
       {},
       "Téléchargement interrompu: Operation timed out",
       Log::Status,
       true,
       true},
      {"disk full",
       [](Context&, DownloadRequest& r) {
         r.url += "a";
         r.target = "/dev/full";
       },
       {},
       "Écriture échouée: No space left on device",
       Log::Status,
       false},
  };
  const Context saved = ctx;
  // True unless a stall row's deadline passed before the client had the stalled body's start.
  auto check = [&](const Case& c) {
    std::filesystem::remove(target);
    DownloadRequest req = request("/", sha256_hex(body));
    if (c.setup) c.setup(ctx, req);
    const Run r = run(req, [&](test::RecordingSink& s) {
      if (c.refuse_events_after) s.fail_after(*c.refuse_events_after);
    });

    EXPECT_FALSE(r.result);
    if (r.result) return true;
    std::error_code ec;
    if (c.stall && std::filesystem::file_size(target, ec) != 1000) return false;
    const std::string& message = r.result.error();
    EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    std::vector<std::string> expected_log;
    if (c.log != Log::None) expected_log.push_back("[install_app] Downloading from: " + req.url);
    if (c.log == Log::SendFailed) {
      const std::string error = message.substr(std::string("Téléchargement échoué: ").size());
      expected_log.push_back("[install_app] FAIL: send request: " + error);
    }
    if (c.log == Log::Status) expected_log.push_back("[install_app] HTTP status: 200 OK");
    EXPECT_EQ(r.log, expected_log);
    EXPECT_EQ(path_exists(target), c.file_left);
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx = saved;
    if (!c.stall) {
      check(c);
      continue;
    }
    test::with_doubling_deadline(std::chrono::milliseconds(500), [&](auto deadline) {
      HttpsServer own;
      own.stall("/stall", body.substr(0, 1000));
      stall_base = own.base_url();
      ctx = saved;
      ctx.http.download_timeout = deadline;
      return check(c);
    });
  }
  ctx = saved;
}

// The archive file is the user's alone, and a link planted at its name is never written through.
TEST_F(Download, ArchiveIsPrivateAndNeverWrittenThroughALink) {
  const std::string body = pattern_bytes(10'000);
  server.serve_bytes("/a", body);
  const std::filesystem::path target = ctx.temp_dir / "torvane.zip";
  ASSERT_TRUE(run(request("/a", sha256_hex(body))).result);
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::filesystem::remove(target);
  test::write_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", target);
  const Run r = run(request("/a", sha256_hex(body)));
  EXPECT_EQ(r.result.error(), "Impossible de créer le fichier: Too many levels of symbolic links");
  EXPECT_EQ(read_whole_file(dir / "victim").value_or(""), "precious");
}

TEST(DownloadParallel, TwoAppsSideBySide) {
  test::TempDir dir;
  test::RecordingSink sink_a, sink_b;
  test::RecordingExit exit;
  HttpsServer server;
  const std::string a = pattern_bytes(400'000), b = pattern_bytes(250'000) + "b";
  server.serve_bytes("/downloads/torvane/macos", a);
  server.serve_bytes("/downloads/brisnel/macos", b, {.framing = HttpsServer::Framing::Chunked});

  auto go = [&](test::RecordingSink& sink, std::string id, const std::string& body,
                Result<void>& out) {
    Context ctx = test::make_context(dir.path(), sink, exit);
    ctx.http.ca_file = HttpsServer::ca_file();
    out = download_archive(ctx, {.app_id = id,
                                 .url = server.base_url() + "/downloads/" + id + "/macos",
                                 .target = ctx.temp_dir / (id + ".zip"),
                                 .expected_sha256 = sha256_hex(body),
                                 .log_tag = "install_app"});
  };
  Result<void> ra, rb;
  std::thread ta(go, std::ref(sink_a), "torvane", std::cref(a), std::ref(ra));
  std::thread tb(go, std::ref(sink_b), "brisnel", std::cref(b), std::ref(rb));
  ta.join();
  tb.join();

  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(read_whole_file(dir / "tmp/torvane.zip"), a);
  EXPECT_EQ(read_whole_file(dir / "tmp/brisnel.zip"), b);
  for (const std::string& e : sink_a.events()) EXPECT_NE(e.find("\"torvane\""), std::string::npos);
  for (const std::string& e : sink_b.events()) EXPECT_NE(e.find("\"brisnel\""), std::string::npos);
}

}  // namespace
}  // namespace meridane
