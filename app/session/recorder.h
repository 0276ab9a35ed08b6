// The Recorder: the window's controller and the holder of all session state.
//
// Plain C++: the Qt window (gui/recorder_window.h) owns one Recorder, hands
// it the user's actions and shows what it asks to show through the
// RecorderHost interface. Everything here runs on the GUI thread, except
// that the engine's reader thread, started by record(), posts to events()
// and writes to the log through log_sink().
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/base/diagnostics.h"
#include "app/base/event_queue.h"
#include "app/base/log_sink.h"
#include "app/session/interaction.h"
#include "app/session/recorder_state.h"
#include "app/session/refresh_rules.h"

namespace vantor::app {

// Texts of the recording control.
inline constexpr const char* STATUS_CONNECTING = "Ansluter till insamlaren…";
inline constexpr const char* STATUS_REC_REQUESTED = "Startar REC…";
inline constexpr const char* STATUS_REC_FAILED = "Kunde inte starta REC. Kontrollera anslutningen.";
inline constexpr const char* STATUS_STOPPING = "Avslutar inspelningen…";
inline constexpr const char* STATUS_WAITING_FOR_EXIT = "Inväntar att insamlaren avslutas…";
inline constexpr const char* STATUS_STOPPED = "Stoppad. Klicka Spara för att förbereda filen.";
inline constexpr const char* STATUS_ABORTED =
    "Avbruten – åtgärd behövs. Spara för att kontrollera insamlad data.";
inline constexpr const char* STATUS_WATCH_ENDED = "Bevakning avslutad. Ingen inspelning skapades.";
inline constexpr const char* STATUS_WATCH_ABORTED =
    "Bevakningen avbröts – kontrollera konto och anslutning. Ingen inspelning skapades.";
inline constexpr const char* STATUS_WINDOWS_TOO_OLD =
    "Insamlaren kunde inte starta: Node.js i installationen kräver Windows 10 eller senare. Ingen inspelning "
    "skapades.";
inline constexpr const char* STATUS_PEN_ENTRY = "● REC – fållan upptäckt. Inspelningen har startat.";
inline constexpr const char* STATUS_MANUAL_START = "● REC – inspelningen har startat manuellt.";
inline constexpr const char* NOTICE_STARTED = "Inspelning startad";
inline constexpr const char* NOTICE_ABORTED = "Inspelningen eller bevakningen avbröts. Kontrollera recordern.";
inline constexpr const char* HEALTH_WAITING = "Följer inspelningen…";
inline constexpr const char* SUMMARY_UNREADABLE =
    "Ingen sammanfattning: inspelningen gick inte att läsa till slut. Spara visar vad som gick att läsa.";

// What the Recorder needs from its window. GUI thread only.
class RecorderHost {
 public:
  virtual ~RecorderHost() = default;
  // Shows `controls` (enabled states, upload button text, account line and
  // its colour) and every bound value of the state.
  virtual void show_state(const ControlStates& controls) = 0;
  // Shows the bound text values of the state (status, detail, upload status).
  virtual void show_texts() = 0;
  // Disables the STOP button until the next show_state().
  virtual void disable_stop() = 0;
  // The dialogs: sign-in and settings/ghost account.
  virtual void open_vantor_dialog() = 0;
  virtual void open_account_dialog() = 0;
  // Shows a notice over the main window. Throws when it cannot be shown.
  // There is one warning notice at a time: a warning while one is shown
  // replaces its text.
  virtual void show_notice(const std::string& text, bool warning) = 0;
  // Closes the warning notice, if one is shown.
  virtual void close_warning_notice() {}
  // Runs `callback` at the next idle moment, through the callback guard.
  virtual void call_soon(std::function<void()> callback) = 0;
  // Applies the dimming rule now.
  virtual void update_opacity() = 0;
  // Destroys the main window, which ends the main loop.
  virtual void destroy_window() = 0;
};

// The capture file of a run started at `now`: Original/<local
// YYYYmmdd-HHMMSS>-<8 hex of a random UUID>.jsonl in `store`.
std::filesystem::path capture_file_path(const std::filesystem::path& store,
                                        std::chrono::system_clock::time_point now);

// The target's value when `text` is 1 to 2147483647 in decimal digits only.
std::optional<long long> parse_target(const std::string& text);

class Recorder {
 public:
  // Reads `auto_pen` and `auto_upload` from the settings document (a
  // document that cannot be read leaves both on) and sets every other field
  // to its initial value. Does not call refresh(); the window does once its
  // controls exist.
  Recorder(RecorderHost& host, Interaction& interaction, Diagnostics* diagnostics,
           std::filesystem::path install_folder, std::filesystem::path default_store);
  // Detaches the log from workers that are still running and closes the
  // input of an engine that still runs; does not wait for either.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  RecorderState& state() noexcept { return state_; }
  const RecorderState& state() const noexcept { return state_; }
  EventQueue& events() noexcept { return *events_; }
  // The queue itself, for worker threads that may outlive the Recorder.
  const std::shared_ptr<EventQueue>& events_ptr() const noexcept { return events_; }
  const std::shared_ptr<LogSink>& log_sink() const noexcept { return log_; }
  const std::filesystem::path& install_folder() const noexcept { return install_folder_; }
  const std::filesystem::path& default_store() const noexcept { return default_store_; }
  Interaction& interaction() noexcept { return interaction_; }
  RecorderHost& host() noexcept { return host_; }

