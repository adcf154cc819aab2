// The version manifest: the reading rules on text, then check_updates against a real server.

#include "suite/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "support/deadline.hpp"
#include "support/https_server.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using test::HttpsServer;

// This is compared as text with what to_json writes, so key order counts. The four keys are
// written even when the input names none of them: `{}` gives exactly this.
constexpr const char* kAllNull =
    R"({"torvane":null,"brisnel":null,"quilmet":null,"launcher":null})";

// Builds the expected text of one written entry. It starts from the fourteen members set to null,
// sets the version, then merges `overrides`, which must be the text of a JSON object or empty. A
// member given in a manifest but not passed here makes the comparison fail.
std::string entry_with(const std::string& version, const std::string& overrides = "") {
  // The members stand in the order the native side writes them. Setting a key that is already
  // present keeps its place, so neither the version nor the overrides disturb that order.
  Json e = Json::parse(
      R"({"version":null,"release_date":null,"critical":null,"message":null,)"
      R"("download_url":null,"windows_download_url":null,"windows_version":null,)"
      R"("windows_message":null,"sha256_mac":null,"sha256_windows":null,"update_url":null,)"
      R"("windows_update_url":null,"sha256_update_mac":null,"sha256_update_windows":null})");
  e["version"] = version;
  // An empty string is not a JSON document and would make the parse throw, so it stands for no
  // overrides.
  if (!overrides.empty()) e.update(Json::parse(overrides));
  return e.dump();
}

// A manifest that must be read, paired with the exact text expected after reading it and writing
// it back.
struct Accepted {
  const char* name;
  std::string text;
  std::string written;
};

