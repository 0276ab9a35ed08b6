/*
 * Runs the recording writer on real SQLite files in the fixture's folder and compares what it
 * stores, commits and refuses with literal expected values. Most cases construct a writer, create
 * a session, store rows under the returned id, commit, and then read back through a second
 * connection, which shows only what has been committed. Checks that need the writer's own view,
 * such as connection settings or an open transaction, go through its connection() instead. The
 * order of calls follows the foreign keys: a session comes before its events, and a raw event
 * before the samples and shape rows that refer to it. The last cases need no database and check
 * the shape text and its hash directly.
 */
#include "recording/storage.h"

#include "common/errors.h"
#include "common/json_doc.h"
#include "common/sha256.h"
#include "recording/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace vantor::recording {
namespace {

using common::DatabaseError;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The helpers separate two views of one database. A query on storage.connection() also sees the
// writer's pending rows, while committed_row and committed_value see the last commit. Under WAL
// such a second reader is not blocked by the writer's open transaction, so a test may look at the
// file in the middle of a batch.
class StorageTest : public testing::TempDirTest {
 protected:
  fs::path db_path() const { return dir_ / "recording.sqlite3"; }

  // A second connection that sees only committed data.
  Connection inspector() const {
    // A new connection is opened for each call, so no read snapshot from an earlier query can hide
    // a later commit. It runs none of the schema script, which lets a test look at a file without
    // repairing it.
    return Connection(sqlite_path_text(db_path()), OpenMode::kReadWrite);
  }

  // The first row of `sql` on a second connection.
  Row committed_row(const std::string& sql) const {
    // A query without a row is recorded as a non-fatal failure and yields an empty Row, so the
    // test goes on and the failure message names the SQL.
    Connection c = inspector();
    auto row = c.query_row(sql);
    if (!row) ADD_FAILURE() << "no row for " << sql;
    return row ? *row : Row();
  }
  // The temporary connection lives until the end of this return statement, so no second connection
  // is left open when the test continues.
  Value committed_value(const std::string& sql) const { return inspector().query_value(sql); }

