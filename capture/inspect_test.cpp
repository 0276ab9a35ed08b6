/*
 * Builds small JSON-lines captures in memory, runs the inspection on them and compares members of
 * the resulting report with values worked out by hand. The Inspect cases go through
 * inspect_capture() on a temporary file. The InspectPieces cases drive CaptureInspection directly:
 * feed() in order, then finish() where the last line must be closed, with live() and report() read
 * in between or afterwards. Reports of the same text are compared as whole JSON values, so a rule
 * that depends on where the bytes were cut shows up as a difference.
 */
#include "capture/inspect.h"
#include "capture/test_captures.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/line_reader.h"
#include "common/json_writer.h"
#include "common/number_cases_for_tests.h"
#include "common/sha256.h"

#include <gtest/gtest.h>

namespace vantor::capture {
namespace {

using nlohmann::ordered_json;
using testing::CaptureBuilder;
using testing::TempDir;

// Writes `text` to a file in a directory of its own and inspects that. The report's "file" member
// therefore belongs to one call, and a test that compares two of these reports has to erase it
// first.
ordered_json inspect_text(const std::string& text) {
  TempDir dir;
  return inspect_capture(dir.write("capture.jsonl", text));
}

// Keeps the order of the report, so comparing the result with a vector checks the order of the
// concerns as well as their presence.
std::vector<std::string> concerns(const ordered_json& report) {
  return report["concerns"].get<std::vector<std::string>>();
}

// Matches a whole concern text, not a part of it. The list is held in `c` because two calls to
// concerns() would hand std::find iterators into different vectors.
bool has_concern(const ordered_json& report, const std::string& text) {
  auto c = concerns(report);
  return std::find(c.begin(), c.end(), text) != c.end();
}

// The concern texts are spelled out here, so a change of wording in the report fails these tests.
// Tests that compare whole lists also fix their order: unclean before malformed before gap, and
// health before decode.
const char* const kUnclean = "Capture did not finish or stop cleanly.";
const char* const kMalformed = "Malformed/incomplete lines were found.";
const char* const kNoTarget = "No target observations.";
// One text covers several measures: the largest gap between arrivals, the silence after the last
// arrival, and the same two for updates whose world time advanced.
const char* const kGap = "Target had a gap over 10 seconds in arrivals or advancing updates.";
const char* const kConnections = "Multiple connection attempts occurred.";
const char* const kLate = "Target observations began more than 30 seconds after capture setup.";
const char* const kHealth = "Live health checks recorded warnings or a stop condition.";
const char* const kDecode = "Decode errors or account conflicts occurred.";

// With no line read, single values are null, counts are 0 and tallies are empty objects, while the
// duration is 0.0 and not null. An empty file has no line that could be malformed, so only the
// missing end and the missing target are listed.
TEST(Inspect, EmptyFileReportsNothingObserved) {
  ordered_json r = inspect_text("");
  EXPECT_EQ(r["durationSeconds"], 0.0);
  for (const char* key : {"stopReason", "startUTC", "endUTC", "patch", "targetId", "target"}) {
    EXPECT_TRUE(r[key].is_null()) << key;
  }
  // Comparing with false also rejects null, because JSON null and false are different values.
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["endedCleanly"], false);
  for (const char* key : {"riderCount", "observations", "malformedLines", "maxConnectionAttempts"}) {
    EXPECT_EQ(r[key], 0) << key;
  }
  for (const char* key : {"packetSources", "diagnostics", "unknownPayloadTypes", "healthSnapshots", "otherRiders"}) {
    EXPECT_TRUE(r[key].is_object() && r[key].empty()) << key;
  }
  EXPECT_EQ(concerns(r), (std::vector<std::string>{kUnclean, kNoTarget}));
  EXPECT_EQ(r["assessment"], "review_needed");
}

TEST(Inspect, FourLineCaptureHasNoConcerns) {
  TempDir dir;
  auto path = dir.write("four.jsonl", testing::four_line_capture());
  auto before = common::digest_file(path);
  ordered_json r = inspect_capture(path);
  // An equal digest before and after shows that the inspection left the file's bytes alone.
  EXPECT_EQ(common::digest_file(path).sha256, before.sha256);

  // ordered_json iterates in insertion order, so this comparison fixes both the set of members and
  // their sequence.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "durationSeconds", "complete", "endedCleanly", "stopReason",
                                            "startUTC", "endUTC", "patch", "targetId", "target", "riderCount",
                                            "observations", "packetSources", "diagnostics", "unknownPayloadTypes",
                                            "maxConnectionAttempts", "healthSnapshots", "malformedLines",
                                            "assessment", "concerns", "otherRiders", "caveat"}));
  EXPECT_EQ(r["file"], common::resolved_path(path).string());
  EXPECT_EQ(r["durationSeconds"], 3.0);
  // A stop by the user is a clean end but not a complete capture; the two flags are decided
  // separately.
  EXPECT_EQ(r["complete"], false);
  EXPECT_EQ(r["endedCleanly"], true);
  EXPECT_EQ(r["stopReason"], "user_stop");
  EXPECT_EQ(r["startUTC"], "2026-10-20T00:00:00Z");
  EXPECT_EQ(r["endUTC"], "2026-10-20T00:00:03Z");
  EXPECT_TRUE(r["patch"].is_null());
  EXPECT_EQ(r["targetId"], 42);
  EXPECT_EQ(r["riderCount"], 1);
  EXPECT_EQ(r["observations"], 1);
  EXPECT_EQ(r["packetSources"], ordered_json({{"udp", 1}}));
  EXPECT_EQ(r["malformedLines"], 0);
  EXPECT_TRUE(r["otherRiders"].empty());
  EXPECT_TRUE(concerns(r).empty());
  EXPECT_EQ(r["assessment"], "no_flagged_capture_problems");
  EXPECT_EQ(r["caveat"], QUALITY_CAVEAT);

  const ordered_json& t = r["target"];
  std::vector<std::string> target_keys;
  for (auto it = t.begin(); it != t.end(); ++it) target_keys.push_back(it.key());
  EXPECT_EQ(target_keys,
            (std::vector<std::string>{"observations", "first", "last", "maxObservationGapSeconds", "advancingUpdates",
                                      "repeatedOrOlder", "lastWorldTime", "sources", "firstDelaySeconds",
                                      "trailingSilenceSeconds", "medianObservationGapSeconds",
                                      "observationGapsOver5s", "maxAdvancingUpdateGapSeconds",
                                      "trailingNoAdvancingUpdateSeconds"}));
  // The clocks run from 0 to 3 s with one sighting at 1 s, so the first delay is 1 - 0 = 1 and the
  // trailing silence is 3 - 1 = 2. One sighting makes no gap: the median and the largest update
  // gap are null, whereas the largest observation gap stays at 0.0.
  EXPECT_EQ(t["observations"], 1);
  EXPECT_EQ(t["first"], 1.0);
  EXPECT_EQ(t["last"], 1.0);
  EXPECT_EQ(t["maxObservationGapSeconds"], 0.0);
  EXPECT_EQ(t["advancingUpdates"], 1);
  EXPECT_EQ(t["repeatedOrOlder"], 0);
  // The type is checked on its own because JSON equality treats 1000 and 1000.0 as equal and would
  // not notice an integer turned into a real.
  EXPECT_TRUE(t["lastWorldTime"].is_number_integer());
  EXPECT_EQ(t["lastWorldTime"], 1000);
  EXPECT_EQ(t["sources"], ordered_json({{"udp", 1}}));
  EXPECT_EQ(t["firstDelaySeconds"], 1.0);
  EXPECT_EQ(t["trailingSilenceSeconds"], 2.0);
  EXPECT_TRUE(t["medianObservationGapSeconds"].is_null());
  EXPECT_EQ(t["observationGapsOver5s"], 0);
  EXPECT_TRUE(t["maxAdvancingUpdateGapSeconds"].is_null());
  EXPECT_EQ(t["trailingNoAdvancingUpdateSeconds"], 2.0);
}