// Reads each text and writes it back, so one string comparison covers defaults, aliases, ignored
// keys and order. For example `url` in the input comes out under `download_url`, and
// `meridane-launcher` under `launcher`. Key names are case-sensitive: `Torvane` with the value 5
// is passed over as unknown, where `torvane` with a number would be refused. The output order is
// fixed, whatever order the input uses.
TEST(ManifestReading, AcceptedManifestsAreWrittenInFull) {
  const Accepted cases[] = {
      {"empty object", "{}", kAllNull},
      {"version only", R"({"torvane":{"version":"1.2.0"}})",
       R"({"torvane":)" + entry_with("1.2.0") +
           R"(,"brisnel":null,"quilmet":null,"launcher":null})"},
      {"aliases", R"({"brisnel":{"url":"https://a/b","windows_url":"https://a/w","version":"2"}})",
       R"({"torvane":null,"brisnel":)" +
           entry_with("2",
                      R"({"download_url":"https://a/b","windows_download_url":"https://a/w"})") +
           R"(,"quilmet":null,"launcher":null})"},
      {"launcher under its long name", R"({"meridane-launcher":{"version":"0.5.0"}})",
       std::string(R"({"torvane":null,"brisnel":null,"quilmet":null,"launcher":)") +
           entry_with("0.5.0") + "}"},
      {"unknown keys of any shape",
       R"({"zorvane":{"version":1,"x":[{"a":[]}]},"Torvane":5,"zorvane":null,)"
       R"("quilmet":{"version":"3","extra":{"version":7},"Version":[1,2],"extra":"again"}})",
       R"({"torvane":null,"brisnel":null,"quilmet":)" + entry_with("3") + R"(,"launcher":null})"},
      {"numbers beyond a double under keys nobody reads",
       R"({"extra": 1e400, "torvane": {"version":"1e400","size":-9E+99999,"l":[)" +
           std::string(400, '7') + R"(,{"n":1.5e309}]}, "zz": [2e308]})",
       R"({"torvane":)" + entry_with("1e400") +
           R"(,"brisnel":null,"quilmet":null,"launcher":null})"},
      {"nulls, critical true, text untouched",
       R"({"torvane":null,"quilmet":{"version":" 1.0 ","critical":true,"message":null,)"
       R"("sha256_mac":"ABC"},"brisnel":{"version":"","critical":null}})",
       R"({"torvane":null,"brisnel":)" + entry_with("") + R"(,"quilmet":)" +
           entry_with(" 1.0 ", R"({"critical":true,"sha256_mac":"ABC"})") + R"(,"launcher":null})"},
      {"every member",
       R"({"launcher":{"sha256_update_windows":"n","sha256_update_mac":"m",)"
       R"("windows_update_url":"l","update_url":"k","sha256_windows":"j","sha256_mac":"i",)"
       R"("windows_message":"h","windows_version":"g","windows_download_url":"f",)"
       R"("download_url":"e","message":"d","critical":false,"release_date":"b","version":"a"}})",
       std::string(R"({"torvane":null,"brisnel":null,"quilmet":null,"launcher":)") +
           R"({"version":"a","release_date":"b","critical":false,"message":"d",)"
           R"("download_url":"e","windows_download_url":"f","windows_version":"g",)"
           R"("windows_message":"h","sha256_mac":"i","sha256_windows":"j","update_url":"k",)"
           R"("windows_update_url":"l","sha256_update_mac":"m","sha256_update_windows":"n"}})"},
  };
  for (const Accepted& c : cases) {
    // Puts the case name into failure messages, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    const auto parsed = parse_remote_versions(c.text);
    // A fatal check, because the next line dereferences the result. It also ends the test, so
    // later cases do not run after a refusal here.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(to_json(*parsed).dump(), c.written);
  }
}

// A manifest that must be refused, with the description the reader must give for it.
struct Refused {
  const char* name;
  std::string text;
  std::string error;  // the whole description, or its start when `prefix_only`
  // Set for syntax errors, where the position is checked but the wording after it is left open.
  bool prefix_only = false;
};

// Columns count from 1 and point at the last character of the token that was refused. In
// `{"brisnel":"2.0"}` the value fills columns 12 to 16, hence column 16. An object or a list is
// refused at its opening bracket, a duplicate at the closing quote of the second key, and a
// missing version at the brace that closes the entry. Text that is cut short is reported one past
// its end: 25 characters give column 26. Messages use the primary name and add the alias when that
// is how the member was given.
TEST(ManifestReading, RefusedManifestsNameThePlaceAndTheMember) {
  const Refused cases[] = {
      {"alias and primary",
       "{\"torvane\": {\n  \"version\": \"1\",\n  \"url\": \"a\",\n"
       "  \"download_url\": \"b\"}}",
       "duplicate member \"download_url\" in \"torvane\" at line 4, column 16"},
      {"primary then alias",
       R"({"torvane":{"version":"1","windows_download_url":"a","windows_url":"b"}})",
       "duplicate member \"windows_download_url\" (given as \"windows_url\") in \"torvane\" at "
       "line 1, column 66"},
      {"same member twice", R"({"brisnel":{"version":"1","version":"1"}})",
       "duplicate member \"version\" in \"brisnel\" at line 1, column 35"},
      {"both launcher names", R"({"launcher":null,"meridane-launcher":{"version":"1"}})",
       "duplicate member \"launcher\" (given as \"meridane-launcher\") at line 1, column 36"},
      {"version as a number", "{\"torvane\":\n{\"version\": 2}}",
       "invalid type for member \"version\" in \"torvane\": number, expected string at line 2, "
       "column 13"},
      {"version as a float at the end", "{\"torvane\":{\"version\":2.5e1",
       "invalid type for member \"version\" in \"torvane\": number, expected string at line 1, "
       "column 27"},
      {"version null", R"({"quilmet":{"version":null}})",
       "invalid type for member \"version\" in \"quilmet\": null, expected string at line 1, "
       "column 26"},
      {"critical as text", R"({"torvane":{"version":"1","critical":"yes"}})",
       "invalid type for member \"critical\" in \"torvane\": string, expected boolean or null at "
       "line 1, column 42"},
      {"url as an object", R"({"torvane":{"version":"1","url":{}}})",
       "invalid type for member \"download_url\" in \"torvane\": object, expected string or null "
       "at line 1, column 33"},
      {"entry as text", R"({"brisnel":"2.0"})",
       "invalid type for member \"brisnel\": string, expected object or null at line 1, column 16"},
      {"entry as a list", R"({"launcher":[]})",
       "invalid type for member \"launcher\": array, expected object or null at line 1, column 13"},
      {"missing version", "{\"quilmet\": {\"Version\": \"1\",\n \"sha256_mac\": \"x\"\n}}",
       "missing member \"version\" in \"quilmet\" at line 3, column 1"},
      {"number beyond a double as a member", "{\"torvane\":{\"version\":\n  1e400, \"x\":1}}",
       "number overflow parsing '1e400' at line 2, column 7"},
      {"number beyond a double as an entry", R"({"torvane":{"version":"1"},"quilmet":-1E999})",
       "number overflow parsing '-1E999' at line 1, column 43"},
      {"number beyond a double alone", "1" + std::string(400, '0'),
       "number overflow parsing '1" + std::string(400, '0') + "' at line 1, column 401"},
      {"a list", "[]", "invalid type: array, expected object at line 1, column 1"},
      {"null", "null", "invalid type: null, expected object at line 1, column 4"},
      {"trailing garbage", R"({"torvane":null} x)", "parse error at line 1, column 18: ", true},
      {"two documents", "{}{}", "parse error at line 1, column 3: ", true},
      {"not JSON", "<html>", "parse error at line 1, column 1: ", true},
      {"empty", "", "parse error at line 1, column 1: ", true},
      {"cut short", R"({"torvane":{"version":"1")", "parse error at line 1, column 26: ", true},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_remote_versions(c.text);
    // Reading the error needs a failed result, so a manifest that is wrongly accepted stops the
    // test here.
    ASSERT_FALSE(parsed);
    if (c.prefix_only) {
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    } else {
      // The whole text is compared, so a change of wording or position in the reader has to be
      // matched in the table.
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// What the delta index may weigh: a whole number of bytes, read exactly, or nothing said.
TEST(ManifestReading, TheIndexSizeIsAWholeNumberOfBytes) {
  // The first half is raw JSON text placed into the manifest, so `713` is a number there.
  // UINT64_MAX is the largest size that fits and must come back without rounding.
  const std::pair<std::string, std::optional<std::uint64_t>> accepted[] = {
      {"713", 713},
      {"0", 0},
      {"null", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [value, size] : accepted) {
    SCOPED_TRACE(value);
    const auto parsed =
        parse_remote_versions(R"({"torvane":{"version":"1","size_delta_mac":)" + value + "}}");
    ASSERT_TRUE(parsed) << parsed.error();
    // The entry is present because the manifest gives it a version. A JSON null reads as an empty
    // optional, which is distinct from a size of 0.
    EXPECT_EQ(parsed->torvane->size_delta_mac, size);
    // Not the page's to see.
    EXPECT_FALSE(to_json(*parsed)["torvane"].contains("size_delta_mac"));
  }
  // The spelling matters as well as the value: `7e2` equals 700 but is refused for its exponent.
  // 18446744073709551616 is one more than UINT64_MAX and is refused as well. The second half is
  // the type name the message must show.
  const std::pair<std::string, std::string> refused[] = {
      {"-1", "number"},       {"1.5", "number"},
      {"7e2", "number"},      {"18446744073709551616", "number"},
      {R"("713")", "string"}, {"true", "boolean"},
  };
  for (const auto& [value, type] : refused) {
    SCOPED_TRACE(value);
    const auto parsed =
        parse_remote_versions(R"({"torvane":{"version":"1","size_delta_mac":)" + value + "}}");
    ASSERT_FALSE(parsed);
    // The comparison stops before the position, which differs with the length of the value.
    EXPECT_TRUE(
        parsed.error().starts_with("invalid type for member \"size_delta_mac\" in "
                                   "\"torvane\": " +
                                   type + ", expected non-negative integer or null"))
        << parsed.error();
  }
  // Here the member is one the reader knows, yet the overflow is reported rather than a type
  // mismatch.
  EXPECT_TRUE(parse_remote_versions(R"({"torvane":{"version":"1","size_delta_mac":1e400}})")
                  .error()
                  .starts_with("number overflow parsing '1e400'"));
}

// Runs check_updates against a local HTTPS server. GoogleTest builds a new fixture for each test,
// so served paths, recorded requests and context changes do not carry over from one test to the
// next.
class CheckUpdates : public ::testing::Test {
 protected:
  CheckUpdates() : ctx(test::make_context(dir.path(), sink, exit)) {
    // Points the context at the test server and names the CA file that lets the client accept its
    // certificate. Without the latter, the call fails in TLS before a request is sent.
    ctx.service_base = server.base_url();
    ctx.http.ca_file = HttpsServer::ca_file();
  }

  Result<Json> call() { return check_updates(ctx, Args{}); }

  // Members are initialised in the order of declaration, and `ctx` is built from `dir`, `sink` and
  // `exit`, so it has to stay below them.
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  HttpsServer server;
  Context ctx;
};

TEST_F(CheckUpdates, SendsAFreshRequestAndAnswersTheWrittenForm) {
  server.serve_bytes("/downloads/version.json",
                     R"({"torvane":{"version":"1.4.0","url":"u"},"extra":1})",
                     {.content_type = "application/json"});
  const auto answer = call();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"torvane":)" + entry_with("1.4.0", R"({"download_url":"u"})") +
                                R"(,"brisnel":null,"quilmet":null,"launcher":null})");

  // Read after the call, when the server has recorded what was sent. Exactly one request is
  // expected, and the size check guards the indexing below.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The target is compared whole, so the value of `t` has to be the same on every run. The answer
  // was registered under the path without the query.
  EXPECT_EQ(seen[0].target, "/downloads/version.json?t=1700000000");
  const auto cache = seen[0].headers.find("Cache-Control");
  ASSERT_NE(cache, seen[0].headers.end());
  EXPECT_EQ(cache->second, "no-cache");
}

// The bytes E0 and E9 stand alone here, which is not valid UTF-8, so the body can be read as JSON
// only after conversion from the declared charset. The charset is given in quotes, which the
// header parsing has to remove. In the literal, a hex escape runs on over any hex digits after it,
// so take care when changing the letters that follow one.
TEST_F(CheckUpdates, DecodesTheDeclaredCharset) {
  // "Mise à jour d'été" in ISO-8859-1.
  server.serve_bytes("/downloads/version.json",
                     "{\"torvane\":{\"version\":\"1\",\"message\":\"Mise \xE0 jour d'\xE9t\xE9\"}}",
                     {.content_type = "application/json; charset=\"ISO-8859-1\""});
  const auto answer = call();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("torvane").at("message"), "Mise à jour d'été");
}

TEST_F(CheckUpdates, FailureMessages) {
  // The file exists but holds no complete certificate, which must be an error. A file that is
  // absent is skipped instead, as MissingExtraCaFileLeavesTheSystemStore checks.
  test::write_file(dir / "bad-ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  // This server does have a manifest to serve, so the name in its certificate is what makes the
  // call fail.
  HttpsServer other(HttpsServer::Identity::OtherName);
  other.serve_bytes("/downloads/version.json", "{}");
  // `setup` arranges one failure, either by changing what the server answers or by altering the
  // context it is given.
  struct Case {
    const char* name;
    std::function<void(Context&)> setup;
    std::string prefix;
  };
  const std::string path = "/downloads/version.json";
  // The prefixes tell the stages apart: building the client, sending the request, the status,
  // reading the body, and reading the JSON. A redirect is followed and the final status reported,
  // hence 404 for `/elsewhere`, which nothing serves.
  const Case cases[] = {
      {"304", [&](Context&) { server.serve_bytes(path, "", {.status = 304}); },
       "Échec (status 304 Not Modified)"},
      {"500 with a body", [&](Context&) { server.serve_bytes(path, "{}", {.status = 500}); },
       "Échec (status 500 Internal Server Error)"},
      {"redirect to a 404", [&](Context&) { server.redirect(path, "/elsewhere"); },
       "Échec (status 404 Not Found)"},
      {"trailing garbage", [&](Context&) { server.serve_bytes(path, "{} {}"); },
       "JSON invalide: parse error at line 1, column 4: "},
      {"version as a number",
       [&](Context&) { server.serve_bytes(path, R"({"torvane":{"version":2}})"); },
       "JSON invalide: invalid type for member \"version\" in \"torvane\": number"},
      {"body cut short", [&](Context&) { server.close_mid_body(path, R"({"torvane":)", 1000); },
       "Lecture échouée: "},
      {"nothing listening", [](Context& c) { c.service_base = "https://127.0.0.1:1"; },
       "Requête échouée: "},
      {"certificate for another name", [&](Context& c) { c.service_base = other.base_url(); },
       "Requête échouée: SSL: no alternative certificate subject name matches"},
      {"unreadable CA file", [&](Context& c) { c.http.ca_file = (dir / "bad-ca.pem").string(); },
       "Erreur client HTTP: certificat CA "},
  };
  const Context saved = ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored before each setup, since some cases replace the service address or the CA file. The
    // server is not reset: a case that needs a given answer registers it again under the same
    // path.
    ctx = saved;
    c.setup(ctx);
    const auto answer = call();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.prefix)) << answer.error();
  }

  SCOPED_TRACE("no answer before the deadline");
  // Each attempt on a server of its own, which tells whether the request reached it.
  test::with_doubling_deadline(std::chrono::milliseconds(400), [&](auto deadline) {
    HttpsServer silent;
    silent.hang(path);
    // Each attempt starts from the saved context, so just the address and the timeout differ from
    // the other cases.
    ctx = saved;
    ctx.service_base = silent.base_url();
    ctx.http.manifest_timeout = deadline;
    const auto answer = call();
    EXPECT_FALSE(answer);
    // An unexpected success is already recorded as a failure by the line above, and there is no
    // error to read, so the attempt ends here.
    if (answer) return true;
    EXPECT_TRUE(answer.error().starts_with("Requête échouée: ")) << answer.error();
    // Reached: the server has the request, and the client was waiting for the answer when the
    // deadline passed (on a busy machine it may still have been in its handshake).
    return !silent.requests().empty() &&
           answer.error().starts_with("Requête échouée: Operation timed out");
  });
  // The context still names the last silent server, which was destroyed when its attempt returned.
  ctx = saved;
}

