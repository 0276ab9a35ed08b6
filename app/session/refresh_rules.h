// The enable rules of the recorder window: a pure function from the session
// state to what each control shows.
#pragma once

#include <optional>
#include <string>

#include "app/session/recorder_state.h"

namespace vantor::app {

inline constexpr const char* ACCOUNT_COLOUR_READY = "#aab8c7";
inline constexpr const char* ACCOUNT_COLOUR_MISSING = "#f7bb68";
inline constexpr const char* TEXT_SIGN_IN = "Logga in på Vantor för att börja.";
inline constexpr const char* TEXT_SET_UP_GHOST = "Ställ in ghost-kontot för att kunna starta REC.";
inline constexpr const char* TEXT_OPEN_ANALYSIS = "Öppna analys";
inline constexpr const char* TEXT_UPLOAD_RETRY = "Ladda upp / försök igen";

struct ControlStates {
  bool upload_button = false;
  bool rec = false;
  bool load = false;
  bool more = false;
  bool name_entry = false;
  bool target_entry = false;
  bool auto_pen_check = false;
  bool arm_button = false;
  bool stop = false;
  bool save = false;
  bool folder = false;
  std::string upload_text;
  std::string account_notice;
  std::string account_colour;
  // The status line's new text, when the rules overwrite it.
  std::optional<std::string> status;
  // The control of the user's next step, drawn highlighted: "rec", "stop",
  // "save" or "upload_button"; empty while an upload runs (nothing to do
  // but wait).
  std::string next_step;

  friend bool operator==(const ControlStates&, const ControlStates&) = default;
};

// True when the status line `status` reports a warning or a failure (drawn
// in amber, not in the status blue): the engine's VARNING, AVBRYT and
// AVBRUTET lines, an aborted run or pen watch, a REC that could not be
// started, a runtime too new for the system, a save that failed or found
// data-quality warnings.
bool status_warns(const std::string& status);

// What every control governed by refresh shows for `state`.
// `process_running`: a process is set and it has not exited.
ControlStates refresh_rules(const RecorderState& state, bool process_running);

}  // namespace vantor::app
