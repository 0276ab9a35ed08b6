/*
 * Checks the time functions against fixed tables of inputs and expected microseconds since the
 * Unix epoch. Table rows that parse text without an offset depend on the process's time zone, so
 * they run under a fixture that sets TZ before each test and puts it back after; the other tests
 * use explicit offsets, raw instants or text refused before the zone matters. Refusals go through
 * a helper that hands back the caught exception, so that its message can be compared too. Later
 * tests chain parsing, bucketing and formatting, so a fault in the parser can show up there as
 * well.
 */
#include "recording/utc.h"

#include "common/errors.h"
#include "recording/test_util.h"

#include "common/testing/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::recording {
namespace {

using common::ValidationError;
using std::chrono::microseconds;

UtcTime at_us(std::int64_t us) { return UtcTime(microseconds(us)); }

// Local time is Central European time for these tests (a POSIX rule, so no
// time-zone database is needed); restored afterwards.
class LocalTimeZone : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, so the old value has to be read before it is replaced.
  void SetUp() override {
#ifdef _WIN32
    // Leaves SetUp at once and keeps the test body from running; TearDown still runs, which is why
    // it has its own early return.
    GTEST_SKIP() << "the Windows C runtime's TZ has no POSIX daylight-saving rules (M3.5.0,...)";
#endif
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // environment changes.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX counts offsets westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the
    // last Sunday of March at 02:00 to the last Sunday of October at 03:00. In 2026 those are 29
    // March and 25 October, the dates the skipped-hour and repeated-hour rows rely on. localtime_r
    // need not reread TZ by itself, hence the tzset after each change.
    common::testing::set_environment("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
  }
  void TearDown() override {
#ifdef _WIN32
    // SetUp was skipped before it saved or changed anything, so there is nothing to put back.
    return;
#endif
    common::testing::set_environment("TZ", saved_);
    ::tzset();
  }
  // Empty when TZ was not set at all, which is different from TZ set to an empty string.
  std::optional<std::string> saved_;
};

// Cannot collide with a real result: accepted instants lie between -62135596800000000 and
// 253402300799999999.
constexpr std::int64_t kRefused = INT64_MIN;

struct ParseCase {
  // Rows give the length explicitly because a NUL would otherwise end the view early: the
  // trailing-NUL row has 21 bytes, not 20. Change the length together with the text. Literals are
  // split after a hex escape because the escape would swallow following hex digits, such as the 17
  // after \xa9.
  std::string_view text;
  std::int64_t utc_us;  // kRefused: must fail
  const char* what;
};

// Expected values are those of Python's datetime.fromisoformat (3.11) after
// replacing Z by +00:00, converted to UTC, with the same local time zone.
const ParseCase kParseCases[] = {
    {std::string_view("2026-10-20T17:00:00.000Z", 24), 1792515600000000, "the capture form"},
    {std::string_view("2026-10-20T17:00:00Z", 20), 1792515600000000, "no fraction"},
    {std::string_view("2026-10-20T17:00:00.123456Z", 27), 1792515600123456, "microseconds"},
    {std::string_view("2026-10-20T17:00:00.1234567Z", 28), 1792515600123456,
     "digits beyond the sixth are dropped"},
    {std::string_view("2026-10-20T19:00:00+02:00", 25), 1792515600000000, "positive offset"},
    {std::string_view("2026-10-20T12:00:00-05:30", 25), 1792517400000000, "negative offset"},
    {std::string_view("2026-10-20T17:00:00+0200", 24), 1792508400000000, "offset without colon"},
    {std::string_view("2026-10-20T17:00:00+02", 22), 1792508400000000, "offset in hours"},
    {std::string_view("2026-10-20T17:00:00+02:00:30.5", 30), 1792508369500000,
     "offset with seconds and fraction"},
    {std::string_view("2026-10-20T17:00:00-23:59:59.999999", 35), 1792601999999999,
     "largest negative offset"},
    {std::string_view("2026-10-20T17:00:00+05:99", 25), 1792491660000000,
     "offset minutes are not range-checked"},
    {std::string_view("2026-10-20T17:00:00.5+00:00:00.5", 32), 1792515600500000,
     "a zero-second offset drops its fraction"},
    {std::string_view("2026-10-20T17:00:00.+00:00", 26), 1792515600000000,
     "a point with no digits before an offset"},
    {std::string_view("2026-10-20 17:00:00Z", 20), 1792515600000000, "space separator"},
    {std::string_view("2026-10-20\xc3"
                      "\xa9"
                      "17:00Z",
                      18),
     1792515600000000, "non-ASCII separator"},
    {std::string_view("2026-10-20\xed"
                      "\xa0"
                      "\x80"
                      "17:00Z",
                      19),
     1792515600000000, "lone surrogate separator"},
    {std::string_view("20261020T170000Z", 16), 1792515600000000, "basic form"},
    {std::string_view("2026-10-20T17Z", 14), 1792515600000000, "hour only"},
    {std::string_view("2026-10-20T1700Z", 16), 1792515600000000, "hour and minute without colon"},
    {std::string_view("2026-10-20T17:00:00,5Z", 22), 1792515600500000, "comma fraction"},
    {std::string_view("2026-W43-2T17:00:00Z", 20), 1792515600000000, "week date"},
    {std::string_view("2026W432T17Z", 12), 1792515600000000, "compact week date"},
    {std::string_view("2026-W53", 8), 1798412400000000, "week 53 of a long year"},
    {std::string_view("0001-01-01T00:00:00Z", 20), -62135596800000000, "first instant"},
    {std::string_view("9999-12-31T23:59:59.999999Z", 27), 253402300799999999, "last instant"},
    {std::string_view("2026-10-20T17:00:00Z\x00"
                      "",
                      21),
     1792515600000000, "a trailing NUL ends the text"},
    {std::string_view("2026-10-20T17:00:00\x00"
                      "junk",
                      24),
     kRefused, "a NUL inside the time"},
    {std::string_view("2026-10-20", 10), 1792447200000000, "date only, local midnight"},
    {std::string_view("2026-10-20T17:00:00", 19), 1792508400000000, "local summer time"},
    {std::string_view("2026-01-20T17:00:00", 19), 1768924800000000, "local winter time"},
    {std::string_view("2026-03-29T02:30:00", 19), 1774744200000000,
     "local time in the skipped hour"},
    {std::string_view("2026-10-25T02:30:00", 19), 1792888200000000,
     "local time in the repeated hour: the earlier"},
    {std::string_view("", 0), kRefused, "empty"},
    {std::string_view("2026-10", 7), kRefused, "too short"},
    {std::string_view("2026-10-20T", 11), kRefused, "separator without time"},
    {std::string_view("2026-10-20T17:00:00.5+", 22), kRefused, "sign without offset"},
    {std::string_view("2026-10-20T17:00:00+1", 21), kRefused, "one-digit offset"},
    {std::string_view("2026-10-20T24:00:00Z", 20), kRefused, "hour 24"},
    {std::string_view("2026-10-20T17:60Z", 17), kRefused, "minute 60"},
    {std::string_view("2026-10-20T17:00:60Z", 20), kRefused, "second 60"},
    {std::string_view("2026-02-29T00:00:00Z", 20), kRefused, "no leap day"},
    {std::string_view("2026-13-01T00:00Z", 17), kRefused, "month 13"},
    {std::string_view("2026-00-10T00:00Z", 17), kRefused, "month 0"},
    {std::string_view("0000-01-01T00:00Z", 17), kRefused, "year 0"},
    {std::string_view("2026-W54-1", 10), kRefused, "week 54"},
    {std::string_view("2026-W01-8", 10), kRefused, "weekday 8"},
    {std::string_view("2025-W53", 8), kRefused, "week 53 of a short year"},
    {std::string_view("2026-10-20T17:00:00+24:00", 25), kRefused, "offset of a whole day"},
    {std::string_view("0001-01-01T00:00:00+00:01", 25), kRefused, "before year 1 in UTC"},
    {std::string_view("9999-12-31T23:59:59-00:01", 25), kRefused, "after year 9999 in UTC"},
    {std::string_view("2026-10-20T17:00:00z", 20), kRefused, "lower-case z"},
    {std::string_view("2026-10-20T17:00:00ZZ", 21), kRefused, "two Z"},
    {std::string_view("2026-10-20T17:0000Z", 19), kRefused, "mixed colons"},
    {std::string_view("2026-10-20T17:00:00.12a", 23), kRefused, "letter in the fraction"},
    {std::string_view(" 2026-10-20T17:00Z", 18), kRefused, "leading space"},
    {std::string_view("2026-10-20T17:00Z ", 18), kRefused, "trailing space"},
    {std::string_view("2026/10/20T17:00Z", 17), kRefused, "slashes"},
    {std::string_view("2026-10-20T17:00:00\xed"
                      "\xa0"
                      "\x80"
                      "",
                      22),
     kRefused, "lone surrogate elsewhere"},
    {std::string_view("2026-10-20\xc3"
                      "\xa9"
                      "",
                      12),
     kRefused, "non-ASCII separator without time"},
    {std::string_view("2026-1-20T17:00Z", 16), kRefused, "one-digit month"},
};

using ParseUtc = LocalTimeZone;

// The fixture's zone decides the rows without offset. In the skipped hour, 02:30 on 29 March is
// read with the summer offset and gives 00:30 UTC; in the repeated hour, 02:30 on 25 October also
// takes the summer offset, the first of its two passes, and gives 00:30 UTC.
TEST_F(ParseUtc, AcceptsAndRefusesWhatTheIsoReaderDoes) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(std::string(c.what) + ": '" + std::string(c.text) + "'");
    if (c.utc_us == kRefused) {
      // If nothing is thrown, the helper records a failure and throws itself, so the remaining
      // rows do not run. A wrong value in the other branch only records a failure and the loop
      // goes on.
      testing::thrown<ValidationError>([&] { parse_utc(c.text); });
    } else {
      EXPECT_EQ(parse_utc(c.text).time_since_epoch().count(), c.utc_us);
    }
  }
}