// The same capture must give the same report with bare integer clocks, with CR LF or CR line ends,
// and without its final line end.
TEST(Inspect, IntegerMonotonicClockAndLineEndsReadTheSame) {
  std::string text = testing::four_line_capture();
  ordered_json plain = inspect_text(text);
  std::string integers = text;
  // The search includes the quotes, so "0" cannot match inside a longer number. Dropping the first
  // and last character then turns "1000000000" into a bare 1000000000.
  for (const char* ns : {"\"0\"", "\"1000000000\"", "\"2000000000\"", "\"3000000000\""}) {
    std::string quoted = ns;
    integers.replace(integers.find(quoted), quoted.size(), quoted.substr(1, quoted.size() - 2));
  }
  std::string crlf;
  // CR LF has to count as one line end. Taken as two, it would leave a blank line after each
  // record, and blank lines are counted as malformed.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string cr;
  for (char c : text) cr += c == '\n' ? '\r' : c;
  for (const std::string& variant : {integers, crlf, cr, text.substr(0, text.size() - 1)}) {
    ordered_json r = inspect_text(variant);
    r.erase("file");
    ordered_json expected = plain;
    expected.erase("file");
    EXPECT_EQ(r, expected);
  }
}

struct ThresholdCase {
  const char* name;
  std::string text;
  const char* concern;
  bool raised;
};

