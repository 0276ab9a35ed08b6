// An event flag that one thread sets and another polls or waits on with a
// time limit. Used to stop an upload from the window's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantor::account {

class CancelFlag {
 public:
  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  // Sets the flag and wakes every waiter. Any thread; never fails.
  void set() noexcept;
  // Whether the flag is set. Any thread; never blocks.
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  // Waits until the flag is set or `limit` has passed; returns is_set().
  bool wait_for(std::chrono::nanoseconds limit) const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace vantor::account