TEST_F(CheckUpdates, MissingExtraCaFileLeavesTheSystemStore) {
  // A CA file that is configured but absent is skipped; the system store alone cannot vouch for
  // the test server, so the failure is a TLS one, not a client one.
  ctx.http.ca_file = (dir / "absent.pem").string();
  // No path is registered on the server, as the handshake fails before a request could be
  // answered.
  const auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Requête échouée: SSL certificate problem"))
      << answer.error();
}

// Runs the command line program as a separate process against the server held by this one, which
// covers its options, exit status and output format.
TEST_F(CheckUpdates, HeadlessRunnerReachesTheServer) {
  server.serve_bytes("/downloads/version.json", R"({"meridane-launcher":{"version":"0.5.0"}})");
  // The shell runs this line, so the file paths are quoted in case they hold spaces. Standard
  // error is dropped, leaving the answer alone in the pipe.
  const std::string cmd = std::string("'") + MERIDANE_INVOKE_PATH + "' --service-base " +
                          server.base_url() + " --ca-file '" + HttpsServer::ca_file().string() +
                          "' check_updates 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // Called once the output has been read to its end. It waits for the process and returns a wait
  // status, from which WEXITSTATUS takes the exit code.
  const int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A successful answer is the word `ok`, a space, the JSON on one line and a newline.
  EXPECT_EQ(out, std::string(R"(ok {"torvane":null,"brisnel":null,"quilmet":null,"launcher":)") +
                     entry_with("0.5.0") + "}\n");
}

}  // namespace
}  // namespace meridane
