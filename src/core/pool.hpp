#pragma once
// Where commands run: short ones on a small pool of workers, long ones each on a thread of its own.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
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
  Post poster() {
    // The threads share the count with this object rather than borrow it: one that is still
    // leaving when join() returns must not touch a destroyed mutex.
    return [state = state_](std::function<void()> task) {
      {
        std::lock_guard lock(state->mutex);
        ++state->running;
      }
      try {
        std::thread([state, task = std::move(task)]() mutable {
          task();
          task = nullptr;  // what the task holds goes before join() can return
          std::lock_guard lock(state->mutex);
          --state->running;
          state->idle.notify_all();
        }).detach();
      } catch (...) {
        std::lock_guard lock(state->mutex);
        --state->running;
        throw;
      }
    };
  }
  // Waits for every task started. Not used on the way out of the application either.
  void join() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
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
