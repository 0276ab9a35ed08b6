/*
 * Pins down how outside JSON text is read, compared, copied into documents and written back,
 * mainly where plain simdjson is not enough: oversized numbers, lone surrogates, bytes that are
 * not UTF-8. The tests feed short literals to a JsonParser and check the JsonRef it returns; some
 * carry the value on through to_ordered_json and to_json_text and compare the final text. A
 * JsonRef lasts only until its parser's next call, so a test finishes with one result before
 * parsing again, or uses two parsers.
 */
#include "common/errors.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/test_locale.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantor::common {
namespace {

TEST(JsonParser, AcceptsNumbersSimdjsonCannotHold) {
  JsonParser parser;
  JsonRef big = parser.parse(R"({"a":123456789012345680000,"b":-99999999999999999999999})");
  ASSERT_TRUE(big.is_fallback());
  EXPECT_EQ(big.find("a")->kind(), JsonKind::BigInt);
  EXPECT_TRUE(big.find("a")->is_integer());
  EXPECT_EQ(big.find("a")->raw_number(), "123456789012345680000");
  EXPECT_EQ(big.find("b")->raw_number(), "-99999999999999999999999");

  // This call ends the life of `big`. Only overflow makes a BigReal: 1e-400 underflows to zero and
  // stays a Double, and 18446744073709551615 is 2^64-1, the largest value a UInt64 holds.
  JsonRef real = parser.parse(R"([1e400, -1e400, 1e-400, 18446744073709551615])");
  std::vector<JsonKind> kinds;
  real.for_each_item([&](const JsonRef& v) { kinds.push_back(v.kind()); });
  EXPECT_EQ(kinds, (std::vector<JsonKind>{JsonKind::BigReal, JsonKind::BigReal, JsonKind::Double, JsonKind::UInt64}));
}

TEST(JsonParser, RefusesWhatJsonRefuses) {
  JsonParser parser;
  // The last entry joins an oversized number with a missing bracket: the retry that such a number
  // brings must not let broken JSON through.
  for (const char* bad : {"", " ", "{", "[1,]", "{\"a\":1,}", "01", "1.", "-", "+1", "NaN", "Infinity", "tru",
                          "{\"a\" 1}", "\"abc", "[1 2]", "{} {}", "\"\\x\"", "1e", "[123456789012345680000"}) {
    EXPECT_THROW(parser.parse(bad), ParseError) << bad;
  }
  // The fallback parser alone refuses them too.
  for (const char* bad : {"01", "[123456789012345680000", "{\"a\":123456789012345680000,}", "1e+"}) {
    JsonNode n;
    EXPECT_THROW(parse_json_fallback(bad, n), ParseError) << bad;
  }
}

TEST(JsonParser, ByteOrderMarkAndInvalidUtf8) {
  JsonParser parser;
  // The mark is itself well-formed UTF-8, so the error is about the JSON and not about decoding.
  EXPECT_THROW(parser.parse("\xEF\xBB\xBF{}"), ParseError);
  EXPECT_THROW(parser.parse("{\"a\":\"\xff\"}"), DecodeError);
  // Invalid UTF-8 is a decoding error even where the JSON is broken as well.
  EXPECT_THROW(parser.parse("{\"a\":\xc3"), DecodeError);
}

TEST(JsonParser, LoneSurrogateEscapeIsAccepted) {
  JsonParser parser;
  JsonRef v = parser.parse(R"({"name":"x\udc00y","pair":"\ud83d\udeb4"})");
  // U+DC00 alone becomes the three bytes ED B0 80, while the escapes of a proper pair are joined
  // into one code point, U+1F6B4, in four bytes.
  EXPECT_EQ(v.find("name")->get_string(), "x\xed\xb0\x80y");
  EXPECT_EQ(v.find("pair")->get_string(), "\xf0\x9f\x9a\xb4");
}

TEST(JsonParser, PaddedParseReadsInPlace) {
  std::string buffer = R"({"k":1})";
  // Taken before the padding is appended, since buffer.size() counts the padding afterwards. The
  // 'x' filler would break the document if it were read as content.
  const std::size_t size = buffer.size();
  buffer.append(kJsonPadding, 'x');
  JsonParser parser;
  EXPECT_EQ(parser.parse(buffer.data(), size, true).find("k")->get_int64(), 1);
}

TEST(JsonNumbers, CompareByValue) {
  // Both values must be alive at the same time for the comparison, hence a parser for each side.
  JsonParser p1, p2;
  // Comparing through doubles would get two cases wrong. 9007199254740993 is 2^53+1 and would
  // round to 2^53. Near 1.2e20 doubles lie 16384 apart, so the double read from
  // 1.2345678901234568e20 is not exactly 123456789012345680000.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"42", "42.0", true},
      {"42", "42.5", false},
      {"42", "\"42\"", false},
      {"9007199254740993", "9007199254740992.0", false},
      {"123456789012345680000", "123456789012345680000", true},
      {"123456789012345680000", "1.2345678901234568e20", false},
      {"-0", "0.0", true},
      {"18446744073709551615", "18446744073709551615", true},
  };
  for (const auto& c : cases) {
    JsonRef a = p1.parse(c.a);
    JsonRef b = p2.parse(c.b);
    EXPECT_EQ(json_numbers_equal(a, b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(JsonDoc, ToOrderedJsonKeepsOrderAndKinds) {
  JsonParser parser;
  auto doc = to_ordered_json(parser.parse(R"({"z":1,"a":[true,null,1.5,"s"],"m":{"k":-2}})"));
  EXPECT_EQ(doc.dump(), R"({"z":1,"a":[true,null,1.5,"s"],"m":{"k":-2}})");
}

TEST(JsonParser, NumbersReadTheSameUnderADecimalCommaLocale) {
  VANTOR_UNDER_DECIMAL_COMMA_LOCALE();
  // The fallback parser (taken here because of the lone surrogate escape).
  JsonParser parser;
  JsonRef v = parser.parse(R"({"s":"\ud800","w":61.5,"x":0.25,"y":-2.5e-3,"big":1e400,"tiny":1e-400,"i":-42})");
  ASSERT_TRUE(v.is_fallback());
  EXPECT_EQ(v.find("w")->get_double(), 61.5);
  EXPECT_EQ(v.find("x")->get_double(), 0.25);
  EXPECT_EQ(v.find("y")->get_double(), -0.0025);
  EXPECT_EQ(v.find("big")->kind(), JsonKind::BigReal);
  EXPECT_EQ(v.find("big")->get_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v.find("tiny")->kind(), JsonKind::Double);
  EXPECT_EQ(v.find("tiny")->get_double(), 0.0);
  EXPECT_EQ(v.find("i")->get_int64(), -42);
  // Written back as read.
  EXPECT_EQ(to_json_text(v, json_form::kCompactAscii),
            R"({"s":"\ud800","w":61.5,"x":0.25,"y":-0.0025,"big":1e400,"tiny":0.0,"i":-42})");
  // The copy takes another path to the same text: 1e400 travels as an exact number, while -2.5e-3
  // is a double in both and comes out as -0.0025.
  EXPECT_EQ(to_json_text(to_ordered_json(v), json_form::kCompactAscii),
            R"({"s":"\ud800","w":61.5,"x":0.25,"y":-0.0025,"big":1e400,"tiny":0.0,"i":-42})");
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  // In order: a byte UTF-8 never uses, a sequence cut short, overlong forms of '/' in two and
  // three bytes, a code point above U+10FFFF, and a surrogate cut short.
  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xf5\x80\x80\x80", "\xed\xa0"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    for (bool ascii : {true, false}) {
      std::string out;
      try {
        append_json_string(out, bad, ascii);
        ADD_FAILURE() << "written: " << out;
      } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-8 data");
      }
    }
    // A braced pair that starts with a string becomes an object member, so the bad text is tested
    // as a value here and as a key below.
    nlohmann::ordered_json doc = {{"file", bad}};
    EXPECT_THROW(to_json_text(doc, json_form::kIndentedUtf8), DecodeError);
    nlohmann::ordered_json key = {{bad, 1}};
    EXPECT_THROW(to_json_text(key, json_form::kIndentedUtf8), DecodeError);
  }
  // Valid text, and a lone surrogate as read from an escape, are written.
  std::string out;
  // Even with ascii off the surrogate is escaped, because its raw bytes would not be UTF-8; the
  // other characters keep their bytes.
  append_json_string(out, "\xc3\x85sa \xf0\x9f\x9a\xb4 \xed\xa0\x80", false);
  EXPECT_EQ(out, "\"\xc3\x85sa \xf0\x9f\x9a\xb4 \\ud800\"");
}

TEST(JsonDocument, ExactNumbersAreWrittenAsTheirText) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["big"] = exact_number("12345678901234567890123");
  // The capital E and the plus sign show that the text is carried through and not formatted anew.
  doc["real"] = exact_number("-1.5E+400");
  EXPECT_EQ(to_json_text(doc, json_form::kSpacedUtf8), R"({"big": 12345678901234567890123, "real": -1.5E+400})");
  EXPECT_TRUE(is_json_number(doc["big"]));
  EXPECT_EQ(exact_number_text(doc["real"]), "-1.5E+400");
  EXPECT_FALSE(exact_number_text(nlohmann::ordered_json(5)));
  // Any other binary value is not JSON.
  EXPECT_THROW(to_json_text(nlohmann::ordered_json::binary({1, 2}), json_form::kCompactAscii), ValidationError);
}

}  // namespace
}  // namespace vantor::common
