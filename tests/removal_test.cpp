// Uninstalling one app, sweeping leftovers and removing the whole suite.

#include "suite/removal.hpp"

#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/lock.hpp"
#include "product/catalogue.hpp"
#include "product/stage.hpp"
#include "support/modes_bind.hpp"
#include "support/recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/unremovable.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Every path under `root`, relative to it, so that a test can say exactly what is left.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

class RemovalTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::RecordingSink sink;
  test::RecordingExit exit_handle;
  Context ctx = test::make_context(dir.path(), sink, exit_handle);
  const fs::path home = *ctx.home_dir;

  fs::path bundle(std::string_view id) { return ctx.applications_dir / *get_app_folder_name(id); }
  void install(std::string_view id) { test::write_file(bundle(id) / "Contents/Info.plist", "x"); }
  // Every data folder of the app with a file inside, and its preferences file.
  void add_data(std::string_view id) {
    const DataFolderSet data = app_data_folders(id);
    for (const auto& f : data.folders) test::write_file(home / f / "data", "d");
    test::write_file(home / *data.preferences_file, "p");
  }
  Args id_args(std::string id) {
    Args a;
    a.set("appId", std::move(id));
    return a;
  }
};

TEST_F(RemovalTest, UninstallRemovesBundleThenData) {
  install("brisnel");
  // Only some folders exist; the rest are skipped without complaint.
  test::write_file(home / "Library/Caches/com.brisnel.app/c", "c");
  test::write_file(home / "Library/WebKit/com.brisnel.app/w", "w");
  test::write_file(home / "Library/Preferences/com.brisnel.app.plist", "p");
  // Neither another app's data nor the folders only the full removal knows are touched.
  test::write_file(home / "Library/Caches/Torvane/t", "t");
  test::write_file(home / "Library/Application Support/com.brisnel.app/s", "s");
  install("torvane");

  auto done = uninstall_app(ctx, id_args("brisnel"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  EXPECT_FALSE(path_exists(bundle("brisnel")));
  EXPECT_TRUE(path_exists(bundle("torvane")));
  EXPECT_EQ(tree(home / "Library"),
            (std::set<std::string>{"Application Support", "Application Support/com.brisnel.app",
                                   "Application Support/com.brisnel.app/s", "Caches",
                                   "Caches/Torvane", "Caches/Torvane/t", "Preferences", "WebKit"}));
}

TEST_F(RemovalTest, UninstallQuilmetLeavesHomeAlone) {
  install("quilmet");
  add_data("brisnel");
  add_data("torvane");
  test::write_file(home / "Library/Application Support/Quilmet/q", "q");
  const auto before = tree(home);

  ASSERT_TRUE(uninstall_app(ctx, id_args("quilmet")));
  EXPECT_FALSE(path_exists(bundle("quilmet")));
  EXPECT_EQ(tree(home), before);
}

TEST_F(RemovalTest, UninstallFailures) {
  add_data("torvane");
  const auto before = tree(home);
  EXPECT_EQ(uninstall_app(ctx, id_args("torvane")).error(), "Application non trouvée.");
  EXPECT_EQ(uninstall_app(ctx, id_args("launcher")).error(), "Unknown app_id: launcher");
  EXPECT_EQ(uninstall_app(ctx, id_args(" torvane")).error(), "Unknown app_id:  torvane");
  EXPECT_EQ(tree(home), before);

  install("torvane");
  test::Unremovable stuck(bundle("torvane") / "Contents");
  if (!stuck.active()) GTEST_SKIP() << "no way to make a folder unremovable here";
  auto done = uninstall_app(ctx, id_args("torvane"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Échec de la suppression: ")) << done.error();
  EXPECT_GT(done.error().size(), std::string("Échec de la suppression: ").size());
  EXPECT_EQ(tree(home), before);  // data stays when the bundle could not go
}

// While an operation holds an app, neither removal touches anything: both answer with the one
// message, and the full removal does not end the launcher.
TEST_F(RemovalTest, BusyAppIsRefused) {
  for (std::string_view id : {"brisnel", "torvane", "quilmet"}) install(id);
  add_data("torvane");
  auto held = OperationLock::take(app_lock_file(ctx.applications_dir, "Quilmet.app"));
  ASSERT_TRUE(held);
  const auto apps_before = tree(ctx.applications_dir), home_before = tree(home);
  EXPECT_EQ(uninstall_app(ctx, id_args("quilmet")).error(),
            "Une opération est en cours pour cette app.");
  EXPECT_EQ(nuclear_uninstall(ctx, Args{}).error(), "Une opération est en cours pour cette app.");
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{});
  EXPECT_EQ(tree(ctx.applications_dir), apps_before);
  EXPECT_EQ(tree(home), home_before);
  ASSERT_TRUE(uninstall_app(ctx, id_args("torvane")));  // other apps are free
}

// An update cut between the two renames of a swap without exchange: the bundle path is empty and
// the old copy waits in the staging folder. The app is not gone: the sweep keeps its data, and
// uninstalling it removes the kept copy and the data.
TEST_F(RemovalTest, CopyKeptAsideByAnInterruptedSwap) {
  const fs::path staging = ctx.applications_dir / (staging_prefix("Torvane.app") + "Zq9Lm2");
  test::write_file(staging / "Torvane.app.previous/Contents/Info.plist", "old");
  test::write_file(staging / "Torvane.app/Contents/Info.plist", "new");
  add_data("torvane");
  const auto home_before = tree(home);
  ASSERT_TRUE(cleanup_residual_data(ctx, Args{}));
  EXPECT_EQ(tree(home), home_before);

  ASSERT_TRUE(uninstall_app(ctx, id_args("torvane")));
  EXPECT_EQ(tree(ctx.applications_dir), std::set<std::string>{});
  for (const auto& f : app_data_folders("torvane").folders) EXPECT_FALSE(path_exists(home / f));
  EXPECT_EQ(uninstall_app(ctx, id_args("torvane")).error(), "Application non trouvée.");
}

// A stage an earlier attempt left, whose old copy shuts its owner out (a folder of mode 000 with
// files inside, a read-only one), is swept all the same by the next operation of either kind, as
// it must be for a user without root's reach. A link in it goes as a link: the folder it points
// to keeps its content and its mode.
TEST_F(RemovalTest, StageThatShutsItsOwnerOutIsSwept) {
  const fs::path elsewhere = dir / "elsewhere";
  test::write_file(elsewhere / "precious", "keep");
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    StageKind kind;
    std::function<void()> next_operation;
  };
  const Case cases[] = {
      {"an uninstall", StageKind::Install,
       [&] { EXPECT_TRUE(uninstall_app(ctx, id_args("torvane"))); }},
      {"the launcher's next update", StageKind::Update,
       [&] {
         EXPECT_EQ(sweep_staging(ctx.applications_dir, "Torvane.app", StageKind::Update), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("torvane");
    const fs::path old_copy =
        ctx.applications_dir / (staging_prefix("Torvane.app", c.kind) + "Sh0t00") / "Torvane.app";
    test::write_file(old_copy / "Contents/Shut/inside/file", "old");
    test::write_file(old_copy / "Contents/ReadOnly/file", "old");
    fs::create_directory_symlink(elsewhere, old_copy / "Contents/Elsewhere");
    fs::permissions(old_copy / "Contents/Shut", fs::perms::none);
    fs::permissions(old_copy / "Contents/ReadOnly", fs::perms::owner_read | fs::perms::owner_exec);
    {
      const test::ModesBind binding;
      ASSERT_TRUE(binding.active()) << "root's reach past the modes could not be set aside";
      c.next_operation();
    }
    EXPECT_FALSE(entry_exists(old_copy.parent_path()));
  }
  EXPECT_EQ(tree(elsewhere), std::set<std::string>{"precious"});
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms::owner_read | fs::perms::owner_exec);
}

TEST_F(RemovalTest, UninstallWithoutHomeStillRemovesTheBundle) {
  install("torvane");
  add_data("torvane");
  const auto before = tree(home);
  ctx.home_dir.reset();
  ASSERT_TRUE(uninstall_app(ctx, id_args("torvane")));
  EXPECT_FALSE(path_exists(bundle("torvane")));
  EXPECT_EQ(tree(home), before);
}

TEST_F(RemovalTest, LinksAreRemovedNotFollowed) {
  const fs::path elsewhere = dir / "elsewhere";
  test::write_file(elsewhere / "precious", "keep");
  fs::create_directories(home / "Library/Caches");
  fs::create_directories(home / "Library/Preferences");
  fs::create_directory_symlink(elsewhere, home / "Library/Caches/Torvane");
  fs::create_symlink(elsewhere / "precious", home / "Library/Preferences/com.torvane.app.plist");
  fs::create_directory_symlink(elsewhere, bundle("torvane"));

  ASSERT_TRUE(uninstall_app(ctx, id_args("torvane")));
  EXPECT_FALSE(fs::symlink_status(bundle("torvane")).type() != fs::file_type::not_found);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "Library/Caches/Torvane")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "Library/Preferences/com.torvane.app.plist")));
  EXPECT_EQ(tree(elsewhere), std::set<std::string>{"precious"});
  EXPECT_EQ(read_whole_file(elsewhere / "precious").value_or(""), "keep");
}

