#include "app/session/callback_guard.h"

namespace vantor::app {

void CallbackGuard::run(const std::function<void()>& callback) noexcept {
  try {
    callback();
  } catch (...) {
    callback_error(std::current_exception());
  }
}

void CallbackGuard::callback_error(const std::exception_ptr& error) noexcept {
  const bool has_log = log_ && log_->has_log();
  if (has_log) log_->exception("gui_callback_error", error);
  try {
    interaction_.error(CALLBACK_ERROR_TITLE, has_log ? CALLBACK_ERROR_LOGGED : CALLBACK_ERROR_NO_LOG);
  } catch (...) {
  }
}

std::function<void()> CallbackGuard::wrap(std::function<void()> callback) {
  return [this, callback = std::move(callback)] { run(callback); };
}

}  // namespace vantor::app
