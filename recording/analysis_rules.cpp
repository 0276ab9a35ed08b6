/*
 * Turns recorded rider states into race results: observations put in order per rider, one grid of
 * equal time buckets, groups and their changes, placements, power figures, quality intervals and
 * checks. Data runs one way: prepare_states builds PreparedStates, bucket_states lays them on a
 * Timeline, and the later functions read one or both. Row i of the timeline is rider i of the
 * prepared list, so the two must come from the same run. NaN stands for a missing distance, speed
 * or power, and group rank 0 for a rider not seen in a bucket. The functions keep no state between
 * calls.
 */
#include "recording/analysis_rules.h"

#include "recording/analysis_config.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <queue>

namespace vantor::recording::analysis {
namespace {

// A whole number converts as well as a fraction; a value that is not a number makes nlohmann throw
// its type error.
double as_double(const nlohmann::ordered_json& value) { return value.get<double>(); }

std::string count_text(std::int64_t n, const char* what) {
  return std::to_string(n) + " " + what;
}

}  // namespace

// Reads the settings once into plain numbers, so that the loops over observations do not look into
// JSON. Only the gap changes unit: 10 seconds become 10000 ms.
RuleConfig RuleConfig::from(const AnalysisConfig& config) {
  RuleConfig out;
  out.gap_ms = as_double(config.gap_seconds()) * 1000.0;
  out.skew_ms = as_double(config.max_observation_skew_ms());
  out.join_m = as_double(config.join_distance_m());
  out.split_m = as_double(config.split_distance_m());
  out.confirmation_buckets = config.confirmation_buckets().get<int>();
  out.max_finish_interpolation_ms = as_double(config.max_finish_interpolation_ms());
  out.clock_tolerance_ms = as_double(config.clock_tolerance_ms());
  out.finish_tolerance_m = as_double(config.finish_distance_tolerance_m());
  return out;
}

// Narrows a state to the compact form kept for the whole analysis. A float still resolves better
// than 1 cm at 100 km. Heart rate and cadence keep the default of Observation when they are NaN or
// not positive; race_figures counts only values above zero.
Observation observation_of(const StateRecord& s) {
  Observation o;
  o.world_ms = s.world_ms;
  o.distance_m = static_cast<float>(s.distance_m);
  o.speed_kph = static_cast<float>(s.speed_kph);
  o.power_w = static_cast<float>(s.power_w);
  // A reading of 0.3 rounds to 0 and is lifted to 1, so that it still counts as a reading. A
  // reading of 300 becomes 255; without the clamp the cast to eight bits would wrap it to 44.
  if (!std::isnan(s.heart_rate) && s.heart_rate > 0) o.heart_rate = static_cast<std::uint8_t>(std::clamp(std::lround(s.heart_rate), 1L, 255L));
  if (!std::isnan(s.cadence) && s.cadence > 0) o.cadence = static_cast<std::uint8_t>(std::clamp(std::lround(s.cadence), 1L, 255L));
  return o;
}

// Collects the states per rider in recorded order, which prepare_rider needs to notice disorder.
// The map hands the riders over by ascending id, and that becomes the row order of the timeline.
PreparedStates prepare_states(const std::vector<StateRecord>& states, const RuleConfig& config) {
  PreparedStates out;
  std::map<std::int64_t, std::vector<Observation>> by_rider;
  for (const StateRecord& s : states) by_rider[s.rider_id].push_back(observation_of(s));
  for (auto& [rider_id, list] : by_rider) {
    // Counted before the call: the list is moved into it, and the order in which arguments are
    // evaluated is not fixed.
    const auto n = static_cast<std::int64_t>(list.size());
    prepare_rider(rider_id, std::move(list), n, config, out);
  }
  return out;
}

// Expects the list still in recorded order, since sorting it first would hide the clock disorder.
// Adds one rider to `out`, adds to its counters and appends the rider's issues. `states` is stored
// as given and not compared with the length of the list.
void prepare_rider(std::int64_t rider_id, std::vector<Observation> list, std::int64_t states, const RuleConfig& config,
                   PreparedStates& out) {
  // Disorder as recorded: a state earlier than the latest one before it.
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  // One issue covers all the rider's clock jumps. With a tolerance of 100 ms and the times 1000,
  // 5000, 4000, 4950, both late states count as out of order, but only 4000 enters the issue,
  // which spans 4000 to 5000 with a worst of 1000 ms.
  std::optional<InputIssue> clock;
  for (const Observation& s : list) {
    if (s.world_ms < latest) {
      ++out.out_of_order_states;
      const double back = static_cast<double>(latest - s.world_ms);
      if (back > config.clock_tolerance_ms) {
        if (!clock) clock = InputIssue{"clock_disorder", rider_id, s.world_ms, latest, 0, 0};
        clock->start_ms = std::min(clock->start_ms, s.world_ms);
        clock->end_ms = std::max(clock->end_ms, latest);
        ++clock->states;
        clock->worst = std::max(clock->worst, back);
      }
    }
    // The running maximum, not the previous time: after one jump forward, the states that follow
    // count as out of order until they catch up with it.
    latest = std::max(latest, s.world_ms);
  }
  if (clock) out.issues.push_back(*clock);

  // Stable, so that states with equal times keep their recorded order and the distance pass below
  // gives the same result on every run.
  std::stable_sort(list.begin(), list.end(),
                   [](const Observation& a, const Observation& b) { return a.world_ms < b.world_ms; });
  PreparedRider rider;
  rider.rider_id = rider_id;
  rider.states = states;
  double furthest = -std::numeric_limits<double>::infinity();
  std::optional<InputIssue> backwards;
  // Works in time order and changes the observations in place. With a tolerance of 5 m, the
  // distances 100, 103, 101, 90, 104 become 100, 103, 103, NaN, 104: the 101 is held, the 90 is 13
  // m back and dropped, and the 104 ends that run of backward states.
  for (Observation& o : list) {
    if (std::isnan(o.distance_m)) continue;
    // The furthest distance starts at minus infinity, so the first known distance always passes.
    if (o.distance_m < furthest - config.finish_tolerance_m) {
      ++out.backward_states;
      const double back = furthest - o.distance_m;
      if (!backwards) backwards = InputIssue{"distance_backwards", rider_id, o.world_ms, o.world_ms, 0, 0};
      backwards->end_ms = o.world_ms;
      ++backwards->states;
      backwards->worst = std::max(backwards->worst, back);
      // Only the distance is dropped. The observation stays, so its time still counts against gaps
      // and its heart rate and cadence still enter the averages.
      o.distance_m = std::numeric_limits<float>::quiet_NaN();
    } else {
      if (backwards) {
        out.issues.push_back(*backwards);
        backwards.reset();
      }
      // A step back within the tolerance is measurement noise: held at
      // the furthest distance, so that distances never decrease.
      furthest = std::max(furthest, static_cast<double>(o.distance_m));
      o.distance_m = static_cast<float>(furthest);
    }
  }
  // A run that lasts to the rider's final observation is not closed inside the loop.
  if (backwards) out.issues.push_back(*backwards);
  list.shrink_to_fit();
  rider.observations = std::move(list);
  out.riders.push_back(std::move(rider));
}

// Gives each rider one cell per bucket instant. The value is taken from the first case that fits:
// an observation at that very instant, a straight line between two observations at most gap_ms
// apart, or the nearest observation within skew_ms. Otherwise the cell keeps its default. A bucket
// length of zero or less becomes 1000 ms.
Timeline bucket_states(const PreparedStates& prepared, std::int64_t bucket_ms, const RuleConfig& config) {
  Timeline t;
  t.bucket_ms = bucket_ms > 0 ? bucket_ms : 1000;
  // The limits start the wrong way round, so `first > last` afterwards means that no rider has an
  // observation.
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (const PreparedRider& r : prepared.riders) {
    if (r.observations.empty()) continue;
    first = std::min(first, r.observations.front().world_ms);
    last = std::max(last, r.observations.back().world_ms);
  }
  for (const PreparedRider& r : prepared.riders) t.rider_ids.push_back(r.rider_id);
  // Each rider still gets a row, though an empty one, so that rows and rider ids keep matching.
  if (first > last) {
    t.cells.resize(t.rider_ids.size());
    return t;
  }
  // Integer division in C++ rounds towards zero. For a time of -1500 and buckets of 1000 it gives
  // -1, but the floor is -2, and only an origin of -2000 lies at or before the state.
  auto floor_div = [](std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  };
  // The origin is a whole multiple of the bucket length. With buckets of 1000 ms and states from
  // 12345 to 14001 the origin is 12000 and there are four buckets, at 12000, 13000, 14000 and
  // 15000, so the last state lies inside the grid.
  t.origin_ms = floor_div(first, t.bucket_ms) * t.bucket_ms;
  // The last bucket is the first one at or after the last state.
  t.buckets = (last - t.origin_ms + t.bucket_ms - 1) / t.bucket_ms + 1;
  t.cells.assign(t.rider_ids.size(), {});

  for (std::size_t i = 0; i < prepared.riders.size(); ++i) {
    std::vector<Cell>& cells = t.cells[i];
    cells.assign(static_cast<std::size_t>(t.buckets), Cell{});
    // Observations with a distance only.
    std::vector<const Observation*> obs;
    for (const Observation& o : prepared.riders[i].observations) {
      if (!std::isnan(o.distance_m)) obs.push_back(&o);
    }
    if (obs.empty()) continue;
    std::size_t next = 0;  // first observation with world_ms >= T
    // `next` only moves forward as the time grows, so a rider costs one pass over the observations
    // instead of a search for each bucket.
    for (std::int64_t k = 0; k < t.buckets; ++k) {
      const std::int64_t time = t.time_of(k);
      while (next < obs.size() && obs[next]->world_ms < time) ++next;
      const Observation* before = next > 0 ? obs[next - 1] : nullptr;
      const Observation* after = next < obs.size() ? obs[next] : nullptr;
      Cell& c = cells[static_cast<std::size_t>(k)];
      // Of several observations with this same time the first is used, because `next` stops at the
      // first one that is not earlier.
      if (after && after->world_ms == time) {
        c = Cell{after->distance_m, after->speed_kph, after->power_w, 0};
        continue;
      }
      // The limit is on the whole gap between the two observations, not on how near the bucket is
      // to either of them. The span cannot be zero, as `before` is earlier than the bucket and
      // `after` is later here.
      if (before && after &&
          static_cast<double>(after->world_ms - before->world_ms) <= config.gap_ms) {
        // With 100 m at 11600 and 110 m at 12600, the bucket at 12000 has f = 0.4 and 104 m. Speed
        // and power are not blended but taken from the nearer observation, here the earlier one,
        // and the age is 400 ms. The earlier one also wins a tie.
        const double span = static_cast<double>(after->world_ms - before->world_ms);
        const double f = static_cast<double>(time - before->world_ms) / span;
        const std::int64_t to_before = time - before->world_ms;
        const std::int64_t to_after = after->world_ms - time;
        const Observation* nearer = to_before <= to_after ? before : after;
        c.distance_m = static_cast<float>(before->distance_m + f * (after->distance_m - before->distance_m));
        c.speed_kph = static_cast<float>(nearer->speed_kph);
        c.power_w = static_cast<float>(nearer->power_w);
        c.age_ms = static_cast<std::int32_t>(std::min(to_before, to_after));
        continue;
      }
      const Observation* nearest = nullptr;
      std::int64_t age = 0;
      // Reached before the first observation, after the last one, or inside a gap longer than
      // gap_ms. The distance is held, not extrapolated, so in a long gap only the buckets within
      // skew_ms of either end are filled.
      if (before && (!after || time - before->world_ms <= after->world_ms - time)) {
        nearest = before;
        age = time - before->world_ms;
      } else if (after) {
        nearest = after;
        age = after->world_ms - time;
      }
      if (nearest && static_cast<double>(age) <= config.skew_ms) {
        c = Cell{nearest->distance_m, nearest->speed_kph, nearest->power_w, static_cast<std::int32_t>(age)};
      }
    }
  }
  // The end of the feed: drop last buckets drawn from only some riders.
  while (t.buckets >= 2) {
    // The last bucket is compared with the one before it, and this repeats, so several buckets may
    // go, but the first one stays. When nobody was seen in the bucket before, neither test can
    // hold and the trimming stops.
    const auto k = static_cast<std::size_t>(t.buckets - 1);
    std::size_t now = 0, before = 0;
    std::optional<std::size_t> leader;
    for (std::size_t i = 0; i < t.cells.size(); ++i) {
      const Cell& p = t.cells[i][k - 1];
      if (p.seen()) {
        ++before;
        if (!leader || p.distance_m > t.cells[*leader][k - 1].distance_m) leader = i;
      }
      now += t.cells[i][k].seen() ? 1 : 0;
    }
    const bool thin = static_cast<double>(now) < kEndKeepShare * static_cast<double>(before);
    // Without the previous leader somebody else would head the final order merely because the
    // leader's data ended sooner.
    const bool leaderless = leader && !t.cells[*leader][k].seen();
    if (!thin && !leaderless) break;
    --t.buckets;
    for (auto& cells : t.cells) cells.pop_back();
  }
  return t;
}

// Gives the distance of the race front for each bucket, or kNoValue where nobody is known or where
// a rider out of sight may have been further ahead. Certain positions and mere possibilities are
// collected apart and compared at the end.
std::vector<double> front_distances(const PreparedStates& prepared, const Timeline& t) {
  const auto buckets = static_cast<std::size_t>(std::max<std::int64_t>(0, t.buckets));
  std::vector<double> known(buckets, kNoValue);  // the furthest known position
  std::vector<double> may(buckets, kNoValue);    // the furthest a rider not known may have been
  // A comparison with NaN is false, so the first value needs its own test or it would never be
  // stored.
  auto raise = [](double& at, double value) {
    if (std::isnan(at) || value > at) at = value;
  };
  for (std::size_t i = 0; i < prepared.riders.size() && i < t.cells.size(); ++i) {
    std::vector<const Observation*> obs;
    for (const Observation& o : prepared.riders[i].observations) {
      if (!std::isnan(o.distance_m)) obs.push_back(&o);
    }
    if (obs.empty()) continue;
    // Metres per millisecond: 36 km/h gives 0.01. An unknown speed counts as standing still.
    auto metres_per_ms = [](const Observation* o) {
      return std::isnan(o->speed_kph) ? 0.0 : static_cast<double>(o->speed_kph) / 3600.0;
    };
    std::size_t next = 0;  // first observation with world_ms >= T
    for (std::size_t k = 0; k < buckets; ++k) {
      const std::int64_t time = t.time_of(static_cast<std::int64_t>(k));
      while (next < obs.size() && obs[next]->world_ms < time) ++next;
      const Cell& c = t.cells[i][k];
      if (c.seen()) {
        raise(known[k], c.distance_m);
        continue;
      }
      const Observation* before = next > 0 ? obs[next - 1] : nullptr;
      const Observation* after = next < obs.size() ? obs[next] : nullptr;
      const double to_before = before ? static_cast<double>(time - before->world_ms) : kNoValue;
      const double to_after = after ? static_cast<double>(after->world_ms - time) : kNoValue;
      // This allows gaps of up to kFrontCarryMs between the two observations, whatever gap_ms
      // says. The position serves the front only; the cell stays unseen, so the grouping does not
      // use it.
      if (before && after && to_before + to_after <= kFrontCarryMs) {
        const double f = to_before / (to_before + to_after);
        raise(known[k], before->distance_m + f * (after->distance_m - before->distance_m));
        continue;
      }
      // Carries the rider forward from the last sight and backward from the next one. At 36 km/h,
      // seen at 5000 m four seconds earlier, the rider may have been at 5040 m. Both estimates go
      // into `may`, never into `known`.
      if (before && to_before <= kFrontCarryMs) raise(may[k], before->distance_m + metres_per_ms(before) * to_before);
      if (after && to_after <= kFrontCarryMs) raise(may[k], after->distance_m - metres_per_ms(after) * to_after);
    }
  }
  // With the furthest known rider at 5030 m and another possibly at 5040 m, the front is undecided
  // and the bucket gets no value. A possible position at or behind the known front changes
  // nothing.
  for (std::size_t k = 0; k < buckets; ++k) {
    if (!std::isnan(may[k]) && !std::isnan(known[k]) && may[k] > known[k]) known[k] = kNoValue;
  }
  return known;
}

namespace {

// `rider` is an index into the rows of the timeline, not a rider id.
struct Seen {
  std::size_t rider;
  double distance;
};

// Lists the riders seen in bucket k, front first. Equal distances are ordered by id, because
// std::sort may otherwise place them differently, and the grouping and its check in validate both
// depend on the same order.
std::vector<Seen> order_of_bucket(const Timeline& t, std::int64_t k) {
  std::vector<Seen> seen;
  for (std::size_t i = 0; i < t.cells.size(); ++i) {
    const Cell& c = t.cells[i][static_cast<std::size_t>(k)];
    if (c.seen()) seen.push_back({i, c.distance_m});
  }
  std::sort(seen.begin(), seen.end(), [&](const Seen& a, const Seen& b) {
    if (a.distance != b.distance) return a.distance > b.distance;
    return t.rider_ids[a.rider] < t.rider_ids[b.rider];
  });
  return seen;
}

// When a change of `behind`'s attachment to `ahead` happened (see
// group_riders): a merge at its onset; a split where the gap between the
// two began to grow without a break up to the onset, no earlier than the
// rider's previous change.
std::int64_t opening_start(const Timeline& t, std::size_t ahead, std::size_t behind, std::int64_t onset,
                           std::int64_t previous_change, bool now_attached) {
  if (now_attached) return onset;
  // The gap is signed: negative when the rider now behind was ahead in that bucket. It is empty
  // when either rider was unseen, which ends the walk back.
  auto gap = [&](std::int64_t k) -> std::optional<double> {
    const Cell& a = t.cells[ahead][static_cast<std::size_t>(k)];
    const Cell& b = t.cells[behind][static_cast<std::size_t>(k)];
    if (!a.seen() || !b.seen()) return std::nullopt;
    return static_cast<double>(a.distance_m) - static_cast<double>(b.distance_m);
  };
  // With gaps of 6, 6, 9 and 12 m in buckets 17 to 20 and the onset at 20, the start moves to 19
  // and then 18. It stops there, as the gap did not grow from 17 to 18. The bound previous_change
  // is never negative, so the index stays in range.
  std::int64_t start = onset;
  std::optional<double> later = gap(start);
  while (later && start - 1 >= previous_change) {
    // A gap of zero or less: the two were level then (the one behind had
    // just been passed); the gap opened from there.
    const std::optional<double> before = gap(start - 1);
    if (!before || !(*before < *later) || *before <= 0) break;
    --start;
    later = before;
  }
  return start;
}

}  // namespace

// Walks the buckets in time and keeps for each rider whether it is attached to whoever rides
// directly ahead. A group is then an unbroken run of attached riders. A change of attachment must
// be confirmed before it counts, so a brief gap or touch makes no event.
Grouping group_riders(const Timeline& t, const RuleConfig& config) {
  Grouping out;
  const std::size_t n = t.rider_ids.size();
  out.rank.assign(n, std::vector<std::uint16_t>(static_cast<std::size_t>(t.buckets), 0));
  // Attachment is to the rider directly ahead at the moment, whoever that is. These per-rider
  // values carry over buckets in which the rider is unseen.
  std::vector<bool> known(n, false), attached(n, false);
  std::vector<int> pending(n, 0);
  std::vector<std::int64_t> onset(n, 0);
  std::vector<std::int64_t> last_change(n, 0);  // the bucket of the rider's last change (or first sight)
  std::vector<char> leading(n, 0);              // first of the last bucket in which the rider was seen

  for (std::int64_t k = 0; k < t.buckets; ++k) {
    const std::vector<Seen> order = order_of_bucket(t, k);
    struct Flip {
      std::size_t position;
      bool now_attached;
      std::int64_t onset;
      std::int64_t start;
    };
    // Changes are only collected here; their events need the group numbers of the bucket, which
    // are known once all riders have been judged.
    std::vector<Flip> flips;
    for (std::size_t p = 0; p < order.size(); ++p) {
      const std::size_t r = order[p].rider;
      if (p == 0) {
        // Nobody ahead: nothing to learn about its attachment.
        if (!known[r]) {
          known[r] = true;
          last_change[r] = k;
        }
        leading[r] = 1;
        // A change being counted against a rider ahead has no meaning once there is none.
        pending[r] = 0;
        continue;
      }
      const double gap = order[p - 1].distance - order[p].distance;
      // Two thresholds keep riders from flickering. With join_m 10 and split_m 20, a gap of 15 m
      // leaves an attached rider attached and a detached one detached; it takes 10 m or less to
      // join and more than 20 m to split.
      const bool raw = gap <= config.join_m || (gap <= config.split_m && known[r] && attached[r]);
      // The state is set at once, without confirmation and without an event. With join_m 10 and
      // split_m 20, a gap of 15 m leaves a newly seen rider detached but a rider just passed
      // attached.
      if (!known[r] || leading[r]) {
        // First seen, or just passed after leading: there was nobody ahead
        // to be attached to, so nothing changed; it is as it is now (a
        // rider passed was level with the one ahead a moment ago: within
        // split_m it rides with it).
        attached[r] = gap <= (known[r] ? config.split_m : config.join_m);
        // Set only after the threshold above has used the old value to tell a new rider from a
        // passed one.
        known[r] = true;
        leading[r] = 0;
        pending[r] = 0;
        last_change[r] = k;
        continue;
      }
      // A single bucket that agrees with the present state clears the count, so the contrary
      // buckets must follow each other among those in which the rider is seen.
      if (raw == attached[r]) {
        pending[r] = 0;
        continue;
      }
      if (pending[r] == 0) onset[r] = k;
      ++pending[r];
      // Both limits must hold: the count matters when buckets are long, the time when they are
      // short. Time runs from the onset and includes buckets in which the rider was unseen, while
      // the count does not.
      if (pending[r] >= config.confirmation_buckets && (k - onset[r] + 1) * t.bucket_ms >= kConfirmationMs) {
        attached[r] = raw;
        pending[r] = 0;
        flips.push_back({p, raw, onset[r], opening_start(t, order[p - 1].rider, r, onset[r], last_change[r], raw)});
        // Written after opening_start has read the old value, which limits how far back a split
        // may be dated.
        last_change[r] = k;
      }
    }
    // Groups of this bucket.
    std::vector<std::size_t> group_of(order.size(), 0);  // group number per position
    // Numbers run from 1 at the front, leaving 0 for riders not seen. The first rider opens a
    // group whatever its stored attachment, and a rider with an unconfirmed change still counts by
    // its old one.
    std::uint16_t group = 0;
    for (std::size_t p = 0; p < order.size(); ++p) {
      if (p == 0 || !attached[order[p].rider]) ++group;
      group_of[p] = group;
      out.rank[order[p].rider][static_cast<std::size_t>(k)] = group;
    }
    auto members = [&](std::size_t from, std::size_t to) {  // positions [from, to)
      std::vector<std::int64_t> ids;
      for (std::size_t p = from; p < to; ++p) ids.push_back(t.rider_ids[order[p].rider]);
      return ids;
    };
    // A change needs a rider ahead, so p is at least 1 and p - 1 is valid. When C joins B in the
    // order A, B, C, D with all of them attached, `group` becomes A, B and `riders` becomes C, D.
    for (const Flip& f : flips) {
      const std::size_t p = f.position;
      // The run of positions of the group(s) around the flip.
      std::size_t front_begin = p - 1;
      while (front_begin > 0 && group_of[front_begin - 1] == group_of[p - 1]) --front_begin;
      std::size_t back_end = p + 1;
      while (back_end < order.size() && group_of[back_end] == group_of[p]) ++back_end;
      GroupEvent e;
      e.start_bucket = f.start;
      e.onset_bucket = f.onset;
      e.confirmed_bucket = k;
      e.riders = members(p, back_end);
      e.group = members(front_begin, p);
      // Measured in the confirming bucket, not at the onset.
      e.gap_m = order[p - 1].distance - order[p].distance;
      const double speed = t.cells[order[p].rider][static_cast<std::size_t>(k)].speed_kph / 3.6;
      // 20 m at 36 km/h is 2 s. Below 0.5 m/s the quotient would grow without meaning, so the time
      // is left out; an unknown speed fails the comparison too.
      if (speed >= 0.5) e.gap_s = e.gap_m / speed;
      // One rider meeting or leaving one other rider is still a merge or a split; the special
      // names need a group of at least two on the other side.
      const bool alone = e.riders.size() == 1 && e.group.size() >= 2;
      if (f.now_attached) {
        e.type = alone ? "bridged" : "merge";
      } else {
        e.type = alone ? "dropped" : "split";
      }
      // Events are appended bucket by bucket, so confirmed_bucket never decreases along the list.
      // target_group_changes relies on this for its binary search.
      out.events.push_back(std::move(e));
    }
  }
  return out;
}

// Follows who shares the target's group rather than who is attached to whom. The first bucket with
// the target seen sets the starting members without reporting them. Later differences must last
// kConfirmationMs, and changes of one type that start close together become one entry. `grouping`
// must come from the same timeline.
std::vector<GroupChange> target_group_changes(const Timeline& t, const Grouping& grouping, std::size_t target,
                                              std::int64_t from) {
  std::vector<GroupChange> out;
  const std::size_t n = t.rider_ids.size();
  if (target >= n) return out;
  std::vector<char> in(n, 0);
  std::vector<std::int64_t> pending(n, -1);
  std::vector<std::int64_t> pending_after(n, -1);  // the last bucket both were seen in before the change showed
  // Half the minimum, so that subtracting it from a bucket number cannot overflow.
  std::vector<std::int64_t> last_seen(n, std::numeric_limits<std::int64_t>::min() / 2);
  // The confirmation time in whole buckets, at least one even when a single bucket is longer than
  // that.
  const std::int64_t recent = std::max<std::int64_t>(1, kConfirmationMs / std::max<std::int64_t>(1, t.bucket_ms));
  bool started = false;
  // The latest entry of a type and the start of its first rider. An index is kept because a
  // pointer into `out` would break when the vector grows.
  struct Open {
    std::size_t event;  // index into out
    std::int64_t first_start;
  };
  std::map<std::string, Open> open;

  // Whether `x` comes before `y` in the order of bucket k (both seen).
  auto before = [&](std::size_t x, std::size_t y, std::size_t k) {
    // Must agree with order_of_bucket, ties included; otherwise the riders found between two
    // others would differ from those the grouping saw.
    const float dx = t.cells[x][k].distance_m, dy = t.cells[y][k].distance_m;
    if (dx != dy) return dx > dy;
    return t.rider_ids[x] < t.rider_ids[y];
  };
  std::map<std::int64_t, std::size_t> index_of_id;
  for (std::size_t i = 0; i < n; ++i) index_of_id[t.rider_ids[i]] = i;
  // When the change of rider j that first showed at bucket `shown` happened:
  // the grouping's changes confirmed after `after` up to `shown` that lie
  // between j and the target in the order of `shown`.
  auto start_of = [&](std::size_t j, std::int64_t after, std::int64_t shown, bool joined) {
    // The ranking is that of the bucket in which the change first showed, and only events of the
    // matching direction count. Events are sorted by confirmation, so the search can jump to the
    // first one after `after`.
    const auto k = static_cast<std::size_t>(shown);
    const std::size_t front = before(j, target, k) ? j : target;
    const std::size_t back = front == j ? target : j;
    std::optional<std::int64_t> found;
    auto first = std::partition_point(grouping.events.begin(), grouping.events.end(),
                                      [&](const GroupEvent& e) { return e.confirmed_bucket <= after; });
    for (auto e = first; e != grouping.events.end() && e->confirmed_bucket <= shown; ++e) {
      const bool joins = e->type == "merge" || e->type == "bridged";
      if (joins != joined || e->riders.empty()) continue;
      const auto f = index_of_id.find(e->riders.front());  // the rider whose attachment changed
      if (f == index_of_id.end() || !t.cells[f->second][k].seen()) continue;
      // Between them: behind the front one, the back one or ahead of it.
      if (!before(front, f->second, k) || before(back, f->second, k)) continue;
      // Several links may lie between the two riders. If links close at 30 and 34 they are
      // together only from 34, so the latest counts; if links open at 30 and 34 they are apart
      // from 30, so the earliest counts.
      found = !found ? e->start_bucket : joined ? std::max(*found, e->start_bucket) : std::min(*found, e->start_bucket);
    }
    // No matching event lies between them when, for example, only the order of the riders changed;
    // the bucket in which it showed is then used.
    return found.value_or(shown);
  };

  for (std::int64_t k = std::max<std::int64_t>(0, from); k < t.buckets; ++k) {
    const auto b = static_cast<std::size_t>(k);
    const std::uint16_t own = grouping.rank[target][b];
    // Without the target there is nothing to compare; changes being confirmed stay pending across
    // the break.
    if (own == 0) continue;
    if (!started) {
      // A rider unseen in this bucket has rank 0 and so starts outside the group.
      for (std::size_t j = 0; j < n; ++j) in[j] = j != target && grouping.rank[j][b] == own;
      started = true;
      continue;
    }
    std::vector<std::pair<std::string, std::size_t>> confirmed;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == target || grouping.rank[j][b] == 0) continue;
      // Read before it is overwritten, because it marks where the search for the causing event
      // begins.
      const std::int64_t seen_before = last_seen[j];
      last_seen[j] = k;
      const bool now = grouping.rank[j][b] == own;
      if (now == static_cast<bool>(in[j])) {
        pending[j] = -1;
        continue;
      }
      if (pending[j] < 0) {
        pending[j] = k;
        pending_after[j] = seen_before;
      }
      // Only the elapsed time counts here, not the number of buckets in which both were seen.
      if ((k - pending[j] + 1) * t.bucket_ms < kConfirmationMs) continue;
      in[j] = now;
      // Ahead or behind is judged in the confirming bucket. A rider level with the target counts
      // as behind.
      const bool ahead = t.cells[j][b].distance_m > t.cells[target][b].distance_m;
      confirmed.emplace_back(now ? (ahead ? "caught_riders_ahead" : "riders_caught_up")
                                 : (ahead ? "lost_riders_ahead" : "riders_fell_behind"),
                             j);
    }
    if (confirmed.empty()) continue;
    // The group: its riders seen within the confirmation time.
    std::size_t size = 1;
    // Runs after all changes of this bucket are applied, so entries confirmed together get the
    // same size. A member out of sight for a short time still counts; one unseen for longer does
    // not.
    for (std::size_t j = 0; j < n; ++j) size += in[j] && k - last_seen[j] <= recent ? 1 : 0;
    for (const auto& [type, j] : confirmed) {
      // The confirming loop leaves pending[j] in place because the onset is needed here; it is
      // cleared only after use.
      const std::int64_t onset = pending[j];
      const std::int64_t start = start_of(j, pending_after[j], onset, static_cast<bool>(in[j]));
      pending[j] = -1;
      auto it = open.find(type);
      // Compared with the start of the entry's first rider, not its latest, so a steady trickle of
      // riders makes several entries rather than one without end. An earlier start gives a
      // negative difference and always joins the entry.
      if (it == open.end() || (start - it->second.first_start) * t.bucket_ms > kConfirmationMs) {
        out.push_back(GroupChange{type, start, onset, k, {}, size});
        it = open.insert_or_assign(type, Open{out.size() - 1, start}).first;
      }
      GroupChange& c = out[it->second.event];
      c.riders.push_back(t.rider_ids[j]);
      c.start_bucket = std::min(c.start_bucket, start);
      c.onset_bucket = std::min(c.onset_bucket, onset);
      c.confirmed_bucket = k;
      c.group_size = size;
    }
  }
  for (GroupChange& c : out) std::sort(c.riders.begin(), c.riders.end());
  // Only now, because the indices in `open` point into the unsorted list.
  std::stable_sort(out.begin(), out.end(),
                   [](const GroupChange& a, const GroupChange& b) { return a.start_bucket < b.start_bucket; });
  return out;
}

