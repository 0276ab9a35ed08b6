/*
 * Runs whole imports on small captures written to a temporary folder, then opens the finished
 * database with a separate connection and compares its rows with what the capture held. The
 * read-back helpers return raw events, the session row and the journal mode in the file header,
 * and the fixture supplies the source and destination paths. Successful imports are checked down
 * to exact JSON text. Failing ones are checked for their message, for an untouched source and for
 * the rows committed before the failure. Later tests change the source during an import, inject
 * database failures, and try the line length limit and another locale.
 */
#include "capture/import.h"
#include "capture/test_captures.h"
#include "capture/zstd_stream.h"
#include "common/byte_source.h"
#include "common/errors.h"
#include "common/line_reader.h"
#include "common/test_locale.h"
#include "common/sha256.h"
#include "recording/sqlite.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace vantor::capture {
namespace {

using nlohmann::ordered_json;
using recording::Connection;
using recording::OpenMode;
using testing::CaptureBuilder;
using testing::TempDir;

// The raw_events columns that an import fills. The defaulted equality lets two imports be compared
// as whole vectors, so a difference in any of these columns fails the comparison.
struct RawEvent {
  std::int64_t sequence_no;
  std::string received_at;
  std::int64_t monotonic_ns;
  std::string transport;
  std::string source;
  std::string event;
  std::string raw_text;
  bool operator==(const RawEvent&) const = default;
};

// Rows come back in id order, so element i belongs to capture line i + 1 as long as the import
// stores one row per line. A test that reads events through this helper also checks the columns an
// import leaves empty.
std::vector<RawEvent> raw_events(const fs::path& db) {
  Connection c(db.string(), OpenMode::kReadWrite);
  auto st = c.prepare(
      "SELECT sequence_no, received_at, monotonic_ns, transport, source, event, raw_text, subscription_id, "
      "message_type, success, parse_error FROM raw_events ORDER BY id");
  std::vector<RawEvent> out;
  while (st.step()) {
    // Columns 7 to 10 are subscription_id, message_type, success and parse_error. The indexes
    // follow the SELECT list above, so a column added there before them shifts this range.
    for (int i = 7; i <= 10; ++i) EXPECT_TRUE(st.is_null(i));
    out.push_back({st.column_int64(0), std::string(st.column_text(1)), st.column_int64(2),
                   std::string(st.column_text(3)), std::string(st.column_text(4)), std::string(st.column_text(5)),
                   std::string(st.column_text(6))});
  }
  return out;
}

// Needs a database whose import got as far as creating the session: the result is dereferenced
// without a check.
recording::Row session_row(const fs::path& db) {
  Connection c(db.string(), OpenMode::kReadWrite);
  return *c.query_row("SELECT * FROM recording_sessions");
}

// The journal mode the file itself records (the header's read and write
// versions: 2 for WAL journaling, 1 for a rollback journal).
std::string stored_journal_mode(const fs::path& db) {
  // Bytes 18 and 19 of a SQLite file hold the write and read versions. Reading them from the file
  // shows what is stored there without a connection being involved. A file shorter than 18 bytes
  // makes substr throw, so this is for databases that already have content.
  const std::string header = common::read_file(db).substr(18, 2);
  if (header == std::string("\x02\x02", 2)) return "wal";
  if (header == std::string("\x01\x01", 2)) return "rollback";
  return "other";
}

// The database path lies in a "pkg" folder that the fixture does not create, so an import into it
// also has to create the destination's parent folder. Tests that run several imports pass a
// different name for each, because an existing destination is refused.
class Import : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) { return dir_.write(name, text); }
  fs::path db(const std::string& name = "recording.sqlite3") { return dir_.path() / "pkg" / name; }
  TempDir dir_;
};

