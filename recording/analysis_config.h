// The configuration of an offline analysis: nine positive numbers that the
// analysis interprets and the result store records and validates.
//
// A field holds the JSON number it was given and keeps its kind: an integer
// stays an integer and a fraction number a fraction number, so 5 and 5.0 are
// different configurations (their canonical JSON, and so the analysis ids,
// differ) even though both validate.
//
// An AnalysisConfig is immutable and always valid: every construction runs
// the validation below. Share it between threads freely.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vantor::recording::analysis {

// Version of the configuration schema (the `schema_version` field).
inline constexpr int CONFIG_VERSION = 1;

// Field values handed to the constructor; an absent field takes its default.
// Any JSON value may be given; validation decides (a boolean is not a
// number). Use designated initializers: AnalysisConfigFields{.gap_seconds = 5}.
struct AnalysisConfigFields {
  std::optional<nlohmann::ordered_json> schema_version = std::nullopt;
  std::optional<nlohmann::ordered_json> gap_seconds = std::nullopt;
  std::optional<nlohmann::ordered_json> max_observation_skew_ms = std::nullopt;
  std::optional<nlohmann::ordered_json> join_distance_m = std::nullopt;
  std::optional<nlohmann::ordered_json> split_distance_m = std::nullopt;
  std::optional<nlohmann::ordered_json> confirmation_buckets = std::nullopt;
  std::optional<nlohmann::ordered_json> max_finish_interpolation_ms = std::nullopt;
  std::optional<nlohmann::ordered_json> clock_tolerance_ms = std::nullopt;
  std::optional<nlohmann::ordered_json> finish_distance_tolerance_m = std::nullopt;
};

class AnalysisConfig {
 public:
  // The field names, in field order.
  static constexpr std::array<std::string_view, 9> kFieldNames = {"schema_version",
                                                                  "gap_seconds",
                                                                  "max_observation_skew_ms",
                                                                  "join_distance_m",
                                                                  "split_distance_m",
                                                                  "confirmation_buckets",
                                                                  "max_finish_interpolation_ms",
                                                                  "clock_tolerance_ms",
                                                                  "finish_distance_tolerance_m"};

  // The defaults: schema_version 1, gap_seconds 5.0, max_observation_skew_ms
  // 500.0, join_distance_m 10.0, split_distance_m 15.0, confirmation_buckets
  // 3, max_finish_interpolation_ms 1000.0, clock_tolerance_ms 2000.0,
  // finish_distance_tolerance_m 0.1.
  AnalysisConfig();

  // Builds the configuration from `fields` (absent ones take their defaults)
  // and validates it; the first failing rule throws common::ValidationError:
  //  1. every field, in field order, must be a number (not a boolean),
  //     finite and greater than 0: "Invalid configuration: <field name>";
  //  2. schema_version must equal CONFIG_VERSION as a number (1 and 1.0
  //     pass): "Unsupported configuration schema";
  //  3. confirmation_buckets must be an integer (1 and 3.0 fail) of at least
  //     2: "confirmation_buckets must be an integer >= 2";
  //  4. join_distance_m < split_distance_m:
  //     "join_distance_m must be below split_distance_m".
  explicit AnalysisConfig(const AnalysisConfigFields& fields);

  // Reads a configuration file. No path: the defaults. Otherwise the file is
  // read as UTF-8 text and parsed as JSON, in which the words NaN, Infinity
  // and -Infinity are read as numbers (and then refused by rule 1); integers
  // beyond 64 bits cannot be held exactly and are refused by rule 1 as well.
  // A document that is not an object, or that has a member other than the
  // nine field names, throws common::ValidationError "Unknown configuration
  // fields or non-object configuration". When a name occurs twice the last
  // value counts. The members present are then validated as above.
  // Reading and parsing failures pass through: common::IoError,
  // common::DecodeError (not UTF-8), common::ParseError (not JSON).
  static AnalysisConfig load(const std::optional<std::filesystem::path>& path);

  const nlohmann::ordered_json& schema_version() const { return values_[0]; }
  const nlohmann::ordered_json& gap_seconds() const { return values_[1]; }
  const nlohmann::ordered_json& max_observation_skew_ms() const { return values_[2]; }
  const nlohmann::ordered_json& join_distance_m() const { return values_[3]; }
  const nlohmann::ordered_json& split_distance_m() const { return values_[4]; }
  const nlohmann::ordered_json& confirmation_buckets() const { return values_[5]; }
  const nlohmann::ordered_json& max_finish_interpolation_ms() const { return values_[6]; }
  const nlohmann::ordered_json& clock_tolerance_ms() const { return values_[7]; }
  const nlohmann::ordered_json& finish_distance_tolerance_m() const { return values_[8]; }

  // The nine fields by name, in field order.
  nlohmann::ordered_json to_json() const;

 private:
  void validate() const;

  std::array<nlohmann::ordered_json, 9> values_;
};

}  // namespace vantor::recording::analysis