TEST(Inspect, ConcernThresholdsAreStrictlyGreaterThan) {
  // The clock of the second sighting is also that of the third and of the end, so the trailing
  // silence is 0 and only the tested gap can raise the concern. With 10.0 the sightings are at 1
  // and 11 s. World time rises each time, so arrivals and updates have the same gap.
  auto gap = [](double seconds) {
    return CaptureBuilder().start().target_at(1, 1000).target_at(1 + seconds, 2000).target_at(1 + seconds, 3000)
        .end(1 + seconds).text();
  };
  // The first sighting is `seconds` after the start record at clock 0. The next follows 1 s later,
  // together with the end, which keeps the gap measures small.
  auto delay = [](double seconds) {
    return CaptureBuilder().start().target_at(seconds, 1000).target_at(seconds + 1, 2000).end(seconds + 1).text();
  };
  auto connections = [](int count) {
    ordered_json status = {{"kind", "status"}, {"connection", {{"connectCount", count}}}, {"health", {{"level", "ok"}}}};
    return CaptureBuilder().start().target_at(1, 1000).add(status, 1).end(2).text();
  };
  // Each limit is tried at its value and just above it. The whole-second cases give exact doubles,
  // such as 11.0 - 1.0 = 10.0, so they do sit on the limit.
  const ThresholdCase cases[] = {
      {"gap of exactly 10 s", gap(10.0), kGap, false},
      {"gap of 10.001 s", gap(10.001), kGap, true},
      {"first delay of exactly 30 s", delay(30.0), kLate, false},
      {"first delay of 30.001 s", delay(30.001), kLate, true},
      {"connectCount 1", connections(1), kConnections, false},
      {"connectCount 2", connections(2), kConnections, true},
  };
  for (const auto& c : cases) {
    ordered_json r = inspect_text(c.text);
    EXPECT_EQ(has_concern(r, c.concern), c.raised) << c.name << ": " << r["concerns"].dump();
  }
}

TEST(Inspect, TrailingSilenceAndUpdateGapsRaiseTheGapConcern) {
  // Arrivals keep coming but the world time stops advancing for 11 s.
  CaptureBuilder stuck;
  stuck.start().target_at(1, 1000);
  // Eleven arrivals, from 2 to 12 s, repeat world time 1000. They keep arrival gaps at 1 s or
  // less, so the concern can come only from the updates at 1 and 12.5 s, which are 11.5 s apart.
  for (int s = 2; s <= 12; ++s) stuck.target_at(s, 1000);
  stuck.target_at(12.5, 2000).end(12.5);
  ordered_json r = inspect_text(stuck.text());
  EXPECT_EQ(r["target"]["maxAdvancingUpdateGapSeconds"], 11.5);
  EXPECT_EQ(r["target"]["repeatedOrOlder"], 11);
  EXPECT_TRUE(has_concern(r, kGap));

  // The target goes silent 10.5 s before the end.
  ordered_json silent = inspect_text(CaptureBuilder().start().target_at(1, 1000).end(11.5).text());
  // 11.5 - 1 = 10.5. A single sighting has no gap between arrivals or updates, so the silence at
  // the end is enough to raise the concern.
  EXPECT_EQ(silent["target"]["trailingSilenceSeconds"], 10.5);
  EXPECT_TRUE(has_concern(silent, kGap));
}

// A null world time and a numeric string are both not numbers: such a sighting counts as an
// arrival but neither as advancing nor as repeated.
TEST(Inspect, TargetWithoutNumericWorldTime) {
  CaptureBuilder b;
  b.start().target_at(1, nullptr).target_at(2, "1000").end(12);
  ordered_json r = inspect_text(b.text());
  const ordered_json& t = r["target"];
  EXPECT_EQ(t["advancingUpdates"], 0);
  EXPECT_EQ(t["repeatedOrOlder"], 0);
  EXPECT_TRUE(t["lastWorldTime"].is_null());
  EXPECT_TRUE(t["maxAdvancingUpdateGapSeconds"].is_null());
  // Without any advancing update the whole duration, 12 s, counts as time without one. That is
  // what raises the concern here: the silence after the last arrival is 12 - 2 = 10 s, which is
  // not over the limit.
  EXPECT_EQ(t["trailingNoAdvancingUpdateSeconds"], r["durationSeconds"]);
  EXPECT_TRUE(has_concern(r, kGap));
}

// The first value counts as an advance. The second 1000 is equal and 999 is older, so both count
// as repeated; 1000.5 is greater and advances again, which shows that fractions are compared and
// kept.
TEST(Inspect, WorldTimeThatDoesNotAdvanceCountsAsRepeated) {
  ordered_json r = inspect_text(
      CaptureBuilder().start().target_at(1, 1000).target_at(2, 1000).target_at(3, 999).target_at(4, 1000.5).end(4).text());
  EXPECT_EQ(r["target"]["advancingUpdates"], 2);
  EXPECT_EQ(r["target"]["repeatedOrOlder"], 2);
  EXPECT_EQ(r["target"]["lastWorldTime"], 1000.5);
}

