// The live follower: a worker that reads the capture while the collector
// engine writes it and posts the recording's health to the event queue.
//
// It opens the capture read-only (on Windows with read, write and delete
// sharing, so the engine keeps writing and the file can be renamed or
// removed), reads only what is new at each look, about once a second, and
// feeds it to the incremental quality inspection, so the live figures follow
// the same rules as the report that Spara writes. When the engine process
// has ended it reads the rest, ends the inspection and posts the final
// report. It never writes the capture.
//
// Events it posts:
// - (`health`, object): `line` (the health line's text), `amber` (boolean),
//   `raised` (array of warning notice texts to show, each once per
//   occurrence), `cleared` (the notice texts of the warnings that no longer
//   hold), and the figures `recordedSeconds`, `captureBytes`,
//   `ridersRecent`, `targetSeen`, `targetUnseenSeconds`, `malformedLines`;
// - (`health_summary`, object) once, after the engine has ended: `run` and
//   `report`, the quality report of the whole capture, null when the capture
//   could not be read to its end.
// Every value carries the run number of the settings as `run`.
// Diagnostics events: `live_health_changed` for every warning raised or
// cleared, `live_health_summary` at the end, numeric and boolean fields only;
// the exception `live_health_failed` when reading fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/base/event_queue.h"
#include "app/base/log_sink.h"
#include "app/engine/engine_process.h"
#include "app/engine/live_health.h"

namespace vantor::app {

// Free bytes available to the user in the folder; nothing when unknown.
using FreeSpaceReader = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
// std::filesystem::space's available bytes.
std::optional<std::uint64_t> read_free_space(const std::filesystem::path& folder);

struct LiveHealthSettings {
  // Time between two looks.
  std::chrono::milliseconds tick{1000};
  // Capture seconds per wall-clock second, used to carry the capture clock
  // on while nothing arrives (a stalled feed writes nothing); 0 carries it
  // not at all. 1 for a real race.
  double clock_rate = 1.0;
  // The write rate is measured over the last minute, once this much wall
  // time has been seen.
  std::chrono::milliseconds rate_span{5000};
  // How long a cleared warning is shown as cleared in the health line.
  std::chrono::milliseconds cleared_shown{10000};
  // The free-space reading (read_free_space when empty).
  FreeSpaceReader free_space;
  // The engine run this follower belongs to: every event's value carries it
  // as `run` (the summary's as the event value's `run` member beside
  // `report`).
  std::int64_t run = 0;
};

// The clock rate a stand-in engine runs at with VANTOR_SIM_TIME_SCALE in the
// environment: its number, 0 for "max", 1 when unset or unreadable.
double clock_rate_from_environment();

class LiveFollower {
 public:
  // Starts the worker thread for the capture at `capture` (it may not exist
  // yet: the follower waits for it), whose free space is read in
  // `recordings_folder`. The worker ends after the engine `process` has
  // ended (or engine_ended() was called) and the final report is posted, or
  // at cancel(). The thread is detached: it holds what it uses.
  static std::shared_ptr<LiveFollower> start(std::filesystem::path capture, std::filesystem::path recordings_folder,
                                             std::shared_ptr<EngineProcess> process, LiveHealthSettings settings,
                                             std::shared_ptr<EventQueue> events, std::shared_ptr<LogSink> log);

  // The engine has ended: read the rest now and post the summary. Any thread.
  void engine_ended();
  // Ends the worker at its next look without a summary. Any thread.
  void cancel();
  // True once the worker has ended. Any thread.
  bool finished() const;
  // Blocks until the worker has ended or `timeout` has passed; true when it
  // has ended. Any thread but the worker's.
  bool wait_finished(std::chrono::milliseconds timeout) const;

  struct Shared;

 private:
  explicit LiveFollower(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantor::app
