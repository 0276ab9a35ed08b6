// Saving, uploading and the local-file actions of the recorder window:
// picking an unpackaged capture, packaging it on a save worker, uploading the
// package and waiting for its analysis on an upload worker, opening the
// analysis in the browser, showing the package in the file manager, storing
// the automatic-upload choice and exporting the diagnostics package.
//
// Plain C++ over the Recorder's state. Every operation and handler runs on
// the GUI thread; the two workers are handed their inputs when they start and
// report only through the Recorder's event queue and log sink, so they never
// touch the state and may outlive the window (they are detached and never
// keep the program alive).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/base/diagnostics.h"
#include "app/session/recorder.h"

namespace vantor::app {

inline constexpr const char* STATUS_CAPTURE_PICKED = "Inspelning vald. Klicka Spara för att kontrollera och paketera.";
inline constexpr const char* STATUS_SAVED = "Klar att laddas upp på hemsidan för analys.";
inline constexpr const char* STATUS_SAVED_WITH_CONCERNS =
    "Klar att laddas upp på hemsidan för analys – datakvaliteten har varningar.";
// The status line after the analysis of the package saved last.
inline constexpr const char* STATUS_ANALYSED = "Uppladdad och analyserad.";
inline constexpr const char* STATUS_ANALYSED_WITH_CONCERNS =
    "Uppladdad och analyserad – datakvaliteten har varningar.";
inline constexpr const char* STATUS_SAVE_FAILED = "Kunde inte spara paketet. Originalet finns kvar.";
inline constexpr const char* STATUS_SAVE_FAILED_ORIGINAL_GONE =
    "Kunde inte spara paketet. Originalfilen finns inte längre.";
inline constexpr const char* UPLOAD_SENDING = "Sparad lokalt. Laddar upp till ditt Vantor-konto…";
inline constexpr const char* UPLOAD_ACCEPTED = "Uppladdad till ditt konto. Analysen pågår…";
inline constexpr const char* UPLOAD_DONE = "Analysen är klar. Den lokala filen finns kvar.";
inline constexpr const char* UPLOAD_FAILED =
    "Uppladdning/analys misslyckades. Filen är sparad lokalt. Försök igen efter kontroll av konto och "
    "anslutning.";
inline constexpr const char* STATUS_UPLOAD_RESUMED =
    "Uppladdningen som avbröts när programmet stängdes fortsätter.";
// "Visa sparad mapp" on a machine where no file manager can be started.
inline constexpr const char* TITLE_NO_FILE_MANAGER = "Kunde inte visa mappen";
inline constexpr const char* TEXT_NO_FILE_MANAGER = "Ingen filhanterare gick att starta. Paketet är sparat i:\n";
// The event that carries the share of a save or of an upload's sending.
inline constexpr const char* EVENT_PROGRESS = "progress";
inline constexpr const char* PLATFORM_ORIGIN_VARIABLE = "VANTOR_PLATFORM_ORIGIN";

// What the actions need of the desktop. GUI thread only.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Shows the folder of `file` in the file manager with `file` selected;
  // does not wait for the file manager. Calls `failed` (on the GUI thread,
  // possibly later) when no file manager could be started.
  virtual void show_file(const std::filesystem::path& file, std::function<void()> failed) = 0;
  // Opens `url` in the default web browser.
  virtual void open_url(const std::string& url) = 0;
};

// The package folder of a save of `name` (already trimmed) clicked at
// `now`: "<safe name> <local YYYYmmdd-HHMMSS>-<6 hex of a random UUID>" in
// `store`.
std::filesystem::path package_folder_path(const std::filesystem::path& store, const std::string& name,
                                          std::chrono::system_clock::time_point now);
// The package file's name for `name`: its safe form and ".jsonl.zst".
std::string package_file_name(const std::string& name);
// "Vantor-felsokning-<local YYYYmmdd-HHMMSS>.zip".
std::string diagnostics_file_name(std::chrono::system_clock::time_point now);
// The origin the analysis page is opened on: VANTOR_PLATFORM_ORIGIN when set
// and not empty, unchanged; otherwise the account client's base URL without
// its final "/api/recorder/v1" (for the local library, the running
// service's). Throws account::AccessError when the client's base URL is not
// valid or the local library cannot be started.
std::string platform_origin();

class SaveUpload {
 public:
  // Registers the handlers of `saved`, `failed`, `upload_accepted`,
  // `upload_done`, `upload_failed` and `progress` with `recorder`.
  // `diagnostics` (may be null) is the log that export_diagnostics() packs;
  // `show_progress` shows the share of the running save or upload (nothing:
  // hide it). `desktop` and `recorder` must outlive this object's use.
  SaveUpload(Recorder& recorder, Diagnostics* diagnostics, Desktop& desktop,
             std::function<void(std::optional<double>)> show_progress = {});

  // Menu entry "Öppna osparad inspelning…".
  void load_recording();
  // Button "Spara".
  void save_recording();
  // Button "Visa sparad mapp".
  void open_folder();
  // Check button "Ladda upp till mitt Vantor-konto efter Spara" (the new
  // value is already in state().auto_upload).
  void save_upload_setting();
  // The upload button, and the `saved` handler when auto_upload is on.
  void upload_action();
  // Menu entry "Spara felsökningspaket…".
  void export_diagnostics();
  // After a sign-in: takes up the upload that the last run left unfinished
  // (pending_upload.h) when it belongs to the signed-in account on the
  // server in effect and its package file is still there: the package
  // becomes the saved one and its upload (or, once accepted, the wait for
  // its analysis) starts again. Returns whether it did. A pending upload of
  // a package that is gone is forgotten.
  bool resume_pending_upload();

  // The handlers.
  void saved(const nlohmann::ordered_json& value);
  void failed(const nlohmann::ordered_json& value);
  void upload_accepted(const nlohmann::ordered_json& value);
  void upload_done(const nlohmann::ordered_json& value);
  void upload_failed(const nlohmann::ordered_json& value);
  void progress(const nlohmann::ordered_json& value);

  void set_desktop(Desktop& desktop) { desktop_ = &desktop; }
  // The wait between two analysis status requests (tests shorten it).
  void set_poll_interval(std::chrono::milliseconds interval) { poll_interval_ = interval; }
  // The share shown under the status line, nothing when hidden.
  std::optional<double> shown_progress() const { return progress_; }

 private:
  void set_progress(std::optional<double> share);
  // Stores the running upload as pending (`job`: its race id once accepted);
  // a failure is only logged.
  void keep_pending(const std::string& job) noexcept;

  Recorder& recorder_;
  Diagnostics* diagnostics_;
  Desktop* desktop_;
  std::function<void(std::optional<double>)> show_progress_;
  std::optional<double> progress_;
  std::chrono::milliseconds poll_interval_{1000};
};

}  // namespace vantor::app
