/*
 * Stores the flag under the mutex that waiters hold while testing it, so no wake-up falls between
 * test and sleep.
 */
#include "account/cancel_flag.h"

namespace vantor::account {

void CancelFlag::set() noexcept {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    set_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool CancelFlag::wait_for(std::chrono::nanoseconds limit) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, limit, [this] { return set_.load(std::memory_order_acquire); });
}

}  // namespace vantor::account
