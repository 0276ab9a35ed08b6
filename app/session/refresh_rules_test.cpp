/*
 * Checks the enable rules, the highlighted next step, the warning test for status lines and the
 * default recording name. The larger tests are tables: each row changes a fresh RecorderState
 * through a function, the rules run on it, and the results are compared with the row's values. A
 * shared helper puts the state into the signed-in, ready condition that most rows build on.
 * Whether a process runs is passed separately, because it is an argument of the rules and not part
 * of the state.
 */
#include "app/session/refresh_rules.h"

#include "app/session/save_upload.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <vector>

namespace vantor::app {
namespace {

// One row of the control table. Rows are filled by position, and seven bools stand side by side
// after process_running, so a new or moved field shifts the meaning of every row without a compile
// error as long as the types still fit.
struct Situation {
  const char* name;
  std::function<void(RecorderState&)> set;
  bool process_running;
  // Expected: rec, arm, stop, save, folder, upload, not-busy group (load, more, entries, auto pen).
  bool rec, arm, stop, save, folder, upload, idle_controls;
  const char* upload_text;
  const char* account_notice;
  // Rows spell the colour out instead of using the ACCOUNT_COLOUR constants, so changing a
  // constant makes the test fail.
  const char* colour;
  // An empty optional means the rules leave the current status line alone.
  std::optional<std::string> status;
};

// Both fields are needed: with the address alone, REC and arming stay off and the notice asks for
// the ghost account.
void signed_in(RecorderState& s) {
  s.user_email = "rider@example.com";
  s.account_ready = true;
}

TEST(RefreshRules, EverySituationOfTheSession) {
  // The helper sets no ghost_mode, and a missing setting counts as shared, hence "gemensamt".
  const char* kReady = "rider@example.com · Ghost: gemensamt";
  const std::vector<Situation> table = {
      {"signed out", [](RecorderState&) {}, false,
       false, false, false, false, false, false, true, TEXT_UPLOAD_RETRY, TEXT_SIGN_IN, "#f7bb68", TEXT_SIGN_IN},
      {"signed in, no ghost login", [](RecorderState& s) { s.user_email = "rider@example.com"; }, false,
       false, false, false, false, false, false, true, TEXT_UPLOAD_RETRY,
       "rider@example.com · Ghost-konto saknas. Öppna Inställningar.", "#f7bb68", TEXT_SET_UP_GHOST},
      {"no ghost login but a capture in hand",
       [](RecorderState& s) {
         s.user_email = "rider@example.com";
         // Saving needs no account, so save is on here while REC and arming are off. Having a
         // source also keeps the set-up text out of the status line.
         s.source = "/x/a.jsonl";
         s.unsaved = true;
       },
       false, false, false, false, true, false, false, true, TEXT_UPLOAD_RETRY,
       "rider@example.com · Ghost-konto saknas. Öppna Inställningar.", "#f7bb68", std::nullopt},
      {"ready", signed_in, false,
       true, true, false, false, false, false, true, TEXT_UPLOAD_RETRY, kReady, "#aab8c7", std::nullopt},
      {"ready, personal ghost",
       [](RecorderState& s) {
         signed_in(s);
         s.settings["ghost_mode"] = "personal";
       },
       false, true, true, false, false, false, false, true, TEXT_UPLOAD_RETRY,
       "rider@example.com · Ghost: eget", "#aab8c7", std::nullopt},
      {"watching the pen",
       [](RecorderState& s) {
         signed_in(s);
         // busy turns off arming and the idle group, but watching_pen exempts REC, and STOP
         // follows the running process.
         s.busy = s.watching_pen = true;
         s.source = "/x/a.jsonl";
       },
       true, true, false, true, false, false, false, false, TEXT_UPLOAD_RETRY, kReady, "#aab8c7", std::nullopt},
      {"recording",
       [](RecorderState& s) {
         signed_in(s);
         s.busy = s.unsaved = true;
         s.source = "/x/a.jsonl";
       },
       true, false, false, true, false, false, false, false, TEXT_UPLOAD_RETRY, kReady, "#aab8c7", std::nullopt},
      {"engine exited before its stopped event",
       [](RecorderState& s) {
         signed_in(s);
         // busy is still set but the process is gone, so REC and STOP are both off until the state
         // changes.
         s.busy = s.unsaved = true;
         s.source = "/x/a.jsonl";
       },
       false, false, false, false, false, false, false, false, TEXT_UPLOAD_RETRY, kReady, "#aab8c7",
       std::nullopt},
      {"stopped with a capture",
       [](RecorderState& s) {
         signed_in(s);
         s.unsaved = true;
         s.source = "/x/a.jsonl";
       },
       false, true, true, false, true, false, false, true, TEXT_UPLOAD_RETRY, kReady, "#aab8c7", std::nullopt},
      {"saving",
       [](RecorderState& s) {
         signed_in(s);
         s.busy = s.unsaved = true;
         s.source = "/x/a.jsonl";
       },
       false, false, false, false, false, false, false, false, TEXT_UPLOAD_RETRY, kReady, "#aab8c7",
       std::nullopt},
      {"saved",
       [](RecorderState& s) {
         signed_in(s);
         // With unsaved left false, a source alone does not enable save; the saved folder enables
         // the folder and upload buttons.
         s.source = "/x/a.jsonl";
         s.saved_folder = "/x/pkg";
       },
       false, true, true, false, false, true, true, true, TEXT_UPLOAD_RETRY, kReady, "#aab8c7", std::nullopt},
      {"uploading",
       [](RecorderState& s) {
         signed_in(s);
         s.source = "/x/a.jsonl";
         s.saved_folder = "/x/pkg";
         // uploading blocks just the upload button; busy is not set, so REC and the idle group
         // stay on.
         s.uploading = true;
       },
       false, true, true, false, false, true, false, true, TEXT_UPLOAD_RETRY, kReady, "#aab8c7", std::nullopt},
      {"analysis ready",
       [](RecorderState& s) {
         signed_in(s);
         s.saved_folder = "/x/pkg";
         // The address changes the button's text, not whether it is enabled, which still depends
         // on the saved folder.
         s.analysis_url = "/races/1";
       },
       false, true, true, false, false, true, true, true, TEXT_OPEN_ANALYSIS, kReady, "#aab8c7", std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // A new state for each row keeps one row's changes from reaching the next.
    RecorderState state;
    row.set(state);
    const ControlStates c = refresh_rules(state, row.process_running);
    EXPECT_EQ(c.rec, row.rec);
    EXPECT_EQ(c.arm_button, row.arm);
    EXPECT_EQ(c.stop, row.stop);
    EXPECT_EQ(c.save, row.save);
    EXPECT_EQ(c.folder, row.folder);
    EXPECT_EQ(c.upload_button, row.upload);
    // These five controls share the single condition of not being busy, so one expected value
    // covers them.
    for (bool v : {c.load, c.more, c.name_entry, c.target_entry, c.auto_pen_check}) EXPECT_EQ(v, row.idle_controls);
    EXPECT_EQ(c.upload_text, row.upload_text);
    EXPECT_EQ(c.account_notice, row.account_notice);
    EXPECT_EQ(c.account_colour, row.colour);
    EXPECT_EQ(c.status, row.status);
  }
}

TEST(RefreshRules, TheNextStepIsHighlighted) {
  struct Row {
    const char* name;
    std::function<void(RecorderState&)> set;
    bool process_running;
    const char* next;
  };
  const std::vector<Row> table = {
      {"signed out", [](RecorderState&) {}, false, "rec"},
      {"ready", signed_in, false, "rec"},
      {"watching the pen: REC starts by hand",
       [](RecorderState& s) {
         signed_in(s);
         // The process runs here too, but STOP is skipped as the next step while the pen is
         // watched, leaving REC.
         s.busy = s.watching_pen = true;
       },
       true, "rec"},
      {"recording",
       [](RecorderState& s) {
         signed_in(s);
         s.busy = s.unsaved = true;
         s.source = "/x/a.jsonl";
       },
       true, "stop"},
      {"stopped with a capture",
       [](RecorderState& s) {
         signed_in(s);
         s.unsaved = true;
         s.source = "/x/a.jsonl";
       },
       false, "save"},
      {"saving",
       [](RecorderState& s) {
         signed_in(s);
         // busy rules out save and no process rules out STOP, so the choice falls through to its
         // last branch, "rec", although REC itself is disabled.
         s.busy = s.unsaved = true;
         s.source = "/x/a.jsonl";
       },
       false, "rec"},
      {"saved, not uploaded",
       [](RecorderState& s) {
         signed_in(s);
         s.source = "/x/a.jsonl";
         s.saved_folder = "/x/p";
       },
       false, "upload_button"},
      {"uploading",
       [](RecorderState& s) {
         signed_in(s);
         s.source = "/x/a.jsonl";
         s.saved_folder = "/x/p";
         // uploading disables the upload button, so that branch is passed over and the next one
         // clears the step.
         s.uploading = true;
       },
       false, ""},
      {"analysis ready",
       [](RecorderState& s) {
         signed_in(s);
         s.source = "/x/a.jsonl";
         s.saved_folder = "/x/p";
         // The same button now opens the analysis, so it remains the next step.
         s.analysis_url = "/races/1/race.html";
       },
       false, "upload_button"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    RecorderState state;
    row.set(state);
    EXPECT_EQ(refresh_rules(state, row.process_running).next_step, row.next);
  }
}

TEST(RefreshRules, WarningsAndFailuresInTheStatusLine) {
  struct Row {
    std::string status;
    bool warns;
  };
  const std::vector<Row> table = {
      {"VARNING målåkaren saknas", true},
      {"VARNING: kontot används på annat håll", true},
      {"AVBRYT inspelningen: disken är full", true},
      {"AVBRUTET anslutningen bröts", true},
      {STATUS_ABORTED, true},
      {STATUS_WATCH_ABORTED, true},
      {STATUS_REC_FAILED, true},
      {STATUS_SAVE_FAILED, true},
      {STATUS_SAVE_FAILED_ORIGINAL_GONE, true},
      {STATUS_SAVED_WITH_CONCERNS, true},
      {STATUS_ANALYSED_WITH_CONCERNS, true},
      {STATUS_ANALYSED, false},
      {STATUS_WINDOWS_TOO_OLD, true},
      {"● REC – ALL GOOD: states flowing", false},
      {"Bevakar fållan – spelar inte in ännu. ALL GOOD", false},
      {"STARTAR bevakning av målåkaren", false},
      {STATUS_STOPPED, false},
      {STATUS_SAVED, false},
      {STATUS_READY, false},
      {" VARNING with a space first is not an engine line", false},
      {"varning in lower case", false},
  };
  // Streaming the status names the failing row, since this loop sets no trace.
  for (const auto& row : table) EXPECT_EQ(status_warns(row.status), row.warns) << row.status;
}

TEST(RefreshRules, AGhostModeThatIsNotTextCountsAsOwn) {
  RecorderState state;
  signed_in(state);
  // A number fails the is_string check before any text comparison, so it is treated as own, not as
  // the missing-key default.
  state.settings["ghost_mode"] = 7;
  EXPECT_EQ(refresh_rules(state, false).account_notice, "rider@example.com · Ghost: eget");
}

TEST(RecordingName, TodaysLocalDate) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 2 means March and the expected date is
  // 2026-03-07.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 12;
  // A negative value lets mktime work out daylight saving. It reads the fields as local time and
  // the function converts back to local time, so the expected date does not depend on the
  // machine's zone.
  tm.tm_isdst = -1;
  EXPECT_EQ(default_recording_name(std::chrono::system_clock::from_time_t(std::mktime(&tm))),
            "Träningspass 2026-03-07");
}

}  // namespace
}  // namespace vantor::app
