// A recording made by the import, analysed inside the read-only scope into
// a result store and read back.
#include "capture/import.h"
#include "capture/test_captures.h"
#include "recording/access.h"
#include "recording/analysis_config.h"
#include "recording/analysis_store.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace vantor::capture {
namespace {

using nlohmann::ordered_json;
using namespace vantor::recording;
using namespace vantor::recording::analysis;

// Runs one analysis of `db` into `output`. The store is filled, finished and closed inside the
// lambda, while the connection is at hand, and inspect_analysis reads the result back only after
// that.
ordered_json analyse(const fs::path& db, const fs::path& output) {
  recording::recording(db, std::nullopt, [&](Connection& connection, const SessionRow& session, const std::string& digest) {
    ResultStore store(output, db, session, digest, AnalysisConfig::load(std::nullopt));
    std::vector<ordered_json> events;
    // Sorted because SQL promises no row order without it; both runs must hand the store the same
    // list.
    Statement raw = connection.prepare("SELECT sequence_no, event FROM raw_events WHERE session_id = ? ORDER BY sequence_no");
    raw.bind(1, session.integer("id"));
    while (raw.step()) events.push_back({{"type", std::string(raw.column_text(1))}, {"sequence_no", raw.column_int64(0)}});
    store.save("events", events);
    std::vector<ordered_json> riders;
    Statement r = connection.prepare("SELECT rider_id, name FROM riders WHERE session_id = ?");
    r.bind(1, session.integer("id"));
    while (r.step()) riders.push_back({{"id", std::to_string(r.column_int64(0))}, {"name", std::string(r.column_text(1))}});
    store.save("participants", riders);
    store.finish("complete");
    store.close();
  });
  return inspect_analysis(output);
}

TEST(AnalysisOfAnImport, SameRecordingGivesTheSameIds) {
  testing::TempDir dir;
  fs::path db = dir.path() / "pkg" / "recording.sqlite3";
  prepare_collector(dir.write("four.jsonl", testing::four_line_capture()), db, "Pilot Test");
  // Taken before either analysis, so the comparison after both shows that reading left the
  // recording unchanged.
  const std::string digest = fingerprint(db);
  ordered_json first = analyse(db, dir.path() / "analysis-1");
  ordered_json second = analyse(db, dir.path() / "analysis-2");
  EXPECT_EQ(fingerprint(db), digest);
  EXPECT_EQ(first["run"]["status"], "complete");
  EXPECT_EQ(first["run"]["input_fingerprint"], digest);
  // The four-line capture gives four raw events but names a single rider.
  EXPECT_EQ(first["counts"]["events"], 4);
  EXPECT_EQ(first["counts"]["participants"], 1);
  // The runs write to different directories from the same recording, so equal ids and content
  // fingerprints show that the output path has no part in either.
  EXPECT_EQ(first["run"]["analysis_id"], second["run"]["analysis_id"]);
  EXPECT_EQ(first["run"]["content_fingerprint"], second["run"]["content_fingerprint"]);
}

}  // namespace
}  // namespace vantor::capture
