// An update that goes by a patch set: only the patch set is downloaded and the new copy is built
// from the installed one; whatever is in doubt ends in the full archive, in the same install.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "install/download.hpp"
#include "product/delta_index.hpp"
#include "product/feed.hpp"
#include "product/file_list.hpp"
#include "product/patch_set.hpp"
#include "support/install_fixture.hpp"
#include "support/signing.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;

// Four versions of Torvane: edits, an added and a removed file, a mode change, a retargeted link.
test::ZipEntries version(int n) {
  test::ZipEntries e{
      {"Torvane.app/Contents/Info.plist", "<plist>" + std::to_string(n) + "</plist>"},
      {"Torvane.app/Contents/MacOS/Torvane", "#!/bin/sh\necho torvane " + std::to_string(n) + "\n"},
      {"Torvane.app/Contents/Resources/big.bin", std::string(200'000, 'x') + std::to_string(n)},
      {"Torvane.app/Contents/Resources/same.txt", "unchanged"},
      {"Torvane.app/Contents/Resources/current", test::link_to(n % 2 ? "big.bin" : "same.txt")},
  };
  if (n >= 3) e["Torvane.app/Contents/Resources/added.txt"] = "new in 3";
  if (n < 4) e["Torvane.app/Contents/Resources/old.txt"] = "gone in 4";
  return e;
}

std::string version_name(int n) { return "1." + std::to_string(n) + ".0"; }

class InstallByPatch : public test::InstallFixture {
 protected:
  // Publishes version `n` as the manifest's Torvane: its archive, its list, its patch sets from
  // `from` and the delta index, all vouched for by the manifest.
  std::string publish_version(int n, const std::vector<int>& from) {
    for (int v = 1; v <= n; ++v) {
      const fs::path tree = dir / ("published-" + std::to_string(v));
      if (!fs::exists(tree)) test::write_entries(tree, version(v));
    }
    const fs::path root = dir / ("published-" + std::to_string(n));
    const std::string sha = publish("torvane", version(n));
    index = DeltaIndex{version_name(n), described("files-" + std::to_string(n), list_of(n)), {}};
    for (const int old : from) {
      const fs::path patch = dir / ("patch-" + std::to_string(old) + "-" + std::to_string(n));
      EXPECT_TRUE(make_patch_set(dir / ("published-" + std::to_string(old)) / "Torvane.app",
                                 root / "Torvane.app", patch));
      index.patches.push_back({version_name(old),
                               described("files-" + std::to_string(old), list_of(old)),
                               described(patch.filename().string(), read(patch))});
    }
    delta_url = server.base_url() + "/d/delta.json";
    index_text = delta_index_text(index);
    const std::string index_sha = serve("/d/delta.json", index_text);
    manifest(version_name(n), sha, index_sha);
    return sha;
  }

  void manifest(const std::string& v, const std::string& sha, const std::string& index_sha) {
    Json m = {{"torvane", {{"version", v}, {"sha256_mac", sha}, {"download_url", url("torvane")}}}};
    if (!index_sha.empty()) {
      m["torvane"]["delta_url_mac"] = delta_url;
      m["torvane"]["sha256_delta_mac"] = index_sha;
      if (promise_index_size) m["torvane"]["size_delta_mac"] = index_text.size();
    }
    if (key) {
      const std::string members = m.dump();
      const std::string body = test::signed_body(
          ++serial, 1700000000 + 3600, std::string_view(members).substr(1, members.size() - 2));
      server.serve_bytes("/downloads/version.json", body);
      server.serve_bytes("/downloads/version.json.sig", key->sign(body) + "\n");
    } else {
      server.serve_bytes("/downloads/version.json", m.dump());
    }
    // What the page does before it offers the update.
    ASSERT_TRUE(fetch_remote_versions(ctx));
  }

  std::string list_of(int n) {
    auto list = list_tree(dir / ("published-" + std::to_string(n)) / "Torvane.app");
    EXPECT_TRUE(list) << list.error();
    // Packed, as the service serves it; the kill test serves its lists as plain JSON.
    auto packed = pack_file_list(list.value_or(FileList{}));
    EXPECT_TRUE(packed) << packed.error();
    return packed.value_or("");
  }
  DescribedFile described(const std::string& name, const std::string& body) {
    return {server.base_url() + "/d/" + name, body.size(), serve("/d/" + name, body)};
  }
  std::string serve(const std::string& path, const std::string& body) {
    server.serve_bytes(path, body);
    return test::sha256_hex(body);
  }
  static std::string read(const fs::path& p) { return *read_whole_file(p); }

  // Installs version `n` from its archive, as a first install does.
  void install_full(int n) {
    const std::string sha = publish_version(n, {});
    const Run r = install("torvane", url("torvane"), sha, version_name(n));
    ASSERT_TRUE(r.result) << r.raw_log;
  }

  // The installed bundle against version `n` as published: every byte, link and mode (as the
  // install leaves modes), and nothing else but the marker.
  void expect_installed(int n) {
    auto installed = list_tree(ctx.applications_dir / "Torvane.app");
    auto wanted = list_tree(dir / ("published-" + std::to_string(n)) / "Torvane.app");
    ASSERT_TRUE(installed && wanted);
    std::erase_if(installed->entries,
                  [](const FileEntry& e) { return e.path == ".installed_version"; });
    for (FileEntry& e : wanted->entries) {
      if (e.kind != EntryKind::Link)
        e.mode = owner_only_mode(e.mode | 0200, e.kind == EntryKind::Folder);
    }
    EXPECT_EQ(*installed, *wanted);
    EXPECT_EQ(read(ctx.applications_dir / "Torvane.app/.installed_version"), version_name(n));
  }

  // Where downloads wait: an update that ended leaves nothing there.
  std::vector<std::string> waiting_downloads() {
    const auto folder = archive_folder(ctx);
    EXPECT_TRUE(folder) << folder.error();
    return folder ? entry_names(*folder) : std::vector<std::string>{};
  }

  // One install as the user sees it: the bar never goes back, through a patch set, its fallback
  // and the archive, and reaches 100 once, at the end.
  static void expect_rising(const Run& r) {
    float last = 0.0f;
    std::size_t hundreds = 0;
    for (const std::string& e : r.events) {
      const float value = Json::parse(e).at("progress").get<float>();
      EXPECT_GE(value, last) << e;
      last = std::max(last, value);
      hundreds += value == 100.0f ? 1 : 0;
    }
    EXPECT_EQ(hundreds, 1u);
    EXPECT_EQ(r.events.back(), R"({"app_id":"torvane","status":"completed","progress":100})");
  }

  std::size_t fallbacks_in(const Run& r) const {
    return static_cast<std::size_t>(std::count_if(r.log.begin(), r.log.end(), [](const auto& l) {
      return l.find("Patch set not used") != std::string::npos;
    }));
  }

  bool archive_requested_since(std::size_t from) const {
    const auto seen = server.requests();
    return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end(),
                       [](const auto& r) { return r.target.starts_with("/downloads/torvane/"); });
  }

  std::string delta_url;
  DeltaIndex index;  // as last published
  std::string index_text;
  // Whether the manifest promises what the index weighs.
  bool promise_index_size = true;
  std::optional<std::string> last_sha;
  // Set, the manifest is signed with it and the context takes its key.
  std::unique_ptr<test::SigningKey> key;
  long long serial = 0;
};

TEST_F(InstallByPatch, EachOfTheLastThreeVersionsUpdatesByItsPatchSet) {
  for (const int installed : {1, 2, 3}) {
    SCOPED_TRACE(installed);
    fs::remove_all(ctx.applications_dir / "Torvane.app");
    install_full(installed);
    const std::string sha = publish_version(4, {1, 2, 3});
    const std::size_t before = server.requests().size();
    const Run r = install("torvane", url("torvane"), sha, version_name(4));
    ASSERT_TRUE(r.result) << r.raw_log;
    EXPECT_FALSE(archive_requested_since(before)) << r.raw_log;
    EXPECT_NE(r.raw_log.find("Built from the patch set"), std::string::npos) << r.raw_log;
    EXPECT_EQ(r.events.front(), R"({"app_id":"torvane","status":"Préparation...","progress":0})");
    EXPECT_EQ(r.events.back(), R"({"app_id":"torvane","status":"completed","progress":100})");
    expect_installed(4);
  }
}

// Every doubt ends in the full archive within the same install, with one line saying why.
TEST_F(InstallByPatch, AnyDoubtFallsBackToTheFullArchive) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* why;
  };
  const Case cases[] = {
      {"the user changed the app",
       [this] {
         test::write_file(ctx.applications_dir / "Torvane.app/Contents/Resources/same.txt",
                          "changed");
       },
       "installed copy"},
      {"the user added a file",
       [this] { test::write_file(ctx.applications_dir / "Torvane.app/Contents/extra", "mine"); },
       "installed copy"},
      {"a corrupted patch set",
       [this] {
         std::string patch = read(dir / "patch-1-4");
         patch[patch.size() - 10] ^= 1;
         server.serve_bytes("/d/patch-1-4", patch);
       },
       "SHA-256"},
      // Published again: the zip holds new times, so its digest is new too.
      {"no patch set from the installed version",
       [this] {
         last_sha = publish_version(4, {2, 3});
       },
       "no patch set from"},
      {"no patch set at all", [this] { manifest(version_name(4), *last_sha, ""); },
       "lists no patch set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ctx.applications_dir / "Torvane.app");
    install_full(1);
    last_sha = publish_version(4, {1, 2, 3});
    c.spoil();
    const std::size_t before = server.requests().size();
    const Run r = install("torvane", url("torvane"), *last_sha, version_name(4));
    ASSERT_TRUE(r.result) << r.raw_log;
    EXPECT_TRUE(archive_requested_since(before));
    EXPECT_EQ(fallbacks_in(r), 1u) << r.raw_log;
    EXPECT_NE(r.raw_log.find(c.why), std::string::npos) << r.raw_log;
    EXPECT_EQ(waiting_downloads(), std::vector<std::string>{});
    expect_rising(r);
    expect_installed(4);
  }
}

