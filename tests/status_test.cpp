/*
 * Checks how an installed bundle's version is found, how an app's status is put together, and how
 * bytes that are not UTF-8 become text. The parameterised suite writes a bundle from a case's
 * plist and marker, then compares both the returned version and the exact text left on stderr. The
 * fixture tests call app_status with a context set in a temporary folder, so what counts as
 * installed is what the test put under applications_dir. The last test gives malformed byte
 * sequences directly to the UTF-8 helpers.
 */
#include "suite/status.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using test::TempDir;
using test::write_file;

struct VersionCase {
  const char* name;
  std::optional<std::string> plist;   // nullopt: no Contents/Info.plist
  std::optional<std::string> marker;  // nullopt: no .installed_version
  // An empty string and nullopt differ here: the first is a version element with nothing in it,
  // the second no version at all.
  std::optional<std::string> expected;
  bool logs_fallback;
};

// GoogleTest picks this overload up by its name and prints the case's name in a failure, not the
// raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class ReadAppVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ReadAppVersion, FindsTheVersion) {
  const VersionCase& c = GetParam();
  TempDir dir;
  const auto bundle = dir / "Torvane.app";
  std::filesystem::create_directories(bundle);
  if (c.plist) write_file(bundle / "Contents/Info.plist", *c.plist);
  if (c.marker) write_file(bundle / ".installed_version", *c.marker);

  // Capturing starts right before the call, so the log holds only what read_app_version writes.
  testing::internal::CaptureStderr();
  const auto version = read_app_version(bundle);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(version, c.expected);
  if (c.logs_fallback) {
    // A case that sets logs_fallback must also set expected, which is dereferenced here. The log
    // carries the trimmed version: the marker "2.0.1\n" is logged as 2.0.1 and one line end.
    EXPECT_EQ(log, "[read_app_version] Fallback from .installed_version: " + *c.expected + "\n");
  } else {
    EXPECT_EQ(log, "");
  }
}

// The dict and plist elements stay open in these cases, and the version is found all the same.
const std::string kPlistHead = "<?xml version=\"1.0\"?>\n<plist><dict>\n";

// The marker counts only when a readable plist yields no closed string after the key. An empty
// element is still an answer, and a missing or binary plist gives no version even with a marker
// present.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAppVersion,
    ::testing::Values(
        VersionCase{
            "Blanks",
            kPlistHead + "<key>CFBundleShortVersionString</key>\n\t<string>  1.4.2 \n</string>",
            "9.9.9", "1.4.2", false},
        VersionCase{"EmptyElementIgnoresMarker",
                    kPlistHead + "<key>CFBundleShortVersionString</key><string></string>", "9.9.9",
                    "", false},
        VersionCase{"NoKeyUsesMarker", kPlistHead + "<key>CFBundleName</key><string>T</string>",
                    "2.0.1\n", "2.0.1", true},
        VersionCase{"MarkerOnlyWhiteSpace", kPlistHead, " \n\t", std::nullopt, false},
        VersionCase{"NoMarkerNoKey", kPlistHead, std::nullopt, std::nullopt, false},
        VersionCase{"NoPlistIgnoresMarker", std::nullopt, "3.0", std::nullopt, false},
        VersionCase{"BinaryPlistIgnoresMarker", std::string("bplist00\xff\xfe\x01", 10), "3.0",
                    std::nullopt, false},
        // The search is not bounded by the key's own entry.
        VersionCase{"NextStringAnywhere",
                    kPlistHead + "<key>CFBundleShortVersionString</key><integer>3</integer>"
                                 "<key>X</key><string>later</string>",
                    std::nullopt, "later", false},
        VersionCase{"UnclosedString",
                    kPlistHead + "<key>CFBundleShortVersionString</key><string>1.0", "4.0", "4.0",
                    true},
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        VersionCase{"UnicodeSpace",
                    kPlistHead + "<key>CFBundleShortVersionString</key><string>\u00a01.2\u3000"
                                 "</string>",
                    std::nullopt, "1.2", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class AppStatusTest : public ::testing::Test {
 protected:
  TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  // Members are built in the order of declaration, so dir, sink and exit_handle must stay above
  // ctx, which is made from them.
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
};

TEST_F(AppStatusTest, NotInstalled) {
  auto s = app_status(ctx, "torvane");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s).dump(), R"({"installed":false,"path":null,"version":null})");
}

TEST_F(AppStatusTest, InstalledWithVersion) {
  write_file(ctx.applications_dir / "Brisnel.app/Contents/Info.plist",
             "<key>CFBundleShortVersionString</key><string>0.9.1</string>");
  auto s = app_status(ctx, "brisnel");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s), (Json{{"installed", true},
                               {"path", (ctx.applications_dir / "Brisnel.app").string()},
                               {"version", "0.9.1"}}));
}

// Being present is enough for installed; a plain file has no plist inside it to read a version
// from.
TEST_F(AppStatusTest, PlainFileCountsAsInstalledWithoutVersion) {
  write_file(ctx.applications_dir / "Quilmet.app", "not a folder");
  auto s = app_status(ctx, "quilmet");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->installed);
  EXPECT_FALSE(s->version);
}

TEST_F(AppStatusTest, DanglingLinkIsNotInstalled) {
  // The link itself exists but its target does not, so this fails if the check stops following
  // links.
  std::filesystem::create_symlink(dir / "nowhere", ctx.applications_dir / "Torvane.app");
  EXPECT_FALSE(app_status(ctx, "torvane")->installed);
}

TEST_F(AppStatusTest, UnknownIdFails) {
  EXPECT_EQ(app_status(ctx, "launcher").error(), "Unknown app_id: launcher");
}

TEST_F(AppStatusTest, PathTextIsLossyUtf8) {
  // The literal is split because the c after \xff is a hex digit and would be read as part of the
  // escape.
  ctx.applications_dir = dir /
                         "Appl\xff"
                         "cations";
  std::filesystem::create_directories(ctx.applications_dir / "Torvane.app");
  auto s = app_status(ctx, "torvane");
  ASSERT_TRUE(s && s->path);
  EXPECT_NE(s->path->find("Appl\uFFFDcations/Torvane.app"), std::string::npos);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(lossy_utf8("a\xF0\x9F\x98"
                       "b"),
            "a\uFFFD"
            "b");                                               // truncated 4-byte sequence
  // C0 can never start a sequence and AF cannot stand alone, so each byte is replaced separately.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");            // overlong lead
  // After ED only 80 to 9F may follow, so A0 does not continue it and three single bytes are left.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // F4 90 80 80 would decode to U+110000, one past the last code point.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace meridane