TEST(Inspect, SameRiderTwiceInOneRecordAndMedianOfGaps) {
  // Both entries share the clock of their record, so the second one is a separate observation with
  // a gap of 0.
  ordered_json two = ordered_json::array({{{"athleteId", 42}, {"worldTime", 1}}, {{"athleteId", 42}, {"worldTime", 2}}});
  ordered_json r = inspect_text(
      CaptureBuilder().start().states(1, two).target_at(2, 3).target_at(5, 4).target_at(11, 5).end(11).text());
  const ordered_json& t = r["target"];
  EXPECT_EQ(t["observations"], 5);
  // Gaps 0, 1, 3, 6: the median is the mean of the middle two.
  EXPECT_EQ(t["medianObservationGapSeconds"], 2.0);
  // Sightings at 1, 1, 2, 5 and 11 s: only the last gap, 6, exceeds 5.
  EXPECT_EQ(t["observationGapsOver5s"], 1);
  EXPECT_EQ(t["maxObservationGapSeconds"], 6.0);
  // Without the sighting at 11 s the gaps are 0, 1 and 3. An odd number of gaps has a single
  // middle value, 1.
  r = inspect_text(CaptureBuilder().start().states(1, two).target_at(2, 3).target_at(5, 4).end(5).text());
  EXPECT_EQ(r["target"]["medianObservationGapSeconds"], 1.0);
}

// "duration_complete" is both complete and clean, "user_stop" is only clean, and an unknown or
// absent reason is neither.
TEST(Inspect, EndReasonsDecideCompleteAndClean) {
  struct Case {
    const char* reason;
    bool complete;
    bool clean;
  } cases[] = {{"duration_complete", true, true}, {"user_stop", false, true}, {"crash", false, false}, {nullptr, false, false}};
  for (const auto& c : cases) {
    ordered_json r = inspect_text(CaptureBuilder().start().target_at(1, 1).end(2, c.reason).text());
    EXPECT_EQ(r["complete"], c.complete) << (c.reason ? c.reason : "none");
    EXPECT_EQ(r["endedCleanly"], c.clean);
    // Each branch builds its own JSON value because a null `const char*` must not be turned into a
    // JSON string.
    EXPECT_EQ(r["stopReason"], c.reason ? ordered_json(c.reason) : ordered_json(nullptr));
    // The concern follows the clean flag, not the complete one: a user stop is incomplete but does
    // not raise it.
    EXPECT_EQ(has_concern(r, kUnclean), !c.clean);
  }
}

// Six bad lines precede the readable sighting: a blank one, an array instead of an object, a
// record without a clock, a clock with letters, a real too large for a double, and a record behind
// a byte order mark.
TEST(Inspect, UnreadableLinesAreCountedNotFatal) {
  std::string text = CaptureBuilder()
                         .start()
                         .raw("")
                         .raw("[1,2]")
                         .raw(R"({"kind":"states","playerStates":[]})")
                         .raw(R"({"kind":"states","monotonicNs":"12ab"})")
                         .raw(R"({"kind":"states","monotonicNs":1.5e400})")
                         .raw("\xEF\xBB\xBF{\"kind\":\"x\",\"monotonicNs\":\"1\"}")
                         .target_at(1, 1)
                         .end(2)
                         .text();
  text += R"({"kind":"end","reason":"duration_compl)";  // cut off, no line end
  ordered_json r = inspect_text(text);
  // The six bad lines between the records plus the cut last line.
  EXPECT_EQ(r["malformedLines"], 7);
  // The earlier end record still counts.
  EXPECT_EQ(r["complete"], true);
  EXPECT_TRUE(has_concern(r, kMalformed));
  EXPECT_EQ(r["observations"], 1);
}

TEST(Inspect, MonotonicClockForms) {
  // Signs, white space, a real cut toward zero and an integer beyond 64 bits.
  std::string text = CaptureBuilder().start().text();
  // The clock may be a string, and the sign and surrounding blanks are accepted.
  text += R"({"kind":"x","monotonicNs":" +1000000000 "})" "\n";
  text += R"({"kind":"x","monotonicNs":2999999999.9})" "\n";
  ordered_json r = inspect_text(text);
  EXPECT_EQ(r["malformedLines"], 0);
  // 2999999999.9 ns is cut to 2999999999 ns. Rounding to the nearest would give 3.0 s.
  EXPECT_DOUBLE_EQ(r["durationSeconds"].get<double>(), 2.999999999);
  r = inspect_text(CaptureBuilder().start().raw(R"({"kind":"x","monotonicNs":"-5000000000"})").text());
  // The duration is the last clock minus the first, here -5 - 0, and is not clamped at zero.
  EXPECT_EQ(r["durationSeconds"], -5.0);
  // About 1.2e20 ns does not fit in 64 bits, yet the line stays readable and its clock is still
  // divided down to seconds.
  r = inspect_text(CaptureBuilder().start().raw(R"({"kind":"x","monotonicNs":123456789012345680000})").text());
  EXPECT_EQ(r["malformedLines"], 0);
  EXPECT_DOUBLE_EQ(r["durationSeconds"].get<double>(), 123456789012.34568);
}