// Gives the time in ms after origin_ms at which the rider reached the distance. The result is
// empty when the rider never got that far, when nothing usable comes before it, or when the
// observations around it are more than gap_ms apart.
std::optional<double> passing_time(const std::vector<Observation>& observations, double distance_m,
                                   std::int64_t origin_ms, const RuleConfig& config) {
  // Distances never decrease (prepare_states): the first observation at or
  // beyond the distance, found by halving.
  auto it = std::partition_point(observations.begin(), observations.end(), [&](const Observation& o) {
    // A missing distance counts as not there yet, so that the search moves past it.
    return std::isnan(o.distance_m) || o.distance_m < distance_m - config.finish_tolerance_m;
  });
  // NaN distances break the partition; walk on to the first usable one.
  while (it != observations.end() && std::isnan(it->distance_m)) ++it;
  if (it == observations.end()) return std::nullopt;
  // Within the tolerance the observation's own time is used, without interpolation.
  if (std::fabs(it->distance_m - distance_m) <= config.finish_tolerance_m) {
    return static_cast<double>(it->world_ms - origin_ms);
  }
  auto before = it;
  do {
    if (before == observations.begin()) return std::nullopt;
    --before;
  } while (std::isnan(before->distance_m));
  const double span = static_cast<double>(it->world_ms - before->world_ms);
  // The second test also keeps the division below from dividing by zero.
  if (span > config.gap_ms || it->distance_m <= before->distance_m) return std::nullopt;
  // With 990 m at 10 s, 1010 m at 12 s, a tolerance of 5 m and a gap_ms of at least 2000, the
  // distance 1000 m gives a fraction of 0.5 and a time of 11 s.
  const double fraction = (distance_m - before->distance_m) / (it->distance_m - before->distance_m);
  return static_cast<double>(before->world_ms - origin_ms) + fraction * span;
}

