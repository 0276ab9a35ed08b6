// The analysis result store: the versioned output of an offline analysis of
// one recording session, written once into a new folder.
//
// The folder holds one SQLite file, analysis.sqlite3 (rollback journal,
// user_version FORMAT_VERSION), with the table analysis_run (one row, id 1,
// holding the run record) and the nine result tables of TABLES, each row an
// id and the canonical JSON of one result object whose "id" member equals
// the row's id.
//
// Results are identified by content: the analysis id is stable_id of the
// input digest, the session id, FORMAT_VERSION, ALGORITHM_VERSION,
// QUALITY_VERSION, the code fingerprint and the configuration, and a result
// without an id of its own gets stable_id of the analysis id, the table and
// the result. The same analysis of the same recording therefore gives the
// same ids; times and the git revision never enter an id.
#pragma once

#include "recording/access.h"
#include "recording/analysis_config.h"
#include "recording/sqlite.h"
#include "recording/utc.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::recording::analysis {

// Analysis format version: user_version of the analysis database and the
// first field of the run record.
inline constexpr int FORMAT_VERSION = 1;
inline constexpr std::string_view ALGORITHM_VERSION = "offline-v3";
inline constexpr std::string_view QUALITY_VERSION = "quality-v1";
// The result tables, in the order of creation, counting and the content
// fingerprint.
inline constexpr std::array<std::string_view, 9> TABLES = {
    "observations", "quality_intervals", "race_windows",
    "participants", "trajectories",      "group_snapshots",
    "events",       "finishes",          "validation"};

// The store's file name inside the output folder.
inline constexpr std::string_view ANALYSIS_FILE_NAME = "analysis.sqlite3";

// The current UTC time as YYYY-MM-DDTHH:MM:SS.mmm+00:00 (milliseconds
// truncated): the store's timestamp text. Any thread.
std::string utc_now();
// `time` in the same form.
std::string timestamp_text(UtcTime time);

// What produced an analysis (immutable; fields in this order).
struct AnalysisRun {
  int analysis_format_version = FORMAT_VERSION;
  std::string algorithm_version{ALGORITHM_VERSION};
  int config_schema_version = CONFIG_VERSION;
  std::string quality_rule_version{QUALITY_VERSION};
  nlohmann::ordered_json config;  // the configuration's nine fields by name
  std::string input_fingerprint;  // digest of the recording file
  std::int64_t session_id = 0;
  std::string code_fingerprint;
  std::optional<std::string> git_revision;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string status = "running";

  // The twelve fields by name, in field order (null for an absent optional).
  nlohmann::ordered_json to_json() const;
};

// The writer of one analysis result store. It belongs to one caller (thread)
// and takes no locks; its database lies in a folder it has just created.
//
// Use: construct, any number of save() calls, finish(), close(). Every
// construction, save and finish commits, so an analysis that dies midway
// leaves a store whose run status is still "running" and whose tables hold
// what was saved.
class ResultStore {
 public:
  // Creates the store in the new folder `output` for the analysis of
  // `session` (the session row the read-only recording access hands over;
  // its "id" is read) of the recording at `recording_path` whose digest is
  // `input_digest`, with `config`.
  //
  // In order: resolves both paths; when the output equals the recording or
  // its "-wal", "-shm" or "-journal" companion, throws common::ValidationError "Output
  // collides with recording" and creates nothing. Creates `output` with its
  // missing parents; when it exists, throws common::IoError with
  // std::errc::file_exists and writes nothing. Creates analysis.sqlite3,
  // sets user_version, creates analysis_run and the tables of TABLES, takes
  // code_identity(), builds the run record (status "running",
  // started_at now, analysis_id) and commits it.
  //
  // A failure after the folder was created leaves the folder (and possibly
  // an incomplete database) behind; nothing is cleaned up. SQLite failures
  // are common::DatabaseError.
  ResultStore(const std::filesystem::path& output, const std::filesystem::path& recording_path,
              const SessionRow& session, std::string_view input_digest,
              const AnalysisConfig& config);
  // Closes the connection when close() was not called (pending rows are
  // discarded, as by close()); failures are swallowed.
  ~ResultStore();
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  // The output folder, as resolved.
  const std::filesystem::path& path() const { return path_; }
  // The open analysis database (implicit transactions: writes stay pending
  // until a committing call). Valid until close().
  Connection& connection() { return connection_; }
  // The run record: the AnalysisRun fields, "analysis_id", and after a
  // finish "error" and, for status "complete", "content_fingerprint". The
  // caller may change it; update() stores it.
  nlohmann::ordered_json& run() { return run_; }
  const nlohmann::ordered_json& run() const { return run_; }
  const std::string& analysis_id() const { return analysis_id_; }

