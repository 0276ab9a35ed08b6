/*
 * Checks the result store against real files in a temporary folder, from construction through save
 * and finish to the summary that inspect_analysis reads back. Most tests build a store with one
 * fixture and look at it twice: through the store's own connection, which also sees pending rows,
 * and through a second connection, which sees committed rows only. Expected ids, payloads and
 * digests are recomputed with stable_id, canonical and sha256_hex, so the tests pin the rule and
 * not a fixed digest. The last test replaces the fixture's plain-byte recording by one made with
 * RecorderStorage and runs a small analysis over it inside the read-only access scope.
 */
#include "recording/analysis_store.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "recording/access.h"
#include "recording/analysis_identity.h"
#include "recording/analysis_json.h"
#include "recording/storage.h"
#include "recording/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vantor::recording::analysis {
namespace {

using common::DatabaseError;
using common::IoError;
using common::ValidationError;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// As long as a SHA-256 in hexadecimal. It is not computed from the fixture's recording, so
// construction has to take the digest it is given.
const std::string kDigest(64, 'd');
// Meant for regex_match, which must cover the whole text: exactly three fraction digits and a
// literal +00:00, never "Z".
constexpr const char* kTimestampPattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)";

// Keeps members in the order written in the text, as ordered_json does, which lets a test hand
// over unsorted members and expect sorted ones in the stored payload.
Json j(const char* text) { return Json::parse(text); }

// Column names and values pair up by position. The id is what the store reads; status is there to
// make the row look like a finished session.
SessionRow session_with_id(std::int64_t id) {
  return SessionRow({"id", "status"}, {Value(id), Value(std::string("complete"))});
}

// Joined without a separator, because that is how the content fingerprint is fed when no table has
// a payload.
std::string joined_table_names() {
  std::string all;
  for (std::string_view t : TABLES) all += t;
  return all;
}

// (id, payload) of every row of a table, in ascending id order.
std::vector<std::pair<std::string, std::string>> rows_of(Connection& connection,
                                                         std::string_view table) {
  std::vector<std::pair<std::string, std::string>> rows;
  // A table name cannot be a bound parameter in SQL, so it is joined into the text; callers pass
  // fixed names. ORDER BY id uses binary text order, the same order the content fingerprint relies
  // on.
  Statement s =
      connection.prepare("SELECT id, payload FROM " + std::string(table) + " ORDER BY id");
  while (s.step()) rows.emplace_back(std::string(s.column_text(0)), std::string(s.column_text(1)));
  return rows;
}

// Rows as a second, read-only connection sees them (committed rows only).
std::vector<std::pair<std::string, std::string>> committed_rows(const fs::path& folder,
                                                                std::string_view table) {
  // With a rollback journal another connection may read while a writer has a transaction pending,
  // and it sees the last committed state. The reader closes on return, so it holds no lock when
  // the store writes next.
  Connection reader(sqlite_path_text(folder / ANALYSIS_FILE_NAME), OpenMode::kReadWrite);
  return rows_of(reader, table);
}

// Parsing keeps the stored, sorted member order, while store->run() keeps field order.
// ordered_json compares members in order, so tests compare the two through canonical().
Json stored_run(const fs::path& folder) {
  Connection reader(sqlite_path_text(folder / ANALYSIS_FILE_NAME), OpenMode::kReadWrite);
  return Json::parse(
      std::get<std::string>(reader.query_value("SELECT payload FROM analysis_run WHERE id = 1")));
}

TEST(AnalysisTimestamp, UtcWithOffsetAndTruncatedMilliseconds) {
  using namespace std::chrono;
  // 999999 microseconds would round up to the next second; the expected 04.999 proves truncation.
  const UtcTime time = UtcTime(sys_days(year(2026) / 10 / 20)) + hours(12) + minutes(3) +
                       seconds(4) + microseconds(999999);
  EXPECT_EQ(timestamp_text(time), "2026-10-20T12:03:04.999+00:00");
  // Midnight on a one-digit month and day shows the zero padding of every part.
  EXPECT_EQ(timestamp_text(UtcTime(sys_days(year(2026) / 1 / 2))), "2026-01-02T00:00:00.000+00:00");
  // The current time has no fixed value to compare with, so the form alone is checked.
  EXPECT_TRUE(std::regex_match(utc_now(), std::regex(kTimestampPattern)));
}

// Gives each test a recording file and a way to build stores beside it. The recording is not a
// database, so tests on this fixture also show that the store never needs to open it.
class ResultStoreTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    recording_ = dir_ / "rec.sqlite3";
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before a test takes their fingerprint.
    std::ofstream(recording_, std::ios::binary) << "recording bytes";
  }

  // With the defaults, two calls that differ in name alone have identical inputs and so the same
  // analysis id. The output folder must be new: a test that calls this twice needs another name or
  // has to remove the old folder first.
  std::unique_ptr<ResultStore> make_store(const std::string& name = "out",
                                          const AnalysisConfig& config = AnalysisConfig(),
                                          std::int64_t session_id = 1,
                                          const std::string& digest = kDigest) {
    return std::make_unique<ResultStore>(dir_ / name, recording_, session_with_id(session_id),
                                         digest, config);
  }

  fs::path recording_;
};

