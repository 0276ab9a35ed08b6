// The window's way into the diagnostics log, shared with worker threads.
//
// Workers may outlive the window (they never keep the program alive), so
// they reach the log through this sink rather than through the Diagnostics
// object itself: when the window goes away it detaches the sink, and later
// records from a worker are dropped instead of reaching a closed or
// destroyed log. Any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <string_view>

#include "app/base/diagnostics.h"

namespace vantor::app {

class LogSink {
 public:
  explicit LogSink(Diagnostics* diagnostics) noexcept : diagnostics_(diagnostics) {}

  bool has_log() const noexcept {
    std::lock_guard lock(mutex_);
    return diagnostics_ != nullptr;
  }
  void event(std::string_view name,
             const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) noexcept {
    std::lock_guard lock(mutex_);
    if (diagnostics_) diagnostics_->event(name, fields);
  }
  void exception(std::string_view kind, const std::exception_ptr& error) noexcept {
    std::lock_guard lock(mutex_);
    if (diagnostics_) diagnostics_->exception(kind, error);
  }
  // Later records are dropped.
  void detach() noexcept {
    std::lock_guard lock(mutex_);
    diagnostics_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  Diagnostics* diagnostics_;
};

}  // namespace vantor::app
