// The verified download against a real local HTTPS server: progress events, log lines, every
// failure of the table, and what is left on disk.

#include "install/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/fs.hpp"
#include "install/resume.hpp"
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

// Checks downloads by what a caller can see: the result, the progress events, the log on stderr
// and the files left behind. The Download fixture gathers the first three into a Run, while its
// context, server and folder last for the whole test, so one call meets the files an earlier one
// kept. Resume adds an identity and a body of a million bytes, for continuing through the part
// record stored beside the archive. Tests that race a deadline repeat with more time until an
// attempt proves something. The URL check, progress formula, part record and range check are also
// tested directly.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(AllowedDownloadUrl, IsAByteWisePrefixFollowedBySlash) {
  const std::string base = "https://dl.meridane.example";
  struct Case {
    std::string url;
    bool allowed;
  };
  // The character right after the base must be a slash. Without it the base could be the start of
  // a longer host name, or the user part in front of an @ and another host. The comparison
  // respects case even in the host, where DNS does not.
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
  // What one call showed. The progress numbers are parsed from the payloads, so both vectors have
  // the same length and order.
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
    // The target is the same for all paths, so a second run within a test finds the file the first
    // one left unless the test removes it.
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
    // GoogleTest allows one stderr capture at a time, so run() cannot be called from two threads
    // at once. The parallel test calls download_archive directly for that reason.
    testing::internal::CaptureStderr();
    Run r{download_archive(ctx, req), {}, {}, {}};
    r.log = lines_of(testing::internal::GetCapturedStderr());
    // The sink dies with this call, so the context must not keep pointing at it.
    ctx.events = nullptr;
    // The app id and the status text are checked here for every event, which leaves the tests to
    // look at the numbers.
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
  // Needed only to build the context: run() puts a sink of its own in place before each download.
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
  // Compared as text, which fixes the order of the keys and the form of the numbers: a whole value
  // is written 0, not 0.0.
  EXPECT_EQ(r.payloads.front(),
            R"({"app_id":"torvane","status":"Téléchargement...","progress":0})");
  EXPECT_EQ(r.payloads.back(),
            R"({"app_id":"torvane","status":"Téléchargement...","progress":80})");
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  // The order matters too: the status is logged before the body is read, and the two hash lines
  // come after the byte count.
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
  // Neither framing announces a length: one ends with a last chunk, the other with the end of the
  // connection.
  for (auto framing : {HttpsServer::Framing::Chunked, HttpsServer::Framing::Close}) {
    SCOPED_TRACE(static_cast<int>(framing));
    server.serve_bytes("/a", body, {.framing = framing});
    DownloadRequest req = request("/a", sha256_hex(body));
    // With no length, progress is 10 plus the units received modulo 60. After 200 units that is 10
    // + 20 = 30, the last payload expected below.
    req.mebibyte = 1024;
    req.chunk_bytes = 0;  // every piece of the transport is a chunk

    const Run r = run(req);

    ASSERT_TRUE(r.result) << r.result.error();
    ASSERT_GE(r.progress.size(), 2u);
    int wraps = 0;
    // Starts at the second event because the first is the fixed 0, outside the range from 10 to
    // 70. A wrap shows as a fall between neighbouring events, which is why the pieces must stay
    // small: a chunk of more than 60 units could step over one unseen.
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
  // An hour keeps the time limit from sending a chunk early, so size alone decides when an event
  // goes out.
  req.chunk_interval = std::chrono::hours(1);

  const Run r = run(req);

  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), body);
  // 0, one event per 256 KiB or more, and the remainder at the end.
  ASSERT_GE(r.progress.size(), 3u);
  // The body is 1,049,576 bytes and holds four chunks of 262,144 with 1,000 bytes over. That gives
  // at most the first 0, four chunk events and one for the remainder.
  EXPECT_LE(r.progress.size(), 6u);
  // The least rise a full chunk can give, about 19.98 of the 80. The factor 0.999 leaves room for
  // float rounding, and the loop leaves out the last event because the remainder may be smaller
  // than a chunk.
  const float step = 256.0f * 1024 / static_cast<float>(body.size()) * 80.0f;
  for (std::size_t i = 1; i + 1 < r.progress.size(); ++i)
    EXPECT_GE(r.progress[i] - r.progress[i - 1], step * 0.999f) << i;
  EXPECT_EQ(r.progress.back(), 80.0f);
}

TEST(DownloadProgress, FollowsTheFloatFormula) {
  // A total of 0 stands for an unknown length. The value then climbs by one per mebibyte from 10
  // and returns to 10 at 60 MiB; at 59.5 MiB it is 69.5.
  EXPECT_EQ(download_progress(0, 0), 10.0f);
  EXPECT_EQ(download_progress(1 << 20, 0), 11.0f);
  EXPECT_EQ(download_progress(std::uint64_t{60} << 20, 0), 10.0f);
  EXPECT_EQ(download_progress((std::uint64_t{59} << 20) + (1 << 19), 0), 69.5f);
  // Written in the same order as the formula, division first. The comparison is exact, and
  // multiplying first could change the last bit of the float.
  EXPECT_EQ(download_progress(1, 3), 1.0f / 3.0f * 80.0f);
  EXPECT_EQ(download_progress(3, 3), 80.0f);
  // Sizes beyond 2^24 are rounded to float before dividing, as the formula says.
  EXPECT_EQ(download_progress(16777217, 33554434), 16777216.0f / 33554432.0f * 80.0f);
}

TEST_F(Download, EmptyBodyWritesAnEmptyFileAndIsVerified) {
  server.serve_bytes("/empty", "");
  // kEmptySha is the SHA-256 of zero bytes. An empty 200 answer is a success, and its hash is
  // still computed and compared.
  const DownloadRequest req = request("/empty", kEmptySha);
  const Run r = run(req);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), "");
  // No chunk arrives, so nothing follows the opening 0 and the progress does not reach 80.
  EXPECT_EQ(r.progress, (std::vector<float>{0.0f}));
  EXPECT_EQ(r.log.at(2), "[install_app] Download complete: 0 bytes");
  EXPECT_EQ(r.log.at(3), std::string("[install_app] SHA-256 computed: ") + kEmptySha);
}

