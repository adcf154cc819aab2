// Launching an installed app and resetting Launch Services, with fake tools on PATH.

#include "suite/launch.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

Args app_args(std::string_view key, std::string value) {
  Args args;
  args.set(key, std::move(value));
  return args;
}

class LaunchTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  test::FakeTools tools{dir / "bin"};

  // The fake `open` returns before anyone waits for it, so its calls show up a little later. A
  // launch of Quilmet afterwards marks the end: once its call is in, every call started before it
  // had as long to arrive, so what is missing then was never made. Sorted, since detached fakes
  // may log in either order. Needs `open` on PATH.
  Calls calls_once_settled() {
    std::filesystem::create_directories(ctx.applications_dir / "Quilmet.app");
    const std::string marker = "open " + (ctx.applications_dir / "Quilmet.app").string();
    EXPECT_TRUE(launch_app(ctx, app_args("appId", "quilmet")).has_value());
    EXPECT_TRUE(
        test::eventually([&] { return std::ranges::count(tools.calls(), marker) == 1; }, 10s));
    Calls calls = tools.calls();
    std::erase(calls, marker);
    std::ranges::sort(calls);
    return calls;
  }
};

TEST_F(LaunchTest, OpensTheBundle) {
  tools.add("open", "exit 1");  // the outcome of `open` itself is never read
  test::PathGuard path({tools.dir()});
  std::filesystem::create_directories(ctx.applications_dir / "Torvane.app");

  auto launched = launch_app(ctx, app_args("appId", "torvane"));
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(*launched, Json(nullptr));
  const std::string opened = "open " + (ctx.applications_dir / "Torvane.app").string();
  // Detached fakes may log in either order: this call first, then nothing else.
  ASSERT_TRUE(
      test::eventually([&] { return std::ranges::count(tools.calls(), opened) == 1; }, 10s));
  EXPECT_EQ(calls_once_settled(), Calls{opened});
}

TEST_F(LaunchTest, RefusesWithoutStartingAnything) {
  tools.add("open");
  test::PathGuard path({tools.dir()});
  EXPECT_EQ(launch_app(ctx, app_args("appId", "Torvane")).error(), "Unknown app_id: Torvane");
  EXPECT_EQ(launch_app(ctx, app_args("appId", "launcher")).error(), "Unknown app_id: launcher");
  EXPECT_EQ(launch_app(ctx, app_args("appId", "quilmet")).error(),
            "Application non trouvée à : " + (ctx.applications_dir / "Quilmet.app").string());
  // A link to nothing is not an installed app.
  std::filesystem::create_symlink(dir / "gone", ctx.applications_dir / "Brisnel.app");
  EXPECT_EQ(launch_app(ctx, app_args("appId", "brisnel")).error(),
            "Application non trouvée à : " + (ctx.applications_dir / "Brisnel.app").string());
  EXPECT_EQ(calls_once_settled(), Calls{});
}

TEST_F(LaunchTest, OpenMissingFromPath) {
  test::PathGuard path({tools.dir()}, /*keep_rest=*/false);
  std::filesystem::create_directories(ctx.applications_dir / "Quilmet.app");
  EXPECT_EQ(launch_app(ctx, app_args("appId", "quilmet")).error(),
            "Impossible de lancer l'app: No such file or directory");
}

// With the project's `open` stand-in, the bundle's executable really starts.
TEST_F(LaunchTest, StandInOpenStartsTheExecutable) {
  test::PathGuard path({test::shims_dir()});
  const auto bundle = ctx.applications_dir / "Torvane.app";
  test::write_file(bundle / "Contents/Info.plist",
                   "<plist><dict>\n  <key>CFBundleExecutable</key>\n  <string>torvane-bin</string>"
                   "\n</dict></plist>\n");
  const auto marker = dir / "started";
  // Written aside and moved into place, so that the marker never shows up half written.
  const std::string quoted = test::shell_quote(marker.string());
  test::write_file(
      bundle / "Contents/MacOS/torvane-bin",
      "#!/bin/sh\necho \"$0\" > " + quoted + ".part && mv " + quoted + ".part " + quoted + "\n");
  std::filesystem::permissions(bundle / "Contents/MacOS/torvane-bin",
                               std::filesystem::perms::owner_all);

  ASSERT_TRUE(launch_app(ctx, app_args("appId", "torvane")));
  test::eventually([&] { return path_exists(marker); });
  EXPECT_EQ(read_whole_file(marker).value_or(""),
            (bundle / "Contents/MacOS/torvane-bin").string() + "\n");
}

TEST_F(LaunchTest, ResetLaunchServices) {
  const std::string lsregister_call = "lsregister -kill -r -domain local -domain user";
  struct Case {
    const char* name;
    std::string lsregister;              // fake body; empty: no tool at the configured path
    std::optional<std::string> killall;  // fake body; nullopt: killall not on PATH at all
    std::string expected;
    Calls calls;
  };
  const std::string ok = "Launch Services réinitialisé avec succès.";
  const Case cases[] = {
      {"Success", "exit 0", "exit 0", ok, {lsregister_call, "killall Dock"}},
      {"NoDockRunning", "exit 0", "exit 1", ok, {lsregister_call, "killall Dock"}},
      {"KillallMissing", "exit 0", std::nullopt, ok, {lsregister_call}},
      {"LsregisterFails", "exit 1", "exit 0", "Échec du reset Launch Services.", {lsregister_call}},
      {"LsregisterKilled",
       "kill -9 $$",
       "exit 0",
       "Échec du reset Launch Services.",
       {lsregister_call}},
      {"LsregisterMissing", "", "exit 0", "Échec lsregister: No such file or directory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir case_dir;
    test::FakeTools case_tools(case_dir / "bin");
    ctx.lsregister_path = case_dir / "lsregister";
    if (!c.lsregister.empty()) case_tools.add_at(ctx.lsregister_path, c.lsregister);
    if (c.killall) case_tools.add("killall", *c.killall);
    test::PathGuard path({case_tools.dir()}, /*keep_rest=*/false);

    auto reset = reset_launch_services_for_app(ctx, app_args("appName", "n'importe quoi"));
    EXPECT_EQ(reset ? reset->get<std::string>() : reset.error(), c.expected);
    EXPECT_EQ(case_tools.calls(), c.calls);
  }
}

}  // namespace
}  // namespace meridane
