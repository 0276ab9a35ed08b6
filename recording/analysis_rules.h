// The rules of the offline race analysis ("offline-v3"): pure functions over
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
//    for this many consecutive buckets in which the rider was seen, and for
//    at least kConfirmationMs (see group_riders).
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
  float heart_rate = std::numeric_limits<float>::quiet_NaN();  // `heartrate` (beats a minute; 0 counts as absent)
  float cadence = std::numeric_limits<float>::quiet_NaN();     // `cadence` (turns a minute)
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

// One observation of a rider after prepare_states. Kept small (24 bytes):
// a race analysis holds every one of them; a float keeps a distance to
// about a centimetre over 100 km.
struct Observation {
  std::int64_t world_ms = 0;
  float distance_m = std::numeric_limits<float>::quiet_NaN();  // NaN when absent or refused (moving backwards)
  float speed_kph = std::numeric_limits<float>::quiet_NaN();
  float power_w = std::numeric_limits<float>::quiet_NaN();
  std::uint8_t heart_rate = 0;  // 0: none
  std::uint8_t cadence = 0;     // 0: none (or not pedalling)
};

// The observation of a state: its numbers narrowed to the observation's.
Observation observation_of(const StateRecord& state);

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
  std::int64_t states = 0;                // the rider's states, repeats included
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

// The same rules for one rider whose observations are given in recording
// order (`states` of them, repeats included: a state repeated unchanged at
// the same world time may have been left out), appended to `out` (riders
// must come in ascending id order). Memory: the observations are ordered
// and narrowed in place.
void prepare_rider(std::int64_t rider_id, std::vector<Observation> observations, std::int64_t states,
                   const RuleConfig& config, PreparedStates& out);

// A rider's place in one bucket.
struct Cell {
  float distance_m = std::numeric_limits<float>::quiet_NaN();  // NaN: not seen in this bucket
  float speed_kph = std::numeric_limits<float>::quiet_NaN();
  float power_w = std::numeric_limits<float>::quiet_NaN();
  std::int32_t age_ms = -1;  // distance from the observation used (nearest one when interpolated)
  bool seen() const { return !std::isnan(distance_m); }
};

// The common time base: bucket k stands for the world time
// origin_ms + k * bucket_ms; origin_ms is the earliest state's world time
// rounded down to a multiple of bucket_ms, and the last bucket is the first
// one at or after the latest state, less the trailing buckets that the end
// of the feed leaves thin: a last bucket is dropped while it shows fewer
// than kEndKeepShare of the riders of the bucket before it, or misses the
// rider that led that bucket (the riders' last states arrive at their own
// moments, so a last bucket drawn from some of them would move every
// comparison with the leader).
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
inline constexpr double kEndKeepShare = 0.8;
Timeline bucket_states(const PreparedStates& prepared, std::int64_t bucket_ms, const RuleConfig& config);

// The front of the race in each bucket (NaN where it is open): the distance
// every "behind the leader" is measured from. It comes from the riders'
// trajectories, not from who happens to be seen in that bucket, so a
// leading group that drops out of the feed for a few seconds, or whose last
// states come a few seconds before the others' at the end of the feed,
// moves no line. The rule, at bucket time T:
//  - a rider's position at T is known when its cell is seen, or when T lies
//    between two of its states with a distance at most kFrontCarryMs apart:
//    then it is interpolated between them (its distances never decrease, so
//    it lies between the two);
//  - the front is the furthest known position;
//  - the front is open (no value) while a rider whose position is not known
//    may be ahead of it: its last state before T lies within kFrontCarryMs
//    and, riding on at the speed of that state, it would now be ahead of the
//    front; or its next state after T lies within kFrontCarryMs and, at the
//    speed of that state, it would have been ahead of it. Nothing is
//    extrapolated into the front itself: where the data cannot say where
//    the front was, no distance behind it is given. A rider unseen for
//    longer than kFrontCarryMs no longer holds the front open.
inline constexpr double kFrontCarryMs = 30000;
std::vector<double> front_distances(const PreparedStates& prepared, const Timeline& timeline);