  // The three helpers build Values of an exact kind, since a comparison distinguishes kinds as
  // well as contents. The stored format version, for example, is text("1") in schema_info but
  // integer(1) in user_version.
  static Value text(const char* s) { return Value(std::string(s)); }
  static Value integer(std::int64_t i) { return Value(i); }
  static Value null() { return Value(); }
};

// ---------------------------------------------------------------------------
// Schema

// "name TYPE [nn] [pk<n>] [=default]" for every column, in declaration order.
std::vector<std::string> columns_of(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  Statement s = c.prepare("PRAGMA table_info(" + table + ")");
  while (s.step()) {
    std::string col = std::string(s.column_text("name")) + " " + std::string(s.column_text("type"));
    if (s.column_int64("notnull")) col += " nn";
    // SQLite reports 0 for a column outside the primary key and otherwise its position in the key,
    // counted from 1. In riders, session_id gives "pk1" and rider_id gives "pk2".
    if (s.column_int64("pk")) col += " pk" + std::to_string(s.column_int64("pk"));
    // A column without a default has a NULL here, not an empty text. A declared default comes back
    // as its SQL text, so DEFAULT 0 is written as "=0".
    if (!s.is_null("dflt_value")) col += " =" + std::string(s.column_text("dflt_value"));
    out.push_back(col);
  }
  return out;
}

// Pins the format that readers of recordings rely on. A changed column, type, order or index fails
// here, and such a change has to be weighed against existing files, because the script creates
// only what does not exist and so does not alter a table that is already there.
TEST_F(StorageTest, SchemaHasTheTablesColumnsAndIndexesInOrder) {
  RecorderStorage storage(db_path());
  Connection& c = storage.connection();

  std::vector<std::string> objects;
  // The rowid order of sqlite_master is the order of creation on a new file. The filter drops only
  // the indexes SQLite makes for UNIQUE and PRIMARY KEY constraints. An AUTOINCREMENT column would
  // add a sqlite_sequence table to this list and fail the comparison.
  Statement master = c.prepare(
      "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master"
      " WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY rowid");
  while (master.step()) objects.emplace_back(master.column_text(0));
  EXPECT_THAT(objects,
              ::testing::ElementsAre(
                  "table schema_info schema_info", "table recording_sessions recording_sessions",
                  "table protocol_metadata protocol_metadata", "table raw_events raw_events",
                  "table event_schemas event_schemas", "table connection_events connection_events",
                  "table riders riders", "table race_samples race_samples",
                  "index idx_raw_events_session_event raw_events",
                  "index idx_samples_session_time race_samples",
                  "index idx_samples_session_rider race_samples",
                  "index idx_connections_session_time connection_events"));

  // The key column carries no "nn" because in SQLite a TEXT PRIMARY KEY does not imply NOT NULL.
  // The id columns of the other tables lack it too, since SQLite reports the flag only where NOT
  // NULL is written out.
  EXPECT_THAT(columns_of(c, "schema_info"),
              ::testing::ElementsAre("key TEXT pk1", "value TEXT nn"));
  EXPECT_THAT(columns_of(c, "recording_sessions"),
              ::testing::ElementsAre(
                  "id INTEGER pk1", "started_at TEXT nn", "ended_at TEXT", "label TEXT",
                  "websocket_url TEXT nn", "sample_hz REAL nn", "status TEXT nn",
                  "recorder_version TEXT nn", "python_version TEXT nn",
                  "recording_format_version INTEGER nn", "adapter_protocol_revision TEXT nn",
                  "verified_upstream_commit TEXT nn", "config_json TEXT nn",
                  "subscriptions_json TEXT nn", "sauce_version TEXT", "sauce_version_source TEXT",
                  "metadata_error TEXT", "raw_event_count INTEGER nn =0",
                  "sample_count INTEGER nn =0", "internal_drop_count INTEGER nn =0"));
  EXPECT_THAT(
      columns_of(c, "protocol_metadata"),
      ::testing::ElementsAre("id INTEGER pk1", "session_id INTEGER nn", "captured_at TEXT nn",
                             "kind TEXT nn", "url TEXT", "http_status INTEGER", "content_type TEXT",
                             "raw_text TEXT", "error TEXT"));
  EXPECT_THAT(columns_of(c, "raw_events"),
              ::testing::ElementsAre("id INTEGER pk1", "session_id INTEGER nn",
                                     "sequence_no INTEGER nn", "received_at TEXT nn",
                                     "monotonic_ns INTEGER nn", "transport TEXT nn", "source TEXT",
                                     "event TEXT", "subscription_id TEXT", "message_type TEXT",
                                     "success INTEGER", "raw_text TEXT nn", "parse_error TEXT"));
  // example_raw_event_id may not be null, so a shape row can be written only once its raw event
  // has an id. This is why store_raw_event inserts the event first.
  EXPECT_THAT(
      columns_of(c, "event_schemas"),
      ::testing::ElementsAre("id INTEGER pk1", "session_id INTEGER nn", "source TEXT nn",
                             "event TEXT nn", "fingerprint TEXT nn", "canonical_shape_json TEXT nn",
                             "first_seen_at TEXT nn", "last_seen_at TEXT nn",
                             "observation_count INTEGER nn", "example_raw_event_id INTEGER nn"));
  EXPECT_THAT(columns_of(c, "connection_events"),
              ::testing::ElementsAre("id INTEGER pk1", "session_id INTEGER nn",
                                     "occurred_at TEXT nn", "kind TEXT nn", "attempt INTEGER",
                                     "detail TEXT", "gap_started_at TEXT", "gap_ended_at TEXT"));
  EXPECT_THAT(columns_of(c, "riders"),
              ::testing::ElementsAre("session_id INTEGER nn pk1", "rider_id INTEGER nn pk2",
                                     "first_seen_at TEXT nn", "last_seen_at TEXT nn", "name TEXT",
                                     "weight_kg REAL", "raw_profile_json TEXT",
                                     "profile_source_timestamp TEXT"));
  // Only the key, the state and its raw event are required. Every measured or context value may be
  // NULL, which lets a sample say "not observed" without inventing a zero.
  EXPECT_THAT(
      columns_of(c, "race_samples"),
      ::testing::ElementsAre(
          "id INTEGER pk1", "session_id INTEGER nn", "rider_id INTEGER nn",
          "bucket_timestamp TEXT nn", "state_source_timestamp TEXT nn", "state_age_ms INTEGER nn",
          "raw_event_id INTEGER nn", "world_time_ms INTEGER", "power_w INTEGER",
          "heart_rate_bpm INTEGER", "speed_kph REAL", "distance_m REAL", "event_distance_m REAL",
          "route_distance_m REAL", "altitude_m REAL", "grade REAL", "road_id INTEGER",
          "road_time INTEGER", "road_completion INTEGER", "lane_position INTEGER",
          "draft_w INTEGER", "gap_seconds REAL", "gap_distance_m REAL", "gap_source_timestamp TEXT",
          "gap_age_ms INTEGER", "group_source_timestamp TEXT", "group_age_ms INTEGER",
          "group_index INTEGER", "event_position INTEGER", "event_subgroup_id INTEGER"));

  // Index columns, in order.
  auto index_columns = [&](const std::string& index) {
    std::string cols;
    Statement s = c.prepare("PRAGMA index_info(" + index + ")");
    while (s.step()) cols += (cols.empty() ? "" : ",") + std::string(s.column_text("name"));
    return cols;
  };
  EXPECT_EQ(index_columns("idx_raw_events_session_event"), "session_id,event,received_at");
  // The two sample indexes hold the same three columns in different orders. This one serves all
  // riders of a session over a time range, and the next one serves a single rider over time.
  // Neither order replaces the other.
  EXPECT_EQ(index_columns("idx_samples_session_time"), "session_id,bucket_timestamp,rider_id");
  EXPECT_EQ(index_columns("idx_samples_session_rider"), "session_id,rider_id,bucket_timestamp");
  EXPECT_EQ(index_columns("idx_connections_session_time"), "session_id,occurred_at");

  // The PRAGMAs of the script.
  EXPECT_EQ(c.query_value("PRAGMA journal_mode"), text("wal"));
  // synchronous, foreign_keys and busy_timeout belong to a connection and are not stored in the
  // file, so they must be read on the writer's own connection. journal_mode WAL and user_version
  // are kept in the file.
  EXPECT_EQ(c.query_value("PRAGMA synchronous"), integer(1));  // NORMAL
  EXPECT_EQ(c.query_value("PRAGMA foreign_keys"), integer(1));
  EXPECT_EQ(c.query_value("PRAGMA user_version"), integer(1));
  EXPECT_EQ(c.query_value("PRAGMA busy_timeout"), integer(5000));
  EXPECT_EQ(c.query_value("SELECT value FROM schema_info WHERE key = 'recording_format_version'"),
            text("1"));
  // The constructor rewrites the schema_info row, which opens a transaction, and then commits. A
  // transaction left open here would hold the write lock from the moment of opening.
  EXPECT_FALSE(c.in_transaction());
}

// Opening is meant to be repeatable: settings and version values are written again each time,
// while tables that already exist keep their rows.
TEST_F(StorageTest, ReopeningRunsTheScriptAgainAndKeepsTheRows) {
  std::int64_t session;
  {
    RecorderStorage storage(db_path());
    session = storage.create_session("2026-10-20T12:00:00.000Z", "ws://x", 1, "a", json::object(),
                                     json::array());
    // Spoils values that the constructor is responsible for. If they are right again after
    // reopening, they are written on every open and not just when the file is created.
    storage.connection().exec(
        "PRAGMA user_version = 7; UPDATE schema_info SET value = 'x'; PRAGMA journal_mode = "
        "DELETE;");
    storage.close();
  }
  // Confirms that the changed version really reached the file. Without this step the later check
  // for 1 would also pass if the change had been lost.
  EXPECT_EQ(committed_value("PRAGMA user_version"), integer(7));
  RecorderStorage storage(db_path());
  Connection& c = storage.connection();
  EXPECT_EQ(c.query_value("PRAGMA user_version"), integer(1));
  EXPECT_EQ(c.query_value("PRAGMA journal_mode"), text("wal"));
  // Joins the row count and the value into one text: one row with value "1" gives "11". A second
  // row, or the spoiled value "x", would give something else, so the row is replaced and not added
  // to.
  EXPECT_EQ(c.query_value("SELECT COUNT(*) || value FROM schema_info"), text("11"));
  EXPECT_EQ(c.query_value("SELECT id FROM recording_sessions"), integer(session));
}

TEST_F(StorageTest, CreatesMissingParentFoldersAndReportsOnesItCannot) {
  // Two levels of folders are missing, so creating only the last one would not be enough.
  const fs::path nested = dir_ / "a" / "b" / "recording.sqlite3";
  { RecorderStorage storage(nested); }
  EXPECT_TRUE(fs::exists(nested));

  // The unnamed stream closes at the end of the statement and leaves a regular file. Using that
  // file as a folder in the next path makes creating the parent impossible on every platform.
  std::ofstream(dir_ / "plain-file") << "x";
  auto e =
      testing::thrown<common::IoError>([&] { RecorderStorage(dir_ / "plain-file" / "r.sqlite3"); });
  EXPECT_THAT(e.what(), ::testing::HasSubstr("plain-file"));
}

// One INSERT and its expected result. The error is compared as a whole text, so it also pins which
// constraint refused the row and the columns it covers.
struct ConstraintCase {
  const char* what;
  const char* sql;
  const char* error;  // nullptr: accepted
};

// The cases run in order on one database and build on each other. The four refused samples leave
// bucket 'b1' free, the case with null ages then fills it, and the case after that collides with
// it. The rider cases work the same way, so reordering or removing an accepted case changes later
// results. Rider 5 gets a sample before any rider row exists, which shows that samples do not
// depend on the riders table.
TEST_F(StorageTest, TheFormatRefusesRowsThatBreakItsConstraints) {
  RecorderStorage storage(db_path());
  const auto s1 =
      storage.create_session("t0", "ws://x", 1, std::nullopt, json::object(), json::array());
  const auto s2 =
      storage.create_session("t0", "ws://x", 1, std::nullopt, json::object(), json::array());
  // The SQL texts below contain the session ids 1 and 2 as literals, so the test stops here if the
  // ids differ. Session 9 and raw event 99 stand for rows that do not exist.
  ASSERT_EQ(s1, 1);
  ASSERT_EQ(s2, 2);
  storage.store_raw_event(s1, "t1", 1, "ws", "{}");  // raw event 1, sequence 1
  storage.commit();

  const ConstraintCase cases[] = {
      {"same sequence number in the same session",
       "INSERT INTO raw_events (session_id, sequence_no, received_at, monotonic_ns, transport, "
       "raw_text)"
       " VALUES (1, 1, 't', 0, 'ws', '{}')",
       "UNIQUE constraint failed: raw_events.session_id, raw_events.sequence_no"},
      {"same sequence number in another session",
       "INSERT INTO raw_events (session_id, sequence_no, received_at, monotonic_ns, transport, "
       "raw_text)"
       " VALUES (2, 1, 't', 0, 'ws', '{}')",
       nullptr},
      {"raw event of no session",
       "INSERT INTO raw_events (session_id, sequence_no, received_at, monotonic_ns, transport, "
       "raw_text)"
       " VALUES (9, 1, 't', 0, 'ws', '{}')",
       "FOREIGN KEY constraint failed"},
      {"negative state age",
       "INSERT INTO race_samples (session_id, rider_id, bucket_timestamp, state_source_timestamp,"
       " state_age_ms, raw_event_id) VALUES (1, 5, 'b1', 's', -1, 1)",
       "CHECK constraint failed: state_age_ms >= 0"},
      {"null state age",
       "INSERT INTO race_samples (session_id, rider_id, bucket_timestamp, state_source_timestamp,"
       " state_age_ms, raw_event_id) VALUES (1, 5, 'b1', 's', NULL, 1)",
       "NOT NULL constraint failed: race_samples.state_age_ms"},
      {"negative gap age",
       "INSERT INTO race_samples (session_id, rider_id, bucket_timestamp, state_source_timestamp,"
       " state_age_ms, raw_event_id, gap_age_ms) VALUES (1, 5, 'b1', 's', 0, 1, -1)",
       "CHECK constraint failed: gap_age_ms IS NULL OR gap_age_ms >= 0"},
      {"negative group age",
       "INSERT INTO race_samples (session_id, rider_id, bucket_timestamp, state_source_timestamp,"
       " state_age_ms, raw_event_id, group_age_ms) VALUES (1, 5, 'b1', 's', 0, 1, -1)",
       "CHECK constraint failed: group_age_ms IS NULL OR group_age_ms >= 0"},
      {"null gap and group ages",
       "INSERT INTO race_samples (session_id, rider_id, bucket_timestamp, state_source_timestamp,"
       " state_age_ms, raw_event_id, gap_age_ms, group_age_ms) VALUES (1, 5, 'b1', 's', 0, 1, "
       "NULL, NULL)",
       nullptr},
      {"second sample for the same rider and bucket",
       "INSERT INTO race_samples (session_id, rider_id, bucket_timestamp, state_source_timestamp,"
       " state_age_ms, raw_event_id) VALUES (1, 5, 'b1', 's2', 0, 1)",
       "UNIQUE constraint failed: race_samples.session_id, race_samples.rider_id, "
       "race_samples.bucket_timestamp"},
      {"sample of a raw event that does not exist",
       "INSERT INTO race_samples (session_id, rider_id, bucket_timestamp, state_source_timestamp,"
       " state_age_ms, raw_event_id) VALUES (1, 5, 'b2', 's', 0, 99)",
       "FOREIGN KEY constraint failed"},
      {"schema row of a raw event that does not exist",
       "INSERT INTO event_schemas (session_id, source, event, fingerprint, canonical_shape_json,"
       " first_seen_at, last_seen_at, observation_count, example_raw_event_id)"
       " VALUES (1, 's', 'e', 'f', 'c', 't', 't', 1, 99)",
       "FOREIGN KEY constraint failed"},
      {"rider",
       "INSERT INTO riders (session_id, rider_id, first_seen_at, last_seen_at) VALUES (1, 5, 't', "
       "'t')",
       nullptr},
      {"second row for the same rider",
       "INSERT INTO riders (session_id, rider_id, first_seen_at, last_seen_at) VALUES (1, 5, 't', "
       "'t')",
       "UNIQUE constraint failed: riders.session_id, riders.rider_id"},
      {"rider of no session",
       "INSERT INTO riders (session_id, rider_id, first_seen_at, last_seen_at) VALUES (9, 5, 't', "
       "'t')",
       "FOREIGN KEY constraint failed"},
      {"connection event of no session",
       "INSERT INTO connection_events (session_id, occurred_at, kind) VALUES (9, 't', 'k')",
       "FOREIGN KEY constraint failed"},
      {"protocol metadata of no session",
       "INSERT INTO protocol_metadata (session_id, captured_at, kind) VALUES (9, 't', 'k')",
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error) {
      // The message must be SQLite's own text, passed on unchanged. The failed statement leaves no
      // row, but the connection stays usable for the next case.
      auto e = testing::thrown<DatabaseError>([&] { storage.connection().exec(c.sql); });
      EXPECT_STREQ(e.what(), c.error);
    } else {
      // An accepted row needs no assertion: a refusal would throw out of the test body and end the
      // test as failed, with the case named by the trace.
      storage.connection().exec(c.sql);
    }
  }
}

// ---------------------------------------------------------------------------
// Sessions

TEST_F(StorageTest, CreateSessionWritesTheSessionRowAndCommitsIt) {
  RecorderStorage storage(db_path());
  // The keys are out of order on two levels, and ordered_json keeps them that way. The sorted text
  // expected below can therefore come only from the writer.
  json config = {{"z", 1}, {"a", "caf\xc3\xa9"}, {"m", {{"y", 2.5}, {"b", nullptr}}}};
  json subscriptions = json::array({{{"event", "watching"}, {"id", "s1"}}});
  const auto id =
      storage.create_session("2026-10-20T12:00:00.000Z", "ws://127.0.0.1:1080/api/ws/events", 2.0,
                             "Lopp \xc3\xa9", config, subscriptions);
  EXPECT_EQ(id, 1);
  // create_session commits by itself, so a recording that stops right afterwards still has its
  // session row.
  EXPECT_FALSE(storage.connection().in_transaction());

  const Row row = committed_row("SELECT * FROM recording_sessions WHERE id = 1");
  EXPECT_EQ(row["started_at"], text("2026-10-20T12:00:00.000Z"));
  EXPECT_EQ(row["ended_at"], null());
  EXPECT_EQ(row["label"], text("Lopp \xc3\xa9"));
  EXPECT_EQ(row["websocket_url"], text("ws://127.0.0.1:1080/api/ws/events"));
  EXPECT_EQ(row["sample_hz"], Value(2.0));
  EXPECT_EQ(row["status"], text("recording"));
  EXPECT_EQ(row["recorder_version"], text("0.2.6-test.3"));
  // The expected text depends on the compiler that built the library, so it is compared with
  // runtime_version() and then checked for its form only, for example "gcc 12.2.0".
  EXPECT_EQ(row.text("python_version"), runtime_version());
  // std::regex: GoogleTest's own regex on Windows has no bracket expressions.
  EXPECT_TRUE(std::regex_match(row.text("python_version"), std::regex("[a-z+]+ [0-9]+\\.[0-9]+\\.[0-9]+")))
      << row.text("python_version");
  EXPECT_EQ(row["recording_format_version"], integer(1));
  EXPECT_EQ(row["adapter_protocol_revision"], text("sauce-local-api-v1@a1596158"));
  EXPECT_EQ(row["verified_upstream_commit"], text("a1596158c3954b6c7444394cc04e04a7eb9591a3"));
  // Keys sorted at every level, compact, non-ASCII escaped.
  EXPECT_EQ(row["config_json"], text(R"({"a":"caf\u00e9","m":{"b":null,"y":2.5},"z":1})"));
  EXPECT_EQ(row["subscriptions_json"], text(R"([{"event":"watching","id":"s1"}])"));
  for (const char* column : {"sauce_version", "sauce_version_source", "metadata_error"}) {
    EXPECT_EQ(row[column], null()) << column;
  }
  for (const char* column : {"raw_event_count", "sample_count", "internal_drop_count"}) {
    EXPECT_EQ(row[column], integer(0)) << column;
  }

  storage.create_session("t", "collector://local", 1, std::nullopt, json::object(), json::array());
  // A label that is not given must be stored as NULL. An empty text would make this expression 0.
  EXPECT_EQ(committed_value("SELECT label IS NULL FROM recording_sessions WHERE id = 2"),
            integer(1));
}

// Both sessions have rows in the same tables, so a count without a session filter would show: the
// table holds four raw events, but session a must report 3 and session b must report 1.
TEST_F(StorageTest, FinishSessionCountsOnlyItsOwnRowsAndCommits) {
  RecorderStorage storage(db_path());
  const auto a = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  const auto b = storage.create_session("t0", "ws", 1, "b", json::object(), json::array());
  for (int i = 0; i < 3; ++i) storage.store_raw_event(a, "t1", i, "ws", "{}");
  const auto eb = storage.store_raw_event(b, "t1", 0, "ws", "{}");
  // The unset fields keep their defaults. state_age_ms is then 0, which the CHECK allows, and the
  // optional fields become NULL. raw_event_id has to name a stored event because of the foreign
  // key.
  RaceSample sample;
  sample.session_id = b;
  sample.rider_id = 7;
  sample.bucket_timestamp = "b1";
  sample.state_source_timestamp = "s1";
  sample.raw_event_id = eb;
  storage.upsert_sample(sample);

  storage.finish_session(a, "t9", "complete");
  storage.finish_session(b, "t8", "whatever", 4);
  storage.finish_session(99, "t9", "complete");  // no such session: nothing, no error
  // Even the last call, which matched no session, leaves no transaction open behind it.
  EXPECT_FALSE(storage.connection().in_transaction());

  const Row ra = committed_row("SELECT * FROM recording_sessions WHERE id = 1");
  EXPECT_EQ(ra["ended_at"], text("t9"));
  EXPECT_EQ(ra["status"], text("complete"));
  EXPECT_EQ(ra["raw_event_count"], integer(3));
  EXPECT_EQ(ra["sample_count"], integer(0));
  EXPECT_EQ(ra["internal_drop_count"], integer(0));
  const Row rb = committed_row("SELECT * FROM recording_sessions WHERE id = 2");
  EXPECT_EQ(rb["status"], text("whatever"));
  EXPECT_EQ(rb["raw_event_count"], integer(1));
  EXPECT_EQ(rb["sample_count"], integer(1));
  EXPECT_EQ(rb["internal_drop_count"], integer(4));

  // A second finish recounts.
  storage.store_raw_event(a, "t1", 9, "ws", "{}");
  // Nothing prevents finishing a session twice. The counts are taken again from the tables, 3 + 1
  // = 4, and the end time and status are overwritten, so the joined text is "4failed".
  storage.finish_session(a, "t10", "failed");
  EXPECT_EQ(
      committed_value("SELECT raw_event_count || status FROM recording_sessions WHERE id = 1"),
      text("4failed"));
  // The earlier call for session 99 must not have created a row, so only the two real sessions are
  // there.
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM recording_sessions"), integer(2));
}

TEST_F(StorageTest, SetSauceVersionWritesAllThreeColumnsEveryTime) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  storage.set_sauce_version(id, "1.2.3", "http://x/api", "slow");
  // Unlike create_session, this call leaves its write pending. Other connections do not see the
  // version until the next committing call.
  EXPECT_TRUE(storage.connection().in_transaction());
  storage.commit();
  // In SQL a join with || is NULL as soon as one part is NULL, so this single comparison proves
  // that all three columns are set.
  EXPECT_EQ(committed_value("SELECT sauce_version || sauce_version_source || metadata_error"
                            " FROM recording_sessions"),
            text("1.2.3http://x/apislow"));
  // The error argument is left out and defaults to null, and null means "clear" here. A caller
  // that wants to keep a stored value must pass it again, which differs from upsert_rider and
  // update_sample_context.
  storage.set_sauce_version(id, std::nullopt, "other");
  storage.commit();
  const Row row = committed_row("SELECT * FROM recording_sessions");
  EXPECT_EQ(row["sauce_version"], null());
  EXPECT_EQ(row["sauce_version_source"], text("other"));
  EXPECT_EQ(row["metadata_error"], null());
}