// 42.0 is the same rider as the target 42, while the string "42" is a different one. Entries with
// a null or missing id are no rider at all, which leaves three: 42, "42" and 7.
TEST(Inspect, TargetIsComparedByNumericValue) {
  ordered_json states = ordered_json::array({{{"athleteId", 42.0}, {"worldTime", 1}},
                                             {{"athleteId", "42"}, {"worldTime", 1}},
                                             {{"athleteId", nullptr}},
                                             {{"worldTime", 5}},
                                             {{"athleteId", 7}}});
  ordered_json r = inspect_text(CaptureBuilder().start().states(1, states).end(1).text());
  EXPECT_EQ(r["target"]["observations"], 1);
  EXPECT_EQ(r["riderCount"], 3);
  std::vector<std::string> others;
  for (auto it = r["otherRiders"].begin(); it != r["otherRiders"].end(); ++it) others.push_back(it.key());
  // The key "42" is the rider with the string id; the target itself is left out of this list.
  EXPECT_EQ(others, (std::vector<std::string>{"42", "7"}));
  // States before any start record never count for the target's lists.
  r = inspect_text(CaptureBuilder().target_at(1, 1).start(42, 2).target_at(3, 2).end(3).text());
  // The sighting at 1 s comes before the start record that names the target and is still included
  // in its totals, unlike in the lists used for update gaps.
  EXPECT_EQ(r["target"]["observations"], 2);
  EXPECT_EQ(r["target"]["advancingUpdates"], 2);
  // Only the update after the start record entered the list: no update gap.
  EXPECT_EQ(r["target"]["maxAdvancingUpdateGapSeconds"], nullptr);
  // The second arrival's gap (to the first, pre-start one) did enter.
  EXPECT_EQ(r["target"]["medianObservationGapSeconds"], 2.0);
}

// Tallies are compared as dumped text, which makes the order of first appearance part of the
// check.
TEST(Inspect, CountsByKindInFirstSeenOrder) {
  CaptureBuilder b;
  // A record without riders still counts for its packet source, and a null source is counted as
  // "unknown".
  b.start().target_at(1, 1).states(1.5, ordered_json::array(), "tcp").states(1.6, ordered_json::array(), nullptr);
  b.add({{"kind", "diagnostic"}, {"category", "udp_decode"}}, 2);
  b.add({{"kind", "diagnostic"}, {"category", "unknown_payload"}, {"payloadType", 17}}, 2);
  // Without a category the diagnostic goes under "unknown", but its payload type is tallied all
  // the same, and a string serves as a key as well as a number.
  b.add({{"kind", "diagnostic"}, {"payloadType", "x"}}, 2);
  b.add({{"kind", "status"}, {"health", {{"level", "warning"}}}}, 3);
  // A status record without health data is counted as "not_recorded", which is distinct from a
  // warning.
  b.add({{"kind", "status"}}, 3);
  b.add({{"kind", "worldTimeSync"}}, 3);
  // A later start record supplies the patch. Its different format adds no concern, as the complete
  // list at the end shows.
  b.add({{"kind", "start"}, {"target", 42}, {"localPatch", {{"v", 1}}}, {"format", "other"}}, 3.5);
  b.end(4);
  ordered_json r = inspect_text(b.text());
  EXPECT_EQ(r["packetSources"].dump(), R"({"udp":1,"tcp":1,"unknown":1})");
  EXPECT_EQ(r["diagnostics"].dump(), R"({"udp_decode":1,"unknown_payload":1,"unknown":1})");
  EXPECT_EQ(r["unknownPayloadTypes"].dump(), R"({"17":1,"x":1})");
  EXPECT_EQ(r["healthSnapshots"].dump(), R"({"warning":1,"not_recorded":1})");
  EXPECT_EQ(r["patch"].dump(), R"({"v":1})");
  // The warning snapshot raises the first concern and the diagnostics the second. No status record
  // has a connection count, so that concern stays away.
  EXPECT_EQ(concerns(r), (std::vector<std::string>{kHealth, kDecode}));
}

TEST(Inspect, UnreadableFilesFailWithoutAReport) {
  TempDir dir;
  EXPECT_THROW(inspect_capture(dir.path() / "missing.jsonl"), common::IoError);
  // Invalid UTF-8 anywhere fails, also inside a line that is not JSON.
  EXPECT_THROW(inspect_text(testing::four_line_capture() + "not json \xff\n"), common::DecodeError);
  // Here the JSON syntax is intact and only the name is bad: 0xC3 opens a two-byte character, and
  // 0x28 cannot continue it.
  EXPECT_THROW(inspect_text("{\"kind\":\"x\",\"name\":\"\xc3\x28\",\"monotonicNs\":\"1\"}\n"), common::DecodeError);
}

