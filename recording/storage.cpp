/*
 * Writes a recording into an SQLite database: sessions, raw messages, the shapes of their
 * payloads, connection events, riders and time-bucketed samples. The storing methods bind their
 * arguments to prepared statements that are made on first use, kept in members and reset when the
 * method's scope ends. Writes collect in one implicit transaction; create_session and
 * finish_session commit it themselves, the other storing methods leave that to commit() or
 * close(). Raw events draw their numbers from a per-session counter held in memory, and their row
 * ids link the schema rows to an example. Samples are first written by upsert_sample and may then
 * be completed by update_sample_context.
 */
#include "recording/storage.h"

#include "common/files.h"

#include "common/errors.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/sha256.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vantor::recording {

namespace {

// The # operator does not expand its argument, so a second macro is needed: VANTOR_STR(__GNUC__)
// first becomes VANTOR_STR2(13), then "13". With one macro the result would be the text
// "__GNUC__".
#define VANTOR_STR2(x) #x
#define VANTOR_STR(x) VANTOR_STR2(x)

#if defined(__clang__)
// Clang is tested first because it usually defines __GNUC__ too and would otherwise be reported as
// gcc.
constexpr std::string_view kRuntimeVersion = "clang " VANTOR_STR(__clang_major__) "." VANTOR_STR(
    __clang_minor__) "." VANTOR_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view kRuntimeVersion =
    "gcc " VANTOR_STR(__GNUC__) "." VANTOR_STR(__GNUC_MINOR__) "." VANTOR_STR(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_FULL_VER)
// The version parts are packed into one number here and need arithmetic, which stringizing cannot
// do, so runtime_version() builds the text at run time.
#define VANTOR_MSVC_RUNTIME 1
#else
// Stringizing keeps the literal's suffix, so the text looks like "c++ 202002L".
constexpr std::string_view kRuntimeVersion = "c++ " VANTOR_STR(__cplusplus);
#endif

// The status is the literal 'recording' until kFinishSession replaces it, so a session that was
// never finished can be told from its row.
constexpr std::string_view kInsertSession =
    "INSERT INTO recording_sessions (started_at, label, websocket_url, sample_hz, status,"
    " recorder_version, python_version, recording_format_version, adapter_protocol_revision,"
    " verified_upstream_commit, config_json, subscriptions_json)"
    " VALUES (?1, ?2, ?3, ?4, 'recording', ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The counts are taken from the tables inside the UPDATE itself, so they include rows this
// connection has written but not yet committed. ?4 appears three times and is bound once.
constexpr std::string_view kFinishSession =
    "UPDATE recording_sessions SET ended_at = ?1, status = ?2, internal_drop_count = ?3,"
    " raw_event_count = (SELECT COUNT(*) FROM raw_events WHERE session_id = ?4),"
    " sample_count = (SELECT COUNT(*) FROM race_samples WHERE session_id = ?4)"
    " WHERE id = ?4";

// There is no COALESCE here, unlike in kUpdateContext: an absent value overwrites the stored one
// with NULL.
constexpr std::string_view kSetSauceVersion =
    "UPDATE recording_sessions SET sauce_version = ?1, sauce_version_source = ?2,"
    " metadata_error = ?3 WHERE id = ?4";

constexpr std::string_view kInsertMetadata =
    "INSERT INTO protocol_metadata (session_id, captured_at, kind, url, http_status,"
    " content_type, raw_text, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// MAX over no rows is NULL; turning it into 0 makes the first event of a session number 1.
constexpr std::string_view kMaxSequence =
    "SELECT COALESCE(MAX(sequence_no), 0) FROM raw_events WHERE session_id = ?1";

constexpr std::string_view kInsertRawEvent =
    "INSERT INTO raw_events (session_id, sequence_no, received_at, monotonic_ns, transport,"
    " source, event, subscription_id, message_type, success, raw_text, parse_error)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// The first sighting inserts a row with count 1 and ?6 as both first and last time. Later
// sightings move last_seen_at and add 1, while first_seen_at and the example event stay those of
// the first. SQLite accepts the ON CONFLICT target only if the table has a unique index or key on
// exactly these four columns.
constexpr std::string_view kUpsertSchema =
    "INSERT INTO event_schemas (session_id, source, event, fingerprint, canonical_shape_json,"
    " first_seen_at, last_seen_at, observation_count, example_raw_event_id)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1, ?7)"
    " ON CONFLICT(session_id, source, event, fingerprint) DO UPDATE SET"
    " last_seen_at = excluded.last_seen_at,"
    " observation_count = event_schemas.observation_count + 1";

constexpr std::string_view kInsertConnectionEvent =
    "INSERT INTO connection_events (session_id, occurred_at, kind, attempt, detail,"
    " gap_started_at, gap_ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// On a repeat, a NULL name, weight or profile leaves the stored value alone and first_seen_at is
// not touched. The profile's timestamp changes only together with the profile, so the pair keeps
// describing the same observation.
constexpr std::string_view kUpsertRider =
    "INSERT INTO riders (session_id, rider_id, first_seen_at, last_seen_at, name, weight_kg,"
    " raw_profile_json, profile_source_timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
    " ON CONFLICT(session_id, rider_id) DO UPDATE SET"
    " last_seen_at = excluded.last_seen_at,"
    " name = COALESCE(excluded.name, riders.name),"
    " weight_kg = COALESCE(excluded.weight_kg, riders.weight_kg),"
    " raw_profile_json = COALESCE(excluded.raw_profile_json, riders.raw_profile_json),"
    " profile_source_timestamp = CASE WHEN excluded.raw_profile_json IS NOT NULL"
    " THEN excluded.profile_source_timestamp ELSE riders.profile_source_timestamp END";

// The race_samples columns a RaceSample carries, in field order.
constexpr const char* kSampleColumns[] = {
    "session_id",
    "rider_id",
    "bucket_timestamp",
    "state_source_timestamp",
    "state_age_ms",
    "raw_event_id",
    "world_time_ms",
    "power_w",
    "heart_rate_bpm",
    "speed_kph",
    "distance_m",
    "event_distance_m",
    "route_distance_m",
    "altitude_m",
    "grade",
    "road_id",
    "road_time",
    "road_completion",
    "lane_position",
    "draft_w",
    "gap_seconds",
    "gap_distance_m",
    "gap_source_timestamp",
    "gap_age_ms",
    "group_source_timestamp",
    "group_age_ms",
    "group_index",
    "event_position",
    "event_subgroup_id",
};
// The key columns must stay the first three entries of the list: upsert_sample_sql leaves exactly
// those out of the update, and they are its conflict target.
constexpr std::size_t kSampleKeyColumns = 3;  // session_id, rider_id, bucket_timestamp

// Generates the statement from kSampleColumns, so the names, placeholders and update list cannot
// drift apart. For i = 0 it adds "session_id" and "?1"; for i = 3 it adds
// "state_source_timestamp", "?4" and "state_source_timestamp = excluded.state_source_timestamp".
std::string upsert_sample_sql() {
  std::string columns;
  std::string values;
  std::string updates;
  std::size_t n = std::size(kSampleColumns);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) {
      columns += ", ";
      values += ", ";
    }
    columns += kSampleColumns[i];
    values += "?" + std::to_string(i + 1);
    if (i >= kSampleKeyColumns) {
      // This list needs its own comma test: its first entry comes at i = 3, when i is already
      // non-zero.
      if (!updates.empty()) updates += ", ";
      updates += std::string(kSampleColumns[i]) + " = excluded." + kSampleColumns[i];
    }
  }
  // A sample older than the stored one changes nothing and raises no error; one with an equal
  // timestamp still replaces it. The timestamps are bound as text, so the comparison counts on a
  // format whose text order is time order. The update has no COALESCE: an accepted sample also
  // overwrites the gap and group columns, with NULL where it has no value.
  return "INSERT INTO race_samples (" + columns + ") VALUES (" + values +
         ") ON CONFLICT(session_id, rider_id, bucket_timestamp) DO UPDATE SET " + updates +
         " WHERE excluded.state_source_timestamp >= race_samples.state_source_timestamp";
}