// Each table numbers its own rows from 1, so the ids returned by the two methods are independent
// of each other. Arguments that are left out must be stored as NULL and not as empty texts or
// zeros.
TEST_F(StorageTest, MetadataAndConnectionEventsStoreWhatTheyAreGiven) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  EXPECT_EQ(storage.store_protocol_metadata(id, "t1", "version", "http://x", 200,
                                            "application/json", "{\"v\":1}"),
            1);
  EXPECT_EQ(storage.store_protocol_metadata(id, "t2", "manifest"), 2);
  EXPECT_EQ(storage.record_connection_event(id, "t3", "reconnect", 2, "lost", "t1", "t3"), 1);
  EXPECT_EQ(storage.record_connection_event(id, "t4", "open"), 2);
  storage.commit();

  Row m1 = committed_row("SELECT * FROM protocol_metadata WHERE id = 1");
  EXPECT_EQ(m1["session_id"], integer(id));
  EXPECT_EQ(m1["http_status"], integer(200));
  EXPECT_EQ(m1["content_type"], text("application/json"));
  EXPECT_EQ(m1["raw_text"], text("{\"v\":1}"));
  EXPECT_EQ(m1["error"], null());
  Row m2 = committed_row("SELECT * FROM protocol_metadata WHERE id = 2");
  for (const char* column : {"url", "http_status", "content_type", "raw_text", "error"}) {
    EXPECT_EQ(m2[column], null()) << column;
  }
  Row c1 = committed_row("SELECT * FROM connection_events WHERE id = 1");
  EXPECT_EQ(c1["kind"], text("reconnect"));
  EXPECT_EQ(c1["attempt"], integer(2));
  EXPECT_EQ(c1["gap_started_at"], text("t1"));
  EXPECT_EQ(c1["gap_ended_at"], text("t3"));
  Row c2 = committed_row("SELECT * FROM connection_events WHERE id = 2");
  for (const char* column : {"attempt", "detail", "gap_started_at", "gap_ended_at"}) {
    EXPECT_EQ(c2[column], null()) << column;
  }
}

