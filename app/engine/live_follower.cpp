/*
 * Runs a worker on a detached thread that turns a growing capture into periodic health events and
 * a closing summary. LiveFollower is only the handle: it sets flags in Shared under the mutex and
 * wakes the worker, and Follow does the work. Each round of Follow::run samples the flags, reads
 * the new bytes, then either closes with finish() or evaluates with look() and sleeps for a tick.
 * Once started, Follow's own state belongs to the worker alone, so the mutex guards nothing but
 * the three flags in Shared.
 */
#include "app/engine/live_follower.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

#include "app/base/diagnostics.h"
#include "capture/inspect.h"
#include "common/byte_source.h"
#include "common/errors.h"

namespace vantor::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> read_free_space(const fs::path& folder) {
  std::error_code ec;
  const fs::space_info info = fs::space(folder, ec);
  // A value the library cannot determine is reported as the largest uintmax_t, which would
  // otherwise pass for an enormous amount of free space.
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::uint64_t>(info.available);
}

double clock_rate_from_environment() {
  const char* text = std::getenv("VANTOR_SIM_TIME_SCALE");
  if (!text || !*text) return 1.0;
  std::string t(text);
  // For text of blanks only, the search gives npos and everything is erased; strtod then converts
  // nothing and the rate is 1.
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  if (t == "max") return 0.0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The number must fill the whole text, so 20x gives 1, not 20. A plain 0 gives 1 as well: only
  // max stops the clock from being carried on.
  if (end == t.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0.0) return 1.0;
  return v;
}

// The state that the handle and the worker have in common. The handle sets `ended` and
// `cancelled`, the worker sets `finished`, and none is ever reset. One condition variable serves
// both directions, hence notify_all and waits that test a predicate.
struct LiveFollower::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable wake;
  bool ended = false;
  bool cancelled = false;
  bool finished = false;
};

namespace {

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The body of the worker.
class Follow {
 public:
  Follow(fs::path capture, fs::path folder, std::shared_ptr<EngineProcess> process, LiveHealthSettings settings,
         std::shared_ptr<EventQueue> events, std::shared_ptr<LogSink> log,
         std::shared_ptr<LiveFollower::Shared> shared)
      : capture_(std::move(capture)),
        folder_(std::move(folder)),
        process_(std::move(process)),
        settings_(std::move(settings)),
        events_(std::move(events)),
        log_(std::move(log)),
        shared_(std::move(shared)) {
    if (!settings_.free_space) settings_.free_space = read_free_space;
  }

  void run() {
    // Marks the end also when an error escapes.
    struct Finished {
      LiveFollower::Shared& shared;
      ~Finished() {
        std::lock_guard lock(shared.mutex);
        shared.finished = true;
        shared.wake.notify_all();
      }
    } finished{*shared_};
    for (;;) {
      bool ended = false;
      {
        std::lock_guard lock(shared_->mutex);
        // Tested before `ended`, so when both are set the worker leaves without a summary.
        if (shared_->cancelled) break;
        ended = shared_->ended;
      }
      // Looked at before reading: everything the engine wrote is then in
      // the file when it is read.
      if (!ended && process_ && process_->has_exited()) ended = true;
      read_new();
      // The last round skips look(): what this final read brings shows up in the summary, not in
      // another regular health event.
      if (ended) {
        finish();
        break;
      }
      look();
      std::unique_lock lock(shared_->mutex);
      // The predicate is tested before sleeping, so a flag set while the worker was reading or
      // looking ends the wait at once instead of costing a tick.
      shared_->wake.wait_for(lock, settings_.tick, [&] { return shared_->ended || shared_->cancelled; });
    }
  }

 private:
  // Opens the capture when it first exists and keeps it open for later looks. A decoding error is
  // final: `broken_` stops further reads and looks, and finish() then reports null. A read error
  // leaves the state open for another try.
  void read_new() {
    if (broken_) return;
    try {
      if (!file_) {
        std::error_code ec;
        if (!fs::exists(capture_, ec)) return;  // the engine has not created it yet
        file_ = std::make_unique<common::FileSource>(capture_);
      }
      inspection_.read_available(*file_);
    } catch (const common::DecodeError&) {
      // Not UTF-8: Spara's inspection will refuse it as well.
      broken_ = true;
      log_->exception("live_health_failed", std::current_exception());
      events_->put("health", broken_event());
    } catch (const common::IoError&) {
      // Tried again at the next look; logged once.
      if (!read_failure_logged_) {
        read_failure_logged_ = true;
        log_->exception("live_health_failed", std::current_exception());
      }
    }
  }

  // Carries no figures, and is the last `health` event of the run, because look() returns early
  // once `broken_` is set.
  nlohmann::ordered_json broken_event() const {
    const std::int64_t run = settings_.run;
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["run"] = run;
    v["line"] = "Inspelningen innehåller text som inte går att läsa. Kontrollera insamlaren.";
    v["amber"] = true;
    v["raised"] = nlohmann::ordered_json::array({"Inspelningen går inte att läsa som text. Kontrollera insamlaren."});
    return v;
  }