// An absent argument keeps the column as it is, so this statement can fill or replace a value but
// cannot set one back to NULL.
constexpr std::string_view kUpdateContext =
    "UPDATE race_samples SET"
    " gap_seconds = COALESCE(?1, gap_seconds),"
    " gap_distance_m = COALESCE(?2, gap_distance_m),"
    " gap_source_timestamp = COALESCE(?3, gap_source_timestamp),"
    " gap_age_ms = COALESCE(?4, gap_age_ms),"
    " group_source_timestamp = COALESCE(?5, group_source_timestamp),"
    " group_age_ms = COALESCE(?6, group_age_ms),"
    " group_index = COALESCE(?7, group_index),"
    " event_position = COALESCE(?8, event_position),"
    " event_subgroup_id = COALESCE(?9, event_subgroup_id)"
    " WHERE session_id = ?10 AND rider_id = ?11 AND bucket_timestamp = ?12";

// The view points into the argument's own string, so it must be used while that optional lives;
// binding copies the text at once.
template <typename T>
std::optional<std::string_view> view(const std::optional<T>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// An empty string counts as absent. The result refers to one of the two arguments and owns
// nothing.
std::string_view non_empty_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? std::string_view(*value) : fallback;
}

}  // namespace

#ifdef VANTOR_MSVC_RUNTIME
// 194435211 gives 194435211 / 10000000 = 19, 1944 % 100 = 44 and a remainder of 35211, hence "msvc
// 19.44.35211". The string is a function-local static, so it is built once and the returned view
// stays valid after the call.
std::string_view runtime_version() noexcept {
  // _MSC_FULL_VER is VVvvBBBBB: major, minor, build.
  static const std::string text = "msvc " + std::to_string(_MSC_FULL_VER / 10000000) + "." +
                                  std::to_string(_MSC_FULL_VER / 100000 % 100) + "." +
                                  std::to_string(_MSC_FULL_VER % 100000);
  return text;
}
#else
std::string_view runtime_version() noexcept { return kRuntimeVersion; }
#endif