// ---------------------------------------------------------------------------
// Raw events

TEST_F(StorageTest, RawEventsStoreEveryArgumentVerbatim) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  // The text is chosen so that parsing and writing it again would change it: 2.50 would lose its
  // last zero and the newline at the end would disappear. Equality therefore shows that the
  // received bytes are stored as they came.
  const std::string raw = "{\"caf\xc3\xa9\": [1, 2.50]}\n";
  storage.store_raw_event(id, "2026-10-20T12:00:00.000Z", -5, "ws", raw, "stats", "watching",
                          "sub1", "event", true, "bad");
  // An empty message is still a message. It must be stored as '' because raw_text does not allow
  // NULL. The given false must become 0 and not NULL.
  storage.store_raw_event(id, "t", 1, "udp", "", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, false);
  storage.store_raw_event(id, "t", 2, "udp", "x");
  storage.commit();

  Row r1 = committed_row("SELECT * FROM raw_events WHERE id = 1");
  EXPECT_EQ(r1["session_id"], integer(id));
  EXPECT_EQ(r1["sequence_no"], integer(1));
  EXPECT_EQ(r1["received_at"], text("2026-10-20T12:00:00.000Z"));
  EXPECT_EQ(r1["monotonic_ns"], integer(-5));
  EXPECT_EQ(r1["transport"], text("ws"));
  EXPECT_EQ(r1["source"], text("stats"));
  EXPECT_EQ(r1["event"], text("watching"));
  EXPECT_EQ(r1["subscription_id"], text("sub1"));
  EXPECT_EQ(r1["message_type"], text("event"));
  EXPECT_EQ(r1["success"], integer(1));
  EXPECT_EQ(r1["raw_text"], Value(raw));
  EXPECT_EQ(r1["parse_error"], text("bad"));
  Row r2 = committed_row("SELECT * FROM raw_events WHERE id = 2");
  EXPECT_EQ(r2["raw_text"], text(""));
  EXPECT_EQ(r2["success"], integer(0));
  for (const char* column : {"source", "event", "subscription_id", "message_type", "parse_error"}) {
    EXPECT_EQ(r2[column], null()) << column;
  }
  // success has three states: 1 for true, 0 for false and NULL when the message did not say.
  // Readers must not treat NULL as a failure.
  EXPECT_EQ(committed_value("SELECT success IS NULL FROM raw_events WHERE id = 3"), integer(1));
  // The first event has an event name but no payload pointer, and both are needed before a shape
  // is counted.
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM event_schemas"), integer(0));
}