// Reduces each timeline row to how far the rider got and when it was last seen, in ms from the
// origin. It reads cells rather than observations, so the finish check does not rest on the
// estimates of find_finishes. A rider never seen still gets a track, with its defaults.
std::vector<Track> tracks_of(const Timeline& t) {
  std::vector<Track> out;
  for (std::size_t i = 0; i < t.rider_ids.size(); ++i) {
    Track track;
    track.rider_id = t.rider_ids[i];
    for (std::size_t k = 0; k < t.cells[i].size(); ++k) {
      const Cell& c = t.cells[i][k];
      if (!c.seen()) continue;
      if (std::isnan(track.furthest_m) || c.distance_m > track.furthest_m) track.furthest_m = c.distance_m;
      track.last_seen_t_ms = static_cast<std::int64_t>(k) * t.bucket_ms;
    }
    out.push_back(track);
  }
  return out;
}

// An upper bound in m/s for what an unseen rider may have done: a top speed of 54 km/h gives 15
// times kSpeedMargin. It is 0 when no cell has a speed.
double max_speed_of(const Timeline& t) {
  double fastest = 0;
  for (const auto& cells : t.cells) {
    for (const Cell& c : cells) {
      if (c.seen() && !std::isnan(c.speed_kph)) fastest = std::max(fastest, static_cast<double>(c.speed_kph) / 3.6);
    }
  }
  return fastest * kSpeedMargin;
}

