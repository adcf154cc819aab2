// Signed manifests: the publisher's keys as the build gives them, then check_updates against a
// real server with a build that lists two keys, and where the highest serial is kept.

#include "product/feed.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/http.hpp"
#include "suite/diagnostics.hpp"
#include "suite/manifest.hpp"
#include "support/fake_tools.hpp"
#include "support/https_server.hpp"
#include "support/race.hpp"
#include "support/recorder.hpp"
#include "support/scoped_mount.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;

constexpr std::int64_t kNow = 1700000000;  // make_context's clock
const std::string kManifest = "/downloads/version.json";
const std::string kSignature = "/downloads/version.json.sig";
const std::string kOlder = "Manifeste plus ancien que le dernier reçu";
const std::string kNotStored = "Impossible d'enregistrer le numéro de série du manifeste: ";
const fs::path kTool = fs::path(MERIDANE_SOURCE_DIR) / "tools/signing/manifest.sh";

struct Ran {
  int status;
  std::string out;  // standard output and error
};

Ran run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buf[256];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  return {pipe == nullptr ? -1 : ::pclose(pipe), out};
}

// The text as a UTF-7 reader would find it in a run of base64 ("+...-"), every character encoded:
// to any other reader, a harmless string of letters, digits, '+' and '/'.
std::string utf7_run(std::string_view ascii) {
  std::string utf16;
  for (const char c : ascii) {
    utf16 += '\0';
    utf16 += c;
  }
  std::string encoded = test::base64(utf16);
  encoded.erase(encoded.find_last_not_of('=') + 1);
  return "+" + encoded + "-";
}

TEST(UpdateKeysSetting, ParsesTheListOrNamesTheBadItem) {
  const test::SigningKey one, two;
  EXPECT_FALSE(parse_update_keys("").value().enabled);
  EXPECT_FALSE(parse_update_keys("  ").value().enabled);

  const auto both = parse_update_keys(one.public_base64() + ", " + two.public_base64());
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->enabled);
  EXPECT_EQ(both->keys, (std::vector<UpdateKey>{one.public_key(), two.public_key()}));

  const std::string short_key = test::base64(std::string(31, 'k'));
  EXPECT_EQ(parse_update_keys(one.public_base64() + "," + short_key).error(),
            "not an Ed25519 public key: \"" + short_key + "\"");
  EXPECT_FALSE(parse_update_keys(one.public_base64() + ",").has_value());
  EXPECT_FALSE(parse_update_keys("!" + one.public_base64().substr(1)).has_value());
}

class SignedManifest : public ::testing::Test {
 protected:
  SignedManifest() : ctx(test::make_context(dir.path(), sink, exit)) {
    ctx.service_base = server.base_url();
    ctx.http.ca_file = HttpsServer::ca_file();
    ctx.update_keys = test::keys_of({&key1, &key2});
  }

  // The manifest and its signature by `key`, served from now on.
  void publish(const std::string& body, const test::SigningKey& key) {
    server.serve_bytes(kManifest, body, {.content_type = "application/json"});
    server.serve_bytes(kSignature, key.sign(body) + "\n");
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.starts_with(path + "?")) ++n;
    return n;
  }

  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  HttpsServer server;
  Context ctx;
  const test::SigningKey key1, key2, unlisted;
};

