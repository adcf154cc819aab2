// The operation lock waited for with a bound: what the launchers' shared serial relies on.

#include "core/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "support/temp_dir.hpp"

namespace meridane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OperationLockWithin, WaitsForTheHolderButNotPastTheBound) {
  test::TempDir dir;
  const fs::path file = dir / "serial.lock";
  {
    auto holder = OperationLock::take(file);
    ASSERT_TRUE(holder);
    const auto start = Clock::now();
    const auto refused = OperationLock::take_within(file, 150ms);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().busy);
    EXPECT_GE(Clock::now() - start, 150ms);
  }
  EXPECT_FALSE(entry_exists(file));

  std::optional<OperationLock> holder;
  holder.emplace(OperationLock::take(file).value());
  std::jthread release([&] {
    std::this_thread::sleep_for(100ms);
    holder.reset();
  });
  const auto waited = OperationLock::take_within(file, 30s);
  ASSERT_TRUE(waited) << waited.error().text;
  // What it holds is the file now at the name, not the one its holder removed.
  EXPECT_TRUE(entry_exists(file));
  EXPECT_FALSE(OperationLock::take(file));
}

// Only a regular file of its own is a lock; anything else planted at the name fails at once
// rather than being waited on, and is left as it was.
TEST(OperationLockWithin, RefusesWhatIsNotARegularFileWithoutWaiting) {
  test::TempDir dir;
  test::write_file(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    const auto taken = OperationLock::take_within(dir / name, 10s);
    ASSERT_FALSE(taken);
    EXPECT_FALSE(taken.error().busy);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_whole_file(dir / "target").value_or(""), "kept");
}

// Holders remove the file as they let go, and waiters open it meanwhile: however they interleave,
// no two ever hold it at once.
TEST(OperationLockWithin, NeverHeldTwiceWhileHoldersComeAndGo) {
  test::TempDir dir;
  const fs::path file = dir / "serial.lock";
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0}, failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          auto held = OperationLock::take_within(file, 30s);
          if (!held) {
            ++failures;
            continue;
          }
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(entry_exists(file));
}

}  // namespace
}  // namespace meridane