TEST_F(Import, FourLineCaptureBecomesOneFinishedSession) {
  fs::path source = write("four.jsonl", testing::four_line_capture());
  // Taken before the import for two uses: the comparison after it shows that the source was only
  // read, and the summary and the session's config must both contain this same digest.
  auto before = common::digest_file(source);
  ordered_json summary = prepare_collector(source, db(), "Pilot Test");
  EXPECT_EQ(common::digest_file(source).sha256, before.sha256);

  // The comparison is on dumped text because ordered_json keeps insertion order, so the order of
  // the summary's members is checked along with their values.
  EXPECT_EQ(summary.dump(), R"({"file":"recording.sqlite3","adapter":"collector-jsonl-v1","state_frames":1,)"
                            R"("observations":1,"source_sha256":")" + before.sha256 + R"("})");
  auto events = raw_events(db());
  ASSERT_EQ(events.size(), 4u);
  // Only a "states" record has a plain event name; the other kinds get the "collector/" prefix. In
  // the same way only the second line names a source, "udp", and the lines without one fall back
  // to the transport "collector".
  const char* names[] = {"collector/start", "states", "collector/profiles", "collector/end"};
  const char* transports[] = {"collector", "udp", "collector", "collector"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].sequence_no, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(events[i].event, names[i]);
    EXPECT_EQ(events[i].transport, transports[i]);
    EXPECT_EQ(events[i].source, "collector");
    // The capture writes its clocks as quoted strings, "0", "1000000000" and so on, one second
    // apart; the column must hold them as integers.
    EXPECT_EQ(events[i].monotonic_ns, static_cast<std::int64_t>(i) * 1000000000);
  }
  EXPECT_EQ(events[1].received_at, "2026-10-20T00:00:01Z");
  // The raw text repeats playerStates as "data", followed by the whole record and its line number
  // counted from 1. The clock keeps its quotes here, since the record is stored as it was written
  // even though the monotonic_ns column holds a number.
  EXPECT_EQ(events[1].raw_text,
            R"({"data":[{"athleteId":42,"worldTime":1000,"power":100}],"collectorRecord":{"kind":"states",)"
            R"("source":"udp","playerStates":[{"athleteId":42,"worldTime":1000,"power":100}],)"
            R"("receivedAt":"2026-10-20T00:00:01Z","monotonicNs":"1000000000"},"collectorLine":2})");
  // A record that is not a states record has no player states to lift out, so its "data" is null.
  EXPECT_EQ(events[3].raw_text,
            R"({"data":null,"collectorRecord":{"kind":"end","reason":"user_stop","receivedAt":)"
            R"("2026-10-20T00:00:03Z","monotonicNs":"3000000000"},"collectorLine":4})");

  recording::Row s = session_row(db());
  EXPECT_EQ(s.text("label"), "Pilot Test");
  // The end record's reason is "user_stop", which the import maps to "cancelled".
  EXPECT_EQ(s.text("status"), "cancelled");
  EXPECT_EQ(s.text("started_at"), "2026-10-20T00:00:00Z");
  EXPECT_EQ(s.text("ended_at"), "2026-10-20T00:00:03Z");
  EXPECT_EQ(s.text("websocket_url"), "collector://local");
  EXPECT_EQ(s.real("sample_hz"), 1.0);
  EXPECT_EQ(s.text("adapter_protocol_revision"), "collector-jsonl-v1");
  // The start record has no upstreamCommit, and an absent one is stored as "unknown". An explicit
  // null is a different case, which the database refuses.
  EXPECT_EQ(s.text("verified_upstream_commit"), "unknown");
  // The keys are expected in alphabetical order, although the import adds collectorTarget first
  // and adapter last: the stored config does not follow insertion order, unlike the returned
  // summary.
  EXPECT_EQ(s.text("config_json"), R"({"adapter":"collector-jsonl-v1","collectorTarget":42,"source_file":"four.jsonl",)"
                                   R"("source_sha256":")" + before.sha256 + R"("})");
  EXPECT_EQ(s.text("subscriptions_json"), "[]");
  EXPECT_EQ(s.integer("raw_event_count"), 4);
  EXPECT_EQ(s.integer("sample_count"), 0);

  Connection c(db().string(), OpenMode::kReadWrite);
  auto rider = *c.query_row("SELECT * FROM riders");
  EXPECT_EQ(rider.integer("rider_id"), 42);
  EXPECT_EQ(rider.text("name"), "Pilot Test");
  EXPECT_TRUE(rider.is_null("weight_kg"));
  EXPECT_EQ(rider.text("raw_profile_json"), R"({"athleteId":42,"name":"Pilot Test"})");
  EXPECT_EQ(rider.text("first_seen_at"), "2026-10-20T00:00:02Z");
  for (const char* table : {"race_samples", "event_schemas", "protocol_metadata", "connection_events"}) {
    EXPECT_EQ(std::get<std::int64_t>(c.query_value(std::string("SELECT count(*) FROM ") + table)), 0) << table;
  }
  // Finalized: one file in WAL journaling, no log or journal left.
  EXPECT_EQ(stored_journal_mode(db()), "wal");
  // An empty -wal file is accepted because connection c is still open on a database in WAL
  // journaling and may have created one. Bytes in it would mean that content is still outside the
  // main file.
  EXPECT_FALSE(fs::exists(db().string() + "-wal") && fs::file_size(db().string() + "-wal") > 0);
  EXPECT_FALSE(fs::exists(db().string() + "-journal"));
}