// Numbers are counted per session and not per writer or file. The calls are interleaved so that
// one shared counter would give different numbers.
TEST_F(StorageTest, SequenceNumbersCountPerSessionAndContinueInANewWriter) {
  {
    RecorderStorage storage(db_path());
    const auto a = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
    const auto b = storage.create_session("t0", "ws", 1, "b", json::object(), json::array());
    storage.store_raw_event(a, "t", 0, "ws", "{}");
    storage.store_raw_event(b, "t", 0, "ws", "{}");
    storage.store_raw_event(a, "t", 0, "ws", "{}");
    storage.close();
  }
  {
    RecorderStorage storage(db_path());
    const auto id = storage.store_raw_event(1, "t", 0, "ws", "{}");  // stored maximum 2, plus 1
    // Session 2 has a stored maximum of 1, so this event gets 2, independent of the 3 that session
    // 1 has just received.
    storage.store_raw_event(2, "t", 0, "ws", "{}");
    storage.close();
    // The number is read after close(), which commits. Before that, this second connection would
    // not have found the row.
    EXPECT_EQ(
        committed_value("SELECT sequence_no FROM raw_events WHERE id = " + std::to_string(id)),
        integer(3));
  }
  Connection c = inspector();
  std::string order;
  Statement s = c.prepare("SELECT session_id || ':' || sequence_no FROM raw_events ORDER BY id");
  while (s.step()) order += std::string(s.column_text(0)) + " ";
  // In order of insertion, the first writer gives 1:1, 2:1 and 1:2. The second starts with an
  // empty cache, reads the maxima 2 and 1 from the table and continues with 1:3 and 2:2.
  EXPECT_EQ(order, "1:1 2:1 1:2 1:3 2:2 ");
}

TEST_F(StorageTest, AFailedInsertLeavesAGapInTheNumbering) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  storage.store_raw_event(id, "t", 0, "ws", "{}");
  // Someone else takes number 2 behind the writer's back.
  storage.connection().exec(
      "INSERT INTO raw_events (session_id, sequence_no, received_at, monotonic_ns, transport, "
      "raw_text)"
      " VALUES (1, 2, 't', 0, 'other', '{}')");
  // The writer's cache still says 1, so it takes 2 and meets the foreign row. The stored maximum
  // is not read again, because that happens only on the first call for a session.
  auto e = testing::thrown<DatabaseError>([&] { storage.store_raw_event(id, "t", 0, "ws", "{}"); });
  EXPECT_STREQ(e.what(), "UNIQUE constraint failed: raw_events.session_id, raw_events.sequence_no");
  // The refused call had already moved the counter to 2, so this one takes 3 and succeeds. If the
  // counter moved only after a successful insert, every later call would try 2 again and fail.
  storage.store_raw_event(id, "t", 0, "ws", "{}");
  // The earlier writes of the open transaction are still pending and commit.
  storage.commit();
  EXPECT_EQ(committed_value("SELECT group_concat(sequence_no || transport, ' ') FROM"
                            " (SELECT * FROM raw_events ORDER BY id)"),
            text("1ws 2other 3ws"));
}

// One row is kept for each combination of session, source, event and fingerprint. A repeat raises
// the count and moves last_seen_at, while first_seen_at and the example event stay with the first
// sighting.
TEST_F(StorageTest, SchemaPayloadsCountShapesPerSessionSourceAndEvent) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  // A JSON null is a payload with the shape "null" and is counted. Only a nullptr argument means
  // that there is no payload.
  const json null_payload = nullptr;
  const json first = {{"b", {1, "x", 2, nullptr}}, {"a", true}};
  // The values, key order, element order and number of elements that share a kind all differ from
  // the first payload, but the kinds are the same. Both must give one fingerprint and so one row.
  const json same_kinds = {{"a", false}, {"b", {"y", nullptr, 7, 8}}};
  const json other = {{"a", 1}};

  storage.store_raw_event(id, "t1", 0, "ws", "{}", "s", "e", {}, {}, {}, {});  // no payload
  // The payload is ignored because there is no event name to file it under. The raw event itself
  // is still stored and takes id 2.
  storage.store_raw_event(id, "t2", 0, "ws", "{}", "s", std::nullopt, {}, {}, {}, {},
                          &first);  // no event
  const auto e3 =
      storage.store_raw_event(id, "t3", 0, "ws", "{}", "s", "e", {}, {}, {}, {}, &null_payload);
  const auto e4 =
      storage.store_raw_event(id, "t4", 0, "ws", "{}", "s", "e", {}, {}, {}, {}, &first);
  storage.store_raw_event(id, "t5", 0, "ws", "{}", "s", "e", {}, {}, {}, {}, &same_kinds);
  storage.store_raw_event(id, "t6", 0, "ws", "{}", std::nullopt, "e", {}, {}, {}, {}, &other);
  // An empty source is grouped with a missing one under "stats", so t6 and t7 are counted in one
  // row. The raw event keeps the source it was given.
  storage.store_raw_event(id, "t7", 0, "ws", "{}", "", "e", {}, {}, {}, {}, &other);
  storage.store_raw_event(id, "t8", 0, "ws", "{}", "s", "f", {}, {}, {}, {}, &other);
  storage.commit();

  Connection c = inspector();
  std::vector<std::string> rows;
  Statement s = c.prepare(
      "SELECT source, event, canonical_shape_json, first_seen_at, last_seen_at, observation_count,"
      " example_raw_event_id, fingerprint FROM event_schemas ORDER BY id");
  while (s.step()) {
    rows.push_back(std::string(s.column_text(0)) + " " + std::string(s.column_text(1)) + " " +
                   std::string(s.column_text(2)) + " " + std::string(s.column_text(3)) + ".." +
                   std::string(s.column_text(4)) + " x" + std::to_string(s.column_int64(5)) + " #" +
                   std::to_string(s.column_int64(6)));
    // The hash must match the text stored beside it, so a reader can verify a fingerprint from the
    // row alone.
    EXPECT_EQ(std::string(s.column_text(7)), common::sha256_hex(s.column_text(2)));
  }
  const std::string shape =
      R"({"object":{"a":"boolean","b":{"array":["null","number","string"]}}})";
  // t4 and t5 share a shape, which gives a count of 2 with the example still at the event of t4.
  // The shape of t8 equals that of t6 but belongs to event "f", so it has a row of its own.
  EXPECT_THAT(rows, ::testing::ElementsAre("s e \"null\" t3..t3 x1 #" + std::to_string(e3),
                                           "s e " + shape + " t4..t5 x2 #" + std::to_string(e4),
                                           R"(stats e {"object":{"a":"number"}} t6..t7 x2 #6)",
                                           R"(s f {"object":{"a":"number"}} t8..t8 x1 #8)"));
  // The raw event rows keep the caller's source.
  EXPECT_EQ(c.query_value("SELECT quote(source) FROM raw_events WHERE id = 6"), text("NULL"));
  // quote() turns the two cases into different texts, NULL and '', which shows that the grouping
  // under "stats" did not rewrite the stored source.
  EXPECT_EQ(c.query_value("SELECT quote(source) FROM raw_events WHERE id = 7"), text("''"));
}

// The event row is inserted before the shape is worked out, so the exception arrives when the
// message is already pending. A caller that catches it and stores the same message again would
// have it twice.
TEST_F(StorageTest, AShapeThatFailsLeavesTheRawEventInTheTransaction) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  // A binary value is a type of the JSON library that JSON itself does not have, which makes it a
  // simple way to let the shape step fail.
  const json binary = json::binary({1, 2});
  auto e = testing::thrown<JsonTypeError>(
      [&] { storage.store_raw_event(id, "t", 0, "ws", "{}", "s", "e", {}, {}, {}, {}, &binary); });
  EXPECT_STREQ(e.what(), "Unsupported JSON value type: binary");
  storage.commit();
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM raw_events"), integer(1));
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM event_schemas"), integer(0));
}

// ---------------------------------------------------------------------------
// Riders

