// The error handler for callbacks of the window program.
//
// Every slot, menu entry, timer and idle callback runs through run(): an
// error that escapes it is written to the diagnostics log (kind
// `gui_callback_error`) when there is one and reported in the "Ett fel
// uppstod" box, and the program goes on. GUI thread only.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "app/base/log_sink.h"
#include "app/session/interaction.h"

namespace vantor::app {

inline constexpr const char* CALLBACK_ERROR_TITLE = "Ett fel uppstod";
inline constexpr const char* CALLBACK_ERROR_LOGGED =
    "Felet har loggats lokalt. Spara ett felsökningspaket via menyn ⋯.";
inline constexpr const char* CALLBACK_ERROR_NO_LOG =
    "Ett fel uppstod. Felloggen är inte tillgänglig i denna körning.";

class CallbackGuard {
 public:
  CallbackGuard(std::shared_ptr<LogSink> log, Interaction& interaction)
      : log_(std::move(log)), interaction_(interaction) {}

  // Runs `callback`; an error that escapes it goes to callback_error().
  // Never throws.
  void run(const std::function<void()>& callback) noexcept;

  // Logs `error` and shows the box. Never throws (a box that cannot be shown
  // is given up).
  void callback_error(const std::exception_ptr& error) noexcept;

  // Wraps `callback` so that it runs through this guard.
  std::function<void()> wrap(std::function<void()> callback);

 private:
  std::shared_ptr<LogSink> log_;
  Interaction& interaction_;
};

}  // namespace vantor::app