TEST_F(SignedManifest, TableOfPairs) {
  const std::string members = R"("torvane":{"version":"1.4.0","sha256_mac":"abc"})";
  const std::string body = test::signed_body(5, kNow + 3600, members);
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"signed by key 1", [&] { publish(body, key1); }, ""},
      {"signed by key 2", [&] { publish(body, key2); }, ""},
      {"one byte changed",
       [&] {
         publish(body, key1);
         std::string altered = body;
         altered[altered.find("1.4.0")] = '9';
         server.serve_bytes(kManifest, altered);
       },
       "Signature du manifeste invalide"},
      {"no signature",
       [&] {
         server.serve_bytes(kManifest, body);
         server.serve_bytes(kSignature, "Not Found\n", {.status = 404});
       },
       "Signature du manifeste invalide"},
      {"signed by an unlisted key", [&] { publish(body, unlisted); },
       "Signature du manifeste invalide"},
      {"signature not base64",
       [&] {
         publish(body, key1);
         server.serve_bytes(kSignature, std::string(86, '*') + "==");
       },
       "Signature du manifeste invalide"},
      {"signature of the wrong length",
       [&] {
         publish(body, key1);
         server.serve_bytes(kSignature, test::base64(std::string(63, 's')));
       },
       "Signature du manifeste invalide"},
      {"expired", [&] { publish(test::signed_body(5, kNow, members), key1); }, "Manifeste expiré"},
      {"without expires", [&] { publish(R"({"serial":5,)" + members + "}", key1); },
       "Manifeste expiré"},
      {"without serial",
       [&] { publish("{\"expires\":" + std::to_string(kNow + 60) + "," + members + "}", key1); },
       "Manifeste plus ancien que le dernier reçu"},
      {"serial lower than the last accepted",
       [&] {
         publish(test::signed_body(6, kNow + 60, members), key2);
         ASSERT_TRUE(check_updates(ctx, Args{}));
         publish(body, key1);
       },
       "Manifeste plus ancien que le dernier reçu"},
      {"same serial again",
       [&] {
         publish(body, key2);
         ASSERT_TRUE(check_updates(ctx, Args{}));
       },
       ""},
      {"pair replaced between the two requests",
       [&] {
         const std::string older = test::signed_body(4, kNow + 60, members);
         auto served = std::make_shared<std::atomic<int>>(0);
         const auto first = server.bytes_handler(older);
         const auto then = server.bytes_handler(body);
         server.handle(kManifest, [=](const httplib::Request& req, httplib::Response& res) {
           (served->fetch_add(1) == 0 ? first : then)(req, res);
         });
         server.serve_bytes(kSignature, key1.sign(body));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts as a launcher that has accepted nothing yet.
    ctx.home_dir = dir / c.name;
    ctx.verified_manifests = std::make_shared<VerifiedManifests>();
    const std::size_t before = server.requests().size();
    c.serve();
    const std::size_t during_setup = server.requests().size() - before;

    const auto answer = check_updates(ctx, Args{});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      // The page gets the manifest as before: the two new members are not part of it.
      EXPECT_EQ(answer->at("torvane").at("version"), "1.4.0");
      EXPECT_EQ(answer->dump().find("serial"), std::string::npos);
    } else {
      EXPECT_EQ(answer, fail(c.error));
    }
    // A pair that does not match is fetched once more, and only then refused.
    const bool mismatch = c.error == "Signature du manifeste invalide" ||
                          std::string_view(c.name) == "pair replaced between the two requests";
    EXPECT_EQ(server.requests().size() - before - during_setup, mismatch ? 4u : 2u);
  }
}

TEST_F(SignedManifest, TheSignatureRequestMatchesTheManifestRequest) {
  publish(test::signed_body(1, kNow + 60, ""), key1);
  ASSERT_TRUE(check_updates(ctx, Args{}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/downloads/version.json?t=1700000000");
  EXPECT_EQ(seen[1].target, "/downloads/version.json.sig?t=1700000000");
  for (const auto& r : seen) {
    const auto cache = r.headers.find("Cache-Control");
    ASSERT_NE(cache, r.headers.end());
    EXPECT_EQ(cache->second, "no-cache");
  }
}

// Without keys nothing about the fetch changes: no signature is asked for, and a manifest with
// neither member is taken.
TEST_F(SignedManifest, WithoutKeysNoSignatureIsAskedFor) {
  ctx.update_keys = {};
  server.serve_bytes(kManifest, R"({"torvane":{"version":"1.0"}})");
  ASSERT_TRUE(check_updates(ctx, Args{}));
  EXPECT_EQ(requests_for(kSignature), 0u);
}

// The highest serial outlives the process, in the launcher's own support folder, written by a
// rename. A link planted at its name is no serial: manifests are refused while it is there, and
// what it points to is never read or written.
TEST_F(SignedManifest, TheHighestSerialIsKeptAcrossProcessesAndNeverWrittenThroughALink) {
  const fs::path file = serial_file(ctx).value();
  EXPECT_EQ(file, *ctx.home_dir / "Library/Application Support/com.meridane.launcher" /
                      "manifest-serial");
  const fs::path victim = dir / "victim";
  test::write_file(victim, "precious");
  fs::create_directories(file.parent_path());
  fs::create_symlink(victim, file);

  publish(test::signed_body(9, kNow + 60, ""), key1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_updates(ctx, Args{}), fail(kOlder));
  // The log line is checked with the other unreadable values below.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_whole_file(victim).value_or(""), "precious");
  EXPECT_TRUE(fs::is_symlink(file));

  fs::remove(file);
  ASSERT_TRUE(check_updates(ctx, Args{}));
  EXPECT_EQ(read_whole_file(victim).value_or(""), "precious");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_whole_file(file).value_or(""), "9\n");
  EXPECT_EQ(entry_names(file.parent_path()), std::vector<std::string>{"manifest-serial"});

  // A new process knows only what is on disk.
  ctx.verified_manifests = std::make_shared<VerifiedManifests>();
  publish(test::signed_body(8, kNow + 60, ""), key1);
  EXPECT_EQ(check_updates(ctx, Args{}), fail("Manifeste plus ancien que le dernier reçu"));
  publish(test::signed_body(10, kNow + 60, ""), key2);
  ASSERT_TRUE(check_updates(ctx, Args{}));
  EXPECT_EQ(read_whole_file(file).value_or(""), "10\n");
}

// Commands run side by side on copies of one context: they share what was verified and the
// serial, and the store is left with one whole file.
TEST_F(SignedManifest, ConcurrentFetchesShareOneVerifiedState) {
  publish(test::signed_body(5, kNow + 60, R"("torvane":{"version":"1","sha256_mac":"ab"})"), key1);
  std::vector<Result<std::string>> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results)
      threads.emplace_back([&result, copy = ctx] { result = fetch_manifest_text(copy); });
  }
  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(ctx.verified_manifests->recent(kNow).has_value());
  const fs::path file = serial_file(ctx).value();
  EXPECT_EQ(read_whole_file(file).value_or(""), "5\n");
  EXPECT_EQ(entry_names(file.parent_path()), std::vector<std::string>{"manifest-serial"});
}