TEST_F(ResultStoreTest, ConstructionCreatesTheDatabaseAndCommitsTheRunRecord) {
  // None of the folders in this name exists yet, so the constructor must create the missing
  // parents too.
  auto store = make_store("deeper/missing/out");
  EXPECT_EQ(store->path(), dir_ / "deeper/missing/out");
  const fs::path file = dir_ / "deeper/missing/out" / "analysis.sqlite3";
  ASSERT_TRUE(fs::exists(file));

  // The store is still open here, so whatever this reader finds was committed by the constructor
  // itself.
  Connection reader(sqlite_path_text(file), OpenMode::kReadWrite);
  EXPECT_EQ(std::get<std::int64_t>(reader.query_value("PRAGMA user_version")), 1);
  EXPECT_EQ(std::get<std::string>(reader.query_value("PRAGMA journal_mode")), "delete");
  std::vector<std::string> tables;
  // Rows of sqlite_master get ascending rowids as tables are created, so this order is the order
  // of creation: analysis_run first, then TABLES.
  Statement s =
      reader.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  while (s.step()) tables.emplace_back(s.column_text(0));
  std::vector<std::string> expected = {"analysis_run"};
  expected.insert(expected.end(), TABLES.begin(), TABLES.end());
  EXPECT_EQ(tables, expected);
  // SQLite builds an automatic index for a text primary key; those are left out, and zero remains
  // when the schema declares no index of its own.
  EXPECT_EQ(
      std::get<std::int64_t>(reader.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                                "'index' AND name NOT LIKE 'sqlite_autoindex_%'")),
      0);
  // The payload is acceptable, so it is the id 2 that the schema refuses: the table can hold no
  // row but row 1.
  EXPECT_THROW(reader.exec("INSERT INTO analysis_run (id, payload) VALUES (2, '{}')"),
               DatabaseError);

  const std::string payload =
      std::get<std::string>(reader.query_value("SELECT payload FROM analysis_run WHERE id = 1"));
  const Json run = Json::parse(payload);
  EXPECT_EQ(payload, canonical(run));  // stored canonically: members sorted
  // The record in memory is in field order and the stored one is sorted, hence the detour through
  // canonical().
  EXPECT_EQ(canonical(run), canonical(store->run()));
  const Json identity = code_identity();
  const Json config = AnalysisConfig().to_json();
  EXPECT_EQ(run["analysis_format_version"], 1);
  EXPECT_EQ(run["algorithm_version"], "offline-v3");
  EXPECT_EQ(run["config_schema_version"], 1);
  EXPECT_EQ(run["quality_rule_version"], "quality-v1");
  EXPECT_EQ(canonical(run["config"]), canonical(config));
  EXPECT_EQ(run["input_fingerprint"], kDigest);
  EXPECT_EQ(run["session_id"], 1);
  EXPECT_EQ(run["code_fingerprint"], embedded_code_fingerprint());
  EXPECT_EQ(run["git_revision"], identity["git_revision"]);
  EXPECT_TRUE(
      std::regex_match(run["started_at"].get<std::string>(), std::regex(kTimestampPattern)));
  EXPECT_TRUE(run["ended_at"].is_null());
  EXPECT_EQ(run["status"], "running");
  EXPECT_FALSE(run.contains("error"));
  EXPECT_FALSE(run.contains("content_fingerprint"));
  // Twelve AnalysisRun fields plus analysis_id; error and content_fingerprint are added by
  // finish() and would make it 15.
  EXPECT_EQ(run.size(), 13u);
  // The argument order is part of the id. The versions are written as literals, so raising a
  // version constant fails here and shows that every analysis id changes with it.
  EXPECT_EQ(run["analysis_id"], stable_id(kDigest, 1, 1, "offline-v3", "quality-v1",
                                          embedded_code_fingerprint(), config));
  EXPECT_EQ(run["analysis_id"], store->analysis_id());
}

TEST_F(ResultStoreTest, AnalysisIdFollowsTheInputsAndNothingElse) {
  // The id is copied out, because the store is destroyed at the end of this statement.
  const std::string reference = make_store("reference")->analysis_id();
  EXPECT_EQ(make_store("same")->analysis_id(), reference);  // times and folder do not enter
  struct Case {
    const char* name;
    AnalysisConfig config;
    std::int64_t session_id;
    std::string digest;
  };
  // Each case departs from the defaults of make_store in one input, so a failure names the input
  // that did not reach the id.
  const std::vector<Case> cases = {
      {"another digest", AnalysisConfig(), 1, std::string(64, 'e')},
      {"another session", AnalysisConfig(), 2, kDigest},
      {"gap_seconds the integer 5", AnalysisConfig({.gap_seconds = 5}), 1, kDigest},
      {"another configuration", AnalysisConfig({.confirmation_buckets = 4}), 1, kDigest},
  };
  // Numbers the output folders, since a store refuses a folder that exists.
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_NE(
        make_store("case" + std::to_string(++n), c.config, c.session_id, c.digest)->analysis_id(),
        reference)
        << c.name;
  }
}