// Needs no fixed zone, since each text is refused before local time is consulted: four are under
// seven characters and one has month 13. Double quotes are chosen only when the text holds a
// single quote and no double quote. The bytes ED A0 80 combine to code point D800 and are escaped,
// while a valid two-byte character passes through unchanged.
TEST(ParseUtcMessage, QuotesTheTextAsPythonsReprDoes) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"2026-13-01T00:00Z", "Invalid isoformat string: '2026-13-01T00:00Z'"},
      {std::string_view("x\0y\t\\", 5), "Invalid isoformat string: 'x\\x00y\\t\\\\'"},
      {"it's", "Invalid isoformat string: \"it's\""},
      {"it's \"", "Invalid isoformat string: 'it\\'s \"'"},
      {"\xed\xa0\x80 \xc3\xa9", "Invalid isoformat string: '\\ud800 \xc3\xa9'"},
  };
  for (const auto& c : cases) {
    auto e = testing::thrown<ValidationError>([&] { parse_utc(c.first); });
    // Comparing as C strings covers the whole message, because the NUL in the input has become the
    // four characters \x00.
    EXPECT_STREQ(e.what(), c.second);
  }
}

TEST_F(ParseUtc, AnOffsetOfPlusTwoHoursIsTwoHoursEarlierInUtc) {
  EXPECT_EQ(parse_utc("2026-10-20T12:00:00+02:00"), parse_utc("2026-10-20T10:00:00Z"));
  // The fraction must survive the subtraction of the offset.
  EXPECT_EQ(isoformat_utc(parse_utc("2026-10-20T12:00:00.250+02:00")), "2026-10-20T10:00:00.250Z");
}