TEST(Inspect, NumbersBeyondDoubleOrSixtyFourBitsAreReportedExactly) {
  // Reading a capture never fails on its content: every number of the start
  // record, the target's world time and the end record reaches the report as
  // it was written.
  for (const auto& c : common::testing::kExactNumberCases) {
    SCOPED_TRACE(c.text);
    // The number is pasted into the line as text. Going through a JSON value first could already
    // change it before the inspection reads it.
    const std::string n = c.text;
    std::string text;
    text += R"({"kind":"start","target":)" + n + R"(,"format":"experimental-sauce-states-v1","localPatch":)" + n +
            R"(,"receivedAt":)" + n + R"(,"monotonicNs":"0"})" "\n";
    // The rider's id is the same number as the target, so the sighting counts only if both compare
    // equal at their full size.
    text += R"({"kind":"states","source":"udp","playerStates":[{"athleteId":)" + n + R"(,"worldTime":)" + n +
            R"(}],"receivedAt":"2026-10-20T00:00:01Z","monotonicNs":"1000000000"})" "\n";
    text += R"({"kind":"status","connection":{"connectCount":)" + n + R"(},"monotonicNs":"1500000000"})" "\n";
    text += R"({"kind":"end","reason":)" + n + R"(,"receivedAt":)" + n + R"(,"monotonicNs":"2000000000"})" "\n";
    ordered_json r = inspect_text(text);
    // The check is made on written text, since comparing as doubles would hide lost digits.
    const std::string written = common::to_json_text(r, common::json_form::kIndentedUtf8);
    const std::string w = c.written;
    for (const std::string member : {"stopReason", "startUTC", "endUTC", "patch", "targetId", "lastWorldTime"}) {
      // The comma and line break after the number make the match cover all of it, so extra digits
      // or an exponent would fail.
      EXPECT_NE(written.find("\"" + member + "\": " + w + ",\n"), std::string::npos) << member << "\n" << written;
    }
    EXPECT_EQ(r["malformedLines"], 0);
    EXPECT_EQ(r["observations"], 1);
  }
}

// 400 nines in nanoseconds are about 1e391 s, far beyond the largest double of about 1.8e308. Both
// the quoted and the bare form must stay readable lines.
TEST(Inspect, ClockOfHundredsOfDigitsIsCountedNotFatal) {
  const std::string huge(400, '9');
  std::string text = CaptureBuilder().start().target_at(1, 1).text();
  text += R"({"kind":"x","monotonicNs":")" + huge + R"("})" "\n";
  text += R"({"kind":"x","monotonicNs":)" + huge + "}\n";
  text += R"({"kind":"end","reason":"user_stop","monotonicNs":"2000000000"})" "\n";
  ordered_json r = inspect_text(text);
  EXPECT_EQ(r["malformedLines"], 0);
  // The duration uses the last readable line in file order, not the largest clock, so the end
  // record at 2 s decides.
  EXPECT_EQ(r["durationSeconds"], 2.0);
  // The target's trailing silence ran up to the huge clock: beyond double
  // range, written as a number all the same.
  const std::string written = common::to_json_text(r, common::json_form::kIndentedUtf8);
  EXPECT_NE(written.find("\"durationSeconds\": 2.0,"), std::string::npos);
  // With no line after it, the huge clock is now the last one and enters the subtraction for the
  // trailing silence.
  r = inspect_text(CaptureBuilder().start().target_at(1, 1).raw(R"({"kind":"x","monotonicNs":")" + huge + R"("})").text());
  const std::string tail = common::to_json_text(r["target"]["trailingSilenceSeconds"], common::json_form::kCompactAscii);
  // Either rounding of the value is accepted: a leading 1 with exponent 391, or 9.99 and so on
  // with exponent 390.
  EXPECT_TRUE((tail.rfind("1", 0) == 0 && tail.ends_with("e+391")) || (tail.rfind("9.99", 0) == 0 && tail.ends_with("e+390")))
      << tail;
}

// A record line of exactly `size` bytes (without its line end).
std::string padded_note_line(std::size_t size) {
  const std::string head = R"({"kind":"note","receivedAt":"2026-10-20T00:00:01Z","monotonicNs":"1500000000","pad":")";
  // The 2 stands for the closing quote and brace. `size` must be at least head.size() + 2, because
  // the unsigned subtraction would otherwise wrap around to a huge length.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The limit is inclusive and does not count the line end: a line of exactly kMaxLineBytes is read,
// and one byte more makes it malformed.
TEST(Inspect, LineLongerThanTheLimitIsCountedAsMalformedAndReadingGoesOn) {
  const std::string start = CaptureBuilder().start().target_at(1, 1).text();
  // A separate builder yields the end record alone, so the padded line can be placed between the
  // two texts.
  const std::string end = CaptureBuilder().end(2, "user_stop").text();
  ordered_json at = inspect_text(start + padded_note_line(common::kMaxLineBytes) + "\n" + end);
  EXPECT_EQ(at["malformedLines"], 0);
  EXPECT_EQ(at["endedCleanly"], true);
  ordered_json over = inspect_text(start + padded_note_line(common::kMaxLineBytes + 1) + "\n" + end);
  EXPECT_EQ(over["malformedLines"], 1);
  EXPECT_EQ(over["endedCleanly"], true);  // the lines after it were read
  EXPECT_EQ(over["observations"], 1);
}

