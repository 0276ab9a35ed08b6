// The Recorder's side of the live recording health: starting the follower
// when recording starts and showing what it posts.
#include "app/engine/live_follower.h"
#include "app/engine/live_health.h"
#include "app/session/recorder.h"
#include "capture/quality_text.h"

namespace vantor::app {

void Recorder::start_live_health() {
  if (state_.follower || !state_.source || !state_.process) return;
  LiveHealthSettings settings = live_health;
  settings.run = state_.live_run;
  state_.health = HEALTH_WAITING;
  state_.health_amber = false;
  state_.follower = LiveFollower::start(*state_.source, state_.store, state_.process, std::move(settings), events_, log_);
}

void Recorder::forget_live_health() {
  if (state_.follower) state_.follower->cancel();
  state_.follower.reset();
  ++state_.live_run;  // what the old follower still posts is dropped
  state_.health.clear();
  state_.health_amber = false;
  state_.live_summary.clear();
  state_.live_report.reset();
}

void Recorder::show_capture_summary(const nlohmann::ordered_json& report) {
  state_.live_report = report;
  state_.live_summary = live_summary_text(report);
  state_.health_amber = !capture::quality_verdict(report).clean;
  state_.health.clear();
}

void Recorder::handle_health(const nlohmann::ordered_json& value) {
  if (!value.is_object() || value.value("run", std::int64_t{-1}) != state_.live_run) return;
  // Only while the recording runs: the summary takes its place at the end.
  if (!state_.live_summary.empty() || state_.live_report) return;
  const auto line = value.find("line");
  state_.health = line != value.end() && line->is_string() ? line->get<std::string>() : std::string();
  state_.health_amber = value.value("amber", false);
  bool changed = false;
  if (const auto cleared = value.find("cleared"); cleared != value.end() && cleared->is_array()) {
    for (const auto& text : *cleared) {
      if (text.is_string()) {
        state_.warnings.clear(text.get<std::string>());
        changed = true;
      }
    }
  }
  // Raised only while the run goes on: its warnings end with it.
  if (const auto raised = value.find("raised"); state_.process && raised != value.end() && raised->is_array()) {
    for (const auto& text : *raised) {
      if (text.is_string()) {
        state_.warnings.raise(text.get<std::string>(), text.get<std::string>());
        changed = true;
      }
    }
  }
  if (changed) show_warnings();
  host_.show_texts();
}

void Recorder::handle_health_summary(const nlohmann::ordered_json& value) {
  if (!value.is_object() || value.value("run", std::int64_t{-1}) != state_.live_run) return;
  const auto report = value.find("report");
  if (report != value.end() && report->is_object()) {
    show_capture_summary(*report);
  } else {
    state_.live_report = nlohmann::ordered_json(nullptr);
    state_.live_summary = SUMMARY_UNREADABLE;
    state_.health_amber = true;
  }
  state_.health.clear();
  host_.show_texts();
}

}  // namespace vantor::app