TEST_F(StorageTest, UpsertRiderMergesASecondSighting) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  Rider rider;
  rider.rider_id = 42;
  rider.name = "Pilot";
  rider.weight_kg = 70.5;
  rider.raw_profile = json{{"name", "Pilot"}, {"athleteId", 42}, {"team", "\xc3\xa9quipe"}};
  storage.upsert_rider(id, rider, "t5");
  storage.commit();
  Row first = committed_row("SELECT * FROM riders");
  EXPECT_EQ(first["first_seen_at"], text("t5"));
  EXPECT_EQ(first["last_seen_at"], text("t5"));
  EXPECT_EQ(first["name"], text("Pilot"));
  EXPECT_EQ(first["weight_kg"], Value(70.5));
  // Sorted, compact, UTF-8 kept.
  EXPECT_EQ(first["raw_profile_json"],
            text("{\"athleteId\":42,\"name\":\"Pilot\",\"team\":\"\xc3\xa9quipe\"}"));
  EXPECT_EQ(first["profile_source_timestamp"], text("t5"));

  // Nulls keep what is stored; last_seen_at follows even backwards.
  Rider again;
  again.rider_id = 42;
  storage.upsert_rider(id, again, "t3");
  storage.commit();
  Row second = committed_row("SELECT * FROM riders");
  EXPECT_EQ(second["first_seen_at"], text("t5"));
  // The value goes from t5 back to t3. last_seen_at is the time of the latest call and not the
  // greatest time, so the caller is responsible for calling in time order.
  EXPECT_EQ(second["last_seen_at"], text("t3"));
  EXPECT_EQ(second["name"], text("Pilot"));
  EXPECT_EQ(second["weight_kg"], Value(70.5));
  EXPECT_EQ(second["raw_profile_json"], first["raw_profile_json"]);
  EXPECT_EQ(second["profile_source_timestamp"], text("t5"));

  // A new profile replaces text and timestamp; explicit sighting times win
  // over observed_at, but first_seen_at never changes.
  Rider third;
  third.rider_id = 42;
  third.name = "Renamed";
  third.first_seen_at = "t0";
  third.last_seen_at = "t9";
  // An empty object is a profile that is present, so it replaces the stored one with "{}". Leaving
  // the optional unset is the way to keep the old profile.
  third.raw_profile = json::object();
  storage.upsert_rider(id, third, "t7");
  storage.commit();
  Row row = committed_row("SELECT * FROM riders");
  EXPECT_EQ(row["first_seen_at"], text("t5"));
  EXPECT_EQ(row["last_seen_at"], text("t9"));
  EXPECT_EQ(row["name"], text("Renamed"));
  EXPECT_EQ(row["raw_profile_json"], text("{}"));
  // The profile takes observed_at, t7, and not the explicit last_seen_at of t9. The two times
  // answer different questions and may differ.
  EXPECT_EQ(row["profile_source_timestamp"], text("t7"));
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM riders"), integer(1));
}

// An empty sighting time counts as missing. Stored as it is, it would pass NOT NULL but sort
// before every real time.
TEST_F(StorageTest, UpsertRiderUsesObservedAtForEmptySightingsAndStoresNullProfiles) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  Rider rider;
  rider.rider_id = 7;
  rider.first_seen_at = "";
  rider.last_seen_at = "";
  storage.upsert_rider(id, rider, "t4");
  EXPECT_TRUE(storage.connection().in_transaction());
  storage.commit();
  Row row = committed_row("SELECT * FROM riders");
  EXPECT_EQ(row["first_seen_at"], text("t4"));
  EXPECT_EQ(row["last_seen_at"], text("t4"));
  EXPECT_EQ(row["name"], null());
  EXPECT_EQ(row["weight_kg"], null());
  EXPECT_EQ(row["raw_profile_json"], null());
  // Without a profile there is no time of a profile either, even though observed_at was given.
  EXPECT_EQ(row["profile_source_timestamp"], null());
}

TEST_F(StorageTest, AParsedProfileIsStoredSortedWithExactNumbers) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  common::JsonParser parser;
  // Each part would be changed by an ordinary conversion: the 30-digit integer does not fit into
  // 64 bits or exactly into a double, and 70.0 could become 70. The keys are unsorted, and the
  // accented letter arrives as an escape.
  const std::string line =
      "{\"name\":\" Pilot \\u00e9 "
      "\",\"athleteId\":42,\"big\":123456789012345678901234567890,\"w\":70.0}";
  common::JsonRef profile = parser.parse(line);
  Rider rider;
  rider.rider_id = 42;
  rider.name = "Pilot \xc3\xa9";
  // The profile is passed as its own argument and rider.raw_profile stays unset. It is then
  // treated like any other profile, including the timestamp checked at the end.
  storage.upsert_rider(id, rider, "t1", profile);
  storage.commit();
  // The keys are sorted and the escape has become UTF-8, but both numbers keep their digits. The
  // spaces inside the profile's name stay as well, because the separate name column does not
  // affect the profile.
  EXPECT_EQ(
      committed_value("SELECT raw_profile_json FROM riders"),
      text("{\"athleteId\":42,\"big\":123456789012345678901234567890,\"name\":\" Pilot \xc3\xa9 \","
           "\"w\":70.0}"));
  EXPECT_EQ(committed_value("SELECT profile_source_timestamp FROM riders"), text("t1"));
}

// ---------------------------------------------------------------------------
// Samples

RaceSample full_sample(std::int64_t session, std::int64_t raw_event, const std::string& state_at) {
  RaceSample s;
  s.session_id = session;
  s.rider_id = 42;
  s.bucket_timestamp = "2026-10-20T12:00:01.000Z";
  s.state_source_timestamp = state_at;
  s.state_age_ms = 300;
  s.raw_event_id = raw_event;
  s.world_time_ms = 1;
  s.power_w = 2;
  s.heart_rate_bpm = 3;
  s.speed_kph = 4.5;
  s.distance_m = 5.5;
  s.event_distance_m = 6.5;
  s.route_distance_m = 7.5;
  s.altitude_m = 8.5;
  s.grade = 9.5;
  s.road_id = 10;
  s.road_time = 11;
  s.road_completion = 12;
  s.lane_position = 13;
  s.draft_w = 14;
  s.gap_seconds = 15.5;
  s.gap_distance_m = 16.5;
  s.gap_source_timestamp = "g";
  s.gap_age_ms = 17;
  s.group_source_timestamp = "h";
  s.group_age_ms = 18;
  s.group_index = 19;
  s.event_position = 20;
  s.event_subgroup_id = 21;
  return s;
}

// Selects every column except the three of the key. The id is included so that a comparison also
// notices a row that was deleted and inserted again. Further conditions can be appended, as the
// context test does with a WHERE clause.
constexpr const char* kSampleValues =
    "SELECT id, raw_event_id, state_source_timestamp, state_age_ms, world_time_ms, power_w,"
    " heart_rate_bpm, speed_kph, distance_m, event_distance_m, route_distance_m, altitude_m, grade,"
    " road_id, road_time, road_completion, lane_position, draft_w, gap_seconds, gap_distance_m,"
    " gap_source_timestamp, gap_age_ms, group_source_timestamp, group_age_ms, group_index,"
    " event_position, event_subgroup_id FROM race_samples";

