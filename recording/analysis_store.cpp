/*
 * Writes the outcome of one analysis into a fresh SQLite file, and reads such a file back as a
 * summary. Construction makes the folder, the schema and a run record; the inputs hashed for that
 * record give the analysis id, which save() mixes into the key of a result without its own id. The
 * writer keeps one connection whose writes stay pending until a commit, so a call that throws
 * midway can leave rows for the next committing call. finish() hashes the stored payloads before
 * it stores the final status. The summary needs no writer: it opens its own read-only connection.
 */
#include "recording/analysis_store.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/sha256.h"
#include "recording/analysis_identity.h"
#include "recording/analysis_json.h"

#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace vantor::recording::analysis {

namespace fs = std::filesystem;
using common::ValidationError;
using Json = nlohmann::ordered_json;

namespace {

// The one status for which finish() computes a content fingerprint; the match is exact.
constexpr std::string_view kComplete = "complete";

// Compares text only, so both paths must be resolved beforehand, as create_output() does. On
// Windows letter case is ignored: "Rec.sqlite3-WAL" there equals "rec.sqlite3-wal".
bool same_path(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  auto lower = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
  };
  return lower(a.lexically_normal().wstring()) == lower(b.lexically_normal().wstring());
#else
  return a.lexically_normal() == b.lexically_normal();
#endif
}

// += appends to the file name without a separator: "rec.sqlite3" with "-wal" gives
// "rec.sqlite3-wal", where / would name a file inside a folder.
fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// Table names are joined into SQL text because an identifier cannot be bound, so save() lets only
// an exact member of TABLES through. "Events" is refused although SQLite itself ignores case in
// names.
bool is_table(std::string_view table) {
  for (std::string_view t : TABLES) {
    if (t == table) return true;
  }
  return false;
}

// Whether an "id" member names the result itself: present and neither null,
// false, zero, an empty text, an empty array nor an empty object.
bool names_itself(const Json& id) {
  switch (id.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return id.get<bool>();
    case Json::value_t::number_integer:
      return id.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return id.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return id.get<double>() != 0.0;  // NaN counts as set
    case Json::value_t::string:
      return !id.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !id.empty();
    // Counts as set without a look at the bytes; save() then refuses it unless exact_number_text()
    // yields a text.
    case Json::value_t::binary:
      return true;
  }
  return true;
}

// Binds a result key as the row id. The column has text affinity, so SQLite
// stores a number as its text, as it does for any bound number.
void bind_key(Statement& statement, int index, const Json& key) {
  switch (key.type()) {
    case Json::value_t::string:
      statement.bind(index, std::string_view(key.get_ref<const std::string&>()));
      return;
    case Json::value_t::boolean:
      // Stored as the text "1", so the ids true, 1 and "1" are one key and clash within a table.
      statement.bind(index, std::int64_t{1});
      return;  // only true gets here
    case Json::value_t::number_integer:
      statement.bind(index, key.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = key.get<std::uint64_t>();
      // SQLite integers are signed: 9223372036854775807 still fits, while one more would turn
      // negative in the cast and is therefore bound as its decimal digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        statement.bind(index, static_cast<std::int64_t>(u));
      } else {
        statement.bind(index, std::to_string(u));
      }
      return;
    }
    case Json::value_t::number_float:
      statement.bind(index, key.get<double>());
      return;
    case Json::value_t::binary:
      if (auto text = common::exact_number_text(key)) {
        statement.bind(index, *text);  // beyond 64 bits: its exact text
        return;
      }
      // save() refuses such values before it inserts anything, so the throw below only guards
      // against another caller.
      [[fallthrough]];
    default:
      throw ValidationError("Result id must be text, a number or true");
  }
}

// The returned document owns its data, so one parser can serve row after row.
Json parse_payload(common::JsonParser& parser, std::string_view text) {
  return common::to_ordered_json(parser.parse(text));
}

}  // namespace

std::string timestamp_text(UtcTime time) {
  std::string text = isoformat_utc(time);  // ...mmmZ
  // Swaps the one-character zone for an offset: "12:03:04.999Z" becomes "12:03:04.999+00:00".
  text.pop_back();
  text += "+00:00";
  return text;
}

// The qualifier is needed: a plain utc_now() would find this function, which returns text and not
// a UtcTime.
std::string utc_now() { return timestamp_text(recording::utc_now()); }

