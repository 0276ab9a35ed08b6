// The window's FIT export: "Exportera FIT…" in the "⋯" menu writes the race
// of a rider of the saved package as a FIT activity file.
//
// Steps: a worker reads the package's riders (the read-only access verifies
// the whole recording, which takes seconds on a long race); the rider is
// chosen (target first, then the others by name and id); a save chooser
// suggests "<recording name> – <rider name>.fit" beside the package; a second
// worker writes the file; a box tells the outcome. Workers get their inputs
// when they start and report only through the event queue, so the GUI
// thread stays free and a worker may outlive the window.
//
// Plain C++ over the Recorder; GUI thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/session/recorder.h"
#include "capture/fit_export.h"

namespace vantor::app {

inline constexpr const char* FIT_MENU_TEXT = "Exportera FIT…";
inline constexpr const char* FIT_STATUS_READING = "Läser åkarna i inspelningen…";
inline constexpr const char* FIT_STATUS_EXPORTING = "Exporterar FIT-fil…";
inline constexpr const char* FIT_STATUS_DONE = "FIT-filen är sparad.";
inline constexpr const char* FIT_STATUS_FAILED = "FIT-exporten misslyckades.";
inline constexpr const char* FIT_CHOOSER_TITLE = "Exportera FIT-fil";
inline constexpr const char* FIT_CHOOSER_FILTER = "FIT-aktivitet (*.fit)";
inline constexpr const char* FIT_DONE_TITLE = "FIT-fil sparad";
inline constexpr const char* FIT_FAILED_TITLE = "Exporten misslyckades";

// The text a rider is shown by: the name (or "Åkare" without a profile),
// then the id in parentheses, and "mål" for the target.
std::string rider_label(const capture::RecordingRider& rider);
// "<recording name> – <rider name>.fit", each part made safe for file names
// (a rider without a name is named by its id).
std::string fit_file_name(const std::string& recording_name, const capture::RecordingRider& rider);

class FitExportAction {
 public:
  // Shows the rider choice; the index into `riders.riders`, nothing when
  // cancelled. The window shows a dialog.
  using RiderChooser = std::function<std::optional<std::size_t>(const capture::RecordingRiders& riders)>;

  // Registers the handlers of its events with `recorder`, which must
  // outlive this object's use.
  FitExportAction(Recorder& recorder, RiderChooser choose_rider);

  // Whether the menu entry is enabled: a saved package is at hand, no save
  // runs and no export runs.
  bool enabled() const;
  // The menu entry.
  void start();
  bool running() const { return running_; }

  // The handlers.
  void riders_read(const nlohmann::ordered_json& value);
  void exported(const nlohmann::ordered_json& value);
  void failed(const nlohmann::ordered_json& value);

 private:
  void finish(const char* status);

  Recorder& recorder_;
  RiderChooser choose_rider_;
  bool running_ = false;
  std::filesystem::path package_;
  std::string previous_status_;
};

}  // namespace vantor::app
