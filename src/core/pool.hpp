#pragma once
// The worker pool every command runs on.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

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

}  // namespace meridane