// The ordered type keeps members as inserted, so the order of these statements is the field order.
// Absent optionals become null, so the set of members is the same for every run.
Json AnalysisRun::to_json() const {
  Json out = Json::object();
  out["analysis_format_version"] = analysis_format_version;
  out["algorithm_version"] = algorithm_version;
  out["config_schema_version"] = config_schema_version;
  out["quality_rule_version"] = quality_rule_version;
  out["config"] = config;
  out["input_fingerprint"] = input_fingerprint;
  out["session_id"] = session_id;
  out["code_fingerprint"] = code_fingerprint;
  out["git_revision"] = git_revision ? Json(*git_revision) : Json(nullptr);
  out["started_at"] = started_at;
  out["ended_at"] = ended_at ? Json(*ended_at) : Json(nullptr);
  out["status"] = status;
  return out;
}

// Steps 1 and 2 of the construction: the collision check and the new folder.
fs::path ResultStore::create_output(const fs::path& output, const fs::path& recording_path) {
  // Resolving both sides first lets a relative path, a ".." or a linked folder still compare equal
  // to the recording.
  const fs::path out = common::resolved_path(output);
  const fs::path recording_file = common::resolved_path(recording_path);
  // A folder in the place of the "-journal" companion would make the
  // recording look unfinished to every later read (and to SQLite), so it is
  // refused like the other companions.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (same_path(out, with_suffix(recording_file, suffix))) {
      throw ValidationError("Output collides with recording");
    }
  }
  // Comes after the check, so a refused output leaves nothing on disk. An existing file or folder
  // makes it throw, so a store never mixes with older content.
  common::create_new_directory(out);
  return out;
}

// Members are initialised in the order the class declares them: path_ has to come before
// connection_, because the folder must exist before SQLite can create a file in it.
ResultStore::ResultStore(const fs::path& output, const fs::path& recording_path,
                         const SessionRow& session, std::string_view input_digest,
                         const AnalysisConfig& config)
    : path_(create_output(output, recording_path)),
      connection_(sqlite_path_text(path_ / ANALYSIS_FILE_NAME), OpenMode::kReadWriteCreate) {
  connection_.set_busy_timeout(5000);
  connection_.set_implicit_transactions(true);
  // The header and the schema form one transaction (one sync instead of ten).
  connection_.exec("BEGIN");
  // SQLite keeps user_version in the database header and under the transaction, so version and
  // tables appear together.
  connection_.exec("PRAGMA user_version = " + std::to_string(FORMAT_VERSION));
  connection_.exec(
      "CREATE TABLE analysis_run (id INTEGER PRIMARY KEY CHECK(id = 1), payload TEXT NOT NULL)");
  for (std::string_view table : TABLES) {
    connection_.exec("CREATE TABLE " + std::string(table) +
                     " (id TEXT PRIMARY KEY, payload TEXT NOT NULL)");
  }
  connection_.commit();

  // A failure from here up to update() leaves the tables without a run row, which
  // inspect_analysis() reports as a missing run record.
  const Json identity = code_identity();
  AnalysisRun record;
  record.config = config.to_json();
  record.input_fingerprint = std::string(input_digest);
  record.session_id = session.integer("id");
  record.code_fingerprint = identity["code_fingerprint"].get<std::string>();
  if (identity["git_revision"].is_string())
    record.git_revision = identity["git_revision"].get<std::string>();
  record.started_at = utc_now();
  run_ = record.to_json();
  // CONFIG_VERSION enters only as the configuration's schema_version; the
  // git revision and the times never enter.
  analysis_id_ =
      stable_id(record.input_fingerprint, record.session_id, FORMAT_VERSION, ALGORITHM_VERSION,
                QUALITY_VERSION, record.code_fingerprint, record.config);
  run_["analysis_id"] = analysis_id_;
  update();
}

// An exception that leaves a destructor ends the program, hence the catch. A caller that wants to
// see a failure has to call close() itself.
ResultStore::~ResultStore() {
  try {
    close();
  } catch (...) {
  }
}

void ResultStore::update() {
  // Encoded before the database is touched, so a record that canonical() refuses leaves the stored
  // row as it was.
  const std::string payload = canonical(run_);
  Statement statement =
      connection_.prepare("INSERT OR REPLACE INTO analysis_run (id, payload) VALUES (1, ?)");
  statement.bind(1, std::string_view(payload));
  statement.run();
  connection_.commit();
}

