/*
 * Checks the health rules and their Swedish texts on hand-made readings, without a capture or a
 * clock. Most cases start from healthy(), change a field or two and compare the full flag array or
 * the complete text, so a side effect on another warning or a changed separator fails as well. The
 * line texts are built from flags that evaluate_health computes from the same reading, which ties
 * rules and wording together. The report summary is tested on JSON written out in the test.
 */
#include "app/engine/live_health.h"

#include <gtest/gtest.h>

namespace vantor::app {
namespace {

using W = HealthWarning;

// A reading that raises no warning. The fractions are chosen to show rounding: 754.9 s must print
// as 12:34, not 12:35, and 45 640 000 bytes as 45,6 MB. The rate of 60 000 bytes per second puts
// the disk limit at 216 000 000 bytes.
HealthReading healthy() {
  HealthReading r;
  r.recorded_seconds = 754.9;
  r.capture_bytes = 45'640'000;
  r.riders_recent = 78;
  r.target_ever_seen = true;
  r.target_unseen_seconds = 0.4;
  r.feed_silent_seconds = 0.1;
  r.free_bytes = 100'000'000'000ULL;
  r.bytes_per_second = 60'000;
  return r;
}

// The limits are tested from both sides, because the comparisons are strict: the exact limit must
// stay quiet and the smallest step past it must warn.
TEST(LiveHealth, EachRuleAtAndAcrossItsThreshold) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row can carry its
    // own change.
    void (*change)(HealthReading&);
    std::array<bool, HEALTH_WARNING_COUNT> expected;
  };
  const Case cases[] = {
      {"healthy", [](HealthReading&) {}, {false, false, false, false}},
      {"target silent exactly 10 s", [](HealthReading& r) { r.target_unseen_seconds = 10.0; }, {false, false, false, false}},
      {"target silent 10.001 s", [](HealthReading& r) { r.target_unseen_seconds = 10.001; }, {true, false, false, false}},
      {"target never seen, 11 s in",
       [](HealthReading& r) {
         r.target_ever_seen = false;
         r.target_unseen_seconds = 11;
       },
       {true, false, false, false}},
      {"feed silent exactly 10 s", [](HealthReading& r) { r.feed_silent_seconds = 10.0; }, {false, false, false, false}},
      {"feed silent 10.5 s, target too",
       [](HealthReading& r) {
         r.feed_silent_seconds = 10.5;
         r.target_unseen_seconds = 10.5;
       },
       {true, true, false, false}},
      {"one malformed line", [](HealthReading& r) { r.malformed_lines = 1; }, {false, false, true, false}},
      {"free space exactly an hour", [](HealthReading& r) { r.free_bytes = 60'000ULL * 3600; }, {false, false, false, false}},
      {"free space a byte short of an hour", [](HealthReading& r) { r.free_bytes = 60'000ULL * 3600 - 1; }, {false, false, false, true}},
      {"free space unknown",
       [](HealthReading& r) {
         // Unknown free space must not be read as zero, which would raise the disk warning.
         r.free_bytes.reset();
       },
       {false, false, false, false}},
      {"rate not known yet",
       [](HealthReading& r) {
         // Even a full disk stays quiet here, since without a rate no remaining time can be worked
         // out.
         r.free_bytes = 0;
         r.bytes_per_second = 0;
       },
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    HealthReading r = healthy();
    c.change(r);
    EXPECT_EQ(evaluate_health(r).active, c.expected) << c.name;
  }
}

TEST(LiveHealth, ChangesAreRaisedAndClearedOnceEach) {
  // HealthFlags starts with its array cleared, so `none` needs no setup.
  HealthFlags none, target, target_and_disk;
  target.active = {true, false, false, false};
  target_and_disk.active = {true, false, false, true};
  EXPECT_TRUE(health_changes(none, none).empty());
  EXPECT_TRUE(health_changes(target, target).empty());
  EXPECT_EQ(health_changes(none, target), (std::vector<HealthChange>{{W::TargetUnseen, true}}));
  EXPECT_EQ(health_changes(target, target_and_disk), (std::vector<HealthChange>{{W::LowDiskSpace, true}}));
  // Two warnings clearing together come out in enum order, with `raised` false for both.
  EXPECT_EQ(health_changes(target_and_disk, none),
            (std::vector<HealthChange>{{W::TargetUnseen, false}, {W::LowDiskSpace, false}}));
  EXPECT_FALSE(none.any());
  EXPECT_TRUE(target.any());
}

TEST(LiveHealth, HealthLineTexts) {
  HealthReading r = healthy();
  EXPECT_EQ(health_line_text(r, evaluate_health(r)),
            "12:34 inspelat · 45,6 MB · 78 åkare senaste 10 s · Målåkaren syns");

  std::array<bool, HEALTH_WARNING_COUNT> cleared{};
  // Index 0 is TargetUnseen; its flag is off in this reading, so the "igen" text may appear.
  cleared[0] = true;
  EXPECT_EQ(health_line_text(r, evaluate_health(r), cleared),
            "12:34 inspelat · 45,6 MB · 78 åkare senaste 10 s · Målåkaren syns igen");

  // The seconds are cut, not rounded: 14.7 must show as 14 and 12.2 as 12.
  r.target_unseen_seconds = 14.7;
  r.feed_silent_seconds = 12.2;
  r.malformed_lines = 3;
  r.recorded_seconds = 3723;
  r.capture_bytes = 1'234'000'000;
  r.free_bytes = 150'000'000;
  EXPECT_EQ(health_line_text(r, evaluate_health(r)),
            "1:02:03 inspelat · 1,23 GB · 78 åkare senaste 10 s · Målåkaren har inte synts på 14 s · Inga data på "
            "12 s · 3 trasiga rader · Lite diskutrymme: 150,0 MB kvar");

  // A capture that has just begun: free space and rate are unknown and the target is unseen. After
  // 3.2 s no silence warning holds, yet the line already gives the target's seconds, and one bad
  // line takes the singular form.
  HealthReading start;
  start.recorded_seconds = 3.2;
  start.target_unseen_seconds = 3.2;
  start.feed_silent_seconds = 3.2;
  start.malformed_lines = 1;
  EXPECT_EQ(health_line_text(start, evaluate_health(start)),
            "0:03 inspelat · 0,0 MB · 0 åkare senaste 10 s · Målåkaren har inte synts på 3 s · 1 trasig rad");
}

TEST(LiveHealth, EveryWarningHasANoticeText) {
  // Runs over the numbers rather than the names, so raising HEALTH_WARNING_COUNT without adding a
  // text fails here.
  for (int i = 0; i < HEALTH_WARNING_COUNT; ++i) EXPECT_FALSE(health_notice_text(static_cast<W>(i)).empty()) << i;
}

TEST(LiveHealth, SummaryOfAQualityReport) {
  // 15.04 must round to "15,0". The first concern has a Swedish wording, while the unknown one
  // must come through as written.
  nlohmann::ordered_json report = {
      {"durationSeconds", 754.2},
      {"target", {{"observations", 1234}, {"maxObservationGapSeconds", 15.04}}},
      {"concerns", {"Target had a gap over 10 seconds in arrivals or advancing updates.", "Something new."}}};
  EXPECT_EQ(live_summary_text(report),
            "Sammanfattning: 12:34 inspelat · målåkaren 1234 observationer · längsta lucka 15,0 s\n"
            "⚠ Målåkaren saknades i över 10 s.\n⚠ Something new.");
  // A null target must take the branch without the gap text, and an empty concern list gives the
  // verdict's single "no remarks" line.
  report["target"] = nullptr;
  report["concerns"] = nlohmann::ordered_json::array();
  EXPECT_EQ(live_summary_text(report), "Sammanfattning: 12:34 inspelat · målåkaren 0 observationer\nInga anmärkningar.");
}

}  // namespace
}  // namespace vantor::app
