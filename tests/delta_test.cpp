// Delta updates: file lists, and patch sets made between two trees and applied to an installed one.

#include "product/apply_patch.hpp"
#include "product/file_list.hpp"
#include "product/patch_set.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/net_helpers.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;

// Bytes that compress poorly, so that only a patch against the old file makes them small.
std::string noise(std::size_t size) {
  // The fixed seed makes each call return the same bytes, so the binaries of different versions
  // share everything except what write_version overwrites. The top byte of the state is used
  // because the low bits of such a generator repeat after a short period.
  std::string out(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

void write_mode(const fs::path& path, std::string_view bytes, fs::perms mode) {
  test::write_file(path, bytes);
  fs::permissions(path, mode);
}

// Versions 1 to 3 of a small bundle, and version 4, the newest, which against each of them
// changes, adds and removes files, changes a mode, retargets a link and turns a file into a
// folder (and, from version 1, a folder into a file).
void write_version(const fs::path& root, int version) {
  // Expects a root where these files do not exist yet: creating the "Current" link fails if it is
  // already there.
  const fs::path contents = root / "Contents";
  const bool newest = version == 4;
  test::write_file(contents / "Info.plist", "version " + std::to_string(version));
  std::string binary = noise(200'000);
  // Each version keeps the marks of those before it and adds one of 8 bytes, without changing the
  // size. Version 3 is marked at 30000, 60000 and 90000, version 4 also at 120000, so those two
  // differ in a single run while version 1 differs from version 4 in three.
  for (int v = 1; v <= version; ++v)
    binary.replace(static_cast<std::size_t>(v) * 30'000, 8, 8, 'v');
  write_mode(contents / "MacOS/app", binary, fs::perms(0755));
  test::write_file(contents / "Resources/same.dat", noise(4096));
  test::write_file(contents / "Resources/empty", "");
  // No file lies inside, so this folder reaches the new tree only if folders are listed in their
  // own right.
  fs::create_directories(contents / "Resources/Empty.lproj");
  // The bytes are the same in each version; only the mode tells the newest one apart.
  write_mode(contents / "Resources/script.sh", "echo\n", fs::perms(newest ? 0755 : 0644));
  const fs::path kit = contents / "Frameworks/Kit.framework/Versions";
  test::write_file(kit / "A/Kit", "kit A");
  test::write_file(kit / "B/Kit", "kit B");
  fs::create_directory_symlink(newest ? "B" : "A", kit / "Current");
  if (newest) {
    test::write_file(contents / "Resources/new.txt", "added");
    test::write_file(contents / "Resources/thing/inside.txt", "now a folder");
    test::write_file(contents / "Resources/later", "now a file");
    // Set after the file inside is written; an unusual mode shows that folder modes are carried
    // over too.
    fs::permissions(contents / "Resources/thing", fs::perms(0750));
  } else {
    test::write_file(contents / "Resources/old.txt", "removed");
    test::write_file(contents / "Resources/thing", "a file");
  }
  // In version 1 "later" is a folder where version 4 has a file. Versions 2 and 3 have nothing
  // there, so for them the file is simply added.
  if (version == 1) test::write_file(contents / "Resources/later/was_a_folder", "x");
}

// Failures are reported with EXPECT and an empty list stands in, because ASSERT can only be used
// in functions returning void.
FileList listed(const fs::path& root) {
  auto list = list_tree(root);
  EXPECT_TRUE(list) << list.error();
  // Through the JSON text, as the launcher will receive it.
  auto parsed = parse_file_list_text(file_list_json(list.value_or(FileList{})).dump(1));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(FileList{});
}

// The patch set's index and frames, to change one and keep the container consistent.
struct Container {
  // On disk the order is a header line with the index's length, the index as JSON, then the frames
  // end to end. Offsets in the index count from the start of the frames, so an index that grows
  // does not shift them.
  Json index;
  std::string frames;

  static Container read(const fs::path& file) {
    const std::string bytes = read_whole_file(file).value();
    const std::size_t newline = bytes.find('\n');
    // The slice reaches past the newline, but stoull stops there. With "meridane-patch-set 1234"
    // the space is at 18, the digits start at 19 and the newline at 23 ends the number.
    const std::size_t length = std::stoull(bytes.substr(bytes.find(' ') + 1, newline));
    return {Json::parse(bytes.substr(newline + 1, length)), bytes.substr(newline + 1 + length)};
  }
  void write(const fs::path& file) const {
    // The length is taken from the text as dumped here, so the header fits even after the index
    // was edited.
    const std::string text = index.dump();
    ASSERT_TRUE(write_whole_file(
        file, "meridane-patch-set " + std::to_string(text.size()) + "\n" + text + frames));
  }
};

// Gives each test its own temporary folder with the newest version written and an empty stage.
// Older versions and patch sets are made on request, the sets outside the stage.
class DeltaTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from it, and members are initialized
  // in the order they are declared.
  test::TempDir dir;
  const fs::path newest = dir / "v4";
  const fs::path stage = dir / "stage";

  void SetUp() override {
    write_version(newest, 4);
    fs::create_directory(stage);
  }
  fs::path installed(int version) {
    const fs::path root = dir / ("v" + std::to_string(version));
    // Written once per test and shared by later calls, so a test that alters an installed tree has
    // to write its own copy.
    if (!fs::exists(root)) write_version(root, version);
    return root;
  }
  fs::path patch_set(int from) {
    const fs::path file = dir / ("from" + std::to_string(from) + ".patchset");
    const auto made = make_patch_set(installed(from), newest, file);
    EXPECT_TRUE(made) << made.error();
    return file;
  }
};

TEST_F(DeltaTest, TurnsEachOlderVersionIntoTheNewestByteForByte) {
  const FileList new_list = listed(newest);
  for (int from = 1; from <= 3; ++from) {
    SCOPED_TRACE("from version " + std::to_string(from));
    const fs::path set = patch_set(from);
    // Taken before applying, to prove below that the installed tree is only read.
    const auto before = test::exact_snapshot(installed(from));
    const fs::path out = stage / ("out" + std::to_string(from));
    const auto applied =
        apply_patch_set(installed(from), listed(installed(from)), set, new_list, out);
    ASSERT_TRUE(applied) << applied.error();
    // The modes, the link targets, the bytes, and nothing more.
    EXPECT_EQ(test::exact_snapshot(out), test::exact_snapshot(newest));
    EXPECT_EQ(test::exact_snapshot(installed(from)), before);
    // The 200 kB binary travels as a patch: a whole copy would not fit.
    EXPECT_LT(fs::file_size(set), 20'000u);
    // The output of the first run is still there; a second run has to refuse it rather than write
    // into it.
    const auto again =
        apply_patch_set(installed(from), listed(installed(from)), set, new_list, out);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("already exists"), std::string::npos) << again.error();
  }
}

TEST_F(DeltaTest, RefusesAnInstalledCopyTheUserChangedNamingThePath) {
  struct Case {
    std::string name;
    std::string path;
    std::function<void(const fs::path&)> change;
  };
  // Flipping one bit in the middle leaves the size as it was, so comparing sizes would not notice
  // the change.
  const auto flip_byte = [](const fs::path& file) {
    std::string bytes = read_whole_file(file).value();
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_TRUE(write_whole_file(file, bytes));
  };
  const std::vector<Case> cases = {
      {"a byte of a file copied as is", "Contents/Resources/same.dat",
       [&](const fs::path& f) { flip_byte(f); }},
      {"a byte of a file patched", "Contents/MacOS/app", [&](const fs::path& f) { flip_byte(f); }},
      {"an extra file", "Contents/Resources/extra",
       [](const fs::path& f) { test::write_file(f, "mine"); }},
      {"a mode", "Contents/Resources/same.dat",
       [](const fs::path& f) { fs::permissions(f, fs::perms(0600)); }},
      {"a folder swapped for a link", "Contents/Frameworks/Kit.framework/Versions/A",
       [](const fs::path& f) {
         // The path A/Kit still opens through the link, and "kit B" is as long as "kit A"; the
         // entry for A itself has changed from a folder to a link.
         fs::remove_all(f);
         fs::create_directory_symlink("B", f);
       }},
  };
  // Listed from an untouched version 3. A list made from the altered copy would agree with it and
  // hide the change.
  const FileList old_list = listed(installed(3));
  const FileList new_list = listed(newest);
  const fs::path set = patch_set(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy and a separate output for each case keep one change from showing up in the
    // next.
    const fs::path copy = dir / ("installed " + c.name);
    write_version(copy, 3);
    c.change(copy / c.path);
    const auto applied = apply_patch_set(copy, old_list, set, new_list, stage / c.name);
    ASSERT_FALSE(applied);
    // The message has to name the changed path, not merely report that something differs.
    EXPECT_NE(applied.error().find("installed copy: " + c.path), std::string::npos)
        << applied.error();
  }
}

TEST_F(DeltaTest, RefusesACorruptOrMismatchedPatchSet) {
  struct Case {
    std::string name;
    std::string expected;
    std::function<void(std::string& bytes, Container& parts)> change;
  };
  // The last frame is the last changed file in path order.
  const std::string last = "Contents/Resources/thing/inside.txt";
  // Each change edits either the raw bytes or the parsed parts. Raw edits leave the container
  // inconsistent, as with the cut at 60 bytes, which falls after the short header line and inside
  // the index. Edits to the parts are written back with a fitting header, so the fault lies
  // deeper.
  const std::vector<Case> cases = {
      {"a flipped byte in a frame", "patch set: " + last + ": corrupt frame",
       [](std::string& bytes, Container&) { bytes.back() ^= 1; }},
      {"a flipped byte under a matching digest", "patch set: Contents/MacOS/app",
       [](std::string&, Container& parts) {
         // Files are in path order and those under Frameworks do not change, which puts Info.plist
         // first and the binary second. The check below stops the case if that order ever shifts.
         Json& app = parts.index["files"][1];
         ASSERT_EQ(app["path"], "Contents/MacOS/app");
         const auto offset = app["offset"].get<std::size_t>();
         const auto size = app["size"].get<std::size_t>();
         parts.frames[offset + size / 2] ^= 1;
         // The digest covers the packed frame, not the unpacked file. Renewing it lets the damage
         // past that comparison, so a later step has to catch it; the expected text therefore
         // names only the path.
         app["sha256"] = test::sha256_hex(std::string_view(parts.frames).substr(offset, size));
       }},
      {"one byte missing", "truncated", [](std::string& bytes, Container&) { bytes.pop_back(); }},
      {"cut inside the index", "truncated index",
       [](std::string& bytes, Container&) { bytes.resize(60); }},
      {"a byte after the last frame", "data after the last frame",
       [](std::string& bytes, Container&) { bytes += 'x'; }},
      {"a removal the lists do not call for", "\"removed\" disagrees",
       [](std::string&, Container& parts) {
         // Info.plist is in both lists, so nothing about the two versions calls for its removal.
         parts.index["removed"].push_back("Contents/Info.plist");
       }},
  };
  const FileList old_list = listed(installed(3));
  const FileList new_list = listed(newest);
  const fs::path good = patch_set(3);
  const std::string bytes = read_whole_file(good).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = bytes;
    Container parts = Container::read(good);
    // Kept for comparison: whether the parts differ from it decides below which of the two forms
    // is written.
    const Container original = parts;
    c.change(changed, parts);
    const fs::path set = dir / (c.name + ".patchset");
    if (parts.index != original.index || parts.frames != original.frames) {
      parts.write(set);
    } else {
      ASSERT_TRUE(write_whole_file(set, changed));
    }
    const auto applied = apply_patch_set(installed(3), old_list, set, new_list, stage / c.name);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().find(c.expected), std::string::npos) << applied.error();
  }
  // A sound patch set made from another version than the installed one.
  const auto applied =
      apply_patch_set(installed(2), listed(installed(2)), good, new_list, stage / "other");
  // Version 2 matches its own list here and the set is intact, so the only thing wrong is the
  // pairing of the two.
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().find("another version"), std::string::npos) << applied.error();
}