void ResultStore::save(std::string_view table, const std::vector<Json>& values) {
  if (!is_table(table)) throw ValidationError(std::string(table));

  struct PendingRow {
    Json key;
    std::string payload;
  };
  std::vector<PendingRow> rows;
  rows.reserve(values.size());
  const std::string table_name(table);
  for (const Json& value : values) {
    if (!value.is_object()) throw ValidationError("Result values must be JSON objects");
    const auto id = value.find("id");
    Json key;
    if (id != value.end() && names_itself(*id)) {
      // bind_key() would refuse these too, but only after earlier rows of the call had been
      // inserted.
      if (id->is_array() || id->is_object() || (id->is_binary() && !common::exact_number_text(*id))) {
        throw ValidationError("Result id must be text, a number or true");
      }
      key = *id;
    } else {
      // Two equal values without an id get the same key and so clash within one table.
      key = stable_id(analysis_id_, table_name, value);
    }
    Json stored = value;
    // The payload keeps the id's JSON type: id 7 is the text "7" in the column but the number 7
    // here.
    stored["id"] = key;
    rows.push_back({std::move(key), canonical(stored)});
  }

  Statement insert =
      connection_.prepare("INSERT INTO " + table_name + " (id, payload) VALUES (?, ?)");
  for (const PendingRow& row : rows) {
    // SQLite wants a statement reset before it is bound again, so the guard lives for one pass.
    Statement::ResetGuard reset(insert);
    bind_key(insert, 1, row.key);
    insert.bind(2, std::string_view(row.payload));
    insert.run();
  }
  connection_.commit();
}

// Reads through the store's own connection, so rows still pending are hashed too; the update() in
// finish() then commits them. Ids need no separate feeding, since each payload contains its own.
std::string ResultStore::content_fingerprint() {
  common::Sha256 digest;
  for (std::string_view table : TABLES) {
    digest.update(table);
    Statement rows =
        connection_.prepare("SELECT payload FROM " + std::string(table) + " ORDER BY id");
    while (rows.step()) digest.update(rows.column_text(0));
  }
  return digest.hex_digest();
}

void ResultStore::finish(std::string_view status, std::optional<std::string_view> error) {
  // run_ changes before the database does: if hashing or update() throws, the stored record keeps
  // its earlier status while run() already shows the new one.
  run_["status"] = std::string(status);
  run_["ended_at"] = utc_now();
  run_["error"] = error ? Json(std::string(*error)) : Json(nullptr);
  if (status == kComplete) {
    run_["content_fingerprint"] = content_fingerprint();
  } else {
    run_.erase("content_fingerprint");
  }
  update();
}

void ResultStore::close() { connection_.close(); }

Json inspect_analysis(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist is not a directory either, so it is taken as a file and reported as
  // not found below.
  const fs::path file = fs::is_directory(path, ec) ? path / ANALYSIS_FILE_NAME : path;
  if (!fs::exists(file, ec)) {
    const auto text = file.u8string();
    throw common::IoError::from_errno(ENOENT, std::string(text.begin(), text.end()));
  }
  Connection connection(read_only_uri(common::resolved_path(file)), OpenMode::kReadOnlyUri);

  const Value version = connection.query_value("PRAGMA user_version");
  // An empty file is a valid, empty database to SQLite with version 0, and it is turned away here.
  if (!std::holds_alternative<std::int64_t>(version) ||
      std::get<std::int64_t>(version) != FORMAT_VERSION) {
    throw ValidationError("Unsupported analysis format");
  }

  common::JsonParser parser;
  Json summary = Json::object();
  {
    Statement run = connection.prepare("SELECT payload FROM analysis_run WHERE id = 1");
    if (!run.step()) throw ValidationError("Analysis database has no run record");
    summary["run"] = parse_payload(parser, run.column_text(0));
  }

  Json counts = Json::object();
  for (std::string_view table : TABLES) {
    Statement count = connection.prepare("SELECT COUNT(*) FROM " + std::string(table));
    // COUNT(*) yields a row even for an empty table, so the result of step() needs no check.
    count.step();
    counts[std::string(table)] = count.column_int64(0);
  }
  summary["counts"] = std::move(counts);

  Json event_counts = Json::object();
  {
    Statement events = connection.prepare("SELECT payload FROM events ORDER BY id");
    while (events.step()) {
      const common::JsonRef payload = parser.parse(events.column_text(0));
      const std::optional<common::JsonRef> type = payload.find("type");
      if (!type) throw common::MissingKeyError("type");
      // A number 5 and the text "5" are counted under the same name.
      const std::string name = type->is_string() ? std::string(type->get_string())
                                                 : canonical(common::to_ordered_json(*type));
      // Looking up a new name inserts null at the end, which marks the first occurrence and gives
      // the order of first appearance.
      Json& count = event_counts[name];
      count = count.is_null() ? 1 : count.get<std::int64_t>() + 1;
    }
  }
  summary["event_counts"] = std::move(event_counts);

  // Ids sort as text, so "w10" comes before "w2".
  for (const char* table : {"race_windows", "quality_intervals"}) {
    Json payloads = Json::array();
    Statement rows =
        connection.prepare(std::string("SELECT payload FROM ") + table + " ORDER BY id");
    while (rows.step()) payloads.push_back(parse_payload(parser, rows.column_text(0)));
    summary[table] = std::move(payloads);
  }
  connection.close();
  return summary;
}

}  // namespace vantor::recording::analysis