TEST(IsoformatUtc, WritesMillisecondsTruncated) {
  // Rounding would carry this into 12:00:01.000.
  const UtcTime t = parse_utc("2026-10-20T12:00:00.999999Z");
  EXPECT_EQ(isoformat_utc(t), "2026-10-20T12:00:00.999Z");
  EXPECT_EQ(isoformat_utc(at_us(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoformat_utc(parse_utc("0001-01-01T00:00:00.0009Z")), "0001-01-01T00:00:00.000Z");
  // This is -500 microseconds. Plain division gives day 0 and a negative remainder, so the
  // formatter must borrow a day to reach 23:59:59.999.
  EXPECT_EQ(isoformat_utc(parse_utc("1969-12-31T23:59:59.9995Z")), "1969-12-31T23:59:59.999Z");
}

TEST(UtcNow, IsTodayInUtc) {
  const auto before = std::chrono::system_clock::now();
  const UtcTime now = utc_now();
  // The earlier reading is floored as well; otherwise its nanoseconds could put it after a result
  // cut to the microsecond.
  EXPECT_LE(std::chrono::floor<microseconds>(before), now);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

struct BucketCase {
  std::int64_t time_us;
  double sample_hz;
  std::int64_t end_us;
};

TEST(BucketEnd, EndsTheBucketThatHoldsTheTime) {
  const std::int64_t noon = 1792497600000000;  // 2026-10-20T12:00:00Z
  // Expected values as Python computes them (datetime.fromtimestamp, half to even).
  const BucketCase cases[] = {
      {noon + 300000, 1, noon + 1000000},   // inside the first second
      {noon + 1000000, 1, noon + 2000000},  // on a boundary: the bucket that begins there
      {noon + 300000, 2, noon + 500000},
      {noon + 250000, 4, noon + 500000},
      {noon, 3, noon + 333333},  // end rounded to the microsecond
      {noon + 100000, 3, noon + 333333},
      {noon + 333333, 3, noon + 333333},  // just before 1/3 s: its rounded end equals it
      {noon + 999999, 3, noon + 1000000},
      {noon + 123456, 7, noon + 142857},
      {noon + 500000, 0.1, noon + 10000000},
      {noon, 1e6, noon + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.time_us) + " at " + std::to_string(c.sample_hz) + " Hz");
    EXPECT_EQ(bucket_end(at_us(c.time_us), c.sample_hz).time_since_epoch().count(), c.end_us);
  }
  EXPECT_EQ(isoformat_utc(bucket_end(parse_utc("2026-10-20T12:00:00.300Z"), 1)),
            "2026-10-20T12:00:01.000Z");
  // Exactly on a boundary, so the end is a full second later and not the time itself.
  EXPECT_EQ(isoformat_utc(bucket_end(parse_utc("2026-10-20T12:00:01.000Z"), 1)),
            "2026-10-20T12:00:02.000Z");
  EXPECT_EQ(isoformat_utc(bucket_end(parse_utc("2026-10-20T12:00:00.300Z"), 2)),
            "2026-10-20T12:00:00.500Z");
}

TEST(BucketEnd, RefusesARateThatIsNotPositive) {
  // NaN is refused because the guard asks for "not greater than zero"; a test for <= 0 would let
  // it through.
  for (double hz : {0.0, -1.0, -0.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto e = testing::thrown<ValidationError>([&] { bucket_end(at_us(0), hz); });
    EXPECT_STREQ(e.what(), "sample_hz must be positive");
  }
  // A rate so small that the end leaves the calendar.
  auto e = testing::thrown<ValidationError>([&] { bucket_end(at_us(0), 1e-300); });
  // 1 / 1e-300 is 1e300 seconds, still a finite double, so it is the check against years 1 to 9999
  // that refuses it and not the one for infinity.
  EXPECT_STREQ(e.what(), "Bucket end is out of range");
}

}  // namespace
}  // namespace vantor::recording