// Tests each pair of shown lines, upper against lower, and counts those that the tracks rule out.
// What is merely unknown does not count as a contradiction.
std::int64_t finish_order_contradictions(const std::vector<ShownLine>& shown, const std::vector<Track>& tracks,
                                         std::int64_t end_t_ms, double max_speed_mps,
                                         std::optional<double> finish_distance_m, double slack_ms) {
  std::map<std::int64_t, const Track*> by_id;
  for (const Track& t : tracks) by_id[t.rider_id] = &t;
  struct Known {
    double furthest = kNoValue;
    double most = kNoValue;  // the most it can have reached by the end
    std::optional<double> time;
  };
  std::vector<Known> known;
  for (const ShownLine& line : shown) {
    Known k;
    k.time = line.time_ms;
    auto it = by_id.find(line.rider_id);
    if (it != by_id.end() && !std::isnan(it->second->furthest_m)) {
      k.furthest = it->second->furthest_m;
      // The slack covers the age a cell may have. A rider last seen 10 s before the end, with 2 s
      // of slack and 20 m/s, may have gained 240 m. The lower limit of zero keeps a later sighting
      // from shortening the slack.
      const double unseen_s =
          (static_cast<double>(std::max<std::int64_t>(0, end_t_ms - it->second->last_seen_t_ms)) + slack_ms) / 1000.0;
      k.most = k.furthest + max_speed_mps * unseen_s;
    }
    known.push_back(k);
  }
  std::int64_t out = 0;
  for (std::size_t i = 0; i < known.size(); ++i) {
    for (std::size_t j = i + 1; j < known.size(); ++j) {
      const Known& ahead = known[i];
      const Known& behind = known[j];
      bool wrong = false;
      if (ahead.time && behind.time) {
        // Equal times may stand in either order.
        wrong = *behind.time < *ahead.time;
      } else if (!ahead.time && !behind.time) {
        // A never seen rider can be anywhere; a rider seen only in view of
        // nobody else contradicts nothing.
        wrong = !std::isnan(behind.furthest) && (std::isnan(ahead.most) || behind.furthest > ahead.most + 1e-6);
        if (std::isnan(ahead.most) && std::isnan(ahead.furthest)) wrong = false;
      } else if (behind.time && finish_distance_m) {
        // A rider without a time may stand above one with a time only if it could have reached the
        // finish unseen. The opposite order, time above no time, is not counted.
        wrong = !std::isnan(ahead.most) && ahead.most < *finish_distance_m - 1e-6;
      }
      out += wrong ? 1 : 0;
    }
  }
  return out;
}

