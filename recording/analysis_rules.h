// The rules of the offline race analysis ("offline-v1"): pure functions over
// plain records, from the riders' states to buckets, groups, events,
// finishes, quality intervals, race windows and the analysis's own checks.
// Nothing here reads a recording or writes a store (race_analysis.h does);
// every function is a pure function of its arguments and may run on any
// thread.
//
// Times are world times of the game in milliseconds (a state's `worldTime`);
// results give them relative to the timeline's origin (`t_ms`).
//
// The configuration's meaning (RuleConfig, taken from AnalysisConfig):
//  - gap_seconds: a rider (or the whole feed) unseen for longer than this is
//    a quality interval, never a drop; two observations further apart than
//    this are never interpolated between.
//  - max_observation_skew_ms: a rider's position in a bucket comes from an
//    observation no further than this from the bucket's time, unless it is
//    interpolated between observations on both sides of it; riders without
//    such a position are not compared in that bucket.
//  - join_distance_m / split_distance_m: the hysteresis of the groups (see
//    group_riders).
//  - confirmation_buckets: a change of grouping counts only when it has held
//    for this many consecutive buckets in which the rider was seen.
//  - max_finish_interpolation_ms / finish_distance_tolerance_m: the finish
//    (see find_finishes).
//  - clock_tolerance_ms: states of one rider that arrive out of time order by
//    up to this much are put in order silently (network jitter); beyond it
//    the disorder is a quality interval (see prepare_states).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vantor::recording::analysis {

class AnalysisConfig;

inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// One player state as the recording holds it. Absent numbers are NaN.
struct StateRecord {
  std::int64_t rider_id = 0;
  std::int64_t world_ms = 0;        // `worldTime`
  double distance_m = kNoValue;     // `eventDistance`, else `distance`
  double speed_kph = kNoValue;      // `speed`
  double power_w = kNoValue;        // `power`
  std::int64_t sequence = 0;        // the raw event's sequence number (recording order)
};

// A rider as the recording knows it.
struct RiderInfo {
  std::int64_t rider_id = 0;
  std::optional<std::string> name;
  std::optional<double> weight_kg;
  std::optional<std::int64_t> event_subgroup_id;  // the last non-zero one seen
};

// A quality concern of the capture itself, placed at the world time of the
// nearest states record before it (or after it, when none precedes).
struct CaptureNote {
  std::string type;    // "capture_warning", "reconnect", "decode_error", "unreadable_record", "capture_end"
  std::string detail;  // e.g. the warning's reason or the end record's reason
  std::int64_t world_ms = 0;
};

// The configuration as numbers.
struct RuleConfig {
  double gap_ms = 5000;
  double skew_ms = 500;
  double join_m = 10;
  double split_m = 15;
  int confirmation_buckets = 3;
  double max_finish_interpolation_ms = 1000;
  double clock_tolerance_ms = 2000;
  double finish_tolerance_m = 0.1;

  static RuleConfig from(const AnalysisConfig& config);
};

// One observation of a rider after prepare_states.
struct Observation {
  std::int64_t world_ms = 0;
  double distance_m = kNoValue;  // NaN when absent or refused (moving backwards)
  double speed_kph = kNoValue;
  double power_w = kNoValue;
};

// An input problem found while preparing: a stretch of one rider's states.
struct InputIssue {
  std::string type;  // "clock_disorder" or "distance_backwards"
  std::int64_t rider_id = 0;
  std::int64_t start_ms = 0;  // world times
  std::int64_t end_ms = 0;
  std::int64_t states = 0;  // states concerned
  double worst = 0;         // largest step back: milliseconds or metres
};

struct PreparedRider {
  std::int64_t rider_id = 0;
  std::vector<Observation> observations;  // in world time order
  std::int64_t states = 0;
};

struct PreparedStates {
  std::vector<PreparedRider> riders;  // by rider id
  std::vector<InputIssue> issues;     // by rider, then time
  std::int64_t out_of_order_states = 0;   // states earlier than one before them (any amount)
  std::int64_t backward_states = 0;       // states whose distance was refused
};

