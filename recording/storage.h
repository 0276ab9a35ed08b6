// The recording database writer and what it needs: version constants, the
// schema script, the records Rider, RaceSample and SchemaFingerprint, and the
// JSON shape fingerprint of payloads.
//
// A RecorderStorage is the only writer of a recording database. It belongs to
// the one task (thread) that constructed it; its connection may be used only
// from that thread, and it takes no locks of its own.
//
// Transactions: the connection runs in implicit-transaction mode. The first
// INSERT, UPDATE, DELETE or REPLACE after a commit opens a transaction (also
// one the owner runs on connection()), and every later write joins it. Only
// the constructor, create_session, finish_session, commit and close commit.
// Database failures (constraints, a lock not obtained within 5 seconds, I/O)
// reach the caller as common::DatabaseError unchanged; the failing statement
// leaves no row, nothing is retried or rolled back, and earlier writes of the
// open transaction stay pending until the next committing call.
#pragma once

#include "common/errors.h"
#include "recording/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantor::common {
class JsonRef;
}

namespace vantor::recording {

// Version of the recorder program, written into every session row.
inline constexpr std::string_view RECORDER_VERSION = "0.2.6-test.3";
// Version of this library; nothing writes or checks it.
inline constexpr std::string_view LIBRARY_VERSION = "0.1.0";
// Recording format version: user_version, schema_info, sessions.
inline constexpr int RECORDING_FORMAT_VERSION = 1;
// Sauce upstream commit the adapter protocol was verified against.
inline constexpr std::string_view SAUCE_UPSTREAM_COMMIT =
    "a1596158c3954b6c7444394cc04e04a7eb9591a3";
// Sauce local API version 1 at the first eight digits of that commit.
inline constexpr std::string_view ADAPTER_PROTOCOL_REVISION = "sauce-local-api-v1@a1596158";

// The schema script, run as one script on every open: four PRAGMAs, eight
// tables, four indexes, each created only if it does not exist.
extern const std::string_view SCHEMA_SQL;

// The text written into recording_sessions.python_version: the compiler (and
// so the C++ runtime) that built this library, "<compiler> <major.minor.patch>",
// for example "gcc 12.2.0".
std::string_view runtime_version() noexcept;

// A rider as observed; see upsert_rider.
struct Rider {
  std::int64_t rider_id = 0;
  std::optional<std::string> name;
  std::optional<double> weight_kg;
  std::optional<std::string> first_seen_at;           // null or empty: upsert_rider's observed_at
  std::optional<std::string> last_seen_at;            // null or empty: upsert_rider's observed_at
  std::optional<nlohmann::ordered_json> raw_profile;  // the profile object as received
};

// A normalised sample: a state actually observed for its rider within its
// time bucket. Fields are exactly the race_samples columns without id.
struct RaceSample {
  std::int64_t session_id = 0;
  std::int64_t rider_id = 0;
  std::string bucket_timestamp;
  std::string state_source_timestamp;
  std::int64_t state_age_ms = 0;
  std::int64_t raw_event_id = 0;
  std::optional<std::int64_t> world_time_ms;
  std::optional<std::int64_t> power_w;
  std::optional<std::int64_t> heart_rate_bpm;
  std::optional<double> speed_kph;
  std::optional<double> distance_m;
  std::optional<double> event_distance_m;
  std::optional<double> route_distance_m;
  std::optional<double> altitude_m;
  std::optional<double> grade;
  std::optional<std::int64_t> road_id;
  std::optional<std::int64_t> road_time;
  std::optional<std::int64_t> road_completion;
  std::optional<std::int64_t> lane_position;
  std::optional<std::int64_t> draft_w;
  std::optional<double> gap_seconds;
  std::optional<double> gap_distance_m;
  std::optional<std::string> gap_source_timestamp;
  std::optional<std::int64_t> gap_age_ms;
  std::optional<std::string> group_source_timestamp;
  std::optional<std::int64_t> group_age_ms;
  std::optional<std::int64_t> group_index;
  std::optional<std::int64_t> event_position;
  std::optional<std::int64_t> event_subgroup_id;
};

// The shape fingerprint of a payload.
struct SchemaFingerprint {
  std::string fingerprint;           // SHA-256 of canonical_shape_json, 64 lower-case hex digits
  std::string canonical_shape_json;  // the shape, keys sorted, compact, UTF-8 kept