TEST_F(ResultStoreTest, OutputCollidingWithTheRecordingIsRefusedBeforeAnythingIsCreated) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test body, so nothing below runs on Windows.
  GTEST_SKIP() << "symbolic links need administrator rights or developer mode on Windows";
#endif
  fs::create_directories(dir_ / "sub");
  // The link points back at its own parent, so link/rec.sqlite3-shm and rec.sqlite3-shm are one
  // and the same place.
  fs::create_directory_symlink(dir_, dir_ / "link");
  // The recording, its three SQLite companions, and then companions spelled with "..", through the
  // link and as a relative path. The last three differ as text and are caught only when resolved
  // paths are compared.
  const std::vector<fs::path> outputs = {
      recording_,
      dir_ / "rec.sqlite3-wal",
      dir_ / "rec.sqlite3-shm",
      dir_ / "rec.sqlite3-journal",
      dir_ / "sub" / ".." / "rec.sqlite3-wal",
      dir_ / "link" / "rec.sqlite3-shm",
      fs::relative(dir_ / "rec.sqlite3-wal"),
  };
  // Taken before the first attempt, to prove at the end that no refused construction touched the
  // recording.
  const std::string before = fingerprint(recording_);
  for (const fs::path& output : outputs) {
    const auto error = testing::thrown<ValidationError>(
        [&] { ResultStore(output, recording_, session_with_id(1), kDigest, AnalysisConfig()); });
    EXPECT_STREQ(error.what(), "Output collides with recording") << output;
  }
  // The same holds when the recording is named through the link.
  EXPECT_THROW(ResultStore(dir_ / "rec.sqlite3-wal", dir_ / "link" / "rec.sqlite3",
                           session_with_id(1), kDigest, AnalysisConfig()),
               ValidationError);
  // The constructor creates the output as a folder, so a collision found too late would leave a
  // folder where SQLite expects its companion file.
  EXPECT_FALSE(fs::exists(dir_ / "rec.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "rec.sqlite3-shm"));
  EXPECT_FALSE(fs::exists(dir_ / "rec.sqlite3-journal"));
  EXPECT_EQ(fingerprint(recording_), before);
  // A name that merely begins with the recording's is fine.
  EXPECT_NO_THROW(make_store("rec.sqlite3-out"));
}

TEST_F(ResultStoreTest, ExistingOutputFailsWithTheFileExistsErrorAndIsLeftUntouched) {
  fs::create_directories(dir_ / "taken");
  std::ofstream(dir_ / "taken" / "keep.txt") << "mine";
  std::ofstream(dir_ / "file") << "a file";
  // A folder with content and a plain file must fail alike: it is the name being taken that
  // counts, not what holds it.
  for (const char* name : {"taken", "file"}) {
    const auto error = testing::thrown<IoError>([&] { make_store(name); });
    // Comparing the code with std::errc goes through the portable error condition, so the check
    // holds whatever number the platform reports.
    EXPECT_EQ(error.code(), std::errc::file_exists) << name;
  }
  // The full listing is compared, so a database or journal created in the folder before the
  // refusal would show up as well.
  std::vector<fs::path> content;
  for (const auto& entry : fs::directory_iterator(dir_ / "taken"))
    content.push_back(entry.path().filename());
  EXPECT_THAT(content, ElementsAre("keep.txt"));
  EXPECT_EQ(common::read_file(dir_ / "file"), "a file");
}

TEST_F(ResultStoreTest, SaveKeysTable) {
  auto store = make_store();
  const std::string& analysis = store->analysis_id();
  // The key is the text in the id column, while payload_id keeps its JSON type: id 7 is stored
  // under "7" with the number 7 in the payload, and true under "1" with true in the payload.
  struct Case {
    const char* name;
    Json value;
    std::string key;  // row id
    Json payload_id;  // the payload's id member after saving
  };
  // The same derivation as in save(): the hash is taken over the value before the key is written
  // into it. Hashing the finished payload would give another key.
  const auto derived = [&](const Json& value) { return stable_id(analysis, "events", value); };
  const Json no_id = {{"type", "attack"}, {"t", 1}};
  std::vector<Case> cases = {
      {"text id", {{"id", "r1"}, {"type", "x"}}, "r1", "r1"},
      {"integer id", {{"id", 7}, {"type", "x"}}, "7", 7},
      {"fraction id", {{"id", 2.5}, {"type", "x"}}, "2.5", 2.5},
      {"true id", {{"id", true}, {"type", "x"}}, "1", true},
      {"absent id", no_id, derived(no_id), derived(no_id)},
  };
  // Empty ids: the derived key is computed over the value as handed over
  // (empty id included) and replaces the member in the payload.
  int n = 0;
  // Every value that counts as no id, with zero as an integer and as both signed floats.
  for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(-0.0), Json(""),
                            Json::array(), Json::object()}) {
    // The counter makes each value different, so no two derived keys can meet in the table and
    // fail on uniqueness.
    Json value = {{"type", "empty"}, {"n", ++n}, {"id", empty}};
    cases.push_back({"empty id", value, derived(value), derived(value)});
  }
  for (const auto& c : cases) {
    store->save("events", {c.value});
    // typeof shows how SQLite stored the key: text also for ids that were numbers, so that all
    // keys of a table sort by one rule.
    Statement s =
        store->connection().prepare("SELECT id, payload, typeof(id) FROM events WHERE id = ?");
    s.bind(1, std::string_view(c.key));
    ASSERT_TRUE(s.step()) << c.name << " " << c.value.dump();
    EXPECT_EQ(s.column_text(2), "text") << c.name;
    Json expected = c.value;
    expected["id"] = c.payload_id;
    // A byte-for-byte comparison: the payload must be the canonical text itself, not merely equal
    // JSON.
    EXPECT_EQ(s.column_text(1), canonical(expected)) << c.name << " " << c.value.dump();
  }
  // One committed row per case means that each save committed and that no key replaced another.
  EXPECT_EQ(committed_rows(store->path(), "events").size(), cases.size());
}