TEST_F(Import, IntegerClocksAndZstdSourcesGiveTheSameRows) {
  std::string text = testing::four_line_capture();
  fs::path plain = write("plain.jsonl", text);
  prepare_collector(plain, db("a.sqlite3"), "x");

  std::string integers = text;
  for (std::string q : {"\"0\"", "\"1000000000\"", "\"2000000000\"", "\"3000000000\""}) {
    // Cuts the quotes off, so "1000000000" becomes a bare number. Searching with the quotes
    // included keeps the "0" pattern from matching a zero inside one of the longer clocks.
    integers.replace(integers.find(q), q.size(), q.substr(1, q.size() - 2));
  }
  prepare_collector(write("ints.jsonl", integers), db("b.sqlite3"), "x");
  auto a = raw_events(db("a.sqlite3"));
  auto b = raw_events(db("b.sqlite3"));
  ASSERT_EQ(a.size(), b.size());
  // Only the clocks are compared, because the raw texts differ: each one keeps its clock as
  // written, quoted in one capture and bare in the other.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].monotonic_ns, b[i].monotonic_ns);

  common::FileSource in(plain);
  fs::path zst = dir_.path() / "plain.jsonl.zst";
  compress_to_new_file(in, zst);
  ordered_json summary = prepare_collector(zst, db("c.sqlite3"), "x");
  // The digest covers the compressed file as stored, not the lines inside it, so it differs from
  // the digest of the plain capture.
  EXPECT_EQ(summary["source_sha256"], common::digest_file(zst).sha256);
  // Whole rows can be compared here, since line numbers and raw texts come from the decompressed
  // lines and no row contains the source's file name.
  EXPECT_EQ(raw_events(db("c.sqlite3")), a);
  auto config = ordered_json::parse(session_row(db("c.sqlite3")).text("config_json"));
  EXPECT_EQ(config["source_file"], "plain.jsonl.zst");
}