  bool operator==(const SchemaFingerprint&) const = default;
};

// Thrown by _json_shape for a value that is not plain JSON (a binary value
// other than an exact number, see common/json_doc.h).
class JsonTypeError : public common::Error {
 public:
  using common::Error::Error;
};

// The shape of a JSON value: "null", "boolean", "number", "string";
// {"object": {key: shape, ...}}; {"array": [distinct element shapes ordered
// by their canonical text]}. Throws JsonTypeError
// "Unsupported JSON value type: <type>" for anything else.
nlohmann::ordered_json _json_shape(const nlohmann::ordered_json& value);
inline nlohmann::ordered_json json_shape(const nlohmann::ordered_json& value) {
  return _json_shape(value);
}

// The canonical shape text of `payload` and its SHA-256.
SchemaFingerprint fingerprint_payload(const nlohmann::ordered_json& payload);

// Connection settings applied before the schema script. The defaults change
// nothing (SQLite's own defaults apply).
struct StorageOptions {
  // PRAGMA page_size, in bytes (a power of two, 512..65536). Takes effect
  // only on a file that has no pages yet (a new or empty file); ignored by
  // SQLite for an existing database. For raw events of ~20 KB, 65536-byte
  // pages wrote about twice as fast as the default 4096 in our measurements,
  // for a file about 17% larger.
  std::optional<int> page_size_bytes;
  // PRAGMA cache_size = -N: the page cache of this connection holds at most
  // about N KiB; a large transaction spills to the WAL (or, under a rollback
  // journal, to the file) beyond it, so memory stays bounded by this setting
  // and not by the size of the file.
  std::optional<std::int64_t> cache_size_kib;
};

class RecorderStorage {
 public:
  // Opens (or creates) the database at `path`: creates missing parent
  // folders, opens the file waiting up to 5 seconds for locks, applies
  // `options`, runs SCHEMA_SQL, rewrites the schema_info row and commits.
  // Throws common::IoError when a folder cannot be created, DatabaseError
  // when SQLite fails; nothing stays open after a throw.
  explicit RecorderStorage(const std::filesystem::path& path, const StorageOptions& options = {});
  // Closes the writer if close() was not called; failures are swallowed
  // (call close() to see them).
  ~RecorderStorage();
  RecorderStorage(const RecorderStorage&) = delete;
  RecorderStorage& operator=(const RecorderStorage&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The writer's open connection. The owner may run its own statements on it
  // (writes join the open transaction); valid until close().
  Connection& connection() { return connection_; }

  // Commits pending writes, then closes the connection. When the commit
  // fails the connection is closed all the same (the pending writes are
  // lost) and the commit's DatabaseError is thrown. The writer must not be
  // used afterwards; a second close() does nothing.
  void close();
  // Commits pending writes (nothing when none are pending).
  void commit();
  bool is_open() const { return connection_.is_open(); }

  // Inserts a session in status "recording" and commits; returns its id.
  // `config` and `subscriptions` are stored as sorted, compact, ASCII-escaped
  // JSON text. Caches nothing when the insert fails.
  std::int64_t create_session(std::string_view started_at, std::string_view websocket_url,
                              double sample_hz, std::optional<std::string_view> label,
                              const nlohmann::ordered_json& config,
                              const nlohmann::ordered_json& subscriptions);

  // Sets ended_at, status and internal_drop_count, counts the session's raw
  // events and samples into raw_event_count and sample_count (one UPDATE),
  // and commits. The status is not checked; an unknown id updates nothing.
  void finish_session(std::int64_t session_id, std::string_view ended_at, std::string_view status,
                      std::int64_t internal_drop_count = 0);

  // Writes all three columns (a null clears one). Not committed.
  void set_sauce_version(std::int64_t session_id, std::optional<std::string_view> version,
                         std::optional<std::string_view> source,
                         std::optional<std::string_view> error = std::nullopt);

  // Inserts a protocol_metadata row; returns its id. Not committed.
  std::int64_t store_protocol_metadata(std::int64_t session_id, std::string_view captured_at,
                                       std::string_view kind,
                                       std::optional<std::string_view> url = std::nullopt,
                                       std::optional<std::int64_t> http_status = std::nullopt,
                                       std::optional<std::string_view> content_type = std::nullopt,
                                       std::optional<std::string_view> raw_text = std::nullopt,
                                       std::optional<std::string_view> error = std::nullopt);

  // Stores one received message; returns the raw event id. Not committed.
  //
  // sequence_no is the session's next number: the first call per session and
  // writer reads the stored maximum (0 when none), later calls count on from
  // the cache. The number is taken before the insert, so a failed insert
  // leaves a gap. When `event` is set and `schema_payload` is not nullptr (a
  // JSON null counts as a payload), the payload's shape is counted in
  // event_schemas under (session, source or "stats" when source is null or
  // empty, event, fingerprint); the raw event row is written first.
  //
  // Fast path: texts are bound without copying and one prepared statement is
  // reused, so a call without payload allocates nothing on the heap.
  std::int64_t store_raw_event(std::int64_t session_id, std::string_view received_at,
                               std::int64_t monotonic_ns, std::string_view transport,
                               std::string_view raw_text,
                               std::optional<std::string_view> source = std::nullopt,
                               std::optional<std::string_view> event = std::nullopt,
                               std::optional<std::string_view> subscription_id = std::nullopt,
                               std::optional<std::string_view> message_type = std::nullopt,
                               std::optional<bool> success = std::nullopt,
                               std::optional<std::string_view> parse_error = std::nullopt,
                               const nlohmann::ordered_json* schema_payload = nullptr);

  // Inserts a connection_events row; returns its id. Not committed.
  std::int64_t record_connection_event(
      std::int64_t session_id, std::string_view occurred_at, std::string_view kind,
      std::optional<std::int64_t> attempt = std::nullopt,
      std::optional<std::string_view> detail = std::nullopt,
      std::optional<std::string_view> gap_started_at = std::nullopt,
      std::optional<std::string_view> gap_ended_at = std::nullopt);

  // Inserts the rider or merges it into the stored row: first_seen_at stays,
  // last_seen_at always takes the new value, name / weight / profile take the
  // new value when it is not null, and profile_source_timestamp (observed_at)
  // follows the profile. The profile is stored as sorted, compact UTF-8 JSON.
  // Not committed.
  void upsert_rider(std::int64_t session_id, const Rider& rider, std::string_view observed_at);
  // As above with the profile given as a parsed value (used instead of
  // rider.raw_profile), written without converting it first; integers of any
  // size keep their exact text.
  void upsert_rider(std::int64_t session_id, const Rider& rider, std::string_view observed_at,
                    const common::JsonRef& raw_profile);

  // Inserts the sample, or replaces every non-key column of the stored one
  // when the new state_source_timestamp is >= the stored one (as text);
  // otherwise leaves it untouched. Not committed.
  void upsert_sample(const RaceSample& sample);

  // Updates the nine context columns of exactly the sample of this bucket;
  // each null argument keeps the stored value. No sample: nothing happens.
  // Not committed.
  void update_sample_context(
      std::int64_t session_id, std::int64_t rider_id, std::string_view bucket_timestamp,
      std::optional<double> gap_seconds, std::optional<double> gap_distance_m,
      std::optional<std::string_view> gap_source_timestamp, std::optional<std::int64_t> gap_age_ms,
      std::optional<std::string_view> group_source_timestamp,
      std::optional<std::int64_t> group_age_ms, std::optional<std::int64_t> group_index,
      std::optional<std::int64_t> event_position, std::optional<std::int64_t> event_subgroup_id);

 private:
  Statement& statement(Statement& slot, std::string_view sql);
  void upsert_rider_text(std::int64_t session_id, const Rider& rider, std::string_view observed_at,
                         const std::string* profile_text);

  std::filesystem::path path_;
  Connection connection_;
  // Last sequence_no handed out per session by this writer.
  std::unordered_map<std::int64_t, std::int64_t> _sequence_by_session;

  Statement insert_session_;
  Statement finish_session_;
  Statement set_sauce_version_;
  Statement insert_metadata_;
  Statement max_sequence_;
  Statement insert_raw_event_;
  Statement upsert_schema_;
  Statement insert_connection_event_;
  Statement upsert_rider_;
  Statement upsert_sample_;
  Statement update_context_;
};

}  // namespace vantor::recording