TEST_F(ResultStoreTest, DerivedKeysDependOnAnalysisTableAndValue) {
  auto store = make_store();
  // One value without an id goes into two tables; as the analysis is the same too, only the table
  // name can separate the two keys.
  const Json value = {{"t", 1}};
  store->save("participants", {value});
  store->save("finishes", {value});
  const auto participants = committed_rows(store->path(), "participants");
  const auto finishes = committed_rows(store->path(), "finishes");
  ASSERT_EQ(participants.size(), 1u);
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(participants[0].first, stable_id(store->analysis_id(), "participants", value));
  EXPECT_NE(participants[0].first, finishes[0].first);
}

TEST_F(ResultStoreTest, SaveRefusalsWriteNothing) {
  auto store = make_store();
  // JSON text has no way to write NaN or infinity, so these members are set after parsing.
  Json nan_member = j(R"({"id":"b"})");
  nan_member["v"] = std::nan("");
  Json nested_infinity = j(R"({"v":{}})");
  nested_infinity["v"]["w"] = INFINITY;
  struct Case {
    const char* name;
    std::string table;
    std::vector<Json> values;
    std::string message;
  };
  // Where a call has two values, the good one comes first: a save that wrote rows while still
  // checking would leave "a" behind. SQLite matches table names without regard to case and
  // analysis_run does exist, so "Events" and "analysis_run" are refused only because the name is
  // looked up in TABLES exactly.
  const std::vector<Case> cases = {
      {"unknown table", "results", {j(R"({"id":"a"})")}, "results"},
      {"table named by case", "Events", {j(R"({"id":"a"})")}, "Events"},
      {"analysis_run is not a result table", "analysis_run", {j(R"({"id":"a"})")}, "analysis_run"},
      {"NaN in a later value",
       "events",
       {j(R"({"id":"a"})"), nan_member},
       "Out of range float values are not JSON compliant"},
      {"infinity in a nested member",
       "events",
       {j(R"({"id":"a"})"), nested_infinity},
       "Out of range float values are not JSON compliant"},
      {"a value that is not an object",
       "events",
       {j(R"({"id":"a"})"), j("[1]")},
       "Result values must be JSON objects"},
      {"an id that is a non-empty array",
       "events",
       {j(R"({"id":"a"})"), j(R"({"id":[1]})")},
       "Result id must be text, a number or true"},
      {"an id that is a non-empty object",
       "events",
       {j(R"({"id":{"a":1}})")},
       "Result id must be text, a number or true"},
  };
  for (const auto& c : cases) {
    const auto error = testing::thrown<ValidationError>([&] { store->save(c.table, c.values); });
    EXPECT_EQ(error.what(), c.message) << c.name;
    // Read through the store's own connection, which would show pending rows as well as committed
    // ones.
    EXPECT_TRUE(rows_of(store->connection(), "events").empty()) << c.name;
    // An open transaction here would mean that the refusal came after writing had begun.
    EXPECT_FALSE(store->connection().in_transaction()) << c.name;
  }
  Json not_utf8 = j(R"({"id":"b"})");
  // In UTF-8 the byte E9 opens a three-byte sequence, and nothing follows it. This case stands
  // outside the table because it throws DecodeError, not ValidationError.
  not_utf8["name"] = "caf\xe9";
  EXPECT_THROW(store->save("events", {j(R"({"id":"a"})"), not_utf8}), common::DecodeError);
  EXPECT_TRUE(rows_of(store->connection(), "events").empty());
}

// Brings a store into the state after a save that failed halfway, with rows pending, so that tests
// can see what the next call does with them.
class DuplicateKeys : public ResultStoreTest {
 protected:
  // Saves a, then a value twice (same derived key) in one call.
  void save_with_duplicate() {
    store_ = make_store();
    // It has no id, so both copies get the same derived key and the second one breaks uniqueness.
    const Json twin = {{"type", "twin"}};
    const auto error = testing::thrown<DatabaseError>([&] {
      store_->save("events",
                   {{{"id", "a"}, {"type", "x"}}, twin, twin, {{"id", "z"}, {"type", "x"}}});
    });
    EXPECT_THAT(error.what(), HasSubstr("UNIQUE constraint failed: events.id"));
    // The rows before the failing one are pending, not committed; "z" was never inserted.
    EXPECT_EQ(rows_of(store_->connection(), "events").size(), 2u);
    // The same table looks empty from outside: two rows on the store's connection against none
    // here is the proof that they are pending.
    EXPECT_TRUE(committed_rows(store_->path(), "events").empty());
  }
  std::unique_ptr<ResultStore> store_;
};

