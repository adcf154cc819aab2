#pragma once
// Requests to stop a running download, by its subject: an app id, or "launcher". The user asks
// from the page on one thread while the download runs on another; the download looks at its
// flag between pieces of body and while it waits for them.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace meridane {

class Cancellations {
 public:
  // What one download watches. Dropping it ends the watch: a later request finds nothing running.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

    bool requested() const { return flag_ && flag_->load(std::memory_order_relaxed); }

   private:
    friend class Cancellations;
    Watch(std::shared_ptr<Cancellations> owner, std::string id,
          std::shared_ptr<std::atomic<bool>> flag)
        : owner_(std::move(owner)), id_(std::move(id)), flag_(std::move(flag)) {}

    std::shared_ptr<Cancellations> owner_;
    std::string id_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  // Starts watching for a stop of `id`'s download. Requests made before it do not count: a stop
  // asked for an install that had already ended must not stop the next one.
  static Watch watch(const std::shared_ptr<Cancellations>& self, std::string id);

  // Asks the download running for `id` to stop; false when none is running.
  bool request(std::string_view id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> running_;
};

}  // namespace meridane
