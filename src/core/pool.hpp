#pragma once
// Where commands run: short ones on a small pool of workers, long ones each on a thread of its own.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "core/command.hpp"
#include "core/router.hpp"

namespace meridane {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads) {}
  Post poster() {
    return [this](std::function<void()> task) { asio::post(pool_, std::move(task)); };
  }
  // Waits for the tasks in flight. Not used on the way out of the application, which must not
  // wait for a download still running.
  void join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

// One thread per task. A long command holds its thread for as long as it waits, so a bounded pool
// would let three installs and a launcher update hold back everything queued behind them; their
// number is bounded by what the user starts instead.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  Post poster() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        ++running_;
      }
      try {
        std::thread([this, task = std::move(task)] {
          task();
          std::unique_lock lock(mutex_);
          --running_;
          // Wakes join() only once this thread has let go of everything, so that the object
          // may be destroyed as soon as join() returns.
          std::notify_all_at_thread_exit(idle_, std::move(lock));
        }).detach();
      } catch (...) {
        std::lock_guard lock(mutex_);
        --running_;
        throw;
      }
    };
  }
  // Waits for every task started. Not used on the way out of the application either.
  void join() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// The runtime the window and the headless runner both build: four workers for short commands,
// which are never queued behind a long one, and a thread for each long command.
class CommandRuntime {
 public:
  Router router(const Context& ctx, std::span<const Command> table) {
    return Router(ctx, table, workers_.poster(), long_tasks_.poster());
  }
  void join() {
    long_tasks_.join();
    workers_.join();
  }

 private:
  WorkerPool workers_{4};
  TaskThreads long_tasks_;
};

}  // namespace meridane