// ---------------------------------------------------------------------------
// Shapes

nlohmann::ordered_json _json_shape(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  // Keeps the structure and drops the values. Scalars become a type name, while containers become
  // an object with the single key "object" or "array". For example {"a":[1,2.5,"x"],"b":null}
  // becomes {"object":{"a":{"array":["number","string"]},"b":"null"}}. The recursion goes as deep
  // as the payload is nested.
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return "boolean";
    // Integers and reals share one name, so a field that is 3 in one message and 3.5 in the next
    // does not produce two shapes.
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return "number";
    case T::binary:
      // An exact number (an integer beyond 64 bits, a real beyond double
      // range) is a number; any other binary value is not JSON.
      if (common::exact_number_text(value)) return "number";
      throw JsonTypeError("Unsupported JSON value type: " + std::string(value.type_name()));
    case T::string:
      return "string";
    case T::object: {
      // The member names are data and sit one level down, so a payload key called "array" cannot
      // be confused with the marker for an array.
      nlohmann::ordered_json members = nlohmann::ordered_json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        members[it.key()] = _json_shape(it.value());
      nlohmann::ordered_json shape = nlohmann::ordered_json::object();
      shape["object"] = std::move(members);
      return shape;
    }
    case T::array: {
      // Each item's shape is paired with its text, which serves as sort key and as test for
      // equality. [2,"a",1] yields number, string, number; after sorting and removing repeats,
      // number and string remain. Length and order of the array therefore leave no trace, and an
      // empty array gives {"array":[]}.
      std::vector<std::pair<std::string, nlohmann::ordered_json>> shapes;
      for (const auto& item : value) {
        nlohmann::ordered_json shape = _json_shape(item);
        std::string text = common::to_json_text(shape, common::json_form::kSortedUtf8);
        shapes.emplace_back(std::move(text), std::move(shape));
      }
      // Distinct shapes ordered by their canonical text (UTF-8 byte order is
      // code point order).
      std::sort(shapes.begin(), shapes.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      // std::unique drops only neighbouring repeats, so the sort has to come first.
      shapes.erase(std::unique(shapes.begin(), shapes.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   shapes.end());
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (auto& entry : shapes) items.push_back(std::move(entry.second));
      nlohmann::ordered_json shape = nlohmann::ordered_json::object();
      shape["array"] = std::move(items);
      return shape;
    }
    // The one type left is nlohmann's discarded value, which a parse that does not throw returns
    // for invalid input.
    default:
      throw JsonTypeError("Unsupported JSON value type: " + std::string(value.type_name()));
  }
}

// The hash is taken over the shape's text and not over the payload, so {"w":200} and {"w":310}
// share one fingerprint. A change to the shape rules or to the text form changes the fingerprints,
// and new rows would no longer match those already stored.
SchemaFingerprint fingerprint_payload(const nlohmann::ordered_json& payload) {
  SchemaFingerprint result;
  result.canonical_shape_json =
      common::to_json_text(_json_shape(payload), common::json_form::kSortedUtf8);
  result.fingerprint = common::sha256_hex(result.canonical_shape_json);
  return result;
}

// ---------------------------------------------------------------------------
// RecorderStorage

namespace {

// A free function because connection_ is set in the initialiser list, where the folder must exist
// before SQLite opens the file.
Connection open_writer_connection(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent; there is nothing to create then, and create_directories
  // would be given an empty path.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // A folder that already exists is not an error here. A real failure reads, on Linux, like
    // "[Errno 13] Permission denied: '/data'".
    if (ec) {
      throw common::IoError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                                common::path_text(parent) + "'",
                            ec);
    }
  }
  return Connection(sqlite_path_text(path), OpenMode::kReadWriteCreate);
}

}  // namespace

