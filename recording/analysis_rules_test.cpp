#include "recording/analysis_rules.h"

#include <gtest/gtest.h>

#include <functional>

namespace vantor::recording::analysis {
namespace {

constexpr std::int64_t kBase = 1'000'000;  // world time of the first state

// One state per second for each rider from 0 to `seconds`, the distance
// given by `distance(rider, second)` (NaN: no state that second).
std::vector<StateRecord> race(std::vector<std::int64_t> riders, int seconds,
                              const std::function<double(std::int64_t, int)>& distance,
                              double power = 250) {
  std::vector<StateRecord> out;
  std::int64_t sequence = 0;
  for (int s = 0; s <= seconds; ++s) {
    ++sequence;
    for (std::int64_t r : riders) {
      const double d = distance(r, s);
      if (std::isnan(d)) continue;
      out.push_back({r, kBase + s * 1000, d, 36.0, power, sequence});
    }
  }
  return out;
}

struct Analysed {
  PreparedStates prepared;
  Timeline timeline;
  Grouping grouping;
};

Analysed analyse(const std::vector<StateRecord>& states, const RuleConfig& config = {}) {
  Analysed a;
  a.prepared = prepare_states(states, config);
  a.timeline = bucket_states(a.prepared, 1000, config);
  a.grouping = group_riders(a.timeline, config);
  return a;
}

// Two riders at 10 m/s; B `gap(second)` metres behind A.
std::vector<StateRecord> pair_with_gap(const std::function<double(int)>& gap, int seconds = 60) {
  return race({1, 2}, seconds, [&](std::int64_t r, int s) { return 100.0 + 10.0 * s - (r == 2 ? gap(s) : 0.0); });
}

TEST(AnalysisRules, SplitIsReportedOnceAfterTheConfirmationBucketsWithItsOnset) {
  // From second 36 the gap exceeds split_distance_m (15) and keeps growing.
  const Analysed a = analyse(pair_with_gap([](int s) { return s <= 30 ? 5.0 : 5.0 + 2.0 * (s - 30); }));
  ASSERT_EQ(a.grouping.events.size(), 1u);
  const GroupEvent& e = a.grouping.events[0];
  EXPECT_EQ(e.type, "split");
  EXPECT_EQ(e.onset_bucket, 36);
  EXPECT_EQ(e.confirmed_bucket, 38);
  EXPECT_EQ(e.riders, std::vector<std::int64_t>{2});
  EXPECT_EQ(e.group, std::vector<std::int64_t>{1});
  EXPECT_DOUBLE_EQ(e.gap_m, 21.0);
  ASSERT_TRUE(e.gap_s);
  EXPECT_DOUBLE_EQ(*e.gap_s, 2.1);
  // Together (one group) until the confirmation, apart afterwards.
  EXPECT_EQ(a.grouping.rank[1][37], 1);
  EXPECT_EQ(a.grouping.rank[1][38], 2);
  EXPECT_EQ(a.grouping.rank[0][38], 1);
}

TEST(AnalysisRules, AWobbleShorterThanTheConfirmationChangesNothing) {
  struct Case {
    int wobble_buckets;
    int confirmation;
    std::size_t events;
  };
  for (const Case c : {Case{1, 3, 0}, Case{2, 3, 0}, Case{3, 3, 2}, Case{1, 2, 0}, Case{2, 2, 2}}) {
    RuleConfig config;
    config.confirmation_buckets = c.confirmation;
    config.join_m = 3;
    config.split_m = 4;
    // 9 m apart for `wobble_buckets` seconds from second 20, else 2 m (the
    // distances never go back: the rear rider only rides slower, then faster).
    const Analysed a = analyse(
        pair_with_gap([&](int s) { return s >= 20 && s < 20 + c.wobble_buckets ? 9.0 : 2.0; }), config);
    EXPECT_EQ(a.prepared.backward_states, 0);
    ASSERT_EQ(a.grouping.events.size(), c.events) << c.wobble_buckets << " of " << c.confirmation;
    if (c.events == 2) {
      EXPECT_EQ(a.grouping.events[0].type, "split");
      EXPECT_EQ(a.grouping.events[1].type, "merge");
    }
  }
}

TEST(AnalysisRules, GapsBetweenJoinAndSplitKeepTheGroupAsItWas) {
  // 12 m: together when they were together, apart when they were apart.
  const Analysed together = analyse(pair_with_gap([](int s) { return s < 10 ? 5.0 : 12.0; }));
  EXPECT_TRUE(together.grouping.events.empty());
  EXPECT_EQ(together.grouping.rank[1][50], 1);
  const Analysed apart = analyse(pair_with_gap([](int s) { return s < 10 ? 40.0 : 12.0; }));
  EXPECT_TRUE(apart.grouping.events.empty());
  EXPECT_EQ(apart.grouping.rank[1][50], 2);
}

TEST(AnalysisRules, ARiderClosingOnAGroupBridges) {
  // Riders 1 and 2 together; rider 3 starts 40 m behind 2 and closes 2 m/s
  // from second 10 until it sits 5 m behind.
  const Analysed a = analyse(race({1, 2, 3}, 60, [](std::int64_t r, int s) {
    const double lead = 1000.0 + 10.0 * s;
    if (r == 1) return lead;
    if (r == 2) return lead - 2;
    return lead - 2 - std::max(5.0, 40.0 - 2.0 * std::max(0, s - 10));
  }));
  ASSERT_EQ(a.grouping.events.size(), 1u);
  const GroupEvent& e = a.grouping.events[0];
  EXPECT_EQ(e.type, "bridged");
  EXPECT_EQ(e.onset_bucket, 25);  // 40 - 2 * 15 = 10 m: within join_distance_m
  EXPECT_EQ(e.riders, std::vector<std::int64_t>{3});
  EXPECT_EQ(e.group, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(a.grouping.rank[2][30], 1);
}

TEST(AnalysisRules, ARiderFallingOffAGroupIsDropped) {
  const Analysed a = analyse(race({1, 2, 3}, 60, [](std::int64_t r, int s) {
    const double lead = 1000.0 + 10.0 * s;
    if (r == 3) return lead - 4 - (s > 20 ? 3.0 * (s - 20) : 0.0);
    return lead - (r == 2 ? 2.0 : 0.0);
  }));
  ASSERT_EQ(a.grouping.events.size(), 1u);
  EXPECT_EQ(a.grouping.events[0].type, "dropped");
  EXPECT_EQ(a.grouping.events[0].riders, std::vector<std::int64_t>{3});
  EXPECT_EQ(a.grouping.events[0].group, (std::vector<std::int64_t>{1, 2}));
}

TEST(AnalysisRules, ARiderUnseenLongerThanTheGapIsAQualityIntervalNotADrop) {
  // Rider 2 sends nothing from second 20 to 39, then shows up 5 m behind as before.
  const auto states = race({1, 2}, 60, [](std::int64_t r, int s) {
    if (r == 2 && s >= 20 && s < 40) return kNoValue;
    return 100.0 + 10.0 * s - (r == 2 ? 5.0 : 0.0);
  });
  const RuleConfig config;
  const Analysed a = analyse(states, config);
  EXPECT_TRUE(a.grouping.events.empty());
  EXPECT_FALSE(a.timeline.cells[1][30].seen());
  EXPECT_EQ(a.grouping.rank[1][30], 0);
  EXPECT_EQ(a.grouping.rank[1][45], 1);
  const auto quality = quality_intervals(states, a.prepared, a.timeline, {}, 1, config);
  ASSERT_EQ(quality.size(), 1u);
  EXPECT_EQ(quality[0].type, "rider_unseen");
  EXPECT_EQ(quality[0].rider_id, 2);
  EXPECT_EQ(quality[0].start_ms, 19000);
  EXPECT_EQ(quality[0].end_ms, 40000);
}

TEST(AnalysisRules, BucketsInterpolateWithinTheGapAndHoldOnlyWithinTheSkew) {
  RuleConfig config;
  // Observations at 0.0 s (0 m), 0.9 s (9 m), 4.0 s (40 m), 12.0 s (120 m).
  std::vector<StateRecord> states = {{7, kBase, 0, 36, 100, 1},
                                     {7, kBase + 900, 9, 36, 200, 2},
                                     {7, kBase + 4000, 40, 36, 300, 3},
                                     {7, kBase + 12000, 120, 36, 400, 4}};
  const Timeline t = bucket_states(prepare_states(states, config), 1000, config);
  ASSERT_EQ(t.buckets, 13);
  const auto& c = t.cells[0];
  EXPECT_DOUBLE_EQ(c[0].distance_m, 0);
  EXPECT_DOUBLE_EQ(c[1].distance_m, 10);  // between 0.9 s and 4 s
  EXPECT_EQ(c[1].age_ms, 100);
  EXPECT_EQ(c[1].power_w, 200);  // of the nearer observation
  EXPECT_DOUBLE_EQ(c[3].distance_m, 30);
  EXPECT_EQ(c[3].age_ms, 1000);
  EXPECT_DOUBLE_EQ(c[4].distance_m, 40);
  // 4 s to 12 s is more than gap_seconds: no interpolation, nothing in between.
  for (int k = 5; k <= 11; ++k) EXPECT_FALSE(c[static_cast<std::size_t>(k)].seen()) << k;
  EXPECT_DOUBLE_EQ(c[12].distance_m, 120);

  // An observation 0.4 s from a bucket holds it; 0.6 s does not (skew 0.5 s).
  std::vector<StateRecord> lone = {{7, kBase, 0, 36, 100, 1}, {7, kBase + 20400, 200, 36, 100, 2}};
  const Timeline l = bucket_states(prepare_states(lone, config), 1000, config);
  EXPECT_TRUE(l.cells[0][20].seen());
  EXPECT_FALSE(l.cells[0][19].seen());
  lone[1].world_ms = kBase + 20600;
  const Timeline m = bucket_states(prepare_states(lone, config), 1000, config);
  EXPECT_TRUE(m.cells[0][21].seen());
  EXPECT_FALSE(m.cells[0][20].seen());
}

TEST(AnalysisRules, OutOfOrderStatesAreOrderedAndReportedBeyondTheClockTolerance) {
  RuleConfig config;
  std::vector<StateRecord> states = {{1, kBase + 0, 0, 36, 100, 1},    {1, kBase + 2000, 20, 36, 100, 2},
                                     {1, kBase + 1000, 10, 36, 100, 3},  // 1 s late: jitter
                                     {1, kBase + 9000, 90, 36, 100, 4},  {1, kBase + 5000, 50, 36, 100, 5}};  // 4 s late
  const PreparedStates p = prepare_states(states, config);
  EXPECT_EQ(p.out_of_order_states, 2);
  ASSERT_EQ(p.issues.size(), 1u);
  EXPECT_EQ(p.issues[0].type, "clock_disorder");
  EXPECT_EQ(p.issues[0].start_ms, kBase + 5000);
  EXPECT_EQ(p.issues[0].end_ms, kBase + 9000);
  EXPECT_DOUBLE_EQ(p.issues[0].worst, 4000);
  std::vector<std::int64_t> times;
  for (const Observation& o : p.riders[0].observations) times.push_back(o.world_ms - kBase);
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1000, 2000, 5000, 9000}));
}