// The header's length has one form; any other is refused as a whole, never read a byte off.
TEST_F(DeltaTest, ReadsTheHeaderInItsOneFormOnly) {
  const FileList old_list = listed(installed(3));
  const FileList new_list = listed(newest);
  const Container parts = Container::read(patch_set(3));
  // Dumped again and measured here, so the length in the header belongs to exactly these bytes and
  // not to the file they were read from.
  const std::string index = parts.index.dump();
  const std::string length = std::to_string(index.size());
  struct Case {
    std::string name;
    std::string line;  // the header without its '\n'
  };
  // A lenient number parser such as stoull accepts a leading zero, a plus sign or extra spaces
  // before the digits and would arrive at the right length. These lines are refused for their
  // form, even where the number is correct.
  const std::vector<Case> refused = {
      {"a leading zero", "meridane-patch-set 0" + length},
      {"a plus sign", "meridane-patch-set +" + length},
      {"a minus sign", "meridane-patch-set -" + length},
      {"two spaces", "meridane-patch-set  " + length},
      {"a space after the number", "meridane-patch-set " + length + " "},
      {"no space", "meridane-patch-set" + length},
      {"an empty number", "meridane-patch-set "},
      {"a zero", "meridane-patch-set 0"},
  };
  const auto apply_with = [&](const std::string& name, const std::string& line) {
    const fs::path set = dir / (name + ".patchset");
    // EXPECT, since this lambda returns the result and ASSERT would need it to return nothing.
    EXPECT_TRUE(write_whole_file(set, line + "\n" + index + parts.frames));
    return apply_patch_set(installed(3), old_list, set, new_list, stage / name);
  };
  // The same container with the one form: whatever the others fail on is their header.
  const auto canonical = apply_with("canonical", "meridane-patch-set " + length);
  ASSERT_TRUE(canonical) << canonical.error();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto applied = apply_with(c.name, c.line);
    ASSERT_FALSE(applied);
    // Compared whole, unlike the other tests' searches: each malformed header gets this one
    // message, not an error from a later step.
    EXPECT_EQ(applied.error(), "patch set: not a patch set");
    // A refusal at the header leaves no output folder behind.
    EXPECT_FALSE(fs::exists(stage / c.name));
  }
}

