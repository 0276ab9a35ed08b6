/*
 * Checks that the raw text built from a line's own bytes equals, byte for byte, the raw text
 * written from its parsed record. build() parses one line, works out its states member and runs
 * all three functions of the header on the same input; Built carries the results back to the
 * tests. The tests compare the texts and also check which way was taken, because equal bytes alone
 * would not show that. Fixed tables cover forms just inside and just outside the limits,
 * RandomLine generates mixed records, and a sample recording is run line by line.
 */
#include "capture/raw_text.h"

#include "common/files.h"
#include "common/json_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace vantor::capture {
namespace {

using common::JsonParser;
using common::JsonRef;

// from_line reports the direct call that build() makes, not the way write_raw_text chose inside,
// which its output cannot reveal.
struct Built {
  std::string written;     // write_raw_text: from the line where it can, else from the record
  std::string serialised;  // serialise_raw_text: always from the record
  bool from_line = false;  // raw_text_from_line took the line
};

// The raw text of `line` both ways. `states` as the import decides it: the
// record's playerStates for a "states" record.
Built build(const std::string& line, std::uint64_t number = 7) {
  // One parser serves every call, so each record is used only within the call that parsed it.
  static JsonParser parser;
  JsonRef record = parser.parse(line);
  std::optional<JsonRef> states;
  if (auto kind = record.find("kind"); kind && kind->is_string() && kind->get_string() == "states") {
    // find gives nullopt when a "states" line has no playerStates; states.has_value() is then
    // false below and data is expected to be null.
    states = record.find("playerStates");
  }
  Built b;
  std::string scratch;
  serialise_raw_text(record, states, number, b.serialised);
  write_raw_text(line, record, states, number, b.written, scratch);
  std::string from_line;
  // raw_text_from_line requires a line the parser accepted on its fast path, so a fallback record
  // must short-circuit here and counts as not taken.
  b.from_line = !record.is_fallback() && raw_text_from_line(line, states.has_value(), number, from_line, scratch);
  // After a refusal the output is unspecified, so it is compared only when the line was taken.
  if (b.from_line) {
    EXPECT_EQ(from_line, b.serialised) << line;
  }
  return b;
}

TEST(RawText, LinesOfTheCommonFormsAreBuiltFromTheirOwnBytes) {
  struct Case {
    std::string line;
    std::string expected;  // the raw text, byte for byte
  };
  const Case cases[] = {
      {R"({"kind":"states","playerStates":[{"athleteId":1,"speed":40.564654,"x":-0.0878}],"receivedAt":"t"})",
       R"({"data":[{"athleteId":1,"speed":40.564654,"x":-0.0878}],"collectorRecord":{"kind":"states","playerStates":[{"athleteId":1,"speed":40.564654,"x":-0.0878}],"receivedAt":"t"},"collectorLine":7})"},
      // Trailing zeros of fractions are dropped; a whole number keeps ".0".
      {R"({"kind":"x","a":0.0330,"b":46765.90,"c":-0.3700,"d":100.000,"e":0.0,"f":5.0,"g":0.000,"h":-12.50})",
       R"({"data":null,"collectorRecord":{"kind":"x","a":0.033,"b":46765.9,"c":-0.37,"d":100.0,"e":0.0,"f":5.0,"g":0.0,"h":-12.5},"collectorLine":7})"},
      // White space outside strings goes; inside them it stays.
      {"{ \"kind\" : \"x\" ,\t\"a\" : [ 1 , 2.50 , { } , [ ] ] , \"s\" : \" a  b \" }",
       R"({"data":null,"collectorRecord":{"kind":"x","a":[1,2.5,{},[]],"s":" a  b "},"collectorLine":7})"},
      // The short escapes stay, "\/" becomes "/", DEL stays as it is.
      {"{\"kind\":\"x\",\"s\":\"a\\/b\\\"c\\\\d\\n\\t\\b\\f\\r\x7f\"}",
       "{\"data\":null,\"collectorRecord\":{\"kind\":\"x\",\"s\":\"a/b\\\"c\\\\d\\n\\t\\b\\f\\r\x7f\"},\"collectorLine\":7}"},
      // The limits: 15 digits, 3 leading zeros below 1, 18-digit integers.
      {R"({"kind":"x","a":123456789012345.0,"b":1.23456789012345,"c":0.000123456789012345,"d":0.0001,)"
       R"("e":123456789012345678,"f":-123456789012345678,"g":0,"h":-1,"i":true,"j":false,"k":null})",
       R"({"data":null,"collectorRecord":{"kind":"x","a":123456789012345.0,"b":1.23456789012345,"c":0.000123456789012345,)"
       R"("d":0.0001,"e":123456789012345678,"f":-123456789012345678,"g":0,"h":-1,"i":true,"j":false,"k":null},"collectorLine":7})"},
      // data is the first top-level playerStates, not a nested or a later one.
      {R"({"kind":"states","x":{"playerStates":[1]},"playerStates":[{"playerStates":2}],"playerStates":[3]})",
       R"({"data":[{"playerStates":2}],"collectorRecord":{"kind":"states","x":{"playerStates":[1]},"playerStates":[{"playerStates":2}],"playerStates":[3]},"collectorLine":7})"},
      {R"({"kind":"states","playerStates":[]})", R"({"data":[],"collectorRecord":{"kind":"states","playerStates":[]},"collectorLine":7})"},
      // A playerStates that is not a "states" record's is not data.
      {R"({"kind":"profiles","playerStates":[1]})",
       R"({"data":null,"collectorRecord":{"kind":"profiles","playerStates":[1]},"collectorLine":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Built b = build(c.line);
    // Without this check a needless refusal would go unnoticed, since write_raw_text would fall
    // back to the record and still give the expected text.
    EXPECT_TRUE(b.from_line);
    EXPECT_EQ(b.written, c.expected);
    EXPECT_EQ(b.serialised, c.expected);
  }
}

// Several entries sit one step past a limit that the test above accepts: 0.00001 has four zeros
// after the point where 0.0001 has three, 123456789012345.6 has 16 digits where 15 are allowed,
// and 1234567890123456789 has 19 where an integer may have 18.
TEST(RawText, OtherFormsAreWrittenFromTheRecordWithTheSameResult) {
  // Each line holds one form the line's bytes cannot stand for without a
  // closer look; its raw text is written from the parsed record.
  const std::string lines[] = {
      R"({"kind":"x","a":1e5})",
      R"({"kind":"x","a":1E-7})",
      R"({"kind":"x","a":2.50e+10})",
      R"({"kind":"x","a":0.30000000000000004})",
      R"({"kind":"x","a":1234567890123456.0})",
      R"({"kind":"x","a":0.1234567890123456})",
      R"({"kind":"x","a":123456789012345.6})",
      R"({"kind":"x","a":0.00001})",
      R"({"kind":"x","a":0.0000123})",
      R"({"kind":"x","a":-0})",
      R"({"kind":"x","a":-0.0})",
      R"({"kind":"x","a":-0.000})",
      R"({"kind":"x","a":1234567890123456789})",
      R"({"kind":"x","a":9223372036854775807})",
      R"({"kind":"x","a":-9223372036854775808})",
      R"({"kind":"x","a":18446744073709551615})",
      R"({"kind":"x","a":123456789012345678901234567890})",
      R"({"kind":"x","a":1e400})",
      R"({"kind":"x","s":"\u0041\u00e5"})",
      R"({"kind":"x","s":"\u001f\u007f"})",
      R"({"kind":"x","s":"\ud83d\ude00"})",
      R"({"kind":"x","s":"\ud800"})",
      "{\"kind\":\"x\",\"s\":\"\xc3\xa5 \xf0\x9f\x9a\xb4\"}",
      "{\"kind\":\"x\",\"n\xc3\xa5\":1}",
      R"({"kind":"states","player\u0053tates":[1],"playerStates":[2]})",
      std::string(70, '[').insert(0, "{\"kind\":\"x\",\"a\":") + std::string(70, ']') + "}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Built b = build(line);
    EXPECT_FALSE(b.from_line);
    EXPECT_EQ(b.written, b.serialised);
  }
}

// A random record in the capture's forms and around them: numbers of every
// length, with and without trailing zeros, exponents and signs; strings with
// escapes and non-ASCII text; white space here and there.
class RandomLine {
 public:
  // A fixed seed repeats the same lines on every run of one build. Another standard library may
  // give other lines, because the mapping done by uniform_int_distribution is not fixed by the
  // standard.
  explicit RandomLine(unsigned seed) : rng_(seed) {}

  // kind and playerStates come first, so a random member that is also named playerStates is a
  // later duplicate and must not become data.
  std::string next() {
    std::string out = "{" + space() + "\"kind\"" + space() + ":" + space() + (pick(2) ? "\"states\"" : "\"status\"");
    out += "," + space() + "\"playerStates\":" + value(2);
    const int members = pick(6);
    for (int i = 0; i < members; ++i) out += "," + space() + string() + space() + ":" + space() + value(3);
    return out + space() + "}";
  }

 private:
  // Gives 0 to n - 1; n must be at least 1, as the distribution needs a range that is not empty.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // JSON forbids a leading zero in a longer integer, so integer parts pass false and get a first
  // digit from 1 to 9; fractions and exponents pass true.
  std::string digits(int n, bool leading_zero_ok) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + (i == 0 && !leading_zero_ok ? 1 + pick(9) : pick(10)));
    return d;
  }
  std::string space() { return pick(8) == 0 ? std::string(1 + pick(2), pick(2) ? ' ' : '\t') : std::string(); }
  std::string number() {
    std::string n = pick(3) == 0 ? "-" : "";
    // Usually 1 to 8 digits, but one time in four up to 20, which passes the 18-digit limit for
    // integers.
    n += pick(4) == 0 ? "0" : digits(1 + pick(pick(4) == 0 ? 20 : 8), false);
    if (pick(3) != 0) {
      // The extra zeros, up to five, go beyond the three allowed after "0.", and up to 18 further
      // digits go beyond the 15 allowed in all.
      n += "." + std::string(pick(3) == 0 ? pick(6) : 0, '0') + digits(1 + pick(pick(4) == 0 ? 18 : 7), true);
      n += std::string(pick(3) == 0 ? 1 + pick(4) : 0, '0');
    }
    // At most two exponent digits after an integer part of at most 20 keep values below about
    // 1e119, well inside the range of a double.
    if (pick(10) == 0) n += std::string(pick(2) ? "e" : "E") + (pick(2) ? "-" : "+") + digits(1 + pick(2), true);
    return n;
  }
  std::string string() {
    static const char* pieces[] = {"a", "Z", " ", "playerStates", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b",
                                   "\\f", "\\r", "\\u0041", "\\u00e5", "\\u001f", "\x7f", "\xc3\xa5",
                                   "\xf0\x9f\x9a\xb4", "~", "0"};
    std::string s = "\"";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) s += pieces[pick(pick(4) == 0 ? 20 : 12)];
    return s + "\"";
  }
  std::string value(int depth) {
    // At depth 0 only cases 0 to 4 can be drawn, which are all scalars, so the recursion ends;
    // value(2) nests at most two containers.
    switch (pick(depth > 0 ? 8 : 5)) {
      case 0: return "true";
      case 1: return "null";
      case 2: return string();
      case 3:
      case 4: return number();
      case 5:
      case 6: {
        std::string a = "[" + space();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) a += (i ? "," + space() : "") + value(depth - 1);
        return a + space() + "]";
      }
      default: {
        std::string o = "{";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) o += (i ? "," : "") + string() + ":" + space() + value(depth - 1);
        return o + "}";
      }
    }
  }
  std::mt19937 rng_;
};