TEST(AnalysisRules, DistancesGoingBackwardsAreRefusedSoTheyNeverDecrease) {
  RuleConfig config;
  std::vector<StateRecord> states;
  const double distances[] = {0, 10, 20, 5, 6, 30, 29.95, 40};
  for (int s = 0; s < 8; ++s) states.push_back({1, kBase + s * 1000, distances[s], 36, 100, s + 1});
  const PreparedStates p = prepare_states(states, config);
  EXPECT_EQ(p.backward_states, 2);  // 5 and 6; 29.95 is within the tolerance of 0.1 m and held at 30
  ASSERT_EQ(p.issues.size(), 1u);
  EXPECT_EQ(p.issues[0].type, "distance_backwards");
  EXPECT_EQ(p.issues[0].states, 2);
  EXPECT_DOUBLE_EQ(p.issues[0].worst, 15);
  EXPECT_TRUE(std::isnan(p.riders[0].observations[3].distance_m));
  EXPECT_EQ(p.riders[0].observations[3].power_w, 100);  // the rest of the state stays
  EXPECT_DOUBLE_EQ(p.riders[0].observations[6].distance_m, 30);
  const Timeline t = bucket_states(p, 1000, config);
  const auto checks = validate(p, t, group_riders(t, config), FinishResult{}, 1);
  int seen = 0;
  for (const Check& c : checks) {
    if (c.check == "input_distances_forward") {
      EXPECT_EQ(c.outcome, "failed");
      ++seen;
    }
    if (c.check == "distances_never_decreasing") {
      EXPECT_EQ(c.outcome, "passed");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST(AnalysisRules, FinishTimesAreObservedInterpolatedOrLeftOpen) {
  RuleConfig config;
  std::vector<StateRecord> states = {
      // 1: 990 m at 99.0 s and 1010 m at 100.0 s: interpolated to 99.5 s.
      {1, kBase + 0, 0, 36, 300, 1}, {1, kBase + 99000, 990, 36, 300, 2}, {1, kBase + 100000, 1010, 36, 300, 3},
      // 2: 980 m at 97 s, 1020 m at 100 s: three seconds apart, no time.
      {2, kBase + 0, 0, 36, 300, 1}, {2, kBase + 97000, 980, 36, 300, 2}, {2, kBase + 100000, 1020, 36, 300, 3},
      // 3: exactly on the line (within 0.1 m) at 99.8 s.
      {3, kBase + 0, 0, 36, 300, 1}, {3, kBase + 99000, 992, 36, 300, 2}, {3, kBase + 99800, 1000.05, 36, 300, 3},
      // 4: never gets there.
      {4, kBase + 0, 0, 36, 300, 1}, {4, kBase + 100000, 900, 36, 300, 3}};
  const PreparedStates p = prepare_states(states, config);
  const Timeline t = bucket_states(p, 1000, config);
  const FinishResult f = find_finishes(p, t, 1000.0, 1, config);
  EXPECT_EQ(f.basis, "finish_line");
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0].rider_id, 1);
  EXPECT_EQ(f.lines[0].method, "interpolated");
  EXPECT_DOUBLE_EQ(*f.lines[0].time_ms, 99500);
  EXPECT_EQ(f.lines[1].rider_id, 3);
  EXPECT_EQ(f.lines[1].method, "observed");
  EXPECT_DOUBLE_EQ(*f.lines[1].time_ms, 99800);
  EXPECT_DOUBLE_EQ(*f.lines[1].gap_s, 0.3);
  EXPECT_EQ(f.lines[2].rider_id, 2);
  EXPECT_FALSE(f.lines[2].time_ms);
  EXPECT_EQ(f.lines[2].reason, "observations_too_far_apart");
  EXPECT_EQ(f.lines[3].rider_id, 4);
  EXPECT_FALSE(f.lines[3].time_ms);
  EXPECT_EQ(f.lines[3].reason, "not_finished_before_end_of_recording");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.lines[static_cast<std::size_t>(i)].rank, i + 1);

  // A wider interpolation limit gives rider 2 its time: 97 s + 20/40 of 3 s.
  config.max_finish_interpolation_ms = 3000;
  const FinishResult wide = find_finishes(p, t, 1000.0, 1, config);
  EXPECT_EQ(wide.lines[0].rider_id, 2);
  EXPECT_DOUBLE_EQ(*wide.lines[0].time_ms, 98500);
  EXPECT_EQ(wide.lines[0].method, "interpolated");
  EXPECT_EQ(wide.lines[1].rider_id, 1);
}

