// run_diagnostics against a real server and temporary folders.

#include "suite/diagnostics.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/fs.hpp"
#include "support/https_server.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using test::HttpsServer;

// Runs the diagnostics command against a local HTTPS server and a temporary folder, so that real
// requests and real file writes lie behind the result lines. The fixture registers version.json, a
// test adds or leaves out the archive route, and run() turns the JSON answer into three lines in a
// fixed order: service, disk, hash. A failed check must not stop the ones after it; only a client
// that cannot be built fails the whole command. Two tests outside the fixture cover the digest
// excerpt and concurrent calls on one Context.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() : ctx(test::make_context(dir.path(), sink, exit)) {
    ctx.service_base = server.base_url();
    ctx.http.ca_file = HttpsServer::ca_file();
    // Torvane and Quilmet carry a digest and Brisnel has none. The tests for a missing hash rest
    // on that difference, so a digest added to Brisnel here would break them.
    server.serve_bytes("/downloads/version.json",
                       std::string(R"({"torvane":{"version":"1","sha256_mac":")") + kDigest +
                           R"("},"quilmet":{"version":"1","sha256_mac":")" + kDigest +
                           R"("},"brisnel":{"version":"1"}})");
  }

  // ASSERT macros need a void function, so this helper records failures with EXPECT and still
  // returns whatever it has. Callers must therefore check the size before they index into the
  // lines.
  std::vector<DiagnosticResult> run(const std::string& app_id) {
    Args args;
    args.set("appId", app_id);
    auto answer = run_diagnostics(ctx, args);
    EXPECT_TRUE(answer) << answer.error();
    std::vector<DiagnosticResult> lines;
    if (!answer) return lines;
    for (const Json& j : *answer) {
      // Exactly three members, so a field added to the JSON answer fails here even when the ones
      // read below are right.
      EXPECT_EQ(j.size(), 3u);
      lines.push_back({j.at("step"), j.at("success"), j.at("detail")});
    }
    EXPECT_EQ(lines.size(), 3u);
    return lines;
  }

  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  HttpsServer server;
  // Declared last because its initialiser uses dir, sink and exit, and members are constructed in
  // declaration order.
  Context ctx;
};

void expect_line(const DiagnosticResult& line, std::string_view step, bool success,
                 std::string_view detail) {
  EXPECT_EQ(line.step, step);
  // The detail is printed on a mismatch because it carries the reason the check gave.
  EXPECT_EQ(line.success, success) << line.detail;
  EXPECT_EQ(line.detail, detail);
}

TEST_F(Diagnostics, AllThreeChecksPass) {
  server.serve_bytes("/downloads/torvane/macos", std::string(1234, 'z'));
  const auto lines = run("torvane");
  ASSERT_EQ(lines.size(), 3u);
  expect_line(lines[0], "Worker /downloads/", true, "HTTP 200 — taille: 1234 octets");
  expect_line(lines[1], "Écriture disque", true,
              "Écriture OK dans " + path_text(ctx.applications_dir));
  expect_line(lines[2], "SHA-256 (version.json)", true, "Hash trouvé: 01234567...89abcdef");
  EXPECT_FALSE(path_exists(ctx.applications_dir / ".meridane-write-test"));

  // The disk check sends nothing, so two requests are the whole traffic: a HEAD that learns the
  // size without fetching the archive, then a GET for version.json.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/downloads/torvane/macos");
  EXPECT_EQ(seen[1].method, "GET");
}