TEST_F(DeltaTest, RefusesAStageWithoutRoomForTheNewFiles) {
  // Made before the mount and kept outside the stage, so it takes none of the scarce room.
  const fs::path set = patch_set(3);
  // Less than the 200 kB binary alone.
  auto small = test::ScopedMount::tmpfs(stage, "128k");
  // Mounting may not be permitted where the tests run; the test is then skipped, not failed.
  if (!small.active()) GTEST_SKIP() << "no small file system: " << small.refusal();
  const auto applied =
      apply_patch_set(installed(3), listed(installed(3)), set, listed(newest), stage / "out");
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().find("not enough free space"), std::string::npos) << applied.error();
  // Running out of room is reported without leaving a partial tree: 128k is 131072 bytes, and the
  // binary needs 200000.
  EXPECT_FALSE(fs::exists(stage / "out"));
}

TEST(DeltaFileList, ListsLinksAsLinksAndReadsBackItsOwnJson) {
  test::TempDir dir;
  test::write_file(dir / "outside/secret", "s");
  test::write_file(dir / "root/a.txt", "a");
  fs::create_directory_symlink(dir / "outside", dir / "root/out");
  auto list = list_tree(dir / "root");
  ASSERT_TRUE(list) << list.error();
  // Two entries, a.txt and the link. A walk that followed the link would also have listed
  // "secret", which lies outside the root.
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[1].kind, EntryKind::Link);
  EXPECT_EQ(list->entries[1].target, (dir / "outside").string());
  auto parsed = parse_file_list(file_list_json(*list));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, *list);
  // The digest has to survive the trip through JSON, or a list read back could not be recognized
  // as the one it came from.
  EXPECT_EQ(file_list_digest(*parsed), file_list_digest(*list));
}