TEST(RawText, RandomRecordsGiveTheSameBytesEitherWay) {
  RandomLine random(20270103);
  int from_line = 0;
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    const std::string line = random.next();
    Built b = build(line, static_cast<std::uint64_t>(i) + 1);
    // Stops at the first difference and prints its line, rather than repeating the failure for
    // thousands of lines.
    ASSERT_EQ(b.written, b.serialised) << line;
    from_line += b.from_line;
  }
  // Both ways are taken often enough to be compared.
  EXPECT_GT(from_line, count / 10);
  // With 20000 lines, the count taken must lie strictly between 2000 and 18000.
  EXPECT_LT(from_line, count * 9 / 10);
}

TEST(RawText, TheSampleRaceIsBuiltFromItsLinesExceptWhereNamesAreNotAscii) {
  const std::filesystem::path race =
      std::filesystem::path(VANTOR_TESTDATA_DIR) / ".." / ".." / "tools" / "testdata" / "sample-race.jsonl";
  const std::string text = common::read_file(race);
  std::size_t begin = 0;
  std::uint64_t number = 0;
  int from_line = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    // For a last line without a newline, end is npos and substr cuts the length at the end of the
    // text.
    const std::string line = text.substr(begin, end - begin);
    Built b = build(line, ++number);
    EXPECT_EQ(b.written, b.serialised) << line;
    // char may be signed, so without the cast a byte such as 0xC3 would be negative and pass as
    // ASCII.
    const bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      EXPECT_TRUE(b.from_line) << line;
    }
    from_line += b.from_line;
    // A newline at the very end makes begin equal to text.size(), so no empty line is parsed after
    // it.
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  // Guards against an empty or shortened sample, for which the loop would check little or nothing.
  EXPECT_GT(number, 100u);
  EXPECT_GT(from_line, static_cast<int>(number) * 9 / 10);
}

}  // namespace
}  // namespace vantor::capture
