// The HTTPS client layer on its own: text decoding, status texts, framing and request headers.

#include "core/http.hpp"

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "install/download.hpp"
#include "suite/diagnostics.hpp"
#include "suite/manifest.hpp"
#include "support/https_server.hpp"
#include "support/net_helpers.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane::http {
namespace {

using test::HttpsServer;

// decode_text turns each body into UTF-8 and never fails: bytes that do not fit the charset become
// U+FFFD and the text around them stays. In "a\xFF\xC3" the stray 0xFF and the lead byte 0xC3 with
// nothing after it give one replacement each. In the shift_jis row 0x81 opens a two-byte character
// that never finishes, so "ab" is kept and one replacement follows.
TEST(HttpText, DecodesTheDeclaredCharset) {
  struct Case {
    const char* name;
    std::string body;
    // nullopt stands for a response without the header, which is a different case from a header
    // that names no charset; both are read as UTF-8.
    std::optional<std::string> content_type;
    std::string text;
  };
  // Two literals are written with care. The UTF-16LE body passes its length, 4, because its second
  // byte is NUL and would otherwise end the string after "h". The us-ascii body is split into two
  // literals because "b" is a hex digit and would be taken into the \xE9 escape.
  const Case cases[] = {
      {"no header", "\xC3\xA9t\xC3\xA9", std::nullopt, "été"},
      {"no charset", "\xC3\xA9", "application/json", "é"},
      {"latin-1, quoted, odd case", "\xE9t\xE9", R"(text/plain; Charset="iso-8859-1")", "été"},
      {"charset after another parameter", "\xE9", "text/html; q=1 ; charset=latin1", "é"},
      {"windows-1252", "\x80 \x93x\x94", "text/plain; charset=windows-1252", "€ “x”"},
      {"UTF-16LE", std::string("h\0\xE9\0", 4), "text/plain; charset=UTF-16LE", "hé"},
      {"invalid UTF-8 replaced", "a\xFF\xC3", "text/plain; charset=utf-8", "a\uFFFD\uFFFD"},
      {"unknown charset read as UTF-8", "\xC3\xA9\xFF", "text/plain; charset=x-martian", "é\uFFFD"},
      {"byte outside the charset",
       "a\xE9"
       "b",
       "text/plain; charset=us-ascii", "a\uFFFDb"},
      {"sequence cut short in a known charset", "ab\x81", "text/plain; charset=shift_jis",
       "ab\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(c.body, c.content_type), c.text);
  }
}

TEST(HttpText, StatusWithItsReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(304), "304 Not Modified");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

TEST(HttpText, ContentLengthYieldsToTransferEncoding) {
  Response r;
  EXPECT_EQ(r.content_length(), std::nullopt);
  // Spaces around the number are tolerated.
  r.headers = {{"Content-Length", " 42 "}};
  EXPECT_EQ(r.content_length(), 42u);
  r.headers = {{"content-length", "42"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(r.content_length(), std::nullopt);
  // The whole value has to be a number: a parser that stopped at the first bad character would
  // report 4 here.
  r.headers = {{"Content-Length", "4x2"}};
  EXPECT_EQ(r.content_length(), std::nullopt);
}

TEST(HttpClient, SendsExtraHeadersAndDeliversTheHeadBeforeTheBody) {
  HttpsServer server;
  server.serve_bytes("/x", "body", {.content_type = "text/plain", .headers = {{"X-Test", "1"}}});
  auto client = Client::create({.extra_ca_file = HttpsServer::ca_file()});
  ASSERT_TRUE(client) << client.error();

  // Both handlers append to this one list, so its order shows which ran first, and the status and
  // header in the first entry show that the head was complete by then.
  std::vector<std::string> order;
  const BodyHandlers handlers{
      .on_response = [&](const Response& r) -> Result<void> {
        // The server sends the name as X-Test, so this lookup also checks that case is ignored;
        // "?" would appear in the list if it were not.
        order.push_back("head " + std::to_string(r.status) + " " +
                        std::string(r.header("x-test").value_or("?")));
        return {};
      },
      .on_chunk = [&](std::span<const char> c) -> Result<void> {
        order.push_back(std::string(c.data(), c.size()));
        return {};
      },
  };
  const auto response =
      client->send({.url = server.base_url() + "/x", .headers = {{"X-Asked", "yes"}}}, handlers);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(order, (std::vector<std::string>{"head 200 1", "body"}));
  EXPECT_EQ(response->content_length(), 4u);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("X-Asked")->second, "yes");
  // The caller set only X-Asked; Accept comes from the client and is not displaced by extra
  // headers.
  EXPECT_EQ(seen[0].headers.find("Accept")->second, "*/*");
}

TEST(HttpClient, CallbackErrorStopsTheExchange) {
  HttpsServer server;
  // The body is large so that more chunks would be expected to follow if the first handler error
  // did not end the transfer.
  server.serve_bytes("/x", std::string(200'000, 'a'));
  auto client = Client::create({.extra_ca_file = HttpsServer::ca_file()});
  ASSERT_TRUE(client);
  int chunks = 0;
  const auto response = client->send({.url = server.base_url() + "/x"},
                                     {.on_chunk = [&](std::span<const char>) -> Result<void> {
                                       ++chunks;
                                       return fail("assez");
                                     }});
  ASSERT_FALSE(response);
  // FailedAt::Handler tells a refusal by the caller's own callback from a failure of the exchange,
  // and the callback's text arrives unchanged.
  EXPECT_EQ(response.error().at, FailedAt::Handler);
  EXPECT_EQ(response.error().text, "assez");
  EXPECT_EQ(chunks, 1);
}

// Each of the three requests is sent to a path that redirects to a plain-HTTP server holding a
// perfectly good answer: a client that followed would succeed.
TEST(HttpsOnlyRedirects, EveryStepRefusesALegOverPlainHttp) {
  const std::string manifest = R"({"torvane":{"version":"9.9.9","sha256_mac":"0123456789abcdef"}})";
  test::PlainHttpServer plain(manifest);
  HttpsServer server;
  for (const char* path : {"/downloads/version.json", "/downloads/torvane/macos"})
    server.redirect(path, plain.base_url() + path);

  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  Context ctx = test::make_context(dir.path(), sink, exit);
  ctx.service_base = server.base_url();
  // The server's certificate is vouched for by the test CA. Without it the requests would already
  // fail at the TLS handshake, and the checks for a failure message below could pass without a
  // redirect being tried.
  ctx.http.ca_file = HttpsServer::ca_file();

  const auto versions = fetch_remote_versions(ctx);
  ASSERT_FALSE(versions);
  EXPECT_TRUE(versions.error().starts_with("Requête échouée: ")) << versions.error();

  testing::internal::CaptureStderr();
  // The expected digest is that of the plain server's body, so a client that followed the redirect
  // would not be stopped by a digest mismatch.
  const auto downloaded =
      download_archive(ctx, {.app_id = "torvane",
                             .url = server.base_url() + "/downloads/torvane/macos",
                             .target = ctx.temp_dir / "torvane.zip",
                             .expected_sha256 = test::sha256_hex(manifest),
                             .log_tag = "install_app"});
  // The capture ends before the ASSERT, which leaves the test at once on failure and would
  // otherwise leave stderr captured for the tests after it.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().starts_with("Téléchargement échoué: ")) << downloaded.error();
  EXPECT_FALSE(std::filesystem::exists(ctx.temp_dir / "torvane.zip"));

  const auto lines = diagnose(ctx, "torvane");
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ((*lines)[0].success, false);
  EXPECT_TRUE((*lines)[0].detail.starts_with("Requête échouée: ")) << (*lines)[0].detail;
  EXPECT_TRUE((*lines)[2].detail.starts_with("Impossible de lire version.json: Requête échouée: "))
      << (*lines)[2].detail;

  // A redirect that stays on https is still followed.
  server.serve_bytes("/files/x", "fine");
  auto client = Client::create({.extra_ca_file = HttpsServer::ca_file()});
  ASSERT_TRUE(client);
  // This is the control case: it shows that the refusals above come from the change to plain HTTP
  // and not from a client that follows no redirects.
  server.redirect("/files/via-https", server.base_url() + "/files/x");
  EXPECT_TRUE(client->send({.url = server.base_url() + "/files/via-https"}, {}));

  // Checked last so that it covers all the steps: the redirect has to be refused before a request
  // goes out, not after the answer is read.
  EXPECT_EQ(plain.request_count(), 0u);
}

// Front ends that filter traffic refuse requests that name no client: the manifest, the download
// and both requests of the diagnostics each carry the launcher's name and version, and the
// request headers the service relies on stay as they were.
TEST(HttpIdentity, EveryRequestNamesTheLauncherAndItsVersion) {
  const std::string archive = "archive bytes";
  // The manifest carries the real digest of the archive, since here the download has to succeed.
  const std::string manifest =
      R"({"torvane":{"version":"9.9.9","sha256_mac":")" + test::sha256_hex(archive) + R"("}})";
  HttpsServer server;
  server.serve_bytes("/downloads/version.json", manifest, {.content_type = "application/json"});
  server.serve_bytes("/downloads/torvane/macos", archive);

  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  Context ctx = test::make_context(dir.path(), sink, exit);
  ctx.service_base = server.base_url();
  ctx.http.ca_file = HttpsServer::ca_file();

  ASSERT_TRUE(fetch_remote_versions(ctx));
  testing::internal::CaptureStderr();
  const auto downloaded =
      download_archive(ctx, {.app_id = "torvane",
                             .url = server.base_url() + "/downloads/torvane/macos",
                             .target = ctx.temp_dir / "torvane.zip",
                             .expected_sha256 = test::sha256_hex(archive),
                             .log_tag = "install_app"});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(downloaded) << downloaded.error();
  const auto lines = diagnose(ctx, "torvane");
  ASSERT_TRUE(lines) << lines.error();

  // The expected value is built from the build's version, so a release does not need an edit here.
  const std::string agent = std::string("MeridaneLauncher/") + build::kVersion;
  EXPECT_EQ(user_agent(), agent);
  const auto seen = server.requests();
  std::vector<std::string> asked;
  for (const auto& r : seen) {
    // The query is cut off because the manifest address carries a changing "?t=" part; a target
    // without "?" is kept whole, as find then returns npos.
    asked.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
    // equal_range counts the headers of that name, so a second User-Agent beside the right one
    // fails as well.
    const auto named = r.headers.equal_range("User-Agent");
    ASSERT_EQ(std::distance(named.first, named.second), 1) << asked.back();
    EXPECT_EQ(named.first->second, agent);
    EXPECT_EQ(r.headers.find("Accept")->second, "*/*");
  }
  // The order follows the calls above: the manifest, the archive, then the HEAD and the manifest
  // request made by diagnose.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "GET /downloads/version.json", "GET /downloads/torvane/macos",
                       "HEAD /downloads/torvane/macos", "GET /downloads/version.json"}));
  // Entry 0 is the manifest request of fetch_remote_versions. The no-cache header and the query
  // both serve to keep a cache on the way from answering with an old manifest.
  EXPECT_EQ(seen[0].headers.find("Cache-Control")->second, "no-cache");
  EXPECT_NE(seen[0].target.find("?t="), std::string::npos);
}

}  // namespace
}  // namespace meridane::http