TEST_F(RemovalTest, UnremovableFolderIsSkipped) {
  add_data("brisnel");
  // The first folder in removal order cannot go; every later one still does.
  test::Unremovable stuck(home / "Library/Application Support/Brisnel");
  if (!stuck.active()) GTEST_SKIP() << "no way to make a folder unremovable here";
  cleanup_app_data(ctx, "brisnel");
  for (const auto& f : app_data_folders("brisnel").folders) {
    EXPECT_EQ(path_exists(home / f), f == "Library/Application Support/Brisnel") << f;
  }
  EXPECT_FALSE(path_exists(home / "Library/Preferences/com.brisnel.app.plist"));
}

TEST_F(RemovalTest, ResidualSweepCounts) {
  struct Case {
    const char* name;
    std::vector<std::string_view> installed;
    bool with_data;
    bool with_home;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"BothPresent", {"brisnel", "torvane"}, true, true, 0},
      {"TorvaneGone", {"brisnel", "quilmet"}, true, true, 1},
      {"BothGoneNoData", {}, false, true, 2},
      {"BothGone", {}, true, true, 2},
      {"NoHome", {"torvane"}, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir case_dir;
    Context case_ctx = test::make_context(case_dir.path(), sink, exit_handle);
    for (auto id : c.installed) {
      test::write_file(case_ctx.applications_dir / *get_app_folder_name(id) / "x", "x");
    }
    for (std::string_view id : {"brisnel", "torvane"}) {
      if (c.with_data) {
        for (const auto& f : app_data_folders(id).folders)
          test::write_file(*case_ctx.home_dir / f / "d", "d");
      }
    }
    if (!c.with_home) case_ctx.home_dir.reset();

    auto count = cleanup_residual_data(case_ctx, Args{});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, Json(c.count));
    for (std::string_view id : {"brisnel", "torvane"}) {
      const bool installed =
          std::find(c.installed.begin(), c.installed.end(), id) != c.installed.end();
      const bool kept = c.with_data && (installed || !c.with_home);
      for (const auto& f : app_data_folders(id).folders) {
        EXPECT_EQ(path_exists(case_dir / "home" / f), kept) << id << " " << f;
      }
    }
  }
}