RecorderStorage::RecorderStorage(const std::filesystem::path& path, const StorageOptions& options)
    : path_(path), connection_(open_writer_connection(path)) {
  connection_.set_busy_timeout(5000);
  connection_.set_implicit_transactions(true);
  if (options.page_size_bytes) {
    connection_.exec("PRAGMA page_size = " + std::to_string(*options.page_size_bytes));
  }
  if (options.cache_size_kib) {
    // SQLite reads a positive cache_size as pages and a negative one as KiB, hence the minus sign:
    // 2048 becomes -2048, a cache of 2 MiB.
    connection_.exec("PRAGMA cache_size = " + std::to_string(-*options.cache_size_kib));
  }
  connection_.exec(SCHEMA_SQL);
  {
    // OR REPLACE lets an existing recording be opened again without a key conflict. As a prepared
    // write it opens an implicit transaction, unlike the exec calls above, so the commit below is
    // needed to store it.
    Statement info = connection_.prepare(
        "INSERT OR REPLACE INTO schema_info (key, value) VALUES ('recording_format_version', ?1)");
    std::string version = std::to_string(RECORDING_FORMAT_VERSION);
    info.bind(1, std::string_view(version));
    info.run();
  }
  connection_.commit();
}

RecorderStorage::~RecorderStorage() {
  try {
    close();
  } catch (...) {
    // A destructor cannot report; close() explicitly to see failures.
  }
}

void RecorderStorage::close() {
  // Makes a second close harmless, including the one the destructor makes after an explicit
  // close().
  if (!connection_.is_open()) return;
  // The cached statements go first, because a live Statement would keep SQLite's handle, and with
  // it the file, open after the connection is closed. Assigning an empty Statement finalizes the
  // old one. A newly added statement member belongs in this list too.
  for (Statement* s :
       {&insert_session_, &finish_session_, &set_sauce_version_, &insert_metadata_, &max_sequence_,
        &insert_raw_event_, &upsert_schema_, &insert_connection_event_, &upsert_rider_,
        &upsert_sample_, &update_context_}) {
    *s = Statement();
  }
  try {
    // Writes still pending are stored here, so a caller need not commit() before closing.
    connection_.commit();
  } catch (...) {
    // The connection is closed even when the commit fails. An error from this close is dropped
    // inside its own handler, so the throw below passes on the commit's error, which is the one
    // that tells of lost writes.
    try {
      connection_.close();
    } catch (...) {
    }
    throw;
  }
  connection_.close();
}

void RecorderStorage::commit() { connection_.commit(); }

// The SQL text matters only the first time; once the slot is valid it is ignored. A slot must
// therefore be used with one and the same text throughout.
Statement& RecorderStorage::statement(Statement& slot, std::string_view sql) {
  if (!slot.valid()) slot = connection_.prepare(sql);
  return slot;
}