// Offers four states for one bucket: 00.700 first, then 00.600, 00.700 again and 00.900. The
// comparison is by text, which equals time order only while all timestamps have the same format
// and length.
TEST_F(StorageTest, UpsertSampleKeepsTheNewestStateOfABucket) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  const auto e1 = storage.store_raw_event(id, "t", 0, "ws", "{}");
  const auto e2 = storage.store_raw_event(id, "t", 0, "ws", "{}");
  storage.upsert_sample(full_sample(id, e1, "2026-10-20T12:00:00.700Z"));
  storage.commit();
  const Row stored = committed_row(kSampleValues);
  EXPECT_EQ(stored["gap_source_timestamp"], text("g"));
  EXPECT_EQ(stored["event_subgroup_id"], integer(21));

  // Older: untouched.
  RaceSample older = full_sample(id, e2, "2026-10-20T12:00:00.600Z");
  older.power_w = 999;
  storage.upsert_sample(older);
  storage.commit();
  // The whole row is compared, so an older state may not change even a single column, the id and
  // the raw event included.
  EXPECT_EQ(committed_row(kSampleValues).values(), stored.values());

  // Equal: replaces, and context the new sample lacks is cleared.
  RaceSample equal;
  equal.session_id = id;
  equal.rider_id = 42;
  equal.bucket_timestamp = "2026-10-20T12:00:01.000Z";
  equal.state_source_timestamp = "2026-10-20T12:00:00.700Z";
  equal.state_age_ms = 5;
  equal.raw_event_id = e2;
  equal.power_w = 250;
  storage.upsert_sample(equal);
  storage.commit();
  const Row replaced = committed_row(kSampleValues);
  // The id stays the same, so the existing row is updated in place and its key columns remain.
  EXPECT_EQ(replaced["id"], stored["id"]);
  EXPECT_EQ(replaced["raw_event_id"], integer(e2));
  EXPECT_EQ(replaced["state_age_ms"], integer(5));
  EXPECT_EQ(replaced["power_w"], integer(250));
  // Replacing is complete: a null in the new sample clears the stored value. Context written
  // earlier by update_sample_context is lost in this way unless the new sample carries it or the
  // context is written again afterwards.
  for (const char* column : {"world_time_ms",    "heart_rate_bpm",
                             "speed_kph",        "distance_m",
                             "event_distance_m", "route_distance_m",
                             "altitude_m",       "grade",
                             "road_id",          "road_time",
                             "road_completion",  "lane_position",
                             "draft_w",          "gap_seconds",
                             "gap_distance_m",   "gap_source_timestamp",
                             "gap_age_ms",       "group_source_timestamp",
                             "group_age_ms",     "group_index",
                             "event_position",   "event_subgroup_id"}) {
    EXPECT_EQ(replaced[column], null()) << column;
  }

  // Newer: replaces every non-key column.
  storage.upsert_sample(full_sample(id, e1, "2026-10-20T12:00:00.900Z"));
  storage.commit();
  const Row newer = committed_row(kSampleValues);
  EXPECT_EQ(newer["id"], stored["id"]);
  // A state of 00.900 is greater than the stored 00.700, so the full sample comes back with all
  // its values.
  EXPECT_EQ(newer["state_source_timestamp"], text("2026-10-20T12:00:00.900Z"));
  EXPECT_EQ(newer["event_subgroup_id"], integer(21));
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM race_samples"), integer(1));
}

TEST_F(StorageTest, UpdateSampleContextTouchesOnlyTheSampleOfThatBucket) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  const auto e1 = storage.store_raw_event(id, "t", 0, "ws", "{}");
  RaceSample early = full_sample(id, e1, "s");
  early.bucket_timestamp = "2026-10-20T12:00:01.000Z";
  RaceSample late = full_sample(id, e1, "s");
  late.bucket_timestamp = "2026-10-20T12:00:02.000Z";
  // Leaves one context column of this sample NULL, so the update below is tested both on a column
  // that is empty and on columns that already hold a value.
  late.gap_seconds.reset();
  storage.upsert_sample(early);
  storage.upsert_sample(late);
  storage.commit();
  const std::string early_sql =
      std::string(kSampleValues) + " WHERE bucket_timestamp LIKE '%01.000Z'";
  const std::string late_sql =
      std::string(kSampleValues) + " WHERE bucket_timestamp LIKE '%02.000Z'";
  const Row early_before = committed_row(early_sql);
  const Row late_before = committed_row(late_sql);

  // All nine null: nothing changes.
  storage.update_sample_context(id, 42, late.bucket_timestamp, {}, {}, {}, {}, {}, {}, {}, {}, {});
  // A bucket without a sample: nothing happens, no row appears.
  storage.update_sample_context(id, 42, "2026-10-20T12:00:03.000Z", 1.0, 2.0, "x", 3, "y", 4, 5, 6,
                                7);
  storage.commit();
  // One comparison covers both calls above: the one with only nulls and the one for a bucket that
  // has no sample. The second could also have created a row, which the count on the next line
  // rules out.
  EXPECT_EQ(committed_row(late_sql).values(), late_before.values());
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM race_samples"), integer(2));

  // Five of the nine values are given. The other four are null and must leave 16.5, "h", 19 and 21
  // in place.
  storage.update_sample_context(id, 42, late.bucket_timestamp, 1.25, std::nullopt, "gx", 0,
                                std::nullopt, 8, std::nullopt, 3, std::nullopt);
  storage.commit();
  const Row late_after = committed_row(late_sql);
  EXPECT_EQ(late_after["gap_seconds"], Value(1.25));
  EXPECT_EQ(late_after["gap_distance_m"], Value(16.5));
  EXPECT_EQ(late_after["gap_source_timestamp"], text("gx"));
  // The given 0 replaces the stored 17, so whether a value is present decides and not whether it
  // is zero.
  EXPECT_EQ(late_after["gap_age_ms"], integer(0));
  EXPECT_EQ(late_after["group_source_timestamp"], text("h"));
  EXPECT_EQ(late_after["group_age_ms"], integer(8));
  EXPECT_EQ(late_after["group_index"], integer(19));
  EXPECT_EQ(late_after["event_position"], integer(3));
  EXPECT_EQ(late_after["event_subgroup_id"], integer(21));
  // Both samples belong to the same session and rider and differ only in the bucket, so this fails
  // if the bucket is left out of the condition.
  EXPECT_EQ(committed_row(early_sql).values(), early_before.values());
}

// ---------------------------------------------------------------------------
// Transactions and lifetime

TEST_F(StorageTest, OnlyTheCommittingOperationsMakeWritesVisible) {
  RecorderStorage storage(db_path());
  const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM recording_sessions"), integer(1));

  storage.store_raw_event(id, "t", 0, "ws", "{}");
  Rider rider;
  rider.rider_id = 1;
  storage.upsert_rider(id, rider, "t");
  storage.connection().exec("SELECT 1");  // not a write: no effect on the transaction
  // A statement of the owner goes into the writer's open transaction. It becomes visible together
  // with the rows around it and not before.
  storage.connection().prepare("UPDATE recording_sessions SET label = 'owner' WHERE id = 1").run();
  EXPECT_TRUE(storage.connection().in_transaction());
  // The rows exist on the writer's connection, but this second reader still sees the state of the
  // last commit, with no events, no riders and the old label.
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM raw_events"), integer(0));
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM riders"), integer(0));
  EXPECT_EQ(committed_value("SELECT label FROM recording_sessions"), text("a"));

  // finish_session commits everything that is pending and not only its own update. The owner's
  // label change is therefore published here as well.
  storage.finish_session(id, "t9", "complete");
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM raw_events"), integer(1));
  EXPECT_EQ(committed_value("SELECT label FROM recording_sessions"), text("owner"));

  storage.store_raw_event(id, "t", 0, "ws", "{}");
  storage.close();
  EXPECT_FALSE(storage.is_open());
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM raw_events"), integer(2));
  storage.close();  // a second close does nothing
  // A call after close() is answered with an exception. The writer does not open the file again on
  // its own.
  auto e = testing::thrown<DatabaseError>([&] { storage.store_raw_event(id, "t", 0, "ws", "{}"); });
  EXPECT_STREQ(e.what(), "Cannot operate on a closed database.");
}

// The block ends without commit() or close(), so the stored event can only come from the
// destructor.
TEST_F(StorageTest, TheDestructorCommitsWhatIsPending) {
  {
    RecorderStorage storage(db_path());
    const auto id = storage.create_session("t0", "ws", 1, "a", json::object(), json::array());
    storage.store_raw_event(id, "t", 0, "ws", "{}");
  }
  EXPECT_EQ(committed_value("SELECT COUNT(*) FROM raw_events"), integer(1));
  // SQLite removes the -wal file when the last connection to the database closes, so a remaining
  // file would point to one still open. The += adds the suffix to the file name, while / would
  // make a path below it.
  EXPECT_FALSE(fs::exists(fs::path(db_path()) += "-wal"));
}