TEST_F(DuplicateKeys, PendingRowsAreCommittedByTheNextCommittingCall) {
  struct Case {
    const char* name;
    std::function<void(ResultStore&)> call;
    std::size_t committed;
  };
  // The pending rows are "a" and the first twin, so a committing call gives 2. The save case
  // writes to another table, which leaves the count for events at 2; close() discards both.
  const std::vector<Case> cases = {
      {"update", [](ResultStore& s) { s.update(); }, 2},
      {"save", [](ResultStore& s) { s.save("validation", {j(R"({"ok":true})")}); }, 2},
      {"finish", [](ResultStore& s) { s.finish("complete"); }, 2},
      {"close", [](ResultStore& s) { s.close(); }, 0},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh store under the same name, and the constructor refuses an existing
    // folder.
    fs::remove_all(dir_ / "out");
    save_with_duplicate();
    c.call(*store_);
    EXPECT_EQ(committed_rows(dir_ / "out", "events").size(), c.committed) << c.name;
    // Drops the connection before the next round deletes the folder; Windows does not delete a
    // file that is still open.
    store_.reset();
  }
}

TEST_F(DuplicateKeys, AKeyAlreadyInTheTableFails) {
  auto store = make_store();
  store->save("events", {j(R"({"id":"a","type":"x"})")});
  const auto error = testing::thrown<DatabaseError>(
      [&] { store->save("events", {j(R"({"id":"a","type":"y"})")}); });
  EXPECT_THAT(error.what(), HasSubstr("UNIQUE constraint failed"));
  // The first payload must survive: save() uses plain inserts and never replaces a row, unlike
  // update() with its run record.
  const auto rows = committed_rows(store->path(), "events");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, R"({"id":"a","type":"x"})");
  // The same id in another table is fine.
  EXPECT_NO_THROW(store->save("finishes", {j(R"({"id":"a"})")}));
}

TEST_F(ResultStoreTest, ContentFingerprintOfAnEmptyStoreIsTheTableNamesJoined) {
  auto store = make_store();
  store->finish("complete");
  EXPECT_EQ(store->run()["content_fingerprint"], common::sha256_hex(joined_table_names()));
  // The helper follows TABLES, so on its own it would accept a renamed or reordered table. The
  // literal pins the names and their order.
  EXPECT_EQ(common::sha256_hex(joined_table_names()),
            common::sha256_hex(
                "observationsquality_intervalsrace_windowsparticipantstrajectoriesgroup_snapshots"
                "eventsfinishesvalidation"));
}

TEST_F(ResultStoreTest, ContentFingerprintFeedsPayloadsInBinaryIdOrderPerTable) {
  auto store = make_store();
  // "B" sorts before "a" byte by byte; insertion order does not matter.
  store->save("validation", {{{"id", "a"}, {"v", 1}}, {{"id", "B"}, {"v", 2}}});
  store->save("observations", {j("{\"id\":\"o\",\"x\":\"\xc3\xa9\"}")});
  store->finish("complete");
  // Rebuilds the hashed text by hand: every table name in TABLES order, empty tables included.
  // Observations come first although validation was saved first.
  std::string fed;
  for (std::string_view t : TABLES) {
    fed += t;
    if (t == "observations") fed += "{\"id\":\"o\",\"x\":\"\xc3\xa9\"}";
    if (t == "validation") fed += R"({"id":"B","v":2}{"id":"a","v":1})";
  }
  EXPECT_EQ(store->run()["content_fingerprint"], common::sha256_hex(fed));
  EXPECT_EQ(canonical(stored_run(store->path())), canonical(store->run()));
}

TEST_F(ResultStoreTest, FinishAndFinishAgain) {
  auto store = make_store();
  store->save("events", {j(R"({"id":"e","type":"x"})")});
  struct Step {
    const char* status;
    std::optional<std::string_view> error;
    bool fingerprint;
  };
  // The order matters: each step must undo what the one before left, so both removing the
  // fingerprint and clearing the error are exercised on a record that has them.
  const std::vector<Step> steps = {
      {"complete", std::nullopt, true},
      {"failed", "analysis crashed", false},  // removes the fingerprint, records the error
      {"complete", std::nullopt, true},       // the error is cleared again
      {"cancelled", std::nullopt, false},
  };
  std::string last_end;
  for (const auto& step : steps) {
    store->finish(step.status, step.error);
    const Json run = stored_run(store->path());
    EXPECT_EQ(canonical(run), canonical(store->run()));
    EXPECT_EQ(run["status"], step.status);
    // After a finish the member is present even without an error, as null, unlike in a new record
    // where it is missing.
    EXPECT_EQ(run["error"], step.error ? Json(std::string(*step.error)) : Json(nullptr));
    EXPECT_EQ(run.contains("content_fingerprint"), step.fingerprint) << step.status;
    const std::string ended = run["ended_at"].get<std::string>();
    EXPECT_TRUE(std::regex_match(ended, std::regex(kTimestampPattern)));
    // All timestamps have one fixed width and offset, so text order is time order. Equality is
    // allowed because two finishes can fall within one millisecond.
    EXPECT_GE(ended, last_end);
    EXPECT_GE(ended, run["started_at"].get<std::string>());
    last_end = ended;
  }
}