namespace {

// A rider's distance at world time `world_ms`: between the observations
// around it on the straight line, else the nearest one's.
double distance_at(const std::vector<Observation>& observations, std::int64_t world_ms) {
  // Relies on time order: the scan stops at the first usable observation after the moment.
  const Observation* before = nullptr;
  const Observation* after = nullptr;
  for (const Observation& o : observations) {
    if (std::isnan(o.distance_m)) continue;
    if (o.world_ms <= world_ms) {
      before = &o;
    } else {
      after = &o;
      break;
    }
  }
  if (before && after) {
    // `before` is at or before the moment and `after` is strictly later, so the divisor is
    // positive.
    const double f = static_cast<double>(world_ms - before->world_ms) / static_cast<double>(after->world_ms - before->world_ms);
    return before->distance_m + f * (after->distance_m - before->distance_m);
  }
  return before ? before->distance_m : after ? after->distance_m : kNoValue;
}

}  // namespace

// Works in three steps: it gathers what is known of each rider, compares all pairs for certain
// order to get the range of possible ranks, then sorts once for display and fills in the gaps.
// Riders without a usable distance are placed as well, at the end.
FinishResult find_finishes(const PreparedStates& prepared, const Timeline& t,
                           std::optional<double> finish_distance_m,
                           std::optional<std::int64_t> target_id, const RuleConfig& config) {
  (void)target_id;  // every rider is placed the same way
  FinishResult out;
  out.finish_distance_m = finish_distance_m;
  out.end_t_ms = t.buckets > 0 ? (t.buckets - 1) * t.bucket_ms : 0;
  out.max_speed_mps = max_speed_of(t);
  const double vmax = out.max_speed_mps;
  const double end = static_cast<double>(out.end_t_ms);

  // The race distance is kept as a range from `least` to `most`; the two are equal when the rider
  // crossed the line or was in view at the end. A reach_line_ms of minus infinity marks a rider
  // seen beyond the line at an unknown time.
  struct Facts {
    FinishLine line;
    double least = kNoValue;  // race distance at least (NaN: never seen with a distance)
    double most = kNoValue;   // at most
    bool in_view = false;
    double reach_line_ms = std::numeric_limits<double>::infinity();  // earliest possible crossing (not crossed)
    double at_ms = kNoValue;   // the moment of `least`
    const std::vector<Observation>* observations = nullptr;
  };
  std::vector<Facts> riders;
  bool crossed_any = false;
  for (const PreparedRider& r : prepared.riders) {
    Facts f;
    f.line.rider_id = r.rider_id;
    f.observations = &r.observations;
    const Observation* last = nullptr;
    for (auto it = r.observations.rbegin(); it != r.observations.rend(); ++it) {
      if (!std::isnan(it->distance_m)) {
        last = &*it;
        break;
      }
    }
    if (finish_distance_m) {
      const double line = *finish_distance_m;
      // The first usable observation at or past the line, less the tolerance, decides, and the
      // loop ends there with either a time or a reason.
      const Observation* before = nullptr;
      for (const Observation& o : r.observations) {
        if (std::isnan(o.distance_m)) continue;
        if (o.distance_m >= line - config.finish_tolerance_m) {
          if (std::fabs(o.distance_m - line) <= config.finish_tolerance_m) {
            f.line.time_ms = static_cast<double>(o.world_ms - t.origin_ms);
            f.line.method = "observed";
          } else if (before &&
                     static_cast<double>(o.world_ms - before->world_ms) <= config.max_finish_interpolation_ms) {
            // With the line at 40000 m, a tolerance of 5 m, 39990 m at 100 s and 40010 m at 102 s,
            // the crossing is at 101 s. The later point is beyond the line and the earlier one
            // short of it, so the divisor is positive.
            const double fraction = (line - before->distance_m) / (o.distance_m - before->distance_m);
            f.line.time_ms = static_cast<double>(before->world_ms - t.origin_ms) +
                             fraction * static_cast<double>(o.world_ms - before->world_ms);
            f.line.method = "interpolated";
          } else {
            f.line.reason = before ? "observations_too_far_apart" : "first_observation_beyond_finish";
          }
          break;
        }
        before = &o;
      }
    }
    if (f.line.time_ms) {
      crossed_any = true;
      f.line.basis = "finish_line";
      f.least = f.most = *finish_distance_m;
      f.at_ms = *f.line.time_ms;
    } else if (last) {
      const double last_ms = static_cast<double>(last->world_ms - t.origin_ms);
      f.line.last_seen_t_ms = last->world_ms - t.origin_ms;
      // A rider last seen after the final bucket, which happens when end buckets were trimmed,
      // gives a negative difference and is in view too.
      f.in_view = end - last_ms <= config.gap_ms;
      if (f.in_view) {
        f.line.basis = "in_view_at_end";
        if (last_ms <= end) {
          // Carries the rider on at its last speed: 8000 m at 36 km/h, seen 3 s before the end,
          // gives 8030 m. An unknown or negative speed adds nothing.
          const double speed = std::isnan(last->speed_kph) ? 0.0 : std::max(0.0, last->speed_kph / 3.6);
          f.least = f.most = last->distance_m + speed * (end - last_ms) / 1000.0;
        } else {
          // Seen after the timeline's last bucket: its distance at the end.
          f.least = f.most = distance_at(r.observations, t.origin_ms + out.end_t_ms);
        }
        f.at_ms = end;
      } else {
        // Out of view, the rider may have stopped or gone on at top speed. Last seen at 8000 m, 60
        // s before the end, with a bound of 20 m/s, the range is 8000 to 9200 m.
        f.line.basis = "last_seen";
        f.least = last->distance_m;
        f.most = last->distance_m + vmax * (end - last_ms) / 1000.0;
        f.at_ms = last_ms;
        f.line.distance_max_m = f.most;
      }
      f.line.distance_m = f.least;
      if (finish_distance_m && f.line.reason.empty()) {
        f.line.reason = f.in_view ? "not_finished_before_end_of_recording" : "not_seen_finishing";
      }
      if (finish_distance_m && f.line.reason != "observations_too_far_apart" &&
          f.line.reason != "first_observation_beyond_finish") {
        // The earliest moment an unseen rider could have crossed: 1000 m short of the line at 20
        // m/s is 50 s after it was last seen. A rider in view at the end without crossing keeps
        // infinity.
        if (!f.in_view && vmax > 0) {
          f.reach_line_ms = last_ms + std::max(0.0, *finish_distance_m - last->distance_m) / vmax * 1000.0;
        }
      } else if (finish_distance_m) {
        // Seen beyond the line without a time: it crossed, when is unknown.
        f.reach_line_ms = -std::numeric_limits<double>::infinity();
        f.least = f.most = std::max(*finish_distance_m, static_cast<double>(last->distance_m));
      }
    } else {
      // Both limits stay NaN, so no pair with this rider is decided and its range of ranks stays
      // wide.
      f.line.basis = "last_seen";
      f.line.reason = "never_seen_with_a_distance";
    }
    riders.push_back(std::move(f));
  }

  // Whether a is certainly ahead of b.
  auto ahead = [&](const Facts& a, const Facts& b) {
    if (a.line.time_ms && b.line.time_ms) {
      if (*a.line.time_ms != *b.line.time_ms) return *a.line.time_ms < *b.line.time_ms;
      return a.line.rider_id < b.line.rider_id;
    }
    if (a.line.time_ms) {
      // b did not cross in view: ahead of b unless b may have crossed unseen
      // (or was seen beyond the line without a time) before a did.
      if (std::isnan(b.least) || b.reach_line_ms == -std::numeric_limits<double>::infinity()) return false;
      return b.in_view || b.reach_line_ms > *a.line.time_ms;
    }
    // A rider without a time is never certainly ahead of one with a time.
    if (b.line.time_ms) return false;
    if (std::isnan(a.least) || std::isnan(b.least)) return false;
    if (a.in_view && b.in_view) {
      if (a.least != b.least) return a.least > b.least;
      return a.line.rider_id < b.line.rider_id;
    }
    // The ranges must not overlap. Against a rider somewhere from 8000 to 9200 m, one at 9300 m or
    // more is certainly ahead; one at 9000 m is neither ahead nor behind for certain.
    return a.least > b.most;
  };

  // The display needs one complete order, while `ahead` leaves pairs undecided and so cannot serve
  // as a sort rule. Times come first, then the larger least distance, then riders in view, then
  // the id.
  std::vector<std::size_t> order(riders.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const Facts& a = riders[x];
    const Facts& b = riders[y];
    if (a.line.time_ms.has_value() != b.line.time_ms.has_value()) return a.line.time_ms.has_value();
    if (a.line.time_ms && *a.line.time_ms != *b.line.time_ms) return *a.line.time_ms < *b.line.time_ms;
    if (!a.line.time_ms) {
      // A very low number replaces NaN, which would break the ordering rule std::sort and its kin
      // require; such riders end up last.
      const double da = std::isnan(a.least) ? -1e300 : a.least, db = std::isnan(b.least) ? -1e300 : b.least;
      if (da != db) return da > db;
      if (a.in_view != b.in_view) return a.in_view;
    }
    return a.line.rider_id < b.line.rider_id;
  });

  // With 150 riders, 43 certainly ahead and 104 certainly behind, the rank lies between 44 and 46.
  const int n = static_cast<int>(riders.size());
  for (std::size_t x = 0; x < riders.size(); ++x) {
    int before = 0, after = 0;
    for (std::size_t y = 0; y < riders.size(); ++y) {
      if (x == y) continue;
      if (ahead(riders[y], riders[x])) ++before;
      if (ahead(riders[x], riders[y])) ++after;
    }
    riders[x].line.rank_min = 1 + before;
    riders[x].line.rank_max = n - after;
  }
  out.basis = crossed_any ? "finish_line" : "race_distance";
  // Pointers to riders are valid from here on, as the vector no longer grows.
  const Facts* first = riders.empty() ? nullptr : &riders[order.front()];
  const Facts* previous = nullptr;
  int rank = 0;
  for (std::size_t x : order) {
    Facts& f = riders[x];
    f.line.rank = ++rank;
    // Two crossing times are simply subtracted. Otherwise the gap is how long ago the leader
    // passed the place where this rider was: a rider at 8000 m at 600 s, which the leader passed
    // at 588 s, is 12 s behind. It is empty when the leader's passing cannot be timed.
    auto gap_behind = [&](const Facts& leader) -> std::optional<double> {
      if (&leader == &f) return 0.0;
      if (leader.line.time_ms && f.line.time_ms) return (*f.line.time_ms - *leader.line.time_ms) / 1000.0;
      if (std::isnan(f.least) || std::isnan(f.at_ms)) return std::nullopt;
      const std::optional<double> passed = passing_time(*leader.observations, f.least, t.origin_ms, config);
      if (!passed) return std::nullopt;
      return (f.at_ms - *passed) / 1000.0;
    };
    if (first) {
      f.line.gap_s = gap_behind(*first);
      if (!std::isnan(first->least) && !std::isnan(f.least) && !f.line.time_ms) f.line.gap_m = first->least - f.least;
    }
    // The first rider has nobody ahead, so this stays unset for it.
    if (previous) f.line.gap_ahead_s = gap_behind(*previous);
    previous = &f;
    out.lines.push_back(f.line);
  }
  return out;
}

