// The session state of the recorder window, held by the Recorder.
//
// Every field belongs to the GUI thread; worker threads never touch it. The
// fields that are bound to controls (name, target, auto_pen, auto_upload,
// dim_inactive and the texts) are written back by the widgets when the user
// changes them and shown by the widgets whenever the state is shown.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/cancel_flag.h"
#include "app/engine/engine_process.h"
#include "app/engine/live_follower.h"
#include "app/session/warning_board.h"

namespace vantor::app {

inline constexpr const char* RECORDER_VERSION = "0.2.6-test.3";

inline constexpr const char* STATUS_READY = "Redo. Starta Zwift och gå in i världen.";
inline constexpr const char* DETAIL_INITIAL = "Max 4 timmar / 4 GiB. Originalet behålls när du sparar.";

struct RecorderState {
  bool busy = false;
  // The running collector engine, or null. Shared with its reader thread.
  std::shared_ptr<EngineProcess> process;
  std::optional<std::filesystem::path> source;
  std::optional<std::filesystem::path> saved_folder;
  std::optional<std::filesystem::path> saved_file;
  bool unsaved = false;
  std::optional<std::string> user_email;
  bool account_ready = false;
  bool zwift_start_checked = false;
  bool watching_pen = false;
  bool uploading = false;
  std::optional<nlohmann::ordered_json> upload_job;
  std::optional<std::string> analysis_url;
  std::shared_ptr<account::CancelFlag> upload_cancel = std::make_shared<account::CancelFlag>();
  bool recording_announced = false;
  // The live follower of the capture being recorded, or null.
  std::shared_ptr<LiveFollower> follower;
  // The number of the latest engine run: health events of older runs are
  // dropped.
  std::int64_t live_run = 0;
  // The health line while recording, and whether it is amber (a warning).
  std::string health;
  bool health_amber = false;
  // The summary of the latest capture, shown from its end until the next run;
  // its quality report (null when it could not be read to its end).
  std::string live_summary;
  std::optional<nlohmann::ordered_json> live_report;
  // The warnings the one warning notice shows.
  WarningBoard warnings;
  // The signed-in user's profile: target, recording_folder, dim_inactive, ghost_mode.
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::filesystem::path store;

  // Values bound to controls.
  bool auto_pen = true;
  bool auto_upload = true;
  bool dim_inactive = true;
  std::string name;
  std::string target;
  std::string account_notice;
  std::string upload_status;
  std::string status = STATUS_READY;
  std::string detail = DETAIL_INITIAL;
};

// "Träningspass " followed by the local date `date` (YYYY-MM-DD).
std::string default_recording_name(std::chrono::system_clock::time_point now);

}  // namespace vantor::app
