// The macOS tool stand-ins this Linux host runs in place of `open` and `xattr`.

#include <sys/xattr.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both output streams are captured for the callers to compare. A failed launch is recorded with
// EXPECT, since ASSERT needs a void function, and a default outcome is returned in place of the
// absent one.
ProcessOutcome shim(const std::string& tool, std::vector<std::string> args) {
  auto outcome = system_process_runner().run({(test::shims_dir() / tool).string(), std::move(args),
                                              Stdio::Null, Stdio::Capture, Stdio::Capture});
  EXPECT_TRUE(outcome) << tool;
  return outcome.value_or(ProcessOutcome{});
}

TEST(MacosShims, OpenStartsTheBundleExecutable) {
  test::TempDir dir;
  const fs::path marker = dir / "started";
  // Without Info.plist the executable is named after the bundle.
  const fs::path app = dir / "My App.app";
  // Written aside and moved into place, so that the marker never shows up half written.
  const std::string quoted = test::shell_quote(marker.string());
  // The suffix sits right against the quoted path, so the shell joins the two into one word even
  // when the path holds spaces.
  test::write_file(
      app / "Contents/MacOS/My App",
      "#!/bin/sh\necho \"$PWD\" > " + quoted + ".part && mv " + quoted + ".part " + quoted + "\n");
  fs::permissions(app / "Contents/MacOS/My App", fs::perms::owner_all);

  // With the trailing slash, the name must still come out as "My App" from "My App.app/".
  const ProcessOutcome opened = shim("open", {app.string() + "/"});
  EXPECT_TRUE(opened.success) << opened.err;
  // Success from open is not taken to mean that the script has finished, so the marker is waited
  // for.
  test::eventually([&] { return path_exists(marker); });
  // The app must start in the root folder, not in the test's own; echo adds the line break.
  EXPECT_EQ(read_whole_file(marker).value_or(""), "/\n");

  const ProcessOutcome missing = shim("open", {(dir / "Gone.app").string()});
  EXPECT_EQ(missing.status, "exit status: 1");
  EXPECT_EQ(missing.err, "The file " + (dir / "Gone.app").string() + " does not exist.\n");

  // Info.plist names an executable that is not there.
  test::write_file(app / "Contents/Info.plist",
                   "<dict><key>CFBundleExecutable</key>\n<string>other</string></dict>");
  // "My App" is still in place, so a failure here shows that the name in Info.plist wins, with no
  // fallback to the bundle's.
  EXPECT_EQ(shim("open", {app.string()}).status, "exit status: 1");
}

TEST(MacosShims, XattrClearsTheWholeTreeOnly) {
  test::TempDir dir;
  const fs::path app = dir / "Torvane.app";
  const fs::path outside = dir / "outside";
  test::write_file(app / "Contents/MacOS/Torvane", "x");
  test::write_file(outside / "keep", "k");
  // Clearing that followed this link would strip outside/keep as well.
  fs::create_directory_symlink(outside, app / "Contents/link");
  for (const fs::path& p : {app, app / "Contents/MacOS/Torvane", outside / "keep"}) {
    // Linux keeps attributes set by ordinary users under "user."; 4 is the length of "0081"
    // without its terminator.
    if (::setxattr(p.c_str(), "user.com.apple.quarantine", "0081", 4, 0) != 0)
      GTEST_SKIP() << "no user attributes on this file system";
  }

  const ProcessOutcome cleared = shim("xattr", {"-cr", app.string()});
  EXPECT_TRUE(cleared.success) << cleared.err;
  char buf[256];
  // listxattr returns the bytes taken by the names: 0 means none are left, and an error, -1, fails
  // this check and the one for outside/keep too.
  EXPECT_EQ(::listxattr(app.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(::listxattr((app / "Contents/MacOS/Torvane").c_str(), buf, sizeof buf), 0);
  EXPECT_GT(::listxattr((outside / "keep").c_str(), buf, sizeof buf), 0);

  const ProcessOutcome missing = shim("xattr", {"-cr", (dir / "Gone.app").string()});
  EXPECT_EQ(missing.status, "exit status: 1");
  EXPECT_EQ(missing.err, "xattr: No such file: " + (dir / "Gone.app").string() + "\n");
}

}  // namespace
}  // namespace meridane