TEST_F(Download, NullHashSkipsTheCheck) {
  server.serve_bytes("/a", "zip bytes");
  const Run r = run(request("/a", std::nullopt));
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.log.back(), "[install_app] SHA-256 check skipped (no expected hash)");
  // Without an expected hash the log must not suggest that one was computed.
  for (const std::string& line : r.log) EXPECT_EQ(line.find("SHA-256 computed"), std::string::npos);
}

TEST_F(Download, UpperCaseHashNeverMatchesAndTheFileIsDeleted) {
  const std::string body = "archive";
  server.serve_bytes("/a", body);
  std::string upper = sha256_hex(body);
  // The cast to unsigned char is required: std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const DownloadRequest req = request("/a", upper);

  const Run r = run(req);

  ASSERT_FALSE(r.result);
  // The digests differ in case alone and still count as a mismatch. The caller must supply
  // lower-case hex.
  EXPECT_EQ(r.result.error(),
            "SHA-256 invalide.\nAttendu: " + upper + "\nObtenu:  " + sha256_hex(body));
  // The whole archive had been written by then. It is deleted on a mismatch, so that nothing later
  // can pick up an unverified file under this name.
  EXPECT_FALSE(path_exists(req.target));
  EXPECT_EQ(r.log.at(3), "[install_app] SHA-256 computed: " + sha256_hex(body));
  EXPECT_EQ(r.log.at(4), "[install_app] SHA-256 expected: " + upper);
}

TEST_F(Download, ErrorStatusReportsTheDecodedBodyAndWritesNothing) {
  // The byte E9 is é in ISO-8859-1 and is not valid UTF-8 here. The message shows it properly only
  // if the charset in the Content-Type header is used to decode the body.
  const std::string html = "<html><body>Introuvable \xE9t\xE9</body></html>";
  server.serve_bytes("/missing", html,
                     {.status = 404, .content_type = "text/html; charset=ISO-8859-1"});
  const DownloadRequest req = request("/missing", std::nullopt);

  const Run r = run(req);

  const std::string text = "<html><body>Introuvable été</body></html>";
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Téléchargement échoué (HTTP 404 Not Found) — " + text);
  // The status is judged before the target is created, so an error page does not end up in the
  // archive file.
  EXPECT_FALSE(path_exists(req.target));
  // The 0 event goes out before the answer is known, so even a refused download shows it.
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
  // The limit of 512 counts characters, not bytes: 512 é take 1,024 bytes and are all shown. The
  // ellipsis appears only when something was left out, so 512 letters have none and 513 do.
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
  // Announces 2^50 bytes. Divided by 2^30 that is 1,048,576, which the message prints with a
  // decimal comma as "1048576,0 Go".
  server.stall("/huge", "", HttpsServer::Framing::Length, std::uint64_t{1} << 50);
  const DownloadRequest req = request("/huge", std::nullopt);

  const Run r = run(req);

  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().starts_with(
      "Espace disque insuffisant: le téléchargement fait 1048576,0 Go, il ne reste que "))
      << r.result.error();
  EXPECT_TRUE(r.result.error().ends_with(" dans " + ctx.temp_dir.string())) << r.result.error();
  EXPECT_FALSE(path_exists(req.target));
  // The refusal comes before the target is created, so the folder stays empty: neither an archive
  // nor a part record.
  EXPECT_TRUE(std::filesystem::is_empty(ctx.temp_dir));
}

TEST_F(Download, LauncherUpdateLogsOnlyItsOwnLines) {
  server.serve_bytes("/gone", "nope", {.status = 500, .content_type = "text/plain"});
  // The hash "00" could not match anything, but it is not reached: the 500 status ends the
  // download first.
  DownloadRequest req = request("/gone", "00");
  req.log_tag = "update_launcher";
  // Turns off the lines about the request, its status and its failure. The byte count and the two
  // hash lines remain, as the second run shows.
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
  // Links /r/1 to /r/2 and so on up to /r/8 to /r/9, which makes eight hops. With the one before
  // and the one after, the total is ten.
  for (int i = 1; i < 9; ++i)
    server.redirect("/r/" + std::to_string(i), "/r/" + std::to_string(i + 1), 307);
  server.redirect("/r/9", server.base_url() + "/files/torvane.zip", 301);

  const Run ok = run(request("/downloads/torvane/macos", sha256_hex(body)));
  ASSERT_TRUE(ok.result) << ok.result.error();
  EXPECT_EQ(ok.log.at(1), "[install_app] HTTP status: 200 OK");

  // Replaces the last hop with two: /r/9 now leads to /r/10, and that one to the file. Eleven
  // redirects are one too many, and the failure is worded as a request that failed, with no
  // status.
  server.redirect("/r/9", "/r/10", 308);
  server.redirect("/r/10", "/files/torvane.zip");
  const Run too_many = run(request("/downloads/torvane/macos", std::nullopt));
  ASSERT_FALSE(too_many.result);
  EXPECT_TRUE(too_many.result.error().starts_with("Téléchargement échoué: "))
      << too_many.result.error();
}

// The deadline is per request: a request still running when it passes is a cut. A body that
// cannot be asked for again from where it stopped gets one more try from its start, and the
// deadline of that one ends the download.
TEST_F(Download, DeadlineEndsARequestThatCannotBeContinued) {
  const std::string piece(512, 'x');
  server.trickle("/slow", piece, std::chrono::milliseconds(20));
  const DownloadRequest req = request("/slow", std::nullopt);

  // The callback returns true when its attempt has settled the matter and false to be run again
  // with a longer deadline. Failed expectations are recorded either way, so conditions that depend
  // on machine speed must be tested with a plain if before the expectations.
  test::with_doubling_deadline(std::chrono::milliseconds(800), [&](auto deadline) {
    // Removes what the last attempt left, because the file size below serves as proof that this
    // attempt received data.
    std::filesystem::remove(req.target);
    // The server keeps its requests across attempts, so new ones are counted from this mark.
    const std::size_t seen = server.requests().size();
    ctx.http.download_timeout = deadline;
    const auto start = std::chrono::steady_clock::now();
    const Run r = run(req);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(r.result);
    // A download that succeeds here is wrong under any deadline; repeating it with more time would
    // add nothing.
    if (r.result) return true;
    // Reached: the pieces had been flowing for a while when the second deadline passed. The
    // partial archive stays.
    std::error_code ec;
    const auto received = std::filesystem::file_size(req.target, ec);
    // Ten pieces of 512 bytes. At one piece every 20 ms they need about 200 ms of the first 800 ms
    // deadline, which leaves the rest for the handshake.
    if (ec || received < 10 * piece.size()) return false;
    // And the second request reached the server: on a busy machine it may still have been in its
    // handshake when its deadline passed.
    if (server.requests().size() < seen + 2) return false;
    EXPECT_TRUE(r.result.error().starts_with("Téléchargement interrompu: ")) << r.result.error();
    // Two requests, each with a deadline of its own, plus five seconds for a slow machine.
    EXPECT_LT(elapsed, 2 * deadline + std::chrono::seconds(5));
    EXPECT_EQ(server.requests().size(), seen + 2);
    // The second request carries no Range header, which shows that it asked for the body from its
    // start.
    EXPECT_EQ(server.requests().back().headers.count("Range"), 0u);
    return true;
  });
}