TEST_F(ResultStoreTest, FinishThatFailsClaimsNoSuccess) {
  // Fail each SQLite operation of finish("complete") in turn.
  for (std::int64_t n = 1;; ++n) {
    fs::remove_all(dir_ / "out");
    auto store = make_store();
    store->save("events", {j(R"({"id":"e","type":"x"})")});
    bool fired = false;
    {
      // The scope covers finish() alone, so counting starts there and neither the construction nor
      // the save can be hit. Round n fails its n-th SQLite operation.
      ScopedFailureInjection failure(n);
      try {
        store->finish("complete");
      } catch (const DatabaseError& e) {
        EXPECT_EQ(e.what(), std::string(kInjectedFailureMessage));
      }
      // Read while the injection still exists; the scope ends right after.
      fired = failure.fired();
    }
    // Discards whatever the failed finish left pending, so the summary below reads only what was
    // committed.
    store->close();
    const Json run = inspect_analysis(dir_ / "out")["run"];
    // Nothing fired, so n has passed the last operation of finish() and this round ran
    // undisturbed: it must report success, and the loop ends.
    if (!fired) {
      EXPECT_EQ(run["status"], "complete");
      // Guards against a loop that proves nothing: at least rounds 1 and 2 must have hit an
      // operation.
      EXPECT_GE(n, 3);
      break;
    }
    // Wherever the failure strikes, the file still holds the record committed by the constructor.
    // The check reads the file because the record in memory may already have been changed.
    EXPECT_EQ(run["status"], "running") << n;
    EXPECT_FALSE(run.contains("content_fingerprint")) << n;
  }
}

class InspectAnalysis : public ResultStoreTest {
 protected:
  // Saves rows out of id order, one event without an id and one with a numeric type, so that
  // sorting, derived keys and type naming all show in the summary.
  fs::path make_finished_store() {
    auto store = make_store();
    store->save("events", {{{"type", "attack"}, {"t", 3}},
                           {{"id", "e2"}, {"type", "finish"}},
                           {{"id", "e1"}, {"type", "attack"}},
                           {{"id", "e0"}, {"type", 5}}});
    store->save("race_windows", {{{"id", "w2"}, {"start", 2}}, {{"id", "w1"}, {"start", 1.5}}});
    store->save("quality_intervals", {j("{\"id\":\"q\",\"ok\":false,\"name\":\"\xc3\xa5\"}")});
    store->save("validation", {j(R"({"id":"v"})")});
    store->finish("complete");
    // inspect_analysis opens the file as immutable, which makes SQLite skip locks and change
    // checks, so the writer has to be gone before anyone inspects.
    store->close();
    return dir_ / "out";
  }
};

TEST_F(InspectAnalysis, SummarisesTheStoreTheSameFromFolderAndFile) {
  const fs::path folder = make_finished_store();
  const std::string before = fingerprint(folder / "analysis.sqlite3");
  const Json summary = inspect_analysis(folder);
  EXPECT_EQ(canonical(summary), canonical(inspect_analysis(folder / "analysis.sqlite3")));
  {
    // A relative path, from the folder's parent: a path relative to the
    // working folder would not exist when the two are on different drives.
    struct Back {
      // The working folder belongs to the whole process. The destructor restores it even when an
      // exception leaves the block, so later tests are not affected.
      fs::path cwd = fs::current_path();
      ~Back() { fs::current_path(cwd); }
    } back;
    fs::current_path(folder.parent_path());
    EXPECT_EQ(canonical(summary), canonical(inspect_analysis(folder.filename())));
  }

  std::vector<std::string> keys;
  // Iterating over ordered_json shows the order of insertion, which a comparison through
  // canonical() would hide by sorting.
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ElementsAre("run", "counts", "event_counts", "race_windows", "quality_intervals"));
  EXPECT_EQ(canonical(summary["run"]), canonical(stored_run(folder)));
  EXPECT_EQ(summary["run"]["status"], "complete");

  std::vector<std::string> count_keys;
  for (auto it = summary["counts"].begin(); it != summary["counts"].end(); ++it)
    count_keys.push_back(it.key());
  EXPECT_THAT(count_keys, ElementsAreArray(TABLES.begin(), TABLES.end()));
  EXPECT_EQ(summary["counts"]["events"], 4);
  EXPECT_EQ(summary["counts"]["race_windows"], 2);
  EXPECT_EQ(summary["counts"]["quality_intervals"], 1);
  EXPECT_EQ(summary["counts"]["validation"], 1);
  EXPECT_EQ(summary["counts"]["observations"], 0);

  // Every distinct type once with its count (a non-text type by its JSON text).
  EXPECT_EQ(summary["event_counts"].size(), 3u);
  // One of the two is stored under a derived key and the other as "e1": counting goes by type and
  // not by id.
  EXPECT_EQ(summary["event_counts"]["attack"], 2);
  EXPECT_EQ(summary["event_counts"]["finish"], 1);
  EXPECT_EQ(summary["event_counts"]["5"], 1);

  // Saved as w2, w1 and returned by ascending id; 1.5 and the integer 2 keep their number forms.
  EXPECT_EQ(canonical(summary["race_windows"]),
            R"([{"id":"w1","start":1.5},{"id":"w2","start":2}])");
  EXPECT_EQ(canonical(summary["quality_intervals"]),
            "[{\"id\":\"q\",\"name\":\"\xc3\xa5\",\"ok\":false}]");

  // Read-only and immutable: no change, no companion files.
  EXPECT_EQ(fingerprint(folder / "analysis.sqlite3"), before);
  EXPECT_FALSE(fs::exists(folder / "analysis.sqlite3-journal"));
  EXPECT_FALSE(fs::exists(folder / "analysis.sqlite3-wal"));
}