TEST_F(Import, RecordsAreStoredWholeAndExact) {
  ordered_json profile = {{"athleteId", 7},
                          {"name", "  \xc3\x85sa \xf0\x9f\x9a\xb4 "},
                          {"weight_kg", nullptr},
                          {"weight", 71.5},
                          {"extra", {{"z", 1}, {"a", "\xc3\xa9"}}}};
  CaptureBuilder b;
  b.start().target_at(1, 1000);
  b.add({{"kind", "profiles"}, {"profiles", ordered_json::array({profile})}}, 2);
  // These values do not survive a trip through ordinary number types: the id is above the 64-bit
  // range, 1e400 is above the range of a double, and 5.0 could lose its fraction. A states record
  // only needs its athleteId to be an integer, so the large id passes here, whereas a profile with
  // such an id would be rejected.
  b.raw(R"({"kind":"states","playerStates":[{"athleteId":123456789012345680000,"x":1e400,"y":0.1,"z":5.0}],)"
        R"("receivedAt":"2026-10-20T00:00:03+02:00","monotonicNs":3000000000,"unknown":{"b":[]}})");
  b.add({{"kind", "chat"}, {"text", "hej \"d\\u\" /"}}, 4);
  b.end(5, nullptr);
  prepare_collector(write("c.jsonl", b.text()), db(), "R");
  auto events = raw_events(db());
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].raw_text.rfind(
                R"({"data":null,"collectorRecord":{"kind":"profiles","profiles":[{"athleteId":7,"name":"  \u00c5sa )", 0),
            0u);
  // Raw text is ASCII with escapes, so the character U+1F6B4 appears as the surrogate pair d83d,
  // deb4. The rider's profile JSON, checked further down, keeps the same characters as UTF-8.
  EXPECT_NE(events[2].raw_text.find(R"(\u00c5sa \ud83d\udeb4 ")"), std::string::npos);
  EXPECT_EQ(events[3].raw_text,
            R"({"data":[{"athleteId":123456789012345680000,"x":1e400,"y":0.1,"z":5.0}],"collectorRecord":)"
            R"({"kind":"states","playerStates":[{"athleteId":123456789012345680000,"x":1e400,"y":0.1,"z":5.0}],)"
            R"("receivedAt":"2026-10-20T00:00:03+02:00","monotonicNs":3000000000,"unknown":{"b":[]}},"collectorLine":4})");
  EXPECT_EQ(events[3].transport, "collector");
  EXPECT_EQ(events[4].event, "collector/chat");
  EXPECT_NE(events[4].raw_text.find(R"("text":"hej \"d\\u\" /")"), std::string::npos);

  Connection c(db().string(), OpenMode::kReadWrite);
  auto rider = *c.query_row("SELECT * FROM riders");
  // The rider's name is trimmed at both ends, while raw_profile_json below keeps the original
  // spaces. That JSON also has its keys sorted, including those of the nested object.
  EXPECT_EQ(rider.text("name"), "\xc3\x85sa \xf0\x9f\x9a\xb4");
  EXPECT_EQ(rider.real("weight_kg"), 71.5);
  EXPECT_EQ(rider.text("raw_profile_json"),
            "{\"athleteId\":7,\"extra\":{\"a\":\"\xc3\xa9\",\"z\":1},\"name\":\"  \xc3\x85sa \xf0\x9f\x9a\xb4 \","
            "\"weight\":71.5,\"weight_kg\":null}");
  EXPECT_EQ(session_row(db()).text("status"), "failed");
}

// A weight_kg that is present and not null decides alone: the string "71.5" is not a number and
// gives null, without falling back to the weight of 60 beside it. Only an absent or null weight_kg
// lets weight be used. Zero, negative and boolean values are stored as null instead of failing the
// import.
TEST_F(Import, WeightIsChosenAndCheckedAsWritten) {
  struct Case {
    ordered_json extra;
    std::optional<double> weight;
  } cases[] = {
      {{{"weight_kg", 70}}, 70.0},
      {{{"weight_kg", nullptr}, {"weight", 71.5}}, 71.5},
      {{{"weight_kg", "71.5"}, {"weight", 60}}, std::nullopt},
      {{{"weight", 0}}, std::nullopt},
      {{{"weight", -3}}, std::nullopt},
      {{{"weight", true}}, std::nullopt},
      {ordered_json::object(), std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    ordered_json profile = {{"athleteId", 42}, {"name", "N"}};
    profile.update(c.extra);
    CaptureBuilder b;
    b.start().target_at(1, 1).add({{"kind", "profiles"}, {"profiles", ordered_json::array({profile})}}, 2).end(3);
    fs::path out = db("w" + std::to_string(++i) + ".sqlite3");
    prepare_collector(write("w" + std::to_string(i) + ".jsonl", b.text()), out, "x");
    Connection conn(out.string(), OpenMode::kReadWrite);
    auto row = *conn.query_row("SELECT weight_kg FROM riders");
    if (c.weight) {
      EXPECT_EQ(row.real("weight_kg"), *c.weight) << c.extra.dump();
    } else {
      EXPECT_TRUE(row.is_null("weight_kg")) << c.extra.dump();
    }
  }
}

// Two reasons have a status of their own. An unknown reason such as "crash" ends as "failed", and
// so does the case without a reason, which is still a finished import and not an error.
TEST_F(Import, StatusFollowsTheEndReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"duration_complete", "complete"}, {"user_stop", "cancelled"}, {"crash", "failed"}, {nullptr, "failed"}};
  int i = 0;
  for (const auto& [reason, status] : cases) {
    fs::path out = db("s" + std::to_string(++i) + ".sqlite3");
    prepare_collector(write("s" + std::to_string(i) + ".jsonl", CaptureBuilder().start().target_at(1, 1).end(2, reason).text()),
                      out, "x");
    EXPECT_EQ(session_row(out).text("status"), status);
  }
  // No profiles records: no riders.
  Connection c(db("s1.sqlite3").string(), OpenMode::kReadWrite);
  EXPECT_EQ(std::get<std::int64_t>(c.query_value("SELECT count(*) FROM riders")), 0);
}

