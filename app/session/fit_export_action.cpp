#include "app/session/fit_export_action.h"

#include <exception>
#include <thread>
#include <utility>

#include "app/base/diagnostics.h"
#include "app/base/path_text.h"
#include "common/platform/command_line.h"
#include "settings/safe_name.h"

namespace vantor::app {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kEventRiders = "fit_riders";
constexpr const char* kEventExported = "fit_exported";
constexpr const char* kEventFailed = "fit_failed";

std::string current_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Okänt fel.";
  }
}

}  // namespace

std::string rider_label(const capture::RecordingRider& rider) {
  std::string label = rider.name.value_or("Åkare") + " (" + std::to_string(rider.id) + ")";
  if (rider.target) label += " – mål";
  return label;
}

std::string fit_file_name(const std::string& recording_name, const capture::RecordingRider& rider) {
  return settings::safe_name(recording_name) + " – " + settings::safe_name(rider.name.value_or(std::to_string(rider.id))) +
         ".fit";
}

FitExportAction::FitExportAction(Recorder& recorder, RiderChooser choose_rider)
    : recorder_(recorder), choose_rider_(std::move(choose_rider)) {
  recorder_.set_event_handler(kEventRiders, [this](const ordered_json& v) { riders_read(v); });
  recorder_.set_event_handler(kEventExported, [this](const ordered_json& v) { exported(v); });
  recorder_.set_event_handler(kEventFailed, [this](const ordered_json& v) { failed(v); });
}

bool FitExportAction::enabled() const {
  const RecorderState& s = recorder_.state();
  return s.saved_folder.has_value() && !s.busy && !running_;
}

void FitExportAction::start() {
  if (!enabled()) return;
  running_ = true;
  package_ = *recorder_.state().saved_folder;
  previous_status_ = recorder_.state().status;
  recorder_.state().status = FIT_STATUS_READING;
  recorder_.host().show_texts();
  recorder_.log_event("fit_export_start");
  std::thread([package = package_, events = recorder_.events_ptr(), log = recorder_.log_sink()] {
    run_thread_body([&] {
      try {
        capture::RecordingRiders riders = capture::recording_riders(package);
        ordered_json value = ordered_json::object();
        value["name"] = riders.name;
        ordered_json list = ordered_json::array();
        for (const capture::RecordingRider& r : riders.riders) {
          ordered_json item = ordered_json::object();
          item["id"] = r.id;
          item["name"] = r.name ? ordered_json(*r.name) : ordered_json(nullptr);
          item["target"] = r.target;
          list.push_back(std::move(item));
        }
        value["riders"] = std::move(list);
        events->put(kEventRiders, std::move(value));
      } catch (...) {
        log->exception("fit_export_failed", std::current_exception());
        events->put(kEventFailed, current_message());
      }
    });
  }).detach();
}

void FitExportAction::riders_read(const ordered_json& value) {
  capture::RecordingRiders riders;
  riders.name = value.at("name").get<std::string>();
  for (const ordered_json& item : value.at("riders")) {
    capture::RecordingRider r;
    r.id = item.at("id").get<std::int64_t>();
    if (!item.at("name").is_null()) r.name = item.at("name").get<std::string>();
    r.target = item.at("target").get<bool>();
    if (r.target) riders.target = r.id;
    riders.riders.push_back(std::move(r));
  }
  Interaction& ui = recorder_.interaction();
  if (riders.riders.empty()) {
    finish(FIT_STATUS_FAILED);
    ui.error(FIT_FAILED_TITLE, "Inspelningen har ingen åkare att exportera.");
    return;
  }
  std::optional<std::size_t> chosen = choose_rider_ ? choose_rider_(riders) : std::nullopt;
  if (!chosen || *chosen >= riders.riders.size()) {
    finish(nullptr);
    return;
  }
  const capture::RecordingRider rider = riders.riders[*chosen];
  std::optional<fs::path> out = ui.choose_save_file(
      FIT_CHOOSER_TITLE, package_.parent_path() / common::platform::utf8_to_path(fit_file_name(riders.name, rider)),
      FIT_CHOOSER_FILTER);
  if (!out) {
    finish(nullptr);
    return;
  }
  fs::path destination = *out;
  if (!destination.has_extension()) destination += ".fit";
  recorder_.state().status = FIT_STATUS_EXPORTING;
  recorder_.host().show_texts();
  std::thread([package = package_, rider_id = rider.id, destination, events = recorder_.events_ptr(),
               log = recorder_.log_sink()] {
    run_thread_body([&] {
      try {
        capture::FitExportSummary s = capture::export_rider_fit(package, rider_id, destination);
        ordered_json value = ordered_json::object();
        value["file"] = utf8_text(destination);
        value["rider"] = s.rider_name ? *s.rider_name : std::to_string(s.rider_id);
        value["records"] = s.records;
        events->put(kEventExported, std::move(value));
      } catch (...) {
        log->exception("fit_export_failed", std::current_exception());
        events->put(kEventFailed, current_message());
      }
    });
  }).detach();
}

void FitExportAction::exported(const ordered_json& value) {
  recorder_.log_event("fit_export_complete");
  finish(FIT_STATUS_DONE);
  recorder_.interaction().information(
      FIT_DONE_TITLE, "FIT-filen för " + value.at("rider").get<std::string>() + " är sparad (" +
                          std::to_string(value.at("records").get<std::uint64_t>()) + " punkter):\n" +
                          value.at("file").get<std::string>());
}

void FitExportAction::failed(const ordered_json& value) {
  finish(FIT_STATUS_FAILED);
  recorder_.interaction().error(FIT_FAILED_TITLE, "FIT-filen kunde inte sparas.\n" +
                                                      (value.is_string() ? value.get<std::string>() : std::string()));
}

void FitExportAction::finish(const char* status) {
  running_ = false;
  if (status) {
    recorder_.state().status = status;
  } else {
    recorder_.state().status = previous_status_;
  }
  recorder_.refresh();
}

}  // namespace vantor::app
