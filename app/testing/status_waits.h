// What the tests wait for while an engine runs. The window shows the last of
// the engine's status lines that one poll finds waiting, so a status the
// engine replaces a moment later may never be shown: on a loaded machine (or
// under Wine, whose pipes deliver a child's lines in bursts) "ARMED" and the
// first "ALL GOOD" of the watch can arrive together, and so can the start of
// a recording and its first "ALL GOOD". The tests wait for the state the
// window is in, whichever of these texts shows it.
#pragma once

#include <string>
#include <string_view>

#include "app/engine/engine_reader.h"
#include "app/session/recorder.h"

namespace vantor::app::testing {

// The start of every status of a pen watch that the engine has taken up:
// STATUS_ARMED, and each "ALL GOOD" of the watch.
inline constexpr std::string_view kPenWatchStatus = "Bevakar fållan – spelar inte in ännu.";
static_assert(std::string_view(STATUS_ARMED).substr(0, kPenWatchStatus.size()) == kPenWatchStatus);

// The engine watches the start pen.
inline bool shows_pen_watch(const std::string& status) { return status.rfind(kPenWatchStatus, 0) == 0; }

// A recording has started: `start` (STATUS_MANUAL_START or STATUS_PEN_ENTRY)
// or a first "ALL GOOD" of the recording that came with it.
inline bool shows_recording_started(const std::string& status, const char* start) {
  return status == start || status.rfind("● REC – ALL GOOD", 0) == 0;
}

}  // namespace vantor::app::testing