std::int64_t RecorderStorage::create_session(std::string_view started_at,
                                             std::string_view websocket_url, double sample_hz,
                                             std::optional<std::string_view> label,
                                             const nlohmann::ordered_json& config,
                                             const nlohmann::ordered_json& subscriptions) {
  // Both texts are made before the statement is touched, so a failure to serialize leaves no
  // half-bound insert behind.
  const std::string config_json = common::to_json_text(config, common::json_form::kSortedAscii);
  const std::string subscriptions_json =
      common::to_json_text(subscriptions, common::json_form::kSortedAscii);
  Statement& s = statement(insert_session_, kInsertSession);
  std::int64_t session_id;
  {
    // The inner block ends before commit(), so the insert is already reset when COMMIT runs.
    Statement::ResetGuard reset(s);
    s.bind(1, started_at);
    s.bind(2, label);
    s.bind(3, websocket_url);
    s.bind(4, sample_hz);
    s.bind(5, RECORDER_VERSION);
    // The column is named python_version, but it receives the compiler text of runtime_version().
    s.bind(6, runtime_version());
    s.bind(7, static_cast<std::int64_t>(RECORDING_FORMAT_VERSION));
    s.bind(8, ADAPTER_PROTOCOL_REVISION);
    s.bind(9, SAUCE_UPSTREAM_COMMIT);
    s.bind(10, std::string_view(config_json));
    s.bind(11, std::string_view(subscriptions_json));
    s.step();
    // The row id must be read before another insert on this connection replaces it.
    session_id = connection_.last_insert_rowid();
  }
  // A new session has no events, so store_raw_event can start from 0 without asking the database;
  // its first event gets number 1.
  _sequence_by_session[session_id] = 0;
  // Stores the session at once, so it survives a crash before the first later commit. Other writes
  // pending on the connection are committed with it.
  connection_.commit();
  return session_id;
}

void RecorderStorage::finish_session(std::int64_t session_id, std::string_view ended_at,
                                     std::string_view status, std::int64_t internal_drop_count) {
  Statement& s = statement(finish_session_, kFinishSession);
  {
    Statement::ResetGuard reset(s);
    s.bind(1, ended_at);
    s.bind(2, status);
    // An id that matches no session updates no row and raises no error.
    s.bind(3, internal_drop_count);
    s.bind(4, session_id);
    s.step();
  }
  // The final status and the events and samples it counts become durable in the same commit.
  connection_.commit();
}

void RecorderStorage::set_sauce_version(std::int64_t session_id,
                                        std::optional<std::string_view> version,
                                        std::optional<std::string_view> source,
                                        std::optional<std::string_view> error) {
  Statement& s = statement(set_sauce_version_, kSetSauceVersion);
  Statement::ResetGuard reset(s);
  s.bind(1, version);
  s.bind(2, source);
  s.bind(3, error);
  s.bind(4, session_id);
  s.step();
}

std::int64_t RecorderStorage::store_protocol_metadata(
    std::int64_t session_id, std::string_view captured_at, std::string_view kind,
    std::optional<std::string_view> url, std::optional<std::int64_t> http_status,
    std::optional<std::string_view> content_type, std::optional<std::string_view> raw_text,
    std::optional<std::string_view> error) {
  Statement& s = statement(insert_metadata_, kInsertMetadata);
  Statement::ResetGuard reset(s);
  s.bind(1, session_id);
  s.bind(2, captured_at);
  s.bind(3, kind);
  s.bind(4, url);
  s.bind(5, http_status);
  s.bind(6, content_type);
  s.bind(7, raw_text);
  s.bind(8, error);
  s.step();
  return connection_.last_insert_rowid();
}