// The page size has to be set before the first page exists and before WAL is switched on, because
// SQLite then no longer changes it. That is why the options are applied ahead of the schema
// script.
TEST_F(StorageTest, OptionsSetPageSizeAndCacheBeforeTheSchema) {
  {
    RecorderStorage storage(db_path(), StorageOptions{65536, 8192});
    EXPECT_EQ(storage.connection().query_value("PRAGMA page_size"), integer(65536));
    // SQLite reads a negative cache_size as KiB and a positive one as pages, so 8192 KiB is passed
    // on as -8192. A positive 8192 would mean 512 MiB with these pages.
    EXPECT_EQ(storage.connection().query_value("PRAGMA cache_size"), integer(-8192));
    EXPECT_EQ(storage.connection().query_value("PRAGMA journal_mode"), text("wal"));
  }
  // An existing database keeps its page size; defaults leave SQLite's own.
  RecorderStorage storage(db_path());
  // The page size is a property of the file, so it is still 65536 although this writer was given
  // no options.
  EXPECT_EQ(storage.connection().query_value("PRAGMA page_size"), integer(65536));
  RecorderStorage fresh(dir_ / "other.sqlite3");
  // 4096 and -2000 are the built-in defaults of SQLite. A library built with other defaults would
  // need other numbers here.
  EXPECT_EQ(fresh.connection().query_value("PRAGMA page_size"), integer(4096));
  EXPECT_EQ(fresh.connection().query_value("PRAGMA cache_size"), integer(-2000));
}

// An import-shaped run: session, events, a rider, finish, close.
void import_like_run(const fs::path& path) {
  RecorderStorage storage(path);
  const auto id =
      storage.create_session("t0", "collector://local", 1, "x", json::object(), json::array());
  storage.connection()
      .prepare("UPDATE recording_sessions SET adapter_protocol_revision = 'a'")
      .run();
  for (int i = 0; i < 4; ++i)
    storage.store_raw_event(id, "t", i, "collector", "{}", "collector", "states");
  Rider rider;
  rider.rider_id = 42;
  storage.upsert_rider(id, rider, "t");
  storage.finish_session(id, "t9", "complete");
  storage.commit();
  // The explicit close lets a failure reach the caller. The destructor would swallow it, and the
  // failure test below expects an exception for every operation.
  storage.close();
}

// Counts the SQLite operations of a run without failures and then repeats the run once for each of
// them with that one failing. This relies on every run making the same operations in the same
// order.
TEST_F(StorageTest, AFailureAtAnySqliteStepNeverLeavesASessionThatClaimsCompletion) {
  const std::int64_t before = operation_count();
  import_like_run(dir_ / "count.sqlite3");
  const std::int64_t operations = operation_count() - before;
  // Guards against a counter that does not count. With zero operations the loop would never run
  // and the test would pass without checking anything.
  ASSERT_GT(operations, 10);

  for (std::int64_t n = 1; n <= operations; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    // Each round gets its own file, so nothing left by an earlier failure can influence the next
    // one.
    const fs::path path = dir_ / ("run-" + std::to_string(n) + ".sqlite3");
    {
      // The block ends the injection before the file is examined. When the exception leaves the
      // run, the writer's destructor still tries to commit what is pending, so a partly filled
      // session is an expected result.
      ScopedFailureInjection inject(n);
      auto e = testing::thrown<DatabaseError>([&] { import_like_run(path); });
      // Comparing the message makes sure that the injected failure was reported and not some later
      // error that it caused.
      EXPECT_EQ(std::string(e.what()), kInjectedFailureMessage);
    }
    // An early failure can leave no file, a file without the table, or a table without a session.
    // None of these claims a finished recording, so each of them ends the round.
    if (!fs::exists(path)) continue;
    // A plain connection is used because constructing a writer would run the schema script and
    // create the table whose absence is being tested.
    Connection c(sqlite_path_text(path), OpenMode::kReadWrite);
    auto has_table =
        c.query_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'recording_sessions'");
    if (has_table != Value(std::int64_t{1})) continue;
    auto session = c.query_row("SELECT * FROM recording_sessions");
    if (!session) continue;
    // The numbers start at 1 and are unique within the session, so a maximum equal to the count
    // leaves no room for a hole: three events with a maximum of 3 can only be 1, 2 and 3.
    const auto events = std::get<std::int64_t>(c.query_value("SELECT COUNT(*) FROM raw_events"));
    // Sequence numbers are 1..k without holes up to the failure.
    EXPECT_EQ(c.query_value("SELECT COALESCE(MAX(sequence_no), 0) FROM raw_events"), Value(events));
    // An end time may appear only with the complete content: the final status, all four events,
    // the matching count and the rider. This still holds if the failure comes after the completion
    // was written, for example while closing.
    if (!session->is_null("ended_at")) {
      EXPECT_EQ(session->text("status"), "complete");
      EXPECT_EQ(events, 4);
      EXPECT_EQ(session->integer("raw_event_count"), 4);
      EXPECT_EQ(c.query_value("SELECT COUNT(*) FROM riders"), Value(std::int64_t{1}));
    } else {
      // Events may already be stored here, but the status shows a reader that the recording was
      // not finished.
      EXPECT_EQ(session->text("status"), "recording");
    }
  }
}

// ---------------------------------------------------------------------------
// Shapes

TEST(JsonShape, KeepsKindsAndDropsValuesLengthsAndOrder) {
  const json payload = {{"b", {1, "a string", 2, nullptr}}, {"a", true}};
  const auto fp = fingerprint_payload(payload);
  EXPECT_EQ(fp.canonical_shape_json,
            R"({"object":{"a":"boolean","b":{"array":["null","number","string"]}}})");
  EXPECT_EQ(fp.fingerprint, common::sha256_hex(fp.canonical_shape_json));
  EXPECT_EQ(fp.fingerprint.size(), 64u);

  // Integers, fractions and negative numbers all have the shape "number". The five elements reduce
  // to null, number and string, the same three as in the first payload.
  const json same = {{"a", false}, {"b", {nullptr, 5.5, "x", "y", -3}}};
  EXPECT_EQ(fingerprint_payload(same), fp);
  // Without a text element the array has only two shapes. A kind that goes missing changes the
  // fingerprint, while a different number of elements of one kind does not.
  const json different = {{"a", false}, {"b", {nullptr, 5.5}}};
  EXPECT_NE(fingerprint_payload(different).fingerprint, fp.fingerprint);

  // The shape of a single value is a JSON string, so its canonical text includes the quotation
  // marks and remains valid JSON.
  EXPECT_EQ(fingerprint_payload(nullptr).canonical_shape_json, "\"null\"");
  EXPECT_EQ(fingerprint_payload(json::array()).canonical_shape_json, R"({"array":[]})");
  EXPECT_EQ(fingerprint_payload(json::object()).canonical_shape_json, R"({"object":{}})");
}

TEST(JsonShape, OrdersMixedArrayShapesByTheirCanonicalText) {
  const json payload =
      json::parse(R"([{"b":1}, [1], "x", 1, null, true, {"a":[]}, {"b":2}, [2.5], 2])");
  // Ten elements give seven shapes, since {"b":2}, [2.5] and the last 2 repeat earlier ones. The
  // quotation mark sorts before the brace, so the simple kinds come first. After them "array"
  // precedes "object", and key "a" precedes "b".
  EXPECT_EQ(_json_shape(payload).dump(),
            R"({"array":["boolean","null","number","string",{"array":["number"]},)"
            R"({"object":{"a":{"array":[]}}},{"object":{"b":"number"}}]})");
  // Keys written sorted by code point, non-ASCII kept.
  const json keys = {{"\xc3\xa9", 1}, {"z", 1}, {"A", 1}};
  // The order follows code points and no language rules: A is U+0041, z is U+007A and the accented
  // letter is U+00E9, so it comes after z. A locale-dependent order would make fingerprints differ
  // between machines.
  EXPECT_EQ(fingerprint_payload(keys).canonical_shape_json,
            "{\"object\":{\"A\":\"number\",\"z\":\"number\",\"\xc3\xa9\":\"number\"}}");
}

TEST(JsonShape, RefusesValuesThatAreNotJson) {
  auto e = testing::thrown<JsonTypeError>([] { _json_shape(json::binary({1})); });
  EXPECT_STREQ(e.what(), "Unsupported JSON value type: binary");
  // The shape is built recursively, so an unsupported value is also found inside an object. The
  // message is the same as at the top level and does not say where the value was.
  auto nested = testing::thrown<JsonTypeError>([] {
    fingerprint_payload(json{{"a", json::binary({1})}});
  });
  EXPECT_STREQ(nested.what(), "Unsupported JSON value type: binary");
}

}  // namespace
}  // namespace vantor::recording
