#include "product/cancel.hpp"

namespace meridane {

Cancellations::Watch::~Watch() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  // A newer download of the same subject may have taken the slot since; it keeps it.
  if (auto it = owner_->running_.find(id_); it != owner_->running_.end() && it->second == flag_)
    owner_->running_.erase(it);
}

Cancellations::Watch Cancellations::watch(const std::shared_ptr<Cancellations>& self,
                                          std::string id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(self->mutex_);
    self->running_.insert_or_assign(id, flag);
  }
  return Watch(self, std::move(id), std::move(flag));
}

bool Cancellations::request(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(id);
  if (it == running_.end()) return false;
  it->second->store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace meridane