// One malformed capture with the error it must cause and the number of its lines that must still
// be in the database afterwards.
struct BadCase {
  const char* name;
  std::string text;
  const char* message;  // exact message, or a part of it when `partial`
  bool partial = false;
  // Lines stored before the failure (-1: no session was created).
  int stored = -1;
};

TEST_F(Import, BadCapturesFailWithTheirMessage) {
  auto start = CaptureBuilder().start().text();
  auto good = [] { return CaptureBuilder().start().target_at(1, 1); };
  ordered_json blank_profile = {{"kind", "profiles"}, {"profiles", {{{"athleteId", 1}, {"name", " \t "}}}}};
  // The id 1.0 has an integral value but is written as a real number, and the import goes by the
  // JSON type.
  ordered_json real_id = {{"kind", "profiles"}, {"profiles", {{{"athleteId", 1.0}, {"name", "A"}}}}};
  ordered_json other_format = {{"kind", "start"}, {"target", 42}, {"format", "other"}};
  const BadCase cases[] = {
      {"data after the end", good().end(2).target_at(3, 2).text(), "Data after collector end record", false, 3},
      {"first record not a start", CaptureBuilder().target_at(1, 1).text(), "Unsupported collector format or missing start"},
      {"another format", CaptureBuilder().add(other_format, 0).text(), "Unsupported collector format or missing start"},
      {"second start", good().start().text(), "Multiple collector sessions", false, 2},
      {"real athleteId in states", good().states(2, {{{"athleteId", 42.0}}}).text(), "Invalid collector states", false, 2},
      {"state not an object", good().states(2, {1}).text(), "Invalid collector states", false, 2},
      {"boolean athleteId", good().states(2, {{{"athleteId", true}}}).text(), "Invalid collector states", false, 2},
      {"playerStates not an array", good().states(2, ordered_json::object()).text(), "Invalid collector states", false, 2},
      {"blank profile name", good().add(blank_profile, 2).end(3).text(), "Invalid collector profile", false, 2},
      {"real profile id", good().add(real_id, 2).end(3).text(), "Invalid collector profile", false, 2},
      {"no end", good().text(), "Capture is unfinished or has no observations", false, 2},
      {"only empty states", CaptureBuilder().start().states(1, ordered_json::array()).end(2).text(),
       "Capture is unfinished or has no observations", false, 3},
      {"blank line", good().raw("").end(2).text(), "capture line 3", true, 2},
      {"cut-off last line", good().text() + R"({"kind":"end","rea)", "capture line 3", true, 2},
      {"a JSON array", good().raw("[1]").text(), "Collector line is not a JSON object (capture line 3)", false, 2},
      {"kind missing", good().raw(R"({"receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"1"})").text(),
       "Missing member 'kind' (capture line 3)", false, 2},
      {"receivedAt missing", good().raw(R"({"kind":"x","monotonicNs":"1"})").text(),
       "Missing member 'receivedAt' (capture line 3)", false, 2},
      {"receivedAt not a time", good().raw(R"({"kind":"x","receivedAt":"yesterday","monotonicNs":"1"})").text(),
       "Invalid isoformat string: 'yesterday'", false, 2},
      {"monotonicNs not an integer", good().raw(R"({"kind":"x","receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"12ab"})").text(),
       "monotonicNs does not convert", true, 2},
      {"target missing", CaptureBuilder().raw(R"({"kind":"start","format":"experimental-sauce-states-v1","receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"0"})").text(),
       "Missing member 'target' (capture line 1)"},
      {"playerStates missing", good().add({{"kind", "states"}}, 2).text(), "Missing member 'playerStates' (capture line 3)", false, 2},
      {"null source", good().states(2, {{{"athleteId", 1}}}, nullptr).raw(
           R"({"kind":"states","source":null,"playerStates":[],"receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"9"})").text(),
       "NOT NULL constraint failed: raw_events.transport", false, 3},
      {"byte-order mark", "\xEF\xBB\xBF" + start, "Unexpected UTF-8 BOM", true},
      {"invalid UTF-8", good().raw("{\"kind\":\"x\xff\"}").text(), "Invalid UTF-8", true, 2},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path source = write("bad" + std::to_string(++i) + ".jsonl", c.text);
    auto before = common::digest_file(source);
    fs::path out = db("bad" + std::to_string(i) + ".sqlite3");
    try {
      prepare_collector(source, out, "x");
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      if (c.partial) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    EXPECT_EQ(common::digest_file(source).sha256, before.sha256);
    // A failed import leaves its destination in place, even when it failed on the first line and
    // no session exists.
    ASSERT_TRUE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + "-journal"));
    if (c.stored >= 0) {
      EXPECT_EQ(stored_journal_mode(out), "wal");
      Connection conn(out.string(), OpenMode::kReadWrite);
      // The lines before the bad one reach the database because the parsing side hands over its
      // partly filled batch before it reports the error, and the failure path commits what was
      // written. For "data after the end" that makes three rows: start, states and end.
      EXPECT_EQ(std::get<std::int64_t>(conn.query_value("SELECT count(*) FROM raw_events")), c.stored);
      // The session is finished only after all checks have passed, so a failure at any earlier
      // point leaves it as it was created.
      EXPECT_EQ(conn.query_row("SELECT status FROM recording_sessions")->text("status"), "recording");
    }
  }
}

