/*
 * Checks that AnalysisConfig accepts, refuses and keeps numbers as its header states, once through
 * the constructor and once through files given to load. The constructor tests feed field values
 * straight in and compare the error message, where an empty string stands for success. The file
 * tests write a small JSON text, load it and compare either the canonical JSON of the result or
 * the message of the ValidationError. Canonical text serves as the yardstick because it shows the
 * kind of a number as well as its value, so 5 and 5.0 come out different.
 */
#include "recording/analysis_config.h"

#include "common/errors.h"
#include "common/number_cases_for_tests.h"
#include "common/test_locale.h"
#include "recording/analysis_json.h"
#include "recording/test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vantor::recording::analysis {
namespace {

using common::ValidationError;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Canonical form: names sorted, no spaces, fractions with a decimal point and integers without.
// The file tests build expected results by replacing pieces of this text, so the search strings
// there depend on it. split_distance_m sorts last, so its value is followed by a brace and the
// other values by a comma.
constexpr const char* kDefaults =
    R"({"clock_tolerance_ms":2000.0,"confirmation_buckets":3,"finish_distance_tolerance_m":0.1,)"
    R"("gap_seconds":5.0,"join_distance_m":10.0,"max_finish_interpolation_ms":1000.0,)"
    R"("max_observation_skew_ms":500.0,"schema_version":1,"split_distance_m":15.0})";
// These messages are compared by equality, so a change of wording in the validation must be
// repeated here. This one is thrown both for a document that is not an object and for an unknown
// member; the text alone does not tell which.
constexpr const char* kUnknown = "Unknown configuration fields or non-object configuration";
constexpr const char* kSchema = "Unsupported configuration schema";
constexpr const char* kBuckets = "confirmation_buckets must be an integer >= 2";
constexpr const char* kJoin = "join_distance_m must be below split_distance_m";

// Message of rule 1, the one rule that names the offending field and so needs the name as an
// argument.
std::string invalid(const char* field) { return std::string("Invalid configuration: ") + field; }

// What building `fields` gives: "" when it validates, else the message.
std::string outcome(const AnalysisConfigFields& fields) {
  try {
    // Construction runs the whole validation, so reaching the next line means that the fields
    // passed. Only ValidationError is turned into text; another exception type leaves this
    // function and fails the test.
    AnalysisConfig config(fields);
    return "";
  } catch (const ValidationError& e) {
    return e.what();
  }
}

TEST(AnalysisConfig, DefaultsKeepTheirKinds) {
  const AnalysisConfig config;
  // A default that changed kind but not value, such as 10.0 becoming 10, would still fail here
  // because the texts differ.
  EXPECT_EQ(canonical(config.to_json()), kDefaults);
  // Field order of the record (the canonical form sorts; to_json keeps order).
  std::vector<std::string> names;
  // to_json returns by value, so the result is kept in a variable: begin and end must come from
  // the same object.
  const Json fields = config.to_json();
  for (auto it = fields.begin(); it != fields.end(); ++it) names.push_back(it.key());
  // Field order starts with schema_version, whereas the canonical text starts with
  // clock_tolerance_ms, so the comparison above cannot show this order.
  EXPECT_EQ(names, std::vector<std::string>(AnalysisConfig::kFieldNames.begin(),
                                            AnalysisConfig::kFieldNames.end()));
}

TEST(AnalysisConfig, ValidationRulesInOrderFirstFailureWins) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    AnalysisConfigFields fields;
    std::string message;  // "" = valid
  };
  // Designated initializers must follow the declaration order of AnalysisConfigFields, hence
  // join_distance_m before confirmation_buckets in a row. Rows on precedence combine failures:
  // confirmation_buckets 1 is positive and passes rule 1, so clock_tolerance_ms -5 is reported
  // first although it comes later in field order. A null is a given value, not an absent field, so
  // it is refused instead of defaulted. For mixed kinds the whole parts are compared first: join
  // 15 and split 15.5 both have 15, and the remaining 0.5 makes the join smaller; join 16 against
  // 15.5 fails on 16 and 15.
  const std::vector<Case> cases = {
      {"defaults", {}, ""},
      // Rule 1, for every field in field order.
      {"schema_version 0", {.schema_version = 0}, invalid("schema_version")},
      {"gap_seconds negative", {.gap_seconds = -1.0}, invalid("gap_seconds")},
      {"gap_seconds -0.0", {.gap_seconds = -0.0}, invalid("gap_seconds")},
      {"gap_seconds NaN", {.gap_seconds = nan}, invalid("gap_seconds")},
      {"gap_seconds infinity", {.gap_seconds = inf}, invalid("gap_seconds")},
      {"gap_seconds text", {.gap_seconds = "5"}, invalid("gap_seconds")},
      {"gap_seconds null", {.gap_seconds = nullptr}, invalid("gap_seconds")},
      {"gap_seconds array", {.gap_seconds = Json::array({5})}, invalid("gap_seconds")},
      {"max_observation_skew_ms false",
       {.max_observation_skew_ms = false},
       invalid("max_observation_skew_ms")},
      {"join_distance_m 0", {.join_distance_m = 0}, invalid("join_distance_m")},
      {"split_distance_m -inf", {.split_distance_m = -inf}, invalid("split_distance_m")},
      {"confirmation_buckets true",
       {.confirmation_buckets = true},
       invalid("confirmation_buckets")},
      {"max_finish_interpolation_ms 0.0",
       {.max_finish_interpolation_ms = 0.0},
       invalid("max_finish_interpolation_ms")},
      {"clock_tolerance_ms object",
       {.clock_tolerance_ms = Json::object()},
       invalid("clock_tolerance_ms")},
      {"finish_distance_tolerance_m -0.1",
       {.finish_distance_tolerance_m = -0.1},
       invalid("finish_distance_tolerance_m")},
      {"first invalid field in field order wins",
       {.schema_version = 2, .gap_seconds = 0, .finish_distance_tolerance_m = 0},
       invalid("gap_seconds")},
      {"rule 1 before rule 3",
       {.confirmation_buckets = 1, .clock_tolerance_ms = -5},
       invalid("clock_tolerance_ms")},
      // Rule 2.
      {"schema_version 1.0", {.schema_version = 1.0}, ""},
      {"schema_version 2", {.schema_version = 2}, kSchema},
      {"schema_version 1.5", {.schema_version = 1.5}, kSchema},
      {"rule 2 before rule 3 and 4",
       {.schema_version = 2, .join_distance_m = 20, .confirmation_buckets = 1},
       kSchema},
      // Rule 3.
      {"confirmation_buckets 2", {.confirmation_buckets = 2}, ""},
      {"confirmation_buckets 1", {.confirmation_buckets = 1}, kBuckets},
      {"confirmation_buckets 3.0", {.confirmation_buckets = 3.0}, kBuckets},
      {"confirmation_buckets 2.5", {.confirmation_buckets = 2.5}, kBuckets},
      {"confirmation_buckets 0.5", {.confirmation_buckets = 0.5}, kBuckets},
      {"rule 3 before rule 4", {.join_distance_m = 20, .confirmation_buckets = 1}, kBuckets},
      // Rule 4.
      {"join 15 split 15", {.join_distance_m = 15, .split_distance_m = 15}, kJoin},
      {"join 15.0 split 15 (mixed kinds)",
       {.join_distance_m = 15.0, .split_distance_m = 15},
       kJoin},
      {"join 16 split 15.5", {.join_distance_m = 16, .split_distance_m = 15.5}, kJoin},
      {"join 14.5 split 15", {.join_distance_m = 14.5, .split_distance_m = 15}, ""},
      {"join 15 split 15.5", {.join_distance_m = 15, .split_distance_m = 15.5}, ""},
      // Exact comparison: 2^53 + 1 is not rounded to the double 2^53.
      {"join 2^53 (fraction) split 2^53+1",
       {.join_distance_m = 9007199254740992.0, .split_distance_m = std::int64_t{9007199254740993}},
       ""},
      {"join 2^53+1 split 2^53 (fraction)",
       {.join_distance_m = std::int64_t{9007199254740993}, .split_distance_m = 9007199254740992.0},
       kJoin},
      {"integers everywhere",
       {.gap_seconds = 5,
        .max_observation_skew_ms = 500,
        .join_distance_m = 10,
        .split_distance_m = 15,
        .max_finish_interpolation_ms = 1000,
        .clock_tolerance_ms = 2000,
        .finish_distance_tolerance_m = 1},
       ""},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row, by its name.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.fields), c.message) << c.name;
}