TEST_F(InspectAnalysis, Refusals) {
  const fs::path folder = make_finished_store();
  // Each case spoils its own copy, so one kind of damage cannot hide another.
  const auto copy = [&](const std::string& name) {
    fs::create_directories(dir_ / name);
    fs::copy_file(folder / "analysis.sqlite3", dir_ / name / "analysis.sqlite3");
    return dir_ / name;
  };
  // The connection closes when the lambda returns, before the copy is inspected.
  const auto change = [&](const fs::path& db_folder, const std::string& sql) {
    Connection c(sqlite_path_text(db_folder / "analysis.sqlite3"), OpenMode::kReadWrite);
    c.exec(sql);
  };

  fs::create_directories(dir_ / "empty-folder");
  for (const fs::path& missing :
       {dir_ / "empty-folder", dir_ / "absent", dir_ / "absent" / "analysis.sqlite3"}) {
    const auto error = testing::thrown<IoError>([&] { inspect_analysis(missing); });
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << missing;
  }
  // SQLite can create a missing file on opening; a refused inspection must not leave an empty
  // database behind.
  EXPECT_FALSE(fs::exists(dir_ / "empty-folder" / "analysis.sqlite3"));

  const fs::path other_version = copy("v2");
  change(other_version, "PRAGMA user_version = 2");
  // SQLite takes a file of zero bytes for an empty database with user_version 0, so it fails on
  // the version and not as an invalid file.
  std::ofstream(dir_ / "empty.sqlite3") << "";
  for (const fs::path& path : {other_version, dir_ / "empty.sqlite3"}) {
    const auto error = testing::thrown<ValidationError>([&] { inspect_analysis(path); });
    EXPECT_STREQ(error.what(), "Unsupported analysis format") << path;
  }

  // A full page of bytes without SQLite's header, which SQLite itself rejects when it first reads
  // the file.
  std::ofstream(dir_ / "not-a-db.sqlite3") << std::string(4096, 'x');
  EXPECT_THROW(inspect_analysis(dir_ / "not-a-db.sqlite3"), DatabaseError);

  const fs::path no_run = copy("no-run");
  // The table stays and only its row goes, so this reaches the check for a missing record and not
  // an SQL error.
  change(no_run, "DELETE FROM analysis_run");
  EXPECT_STREQ(testing::thrown<ValidationError>([&] { inspect_analysis(no_run); }).what(),
               "Analysis database has no run record");

  const fs::path untyped = copy("untyped");
  // The id "zz" sorts after e0, e1 and e2, so a single untyped event behind valid ones is enough
  // to fail the whole summary.
  change(untyped, R"(INSERT INTO events (id, payload) VALUES ('zz', '{"id":"zz"}'))");
  EXPECT_STREQ(testing::thrown<common::MissingKeyError>([&] { inspect_analysis(untyped); }).what(),
               "type");
}