// A capture with everything that could go wrong when it arrives in pieces:
// multi-byte characters, the three line ends (CR LF at a cut too), a blank
// line, a malformed line, an over-long line (for a small limit), and a last
// line without its line end.
std::string awkward_capture() {
  std::string text = CaptureBuilder().start().text();
  // The name mixes characters of two, three and four UTF-8 bytes, so cuts fall at different depths
  // inside a character.
  text += R"({"kind":"profiles","profiles":[{"athleteId":42,"name":"Åsa Öberg – 🚴"}],"receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"500000000"})";
  text += "\r\n";
  text += R"({"kind":"states","source":"udp","playerStates":[{"athleteId":42,"worldTime":1000},{"athleteId":7,"worldTime":5}],"receivedAt":"2026-10-20T00:00:01Z","monotonicNs":"1000000000"})";
  // A lone CR ends this line. When a piece stops at a CR, the next byte decides whether an LF
  // belongs to the same line end, as it does after the CR LF lines here.
  text += "\r";
  text += R"({"kind":"states","source":"tcp","playerStates":[{"athleteId":7,"worldTime":6,"name":"Zoë"}],"receivedAt":"2026-10-20T00:00:02Z","monotonicNs":"2000000000"})";
  // The first LF ends the record and the second makes a blank line, which counts as malformed.
  text += "\n\n";
  text += R"({"kind":"states","playerStates":[{"athleteId":42,"wor)";
  text += "\n";
  // Readable under the normal limit, but longer than the 250 bytes used by the over-long test, so
  // the malformed count depends on the limit.
  text += R"({"kind":"note","text":")" + std::string(300, 'x') + R"(","monotonicNs":"2500000000"})";
  text += "\r\n";
  text += R"({"kind":"status","connection":{"connectCount":1},"health":{"level":"ok"},"monotonicNs":"3000000000"})";
  text += "\n";
  text += R"({"kind":"states","source":"udp","playerStates":[{"athleteId":42,"worldTime":15000}],"receivedAt":"2026-10-20T00:00:15Z","monotonicNs":"15000000000"})";
  text += "\r\n";
  // No line end follows, so this record takes effect only at finish(). Without that call the
  // capture would look unclean.
  text += R"({"kind":"end","reason":"user_stop","receivedAt":"2026-10-20T00:00:16Z","monotonicNs":"16000000000"})";
  return text;
}

TEST(InspectPieces, CutsAtEveryBytePositionGiveTheWholeFilesReport) {
  TempDir dir;
  const std::string text = awkward_capture();
  const auto path = dir.write("capture.jsonl", text);
  const ordered_json whole = inspect_capture(path);
  ASSERT_EQ(whole["malformedLines"], 2);  // the blank line and the cut record
  ASSERT_EQ(whole["endedCleanly"], true);
  ASSERT_EQ(whole["riderCount"], 2);

  // One cut anywhere, then two cuts at every pair of positions a few bytes
  // apart (cuts inside a character, between CR and LF, inside a line).
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    CaptureInspection inspection;
    inspection.feed(std::string_view(text).substr(0, cut));
    inspection.feed(std::string_view(text).substr(cut));
    inspection.finish();
    ASSERT_EQ(inspection.report(path), whole) << "cut at " << cut;
  }
  for (std::size_t a = 0; a < text.size(); a += 3) {
    // `b` starts at `a`, which makes the middle piece empty at first and up to 9 bytes long,
    // enough to hold a whole multi-byte character or a CR LF pair.
    for (std::size_t b = a; b <= std::min(text.size(), a + 9); ++b) {
      CaptureInspection inspection;
      inspection.feed(std::string_view(text).substr(0, a));
      inspection.feed(std::string_view(text).substr(a, b - a));
      inspection.feed(std::string_view(text).substr(b));
      inspection.finish();
      ASSERT_EQ(inspection.report(path), whole) << "cuts at " << a << " and " << b;
    }
  }
  // Byte by byte.
  CaptureInspection bytewise;
  // `c` is a copy that lives for one round of the loop, so the view is dead after the call. This
  // works only because feed() keeps its own copy of an unfinished line.
  for (char c : text) bytewise.feed(std::string_view(&c, 1));
  bytewise.finish();
  EXPECT_EQ(bytewise.report(path), whole);
  EXPECT_EQ(bytewise.bytes(), text.size());
}