// Finds the best mean power for each duration with a sliding sum, one pass over the cells per
// duration. Results follow the order of kCurveDurations and are empty where no unbroken stretch is
// long enough. `bucket_ms` must be positive.
std::vector<std::optional<double>> power_curve(const std::vector<Cell>& cells, std::int64_t bucket_ms) {
  std::vector<std::optional<double>> out;
  for (int seconds : kCurveDurations) {
    // Rounded up, so the window is never shorter than asked: 5 s with buckets of 2000 ms takes 3
    // buckets.
    const std::int64_t width = std::max<std::int64_t>(1, (seconds * 1000 + bucket_ms - 1) / bucket_ms);
    std::optional<double> best;
    double sum = 0;
    std::int64_t run = 0;  // buckets with power ending here
    for (std::size_t k = 0; k < cells.size(); ++k) {
      const float p = cells[k].power_w;
      if (std::isnan(p) || !cells[k].seen()) {
        // A bucket without power ends the stretch; it is neither counted as 0 W nor skipped over.
        run = 0;
        sum = 0;
        continue;
      }
      sum += p;
      ++run;
      if (run > width) {
        // The run is one bucket longer than the window here, so the cell leaving it exists and has
        // a power.
        sum -= cells[k - static_cast<std::size_t>(width)].power_w;
        run = width;
      }
      if (run == width) {
        const double mean = sum / static_cast<double>(width);
        if (!best || mean > *best) best = mean;
      }
    }
    out.push_back(best);
  }
  return out;
}