// The order of removals is read from the kernel's own record of deletions in the watched folders.
class DeletionWatch {
 public:
  explicit DeletionWatch(const std::vector<fs::path>& folders)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& f : folders) {
      const int wd = ::inotify_add_watch(fd_, f.c_str(), IN_DELETE);
      if (wd >= 0) folders_[wd] = f;
    }
  }
  ~DeletionWatch() { ::close(fd_); }
  // Paths deleted directly inside the watched folders, in the order they went.
  std::vector<std::string> deleted() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        out.push_back((folders_[ev->wd] / ev->name).string());
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
  std::map<int, fs::path> folders_;
};

TEST_F(RemovalTest, NuclearRemovesInOrderThenExits) {
  std::vector<fs::path> expected;
  for (std::string_view id : {"brisnel", "torvane", "quilmet"}) {
    expected.push_back(bundle(id));
    // A staging folder of an interrupted install holds a whole copy: it goes with its bundle.
    if (id == "torvane") expected.push_back(ctx.applications_dir / ".Torvane.app.install-Qx81zT");
  }
  for (auto f : launcher_identity::kHomeFolders) expected.push_back(home / f);
  for (auto f : {"Library/Application Support/com.brisnel.app",
                 "Library/Application Support/com.torvane.app"}) {
    expected.push_back(home / f);
  }
  for (auto f : launcher_identity::kBundleFolders) expected.push_back(ctx.applications_dir / f);
  std::vector<fs::path> parents;
  for (const auto& p : expected) {
    test::write_file(p / "inside/file", "x");
    parents.push_back(p.parent_path());
  }
  // Other suite data is not the full removal's business.
  add_data("torvane");
  const auto torvane_data = tree(home / "Library/Caches/Torvane");

  DeletionWatch watch(parents);
  auto done = nuclear_uninstall(ctx, Args{});
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Json(nullptr));
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{0});

  std::vector<std::string> expected_text;
  for (const auto& p : expected) expected_text.push_back(p.string());
  // The apps' lock files go last, as the locks are let go.
  std::vector<std::string> deleted = watch.deleted();
  std::erase_if(deleted, [](const std::string& p) { return p.ends_with(".app.lock"); });
  EXPECT_EQ(deleted, expected_text);
  EXPECT_EQ(fs::directory_iterator(ctx.applications_dir), fs::directory_iterator());
  EXPECT_EQ(tree(home / "Library/Caches/Torvane"), torvane_data);
  EXPECT_TRUE(path_exists(home / "Library/Preferences/com.torvane.app.plist"));
}