std::int64_t RecorderStorage::store_raw_event(
    std::int64_t session_id, std::string_view received_at, std::int64_t monotonic_ns,
    std::string_view transport, std::string_view raw_text, std::optional<std::string_view> source,
    std::optional<std::string_view> event, std::optional<std::string_view> subscription_id,
    std::optional<std::string_view> message_type, std::optional<bool> success,
    std::optional<std::string_view> parse_error, const nlohmann::ordered_json* schema_payload) {
  // The cache is empty for a session this object did not create, for example after reopening a
  // file. The counter then continues from the stored maximum: with 41 as the last number, the next
  // event gets 42. Later calls skip the query.
  auto cached = _sequence_by_session.find(session_id);
  if (cached == _sequence_by_session.end()) {
    Statement& q = statement(max_sequence_, kMaxSequence);
    // Resets the query when the block ends, so no unfinished read stays open behind the inserts.
    Statement::ResetGuard reset(q);
    q.bind(1, session_id);
    std::int64_t last = q.step() ? q.column_int64(0) : 0;
    cached = _sequence_by_session.emplace(session_id, last).first;
  }
  // The number is taken before the insert: a failed insert leaves a gap.
  const std::int64_t sequence_no = ++cached->second;

  std::int64_t raw_event_id;
  {
    Statement& s = statement(insert_raw_event_, kInsertRawEvent);
    Statement::ResetGuard reset(s);
    s.bind(1, session_id);
    s.bind(2, sequence_no);
    s.bind(3, received_at);
    s.bind(4, monotonic_ns);
    s.bind(5, transport);
    s.bind(6, source);
    s.bind(7, event);
    s.bind(8, subscription_id);
    s.bind(9, message_type);
    // Stored as 1, 0 or NULL, so an absent result stays distinct from a false one.
    if (success) {
      s.bind(10, std::int64_t{*success ? 1 : 0});
    } else {
      s.bind_null(10);
    }
    s.bind(11, raw_text);
    s.bind(12, parse_error);
    s.step();
    // Taken before the schema upsert, which may insert a row of its own and change
    // last_insert_rowid(). The same id is stored as that shape's example and returned to the
    // caller.
    raw_event_id = connection_.last_insert_rowid();
  }

  // Without an event name or a payload no schema row is written. A payload that is JSON null does
  // count and has the shape "null". The raw event is inserted first, so it stays in the open
  // transaction even if computing the shape throws.
  if (event && schema_payload) {
    const SchemaFingerprint shape = fingerprint_payload(*schema_payload);
    // A missing or empty source is filed as "stats" for the schema only; raw_events keeps the
    // source as it was given.
    const std::string_view schema_source = source && !source->empty() ? *source : "stats";
    Statement& s = statement(upsert_schema_, kUpsertSchema);
    Statement::ResetGuard reset(s);
    s.bind(1, session_id);
    s.bind(2, schema_source);
    s.bind(3, *event);
    s.bind(4, std::string_view(shape.fingerprint));
    s.bind(5, std::string_view(shape.canonical_shape_json));
    s.bind(6, received_at);
    s.bind(7, raw_event_id);
    s.step();
  }
  return raw_event_id;
}

std::int64_t RecorderStorage::record_connection_event(
    std::int64_t session_id, std::string_view occurred_at, std::string_view kind,
    std::optional<std::int64_t> attempt, std::optional<std::string_view> detail,
    std::optional<std::string_view> gap_started_at, std::optional<std::string_view> gap_ended_at) {
  Statement& s = statement(insert_connection_event_, kInsertConnectionEvent);
  Statement::ResetGuard reset(s);
  // The numbers follow the placeholders of kInsertConnectionEvent, so a change to the column list
  // has to be made in both places. Absent optionals are stored as NULL.
  s.bind(1, session_id);
  s.bind(2, occurred_at);
  s.bind(3, kind);
  s.bind(4, attempt);
  s.bind(5, detail);
  s.bind(6, gap_started_at);
  s.bind(7, gap_ended_at);
  s.step();
  return connection_.last_insert_rowid();
}

void RecorderStorage::upsert_rider(std::int64_t session_id, const Rider& rider,
                                   std::string_view observed_at) {
  if (rider.raw_profile) {
    const std::string text =
        common::to_json_text(*rider.raw_profile, common::json_form::kSortedUtf8);
    // The text is a local whose address is passed down; it outlives the call, and the bind copies
    // it.
    upsert_rider_text(session_id, rider, observed_at, &text);
  } else {
    upsert_rider_text(session_id, rider, observed_at, nullptr);
  }
}

// Takes the profile from the argument and ignores rider.raw_profile, so a caller holding a JsonRef
// need not first put the profile into the Rider.
void RecorderStorage::upsert_rider(std::int64_t session_id, const Rider& rider,
                                   std::string_view observed_at,
                                   const common::JsonRef& raw_profile) {
  const std::string text = common::to_json_text(raw_profile, common::json_form::kSortedUtf8);
  upsert_rider_text(session_id, rider, observed_at, &text);
}