TEST(AnalysisRules, ARecordingEndingBeforeTheFinishGivesTheOrderAtTheLastCommonObservation) {
  RuleConfig config;
  // The target (2) is last seen at second 50; rider 4 stopped sending at 20.
  const auto states = race({1, 2, 3, 4}, 60, [](std::int64_t r, int s) {
    if (r == 2 && s > 50) return kNoValue;
    if (r == 4 && s > 20) return kNoValue;
    return 10.0 * s + (r == 3 ? 30.0 : r == 1 ? 10.0 : 0.0) + (r == 4 ? 500.0 : 0.0);
  });
  const PreparedStates p = prepare_states(states, config);
  const Timeline t = bucket_states(p, 1000, config);
  for (const std::optional<double> line : {std::optional<double>(5000.0), std::optional<double>()}) {
    const FinishResult f = find_finishes(p, t, line, 2, config);
    EXPECT_EQ(f.basis, "last_common_observation");
    ASSERT_TRUE(f.reference_bucket);
    EXPECT_EQ(*f.reference_bucket, 50);
    ASSERT_EQ(f.lines.size(), 4u);
    EXPECT_EQ(f.lines[0].rider_id, 3);
    EXPECT_EQ(f.lines[1].rider_id, 1);
    EXPECT_EQ(f.lines[2].rider_id, 2);
    EXPECT_DOUBLE_EQ(*f.lines[2].gap_m, 30);
    EXPECT_EQ(f.lines[2].reason, "recording_ended_before_finish");
    EXPECT_FALSE(f.lines[2].time_ms);
    EXPECT_EQ(f.lines[3].rider_id, 4);
    EXPECT_EQ(f.lines[3].reason, "not_seen_at_last_common_observation");
    const auto checks = validate(p, t, group_riders(t, config), f, 2);
    EXPECT_EQ(checks.back().check, "finish_order_consistent");
    EXPECT_EQ(checks.back().outcome, "passed");
  }
}