// The publisher's tool and the launcher agree: a key made and a manifest signed with the
// openssl command-line tool are accepted as they are.
TEST_F(SignedManifest, ThePublishersToolSignsWhatTheLauncherAccepts) {
  const fs::path tool = kTool;
  const fs::path key = dir / "publisher.pem";
  const fs::path manifest = dir / "version.json";
  test::write_file(manifest, R"({"torvane":{"version":"2.0.0"}})");
  const auto run_ok = [](const std::string& command) {
    const Ran ran = run(command);
    EXPECT_EQ(ran.status, 0) << command << "\n" << ran.out;
    return ran.out;
  };
  std::string public_key =
      run_ok(test::shell_quote(tool.string()) + " keygen " + test::shell_quote(key.string()));
  public_key.erase(public_key.find_last_not_of('\n') + 1);
  run_ok(test::shell_quote(tool.string()) + " sign " + test::shell_quote(key.string()) + " " +
         test::shell_quote(manifest.string()) + " 3");

  auto keys = parse_update_keys(key2.public_base64() + "," + public_key);
  ASSERT_TRUE(keys) << keys.error();
  ctx.update_keys = *keys;
  // The tool stamps "expires" from the real clock.
  ctx.unix_seconds = system_unix_seconds;
  server.serve_bytes(kManifest, read_whole_file(manifest).value());
  server.serve_bytes(kSignature, read_whole_file(manifest.string() + ".sig").value());
  const auto answer = check_updates(ctx, Args{});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("torvane").at("version"), "2.0.0");
  EXPECT_EQ(read_whole_file(serial_file(ctx).value()).value_or(""), "3\n");
}