TEST_F(Import, NullUpstreamCommitIsRefusedByTheDatabase) {
  std::string text = R"({"kind":"start","target":42,"format":"experimental-sauce-states-v1","upstreamCommit":null,)"
                     R"("receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"0"})" "\n";
  try {
    prepare_collector(write("u.jsonl", text), db(), "x");
    FAIL();
  } catch (const common::DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "NOT NULL constraint failed: recording_sessions.verified_upstream_commit");
  }
  std::string with_commit = CaptureBuilder().start().target_at(1, 1).end(2).text();
  // The first "format" member belongs to the start record, so the new member lands there and not
  // in a later line.
  with_commit.insert(with_commit.find("\"format\""), "\"upstreamCommit\":\"abc\",");
  prepare_collector(write("c.jsonl", with_commit), db("c.sqlite3"), "x");
  EXPECT_EQ(session_row(db("c.sqlite3")).text("verified_upstream_commit"), "abc");
}

TEST_F(Import, ExistingDestinationIsLeftAlone) {
  fs::create_directories(db().parent_path());
  common::write_new_file(db(), "not mine");
  try {
    prepare_collector(write("f.jsonl", testing::four_line_capture()), db(), "x");
    FAIL();
  } catch (const common::IoError& e) {
    // The destination is created as a new file before SQLite opens it, so a file that is already
    // there stops the import while its content is still untouched.
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(common::read_file(db()), "not mine");
  // A missing source fails before anything is created.
  EXPECT_THROW(prepare_collector(dir_.path() / "missing.jsonl", db("other.sqlite3"), "x"), common::IoError);
  EXPECT_FALSE(fs::exists(db("other.sqlite3")));
}

TEST_F(Import, ACaptureThatChangesOnceItsLinesAreReadFailsThePreparation) {
  // The capture's last digest is taken after its lines are read; a capture
  // changed or gone by then fails the preparation, and the last digest is
  // never handed on.
  const std::string text = testing::four_line_capture();
  int n = 0;
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "one byte changed");
    const fs::path source = write("changing" + std::to_string(++n) + ".jsonl", text);
    ImportOptions options;
    // Runs after the parsing thread has ended and before the source is digested again. The first
    // digest is complete by then too, because creating the session waits for it, so the change
    // below cannot race with either reading.
    options.lines_done = [&] {
      if (remove) {
        fs::remove(source);
      } else {
        std::string changed = text;
        // Puts '1' in the middle, or '2' where a '1' already stands, so the byte is certain to
        // change while the length stays the same. Only the digest can reveal it.
        changed[changed.size() / 2] = changed[changed.size() / 2] == '1' ? '2' : '1';
        fs::remove(source);
        common::write_new_file(source, changed);
      }
    };
    bool handed_on = false;
    options.digest_after = [&](const common::StreamDigest&) { handed_on = true; };
    const fs::path out = db("changing" + std::to_string(n) + ".sqlite3");
    if (remove) {
      // A removed source fails when it is opened for the second digest, so the error is an IoError
      // and not the mismatch reported for changed content.
      EXPECT_THROW(prepare_collector(source, out, "x", options), common::IoError);
    } else {
      try {
        prepare_collector(source, out, "x", options);
        ADD_FAILURE() << "prepared";
      } catch (const common::ValidationError& e) {
        EXPECT_EQ(std::string(e.what()), "Capture changed during preparation");
      }
    }
    EXPECT_FALSE(handed_on);
  }
}