// Groups the states by rider (ascending id) and orders each rider's states
// by world time (ties: recording order). Rules:
//  - a state that arrives earlier in world time than a state recorded before
//    it is counted in out_of_order_states; a stretch where that step back
//    exceeds clock_tolerance_ms is an InputIssue "clock_disorder";
//  - after ordering, a distance more than finish_tolerance_m below the
//    rider's largest distance so far is refused (the observation keeps its
//    time, speed and power, its distance becomes NaN), counted in
//    backward_states, and each such stretch is an InputIssue
//    "distance_backwards"; a step back within finish_tolerance_m is noise
//    and held at the largest distance so far; so a rider's usable
//    distances never decrease.
PreparedStates prepare_states(const std::vector<StateRecord>& states, const RuleConfig& config);

// A rider's place in one bucket.
struct Cell {
  double distance_m = kNoValue;  // NaN: not seen in this bucket
  float speed_kph = std::numeric_limits<float>::quiet_NaN();
  float power_w = std::numeric_limits<float>::quiet_NaN();
  std::int32_t age_ms = -1;  // distance from the observation used (nearest one when interpolated)
  bool seen() const { return !std::isnan(distance_m); }
};

// The common time base: bucket k stands for the world time
// origin_ms + k * bucket_ms; origin_ms is the earliest state's world time
// rounded down to a multiple of bucket_ms, and the last bucket is the first
// one at or after the latest state.
struct Timeline {
  std::int64_t origin_ms = 0;
  std::int64_t bucket_ms = 1000;
  std::int64_t buckets = 0;
  std::vector<std::int64_t> rider_ids;  // ascending
  std::vector<std::vector<Cell>> cells;  // [rider index][bucket]

  std::int64_t time_of(std::int64_t bucket) const { return origin_ms + bucket * bucket_ms; }
};

// Puts every rider on the time base. A rider's cell of bucket k (time T):
//  - when it has observations with a distance at a <= T <= b (the nearest on
//    either side) and b - a <= gap_ms: the distance interpolated linearly
//    between them, speed and power of the nearer one, age the distance in
//    time to the nearer one;
//  - otherwise, when the nearest observation with a distance lies no more
//    than skew_ms from T: its values, unchanged;
//  - otherwise the rider is not seen in bucket k (no comparison is made with
//    it there).
// A rider without any distance is never seen. With no states at all the
// timeline has no buckets. Memory: riders x buckets cells.
Timeline bucket_states(const PreparedStates& prepared, std::int64_t bucket_ms, const RuleConfig& config);

// A group change, confirmed.
struct GroupEvent {
  std::string type;  // "split", "merge", "dropped", "bridged"
  std::int64_t onset_bucket = 0;      // first bucket of the change
  std::int64_t confirmed_bucket = 0;  // bucket in which it had held confirmation_buckets buckets
  std::vector<std::int64_t> riders;   // the part that moved: the back part, the rider dropped or bridging
  std::vector<std::int64_t> group;    // the other part: the front part, the group left or reached
  double gap_m = 0;                   // between the two parts at the confirmation
  std::optional<double> gap_s;        // gap_m over the moving rider's speed (none when below 0.5 m/s)
};

struct Grouping {
  // [rider index][bucket]: 1 for the leading group, 2 for the next, ...;
  // 0 where the rider was not seen.
  std::vector<std::vector<std::uint16_t>> rank;
  std::vector<GroupEvent> events;  // in order of confirmation, then rider order
};

// Groups by road distance with hysteresis. In each bucket the seen riders
// are ordered by distance (largest first, ties by rider id); each rider but
// the first is "attached" to the rider just ahead of it or not:
//  - raw attachment: the gap to the rider ahead is at most join_m, or it is
//    at most split_m and the rider was attached before (the hysteresis);
//  - the attachment that counts changes only when the raw one has differed
//    from it in confirmation_buckets consecutive buckets in which the rider
//    was seen; a shorter wobble changes nothing. A rider seen for the first
//    time takes its raw attachment at once; the first rider of a bucket
//    keeps its attachment unchanged (nobody is ahead of it);
//  - a group is a run of riders each attached to the one ahead.
// Each confirmed change is an event, its onset the first bucket of the
// change: a rider letting go of the rider ahead is "dropped" when it leaves
// alone a group of two or more, else "split"; a rider closing up is
// "bridged" when it arrives alone at a group of two or more, else "merge".
Grouping group_riders(const Timeline& timeline, const RuleConfig& config);