TEST_F(Download, DeadlineOfOneRequestDoesNotEndAHealthyDownload) {
  // Ten paced pieces take two and a half deadlines in all. Each request must get past its
  // handshake and bring a piece before its deadline: on a machine too busy for that, an attempt
  // proves nothing and the next one has twice the time. A deadline that ended the whole download
  // would fail every attempt. A piece is 64 KiB, so that any request that brings one is worth
  // continuing.
  const std::string body = pattern_bytes(640 * 1024);
  int attempt = 0;
  test::with_doubling_deadline(std::chrono::milliseconds(1000), [&](auto deadline) {
    const std::string path = "/slow-" + std::to_string(++attempt);
    ctx.http.download_timeout = deadline;
    // Ten pieces a quarter of a deadline apart take 2.5 deadlines. The strong ETag, the range
    // support and the expected hash are what allow a cut request to be continued.
    server.serve_bytes(
        path, body, {.etag = "\"v1\"", .ranges = true, .pace = deadline / 4, .piece = 64 * 1024});
    DownloadRequest req = request(path, sha256_hex(body));
    req.retry_pause = std::chrono::milliseconds(0);
    // A fresh file each time: what an earlier attempt kept must not be continued.
    req.target = ctx.temp_dir / ("torvane-" + std::to_string(attempt) + ".zip");
    const std::size_t seen = server.requests().size();

    const auto start = std::chrono::steady_clock::now();
    const Run r = run(req);
    if (!r.result) return false;

    // Proves that the download outlived a single deadline; without this, a fast answer would pass
    // the test and show nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * deadline);
    EXPECT_EQ(read_whole_file(req.target), body);
    // One request cannot outlast its deadline, so at least two must have shared the work.
    EXPECT_GE(server.requests().size(), seen + 2);
    EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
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

  // Which log lines a row expects. None means that the failure came before the "Downloading from"
  // line, SendFailed adds the line about the failed request, and Status the line for a 200 answer.
  enum class Log { None, SendFailed, Status };
  struct Case {
    const char* name;
    std::function<void(Context&, DownloadRequest&)> setup;
    // How many events the sink accepts before it refuses. With 0 the opening event is refused and
    // no request is logged; with 1 the opening event passes and the first chunk's event fails,
    // after the file was created.
    std::optional<std::size_t> refuse_events_after;
    std::string message_prefix;
    Log log;
    bool file_left;
    bool stall = false;  // under a short deadline, which must pass once the 1000 bytes are in
    // A cut that cannot be continued: one more try from the start, after this many bytes.
    std::optional<std::size_t> started_over_after = std::nullopt;
  };
  // A row's request starts as the server's base URL plus a slash, and the setup appends the rest.
  // "a" serves all 100,000 bytes; "cut" announces as many but closes after 40,000.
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
         // The 200 status is already logged when this fails, because the target is created only
         // after the answer has been accepted.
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
       true,
       false,
       40'000},
      {"stall past the deadline",
       [&](Context&, DownloadRequest& r) { r.url = stall_base + "/stall"; },
       {},
       "Téléchargement interrompu: Operation timed out",
       Log::Status,
       true,
       true,
       1000},
      {"disk full",
       [](Context&, DownloadRequest& r) {
         r.url += "a";
         // On Linux, writes to /dev/full fail for lack of space, which gives a full disk without
         // filling one. The check for a leftover file looks at torvane.zip, which this row does
         // not create.
         r.target = "/dev/full";
       },
       {},
       "Espace disque insuffisant: il ne reste plus de place dans /dev",
       Log::Status,
       false},
  };
  // Some setups edit the HTTP settings in the shared context. Each row starts again from this
  // copy, so that one row's CA file or deadline does not reach the next.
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
    // Both requests, the first and the one more from the start, must have had the 1000 bytes.
    const std::string first_had_them =
        "[install_app] Starting over: the archive cannot be continued from byte 1000";
    const std::string answered = "[install_app] HTTP status: 200 OK";
    // With a deadline too short for both requests to receive their 1,000 bytes, the log would
    // differ from the table. The attempt then asks for more time and records no failure.
    if (c.stall && (std::filesystem::file_size(target, ec) != 1000 ||
                    std::find(r.log.begin(), r.log.end(), first_had_them) == r.log.end() ||
                    std::count(r.log.begin(), r.log.end(), answered) < 2))
      return false;
    const std::string& message = r.result.error();
    EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    std::vector<std::string> expected_log;
    if (c.log != Log::None) expected_log.push_back("[install_app] Downloading from: " + req.url);
    if (c.log == Log::SendFailed) {
      // The curl text is cut out of the error message and expected again in the log, so the two
      // must agree word for word.
      const std::string error = message.substr(std::string("Téléchargement échoué: ").size());
      expected_log.push_back("[install_app] FAIL: send request: " + error);
    }
    if (c.log == Log::Status) expected_log.push_back("[install_app] HTTP status: 200 OK");
    // The one further try is answered with 200 as well, and its cut ends the download: there is no
    // third status line.
    if (c.started_over_after) {
      expected_log.push_back(
          "[install_app] Starting over: the archive cannot be continued from byte " +
          std::to_string(*c.started_over_after));
      expected_log.push_back("[install_app] HTTP status: 200 OK");
    }
    EXPECT_EQ(r.log, expected_log);
    // Always looks at torvane.zip, even for rows that write elsewhere.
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
  // Owner read and write, mode 600. The comparison is exact, so a permission bit for the group or
  // for others fails it.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // create_symlink fails if the name is taken, so the archive of the first run has to go first.
  std::filesystem::remove(target);
  test::write_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", target);
  const Run r = run(request("/a", sha256_hex(body)));
  // This is the system's text for ELOOP, which open gives when it is told not to follow a link.
  // The download stops there and does not replace the link.
  EXPECT_EQ(r.result.error(), "Impossible de créer le fichier: Too many levels of symbolic links");
  EXPECT_EQ(read_whole_file(dir / "victim").value_or(""), "precious");
}

TEST(DownloadParallel, TwoAppsSideBySide) {
  test::TempDir dir;
  test::RecordingSink sink_a, sink_b;
  test::RecordingExit exit;
  HttpsServer server;
  // The bodies differ in length and in their last byte, so swapped or mixed files cannot pass the
  // comparison below.
  const std::string a = pattern_bytes(400'000), b = pattern_bytes(250'000) + "b";
  server.serve_bytes("/downloads/torvane/macos", a);
  server.serve_bytes("/downloads/brisnel/macos", b, {.framing = HttpsServer::Framing::Chunked});

  auto go = [&](test::RecordingSink& sink, std::string id, const std::string& body,
                Result<void>& out) {
    // Each thread builds a context with a sink of its own, while the folder and the server are
    // shared. Separate file names, made from the app id, keep the two archives apart.
    Context ctx = test::make_context(dir.path(), sink, exit);
    ctx.http.ca_file = HttpsServer::ca_file();
    out = download_archive(ctx, {.app_id = id,
                                 .url = server.base_url() + "/downloads/" + id + "/macos",
                                 .target = ctx.temp_dir / (id + ".zip"),
                                 .expected_sha256 = sha256_hex(body),
                                 .log_tag = "install_app"});
  };
  Result<void> ra, rb;
  // std::thread copies its arguments, so the sink, body and result need reference wrappers. The
  // results are read only after both joins.
  std::thread ta(go, std::ref(sink_a), "torvane", std::cref(a), std::ref(ra));
  std::thread tb(go, std::ref(sink_b), "brisnel", std::cref(b), std::ref(rb));
  ta.join();
  tb.join();

  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(read_whole_file(dir / "tmp/torvane.zip"), a);
  EXPECT_EQ(read_whole_file(dir / "tmp/brisnel.zip"), b);
  // A sink must hold events of its own app alone; one that strayed from the other download would
  // fail here.
  for (const std::string& e : sink_a.events()) EXPECT_NE(e.find("\"torvane\""), std::string::npos);
  for (const std::string& e : sink_b.events()) EXPECT_NE(e.find("\"brisnel\""), std::string::npos);
}

// Downloads that continue where a response stopped, within one call and across calls.
class Resume : public Download {
 protected:
  // A round size, which makes the percentages easy to follow: 400,000 bytes are 40 % of the file
  // and 32 of the download's 80.
  static constexpr std::size_t kSize = 1'000'000;

  Resume() : body(pattern_bytes(kSize)) {}

  // Hides the base class version, which is why the call below names Download. The identity says
  // which archive a kept part belongs to and, unlike the URL, stays the same when a query is
  // added. The pause of zero keeps the retries from slowing the tests.
  DownloadRequest request(const std::string& path, std::optional<std::string> sha) const {
    DownloadRequest req = Download::request(path, std::move(sha));
    req.identity = server.base_url() + path;
    req.retry_pause = std::chrono::milliseconds(0);
    req.chunk_bytes = 64 * 1024;
    return req;
  }
  DownloadRequest request(const std::string& path) const { return request(path, sha256_hex(body)); }

  // The Range header of every request so far ("" for none), and If-Range where there was one.
  std::vector<std::string> ranges() const {
    // A continued request reads, for example, bytes=400000- if "v1". An empty string means that
    // the request asked for the body from its start.
    std::vector<std::string> out;
    for (const auto& seen : server.requests()) {
      std::string range = seen.headers.count("Range") ? seen.headers.find("Range")->second : "";
      if (seen.headers.count("If-Range")) range += " if " + seen.headers.find("If-Range")->second;
      out.push_back(range);
    }
    return out;
  }

  // A download that fails with the first 40 % kept: every request stops at that byte.
  void fail_at_forty_percent(const std::string& path) {
    server.serve_bytes(path, body, {.etag = "\"v1\"", .ranges = true, .cut_at = 400'000});
    // Requests from earlier calls stay in the server's list, so the comparison below starts at
    // this mark.
    const std::size_t before = server.requests().size();
    const Run r = run(request(path));
    // A failed ASSERT leaves this helper only; the test that called it goes on.
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().starts_with("Téléchargement interrompu: ")) << r.result.error();
    const auto seen = ranges();
    // The first request brings 400,000 bytes. The three continuations start at the very byte where
    // the server stops, bring nothing and use up the tries.
    EXPECT_EQ(
        std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
        (std::vector<std::string>{"", "bytes=400000- if \"v1\"", "bytes=400000- if \"v1\"",
                                  "bytes=400000- if \"v1\""}));
    ASSERT_TRUE(read_part_record(ctx.temp_dir / "torvane.zip"));
  }

  std::string body;
};

TEST_F(Resume, EveryResponseCutAtThirtyPercentStillCompletes) {
  // Four responses cover the file: three of 300,000 bytes and one of 100,000. Each brings far more
  // than 64 KiB, so none counts towards the limit on fruitless requests.
  server.serve_bytes("/a", body, {.etag = "\"v1\"", .ranges = true, .cut_every = 300'000});
  const DownloadRequest req = request("/a");

  const Run r = run(req);

  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), body);
  EXPECT_EQ(ranges(),
            (std::vector<std::string>{"", "bytes=300000- if \"v1\"", "bytes=600000- if \"v1\"",
                                      "bytes=900000- if \"v1\""}));
  EXPECT_EQ(r.progress.front(), 0.0f);
  // No event falls back at a seam, since progress counts the whole file and not the current
  // response.
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  EXPECT_EQ(r.progress.back(), 80.0f);
  const std::vector<std::string> log = {
      "[install_app] Downloading from: " + req.url,
      "[install_app] HTTP status: 200 OK",
      "[install_app] Continuing from byte 300000",
      "[install_app] HTTP status: 206 Partial Content",
      "[install_app] Continuing from byte 600000",
      "[install_app] HTTP status: 206 Partial Content",
      "[install_app] Continuing from byte 900000",
      "[install_app] HTTP status: 206 Partial Content",
      "[install_app] Download complete: 1000000 bytes",
      "[install_app] SHA-256 computed: " + sha256_hex(body),
      "[install_app] SHA-256 expected: " + sha256_hex(body),
  };
  EXPECT_EQ(r.log, log);
  EXPECT_FALSE(read_part_record(req.target));  // a whole archive needs no record
}

// After a cut: a 200 to If-Range is the whole archive; a file that cannot be continued is asked
// for once more from its start, and a second cut ends the download; an answer that neither
// continues the file nor brings it whole ends the download and keeps the part.
TEST_F(Resume, CutTable) {
  // One byte longer, so its Content-Range names a total of 1,000,001. That alone must keep it from
  // being appended, although the ETag still matches.
  const std::string other = pattern_bytes(kSize + 1);
  struct Case {
    const char* name;
    HttpsServer::Reply first;  // cut at 300 000 bytes
    // What answers every later request; none: the first reply, cut again.
    std::optional<HttpsServer::Reply> then;
    std::string then_body;
    bool with_hash;
    // The Range of each expected request, written as in ranges(). The second entry also decides
    // which "Starting over" line the log must hold.
    std::vector<std::string> ranges;
    bool completes;
    bool record_kept;  // after a failure
  };
  const HttpsServer::Reply cut_v1{.etag = "\"v1\"", .ranges = true, .cut_every = 300'000};
  const std::string from_cut = "bytes=300000- if \"v1\"";
  // A continuation needs a strong ETag, range support, a known length and an expected hash; the
  // rows take these away one at a time and expect a second request without Range. HTTP forbids a
  // weak ETag in If-Range, because it does not promise identical bytes.
  const Case cases[] = {
      {"another edge: 200 with another ETag",
       cut_v1,
       HttpsServer::Reply{.etag = "\"v2\"", .ranges = true},
       body,
       true,
       {"", from_cut},
       true,
       false},
      {"weak ETag only",
       {.etag = "W/\"v1\"", .ranges = true, .cut_every = 300'000},
       HttpsServer::Reply{.etag = "W/\"v1\"", .ranges = true},
       body,
       true,
       {"", ""},
       true,
       false},
      {"no ranges",
       {.etag = "\"v1\"", .cut_every = 300'000},
       HttpsServer::Reply{.etag = "\"v1\""},
       body,
       true,
       {"", ""},
       true,
       false},
      {"no length",
       {.framing = HttpsServer::Framing::Chunked,
        .etag = "\"v1\"",
        .ranges = true,
        .cut_every = 300'000},
       HttpsServer::Reply{
           .framing = HttpsServer::Framing::Chunked, .etag = "\"v1\"", .ranges = true},
       body,
       true,
       {"", ""},
       true,
       false},
      {"no expected hash",
       cut_v1,
       HttpsServer::Reply{.etag = "\"v1\"", .ranges = true},
       body,
       false,
       {"", ""},
       true,
       false},
      {"weak ETag only, cut twice",
       {.etag = "W/\"v1\"", .ranges = true, .cut_every = 300'000},
       std::nullopt,
       "",
       true,
       {"", ""},
       false,
       false},
      {"no ranges, cut twice",
       {.etag = "\"v1\"", .cut_every = 300'000},
       std::nullopt,
       "",
       true,
       {"", ""},
       false,
       false},
      {"no length, cut twice",
       {.framing = HttpsServer::Framing::Chunked,
        .etag = "\"v1\"",
        .ranges = true,
        .cut_every = 300'000},
       std::nullopt,
       "",
       true,
       {"", ""},
       false,
       false},
      {"another total",
       cut_v1,
       HttpsServer::Reply{.etag = "\"v1\"", .ranges = true},
       other,
       true,
       {"", from_cut},
       false,
       true},
      {"error status",
       cut_v1,
       HttpsServer::Reply{.status = 503},
       "busy",
       true,
       {"", from_cut},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the file and its record must go, or this row would resume from the part the last one
    // kept.
    std::filesystem::remove(ctx.temp_dir / "torvane.zip");
    remove_part_record(ctx.temp_dir / "torvane.zip");
    // A new server for each row starts with an empty request list, so its ranges can be compared
    // whole.
    HttpsServer fresh;
    auto first = fresh.bytes_handler(body, c.first);
    // A row with no later reply reuses the first handler, so the second response is cut at the
    // same place.
    auto then = c.then ? fresh.bytes_handler(c.then_body, *c.then) : first;
    // The handler captures by value and may be copied, so the count lives behind a shared pointer.
    // It is atomic because the server answers on threads of its own.
    auto answered = std::make_shared<std::atomic<int>>(0);
    fresh.handle("/a", [=](const httplib::Request& q, httplib::Response& a) {
      (answered->fetch_add(1) == 0 ? first : then)(q, a);
    });
    DownloadRequest req =
        request("/a", c.with_hash ? std::optional(sha256_hex(body)) : std::nullopt);
    req.url = fresh.base_url() + "/a";

    const Run r = run(req);

    std::vector<std::string> seen;
    for (const auto& q : fresh.requests()) {
      std::string range = q.headers.count("Range") ? q.headers.find("Range")->second : "";
      if (q.headers.count("If-Range")) range += " if " + q.headers.find("If-Range")->second;
      seen.push_back(range);
    }
    EXPECT_EQ(seen, c.ranges);
    if (c.completes) {
      ASSERT_TRUE(r.result) << r.result.error();
      EXPECT_EQ(read_whole_file(req.target), body);
      // A second request without Range means that the client gave up on continuing. One with Range
      // that was still answered by 200 means that the server sent the whole archive instead. The
      // log must tell the two apart.
      const std::string over =
          c.ranges[1].empty() ? "Starting over: the archive cannot be continued from byte 300000"
                              : "Starting over: the server sent the whole archive";
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "[install_app] " + over), 1) << over;
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_TRUE(r.result.error().starts_with("Téléchargement interrompu: ")) << r.result.error();
      // The rows end here in two ways: a restart that was cut again at 300,000 bytes, or an answer
      // that was refused with the kept bytes left alone. Either way the length is the same.
      EXPECT_EQ(read_whole_file(req.target)->size(), 300'000u);  // never spliced
      EXPECT_EQ(read_part_record(req.target).has_value(), c.record_kept);
    }
  }
}

// A stall is a cut: under a shrunken limit (less than 1 KiB/s for 1 s), a request that slows
// below it ends and takes the continuation path, and three requests in a row that each bring less
// than 64 KiB end the download with the part kept. The server holds every silent response open
// until it stops, so the client alone ends them.
TEST_F(Resume, StallTable) {
  // More than 64 KiB, so the first request counts as progress. The three after it bring nothing,
  // which makes the four requests the table expects.
  constexpr std::size_t kStops = 100 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
    HttpsServer::Reply reply;
    bool ranged_requests_hang;  // continuations get no answer at all
    std::size_t requests;       // none: the download completes
    std::size_t kept;
  };
  const HttpsServer::Reply v1{.etag = "\"v1\"", .ranges = true};
  // Copies the common reply and changes the copy, so the rows name only what sets them apart.
  auto with = [&](auto change) {
    HttpsServer::Reply r = v1;
    change(r);
    return r;
  };
  // At one byte a second not even the first request reaches 64 KiB, so three requests end it,
  // against four for a body that stops at 100 KiB. The steady row sends 1,024 bytes every 50 ms,
  // or 20 KiB/s: it takes about four seconds, longer than the stall time, and must still complete.
  const Case cases[] = {
      {"one byte a second", kSize, with([](auto& r) {
         r.pace = std::chrono::milliseconds(1000);
         r.piece = 1;
       }),
       false, 3, 0},
      {"a body that stops", kSize, with([](auto& r) { r.silent_at = kStops; }), false, 4, kStops},
      {"a connection that goes silent", kSize, with([](auto& r) { r.silent_at = kStops; }), true, 4,
       kStops},
      {"slow but steady: 20 KiB/s", 80 * 1024, with([](auto& r) {
         r.pace = std::chrono::milliseconds(50);
         r.piece = 1024;
       }),
       false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = ctx.temp_dir / "torvane.zip";
    std::filesystem::remove(target);
    remove_part_record(target);
    const std::string file = pattern_bytes(c.size);
    HttpsServer own;
    auto serve = own.bytes_handler(file, c.reply);
    // For the silent row, requests with a Range header go to a handler that does not answer, while
    // the first request is served normally. In the other rows both names stand for the same
    // handler.
    auto never = c.ranged_requests_hang ? own.hang_handler() : serve;
    own.handle("/a", [serve, never](const httplib::Request& q, httplib::Response& a) {
      (q.has_header("Range") ? never : serve)(q, a);
    });
    ctx.http.download_stall_speed = 1024;
    ctx.http.download_stall_time = std::chrono::seconds(1);
    DownloadRequest req = request("/a", sha256_hex(file));
    req.url = own.base_url() + "/a";

    const Run r = run(req);

    if (c.requests == 0) {
      ASSERT_TRUE(r.result) << r.result.error();
      EXPECT_EQ(read_whole_file(target), file);
      continue;
    }
    ASSERT_FALSE(r.result);
    // The stall limit ended it, not the 300 s deadline of each request.
    EXPECT_TRUE(r.result.error().starts_with("Téléchargement interrompu: Operation too slow"))
        << r.result.error();
    EXPECT_EQ(own.requests().size(), c.requests);
    const auto kept = read_whole_file(target);
    ASSERT_TRUE(kept);
    // How much the one-byte row keeps depends on timing, so the general check is that the kept
    // bytes are the true start of the file. An exact size is compared only where the table gives
    // one.
    EXPECT_EQ(*kept, file.substr(0, kept->size()));
    if (c.kept > 0) {
      EXPECT_EQ(kept->size(), c.kept);
    }
    EXPECT_TRUE(read_part_record(target));
  }
  ctx.http = HttpSettings{.ca_file = HttpsServer::ca_file()};
}

TEST_F(Resume, TheNextDownloadResumesAtTheKeptFraction) {
  fail_at_forty_percent("/a");
  // Replaces the route that stops at 40 % with one that serves the rest. The file and record of
  // the failed download are still on disk.
  server.serve_bytes("/a", body, {.etag = "\"v1\"", .ranges = true});
  // The launcher's update asks with a fresh time stamp every time; the identity stays.
  DownloadRequest req = request("/a");
  req.url += "?t=2";

  const Run r = run(req);

  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), body);
  EXPECT_EQ(ranges().back(), "bytes=400000- if \"v1\"");
  // Four requests of the failed download and a single one now: the new call goes straight to the
  // kept offset.
  EXPECT_EQ(ranges().size(), 5u);
  ASSERT_GE(r.progress.size(), 3u);
  EXPECT_EQ(r.progress[0], 0.0f);
  EXPECT_EQ(r.progress[1], 32.0f);  // 40 % of the file, shown at once
  EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
  EXPECT_EQ(r.progress.back(), 80.0f);
  EXPECT_EQ(r.log.at(1), "[install_app] Resuming from byte 400000");
  EXPECT_EQ(r.log.at(2), "[install_app] HTTP status: 206 Partial Content");
  EXPECT_EQ(r.log.at(3), "[install_app] Download complete: 1000000 bytes");
  EXPECT_FALSE(read_part_record(req.target));
}

// Stands in for the page: at the first progress event at or past `at`, asks from another
// thread, the way the page's command does, for the download to stop.
class StopAt final : public EventSink {
 public:
  StopAt(const Context& ctx, float at) : ctx_(ctx), at_(at) {}

  Result<void> emit(std::string_view, std::string payload_json) override {
    const float progress = Json::parse(payload_json).at("progress").get<float>();
    progress_.push_back(progress);
    // The stored answer also marks that the stop was already asked for, so a later event cannot
    // ask again.
    if (!answer_ && progress >= at_) {
      Args args;
      args.set("appId", "torvane");
      // Joined at once, so the stop is registered before emit returns to the download. The
      // download is waiting inside this call, so cancel_install must be able to answer without
      // waiting for it in turn.
      std::thread([&] { answer_ = cancel_install(ctx_, args); }).join();
      stopped_at_ = progress;
    }
    return {};
  }

  const Context& ctx_;
  const float at_;
  std::vector<float> progress_;
  std::optional<Result<Json>> answer_;
  // Outside the range of progress values, so a stop that was never asked for cannot pass as one.
  float stopped_at_ = -1;
};

TEST_F(Resume, AStoppedDownloadEndsAtOnceAndKeepsItsPartForTheNext) {
  // The pauses between pieces make the body arrive gradually, so that there is something left to
  // stop at 30 %.
  server.serve_bytes("/a", body,
                     {.etag = "\"v1\"", .ranges = true, .pace = std::chrono::milliseconds(2)});
  const DownloadRequest req = request("/a");
  StopAt page(ctx, 24.0f);  // 30 % of the download's 80
  ctx.events = &page;
  testing::internal::CaptureStderr();
  const Result<void> stopped = download_archive(ctx, req);
  const auto log = lines_of(testing::internal::GetCapturedStderr());
  ctx.events = nullptr;

  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Téléchargement annulé.");
  ASSERT_TRUE(page.answer_ && *page.answer_);
  EXPECT_EQ(**page.answer_, Json(nullptr));
  // Not one byte more once the stop was asked: the event that asked was the last.
  EXPECT_EQ(page.progress_.back(), page.stopped_at_);
  const auto kept = read_whole_file(req.target);
  ASSERT_TRUE(kept);
  // The event and the file agree exactly: the bytes that the last event counted are the bytes on
  // disk, no more and no fewer.
  EXPECT_EQ(download_progress(kept->size(), kSize), page.stopped_at_);
  EXPECT_EQ(*kept, body.substr(0, kept->size()));
  EXPECT_EQ(log.back(), "[install_app] Cancelled at byte " + std::to_string(kept->size()));
  ASSERT_TRUE(read_part_record(req.target));

  // The next install continues from the kept part, and no stop asked earlier reaches it.
  Args args;
  args.set("appId", "torvane");
  // Nothing is running at this point, so the stop has no effect. If it were remembered, the run
  // below would end as cancelled.
  ASSERT_TRUE(cancel_install(ctx, args));
  server.serve_bytes("/a", body, {.etag = "\"v1\"", .ranges = true});
  const Run r = run(req);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(read_whole_file(req.target), body);
  EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept->size()) + "- if \"v1\"");
  ASSERT_GE(r.progress.size(), 2u);
  EXPECT_EQ(r.progress[1], page.stopped_at_);
}

// A server that has the request and then sends nothing for a long while: the stop does not wait
// for the next byte.
TEST_F(Resume, AStopEndsADownloadThatReceivesNothing) {
  server.serve_bytes("/a", body,
                     {.etag = "\"v1\"", .ranges = true, .pace = std::chrono::milliseconds(1500)});
  test::RecordingSink sink;
  ctx.events = &sink;
  // The page waits until the server has seen the request. A stop sent sooner could find no
  // download running and would be lost, as the test above shows.
  std::thread page([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Args args;
    args.set("appId", "torvane");
    (void)cancel_install(ctx, args);
  });
  testing::internal::CaptureStderr();
  // Runs on the test's own thread and blocks until the stop arrives. The first piece is 1.5
  // seconds away, so the download is silent in the meantime.
  const Result<void> stopped = download_archive(ctx, request("/a"));
  (void)testing::internal::GetCapturedStderr();
  page.join();
  ctx.events = nullptr;

  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Téléchargement annulé.");
  EXPECT_EQ(sink.events().size(), 1u);  // the first, at 0: not one byte came
}

TEST(CancelInstall, AnswersNullForAnyKnownSubjectAndRefusesAnUnknownOne) {
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  const Context ctx = test::make_context(dir.path(), sink, exit);
  // The launcher counts as a subject besides the apps. Having nothing to stop is no error: the
  // answer is null as well, so a page that asks too late need not handle a failure.
  for (const char* id : {"torvane", "launcher"}) {
    Args args;
    args.set("appId", id);
    testing::internal::CaptureStderr();
    const auto answer = cancel_install(ctx, args);
    EXPECT_EQ(
        lines_of(testing::internal::GetCapturedStderr()),
        std::vector<std::string>{std::string("[cancel_install] No download running for ") + id});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr));
  }
  Args args;
  args.set("appId", "nope");
  const auto refused = cancel_install(ctx, args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown app_id: nope");
}

TEST_F(Resume, AnythingElseStartsOver) {
  // Half the size, so both the total and the hash differ from those of the kept part.
  const std::string v2 = pattern_bytes(kSize / 2);
  // Only builds the handler. It must not be registered yet, because every row first needs the
  // route that fails at 40 %, and the loop then puts this handler in its place.
  const auto serve = [this](const std::string& b, HttpsServer::Reply reply) {
    return server.bytes_handler(b, std::move(reply));
  };
  struct Case {
    const char* name;
    std::function<void(DownloadRequest&)> change;
    std::string served;
    HttpsServer::Handler handler;
    // Whether the first request tries to continue. A changed identity or hash shows on the
    // client's side before anything is sent; a changed archive or server shows only in the answer.
    bool ranged;
  };
  const Case cases[] = {
      {"another identity", [](DownloadRequest& r) { r.identity += "/other"; }, body,
       serve(body, {.etag = "\"v1\"", .ranges = true}), false},
      {"another expected hash", [](DownloadRequest& r) { r.expected_sha256 = kEmptySha; }, body,
       serve(body, {.etag = "\"v1\"", .ranges = true}), false},
      {"no expected hash", [](DownloadRequest& r) { r.expected_sha256.reset(); }, body,
       serve(body, {.etag = "\"v1\"", .ranges = true}), false},
      // The manifest still names the old archive: If-Range brings the new one whole, and the hash
      // then covers the new archive alone, never a splice of the two.
      {"archive replaced", {}, v2, serve(v2, {.etag = "\"v2\"", .ranges = true}), true},
      {"server without ranges any more", {}, body, serve(body, {.etag = "\"v1\""}), true},
      // A broken server that answers with a range of another file under the old ETag.
      {"a range that does not continue the part",
       {},
       v2,
       serve(v2, {.etag = "\"v1\"", .ranges = true}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fail_at_forty_percent("/a");
    const std::size_t before = server.requests().size();
    server.handle("/a", c.handler);
    DownloadRequest req = request("/a");
    if (c.change) c.change(req);

    const Run r = run(req);

    const auto seen = ranges();
    ASSERT_GE(seen.size(), before + 1);
    EXPECT_EQ(seen[before], c.ranged ? "bytes=400000- if \"v1\"" : "");
    for (std::size_t i = before + 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], "");
    // Success depends on what was served, not on the restart. In the replaced row the new archive
    // arrives whole, but its hash is not the one the manifest names, so it is refused and deleted.
    if (!req.expected_sha256 || *req.expected_sha256 == sha256_hex(c.served)) {
      ASSERT_TRUE(r.result) << r.result.error();
      EXPECT_EQ(read_whole_file(req.target), c.served);
    } else {
      EXPECT_EQ(r.result.error(), "SHA-256 invalide.\nAttendu: " + *req.expected_sha256 +
                                      "\nObtenu:  " + sha256_hex(c.served));
      EXPECT_FALSE(path_exists(req.target));
    }
    ASSERT_GE(r.progress.size(), 2u);
    EXPECT_LT(r.progress[1], 32.0f);  // from the start, not from the kept part
    EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
    EXPECT_FALSE(read_part_record(req.target));
    std::filesystem::remove(req.target);
  }
}

TEST_F(Resume, ACorruptedKeptPartFailsTheHashAndTheNextAttemptIsClean) {
  fail_at_forty_percent("/a");
  const auto target = ctx.temp_dir / "torvane.zip";
  std::string kept = *read_whole_file(target);
  // XOR with a value other than zero always changes the byte, while the length stays 400,000. The
  // record still fits and the download continues, so only the hash over the whole file can notice.
  kept[1234] = static_cast<char>(kept[1234] ^ 0x55);
  test::write_file(target, kept);
  server.serve_bytes("/a", body, {.etag = "\"v1\"", .ranges = true});

  const Run bad = run(request("/a"));

  ASSERT_FALSE(bad.result);
  EXPECT_TRUE(bad.result.error().starts_with("SHA-256 invalide.\nAttendu: " + sha256_hex(body)))
      << bad.result.error();
  EXPECT_EQ(ranges().back(), "bytes=400000- if \"v1\"");
  // The file and the record go together. Had the part survived, the next attempt would continue
  // from the same bad byte and fail again.
  EXPECT_FALSE(path_exists(target));
  EXPECT_FALSE(path_exists(part_record_path(target)));

  const Run good = run(request("/a"));
  ASSERT_TRUE(good.result) << good.result.error();
  EXPECT_EQ(ranges().back(), "");
  EXPECT_EQ(read_whole_file(target), body);
}

TEST(PartRecord, IsReadOnlyFromAPlainFileOfItsOwn) {
  test::TempDir dir;
  const auto archive = dir / "torvane.zip";
  const PartRecord record{"https://x/downloads/torvane/macos", "ab", "\"v1\"", 42};
  ASSERT_TRUE(write_part_record(archive, record));
  EXPECT_EQ(read_part_record(archive), record);
  // A second write for the same archive replaces the first record; there is one record per archive
  // name.
  ASSERT_TRUE(write_part_record(archive, {record.identity, "cd", "\"v2\"", 7}));
  EXPECT_EQ(read_part_record(archive)->validator, "\"v2\"");
  // Only the record itself in the folder: the temporary file was renamed over it.
  EXPECT_EQ(test::snapshot(dir.path()).size(), 1u);

  const auto path = part_record_path(archive);
  // An unreadable record counts as no record, which means a fresh download and not an error. The
  // last text is valid JSON behind 20,000 spaces, so its size alone can be the reason to refuse
  // it.
  const std::pair<const char*, std::string> unreadable[] = {
      {"not JSON", "{"},
      {"missing total", R"({"url":"u","sha256":"s","validator":"v"})"},
      {"negative total", R"({"url":"u","sha256":"s","validator":"v","total":-1})"},
      {"empty validator", R"({"url":"u","sha256":"s","validator":"","total":1})"},
      {"too large",
       std::string(20'000, ' ') + R"({"url":"u","sha256":"s","validator":"v","total":1})"},
  };
  for (const auto& [name, text] : unreadable) {
    SCOPED_TRACE(name);
    test::write_file(path, text);
    EXPECT_FALSE(read_part_record(archive));
  }

  // A link is never followed, neither to read nor to write.
  std::filesystem::remove(path);
  ASSERT_TRUE(write_part_record(dir / "elsewhere.zip", record));
  // The link leads to a perfectly readable record, so a refusal can only be due to the link
  // itself.
  std::filesystem::create_symlink(part_record_path(dir / "elsewhere.zip"), path);
  EXPECT_FALSE(read_part_record(archive));
  // Writing goes through a temporary file renamed over the name. A rename replaces the link and
  // does not touch what it points to, so the other archive's record is unchanged.
  ASSERT_TRUE(write_part_record(archive, {record.identity, "cd", "\"v3\"", 7}));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_part_record(dir / "elsewhere.zip"), record);
}

TEST(ContinuesPart, OnlyA206FromTheOffsetToTheEndOfTheSameTotal) {
  struct Case {
    long status;
    std::optional<std::string> content_range;
    bool continues;
  };
  // Byte positions are inclusive, so a range from 400 to the end of 1,000 bytes ends at 999. The
  // unit is matched without regard to case, but a total of *, text after the total or another unit
  // is refused. The range 400-1000/1001 is sound in itself and still fails, because it belongs to
  // a file of another size.
  const Case cases[] = {
      {206, "bytes 400-999/1000", true},   {206, "BYTES 400-999/1000", true},
      {200, "bytes 400-999/1000", false},  {206, std::nullopt, false},
      {206, "bytes 0-999/1000", false},    {206, "bytes 400-998/1000", false},
      {206, "bytes 400-1000/1001", false}, {206, "bytes 400-999/*", false},
      {206, "bytes */1000", false},        {206, "bytes 400-999/1000x", false},
      {206, "items 400-999/1000", false},
  };
  for (const Case& c : cases) {
    http::Response response{.status = c.status};
    if (c.content_range) response.headers.push_back({"Content-Range", *c.content_range});
    EXPECT_EQ(continues_part(response, 400, 1000), c.continues)
        << c.status << " " << c.content_range.value_or("-");
  }
}

}  // namespace
}  // namespace meridane