TEST_F(Import, DamagedZstdSourceFails) {
  fs::path plain = write("p.jsonl", testing::four_line_capture());
  common::FileSource in(plain);
  fs::path zst = dir_.path() / "p.jsonl.zst";
  compress_to_new_file(in, zst);
  std::string bytes = common::read_file(zst);
  // Dropping the last 6 bytes leaves the compressed stream incomplete. The error arises on the
  // parsing thread and must arrive at the caller with its own type, not as a validation error.
  fs::path cut = write("cut.jsonl.zst", bytes.substr(0, bytes.size() - 6));
  EXPECT_THROW(prepare_collector(cut, db(), "x"), ZstdError);
}

// Measures how many database operations a successful import takes, then repeats the import once
// for each of them with that operation failing. This reaches failures in setup, rows, commit,
// checkpoint and close without naming them one by one.
TEST_F(Import, EveryDatabaseFailureFailsTheImport) {
  fs::path source = write("f.jsonl", testing::four_line_capture());
  std::int64_t start = recording::operation_count();
  prepare_collector(source, db("count.sqlite3"), "x");
  const std::int64_t operations = recording::operation_count() - start;
  // Guards the loop below: with a count near zero it would pass while testing almost nothing.
  ASSERT_GT(operations, 10);
  for (std::int64_t n = 1; n <= operations; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    fs::path out = db("f" + std::to_string(n) + ".sqlite3");
    recording::ScopedFailureInjection inject(n);
    bool failed = false;
    try {
      prepare_collector(source, out, "x");
    } catch (const common::Error&) {
      failed = true;
    }
    // An import may succeed only if the injected failure was never reached. A failure that fired
    // without an error coming out would mean that the import had swallowed it.
    EXPECT_TRUE(failed || !inject.fired());
  }
}