TEST(AnalysisRules, PowerCurveIsTheBestMeanOverRunsOfBucketsWithPower) {
  // 10 minutes at 200 W, then 30 s at 400 W, then 5 minutes without power.
  std::vector<Cell> cells(900 + 300);
  for (std::size_t k = 0; k < 900; ++k) {
    cells[k].distance_m = static_cast<double>(k);
    cells[k].power_w = k >= 600 && k < 630 ? 400.f : 200.f;
  }
  const auto curve = power_curve(cells, 1000);
  ASSERT_EQ(curve.size(), std::size(kCurveDurations));
  EXPECT_DOUBLE_EQ(*curve[0], 400);    // 5 s
  EXPECT_DOUBLE_EQ(*curve[2], 400);    // 30 s
  EXPECT_DOUBLE_EQ(*curve[3], 300);    // 60 s: half at 400
  EXPECT_DOUBLE_EQ(*curve[5], 220);    // 300 s: 30 of them at 400
  EXPECT_DOUBLE_EQ(*curve[6], 210);    // 600 s
  EXPECT_FALSE(curve[7]);              // 20 minutes: no run that long
  EXPECT_FALSE(curve[8]);
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 2, 3}), 2.5);
  EXPECT_FALSE(median({}));
}

TEST(AnalysisRules, GroupsAreDisjointAndOrderedInABigField) {
  RuleConfig config;
  // 40 riders in clumps, every fifth falling back after a minute, with
  // one-bucket jumps and skewed clocks: every check on the grouping passes.
  std::vector<StateRecord> field;
  for (std::int64_t r = 1; r <= 40; ++r) {
    for (int s = 0; s <= 120; ++s) {
      const double d = 10.0 * s + (r % 4) * 60.0 + r * 1.5 + ((r * 7 + s) % 11 == 0 ? 12.0 : 0.0) -
                       (r % 5 == 0 && s > 60 ? 2.0 * (s - 60) : 0.0);
      field.push_back({r, kBase + s * 1000 + (r * 37) % 400, d, 36, 200, s + 1});
    }
  }
  const Analysed a = analyse(field, config);
  EXPECT_FALSE(a.grouping.events.empty());
  for (const Check& c : validate(a.prepared, a.timeline, a.grouping, FinishResult{}, 1)) {
    if (c.check.rfind("groups", 0) == 0 || c.check == "group_ranks_ordered") {
      EXPECT_EQ(c.outcome, "passed") << c.check << ": " << c.detail;
    }
  }
}

}  // namespace
}  // namespace vantor::recording::analysis