// A group change, confirmed.
struct GroupEvent {
  std::string type;  // "split", "merge", "dropped", "bridged"
  std::int64_t start_bucket = 0;      // when it happened (see group_riders)
  std::int64_t onset_bucket = 0;      // first bucket of the hold that confirmed it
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
//    from it in every bucket in which the rider was seen for
//    confirmation_buckets such buckets and at least kConfirmationMs (in
//    time) since the change began, and, at the confirmation, the gap has
//    gone beyond split_m (a split) or come within join_m (a merge) of the
//    rider ahead (in distance); a split that closes again (or a merge that
//    opens again) before that changes nothing and is no event. A rider seen
//    for the first time takes its raw attachment at once; the first rider
//    of a bucket has nobody ahead to be attached to, and when someone is
//    ahead of it again (it was passed) it is attached at once when that
//    rider is at most split_m ahead: a lead changing hands within a group
//    is no group change;
//  - a group is a run of riders each attached to the one ahead.
// Each confirmed change is an event, its onset the first bucket of the
// hold that confirmed it: a rider letting go of the rider ahead is
// "dropped" when it leaves alone a group of two or more, else "split"; a
// rider closing up is "bridged" when it arrives alone at a group of two or
// more, else "merge".
//
// The moment it happened (start_bucket): for a merge or a bridge, the
// onset (the riders came within join_m then, and stayed); for a split or a
// drop, the moment the gap began to open: from the onset back, the first
// bucket of the unbroken run of buckets in which the gap between the two
// riders it parted (the rider that let go and the one just ahead of it at
// the confirmation) grew at every bucket. The run stops at a bucket where
// the gap did not grow, was not positive (the two were level: one had just
// passed the other), where either rider was not seen, or at the rider's
// previous change; so on noisy data it errs late, never early.
inline constexpr std::int64_t kConfirmationMs = 10000;
Grouping group_riders(const Timeline& timeline, const RuleConfig& config);

// A change of the target's own group, as the target lives it: riders
// ahead of it that it lost ("lost_riders_ahead") or caught
// ("caught_riders_ahead"), riders behind it that fell away
// ("riders_fell_behind") or caught up ("riders_caught_up").
struct GroupChange {
  std::string type;
  std::int64_t start_bucket = 0;      // when it happened (see target_group_changes)
  std::int64_t onset_bucket = 0;      // first bucket in which the grouping showed it
  std::int64_t confirmed_bucket = 0;
  std::vector<std::int64_t> riders;  // in rider order
  std::size_t group_size = 0;        // the target's group after the change, the target included
                                     // (its riders seen within kConfirmationMs)
};

// The changes of the target's (rider index `target`) group from bucket
// `from` on. A rider counts as in the target's group or not once the
// grouping has put it there (or not) in every bucket in which both were seen
// for kConfirmationMs; a rider out of view changes nothing.
//
// The grouping shows a change only once it has held (group_riders), so
// the change of one rider happened at the start_bucket of the grouping's
// change that parted it from the target (the earliest, when several did at
// once) or joined it to the target (the latest, when it took several: the
// last gap between them closed then), found among the grouping's events
// confirmed when the change first showed, between the two riders in the
// order of that bucket; without one (a rider between them came or went out
// of view) at the bucket the change first showed. Riders changing the same
// way whose changes happened within kConfirmationMs of the first of them
// are one change, timed by its earliest, in order of that time.
std::vector<GroupChange> target_group_changes(const Timeline& timeline, const Grouping& grouping,
                                              std::size_t target, std::int64_t from);

// The moment a rider's observations pass `distance_m`: the observation
// within finish_tolerance_m of it, else the straight line between the two
// observations around it when they lie no more than gap_ms apart; none when
// the rider was never seen that far, was first seen beyond it, or the
// observations around it lie further apart. A t_ms (after `origin_ms`).
std::optional<double> passing_time(const std::vector<Observation>& observations, double distance_m,
                                   std::int64_t origin_ms, const RuleConfig& config);

// A finish line of one rider: where the data places it.
struct FinishLine {
  std::int64_t rider_id = 0;
  int rank = 0;      // 1, 2, ... in the order shown
  int rank_min = 0;  // the places the data allows: rank_min <= rank <= rank_max
  int rank_max = 0;
  // "finish_line": crossed the finish line; "in_view_at_end": seen at the
  // end of the recording without crossing it; "last_seen": last seen
  // earlier (last_seen_t_ms).
  std::string basis;
  std::optional<double> time_ms;            // t_ms of the crossing; none when not crossed
  std::string method;                       // "observed", "interpolated" or "" without a time
  std::string reason;                       // why there is no time ("" with one)
  std::optional<double> distance_m;         // the final race distance: at the end, else the last one known
  std::optional<double> distance_max_m;     // the most it can have reached by the end (last seen riders)
  std::optional<std::int64_t> last_seen_t_ms;  // the last observation with a distance
  std::optional<double> gap_s;              // behind the first line, in time (see find_finishes)
  std::optional<double> gap_m;              // behind the first line's distance
  std::optional<double> gap_ahead_s;        // behind the line just before, in time
};

struct FinishResult {
  // "finish_line" when some rider crossed the line, else "race_distance".
  std::string basis;
  std::optional<double> finish_distance_m;
  std::int64_t end_t_ms = 0;        // the end of the recording (last bucket)
  double max_speed_mps = 0;         // the field's fastest observed speed, with kSpeedMargin
  std::vector<FinishLine> lines;
};

// The fastest any rider can have gone while unseen: the field's fastest
// observed speed times this.
inline constexpr double kSpeedMargin = 1.1;

// The finish order and each rider's range of places.
//
// With a finish distance D (the event's finish line on the distance scale,
// when the recording names one) a rider crosses where its distances first
// reach D - finish_tolerance_m, at the time of passing_time (an observation
// on the line is "observed", else "interpolated"; observations further
// apart than max_finish_interpolation_ms give no time: reason
// "observations_too_far_apart"; first seen beyond it:
// "first_observation_beyond_finish").
//
// Every other rider is "in_view_at_end" when its last observation lies
// within gap_ms of the end of the recording (its final race distance is the
// one at the end: the last one moved on at its last speed), else
// "last_seen" at its last observation: its race distance then is at least
// its last known one and at most that plus the field's fastest speed over
// the time since (distance_max_m).
//
// One rider is ahead of another when the data decides it:
//  - both crossed: the earlier crossing;
//  - one crossed: the crossing one, unless the other was last seen and could
//    have reached the line (at the fastest speed) before that crossing;
//  - neither: its least race distance exceeds the other's most; two riders
//    in view at the end by their final distances (ties by rider id).
// In particular a rider last seen earlier is ahead of a rider in view at the
// end only when its last known race distance already exceeds that rider's
// final one. The lines are shown crossings first by time, then by final (or
// last known) race distance; rank_min is 1 + the riders that are certainly
// ahead, rank_max the field less the riders that are certainly behind.
//
// Gaps in time: the time between the two riders passing the same distance
// (the later rider's final distance, at its crossing, at the end or when
// last seen); none when the rider ahead was not seen passing it.
FinishResult find_finishes(const PreparedStates& prepared, const Timeline& timeline,
                           std::optional<double> finish_distance_m,
                           std::optional<std::int64_t> target_id, const RuleConfig& config);

// What finish_order_consistent compares the shown order with: each rider's
// trajectory on the timeline.
struct Track {
  std::int64_t rider_id = 0;
  double furthest_m = kNoValue;          // its furthest seen distance (NaN: never seen)
  std::int64_t last_seen_t_ms = 0;       // the t_ms of its last seen bucket
};
// One finish line as shown.
struct ShownLine {
  std::int64_t rider_id = 0;
  std::optional<double> time_ms;  // its crossing, when shown with one
};
// The pairs of the shown order (earlier line first) that the trajectories
// contradict:
//  - two crossings shown against their time order;
//  - a rider shown behind another although its furthest distance exceeds
//    the most the other can have reached by the end (its furthest, plus
//    `max_speed_mps` over the time from its last seen bucket to `end_t_ms`
//    and `slack_ms`, the most a bucket may lag its observation), neither
//    shown with a crossing;
//  - a crossing shown behind a rider without one that cannot have reached
//    the finish distance by the end.
// Each such pair is counted once. Riders without a track count as never seen.
std::int64_t finish_order_contradictions(const std::vector<ShownLine>& shown, const std::vector<Track>& tracks,
                                         std::int64_t end_t_ms, double max_speed_mps,
                                         std::optional<double> finish_distance_m, double slack_ms);

// The tracks of the timeline's riders, in rider order.
std::vector<Track> tracks_of(const Timeline& timeline);
// The field's fastest observed speed in the timeline, with kSpeedMargin (m/s).
double max_speed_of(const Timeline& timeline);

// Best mean power over each of kCurveDurations (seconds), over windows of
// whole buckets in which every bucket has a power; none for a duration
// longer than the longest such run.
inline constexpr int kCurveDurations[] = {5, 15, 30, 60, 120, 300, 600, 1200, 3600};
std::vector<std::optional<double>> power_curve(const std::vector<Cell>& cells, std::int64_t bucket_ms);

// A rider's figures over the race window: buckets first_bucket to
// last_bucket (both included) of its cells, and its observations in the
// same span. Averages are over the buckets (observations for heart rate and
// cadence) that carry the value; kilojoules add each seen bucket's power
// over the bucket's time (unseen buckets add nothing, seen_share says how
// many there were); normalized power is the fourth root of the mean fourth
// power of the 30-second rolling mean over the buckets with power; the
// speed is the distance covered over the time between the first and last
// seen bucket of the span.
struct RaceFigures {
  std::int64_t start_t_ms = 0;
  std::int64_t end_t_ms = 0;
  double seen_share = 0;  // seen buckets over the span's buckets
  std::optional<double> distance_m;
  std::optional<double> average_speed_kph;
  std::optional<double> average_power_w;
  std::optional<double> normalized_power_w;
  std::optional<double> max_power_w;
  std::optional<double> kilojoules;
  std::optional<double> average_heart_rate;
  std::optional<double> max_heart_rate;
  std::optional<double> average_cadence;
  std::vector<std::optional<double>> power_curve;  // as power_curve(), over the span
};
RaceFigures race_figures(const std::vector<Cell>& cells, const std::vector<Observation>& observations,
                         const Timeline& timeline, std::int64_t first_bucket, std::int64_t last_bucket);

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
//  - "feed_gap": no state of any rider (of the prepared observations) for
//    more than gap_ms;
//  - "rider_unseen": one rider without a state for more than gap_ms between
//    its first and last observation;
//  - the input issues of prepare_states ("clock_disorder",
//    "distance_backwards");
//  - the capture's own notes (their types), each a point in time;
//  - whole-recording reasons: "no_states", "single_rider",
//    "no_target_states", "single_state", "no_target" (no target named).
std::vector<QualityInterval> quality_intervals(const PreparedStates& prepared,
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
// "finish_order_consistent" (finish_order_contradictions of the shown order
// against the riders' trajectories is zero).
std::vector<Check> validate(const PreparedStates& prepared, const Timeline& timeline,
                            const Grouping& grouping, const FinishResult& finishes,
                            std::optional<std::int64_t> target_id, const RuleConfig& config = {});

}  // namespace vantor::recording::analysis