// A finish (or last-observation) line of one rider.
struct FinishLine {
  std::int64_t rider_id = 0;
  int rank = 0;                             // 1, 2, ... in the order shown
  std::string basis;                        // "finish_line" or "last_common_observation"
  std::optional<double> time_ms;            // t_ms of the crossing; none when not determined
  std::string method;                       // "observed", "interpolated" or "" without a time
  std::string reason;                       // why there is no time ("" with one)
  std::optional<double> distance_m;         // last distance used for the order
  std::optional<double> gap_s;              // behind the first line's time
  std::optional<double> gap_m;              // behind the first line's distance (last observation)
};

struct FinishResult {
  std::string basis;  // as in the lines
  std::optional<std::int64_t> reference_bucket;  // the last common observation's bucket
  std::vector<FinishLine> lines;
};

// The finish order. With a finish distance D (the event's finish line on
// the distance scale, when the recording names one) a rider finishes where
// its distances first reach D - finish_tolerance_m:
//  - at an observation within finish_tolerance_m of D: that observation's
//    time ("observed");
//  - between two observations a (below) and b (at or beyond) no more than
//    max_finish_interpolation_ms apart: the time at which the straight line
//    between them reaches D ("interpolated");
//  - observations further apart: no time, reason
//    "observations_too_far_apart", never an invented time;
//  - never reaching it: no time, reason "not_finished_before_end_of_recording".
// Finishers come first by time, then riders without time by their last
// distance. When no rider reached D, or there is no D, the order is the one
// at the last common observation: the last bucket in which the target (or,
// without target observations, most riders) was seen; riders seen there are
// ordered by distance, the rest follow by their last distance with reason
// "not_seen_at_last_common_observation"; basis "last_common_observation",
// reason "recording_ended_before_finish" for everyone seen there.
FinishResult find_finishes(const PreparedStates& prepared, const Timeline& timeline,
                           std::optional<double> finish_distance_m,
                           std::optional<std::int64_t> target_id, const RuleConfig& config);

// Best mean power over each of kCurveDurations (seconds), over windows of
// whole buckets in which every bucket has a power; none for a duration
// longer than the longest such run.
inline constexpr int kCurveDurations[] = {5, 15, 30, 60, 120, 300, 600, 1200, 3600};
std::vector<std::optional<double>> power_curve(const std::vector<Cell>& cells, std::int64_t bucket_ms);

// The median of the values present (mean of the middle two for an even
// count); none when there are none.
std::optional<double> median(std::vector<double> values);

// A stretch in which something is missing or doubtful, so that nothing
// downstream takes it for a rider falling back.
struct QualityInterval {
  std::string type;
  std::optional<std::int64_t> rider_id;  // none for the feed or the capture
  std::int64_t start_ms = 0;  // t_ms
  std::int64_t end_ms = 0;
  std::string detail;
};

// The quality intervals, in this order:
//  - "feed_gap": no state of any rider for more than gap_ms;
//  - "rider_unseen": one rider without a state for more than gap_ms between
//    its first and last observation;
//  - the input issues of prepare_states ("clock_disorder",
//    "distance_backwards");
//  - the capture's own notes (their types), each a point in time;
//  - whole-recording reasons: "no_states", "single_rider",
//    "no_target_states", "single_state", "no_target" (no target named).
std::vector<QualityInterval> quality_intervals(const std::vector<StateRecord>& states,
                                               const PreparedStates& prepared,
                                               const Timeline& timeline,
                                               const std::vector<CaptureNote>& notes,
                                               std::optional<std::int64_t> target_id,
                                               const RuleConfig& config);

// One check of the analysis on its own results.
struct Check {
  std::string check;
  std::string outcome;  // "passed", "failed" or "not_applicable"
  std::string detail;
};

// The checks, in this order: "input_two_or_more_riders",
// "input_target_observed", "input_states_in_time_order",
// "input_distances_forward", "groups_disjoint" (no rider in two groups in
// one bucket, counted over the ranks), "group_ranks_ordered" (a rider of a
// lower rank is never behind one of a higher rank in the same bucket),
// "distances_never_decreasing" (over the timeline's cells),
// "finish_order_consistent" (finish times ascend with rank, and the
// distance order of the last common observation is the shown order).
std::vector<Check> validate(const PreparedStates& prepared, const Timeline& timeline,
                            const Grouping& grouping, const FinishResult& finishes,
                            std::optional<std::int64_t> target_id);

}  // namespace vantor::recording::analysis
