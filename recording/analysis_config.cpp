#include "recording/analysis_config.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <cstdint>
#include <string>

namespace vantor::recording::analysis {

using common::ValidationError;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kConfirmationBuckets = 5;
constexpr std::size_t kJoinDistance = 3;
constexpr std::size_t kSplitDistance = 4;
constexpr double kTwoTo64 = 18446744073709551616.0;

// The text of an integer beyond 64 bits held exactly (an exact number with
// neither fraction nor exponent); nullopt for anything else.
std::optional<std::string_view> big_integer_text(const Json& v) {
  auto text = common::exact_number_text(v);
  if (!text || text->find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return text;
}

// Decimal digits of a non-negative integer text compared by value.
bool integer_text_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The exact decimal integer of a non-negative integral double.
std::string integral_double_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

bool positive_finite(const Json& v) {
  // An integer beyond 64 bits is a finite number; it is positive unless it
  // has a sign. A real beyond double range is not finite.
  if (auto big = big_integer_text(v)) return big->front() != '-';
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() > 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() > 0;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) && d > 0;
    }
    default:
      return false;  // a boolean, text, null, array or object is not a number
  }
}

// a < b for two positive, finite JSON numbers, compared exactly (an integer
// beyond 2^53 is not rounded to a double first).
bool less_than(const Json& a, const Json& b) {
  const auto a_big = big_integer_text(a);
  const auto b_big = big_integer_text(b);
  if (a_big || b_big) {
    // At least one integer beyond 64 bits (all values are positive here).
    const auto text = [](const Json& v, const std::optional<std::string_view>& big) -> std::string {
      if (big) return std::string(*big);
      if (v.is_number_integer()) return std::to_string(v.get<std::uint64_t>());
      return integral_double_text(std::floor(v.get<double>()));
    };
    const std::string ta = text(a, a_big);
    const std::string tb = text(b, b_big);
    if (ta != tb) return integer_text_less(ta, tb);
    // Same whole part: only a fraction of the other side can make a < b.
    return b.is_number_float() && std::floor(b.get<double>()) != b.get<double>();
  }
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  if (!a_int && !b_int) return a.get<double>() < b.get<double>();
  if (a_int && b_int) return a.get<std::uint64_t>() < b.get<std::uint64_t>();  // both > 0
  if (a_int) {  // integer < fraction number
    const std::uint64_t u = a.get<std::uint64_t>();
    const double d = b.get<double>();
    if (d >= kTwoTo64) return true;
    const double whole = std::trunc(d);
    const auto whole_int = static_cast<std::uint64_t>(whole);
    return u != whole_int ? u < whole_int : d > whole;
  }
  const double d = a.get<double>();  // fraction number < integer
  const std::uint64_t u = b.get<std::uint64_t>();
  if (d >= kTwoTo64) return false;
  const auto whole_int = static_cast<std::uint64_t>(std::trunc(d));
  return whole_int != u && whole_int < u;
}

bool equals_config_version(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == CONFIG_VERSION;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == CONFIG_VERSION;
    case Json::value_t::number_float:
      return v.get<double>() == CONFIG_VERSION;
    default:
      return false;
  }
}

// A member of the configuration file as a field value, exactly: an integer
// beyond 64 bits is kept as an exact number (and counts as a number), a real
// beyond double range too (and counts as not finite).
Json field_value(const common::JsonRef& v) { return common::to_ordered_json(v); }

}  // namespace

AnalysisConfig::AnalysisConfig()
    : values_{Json(CONFIG_VERSION), Json(5.0),    Json(500.0), Json(10.0), Json(15.0), Json(3),
              Json(1000.0),         Json(2000.0), Json(0.1)} {}

AnalysisConfig::AnalysisConfig(const AnalysisConfigFields& fields) : AnalysisConfig() {
  const std::optional<Json>* given[9] = {&fields.schema_version,
                                         &fields.gap_seconds,
                                         &fields.max_observation_skew_ms,
                                         &fields.join_distance_m,
                                         &fields.split_distance_m,
                                         &fields.confirmation_buckets,
                                         &fields.max_finish_interpolation_ms,
                                         &fields.clock_tolerance_ms,
                                         &fields.finish_distance_tolerance_m};
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (*given[i]) values_[i] = **given[i];
  }
  validate();
}

void AnalysisConfig::validate() const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (!positive_finite(values_[i])) {
      throw ValidationError("Invalid configuration: " + std::string(kFieldNames[i]));
    }
  }
  if (!equals_config_version(values_[0])) throw ValidationError("Unsupported configuration schema");
  const Json& buckets = values_[kConfirmationBuckets];
  if (!big_integer_text(buckets) && (!buckets.is_number_integer() || buckets.get<std::uint64_t>() < 2)) {
    throw ValidationError("confirmation_buckets must be an integer >= 2");
  }
  if (!less_than(values_[kJoinDistance], values_[kSplitDistance])) {
    throw ValidationError("join_distance_m must be below split_distance_m");
  }
}

Json AnalysisConfig::to_json() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < values_.size(); ++i) out[std::string(kFieldNames[i])] = values_[i];
  return out;
}

AnalysisConfig AnalysisConfig::load(const std::optional<std::filesystem::path>& path) {
  if (!path) return AnalysisConfig();
  const std::string text = common::read_file(*path);
  if (!simdjson::validate_utf8(text.data(), text.size()))
    throw common::DecodeError("Invalid UTF-8 data");
  common::JsonNode document;
  common::parse_json_fallback(text, document, /*allow_non_finite=*/true);
  const common::JsonRef root(&document);
  const auto unknown = [] {
    return ValidationError("Unknown configuration fields or non-object configuration");
  };
  if (!root.is_object()) throw unknown();

  AnalysisConfigFields fields;
  std::optional<Json>* slots[9] = {&fields.schema_version,
                                   &fields.gap_seconds,
                                   &fields.max_observation_skew_ms,
                                   &fields.join_distance_m,
                                   &fields.split_distance_m,
                                   &fields.confirmation_buckets,
                                   &fields.max_finish_interpolation_ms,
                                   &fields.clock_tolerance_ms,
                                   &fields.finish_distance_tolerance_m};
  bool all_known = true;
  root.for_each_member([&](std::string_view name, const common::JsonRef& value) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (kFieldNames[i] == name) {
        *slots[i] = field_value(value);  // a repeated name: the last value counts
        return;
      }
    }
    all_known = false;
  });
  if (!all_known) throw unknown();
  return AnalysisConfig(fields);
}

}  // namespace vantor::recording::analysis