TEST(InspectPieces, OverLongLineCutAnywhereIsOneMalformedLine) {
  // With a limit of 250 bytes the 300-character note line is skipped as
  // over-long, besides the two malformed lines.
  const std::string text = awkward_capture();
  TempDir dir;
  const auto path = dir.write("capture.jsonl", text);
  // The reference comes from a single feed() with the same limit; inspect_capture() uses
  // common::kMaxLineBytes and would accept the note line.
  CaptureInspection reference(250);
  reference.feed(text);
  reference.finish();
  const ordered_json whole = reference.report(path);
  // The blank line, the cut record and the over-long note. However many pieces the note arrives
  // in, it must add just one.
  EXPECT_EQ(whole["malformedLines"], 3);
  EXPECT_EQ(whole["endedCleanly"], true);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    CaptureInspection inspection(250);
    inspection.feed(std::string_view(text).substr(0, cut));
    inspection.feed(std::string_view(text).substr(cut));
    inspection.finish();
    ASSERT_EQ(inspection.report(path), whole) << "cut at " << cut;
  }
  CaptureInspection bytewise(250);
  for (char c : text) bytewise.feed(std::string_view(&c, 1));
  bytewise.finish();
  EXPECT_EQ(bytewise.report(path), whole);
}

TEST(InspectPieces, ALineWithoutItsEndWaitsUntilItArrivesOrTheEnd) {
  const std::string start = CaptureBuilder().start().text();
  const std::string state = CaptureBuilder().target_at(1, 1000).text();
  CaptureInspection inspection;
  inspection.feed(start);
  inspection.feed(state.substr(0, state.size() - 1));  // without its LF
  LiveFigures f = inspection.live();
  EXPECT_EQ(f.malformed_lines, 0);
  EXPECT_FALSE(f.target_seen);
  // The waiting bytes are already counted, although their line has not been inspected.
  EXPECT_EQ(f.bytes, start.size() + state.size() - 1);
  inspection.feed("\n");
  f = inspection.live();
  EXPECT_TRUE(f.target_seen);
  EXPECT_EQ(f.target_observations, 1);
  EXPECT_EQ(f.last_clock, 1.0);

  // At the end, an incomplete last line is read as it stands.
  CaptureInspection cut;
  // The first 20 bytes of the record are not complete JSON. finish() stops waiting for the rest
  // and counts them as one malformed line.
  cut.feed(start + state.substr(0, 20));
  cut.finish();
  EXPECT_EQ(cut.live().malformed_lines, 1);
}

TEST(InspectPieces, LiveFiguresFollowTheReportsRules) {
  // Target seen at 1, 2 and 14 s; another rider at 3 s; a malformed line.
  const std::string text = CaptureBuilder()
                               .start()
                               .target_at(1, 1000)
                               .target_at(2, 2000)
                               .states(3, ordered_json::array({{{"athleteId", 7}}}))
                               .raw("not json")
                               .target_at(14, 14000)
                               .text();
  CaptureInspection inspection;
  inspection.feed(text);
  // Read without finish(): every line fed has its line end, so nothing is waiting.
  const LiveFigures f = inspection.live();
  EXPECT_TRUE(f.any_line);
  EXPECT_EQ(f.first_clock, 0.0);
  EXPECT_EQ(f.last_clock, 14.0);
  EXPECT_EQ(f.duration_seconds, 14.0);
  EXPECT_EQ(f.riders, 2);
  EXPECT_EQ(f.observations, 4);
  EXPECT_EQ(f.malformed_lines, 1);
  EXPECT_TRUE(f.any_states);
  EXPECT_EQ(f.last_states_clock, 14.0);
  EXPECT_TRUE(f.target_seen);
  EXPECT_EQ(f.target_observations, 3);
  EXPECT_EQ(f.target_last, 14.0);
  // The target's gaps are 2 - 1 = 1 and 14 - 2 = 12. The other rider's sighting at 3 s does not
  // shorten the second one.
  EXPECT_EQ(f.target_max_gap_seconds, 12.0);
  // No end record has arrived, so a capture still being written lists the unclean end.
  EXPECT_EQ(f.concerns, (std::vector<std::string>{kUnclean, kMalformed, kGap}));
  // The latest sightings are 14 s for the target and 3 s for the other rider. From 4 s only the
  // target counts; from 3 s both do, because the bound is inclusive.
  EXPECT_EQ(inspection.riders_seen_since(4.0), 1);
  EXPECT_EQ(inspection.riders_seen_since(3.0), 2);
  TempDir dir;
  // No file of this name was written: report() works from what was fed and needs the path only for
  // the "file" member.
  EXPECT_EQ(inspection.report(dir.path() / "x.jsonl")["concerns"], ordered_json(f.concerns));
}

TEST(InspectPieces, InvalidUtf8FailsAsInTheWholeFile) {
  CaptureInspection inspection;
  // The line end is included, so the line is inspected at once and the error comes out of feed()
  // itself, without waiting for finish().
  EXPECT_THROW(inspection.feed(std::string("{\"kind\":\"x\xff\",\"monotonicNs\":1}\n")), common::DecodeError);
}

}  // namespace
}  // namespace vantor::capture
