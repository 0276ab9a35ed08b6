#include "common/errors.h"
#include "common/json_doc.h"

#include <gtest/gtest.h>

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

  JsonRef real = parser.parse(R"([1e400, -1e400, 1e-400, 18446744073709551615])");
  std::vector<JsonKind> kinds;
  real.for_each_item([&](const JsonRef& v) { kinds.push_back(v.kind()); });
  EXPECT_EQ(kinds, (std::vector<JsonKind>{JsonKind::BigReal, JsonKind::BigReal, JsonKind::Double, JsonKind::UInt64}));
}

TEST(JsonParser, RefusesWhatJsonRefuses) {
  JsonParser parser;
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
  EXPECT_THROW(parser.parse("\xEF\xBB\xBF{}"), ParseError);
  EXPECT_THROW(parser.parse("{\"a\":\"\xff\"}"), DecodeError);
  // Invalid UTF-8 is a decoding error even where the JSON is broken as well.
  EXPECT_THROW(parser.parse("{\"a\":\xc3"), DecodeError);
}

TEST(JsonParser, LoneSurrogateEscapeIsAccepted) {
  JsonParser parser;
  JsonRef v = parser.parse(R"({"name":"x\udc00y","pair":"\ud83d\udeb4"})");
  EXPECT_EQ(v.find("name")->get_string(), "x\xed\xb0\x80y");
  EXPECT_EQ(v.find("pair")->get_string(), "\xf0\x9f\x9a\xb4");
}

TEST(JsonParser, PaddedParseReadsInPlace) {
  std::string buffer = R"({"k":1})";
  const std::size_t size = buffer.size();
  buffer.append(kJsonPadding, 'x');
  JsonParser parser;
  EXPECT_EQ(parser.parse(buffer.data(), size, true).find("k")->get_int64(), 1);
}

TEST(JsonNumbers, CompareByValue) {
  JsonParser p1, p2;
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

}  // namespace
}  // namespace vantor::common