  // Inserts or replaces row 1 of analysis_run with the canonical JSON of the
  // run record, then commits (also rows left pending by a failed save).
  // Throws common::ValidationError when the record cannot be written as
  // canonical JSON, common::DatabaseError from SQLite.
  void update();

  // Saves results into `table`:
  //  - a table not in TABLES throws common::ValidationError whose message is
  //    the table name;
  //  - every value must be a JSON object (else common::ValidationError
  //    "Result values must be JSON objects"); its key is its "id" member
  //    when present and neither null, false, zero, "" nor an empty array or
  //    object, else stable_id(analysis_id, table, value as given); a
  //    non-empty array or object id is refused with common::ValidationError
  //    "Result id must be text, a number or true";
  //  - the row is (key, canonical JSON of the value with "id" set to the key);
  //    every row is built before anything is written, so a value that cannot
  //    be encoded fails the call with nothing written (a NaN or an infinity:
  //    common::ValidationError; text that is not UTF-8: common::DecodeError);
  //  - rows are inserted with plain inserts, then committed. A key already
  //    in the table, or twice in the call, throws SQLite's uniqueness
  //    common::DatabaseError at that row; the rows of the call before it stay
  //    pending: the next update, save or finish commits them, close()
  //    discards them.
  void save(std::string_view table, const std::vector<nlohmann::ordered_json>& values);

  // Ends the run: sets status, ended_at (now) and error (null when not
  // given); with status "complete" computes content_fingerprint, otherwise
  // removes it; then update(). May be called again; each call overwrites
  // ended_at and error.
  //
  // content_fingerprint: one SHA-256 fed, for each table of TABLES in order,
  // with the table name and then every payload of the table in ascending id
  // order (SQLite's binary text order), without separators; 64 lower-case
  // hexadecimal digits. A store without results gives the SHA-256 of the
  // nine table names joined.
  void finish(std::string_view status, std::optional<std::string_view> error = std::nullopt);

  // Closes the connection without a further commit (pending rows are
  // discarded). The store must not be used afterwards; a second close does
  // nothing.
  void close();

 private:
  static std::filesystem::path create_output(const std::filesystem::path& output,
                                             const std::filesystem::path& recording_path);
  std::string content_fingerprint();

  std::filesystem::path path_;
  Connection connection_;
  nlohmann::ordered_json run_;
  std::string analysis_id_;
};

// Summarises a finished store; `path` is the output folder or its
// analysis.sqlite3 file. Opens the database read-only and immutable (never
// writes, takes no locks) and returns, in this order:
//  - "run": the run record;
//  - "counts": the number of rows of each table of TABLES, in that order;
//  - "event_counts": for each distinct "type" among the payloads of events
//    (in order of first appearance by ascending id; a type that is not text
//    is named by its canonical JSON), the number of payloads with it;
//  - "race_windows", "quality_intervals": every payload of the table, in
//    ascending id order.
//
// Throws common::IoError (not found) when the file does not exist;
// common::ValidationError "Unsupported analysis format" when user_version is
// not FORMAT_VERSION, "Analysis database has no run record" when row 1 of
// analysis_run is absent; common::MissingKeyError "type" for an event payload
// without "type"; common::DatabaseError from SQLite (also for a file that is
// not a database); common::ParseError for a payload that is not JSON.
// Any thread.
nlohmann::ordered_json inspect_analysis(const std::filesystem::path& path);

}  // namespace vantor::recording::analysis
