/*
 * Maps the recorder's session state to what the window shows, with two small text helpers beside
 * it. The order inside the rules matters: the control flags are set first, the highlighted next
 * step is picked from them, then the account notice and status text follow. No state is kept
 * between calls, so a caller can recompute everything after each change.
 */
#include "app/session/refresh_rules.h"

#include <ctime>
#include <string_view>

#include "app/session/recorder.h"
#include "app/session/save_upload.h"

namespace vantor::app {

std::string default_recording_name(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return std::string("Träningspass ") + date;
}

bool status_warns(const std::string& status) {
  const std::string_view text(status);
  for (const char* word : {"VARNING", "AVBRYT", "AVBRUTET"}) {
    // The match must sit at position 0, so a word later in the line or after a leading space does
    // not count.
    if (text.rfind(word, 0) == 0) return true;
  }
  for (const char* failure : {STATUS_ABORTED, STATUS_WATCH_ABORTED, STATUS_REC_FAILED, STATUS_SAVE_FAILED,
                              STATUS_SAVE_FAILED_ORIGINAL_GONE, STATUS_SAVED_WITH_CONCERNS,
                              STATUS_ANALYSED_WITH_CONCERNS, STATUS_WINDOWS_TOO_OLD}) {
    if (text == failure) return true;
  }
  return false;
}

ControlStates refresh_rules(const RecorderState& s, bool process_running) {
  ControlStates c;
  const bool signed_in = s.user_email.has_value();
  c.upload_button = s.saved_folder.has_value() && !s.uploading && !s.busy;
  c.upload_text = s.analysis_url ? TEXT_OPEN_ANALYSIS : TEXT_UPLOAD_RETRY;
  // REC stays usable while the pen is watched even though busy is set, so a recording can be
  // started by hand.
  c.rec = (!s.busy || s.watching_pen) && signed_in && s.account_ready;
  c.load = c.more = c.name_entry = c.target_entry = c.auto_pen_check = !s.busy;
  c.arm_button = !s.busy && signed_in && s.account_ready;
  c.stop = process_running;
  c.save = !s.busy && s.source.has_value() && s.unsaved;
  c.folder = s.saved_folder.has_value();

  // The next step: save the capture in hand; then upload it or open its
  // analysis; STOP while recording; else REC.
  if (c.save)
    c.next_step = "save";
  else if (c.upload_button)
    c.next_step = "upload_button";
  else if (s.uploading)
    c.next_step.clear();
  else if (c.stop && !s.watching_pen)
    c.next_step = "stop";
  else
    c.next_step = "rec";

  if (!signed_in) {
    c.account_notice = TEXT_SIGN_IN;
  } else if (s.account_ready) {
    auto it = s.settings.find("ghost_mode");
    // A missing ghost_mode counts as shared; a value other than the text "shared", such as the
    // number 7, counts as own.
    const bool shared = it == s.settings.end() || (it->is_string() && *it == "shared");
    c.account_notice = *s.user_email + " · Ghost: " + (shared ? "gemensamt" : "eget");
  } else {
    c.account_notice = *s.user_email + " · Ghost-konto saknas. Öppna Inställningar.";
  }
  c.account_colour = s.account_ready ? ACCOUNT_COLOUR_READY : ACCOUNT_COLOUR_MISSING;

  if (!signed_in)
    c.status = TEXT_SIGN_IN;
  else if (!s.account_ready && !s.source && !s.busy)
    c.status = TEXT_SET_UP_GHOST;
  return c;
}

}  // namespace vantor::app