  void look() {
    if (broken_ || !file_) return;
    const capture::LiveFigures f = inspection_.live();
    if (!f.any_line) return;
    const Clock::time_point now = Clock::now();
    // The wall time is noted when the capture clock changes, not when bytes arrive, so half a line
    // does not count as news.
    if (!clock_seen_ || f.last_clock != last_clock_) {
      clock_seen_ = true;
      last_clock_ = f.last_clock;
      last_clock_wall_ = now;
    }
    // The capture clock now: the latest line's, carried on while nothing
    // arrives (after one look without news, which only a look's timing may
    // cause).
    const double quiet = seconds_between(last_clock_wall_, now) - std::chrono::duration<double>(settings_.tick).count();
    // With a tick of 1 s, a last line at 100 s and 4 s of wall time since, `quiet` is 3: rate 1
    // gives 103, rate 20 gives 160 and rate 0 stays at 100. Right after news `quiet` is negative
    // and is cut to 0.
    const double capture_now = f.last_clock + std::max(0.0, quiet) * settings_.clock_rate;

    HealthReading r;
    r.recorded_seconds = capture_now - f.first_clock;
    r.capture_bytes = f.bytes;
    r.riders_recent = inspection_.riders_seen_since(capture_now - HEALTH_RECENT_RIDER_SECONDS);
    r.target_ever_seen = f.target_seen;
    // A target not yet seen counts as unseen since the capture's first clock, so its absence grows
    // from the start. If it was last seen at 1 s and the clock is now at 12 s, the result is 11.
    // The feed's silence below is measured in the same way.
    r.target_unseen_seconds = capture_now - (f.target_seen ? f.target_last : f.first_clock);
    r.feed_silent_seconds = capture_now - (f.any_states ? f.last_states_clock : f.first_clock);
    r.malformed_lines = f.malformed_lines;
    r.free_bytes = settings_.free_space(folder_);
    r.bytes_per_second = write_rate(now, f.bytes);

    const HealthFlags flags = evaluate_health(r);
    nlohmann::ordered_json raised = nlohmann::ordered_json::array();
    nlohmann::ordered_json cleared_now = nlohmann::ordered_json::array();
    // Compares with the flags of the previous look, so a warning that merely persists is not
    // announced or logged again.
    for (const HealthChange& c : health_changes(flags_, flags)) {
      // The enum value doubles as the index into `cleared_at_`, so the warnings must be numbered
      // from 0 to below HEALTH_WARNING_COUNT.
      const int i = static_cast<int>(c.warning);
      if (c.raised) {
        raised.push_back(health_notice_text(c.warning));
        ++warnings_raised_;
        // A warning that returns must not also be shown as cleared.
        cleared_at_[i].reset();
      } else {
        cleared_now.push_back(health_notice_text(c.warning));
        cleared_at_[i] = now;
      }
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      fields["warning"] = i;
      fields["active"] = c.raised;
      fields["recorded_seconds"] = r.recorded_seconds;
      fields["capture_bytes"] = r.capture_bytes;
      fields["target_unseen_seconds"] = r.target_unseen_seconds;
      fields["malformed_lines"] = r.malformed_lines;
      log_->event("live_health_changed", fields);
    }
    // Replaced only after the comparison above, which needs the old flags.
    flags_ = flags;
    std::array<bool, HEALTH_WARNING_COUNT> cleared{};
    for (int i = 0; i < HEALTH_WARNING_COUNT; ++i) {
      // With the default of 10 s, a warning cleared 9 s ago is still shown as cleared; at exactly
      // 10 s it no longer is.
      cleared[i] = cleared_at_[i] && now - *cleared_at_[i] < settings_.cleared_shown;
    }

    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["run"] = settings_.run;
    v["line"] = health_line_text(r, flags, cleared);
    v["amber"] = flags.any();
    v["raised"] = std::move(raised);
    v["cleared"] = std::move(cleared_now);
    v["recordedSeconds"] = r.recorded_seconds;
    v["captureBytes"] = r.capture_bytes;
    v["ridersRecent"] = r.riders_recent;
    // Unlike `target_ever_seen`, this turns false again while the target warning holds.
    v["targetSeen"] = r.target_ever_seen && !flags[HealthWarning::TargetUnseen];
    v["targetUnseenSeconds"] = r.target_unseen_seconds;
    v["malformedLines"] = r.malformed_lines;
    events_->put("health", std::move(v));
  }