// Takes a copy because it sorts. For 1, 3, 5, 9 the result is 4, the mean of the middle two. The
// values must not hold NaN, which has no place in a sorted order.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  if (values.size() % 2 == 1) return values[m];
  return (values[m - 1] + values[m]) / 2.0;
}

// Lists the stretches where the data are weak, in ms from the timeline's origin. The entries come
// kind by kind, not sorted by time; remarks on the whole recording come last and span the full
// timeline.
std::vector<QualityInterval> quality_intervals(const PreparedStates& prepared, const Timeline& t,
                                               const std::vector<CaptureNote>& notes,
                                               std::optional<std::int64_t> target_id,
                                               const RuleConfig& config) {
  std::vector<QualityInterval> out;
  const std::int64_t origin = t.origin_ms;
  std::int64_t states = 0;
  for (const PreparedRider& r : prepared.riders) states += r.states;
  // The feed: all world times in order, merged from the riders' ordered
  // observations (nothing copied).
  {
    using Cursor = std::pair<std::int64_t, std::size_t>;  // (time, rider index)
    // With std::greater the earliest time is on top. The heap holds at most one entry per rider,
    // and taking one puts in that rider's next, which works only because each rider's observations
    // are sorted.
    std::priority_queue<Cursor, std::vector<Cursor>, std::greater<>> heap;
    std::vector<std::size_t> next(prepared.riders.size(), 0);
    for (std::size_t i = 0; i < prepared.riders.size(); ++i) {
      if (!prepared.riders[i].observations.empty()) heap.emplace(prepared.riders[i].observations[0].world_ms, i);
    }
    std::optional<std::int64_t> previous;
    while (!heap.empty()) {
      const auto [time, i] = heap.top();
      heap.pop();
      // A gap needs a state on both sides, so silence before the first state or after the last is
      // not reported. The text drops the fraction: 12900 ms reads as 12 s.
      if (previous && static_cast<double>(time - *previous) > config.gap_ms) {
        out.push_back({"feed_gap", std::nullopt, *previous - origin, time - origin,
                       "no state of any rider for " + std::to_string((time - *previous) / 1000) + " s"});
      }
      previous = time;
      const auto& obs = prepared.riders[i].observations;
      if (++next[i] < obs.size()) heap.emplace(obs[next[i]].world_ms, i);
    }
  }
  // Only the times are read, so an observation whose distance was dropped still counts as seen.
  for (const PreparedRider& r : prepared.riders) {
    for (std::size_t i = 1; i < r.observations.size(); ++i) {
      const std::int64_t a = r.observations[i - 1].world_ms, b = r.observations[i].world_ms;
      if (static_cast<double>(b - a) > config.gap_ms) {
        out.push_back({"rider_unseen", r.rider_id, a - origin, b - origin,
                       "no state of the rider for " + std::to_string((b - a) / 1000) + " s"});
      }
    }
  }
  // Each type other than clock_disorder is worded as a distance issue, so a new type needs its own
  // text here. Metres are rounded up, milliseconds cut to whole ones.
  for (const InputIssue& issue : prepared.issues) {
    std::string detail = issue.type == "clock_disorder"
                             ? count_text(issue.states, "states earlier than one recorded before them") +
                                   ", up to " + std::to_string(static_cast<std::int64_t>(issue.worst)) + " ms"
                             : count_text(issue.states, "states behind the rider's furthest distance") +
                                   ", up to " + std::to_string(static_cast<std::int64_t>(std::ceil(issue.worst))) +
                                   " m; their distances are not used";
    out.push_back({issue.type, issue.rider_id, issue.start_ms - origin, issue.end_ms - origin, detail});
  }
  for (const CaptureNote& note : notes) {
    out.push_back({note.type, std::nullopt, note.world_ms - origin, note.world_ms - origin, note.detail});
  }
  const std::int64_t end = t.buckets > 0 ? (t.buckets - 1) * t.bucket_ms : 0;
  auto whole = [&](const char* type, const std::string& detail) {
    out.push_back({type, std::nullopt, 0, end, detail});
  };
  // Riders count here when they hold an observation, while `states` adds up the counts that were
  // given to prepare_rider.
  std::size_t with_states = 0;
  for (const PreparedRider& r : prepared.riders) with_states += r.observations.empty() ? 0 : 1;
  if (states == 0) whole("no_states", "the recording holds no player state");
  if (with_states == 1) whole("single_rider", "only one rider was observed: no groups or gaps");
  if (!target_id) {
    whole("no_target", "the recording names no target rider");
  } else {
    bool observed = false;
    for (const PreparedRider& r : prepared.riders) observed |= r.rider_id == *target_id && !r.observations.empty();
    if (!observed) whole("no_target_states", "the target rider was never observed");
  }
  if (states == 1) whole("single_state", "the recording holds a single player state");
  return out;
}