TEST_F(Diagnostics, ServiceAnswers) {
  struct Case {
    const char* name;
    std::function<void()> serve;
    bool success;
    std::string detail;
  };
  const std::string path = "/downloads/brisnel/macos";
  // Statuses 200, 204 and 302 count as an answer from the service, while 403 and 404 are refusals.
  // A chunked answer has no Content-Length, hence "inconnu" in place of a number. The cases share
  // one path on one server, so each serve() replaces the previous handler.
  const Case cases[] = {
      {"200 without length",
       [&] { server.serve_bytes(path, "zip", {.framing = HttpsServer::Framing::Chunked}); }, true,
       "HTTP 200 — taille: inconnu octets"},
      {"204", [&] { server.serve_bytes(path, "", {.status = 204}); }, true,
       "HTTP 204 — taille: 0 octets"},
      {"302 that goes nowhere",
       [&] {
         // The 302 has no Location header, so there is nothing to follow and the status itself is
         // reported.
         server.handle(path,
                       [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
       },
       true, "HTTP 302 — taille: 0 octets"},
      {"redirect followed to a file",
       [&] {
         server.serve_bytes("/files/brisnel.zip", "12345");
         server.redirect(path, "/files/brisnel.zip");
       },
       true, "HTTP 200 — taille: 5 octets"},
      {"403", [&] { server.serve_bytes(path, "denied", {.status = 403}); }, false,
       "HTTP 403 — le Worker refuse la requête"},
      {"404", [&] { server.handle(path, nullptr); }, false,
       "HTTP 404 — le Worker refuse la requête"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    const auto lines = run("brisnel");
    ASSERT_EQ(lines.size(), 3u);
    expect_line(lines[0], "Worker /downloads/", c.success, c.detail);
    // Brisnel's entry has no digest.
    expect_line(lines[2], "SHA-256 (version.json)", false, "Aucun hash trouvé dans version.json");
  }
}

TEST_F(Diagnostics, NoServerStillRunsEveryCheck) {
  ctx.service_base = "https://127.0.0.1:1";
  const auto lines = run("torvane");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].success);
  EXPECT_TRUE(lines[0].detail.starts_with("Requête échouée: ")) << lines[0].detail;
  EXPECT_TRUE(lines[1].success);
  EXPECT_FALSE(lines[2].success);
  // Two requests, each with its own elapsed time in curl's text ("after 0 ms"): the rest is one.
  const auto without_time = [](const std::string& text) {
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  // The hash line wraps the whole text of the service line. If the first reads "Requête échouée:
  // X", the third must read "Impossible de lire version.json: Requête échouée: X".
  EXPECT_EQ(without_time(lines[2].detail),
            "Impossible de lire version.json: " + without_time(lines[0].detail));
}

TEST_F(Diagnostics, UnwritableApplicationsFolder) {
  // A missing folder fails the same way for every user, root included.
  ctx.applications_dir = dir / "no-such-folder";
  const auto lines = run("torvane");
  ASSERT_EQ(lines.size(), 3u);
  expect_line(lines[1], "Écriture disque", false,
              "Impossible d'écrire dans " + path_text(ctx.applications_dir) +
                  ": No such file or directory");
  // The hash check still runs and passes after the disk check has failed.
  EXPECT_TRUE(lines[2].success);
}

// A link planted at the test file's name is removed as itself; its target is never written.
TEST_F(Diagnostics, PlantedWriteTestLinkIsNeverFollowed) {
  test::write_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", ctx.applications_dir / ".meridane-write-test");
  const auto lines = run("torvane");
  ASSERT_EQ(lines.size(), 3u);
  expect_line(lines[1], "Écriture disque", true,
              "Écriture OK dans " + path_text(ctx.applications_dir));
  EXPECT_EQ(read_whole_file(dir / "victim").value_or(""), "precious");
  EXPECT_FALSE(entry_exists(ctx.applications_dir / ".meridane-write-test"));
}

TEST_F(Diagnostics, OnlyTorvaneAndBrisnelSelectAnEntry) {
  // Quilmet's entry has a digest, and unknown ids are sent to the service as they are.
  for (const char* id : {"quilmet", "launcher", "Torvane"}) {
    SCOPED_TRACE(id);
    // "Torvane" differs from a known id by one capital, so the match is case-sensitive. None of
    // the three ids has an archive route here, which gives the 404.
    const auto lines = run(id);
    ASSERT_EQ(lines.size(), 3u);
    expect_line(lines[0], "Worker /downloads/", false, "HTTP 404 — le Worker refuse la requête");
    expect_line(lines[2], "SHA-256 (version.json)", false, "Aucun hash trouvé dans version.json");
  }
}

TEST_F(Diagnostics, AppIdStaysOneEncodedPathSegment) {
  struct Case {
    std::string id;
    std::string target;
  };
  // A slash, question mark or hash sign in the id must not add a segment, a query or a fragment.
  // Two dots are escaped as well, since URL clients resolve a bare ".." segment away. The é
  // becomes its two UTF-8 bytes, C3 and A9.
  const Case cases[] = {
      {"../version.json?x", "/downloads/..%2Fversion.json%3Fx/macos"},
      {"..", "/downloads/%2E%2E/macos"},
      {"a b#c/é", "/downloads/a%20b%23c%2F%C3%A9/macos"},
      {"", "/downloads//macos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    server.serve_bytes(c.target, "ok");
    const auto lines = run(c.id);
    ASSERT_EQ(lines.size(), 3u);
    expect_line(lines[0], "Worker /downloads/", true, "HTTP 200 — taille: 2 octets");
    // A run sends the HEAD and then the GET for version.json, so the HEAD is the last request but
    // one.
    EXPECT_EQ(server.requests().at(server.requests().size() - 2).target, c.target);
  }
}

TEST_F(Diagnostics, ClientThatCannotBeCreatedFailsTheCommand) {
  test::write_file(dir / "bad.pem", "garbage");
  ctx.http.ca_file = (dir / "bad.pem").string();
  Args args;
  args.set("appId", "torvane");
  const auto answer = run_diagnostics(ctx, args);
  // The CA file is needed to build the client, before any check starts. The command then returns
  // an error in place of three lines, and the server sees no request.
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Erreur client HTTP: ")) << answer.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST(HashExcerpt, CutsCodePoints) {
  EXPECT_EQ(hash_excerpt(kDigest), "01234567...89abcdef");
  // From eight characters on, the first and last eight are shown even where they overlap: eight
  // characters appear twice, and nine share seven. Shorter text comes back whole.
  EXPECT_EQ(hash_excerpt("abcdefgh"), "abcdefgh...abcdefgh");
  EXPECT_EQ(hash_excerpt("abcdefghi"), "abcdefgh...bcdefghi");
  EXPECT_EQ(hash_excerpt("abc"), "abc");
  EXPECT_EQ(hash_excerpt(""), "");
  // Nine é take 18 bytes. A cut at eight bytes would show four of them, so the count has to be in
  // code points.
  EXPECT_EQ(hash_excerpt("ééééééééé"), "éééééééé...éééééééé");
}

TEST(DiagnosticsConcurrency, TwoCallsShareTheTestFile) {
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  HttpsServer server;
  server.serve_bytes("/downloads/torvane/macos", "zip");
  server.serve_bytes("/downloads/version.json", "{}");
  Context ctx = test::make_context(dir.path(), sink, exit);
  ctx.service_base = server.base_url();
  ctx.http.ca_file = HttpsServer::ca_file();

  // Sized before the threads start: each thread writes through a reference to its own slot, so the
  // vector must not grow and the slots need no lock.
  std::vector<Result<std::vector<DiagnosticResult>>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&ctx, &r] { r = diagnose(ctx, "torvane"); });
  for (auto& t : threads) t.join();

  // The third line is not checked, because version.json is an empty object here and holds no
  // digest.
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)[0].success) << (*r)[0].detail;
    EXPECT_TRUE((*r)[1].success) << (*r)[1].detail;
  }
  EXPECT_FALSE(path_exists(ctx.applications_dir / ".meridane-write-test"));
}

}  // namespace
}  // namespace meridane