  // Bytes per wall-clock second over the last minute, once the settings'
  // span has been seen.
  double write_rate(Clock::time_point now, std::uint64_t bytes) {
    // The front sample is dropped only while the one after it is already a minute old. With looks
    // at 0, 1, 2 s and so on, the sample at 0 goes at 61 s, so the window keeps covering a full
    // minute.
    samples_.emplace_back(now, bytes);
    while (samples_.size() > 2 && now - samples_[1].first >= std::chrono::seconds(60)) samples_.pop_front();
    const double span = seconds_between(samples_.front().first, now);
    // 0 stands for a rate not yet known. A `rate_span` above zero also keeps the first look, whose
    // span is 0, from reaching the division.
    if (span < std::chrono::duration<double>(settings_.rate_span).count()) return 0.0;
    // The subtraction is unsigned and relies on the byte count never falling between looks.
    return static_cast<double>(bytes - samples_.front().second) / span;
  }

  void post_summary(nlohmann::ordered_json report) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["run"] = settings_.run;
    v["report"] = std::move(report);
    events_->put("health_summary", std::move(v));
  }

  // Each path ends in a summary, with a null report when the capture never opened, was not
  // readable as text or failed in the closing steps, so a listener is not left waiting.
  void finish() {
    if (broken_ || !file_) {
      post_summary(nullptr);
      return;
    }
    try {
      inspection_.finish();
      nlohmann::ordered_json report = inspection_.report(capture_);
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      fields["duration_seconds"] = report["durationSeconds"];
      const auto& target = report["target"];
      // Without a target object the figures are logged as 0, so the log entry has the same fields
      // in each run.
      fields["target_observations"] = target.is_object() ? target["observations"] : nlohmann::ordered_json(0);
      fields["target_max_gap_seconds"] =
          target.is_object() ? target["maxObservationGapSeconds"] : nlohmann::ordered_json(0.0);
      fields["concerns"] = report["concerns"].size();
      fields["malformed_lines"] = report["malformedLines"];
      fields["warnings_raised"] = warnings_raised_;
      log_->event("live_health_summary", fields);
      // Moved only now, because `target` refers into the report and the log fields are copied from
      // it first.
      post_summary(std::move(report));
    } catch (const common::Error&) {
      log_->exception("live_health_failed", std::current_exception());
      post_summary(nullptr);
    }
  }

  fs::path capture_;
  fs::path folder_;
  std::shared_ptr<EngineProcess> process_;
  LiveHealthSettings settings_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<LogSink> log_;
  std::shared_ptr<LiveFollower::Shared> shared_;

  capture::CaptureInspection inspection_;
  // Null until the capture has been opened; look() and finish() also take it as the sign that
  // there is something to judge.
  std::unique_ptr<common::FileSource> file_;
  bool broken_ = false;
  bool read_failure_logged_ = false;
  HealthFlags flags_;
  std::array<std::optional<Clock::time_point>, HEALTH_WARNING_COUNT> cleared_at_{};
  std::int64_t warnings_raised_ = 0;
  // Needed beside `last_clock_`, whose starting 0 could also be the clock of a real first line.
  bool clock_seen_ = false;
  double last_clock_ = 0.0;
  Clock::time_point last_clock_wall_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace

std::shared_ptr<LiveFollower> LiveFollower::start(fs::path capture, fs::path recordings_folder,
                                                  std::shared_ptr<EngineProcess> process,
                                                  LiveHealthSettings settings, std::shared_ptr<EventQueue> events,
                                                  std::shared_ptr<LogSink> log) {
  auto shared = std::make_shared<Shared>();
  auto follow = std::make_shared<Follow>(std::move(capture), std::move(recordings_folder), std::move(process),
                                         std::move(settings), std::move(events), log, shared);
  // The lambda's copy of `follow` keeps the worker's objects alive. Dropping the returned handle
  // therefore does not stop the thread; only the engine's end or cancel() does so in the normal
  // course. Linux limits a thread name to 15 characters, which the one below respects.
  std::thread([follow] {
#ifdef __linux__
    // A name that the benchmark and the system's tools show.
    pthread_setname_np(pthread_self(), "live-health");
#endif
    run_thread_body([&] { follow->run(); });
  }).detach();
  // make_shared cannot reach the private constructor, so the handle is created with new.
  return std::shared_ptr<LiveFollower>(new LiveFollower(std::move(shared)));
}

void LiveFollower::engine_ended() {
  std::lock_guard lock(shared_->mutex);
  shared_->ended = true;
  shared_->wake.notify_all();
}

// The worker tests the flag only at the top of a round, so a read or look under way is completed
// first, and a round that has already seen the engine's end still posts its summary.
void LiveFollower::cancel() {
  std::lock_guard lock(shared_->mutex);
  shared_->cancelled = true;
  shared_->wake.notify_all();
}

bool LiveFollower::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

bool LiveFollower::wait_finished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // Returns at once if the worker has already ended. Wake-ups meant for the worker arrive here
  // too, and the predicate sends the caller back to waiting.
  return shared_->wake.wait_for(lock, timeout, [&] { return shared_->finished; });
}

}  // namespace vantor::app