// The signature covers bytes, not the charset the server names beside them: a signed manifest is
// read as the UTF-8 it is. Here its release note holds an ASCII run that a UTF-7 reader turns into
// the end of the entry, another archive, and an unknown member swallowing the real one.
TEST_F(SignedManifest, TheSignedBytesAreReadAsUtf8WhateverCharsetTheServerNames) {
  const std::string url = "https://cdn.example/torvane-1.4.0.zip", sha(64, 'a');
  const std::string other_url = "https://elsewhere.example/t.zip", other_sha(64, 'e');
  const std::string message = "Été " +
                              utf7_run(R"(","download_url":")" + other_url + R"(","sha256_mac":")" +
                                       other_sha + R"("},"x":{"y":")") +
                              " fin";
  const std::string body =
      test::signed_body(5, kNow + 3600,
                        R"("torvane":{"version":"1.4.0","message":")" + message +
                            R"(","download_url":")" + url + R"(","sha256_mac":")" + sha + "\"}");
  // The fixture is what it claims: read as UTF-7, the same bytes name the other archive.
  const std::string as_utf7 = http::decode_text(body, "application/json; charset=utf-7");
  ASSERT_NE(as_utf7.find(R"("download_url":")" + other_url), std::string::npos) << as_utf7;

  int run_number = 0;
  for (const char* content_type : {"application/json; charset=utf-7",
                                   "application/json; charset=iso-8859-1", "application/json"}) {
    SCOPED_TRACE(content_type);
    ctx.home_dir = dir / ("home " + std::to_string(++run_number));
    ctx.verified_manifests = std::make_shared<VerifiedManifests>();
    server.serve_bytes(kManifest, body, {.content_type = content_type});
    server.serve_bytes(kSignature, key1.sign(body));

    const auto answer = check_updates(ctx, Args{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("torvane").at("download_url"), url);
    EXPECT_EQ(answer->at("torvane").at("sha256_mac"), sha);
    EXPECT_EQ(answer->at("torvane").at("message"), message);
    EXPECT_TRUE(require_signed_archive(ctx, "torvane", url, sha));
    EXPECT_EQ(require_signed_archive(ctx, "torvane", other_url, other_sha),
              fail("Archive absente du manifeste signé"));
  }
}

// A stored serial that cannot be read may have been higher than any: every manifest is refused,
// the log says where and how to end it, and what is at the name is left as it was. Removing it
// makes the launcher a first-run one again.
TEST_F(SignedManifest, AStoredSerialThatCannotBeReadRefusesEveryManifest) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const auto holding = [](std::string text) {
    return [text](const fs::path& file) { test::write_file(file, text); };
  };
  const Case cases[] = {
      {"a letter for a digit", holding("2O\n")},
      {"empty", holding("")},
      {"past 64 bits", holding("99999999999999999999\n")},
      {"past the largest serial", holding(std::to_string(kLargestSerial + 1) + "\n")},
      {"zero", holding("0\n")},
      {"a second line", holding("12\n13\n")},
      {"a link to a serial",
       [&](const fs::path& file) {
         test::write_file(dir / "elsewhere", "3\n");
         fs::create_symlink(dir / "elsewhere", file);
       }},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.home_dir = dir / c.name;
    ctx.verified_manifests = std::make_shared<VerifiedManifests>();
    const fs::path file = serial_file(ctx).value();
    fs::create_directories(file.parent_path());
    c.plant(file);
    const auto planted = fs::symlink_status(file).type();

    testing::internal::CaptureStderr();
    for (const std::int64_t serial : {std::int64_t{1}, kLargestSerial}) {
      publish(test::signed_body(serial, kNow + 60, ""), key1);
      EXPECT_EQ(check_updates(ctx, Args{}), fail(kOlder)) << serial;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        log.find("[manifest] the stored manifest serial " + file.string() + " cannot be read"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("delete it"), std::string::npos) << log;
    EXPECT_EQ(fs::symlink_status(file).type(), planted);
    EXPECT_EQ(read_whole_file(dir / "elsewhere").value_or("3\n"), "3\n");

    fs::remove(file);
    publish(test::signed_body(1, kNow + 60, ""), key1);
    ASSERT_TRUE(check_updates(ctx, Args{}));
    EXPECT_EQ(read_whole_file(file).value_or(""), "1\n");
  }
}

// Serials run from 1 to 2^53 - 1, which every JSON reader keeps exactly. The largest is stored
// and read back as itself by the next process; a serial outside the range is refused like a
// missing one, and nothing is stored for it.
TEST_F(SignedManifest, TheLargestSerialRoundTripsAndNothingPastItIsTaken) {
  publish(test::signed_body(kLargestSerial, kNow + 60, ""), key1);
  ASSERT_TRUE(check_updates(ctx, Args{}));
  const fs::path file = serial_file(ctx).value();
  EXPECT_EQ(read_whole_file(file).value_or(""), "9007199254740991\n");

  ctx.verified_manifests = std::make_shared<VerifiedManifests>();
  publish(test::signed_body(5, kNow + 60, ""), key2);
  EXPECT_EQ(check_updates(ctx, Args{}), fail(kOlder));
  publish(test::signed_body(kLargestSerial, kNow + 60, ""), key2);
  EXPECT_TRUE(check_updates(ctx, Args{}));

  for (const char* serial : {"0", "-1", "9007199254740992", "9223372036854775807",
                             "18446744073709551615", "1e3", "5.0"}) {
    SCOPED_TRACE(serial);
    ctx.home_dir = dir / (std::string("out of range ") + serial);
    ctx.verified_manifests = std::make_shared<VerifiedManifests>();
    publish(
        std::string(R"({"serial":)") + serial + R"(,"expires":)" + std::to_string(kNow + 60) + "}",
        key1);
    EXPECT_EQ(check_updates(ctx, Args{}), fail(kOlder));
    EXPECT_FALSE(entry_exists(serial_file(ctx).value()));
  }
}

// The publisher's tool signs exactly the serials the launcher takes.
TEST_F(SignedManifest, ThePublishersToolSignsNoSerialOutsideTheRange) {
  const std::string tool = test::shell_quote(kTool.string());
  const fs::path key = dir / "publisher.pem";
  const fs::path manifest = dir / "version.json";
  ASSERT_EQ(run(tool + " keygen " + test::shell_quote(key.string())).status, 0);
  const std::string original = R"({"torvane":{"version":"2.0.0"}})";
  test::write_file(manifest, original);
  const auto sign = [&](const std::string& serial) {
    return run(tool + " sign " + test::shell_quote(key.string()) + " " +
               test::shell_quote(manifest.string()) + " " + serial);
  };
  for (const char* serial : {"0", "9007199254740992", "9223372036854775808", "007", "-1"}) {
    SCOPED_TRACE(serial);
    const Ran refused = sign(serial);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.out.find("the serial is an integer from 1 to 9007199254740991"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(read_whole_file(manifest).value_or(""), original);
    EXPECT_FALSE(entry_exists(manifest.string() + ".sig"));
  }

  const Ran signed_largest = sign(std::to_string(kLargestSerial));
  ASSERT_EQ(signed_largest.status, 0) << signed_largest.out;
  std::string public_key = run(tool + " public-key " + test::shell_quote(key.string())).out;
  public_key.erase(public_key.find_last_not_of('\n') + 1);
  ctx.update_keys = parse_update_keys(public_key).value();
  ctx.unix_seconds = system_unix_seconds;
  server.serve_bytes(kManifest, read_whole_file(manifest).value());
  server.serve_bytes(kSignature, read_whole_file(manifest.string() + ".sig").value());
  ASSERT_TRUE(check_updates(ctx, Args{}));
  EXPECT_EQ(read_whole_file(serial_file(ctx).value()).value_or(""), "9007199254740991\n");
}

// The build's minimum serial is a floor even when nothing was accepted before; the stored serial
// still counts above it. Without keys it changes nothing.
TEST_F(SignedManifest, TheBuildsMinimumSerialHoldsOnAFirstRun) {
  ctx.minimum_serial = 7;
  publish(test::signed_body(6, kNow + 60, ""), key1);
  EXPECT_EQ(check_updates(ctx, Args{}), fail(kOlder));
  EXPECT_FALSE(entry_exists(serial_file(ctx).value()));

  publish(test::signed_body(7, kNow + 60, ""), key1);
  ASSERT_TRUE(check_updates(ctx, Args{}));
  EXPECT_EQ(read_whole_file(serial_file(ctx).value()).value_or(""), "7\n");

  ctx.update_keys = {};
  server.serve_bytes(kManifest, R"({"torvane":{"version":"1.0"}})");
  EXPECT_TRUE(check_updates(ctx, Args{}));
}

// A verified manifest vouches for archives only until its own expiry, however recently it was
// verified: past it the manifest is fetched again, and the same expired one is refused.
TEST_F(SignedManifest, AVerifiedManifestIsReusedOnlyUntilItExpires) {
  std::int64_t now = kNow;
  ctx.unix_seconds = [&] { return now; };
  const std::string url = "https://cdn.example/torvane.zip", sha(64, 'a');
  const std::string listing =
      R"("torvane":{"version":"1","download_url":")" + url + R"(","sha256_mac":")" + sha + "\"}";
  publish(test::signed_body(5, kNow + 60, listing), key1);
  ASSERT_TRUE(require_signed_archive(ctx, "torvane", url, sha));
  ASSERT_EQ(requests_for(kManifest), 1u);

  now = kNow + 59;
  EXPECT_TRUE(require_signed_archive(ctx, "torvane", url, sha));
  EXPECT_EQ(requests_for(kManifest), 1u) << "still unexpired: not fetched again";

  now = kNow + 60;
  EXPECT_EQ(require_signed_archive(ctx, "torvane", url, sha),
            fail("Archive absente du manifeste signé: Manifeste expiré"));
  EXPECT_EQ(requests_for(kManifest), 2u);

  publish(test::signed_body(6, kNow + 3600, listing), key1);
  EXPECT_TRUE(require_signed_archive(ctx, "torvane", url, sha));
  EXPECT_EQ(requests_for(kManifest), 3u);
}

// A manifest is used only once its serial is kept: while the serial cannot be stored (a full
// disk) or its lock cannot even be made (a read-only folder), 98 is refused with the reason, the
// stored 97 stays, and 98 counts for nothing in this process nor in the next, so 97 still holds.
TEST_F(SignedManifest, AManifestWhoseSerialCannotBeStoredIsNeverUsed) {
  const auto expect_98_refused = [&](const std::string& reason) {
    const fs::path file = serial_file(ctx).value();
    const std::string body97 = test::signed_body(97, kNow + 60, "");
    publish(body97, key1);
    ASSERT_TRUE(check_updates(ctx, Args{}));

    publish(test::signed_body(98, kNow + 60, ""), key1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_updates(ctx, Args{}), fail(kNotStored + reason));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[manifest]"), std::string::npos) << log;
    EXPECT_EQ(read_whole_file(file).value_or(""), "97\n");
    EXPECT_EQ(entry_names(file.parent_path()), std::vector<std::string>{"manifest-serial"});
    EXPECT_EQ(ctx.verified_manifests->highest_serial(), 97);
    // Nor does an archive go by it.
    EXPECT_EQ(ctx.verified_manifests->recent(kNow).value().text, body97);
  };

  {
    const fs::path folder = serial_file(ctx).value().parent_path();
    fs::create_directories(folder);
    // One page: the stored serial fills it, and a new one cannot be written beside it.
    const auto full = test::ScopedMount::tmpfs(folder, "4k");
    if (!full.active()) GTEST_SKIP() << "no small file system: " << full.refusal();
    SCOPED_TRACE("disk full");
    expect_98_refused(std::strerror(ENOSPC));
    publish(test::signed_body(97, kNow + 60, ""), key2);
    EXPECT_TRUE(check_updates(ctx, Args{}));
    ctx.verified_manifests = std::make_shared<VerifiedManifests>();
    EXPECT_TRUE(check_updates(ctx, Args{}));
    publish(test::signed_body(96, kNow + 60, ""), key2);
    EXPECT_EQ(check_updates(ctx, Args{}), fail(kOlder));
  }

  ctx.home_dir = dir / "read-only";
  ctx.verified_manifests = std::make_shared<VerifiedManifests>();
  const fs::path folder = serial_file(ctx).value().parent_path();
  test::write_file(folder / "manifest-serial", "96\n");
  {
    const test::ReadOnlyFolder read_only(folder);
    if (!read_only.active()) GTEST_SKIP() << "no read-only folder: " << read_only.refusal();
    // A folder that cannot change keeps 96 and takes no lock: even 97 is refused.
    publish(test::signed_body(97, kNow + 60, ""), key1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_updates(ctx, Args{}), fail(kNotStored + read_only.error_text()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.verified_manifests->highest_serial(), 0);
    EXPECT_EQ(read_whole_file(folder / "manifest-serial").value_or(""), "96\n");
  }
  ctx.verified_manifests = std::make_shared<VerifiedManifests>();
  SCOPED_TRACE("writable again, after a restart");
  EXPECT_TRUE(check_updates(ctx, Args{}));
  EXPECT_EQ(read_whole_file(folder / "manifest-serial").value_or(""), "97\n");
}

// A line from a launcher process, without its line break; "" when it ended first.
std::string read_line(int channel) {
  std::string line;
  char c;
  for (ssize_t n; (n = ::read(channel, &c, 1)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || c == '\n') break;
    line += c;
  }
  return line;
}

// One launcher of the user, as a process of its own with its own server, serving a manifest of
// `serial`. Each time it is sent a lag (microseconds, on `channel`) it waits that long, fetches as
// a launcher just started would, and answers with what came of it: "used", or the refusal.
[[noreturn]] void launcher_process(const fs::path& root, long long serial, int channel) {
  test::RecordingSink sink;
  test::RecordingExit exit;
  Context ctx = test::make_context(root, sink, exit);
  HttpsServer server;
  const test::SigningKey key;
  ctx.service_base = server.base_url();
  ctx.http.ca_file = HttpsServer::ca_file();
  ctx.update_keys = test::keys_of({&key});
  const std::string body = test::signed_body(serial, kNow + 60, "");
  server.serve_bytes(kManifest, body, {.content_type = "application/json"});
  server.serve_bytes(kSignature, key.sign(body));

  bool ok = write_all(channel, "ready\n").has_value();
  std::int32_t lag = 0;
  while (ok && ::read(channel, &lag, sizeof lag) == sizeof lag) {
    std::this_thread::sleep_for(std::chrono::microseconds(lag));
    ctx.verified_manifests = std::make_shared<VerifiedManifests>();
    const auto text = fetch_manifest_text(ctx);
    ok = write_all(channel, (text ? std::string("used") : text.error()) + "\n").has_value();
  }
  ::_exit(ok ? 0 : 1);
}

// Two launchers of the same user, served validly signed manifests 6 and 7, fetch at the same
// moment over a stored 5, round after round. Whichever goes first, 7 is used and is what stays
// stored, so no launcher after it takes 6; 6 is used only when it came first.
TEST(SerialBetweenLaunchers, TwoLaunchersRacingNeverStoreTheOlderSerialLast) {
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit;
  const Context ctx = test::make_context(dir.path(), sink, exit);
  const fs::path file = serial_file(ctx).value();
  // Made once here rather than in each launcher.
  (void)HttpsServer::ca_file();

  struct Launcher {
    long long serial;
    pid_t pid = -1;
    int channel = -1;
  };
  Launcher launchers[] = {{6}, {7}};
  // Forked before this process starts any thread: each launcher then starts its own server.
  for (Launcher& l : launchers) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    l.pid = ::fork();
    ASSERT_GE(l.pid, 0);
    if (l.pid == 0) {
      ::close(pair[0]);
      for (const Launcher& other : launchers)
        if (other.channel >= 0) ::close(other.channel);
      launcher_process(dir.path(), l.serial, pair[1]);
    }
    ::close(pair[1]);
    l.channel = pair[0];
  }
  bool running = true;
  for (const Launcher& l : launchers) running = running && read_line(l.channel) == "ready";
  EXPECT_TRUE(running);

  test::RaceTally outcomes({"6 refused", "both used"});
  for (int round = 0; running && round < 30; ++round) {
    test::write_file(file, "5\n");
    // How much later 6 starts than 7 (earlier when negative): each order comes up, and most
    // often 6 just after 7, within the time 7 takes to store its serial, where an older serial
    // would be stored last.
    const std::int32_t lag6 = (round % 10 - 2) * 250;
    for (const Launcher& l : launchers) {
      const std::int32_t lag = std::max(l.serial == 6 ? lag6 : -lag6, 0);
      // MSG_NOSIGNAL: a launcher that died fails the test, not the whole run.
      running = running && ::send(l.channel, &lag, sizeof lag, MSG_NOSIGNAL) == sizeof lag;
    }
    const std::string used6 = read_line(launchers[0].channel);
    const std::string used7 = read_line(launchers[1].channel);
    SCOPED_TRACE("round " + std::to_string(round) + ": 6 " + used6 + ", 7 " + used7);
    EXPECT_EQ(used7, "used");
    EXPECT_TRUE(used6 == "used" || used6 == kOlder);
    EXPECT_EQ(read_whole_file(file).value_or(""), "7\n");
    running = running && !used6.empty() && !used7.empty();
    outcomes.add(used6 == "used" ? "both used" : "6 refused");
  }
  // The end of the channel is the end of the launcher.
  for (const Launcher& l : launchers) {
    ::close(l.channel);
    int status = 0;
    while (::waitpid(l.pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << l.serial << ": " << status;
  }
  RecordProperty("outcomes", outcomes.summary());
}

// Diagnostics reads the manifest through the same check.
TEST_F(SignedManifest, DiagnosticsSeesTheRefusal) {
  publish(test::signed_body(1, kNow - 1, R"("torvane":{"version":"1","sha256_mac":"x"})"), key1);
  const auto lines = diagnose(ctx, "torvane");
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ(lines->at(2).detail, "Impossible de lire version.json: Manifeste expiré");
}

}  // namespace
}  // namespace meridane