  // A process is set and it has not exited.
  bool process_running() const noexcept;

  // Applies the enable rules, the account line and the status override and
  // shows the state.
  void refresh();
  // True when the capture in hand may be left without packaging (asks when
  // it is unpackaged).
  bool leave_capture();
  // The window manager's close request.
  void close();
  // The menu's dimming check item: stores state().dim_inactive in the
  // profile (saved when signed in), then applies it.
  void save_opacity_setting();

  // Recording control.
  void record(bool armed = false);
  void arm_if_ready();
  void set_auto_pen();
  void stop_recording();
  // Handles every queued event in order, without waiting.
  void poll();
  void handle_event(const Event& event);
  // A plain notice shows `text`; a warning raises `text` on the warning
  // board (state().warnings), and the one warning notice shows the board.
  void notify_recording(const std::string& text, bool warning = false);
  // The warnings' causes are over (the run has ended, another capture is in
  // hand, it is being saved): the warning notice goes.
  void clear_warnings();
  // The user closed the warning notice.
  void warnings_dismissed();

  // Handlers for event kinds that other features post (`saved`, `failed`,
  // `upload_accepted`, `upload_done`, `upload_failed`). Kinds without a
  // handler are dropped.
  void set_event_handler(const std::string& kind,
                         std::function<void(const nlohmann::ordered_json&)> handler);

  // The summary line belongs to the capture in hand. forget_live_health()
  // ends the live health of the capture left behind: its follower is
  // cancelled, what it still posts is dropped, the health line and summary
  // are cleared. show_capture_summary() shows the summary of the capture in
  // hand from its quality report.
  void forget_live_health();
  void show_capture_summary(const nlohmann::ordered_json& report);

  // How the live follower of each recording looks at the capture (tests
  // shorten the tick and read a chosen free space). The clock rate follows
  // a stand-in engine's time scale in the environment.
  LiveHealthSettings live_health;

  void log_event(std::string_view name,
                 const nlohmann::ordered_json& fields = nlohmann::ordered_json::object()) noexcept;
  // Logs the error being handled (call inside a catch block).
  void log_exception(std::string_view kind) noexcept;

 private:
  void launch(bool armed, const EnvironmentOverrides& environment);
  void show_warnings();
  // The live health of the recording (live_health_events.cpp).
  void start_live_health();
  void handle_health(const nlohmann::ordered_json& value);
  void handle_health_summary(const nlohmann::ordered_json& value);

  RecorderHost& host_;
  Interaction& interaction_;
  std::shared_ptr<LogSink> log_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::filesystem::path install_folder_;
  std::filesystem::path default_store_;
  RecorderState state_;
  std::map<std::string, std::function<void(const nlohmann::ordered_json&)>> handlers_;
};

}  // namespace vantor::app