TEST(AnalysisConfig, IntegerAndFractionValuesStayDistinct) {
  const AnalysisConfig integer({.gap_seconds = 5});
  const AnalysisConfig fraction({.gap_seconds = 5.0});
  EXPECT_TRUE(integer.gap_seconds().is_number_integer());
  EXPECT_TRUE(fraction.gap_seconds().is_number_float());
  EXPECT_NE(canonical(integer.to_json()), canonical(fraction.to_json()));
  // Giving a default explicitly, with the same kind, leads to the same canonical text as leaving
  // it out.
  EXPECT_EQ(canonical(fraction.to_json()), canonical(AnalysisConfig().to_json()));
}

// Gives each file test a directory from the base class and a way to put configuration texts into
// it.
class AnalysisConfigLoad : public testing::TempDirTest {
 protected:
  // Binary mode writes the bytes unchanged, which the byte order mark and invalid UTF-8 cases
  // need. The stream is a temporary, destroyed at the end of its statement, so the file is flushed
  // and closed before the path is returned and load opens it.
  fs::path write(const std::string& text) {
    const fs::path path = dir_ / ("config-" + std::to_string(++n_) + ".json");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Numbers the files, so that repeated calls within a test write separate ones. GoogleTest makes
  // a new fixture object for each test, so the count starts again from 0.
  int n_ = 0;
};

TEST_F(AnalysisConfigLoad, NoPathGivesTheDefaults) {
  EXPECT_EQ(canonical(AnalysisConfig::load(std::nullopt).to_json()), kDefaults);
}

TEST_F(AnalysisConfigLoad, FilesTable) {
  struct Case {
    const char* text;
    std::string expected;  // canonical JSON of the result, or the validation message
  };
  // find returns the first match, which is the 5.0 of gap_seconds; the 15.0 of split_distance_m
  // also contains these characters but comes later.
  const std::string gap_integer =
      std::string(kDefaults).replace(std::string(kDefaults).find("5.0"), 3, "5");
  // The replacement lengths equal the lengths of the search strings and must change with them. In
  // the large integer rows digits are compared as text: the default join 10.0 becomes "10",
  // shorter than the 24 digits of the split, so that row is valid. With a join of
  // 100000000000000000000000 and a split of 1e23, the split is the double 99999999999999991611392,
  // which has 23 digits, so the join is larger and is refused.
  const std::vector<Case> cases = {
      {"{}", kDefaults},
      {" \n{ }\t", kDefaults},
      {R"({"gap_seconds": 5})", gap_integer},
      {R"({"gap_seconds": 5.0})", kDefaults},
      {R"({"schema_version": 1.0})",
       std::string(kDefaults).replace(std::string(kDefaults).find(":1,"), 3, ":1.0,")},
      {R"({"gap_seconds": 1, "gap_seconds": 5.0})", kDefaults},  // the last value counts
      // Not an object, or unknown members.
      {"[]", kUnknown},
      {"[{}]", kUnknown},
      {"null", kUnknown},
      {"5", kUnknown},
      {R"("gap_seconds")", kUnknown},
      {R"({"gap_seconds": 5.0, "extra": 1})", kUnknown},
      {R"({"Gap_seconds": 5.0})", kUnknown},
      {R"({"extra": NaN})", kUnknown},  // names are checked before values
      // NaN and the infinities are read as numbers, then refused by rule 1.
      {R"({"gap_seconds": NaN})", invalid("gap_seconds")},
      {R"({"clock_tolerance_ms": Infinity})", invalid("clock_tolerance_ms")},
      {R"({"join_distance_m": -Infinity})", invalid("join_distance_m")},
      {R"({"split_distance_m": 1e400})", invalid("split_distance_m")},
      // An integer beyond 64 bits is a positive finite number, held exactly
      // and compared exactly.
      {R"({"split_distance_m": 100000000000000000000000})",
       std::string(kDefaults).replace(std::string(kDefaults).find("split_distance_m\":15.0"), 22,
                                      "split_distance_m\":100000000000000000000000")},
      {R"({"join_distance_m": 100000000000000000000001, "split_distance_m": 100000000000000000000000})", kJoin},
      {R"({"join_distance_m": 100000000000000000000000, "split_distance_m": 100000000000000000000000})", kJoin},
      {R"({"join_distance_m": 100000000000000000000000, "split_distance_m": 1e23})", kJoin},
      // The rules of construction, through a file.
      {R"({"confirmation_buckets": true})", invalid("confirmation_buckets")},
      {R"({"confirmation_buckets": 3.0})", kBuckets},
      {R"({"confirmation_buckets": 2})",
       std::string(kDefaults).replace(std::string(kDefaults).find("buckets\":3"), 10,
                                      "buckets\":2")},
      {R"({"schema_version": 2})", kSchema},
      {R"({"schema_version": 0})", invalid("schema_version")},
      {R"({"join_distance_m": 15, "split_distance_m": 15})", kJoin},
      {R"({"gap_seconds": null})", invalid("gap_seconds")},
  };
  for (const auto& c : cases) {
    std::string got;
    // A result and a message share one variable and one column of the table; they cannot be
    // confused, since canonical JSON of a configuration begins with a brace.
    try {
      got = canonical(AnalysisConfig::load(write(c.text)).to_json());
    } catch (const ValidationError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST_F(AnalysisConfigLoad, ReadingAndParsingFailuresPassThrough) {
  const auto missing =
      testing::thrown<common::IoError>([&] { AnalysisConfig::load(dir_ / "absent.json"); });
  // The error code must survive the passage through load, so that a caller can tell an absent file
  // from other reading failures.
  EXPECT_EQ(missing.code(), std::errc::no_such_file_or_directory);

  // Each text is valid UTF-8 and so gets past the encoding check to the parser. That includes the
  // byte order mark, which is well-formed UTF-8 but not JSON. Of the words for non-finite numbers
  // only the exact spellings are read, so nan and -NaN fail here, while NaN parses and is refused
  // later by validation.
  const std::vector<std::string> not_json = {"",
                                             "{",
                                             "{\"gap_seconds\": nan}",
                                             "{\"gap_seconds\": -NaN}",
                                             "{} {}",
                                             "\xef\xbb\xbf{}",
                                             "{'gap_seconds': 5}"};
  for (const auto& text : not_json) {
    EXPECT_THROW(AnalysisConfig::load(write(text)), common::ParseError) << text;
  }
  // The byte 0xff cannot occur in UTF-8. The encoding is checked before parsing, so the unknown
  // member in this text is never reported.
  const auto not_utf8 = testing::thrown<common::DecodeError>(
      [&] { AnalysisConfig::load(write("{\"gap_seconds\": 5.0, \"x\xff\": 1}")); });
  EXPECT_STREQ(not_utf8.what(), "Invalid UTF-8 data");
}

TEST_F(AnalysisConfigLoad, EveryNumberIsKeptExactly) {
  for (const auto& c : common::testing::kExactNumberCases) {
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      got = canonical(AnalysisConfig::load(write(std::string("{\"gap_seconds\": ") + c.text + "}")).to_json());
    } catch (const ValidationError& e) {
      got = e.what();
    }
    // A refused number must give the rule 1 message; an accepted one must appear in the output in
    // its expected written form.
    if (c.positive_finite) {
      // The trailing comma marks the end of the number: without it an expected 5 would also match
      // 50. It works because join_distance_m follows gap_seconds in the canonical order.
      EXPECT_NE(got.find(std::string("\"gap_seconds\":") + c.written + ","), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, invalid("gap_seconds"));
    }
  }
  // Compared exactly with a double: 1e23 is the double 99999999999999991611392.
  const std::string both = canonical(
      AnalysisConfig::load(write(R"({"join_distance_m": 1e23, "split_distance_m": 100000000000000000000000})")).to_json());
  // The join is kept as a real and the split as an integer, each in its own notation. Rounded to
  // doubles the two would be equal and the configuration refused; it loads only because
  // 99999999999999991611392 is compared exactly with 100000000000000000000000.
  EXPECT_NE(both.find("\"join_distance_m\":1e+23,"), std::string::npos) << both;
  EXPECT_NE(both.find("\"split_distance_m\":100000000000000000000000}"), std::string::npos) << both;
  // An integer beyond 64 bits is an integer of at least 2.
  EXPECT_NE(canonical(AnalysisConfig::load(write(R"({"confirmation_buckets": 12345678901234567890123})")).to_json())
                .find("\"confirmation_buckets\":12345678901234567890123,"),
            std::string::npos);
}

TEST_F(AnalysisConfigLoad, FractionsReadTheSameUnderADecimalCommaLocale) {
  // Must come before load and canonical, because the locale could disturb both reading 2.5 and
  // writing it back.
  VANTOR_UNDER_DECIMAL_COMMA_LOCALE();
  const std::string got = canonical(
      AnalysisConfig::load(write(R"({"gap_seconds": 2.5, "finish_distance_tolerance_m": 0.25, "clock_tolerance_ms": 1e3})"))
          .to_json());
  // 1e3 comes back as 1000.0: the exponent makes it a fraction number even though its value is
  // whole.
  EXPECT_EQ(got, R"({"clock_tolerance_ms":1000.0,"confirmation_buckets":3,"finish_distance_tolerance_m":0.25,)"
                 R"("gap_seconds":2.5,"join_distance_m":10.0,"max_finish_interpolation_ms":1000.0,)"
                 R"("max_observation_skew_ms":500.0,"schema_version":1,"split_distance_m":15.0})");
}

}  // namespace
}  // namespace vantor::recording::analysis