// A list arrives packed: it must read back as the same list, and a frame that is anything but
// one whole frame of a stated, bounded size is refused before it is decoded.
TEST(DeltaFileList, ReadsPackedListsAndRefusesBadFrames) {
  test::TempDir dir;
  test::write_file(dir / "root/a.txt", "a");
  test::write_file(dir / "root/b/c.txt", "c");
  auto list = list_tree(dir / "root");
  ASSERT_TRUE(list) << list.error();
  auto packed = pack_file_list(*list);
  ASSERT_TRUE(packed) << packed.error();
  // The same function takes both forms: the packed frame here and plain JSON text below.
  auto unpacked = parse_file_list_bytes(*packed);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(*unpacked, *list);
  auto plain = parse_file_list_bytes(file_list_json(*list).dump(1));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, *list);

  const auto frame = [](std::string_view text, bool state_size) {
    const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(),
                                                                    &ZSTD_freeCCtx);
    // Decides whether the frame header carries the content size, which is the property the cases
    // below vary.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, state_size ? 1 : 0);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    ZSTD_outBuffer to{out.data(), out.size(), 0};
    // Streamed, the frame states no size unless told the input's.
    if (state_size) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), text.size());
    // Zero means the frame is finished and fully flushed. One call is enough because the output
    // has room for the worst case given by ZSTD_compressBound.
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &to, &in, ZSTD_e_end), 0u);
    out.resize(to.pos);
    return out;
  };
  std::string flipped = *packed;
  // The flipped bit may upset the frame or the text inside it, so the case expects only the common
  // start of the message.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  // 65 MiB of spaces pack into a small frame, so the length of the packed bytes gives no hint; the
  // stated size does.
  const std::string huge(65u << 20, ' ');
  // The first four are damaged or extended forms of a good packed list. The last three are intact
  // frames, refused for a missing size, for too large a size, and for JSON that is not a list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {packed->substr(0, packed->size() - 1), "does not decode"},
      {*packed + "x", "data after the frame"},
      {*packed + *packed, "data after the frame"},
      {flipped, "file list:"},
      {frame(file_list_json(*list).dump(), false), "not a zstd frame of a stated size"},
      {frame(huge, true), "larger than a list can be"},
      {frame("[1,2]", true), "not a meridane-file-list"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(expected);
    const auto parsed = parse_file_list_bytes(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(expected), std::string::npos) << parsed.error();
  }
}

