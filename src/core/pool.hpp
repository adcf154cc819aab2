#pragma once
// Where commands run: short ones on a small pool of workers, long ones each on a thread of its own.

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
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
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  // On the way out of the application nothing waits for a download still running: the threads
  // left go on their own.
  ~TaskThreads() {
    std::lock_guard lock(state_->mutex);
    // The entries stay: a thread still running marks its own when it ends.
    for (Entry& e : state_->threads) {
      if (e.thread.joinable()) e.thread.detach();
    }
  }

  Post poster() {
    // The threads share the list with this object rather than borrow it: one that is still
    // leaving when the object goes must not touch a destroyed mutex.
    return [state = state_](std::function<void()> task) {
      std::list<std::thread> done;
      {
        std::lock_guard lock(state->mutex);
        reap(*state, done);
        auto entry = state->threads.emplace(state->threads.end());
        try {
          // The thread marks its entry under the lock, so not before the entry holds it.
          entry->thread = std::thread([state, entry, task = std::move(task)]() mutable {
            task();
            task = nullptr;  // what the task holds goes before join() can return
            std::lock_guard marking(state->mutex);
            entry->done = true;
            state->idle.notify_all();
          });
        } catch (...) {
          state->threads.erase(entry);
          throw;
        }
      }
      // Their tasks have ended: joining them only waits for the threads' own exit.
      for (std::thread& t : done) t.join();
    };
  }

  // Waits for every task started and for its thread to end, thread-local clean-up included: a
  // process that exits after this has nothing of theirs still running. Not used on the way out
  // of the application.
  void join() {
    std::list<std::thread> done;
    {
      std::unique_lock lock(state_->mutex);
      state_->idle.wait(lock, [this] {
        return std::ranges::all_of(state_->threads, [](const Entry& e) { return e.done; });
      });
      reap(*state_, done);
    }
    for (std::thread& t : done) t.join();
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::list<Entry> threads;
  };

  // Moves the threads whose tasks have ended out of the list, to be joined without the lock.
  static void reap(State& state, std::list<std::thread>& done) {
    for (auto it = state.threads.begin(); it != state.threads.end();) {
      if (it->done) {
        done.push_back(std::move(it->thread));
        it = state.threads.erase(it);
      } else {
        ++it;
      }
    }
  }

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
