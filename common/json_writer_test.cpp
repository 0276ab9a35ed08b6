/*
 * Pins the exact text the JSON writer produces by comparing whole strings rather than parsed
 * values. The tests build up from string literals and fractions, appended straight to a string, to
 * documents and parsed records that go through to_json_text with a named form. The tests share no
 * state and may run in any order.
 */
#include "common/errors.h"
#include "common/json_doc.h"
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor::common {
namespace {

using nlohmann::ordered_json;

struct StringCase {
  const char* name;
  // A std::string, since the case with an embedded NUL would be cut short as a plain char pointer.
  std::string input;
  std::string ascii;
  std::string utf8;
};

TEST(JsonWriter, StringsEscapeAsEachFormRequires) {
  const StringCase cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls lower-case", std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
      {"slash and DEL kept", "/\x7f", "\"/\x7f\"", "\"/\x7f\""},
      {"latin-1", "\xc3\xa5\xc3\xa4\xc3\xb6", R"("\u00e5\u00e4\u00f6")", "\"\xc3\xa5\xc3\xa4\xc3\xb6\""},
      {"three-byte", "\xe2\x82\xac", R"("\u20ac")", "\"\xe2\x82\xac\""},
      {"astral as surrogate pair", "\xf0\x9f\x9a\xb4", R"("\ud83d\udeb4")", "\"\xf0\x9f\x9a\xb4\""},
      {"hangul", "\xed\x95\x9c", R"("\ud55c")", "\"\xed\x95\x9c\""},
  };
  for (const auto& c : cases) {
    std::string a, u;
    append_json_string(a, c.input, true);
    append_json_string(u, c.input, false);
    EXPECT_EQ(a, c.ascii) << c.name;
    EXPECT_EQ(u, c.utf8) << c.name;
  }
}

TEST(JsonWriter, LoneSurrogateFromAnEscapeIsWrittenEscapedInBothForms) {
  JsonNode node;
  parse_json_fallback(R"("a\ud83db")", node);
  EXPECT_EQ(to_json_text(JsonRef(&node), json_form::kCompactAscii), R"("a\ud83db")");
  EXPECT_EQ(to_json_text(JsonRef(&node), json_form::kSortedUtf8), R"("a\ud83db")");
}

TEST(JsonWriter, FractionsUseShortestRoundTripForm) {
  // The pairs around 1e15/1e16 and 0.0001/0.00001 sit on both sides of the switch to an exponent,
  // which has at least two digits (1e-05). 0.30000000000000004 needs all its digits, because 0.3
  // reads back as a different double. Comparing text also catches a lost sign on -0.0, which
  // compares equal to 0.0.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-7, "2.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456.789, "123456.789"},
      {-42.25, "-42.25"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {33.725456, "33.725456"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_json_double(out, value, false);
    EXPECT_EQ(out, expected) << expected;
  }
}

TEST(JsonWriter, NonFiniteOnlyWhereTheFormAllowsIt) {
  std::string out;
  append_json_double(out, std::numeric_limits<double>::quiet_NaN(), true);
  out += ' ';
  append_json_double(out, std::numeric_limits<double>::infinity(), true);
  out += ' ';
  append_json_double(out, -std::numeric_limits<double>::infinity(), true);
  EXPECT_EQ(out, "NaN Infinity -Infinity");
  std::string refused;
  EXPECT_THROW(append_json_double(refused, std::nan(""), false), ValidationError);
  // Through to_json_text the permission comes from the form: kIndentedUtf8 refuses infinity,
  // kSortedAscii writes it.
  EXPECT_THROW(to_json_text(ordered_json(INFINITY), json_form::kIndentedUtf8), ValidationError);
  EXPECT_EQ(to_json_text(ordered_json(INFINITY), json_form::kSortedAscii), "Infinity");
}

TEST(JsonWriter, IntegersStayIntegersAndExact) {
  // The lowest signed value is written as a subtraction because 9223372036854775808 does not fit a
  // long long. The last number fits only an unsigned 64-bit integer.
  ordered_json doc = ordered_json::array({5, 5.0, -9223372036854775807LL - 1, 18446744073709551615ULL});
  EXPECT_EQ(to_json_text(doc, json_form::kCompactAscii), "[5,5.0,-9223372036854775808,18446744073709551615]");
}

TEST(JsonWriter, FormsDifferInSeparatorsIndentAndKeyOrder) {
  // ordered_json keeps insertion order, so these keys go in unsorted to tell stored order from
  // sorted order. The empty object and array must stay {} and [] even when indented.
  ordered_json doc = ordered_json::object();
  doc["b"] = 1;
  doc["\xc3\xa9"] = "\xc3\xa9";
  doc["a"] = ordered_json::array({true, nullptr});
  doc["e"] = ordered_json::object();
  doc["f"] = ordered_json::array();
  EXPECT_EQ(to_json_text(doc, json_form::kCompactAscii),
            R"({"b":1,"\u00e9":"\u00e9","a":[true,null],"e":{},"f":[]})");
  EXPECT_EQ(to_json_text(doc, json_form::kSortedAscii),
            R"({"a":[true,null],"b":1,"e":{},"f":[],"\u00e9":"\u00e9"})");
  EXPECT_EQ(to_json_text(doc, json_form::kSortedUtf8),
            "{\"a\":[true,null],\"b\":1,\"e\":{},\"f\":[],\"\xc3\xa9\":\"\xc3\xa9\"}");
  EXPECT_EQ(to_json_text(doc, json_form::kSpacedAscii),
            R"({"b": 1, "\u00e9": "\u00e9", "a": [true, null], "e": {}, "f": []})");
  EXPECT_EQ(to_json_text(doc, json_form::kIndentedAscii),
            "{\n  \"b\": 1,\n  \"\\u00e9\": \"\\u00e9\",\n  \"a\": [\n    true,\n    null\n  ],\n"
            "  \"e\": {},\n  \"f\": []\n}");
}

TEST(JsonWriter, SortingIsByCodePointNotByUtf16) {
  // U+FF5E sorts before U+1F6B4 by code point; by UTF-16 units it would not.
  ordered_json doc = ordered_json::object();
  // In UTF-16 this key starts with the unit D83D, which is below FF5E and would put it first. Keys
  // go in as the exact reverse of the expected order.
  doc["\xf0\x9f\x9a\xb4"] = 1;
  doc["\xef\xbd\x9e"] = 2;
  doc["Z"] = 3;
  EXPECT_EQ(to_json_text(doc, json_form::kSortedUtf8), "{\"Z\":3,\"\xef\xbd\x9e\":2,\"\xf0\x9f\x9a\xb4\":1}");
}

TEST(JsonWriter, ParsedRecordsAreWrittenWithoutConversion) {
  JsonParser parser;
  // n is above 2^64 and 1e400 is beyond double range, so both come back intact only if their
  // digits are kept as text.
  const std::string line =
      R"({"kind":"states","n":123456789012345680000,"r":1e400,"x":0.5,"i":-7,"s":"\u00e5/","a":[1.0,2]})";
  JsonRef v = parser.parse(line);
  EXPECT_EQ(to_json_text(v, json_form::kCompactAscii),
            R"({"kind":"states","n":123456789012345680000,"r":1e400,"x":0.5,"i":-7,"s":"\u00e5/","a":[1.0,2]})");
  // With a repeated key the last value wins and the key is written once.
  JsonRef dup = parser.parse(R"({"k":1,"a":0,"k":2})");
  EXPECT_EQ(to_json_text(dup, json_form::kSortedUtf8), R"({"a":0,"k":2})");
  // An ordinary fraction is written from its double, not its source text, so 1.10 becomes 1.1.
  JsonRef fast = parser.parse(R"({"b": 1.10, "a": "\u00e5"})");
  EXPECT_FALSE(fast.is_fallback());
  EXPECT_EQ(to_json_text(fast, json_form::kSortedUtf8), "{\"a\":\"\xc3\xa5\",\"b\":1.1}");
}

}  // namespace
}  // namespace vantor::common