TEST(DeltaFileList, RefusesListsThatCouldLeadOutOfTheTree) {
  const std::string sha(64, 'a');
  const auto file = [&](const std::string& path) {
    // Complete and valid apart from the path passed in, so a refusal can only come from the path
    // or its place in the list.
    return Json{{"path", path}, {"kind", "file"}, {"size", 1}, {"mode", 0644}, {"sha256", sha}};
  };
  // Listed ahead of the paths below "a", so that a missing parent is not what gets them refused.
  const Json folder{{"path", "a"}, {"kind", "folder"}, {"mode", 0755}};
  // Were "l/passwd" accepted after this entry, writing it would go through the link and land in
  // /etc.
  const Json link{{"path", "l"}, {"kind", "link"}, {"target", "/etc"}};
  struct Case {
    std::string name;
    Json entries;
    std::string expected;
  };
  // Beyond paths, the entries must be strictly ascending: "a/b" after "a/c" is out of order and a
  // repeated "a/b" is reported as a duplicate. The mode 010000 is one more than 07777, the highest
  // value that permission, set-id and sticky bits can form.
  const std::vector<Case> cases = {
      {"absolute", Json::array({file("/etc/passwd")}), "absolute path"},
      {"parent component", Json::array({folder, file("a/../b")}), "\"..\" component"},
      {"dot component", Json::array({file("./b")}), "\".\" component"},
      {"empty component", Json::array({folder, file("a//b")}), "\"\" component"},
      {"duplicate", Json::array({folder, file("a/b"), file("a/b")}), "a/b: listed twice"},
      {"out of order", Json::array({folder, file("a/c"), file("a/b")}), "a/b: out of order"},
      {"through a link", Json::array({link, file("l/passwd")}), "l/passwd: its parent is not"},
      {"unlisted parent", Json::array({file("a/b")}), "a/b: its parent is not"},
      {"unknown kind", Json::array({{{"path", "p"}, {"kind", "fifo"}}}), "unknown kind"},
      {"unknown member", Json::array({{{"path", "a"}, {"kind", "folder"}, {"mode", 0}, {"x", 1}}}),
       "unknown member \"x\""},
      {"mode beyond permissions",
       Json::array({{{"path", "a"}, {"kind", "folder"}, {"mode", 010000}}}), "mode beyond"},
      {"no digest",
       Json::array(
           {Json{{"path", "f"}, {"kind", "file"}, {"size", 1}, {"mode", 0}, {"sha256", "x"}}}),
       "f: no SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapper is valid each time, which leaves the entries as the only cause of refusal.
    const Json json{{"format", "meridane-file-list"}, {"version", 1}, {"entries", c.entries}};
    const auto parsed = parse_file_list(json);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.expected), std::string::npos) << parsed.error();
  }
  // An empty list is otherwise acceptable in form, so the version number alone is at issue.
  const auto newer =
      parse_file_list_text(R"({"format":"meridane-file-list","version":2,"entries":[]})");
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("unsupported version"), std::string::npos) << newer.error();
}

}  // namespace
}  // namespace meridane