TEST_F(RemovalTest, NuclearWithNothingInstalledStillExits) {
  test::write_file(home / "Library/Logs/Meridane Launcher/launcher.log", "l");
  test::write_file(home / "Library/Application Support/com.torvane.app/s", "s");
  // A launcher folder that cannot go does not stop the ones after it.
  test::write_file(home / "Library/Caches/com.meridane.launcher/c", "c");
  test::Unremovable stuck(home / "Library/Caches/com.meridane.launcher");

  ASSERT_TRUE(nuclear_uninstall(ctx, Args{}));
  EXPECT_EQ(exit_handle.codes(), std::vector<int>{0});
  EXPECT_FALSE(path_exists(home / "Library/Logs/Meridane Launcher"));
  EXPECT_FALSE(path_exists(home / "Library/Application Support/com.torvane.app"));
  EXPECT_EQ(path_exists(home / "Library/Caches/com.meridane.launcher"), stuck.active());
}

TEST(RemovalInvoke, NuclearPrintsExit) {
  test::TempDir dir;
  const auto apps = dir / "Applications";
  test::write_file(apps / "Meridane Launcher.app/Contents/MacOS/meridane-launcher", "x");
  test::write_file(dir / "home/Library/WebKit/com.meridane.launcher/w", "w");
  const std::string cmd = "HOME='" + (dir / "home").string() +
                          "' '" MERIDANE_INVOKE_PATH "' --applications-dir '" + apps.string() +
                          "' nuclear_uninstall 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 256> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(out, "exit 0\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(tree(dir / "home"), (std::set<std::string>{"Library", "Library/WebKit"}));
  EXPECT_EQ(tree(apps), std::set<std::string>{});
}

}  // namespace
}  // namespace meridane