// Checks the input first and then recomputes properties the results must have. A failed check is
// reported in the list and does not stop the others.
std::vector<Check> validate(const PreparedStates& prepared, const Timeline& t, const Grouping& grouping,
                            const FinishResult& finishes, std::optional<std::int64_t> target_id,
                            const RuleConfig& config) {
  std::vector<Check> out;
  std::size_t riders = 0;
  bool target_seen = false;
  for (const PreparedRider& r : prepared.riders) {
    if (r.observations.empty()) continue;
    ++riders;
    if (target_id && r.rider_id == *target_id) target_seen = true;
  }
  out.push_back({"input_two_or_more_riders", riders >= 2 ? "passed" : "failed",
                 std::to_string(riders) + " riders observed"});
  out.push_back({"input_target_observed", !target_id ? "not_applicable" : target_seen ? "passed" : "failed",
                 !target_id ? "no target rider named" : target_seen ? "target observed" : "no state of the target"});
  out.push_back({"input_states_in_time_order", prepared.out_of_order_states == 0 ? "passed" : "failed",
                 count_text(prepared.out_of_order_states, "states out of time order (put in order)")});
  out.push_back({"input_distances_forward", prepared.backward_states == 0 ? "passed" : "failed",
                 count_text(prepared.backward_states, "distances behind an earlier one (not used)")});

  // Groups: every seen rider in exactly one group; no unseen rider in one.
  std::int64_t doubled = 0, disordered = 0;
  for (std::int64_t k = 0; k < t.buckets; ++k) {
    const std::vector<Seen> order = order_of_bucket(t, k);
    std::vector<std::size_t> per_rider(t.rider_ids.size(), 0);
    std::uint16_t previous = 0;
    for (const Seen& s : order) {
      const std::uint16_t rank = grouping.rank[s.rider][static_cast<std::size_t>(k)];
      if (rank == 0) ++doubled;
      ++per_rider[s.rider];
      // Compared with the highest group so far from the front: ranks 1, 3, 2, 2 give two riders
      // out of order, not one.
      if (rank < previous) ++disordered;
      previous = std::max(previous, rank);
    }
    for (std::size_t i = 0; i < t.rider_ids.size(); ++i) {
      if (!t.cells[i][static_cast<std::size_t>(k)].seen() && grouping.rank[i][static_cast<std::size_t>(k)] != 0) {
        ++doubled;
      }
      if (per_rider[i] > 1) ++doubled;
    }
  }
  out.push_back({"groups_disjoint", doubled == 0 ? "passed" : "failed",
                 count_text(doubled, "rider buckets in no group, two groups or a group while unseen")});
  out.push_back({"group_ranks_ordered", disordered == 0 ? "passed" : "failed",
                 count_text(disordered, "riders behind a rider of a later group")});

  // Covers the cells as they came out of bucket_states, where distances are interpolated or held,
  // not the observations themselves.
  std::int64_t decreasing = 0;
  for (const auto& cells : t.cells) {
    double furthest = -std::numeric_limits<double>::infinity();
    for (const Cell& c : cells) {
      if (!c.seen()) continue;
      if (c.distance_m < furthest) ++decreasing;
      furthest = std::max(furthest, static_cast<double>(c.distance_m));
    }
  }
  out.push_back({"distances_never_decreasing", decreasing == 0 ? "passed" : "failed",
                 count_text(decreasing, "bucket distances below an earlier one")});

  if (finishes.lines.empty()) {
    out.push_back({"finish_order_consistent", "not_applicable", "no rider to order"});
    return out;
  }
  // Only ids and times are handed over, so the order is judged by the timeline and not by the
  // distances find_finishes worked out. The slack is skew_ms, as a cell may hold a value that old.
  std::vector<ShownLine> shown;
  for (const FinishLine& f : finishes.lines) shown.push_back({f.rider_id, f.time_ms});
  const std::int64_t end_t_ms = t.buckets > 0 ? (t.buckets - 1) * t.bucket_ms : 0;
  const std::int64_t inconsistent =
      finish_order_contradictions(shown, tracks_of(t), end_t_ms, max_speed_of(t), finishes.finish_distance_m, config.skew_ms);
  out.push_back({"finish_order_consistent", inconsistent == 0 ? "passed" : "failed",
                 count_text(inconsistent, "pairs of lines that the trajectories contradict") + " (" + finishes.basis +
                     ")"});
  return out;
}

// Summarizes one rider over the buckets first_bucket to last_bucket, both included and cut to the
// row's length. Distance, speed and power come from the cells, heart rate and cadence from the
// observations. An empty range returns only its start and end times.
RaceFigures race_figures(const std::vector<Cell>& cells, const std::vector<Observation>& observations,
                         const Timeline& t, std::int64_t first_bucket, std::int64_t last_bucket) {
  RaceFigures out;
  first_bucket = std::max<std::int64_t>(0, first_bucket);
  last_bucket = std::min<std::int64_t>(static_cast<std::int64_t>(cells.size()) - 1, last_bucket);
  out.start_t_ms = first_bucket * t.bucket_ms;
  // Keeps the end from lying before the start when the range is empty.
  out.end_t_ms = std::max(first_bucket, last_bucket) * t.bucket_ms;
  if (last_bucket < first_bucket) return out;
  const std::vector<Cell> span(cells.begin() + first_bucket, cells.begin() + last_bucket + 1);
  out.power_curve = power_curve(span, t.bucket_ms);
  const double bucket_s = static_cast<double>(t.bucket_ms) / 1000.0;
  std::int64_t seen = 0, powers = 0;
  // The maximum starts below zero so that a rider with 0 W throughout gets 0; it is reported only
  // when a power was found.
  double power_sum = 0, max_power = -1, joules = 0;
  std::optional<std::size_t> first_seen, last_seen;
  std::vector<double> power_series;
  for (std::size_t k = 0; k < span.size(); ++k) {
    const Cell& c = span[k];
    if (!c.seen()) continue;
    ++seen;
    if (!first_seen) first_seen = k;
    last_seen = k;
    if (std::isnan(c.power_w)) continue;
    ++powers;
    power_sum += c.power_w;
    max_power = std::max(max_power, static_cast<double>(c.power_w));
    // Watts times seconds: 250 W in a 2 s bucket adds 500 J. Buckets without power add nothing.
    joules += c.power_w * bucket_s;
    // Buckets without power are left out and the series closes up, whereas power_curve starts
    // afresh after each of them.
    power_series.push_back(c.power_w);
  }
  out.seen_share = static_cast<double>(seen) / static_cast<double>(span.size());
  // Two different buckets are needed, or the speed would divide by zero. The time between them
  // includes unseen buckets: 1000 m over 100 buckets of 1 s is 36 km/h.
  if (first_seen && *last_seen > *first_seen) {
    out.distance_m = span[*last_seen].distance_m - span[*first_seen].distance_m;
    out.average_speed_kph = *out.distance_m / (static_cast<double>(*last_seen - *first_seen) * bucket_s) * 3.6;
  }
  if (powers > 0) {
    out.average_power_w = power_sum / static_cast<double>(powers);
    out.max_power_w = max_power;
    out.kilojoules = joules / 1000.0;
    // The number of buckets in 30 s, 15 for buckets of 2 s, and at least one when buckets are very
    // long.
    const std::size_t width = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(30.0 / bucket_s)));
    if (power_series.size() >= width) {
      // Averages the fourth power of the rolling means, so hard stretches weigh more: means of 100
      // and 300 W in equal number give about 253 W, not 200. The series holds at least one full
      // window here, so the divisor is not zero.
      double rolling = 0, fourth = 0;
      std::size_t windows = 0;
      for (std::size_t k = 0; k < power_series.size(); ++k) {
        rolling += power_series[k];
        if (k >= width) rolling -= power_series[k - width];
        if (k + 1 >= width) {
          const double mean = rolling / static_cast<double>(width);
          fourth += mean * mean * mean * mean;
          ++windows;
        }
      }
      out.normalized_power_w = std::pow(fourth / static_cast<double>(windows), 0.25);
    }
  }
  // The range goes back to world time, because observations are not counted from the timeline's
  // origin. Both ends are included.
  const std::int64_t from = t.origin_ms + out.start_t_ms, to = t.origin_ms + out.end_t_ms;
  double hr_sum = 0, hr_max = 0, cad_sum = 0;
  std::int64_t hrs = 0, cads = 0;
  for (const Observation& o : observations) {
    if (o.world_ms < from || o.world_ms > to) continue;
    // Zero stands for no reading and must not pull the average down. The same holds for cadence,
    // whose average therefore covers only observations above zero.
    if (o.heart_rate > 0) {
      hr_sum += o.heart_rate;
      hr_max = std::max(hr_max, static_cast<double>(o.heart_rate));
      ++hrs;
    }
    if (o.cadence > 0) cad_sum += o.cadence, ++cads;
  }
  // The comma joins two assignments under the one condition, so the mean and the maximum are set
  // together or not at all.
  if (hrs) out.average_heart_rate = hr_sum / static_cast<double>(hrs), out.max_heart_rate = hr_max;
  if (cads) out.average_cadence = cad_sum / static_cast<double>(cads);
  return out;
}

}  // namespace vantor::recording::analysis
