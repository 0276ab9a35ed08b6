#include "recording/analysis_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  EXPECT_EQ(e.confirmed_bucket, 45);  // held for the confirmation time (10 s)
  EXPECT_EQ(e.riders, std::vector<std::int64_t>{2});
  EXPECT_EQ(e.group, std::vector<std::int64_t>{1});
  EXPECT_DOUBLE_EQ(e.gap_m, 35.0);
  ASSERT_TRUE(e.gap_s);
  EXPECT_DOUBLE_EQ(*e.gap_s, 3.5);
  // Together (one group) until the confirmation, apart afterwards.
  EXPECT_EQ(a.grouping.rank[1][44], 1);
  EXPECT_EQ(a.grouping.rank[1][45], 2);
  EXPECT_EQ(a.grouping.rank[0][45], 1);
}

TEST(AnalysisRules, AWobbleShorterThanTheConfirmationChangesNothing) {
  struct Case {
    int wobble_buckets;
    int confirmation;
    std::size_t events;
  };
  // A split must hold for confirmation_buckets seen buckets and at least
  // kConfirmationMs (10 s): one that closes again sooner is no event.
  for (const Case c : {Case{1, 3, 0}, Case{9, 3, 0}, Case{10, 3, 2}, Case{10, 12, 0}, Case{12, 12, 2}}) {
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

TEST(AnalysisRules, TheTargetsGroupChangesOnlyWhenAChangeHolds) {
  // The target (1) rides with rider 2 ahead of it and rider 3 behind it;
  // forty riders ride a kilometre behind, changing groups among themselves.
  struct Case {
    const char* what;
    int apart_s;               // seconds rider 2 rides away (to 20 m clear at 5 m/s) from 0:30 before closing again
    std::size_t changes;
  };
  for (const Case c : {Case{"closes within the confirmation", 6, 0}, Case{"holds", 60, 2}}) {
    std::vector<std::int64_t> riders = {1, 2, 3};
    for (std::int64_t r = 100; r < 140; ++r) riders.push_back(r);
    const Analysed a = analyse(race(riders, 150, [&](std::int64_t r, int s) {
      const double base = 5000.0 + 10.0 * s;
      if (r == 1) return base;
      if (r == 3) return base - 4.0 - (s > 100 ? std::min(40.0, 2.0 * (s - 100)) : 0.0);  // falls back from 1:40
      if (r == 2) {
        const double clear = s < 30 ? 0.0 : s < 30 + c.apart_s ? std::min(20.0, 5.0 * (s - 30))
                                                              : std::max(0.0, 20.0 - 5.0 * (s - 30 - c.apart_s));
        return base + 4.0 + clear;
      }
      const double wobble = (r % 3 == 0 && s % 40 > 20) ? 25.0 : 0.0;  // in and out of their group every 20 s
      return base - 1000.0 - 8.0 * static_cast<double>(r - 100) + wobble * (s % 40 > 20 ? 1.0 : 0.0);
    }));
    const auto changes = target_group_changes(a.timeline, a.grouping, 0, 0);
    std::string types;
    for (const GroupChange& g : changes) types += g.type + " ";
    // Rider 2 away for less than the confirmation time is no change; away
    // for a minute, it is lost ahead (and caught again); rider 3 falls
    // behind at 1:40 either way.
    if (c.changes == 0) {
      ASSERT_EQ(changes.size(), 1u) << c.what << ": " << types;  // only rider 3
      EXPECT_EQ(changes[0].type, "riders_fell_behind");
    } else {
      ASSERT_GE(changes.size(), 2u) << c.what << ": " << types;
      EXPECT_EQ(changes[0].type, "lost_riders_ahead");
      EXPECT_EQ(changes[0].riders, std::vector<std::int64_t>{2});
    }
    for (const GroupChange& g : changes) {
      for (std::int64_t r : g.riders) EXPECT_LT(r, 100) << c.what;  // the far riders never enter the story
    }
    const auto fell = std::find_if(changes.begin(), changes.end(), [](const GroupChange& g) { return g.type == "riders_fell_behind"; });
    ASSERT_NE(fell, changes.end()) << c.what;
    EXPECT_EQ(fell->riders, std::vector<std::int64_t>{3});
  }
}

TEST(AnalysisRules, AChangeIsTimedWhenItHappenedNotWhenItHadHeld) {
  // Hand-made races with a known moment of change. Riders ride at 10 m/s
  // from 1000 m; `behind(rider, second)` is how far each is behind rider 1.
  struct Case {
    const char* what;
    std::vector<std::int64_t> riders;
    std::function<double(std::int64_t, int)> behind;
    std::string type;             // the grouping's event
    int moment;                   // the known moment (second)
    std::size_t target;           // rider index of the target's story
    std::string story;            // the story's change
    std::vector<std::int64_t> story_riders;
    int slack = 0;                // seconds the answer may miss by (noisy data)
  };
  const std::vector<Case> cases = {
      {"a gap that opens at 2 m/s from 0:30", {1, 2},
       [](std::int64_t r, int s) { return r == 1 ? 0.0 : s <= 30 ? 5.0 : 5.0 + 2.0 * (s - 30); },
       "split", 30, 0, "riders_fell_behind", {2}},
      {"the same split told by the rider left behind", {1, 2},
       [](std::int64_t r, int s) { return r == 1 ? 0.0 : s <= 30 ? 5.0 : 5.0 + 2.0 * (s - 30); },
       "split", 30, 1, "lost_riders_ahead", {1}},
      {"a rider losing 1 m/s from 1:00, 12 s before the gap passes 15 m", {1, 2, 3},
       [](std::int64_t r, int s) { return r == 1 ? 0.0 : r == 2 ? 3.0 : 7.0 + std::max(0, s - 60); },
       "dropped", 60, 0, "riders_fell_behind", {3}},
      {"a rider sitting 12 m back for half a minute before it lets go at 0:50", {1, 2},
       [](std::int64_t r, int s) { return r == 1 ? 0.0 : s < 20 ? 5.0 : 12.0 + std::max(0, s - 50); },
       "split", 50, 0, "riders_fell_behind", {2}},
      {"a gap that opens at 0:30 after riding wheel to wheel with 0,3 m of noise", {1, 2},
       [](std::int64_t r, int s) { return r == 1 ? 0.0 : s < 30 ? 5.0 + (s % 2 ? 0.3 : -0.3) : 5.0 + 2.0 * (s - 30); },
       "split", 30, 0, "riders_fell_behind", {2}, 1},
      {"two riders behind the target let go together at 0:40", {1, 2, 3, 4},
       [](std::int64_t r, int s) {
         const double back = s <= 40 ? 0.0 : 1.5 * (s - 40);
         return r == 1 ? 0.0 : r == 2 ? 4.0 : r == 3 ? 8.0 + back : 12.0 + back;
       },
       "split", 40, 1, "riders_fell_behind", {3, 4}},
      {"the leader passed at 0:33 by the rider on its wheel, who rides away", {1, 2},
       [](std::int64_t r, int s) { return r == 2 ? 0.0 : s <= 30 ? 3.0 : 3.0 - 1.0 * (s - 30); },
       "split", 33, 0, "riders_fell_behind", {2}, 1},
      {"a rider closing 2 m/s from 40 m, together (within 10 m) at 0:25", {1, 2, 3},
       [](std::int64_t r, int s) { return r == 1 ? 0.0 : r == 2 ? 2.0 : 2.0 + std::max(5.0, 40.0 - 2.0 * std::max(0, s - 10)); },
       "bridged", 25, 2, "caught_riders_ahead", {1, 2}},
      {"the same bridge told by the group it reached", {1, 2, 3},
       [](std::int64_t r, int s) { return r == 1 ? 0.0 : r == 2 ? 2.0 : 2.0 + std::max(5.0, 40.0 - 2.0 * std::max(0, s - 10)); },
       "bridged", 25, 0, "riders_caught_up", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Analysed a = analyse(race(c.riders, 120, [&](std::int64_t r, int s) { return 1000.0 + 10.0 * s - c.behind(r, s); }));
    ASSERT_EQ(a.grouping.events.size(), 1u);
    const GroupEvent& e = a.grouping.events[0];
    EXPECT_EQ(e.type, c.type);
    EXPECT_NEAR(static_cast<double>(e.start_bucket), c.moment, c.slack);
    // Listed only once it has held, and never timed after its hold began.
    EXPECT_LE(e.start_bucket, e.onset_bucket);
    EXPECT_GE(e.confirmed_bucket - e.onset_bucket + 1, kConfirmationMs / 1000);
    const auto changes = target_group_changes(a.timeline, a.grouping, c.target, 0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, c.story);
    EXPECT_EQ(changes[0].riders, c.story_riders);
    EXPECT_NEAR(static_cast<double>(changes[0].start_bucket), c.moment, c.slack);
    // The grouping showed it once it had held; the story confirms it 10 s on.
    EXPECT_EQ(changes[0].onset_bucket, e.confirmed_bucket);
    EXPECT_GE(changes[0].confirmed_bucket - changes[0].onset_bucket + 1, kConfirmationMs / 1000);
  }
  // A gap that closes again within the confirmation time is no change at
  // all, however early it began.
  const Analysed closed = analyse(pair_with_gap([](int s) { return s < 30 ? 5.0 : s < 36 ? 5.0 + 4.0 * (s - 30) : 5.0; }));
  EXPECT_TRUE(closed.grouping.events.empty());
  EXPECT_TRUE(target_group_changes(closed.timeline, closed.grouping, 0, 0).empty());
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
  EXPECT_EQ(e.confirmed_bucket, 34);
  EXPECT_EQ(a.grouping.rank[2][33], 2);
  EXPECT_EQ(a.grouping.rank[2][34], 1);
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
  const auto quality = quality_intervals(a.prepared, a.timeline, {}, 1, config);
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

// The front of the race comes from the riders' trajectories, not from who is
// seen in a bucket. A leading group (riders 1 to 3, 300 m ahead) and a
// second one (4 to 6), all at 10 m/s, one state a second; the leading
// group's states are missing over `unseen` (seconds, inclusive). Where the
// front is known it is the leading group's real position, 1,002 m + 10 m/s;
// it is open (NaN) where the data cannot say where the front was.
TEST(AnalysisRules, TheFrontOfTheRaceComesFromTheTrajectoriesNotFromWhoIsSeen) {
  struct Case {
    const char* name;
    int seconds;
    int unseen_from, unseen_to;  // the leading group's missing states
    std::vector<std::pair<int, int>> open;  // buckets where the front is open (inclusive)
    std::vector<std::pair<int, int>> second;  // where it is the second group's (the leaders gone too long)
  };
  const Case cases[] = {
      // States at 0:59 and 1:05: six seconds apart, more than gap_seconds,
      // so their cells are unseen, but the front is carried between them.
      {"the leading group unseen for 5 s mid-race", 120, 60, 64, {}, {}},
      // The leading group's last states come two seconds before the end:
      // the others' last buckets stay, the front there is open.
      {"the leading group's last states 2 s before the end", 120, 119, 120, {{119, 120}}, {}},
      // Unseen for 1:31 (0:29 to 2:00): open for kFrontCarryMs on either
      // side, the second group the front between.
      {"the leading group unseen for longer than the carry", 150, 30, 119, {{30, 59}, {90, 119}}, {{60, 89}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto states = race({1, 2, 3, 4, 5, 6}, c.seconds, [&](std::int64_t r, int s) {
      if (r <= 3 && s >= c.unseen_from && s <= c.unseen_to) return kNoValue;
      return (r <= 3 ? 1000.0 : 700.0) + 10.0 * s + static_cast<double>(3 - (r - 1) % 3) - 1.0;
    });
    const Analysed a = analyse(states);
    ASSERT_EQ(a.timeline.buckets, c.seconds + 1);  // the end is not thin: the second group is seen to the end
    EXPECT_FALSE(a.timeline.cells[0][static_cast<std::size_t>(c.unseen_from)].seen());
    const std::vector<double> front = front_distances(a.prepared, a.timeline);
    ASSERT_EQ(front.size(), static_cast<std::size_t>(a.timeline.buckets));
    auto within = [](const std::vector<std::pair<int, int>>& ranges, int k) {
      return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return k >= r.first && k <= r.second; });
    };
    for (int k = 0; k < a.timeline.buckets; ++k) {
      const double at = front[static_cast<std::size_t>(k)];
      if (within(c.open, k)) {
        EXPECT_TRUE(std::isnan(at)) << k << ": " << at;
      } else if (within(c.second, k)) {
        EXPECT_NEAR(at, 702.0 + 10.0 * k, 1e-3) << k;
      } else {
        EXPECT_NEAR(at, 1002.0 + 10.0 * k, 1e-3) << k;
      }
    }
  }

  // A rider far behind leaving the view (or first seen late) holds nothing
  // open: it cannot have been ahead.
  const auto states = race({1, 2, 3}, 60, [](std::int64_t r, int s) {
    if (r == 3 && (s < 10 || s > 40)) return kNoValue;
    return 1000.0 + 10.0 * s - (r == 3 ? 500.0 : 0.0);
  });
  const Analysed a = analyse(states);
  const std::vector<double> front = front_distances(a.prepared, a.timeline);
  for (int k = 0; k <= 60; ++k) EXPECT_NEAR(front[static_cast<std::size_t>(k)], 1000.0 + 10.0 * k, 1e-3) << k;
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
  // Rider 2 crossed unseen between 97 s and 100 s: before, between or after
  // riders 1 and 3; rider 4, in view at the end short of the line, is last.
  const int ranges[][2] = {{1, 2}, {2, 3}, {1, 3}, {4, 4}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.lines[static_cast<std::size_t>(i)].rank_min, ranges[i][0]) << i;
    EXPECT_EQ(f.lines[static_cast<std::size_t>(i)].rank_max, ranges[i][1]) << i;
  }
  EXPECT_EQ(f.lines[3].basis, "in_view_at_end");

  // A wider interpolation limit gives rider 2 its time: 97 s + 20/40 of 3 s.
  config.max_finish_interpolation_ms = 3000;
  const FinishResult wide = find_finishes(p, t, 1000.0, 1, config);
  EXPECT_EQ(wide.lines[0].rider_id, 2);
  EXPECT_DOUBLE_EQ(*wide.lines[0].time_ms, 98500);
  EXPECT_EQ(wide.lines[0].method, "interpolated");
  EXPECT_EQ(wide.lines[1].rider_id, 1);
}

// A field of eight at 10 m/s over ten minutes, the target (5) in view to
// the end at 11,000 m. Rider 1 leaves the view far ahead (13,000 m at 5:00),
// rider 2 a little ahead of where the target ends up (10,500 m at 8:20: it
// could have passed 11,000 m by the end or not), rider 3 far behind (4,000 m
// at 3:20), rider 7 just behind 10 s before the end (10,500 m at 9:50);
// riders 4, 6 and 8 stay in view to the end (8 until 9:58).
std::vector<StateRecord> leaving_field() {
  return race({1, 2, 3, 4, 5, 6, 7, 8}, 600, [](std::int64_t r, int s) {
    const double offset[] = {0, 5000, 500, -3000, 30, 0, -20, -400, 100};
    const int last[] = {0, 300, 500, 200, 600, 600, 600, 590, 598};
    if (s > last[r]) return kNoValue;
    return 5000.0 + 10.0 * s + offset[r];
  });
}

TEST(AnalysisRules, RidersLastSeenEarlierRankAheadOnlyWhenTheyHadAlreadyGoneFurther) {
  const RuleConfig config;
  const Analysed a = analyse(leaving_field(), config);
  const FinishResult f = find_finishes(a.prepared, a.timeline, std::nullopt, 5, config);
  EXPECT_EQ(f.basis, "race_distance");
  EXPECT_EQ(f.end_t_ms, 600000);
  struct Expected {
    std::int64_t rider;
    int rank, rank_min, rank_max;
    const char* basis;
    std::optional<std::int64_t> last_seen_s;
  };
  const Expected expected[] = {
      {1, 1, 1, 1, "last_seen", 300},      // 13,000 m: ahead of everyone's most
      {8, 2, 2, 3, "in_view_at_end", 598},  // 11,100 m (moved on 2 s); rider 2 may have gone further
      {4, 3, 3, 4, "in_view_at_end", 600},  // 11,030 m
      {5, 4, 4, 5, "in_view_at_end", 600},  // the target: 1, 8 and 4 ahead, 2 undecided
      {6, 5, 5, 6, "in_view_at_end", 600},  // 10,980 m
      {2, 6, 2, 7, "last_seen", 500},       // 10,500 m, at most 11,600 m
      {7, 7, 6, 7, "last_seen", 590},       // 10,500 m, at most 10,610 m: behind 6 (10,980 m)
      {3, 8, 8, 8, "last_seen", 200},       // 4,000 m, at most 8,400 m
  };
  ASSERT_EQ(f.lines.size(), std::size(expected));
  for (std::size_t i = 0; i < f.lines.size(); ++i) {
    const FinishLine& l = f.lines[i];
    const Expected& e = expected[i];
    EXPECT_EQ(l.rider_id, e.rider) << i;
    EXPECT_EQ(l.rank, e.rank) << e.rider;
    EXPECT_EQ(l.rank_min, e.rank_min) << e.rider;
    EXPECT_EQ(l.rank_max, e.rank_max) << e.rider;
    EXPECT_EQ(l.basis, e.basis) << e.rider;
    ASSERT_TRUE(l.last_seen_t_ms) << e.rider;
    EXPECT_EQ(*l.last_seen_t_ms, *e.last_seen_s * 1000) << e.rider;
    EXPECT_FALSE(l.time_ms);
  }
  // Gaps in time: rider 1 passed the target's final 11,000 m at 1:40, the
  // target was there at 10:00, 3 s after rider 4; rider 6 2 s after it.
  EXPECT_DOUBLE_EQ(*f.lines[3].gap_s, 500.0);
  EXPECT_DOUBLE_EQ(*f.lines[3].gap_m, 2000.0);
  EXPECT_DOUBLE_EQ(*f.lines[3].gap_ahead_s, 3.0);
  EXPECT_DOUBLE_EQ(*f.lines[4].gap_ahead_s, 2.0);
  EXPECT_DOUBLE_EQ(*f.lines[0].gap_s, 0.0);

  auto consistency = [&](const FinishResult& result) {
    for (const Check& c : validate(a.prepared, a.timeline, a.grouping, result, 5)) {
      if (c.check == "finish_order_consistent") return c.outcome;
    }
    return std::string("missing");
  };
  EXPECT_EQ(consistency(f), "passed");

  // The order of the former rule: the riders seen with the target at its last
  // bucket first (4, 5, 6), then the rest by their last distance. Rider 1,
  // 2,000 m further than the target ever got, shown behind it: the check fails.
  FinishResult former = f;
  former.lines.clear();
  for (std::int64_t id : {4, 5, 6, 1, 8, 2, 7, 3}) {
    FinishLine l;
    l.rider_id = id;
    former.lines.push_back(l);
  }
  EXPECT_EQ(consistency(former), "failed");
}

TEST(AnalysisRules, WithoutAnyoneCrossingTheLineTheOrderIsTheRaceDistanceAtTheEnd) {
  RuleConfig config;
  // Everyone in view to the end, the line at 5,000 m never reached.
  const auto states = race({1, 2, 3}, 60, [](std::int64_t r, int s) { return 10.0 * s + 10.0 * static_cast<double>(r); });
  const Analysed a = analyse(states, config);
  const FinishResult f = find_finishes(a.prepared, a.timeline, 5000.0, 2, config);
  EXPECT_EQ(f.basis, "race_distance");
  ASSERT_EQ(f.lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const FinishLine& l = f.lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(l.rider_id, 3 - i);
    EXPECT_EQ(l.rank_min, i + 1);
    EXPECT_EQ(l.rank_max, i + 1);
    EXPECT_EQ(l.reason, "not_finished_before_end_of_recording");
    EXPECT_DOUBLE_EQ(*l.gap_s, i);  // 10 m behind at 10 m/s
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