// A recording made as the collector import makes it (one session of raw
// events and riders, finished, WAL folded in), analysed inside the read-only
// scope, stored, and read back; the same analysis twice gives the same ids.
class EndToEnd : public testing::TempDirTest {
 protected:
  fs::path make_recording() {
    const fs::path path = dir_ / "package" / "recording.sqlite3";
    RecorderStorage storage(path);
    const std::int64_t session = storage.create_session(
        "2026-10-20T12:00:00.000Z", "collector://local", 1, "Race", Json::object(), Json::array());
    storage.connection().exec(
        "UPDATE recording_sessions SET adapter_protocol_revision = 'collector-jsonl-v1', "
        "verified_upstream_commit = 'unknown' WHERE id = " +
        std::to_string(session));
    storage.store_raw_event(session, "2026-10-20T12:00:00.000Z", 1, "collector",
                            R"({"kind":"start"})", "collector", "start");
    storage.store_raw_event(session, "2026-10-20T12:00:01.000Z", 2, "udp", R"({"data":[]})",
                            std::nullopt, "states");
    Rider rider;
    rider.rider_id = 42;
    rider.name = "Pilot Test";
    storage.upsert_rider(session, rider, "2026-10-20T12:00:01.000Z");
    storage.store_raw_event(session, "2026-10-20T12:00:02.000Z", 3, "collector",
                            R"({"kind":"end"})", "collector", "end");
    storage.finish_session(session, "2026-10-20T12:00:02.000Z", "complete");
    // Must come before the checkpoint, which SQLite refuses while a transaction is open on the
    // same connection.
    storage.commit();
    // Moves the write-ahead log into the main file and cuts the log to zero length, so that the
    // main file alone holds the session and its digest covers everything. The first result column
    // is 0 when nothing blocked the checkpoint.
    const Value busy = storage.connection().query_value("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(std::get<std::int64_t>(busy), 0);
    storage.close();
    return path;
  }

  // Runs a stand-in analysis of the recording into `output`; returns the
  // ids of the events it stored.
  std::vector<std::string> analyse(const fs::path& recording_path, const fs::path& output) {
    std::vector<std::string> ids;
    // The store is created, filled and closed inside the callback, while the recording is open.
    // The session row and the digest come from the access scope, so the store records the digest
    // of the file actually read.
    recording(
        recording_path, std::nullopt,
        [&](Connection& connection, const SessionRow& session, const std::string& digest) {
          ResultStore store(output, recording_path, session, digest,
                            AnalysisConfig::load(std::nullopt));
          std::vector<Json> events;
          Statement raw = connection.prepare(
              "SELECT sequence_no, event FROM raw_events WHERE session_id = ? ORDER BY "
              "sequence_no");
          raw.bind(1, session.integer("id"));
          while (raw.step()) {
            // No id is given, so each key derives from the analysis id, the table and this value.
            // The sequence number keeps two events of the same type apart.
            events.push_back(
                {{"type", std::string(raw.column_text(1))}, {"sequence_no", raw.column_int64(0)}});
          }
          store.save("events", events);
          Statement riders =
              connection.prepare("SELECT rider_id, name FROM riders WHERE session_id = ?");
          riders.bind(1, session.integer("id"));
          std::vector<Json> participants;
          while (riders.step()) {
            // The rider number becomes a text id, so this row is stored under "42" and needs no
            // derived key.
            participants.push_back(
                {{"id", std::to_string(riders.column_int64(0))}, {"name", riders.column_text(1)}});
          }
          store.save("participants", participants);
          store.save(
              "race_windows",
              {j(R"({"start":"2026-10-20T12:00:00.000Z","end":"2026-10-20T12:00:02.000Z"})")});
          store.finish("complete");
          // Has to happen before close(), which ends the use of the store's connection. The ids
          // come back sorted, so two runs can be compared directly.
          for (const auto& row : rows_of(store.connection(), "events")) ids.push_back(row.first);
          store.close();
        });
    return ids;
  }
};

TEST_F(EndToEnd, StoreWrittenInsideTheReadOnlyScopeAndReadBack) {
  const fs::path rec = make_recording();
  const std::string digest = fingerprint(rec);
  // An output folder beside the recording is allowed; only the recording's own name and its
  // companions are refused.
  const auto first_ids = analyse(rec, dir_ / "package" / "analysis-1");
  const auto second_ids = analyse(rec, dir_ / "analysis-2");
  EXPECT_EQ(fingerprint(rec), digest);  // the recording was only read

  const Json first = inspect_analysis(dir_ / "package" / "analysis-1");
  const Json second = inspect_analysis(dir_ / "analysis-2" / "analysis.sqlite3");
  const Json& run = first["run"];
  EXPECT_EQ(run["status"], "complete");
  EXPECT_EQ(run["input_fingerprint"], digest);
  EXPECT_EQ(run["session_id"], 1);
  EXPECT_EQ(first["counts"]["events"], 3);
  EXPECT_EQ(first["counts"]["participants"], 1);
  // One count for each raw event of the recording. canonical() sorts the names, so the order of
  // first appearance is not tested here.
  EXPECT_EQ(canonical(first["event_counts"]), R"({"end":1,"start":1,"states":1})");
  EXPECT_EQ(first["race_windows"].size(), 1u);

  // Same analysis of the same recording: same ids and content, other times.
  EXPECT_EQ(first_ids.size(), 3u);
  EXPECT_EQ(first_ids, second_ids);
  EXPECT_EQ(run["analysis_id"], second["run"]["analysis_id"]);
  // The fingerprint covers table names and payloads but not the run record, so it agrees although
  // the two runs have different times.
  EXPECT_EQ(run["content_fingerprint"], second["run"]["content_fingerprint"]);
  EXPECT_EQ(first["race_windows"], second["race_windows"]);
  EXPECT_EQ(first["counts"], second["counts"]);
}

}  // namespace
}  // namespace vantor::recording::analysis