// An index the launcher cannot read as exactly its format sends the update to the full archive,
// never to an error: wrong types, members missing or extra, another format, another version.
TEST_F(InstallByPatch, AnIndexNotOfTheFormatFallsBackToTheFullArchive) {
  const std::pair<const char*, std::function<void(Json&)>> cases[] = {
      {"format not a text", [](Json& i) { i["format"] = 1; }},
      {"version as a text", [](Json& i) { i["version"] = "1"; }},
      {"to as a number", [](Json& i) { i["to"] = 4; }},
      {"files as a text", [](Json& i) { i["files"] = "files-4"; }},
      {"patches as an object", [](Json& i) { i["patches"] = Json::object(); }},
      {"a size as a text", [](Json& i) { i["files"]["size"] = "12"; }},
      {"a negative size", [](Json& i) { i["patches"][0]["size"] = -1; }},
      {"a digest as a number", [](Json& i) { i["patches"][0]["sha256"] = 7; }},
      {"a url null", [](Json& i) { i["patches"][0]["files"]["url"] = nullptr; }},
      {"from as a number", [](Json& i) { i["patches"][0]["from"] = 1.1; }},
      {"no to", [](Json& i) { i.erase("to"); }},
      {"a patch set without its list", [](Json& i) { i["patches"][0].erase("files"); }},
      {"another format", [](Json& i) { i["format"] = "other-index"; }},
      {"a later version of the format", [](Json& i) { i["version"] = 2; }},
      {"an extra member", [](Json& i) { i["comment"] = "hello"; }},
      {"an extra member in a file", [](Json& i) { i["files"]["mode"] = 420; }},
      {"two patch sets from one version", [](Json& i) { i["patches"].push_back(i["patches"][0]); }},
      {"an index of another version", [](Json& i) { i["to"] = "9.9.9"; }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(ctx.applications_dir / "Torvane.app");
    install_full(1);
    last_sha = publish_version(4, {1, 2, 3});
    Json json = Json::parse(index_text);
    spoil(json);
    index_text = json.dump();
    manifest(version_name(4), *last_sha, serve("/d/delta.json", index_text));
    const std::size_t before = server.requests().size();
    const Run r = install("torvane", url("torvane"), *last_sha, version_name(4));
    ASSERT_TRUE(r.result) << r.raw_log;
    EXPECT_TRUE(archive_requested_since(before));
    EXPECT_EQ(fallbacks_in(r), 1u) << r.raw_log;
    EXPECT_NE(r.raw_log.find("Patch set not used (the delta index "), std::string::npos)
        << r.raw_log;
    expect_installed(4);
  }
}

// No file of the update is read past what was promised for it (the index by the manifest, or a
// small cap when it says nothing; the lists and the patch set by the index): served longer than
// said, or without end, each is stopped and the update ends from the full archive, leaving
// nothing of the attempt behind. Without the bound an endless file would never end.
TEST_F(InstallByPatch, EveryFileStopsAtWhatWasPromised) {
  struct Case {
    std::string path;
    bool endless;
    bool promised = true;
  };
  const std::string files[] = {"/d/delta.json", "/d/files-1", "/d/files-4", "/d/patch-1-4"};
  std::vector<Case> cases;
  for (const std::string& path : files) {
    cases.push_back({path, false});
    cases.push_back({path, true});
  }
  cases.push_back({"/d/delta.json", true, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.endless ? " without end" : " longer than said") +
                 (c.promised ? "" : ", its size not promised"));
    promise_index_size = c.promised;
    fs::remove_all(ctx.applications_dir / "Torvane.app");
    install_full(1);
    last_sha = publish_version(4, {1, 2, 3});
    if (c.endless) {
      server.trickle(c.path, std::string(16 * 1024, 'j'), std::chrono::milliseconds(0));
    } else {
      server.serve_bytes(c.path, std::string(200'000, 'j'));
    }
    const Run r = install("torvane", url("torvane"), *last_sha, version_name(4));
    ASSERT_TRUE(r.result) << r.raw_log;
    EXPECT_EQ(fallbacks_in(r), 1u) << r.raw_log;
    EXPECT_NE(r.raw_log.find("Refused: past the promised"), std::string::npos) << r.raw_log;
    EXPECT_NE(r.raw_log.find(kLongerThanPromised), std::string::npos) << r.raw_log;
    EXPECT_EQ(waiting_downloads(), std::vector<std::string>{});
    expect_installed(4);
  }
}

// A part of a small file, cut and not continued, goes when the attempt gives up: it would
// otherwise hold the disk until that app's next update.
TEST_F(InstallByPatch, ACutFileLeavesNothingBehind) {
  install_full(1);
  last_sha = publish_version(4, {1, 2, 3});
  server.serve_bytes("/d/delta.json", index_text,
                     {.etag = "\"index\"", .ranges = true, .cut_at = index_text.size() / 2});
  ctx.http.patch_time_floor = std::chrono::seconds(20);
  const Run r = install("torvane", url("torvane"), *last_sha, version_name(4));
  ASSERT_TRUE(r.result) << r.raw_log;
  EXPECT_EQ(fallbacks_in(r), 1u) << r.raw_log;
  EXPECT_NE(r.raw_log.find("delta.json: Téléchargement interrompu"), std::string::npos)
      << r.raw_log;
  EXPECT_EQ(waiting_downloads(), std::vector<std::string>{});
  expect_installed(4);
}

// A file that trickles in keeps the page told and the stop offered from the first request on,
// and gives way to the full archive once the attempt's time is up.
TEST_F(InstallByPatch, ATrickleIsHeardFromTheStartAndGivenUpInTime) {
  install_full(1);
  promise_index_size = false;  // 2 KB/s would take 32 s to reach the cap
  last_sha = publish_version(4, {1, 2, 3});
  server.trickle("/d/delta.json", std::string(2048, ' '), std::chrono::seconds(1));
  ctx.http.patch_time_floor = std::chrono::seconds(3);
  const Run r = install("torvane", url("torvane"), *last_sha, version_name(4));
  ASSERT_TRUE(r.result) << r.raw_log;
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.front(), R"({"app_id":"torvane","status":"Préparation...","progress":0})");
  EXPECT_NE(r.raw_log.find(std::string("delta.json: ") + std::string(kTooSlow)), std::string::npos)
      << r.raw_log;
  EXPECT_EQ(waiting_downloads(), std::vector<std::string>{});
  expect_installed(4);
}

// The stop the page offers while the small files come ends the install at once (it does not
// fall back to the archive) and frees the app for the next operation.
TEST_F(InstallByPatch, AStopWhileTheSmallFilesComeEndsTheInstall) {
  install_full(1);
  last_sha = publish_version(4, {1, 2, 3});
  const std::string honest = index_text;
  server.trickle("/d/delta.json", " ", std::chrono::milliseconds(100));
  const std::size_t before = server.requests().size();
  std::thread user([this] {
    const auto asked = [this] {
      const auto seen = server.requests();
      return std::any_of(seen.begin(), seen.end(),
                         [](const auto& q) { return q.target == "/d/delta.json"; });
    };
    while (!asked()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Args args;
    args.set("appId", std::string("torvane"));
    EXPECT_TRUE(cancel_install(ctx, args));
  });
  const Run r = install("torvane", url("torvane"), *last_sha, version_name(4));
  user.join();
  EXPECT_EQ(r.result, fail(std::string(kCancelled))) << r.raw_log;
  EXPECT_EQ(fallbacks_in(r), 0u) << r.raw_log;
  EXPECT_FALSE(archive_requested_since(before)) << r.raw_log;
  EXPECT_EQ(waiting_downloads(), std::vector<std::string>{});
  expect_installed(1);

  server.serve_bytes("/d/delta.json", honest);
  const Run again = install("torvane", url("torvane"), *last_sha, version_name(4));
  ASSERT_TRUE(again.result) << again.raw_log;
  expect_installed(4);
}

// With keys, only what the signed manifest vouches for is applied: another delta index, patch set
// or list at the same addresses is never used, and the update still ends with the published copy.
TEST_F(InstallByPatch, WithKeysOnlyWhatTheSignedManifestVouchesForIsApplied) {
  key = std::make_unique<test::SigningKey>();
  ctx.update_keys = test::keys_of({key.get()});
  install_full(1);
  const std::string sha = publish_version(4, {1, 2, 3});
  // Someone who holds the server swaps in their own index: a patch set of theirs, from 1.0 to a
  // tree of their choosing, with matching digests inside the index.
  test::write_entries(dir / "theirs",
                      {{"Torvane.app/Contents/MacOS/Torvane", "#!/bin/sh\nevil\n"}});
  ASSERT_TRUE(make_patch_set(dir / "published-1/Torvane.app", dir / "theirs/Torvane.app",
                             dir / "their-patch"));
  auto their_list = list_tree(dir / "theirs/Torvane.app");
  ASSERT_TRUE(their_list);
  const DeltaIndex theirs{"1.4.0",
                          described("their-files", file_list_json(*their_list).dump()),
                          {{"1.1.0", described("files-1", list_of(1)),
                            described("their-patch", read(dir / "their-patch"))}}};
  server.serve_bytes("/d/delta.json", delta_index_text(theirs));

  const Run r = install("torvane", url("torvane"), sha, version_name(4));
  ASSERT_TRUE(r.result) << r.raw_log;
  EXPECT_NE(r.raw_log.find("Patch set not used (delta.json: "), std::string::npos) << r.raw_log;
  const auto seen = server.requests();
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(),
                           [](const auto& q) { return q.target.starts_with("/d/their"); }));
  expect_installed(4);
}

}  // namespace
}  // namespace meridane
