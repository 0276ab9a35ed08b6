// The offline race analysis, algorithm "offline-v3" (ALGORITHM_VERSION):
// reads one finished session of a recording database through the read-only
// access only, applies the rules of analysis_rules.h and writes the nine
// result tables through ResultStore only.
//
// What the tables hold (every row a JSON object; times "t_ms" are world-time
// milliseconds after the timeline's origin, given in the "recording" race
// window):
//  - participants: one row per rider seen: rider_id, name, weight_kg,
//    event_subgroup_id, is_target, states, first_t_ms, last_t_ms,
//    observed_share (buckets seen over the timeline's buckets),
//    average_power_w, average_speed_kph (over all its states, pen included),
//    final_group (rank at its last seen bucket), power_curve ([{duration_s,
//    power_w, w_per_kg}]), race (race_figures() over the race window, from
//    the race's start to its crossing or last seen bucket: start_t_ms,
//    end_t_ms, duration_s, excluded_before_t_ms (the pen and anything before
//    the start, left out), seen_share, distance_m, average_speed_kph,
//    average_power_w, average_w_per_kg, normalized_power_w, max_power_w,
//    kilojoules, average_heart_rate, max_heart_rate, average_cadence,
//    power_curve) and placement (rank, rank_min, rank_max, field, basis,
//    gap_to_first_s, gap_to_first_m); the target's row also
//    gap_to_group_ahead_s, final_group_riders and group_power_curve (over each
//    one's race window: the median of the
//    other riders of its final group: [{duration_s, power_w, w_per_kg,
//    riders}]). The final group holds every rider that shared the target's
//    group in the last bucket, within the minute up to the target's last
//    ranked bucket, in which both were ranked.
//  - observations: one row per rider and minute with states: rider_id,
//    minute, states, buckets_seen, max_age_ms.
//  - trajectories: one row per rider and minute in which it was seen:
//    rider_id, minute, first_bucket and per bucket of the minute (null where
//    unseen) distance_m, behind_leader_m (behind the front of the race,
//    front_distances(); null also where the front is open), speed_kph,
//    power_w, group, and heart_rate for riders whose states carry one; the
//    target's rows also gap_ahead_m and gap_behind_m (to the nearest seen
//    rider ahead and behind). Stored size grows with riders x minutes.
//  - group_snapshots: the groups at the first bucket of every minute and at
//    the last bucket: minute, bucket, t_ms, leader_distance_m (the front of
//    the race, as behind_leader_m measures from it; null where it is open),
//    groups ([{rank, riders, size,
//    front_distance_m, back_distance_m, gap_to_ahead_m, gap_to_ahead_s}]);
//    gap_to_ahead_s is the time from the rearmost rider of the group ahead
//    passing the group's front distance to the front rider being there.
//  - events: first the target's story, the changes of its own group
//    (target_group_changes() from kConfirmationMs after the race's start:
//    "lost_riders_ahead", "caught_riders_ahead",
//    "riders_fell_behind", "riders_caught_up"; index, type, t_ms (when it
//    happened: its start_bucket), confirmed_t_ms, riders, group_size, gap_m
//    and gap_s to the nearest of those riders at the confirmation,
//    involves_target, scope "story"); then "split", "merge", "dropped",
//    "bridged" (group_riders, in the order in which they happened) and
//    "finish": index, type, t_ms (when it happened: start_bucket, or the
//    crossing), confirmed_t_ms, riders, group, gap_m, gap_s (in time, as
//    between groups), involves_target and scope: "target", "near" (within
//    kNearTargetM of the target) or "far" (finish: rank, gap_s behind the
//    first). Group changes whose hold began before the race's start (in
//    the pen) are left out. A change is only ever listed once it has held
//    (confirmed_t_ms); its time is when it began.
//  - race_windows: "recording" (always; origin_world_time_ms, bucket_ms,
//    buckets, the session's label and started_at, the target's route_id and
//    world_id when its states carry them, information: the collector's
//    diagnostics that are no concern (such as messages of unknown kinds),
//    counted by category),
//    "pen", "race", "finish" when the recording shows them, each with
//    start_t_ms, end_t_ms and "determined_by".
//  - finishes: one row per rider in the order of find_finishes(): rank,
//    rank_min, rank_max, rider_id, basis ("finish_line", "in_view_at_end",
//    "last_seen"), end_t_ms, last_seen_t_ms, time_ms, method, reason,
//    distance_m, distance_max_m, gap_s, gap_m, gap_ahead_s, and the race
//    window's average_power_w and w_per_kg.
//  - quality_intervals: quality_intervals() with index, t_ms range and
//    duration_s.
//  - validation: validate(), one row per check.
//
// The finish line: a player state may carry the event's finish distance on
// the distance scale as "eventFinishDistance" (metres); the target's value
// counts, else the first one seen. Without it the order is the race
// distance at the end of the recording (find_finishes()).
//
// The algorithm's version, ALGORITHM_VERSION, enters the analysis id: a
// store written by an earlier version keeps its own version in its run
// record and its own results; analysing the recording again writes a new
// store with a new id.
#pragma once

#include "recording/analysis_config.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::recording::analysis {

// The state member naming the finish line's distance.
inline constexpr std::string_view kFinishDistanceMember = "eventFinishDistance";

struct AnalysisOutcome {
  std::filesystem::path folder;  // the store's folder
  std::string analysis_id;
  std::string content_fingerprint;
};

struct AnalysisOptions {
  std::optional<std::int64_t> session_id;  // none: the recording's only session
  // Called after each result table is saved, with its name (progress). A
  // throw from it fails the analysis as any other failure does.
  std::function<void(std::string_view table)> on_table_saved;
};

// The check finish_order_consistent run again on a finished store, of this
// or an earlier algorithm: the order of its finishes table (by rank, with
// each line's time_ms) against the riders' trajectories as stored (their
// distance_m and speed_kph per bucket), up to the end of the recording
// window. Outcome "failed" when the trajectories contradict the order (a
// store of the former rule that put the riders in view at the end first),
// "not_applicable" without finishes. Throws what inspect_analysis throws.
struct StoredCheck {
  std::string outcome;
  std::int64_t contradictions = 0;
  std::string algorithm_version;
};
StoredCheck check_stored_finish_order(const std::filesystem::path& folder);

// Analyses the recording at `recording_path` into the new folder `output`.
//
// The recording is read inside the read-only scope (recording()); the store
// is created there, with the scope's session and digest, so that its
// "Output collides with recording", existing-folder and scope failures
// throw before any result is written. Every table is then computed and
// saved, and the run finishes "complete" only after the scope has left and
// re-verified the file. A failure after the store was created finishes the
// run "failed" with the failure's text as its error (and closes the store),
// then reaches the caller unchanged.
//
// Bad input never fails the analysis: a recording with one rider, no target
// states, a single state, states out of time order or distances going
// backwards gives a complete store whose quality_intervals and validation
// give the reasons.
//
// Blocking; any thread. Memory: 24 bytes for each state that is not an
// unchanged repeat, and 18 for each rider and bucket (a 4 GiB capture of 60
// riders over 14.5 hours: about 180 MiB); the states' texts are read one
// record at a time and never held.
AnalysisOutcome analyse_recording(const std::filesystem::path& recording_path,
                                  const std::filesystem::path& output, const AnalysisConfig& config,
                                  const AnalysisOptions& options = {});

}  // namespace vantor::recording::analysis