// A record line of exactly `size` bytes (without its line end).
std::string padded_line(std::size_t size) {
  const std::string head = R"({"kind":"note","receivedAt":"2026-10-20T00:00:01Z","monotonicNs":"1500000000","pad":")";
  // The 2 stands for the closing quote and brace. The size must be at least the head's length plus
  // 2, because the subtraction is unsigned and would wrap to a huge count.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(Import, LineLongerThanTheLimitFailsNamingTheLimit) {
  std::string lines = testing::four_line_capture();
  const std::size_t after_states = lines.find("\n", lines.find("\"states\"")) + 1;
  std::string at = lines;
  // A line of exactly the limit is accepted, and the line end does not count towards it; one byte
  // more is refused.
  at.insert(after_states, padded_line(common::kMaxLineBytes) + "\n");
  prepare_collector(write("at.jsonl", at), db("at.sqlite3"), "x");
  EXPECT_EQ(raw_events(db("at.sqlite3")).size(), 5u);
  std::string over = lines;
  over.insert(after_states, padded_line(common::kMaxLineBytes + 1) + "\n");
  try {
    prepare_collector(write("over.jsonl", over), db("over.sqlite3"), "x");
    FAIL() << "imported";
  } catch (const common::ValidationError& e) {
    // The limit is spelled out as 16777216, which is 16 * 1024 * 1024, so changing the constant
    // also fails this test.
    EXPECT_EQ(std::string(e.what()), "Collector line is longer than 16777216 bytes (capture line 3)");
  }
}

TEST_F(Import, FallbackLinesReadTheSameUnderADecimalCommaLocale) {
  VANTOR_UNDER_DECIMAL_COMMA_LOCALE();
  // A lone surrogate escape sends the line to the fallback parser; its
  // weight and raw text must not depend on the locale.
  const std::string profiles =
      R"({"kind":"profiles","profiles":[{"athleteId":42,"name":"N\ud800","weight_kg":61.5,"ftp":2.5e2,"big":1e400}],)"
      R"("receivedAt":"2026-10-20T00:00:02Z","monotonicNs":"2000000000"})";
  std::string text = CaptureBuilder().start().target_at(1, 1).raw(profiles).end(3).text();
  prepare_collector(write("locale.jsonl", text), db(), "x");
  Connection conn(db().string(), OpenMode::kReadWrite);
  auto row = *conn.query_row("SELECT weight_kg, raw_profile_json FROM riders");
  EXPECT_EQ(row.real("weight_kg"), 61.5);
  EXPECT_NE(row.text("raw_profile_json").find("\"weight_kg\":61.5"), std::string::npos) << row.text("raw_profile_json");
  // A number that fits a double is written anew, so 2.5e2 becomes 250.0, while 1e400 does not fit
  // and keeps its original text. A decimal comma from the locale would show up here as 250,0.
  EXPECT_NE(row.text("raw_profile_json").find("\"ftp\":250.0"), std::string::npos) << row.text("raw_profile_json");
  EXPECT_NE(row.text("raw_profile_json").find("\"big\":1e400"), std::string::npos) << row.text("raw_profile_json");
  EXPECT_NE(raw_events(db())[2].raw_text.find("\"weight_kg\":61.5"), std::string::npos);
}

}  // namespace
}  // namespace vantor::capture