// A null profile_text means that nothing new is known about the profile: for a known rider the
// stored profile and its timestamp stay as they are.
void RecorderStorage::upsert_rider_text(std::int64_t session_id, const Rider& rider,
                                        std::string_view observed_at,
                                        const std::string* profile_text) {
  Statement& s = statement(upsert_rider_, kUpsertRider);
  Statement::ResetGuard reset(s);
  s.bind(1, session_id);
  s.bind(2, rider.rider_id);
  // Used only when the rider is new; on a repeat the upsert leaves first_seen_at alone.
  s.bind(3, non_empty_or(rider.first_seen_at, observed_at));
  s.bind(4, non_empty_or(rider.last_seen_at, observed_at));
  // An absent name keeps the stored one, but a name that is present and empty replaces it, since
  // empty text is not NULL.
  s.bind(5, view(rider.name));
  s.bind(6, rider.weight_kg);
  if (profile_text) {
    s.bind(7, std::string_view(*profile_text));
    // The profile is dated by the observation itself, even when the rider carries its own
    // last_seen_at.
    s.bind(8, observed_at);
  } else {
    s.bind_null(7);
    s.bind_null(8);
  }
  s.step();
}

void RecorderStorage::upsert_sample(const RaceSample& sample) {
  // Does not go through statement(), because its SQL argument would be built anew for every
  // sample; here the text is generated once.
  if (!upsert_sample_.valid()) upsert_sample_ = connection_.prepare(upsert_sample_sql());
  Statement& s = upsert_sample_;
  Statement::ResetGuard reset(s);
  // The binds must follow kSampleColumns entry by entry, 29 in all. A new column goes at the same
  // position in both: SQLite would accept swapped values of similar type without complaint, and a
  // forgotten last bind would be stored as NULL.
  int i = 1;
  s.bind(i++, sample.session_id);
  s.bind(i++, sample.rider_id);
  s.bind(i++, std::string_view(sample.bucket_timestamp));
  s.bind(i++, std::string_view(sample.state_source_timestamp));
  s.bind(i++, sample.state_age_ms);
  s.bind(i++, sample.raw_event_id);
  s.bind(i++, sample.world_time_ms);
  s.bind(i++, sample.power_w);
  s.bind(i++, sample.heart_rate_bpm);
  s.bind(i++, sample.speed_kph);
  s.bind(i++, sample.distance_m);
  s.bind(i++, sample.event_distance_m);
  s.bind(i++, sample.route_distance_m);
  s.bind(i++, sample.altitude_m);
  s.bind(i++, sample.grade);
  s.bind(i++, sample.road_id);
  s.bind(i++, sample.road_time);
  s.bind(i++, sample.road_completion);
  s.bind(i++, sample.lane_position);
  s.bind(i++, sample.draft_w);
  s.bind(i++, sample.gap_seconds);
  s.bind(i++, sample.gap_distance_m);
  s.bind(i++, view(sample.gap_source_timestamp));
  s.bind(i++, sample.gap_age_ms);
  s.bind(i++, view(sample.group_source_timestamp));
  s.bind(i++, sample.group_age_ms);
  s.bind(i++, sample.group_index);
  s.bind(i++, sample.event_position);
  s.bind(i++, sample.event_subgroup_id);
  s.step();
}

// Completes a sample that upsert_sample has already written. If no row has this session, rider and
// bucket, nothing is changed and no error is raised, so the sample has to come first.
void RecorderStorage::update_sample_context(
    std::int64_t session_id, std::int64_t rider_id, std::string_view bucket_timestamp,
    std::optional<double> gap_seconds, std::optional<double> gap_distance_m,
    std::optional<std::string_view> gap_source_timestamp, std::optional<std::int64_t> gap_age_ms,
    std::optional<std::string_view> group_source_timestamp,
    std::optional<std::int64_t> group_age_ms, std::optional<std::int64_t> group_index,
    std::optional<std::int64_t> event_position, std::optional<std::int64_t> event_subgroup_id) {
  Statement& s = statement(update_context_, kUpdateContext);
  Statement::ResetGuard reset(s);
  s.bind(1, gap_seconds);
  s.bind(2, gap_distance_m);
  s.bind(3, gap_source_timestamp);
  s.bind(4, gap_age_ms);
  s.bind(5, group_source_timestamp);
  s.bind(6, group_age_ms);
  s.bind(7, group_index);
  s.bind(8, event_position);
  s.bind(9, event_subgroup_id);
  // The key follows the nine values, as ?10 to ?12, because the WHERE clause comes last in the
  // statement.
  s.bind(10, session_id);
  s.bind(11, rider_id);
  s.bind(12, bucket_timestamp);
  s.step();
}

}  // namespace vantor::recording
