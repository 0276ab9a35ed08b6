/*
 * Pins down the exact bytes of canonical JSON and the identifiers hashed from them. Expected texts
 * are written out literally, because a change in spacing, key order or number format would alter
 * identifiers computed from the same values. The refusal tests check that values without a
 * canonical form raise an error, both through canonical and through the stable_id functions built
 * on it.
 */
#include "recording/analysis_json.h"

#include "common/errors.h"
#include "common/sha256.h"
#include "recording/test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantor::recording::analysis {
namespace {

using common::ValidationError;
using Json = nlohmann::ordered_json;

TEST(AnalysisCanonicalJson, WritesTheSortedCompactUtf8Form) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  // Keys sort as Z (5A), _ (5F), a (61), é (E9), whatever their order in the input. The explicit
  // length 12 in the escapes case counts each escape as one character. The sign of -0.0 and the
  // ".0" of 5.0 survive, so those values stay distinct from 0.0 and 5.
  const std::vector<Case> cases = {
      {"keys sorted at every level", Json::parse(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})"),
       R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})"},
      {"keys sorted by code point, not by locale", Json::parse(R"({"é":1,"Z":2,"a":3,"_":4})"),
       "{\"Z\":2,\"_\":4,\"a\":3,\"\xc3\xa9\":1}"},
      {"non-ASCII kept as UTF-8", Json("caf\xc3\xa9 \xf0\x9f\x9a\xb4"),
       "\"caf\xc3\xa9 \xf0\x9f\x9a\xb4\""},
      {"standard escapes, / and DEL kept", Json(std::string("q\"b\\/\b\f\n\r\t\x01\x7f", 12)),
       "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\""},
      {"integer and fraction keep their kinds", Json::array({5, 5.0, -0.0, 0.0001, 1e16, 2.5e-07}),
       "[5,5.0,-0.0,0.0001,1e+16,2.5e-07]"},
      {"64-bit integers exactly",
       Json::array(
           {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
       "[-9223372036854775808,18446744073709551615]"},
      {"literals and empties", Json::parse(R"({"n":null,"t":true,"f":false,"e":{},"l":[]})"),
       R"({"e":{},"f":false,"l":[],"n":null,"t":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.value), c.text) << c.name;
}

TEST(AnalysisCanonicalJson, RefusesNonFiniteNumbersAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last two values hide the number inside a nested array and a nested object, so a check of
  // the top level alone would not pass.
  const std::vector<Json> values = {Json(nan), Json(inf), Json(-inf),
                                    Json::array({1, Json::array({nan})}),
                                    Json{{"a", Json{{"b", inf}}}}};
  for (const Json& value : values) {
    const auto error = testing::thrown<ValidationError>([&] { canonical(value); });
    EXPECT_STREQ(error.what(), "Out of range float values are not JSON compliant");
  }
}

TEST(AnalysisCanonicalJson, RefusesTextThatIsNotUtf8) {
  // Covers a lead byte without its continuation in a value, a byte that UTF-8 never uses in a key,
  // and a sequence cut short in a list element.
  for (const Json& value : {Json("caf\xe9"), Json{{"k\xff", 1}}, Json::array({"ok", "\xc3"})}) {
    const auto error = testing::thrown<common::DecodeError>([&] { canonical(value); });
    EXPECT_STREQ(error.what(), "Invalid UTF-8 data");
  }
}

TEST(AnalysisStableId, HashesTheCanonicalArrayOfItsArguments) {
  // One argument x is hashed as [x], never as x alone.
  EXPECT_EQ(stable_id("x"), common::sha256_hex(R"(["x"])"));
  EXPECT_NE(stable_id("x"), common::sha256_hex(R"("x")"));
  EXPECT_EQ(stable_id(Json::array({1, 2})), common::sha256_hex("[[1,2]]"));
  // One list argument gives [[1,2]], two numbers give [1,2]; the extra level keeps the two calls
  // apart.
  EXPECT_NE(stable_id(Json::array({1, 2})), stable_id(1, 2));
  EXPECT_EQ(stable_id(1, 2), common::sha256_hex("[1,2]"));
  EXPECT_EQ(stable_id(), common::sha256_hex("[]"));
  EXPECT_EQ(stable_id("d", std::int64_t{7}, Json{{"b", 1}, {"a", 2.0}}),
            common::sha256_hex(R"(["d",7,{"a":2.0,"b":1}])"));
  // Kinds matter: 5 and 5.0 are different ids; member order does not matter.
  EXPECT_NE(stable_id(5), stable_id(5.0));
  // ordered_json keeps insertion order, so the two objects are stored differently and become equal
  // only through the sorting in canonical.
  EXPECT_EQ(stable_id(Json::parse(R"({"a":1,"b":2})")), stable_id(Json::parse(R"({"b":2,"a":1})")));
  EXPECT_EQ(stable_id("x").size(), 64u);
}

TEST(AnalysisStableId, RefusesNonFiniteNumbersAndNonLists) {
  EXPECT_THROW(stable_id(1, std::nan("")), ValidationError);
  // An object is refused for its kind, before anything is written or hashed.
  EXPECT_THROW(stable_id_of(Json::object()), ValidationError);
}

}  // namespace
}  // namespace vantor::recording::analysis
