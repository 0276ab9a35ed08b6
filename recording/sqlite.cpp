/*
 * Wraps the SQLite C API in owning connection and statement objects and turns its error codes into
 * DatabaseError. A Connection compiles SQL into Statements; these are bound, stepped and read by
 * column, or copied out as a Row that no longer depends on the statement. Both sides share one
 * State, whose null handle tells surviving statements that the connection is closed. Opening,
 * compiling, stepping and the implicit BEGIN also pass through a process-wide operation counter,
 * which can be armed to make one chosen operation fail.
 */
#include "recording/sqlite.h"

#include "common/errors.h"
#include "common/text.h"

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <utility>

namespace vantor::recording {

using common::DatabaseError;

namespace {

// Shared by all connections in the process, so work on one connection also moves another one
// towards the armed number.
std::atomic<std::int64_t> g_operations{0};
std::atomic<std::int64_t> g_fail_at{0};  // absolute operation number that fails; 0: none
std::atomic<bool> g_fired{false};

// Counts one operation; throws the injected failure when it is the armed one.
void count_operation() {
  // fetch_add returns the old value, so adding 1 gives this operation its own number, starting at
  // 1.
  std::int64_t n = g_operations.fetch_add(1, std::memory_order_relaxed) + 1;
  std::int64_t fail_at = g_fail_at.load(std::memory_order_relaxed);
  if (fail_at != 0 && n == fail_at) {
    // Disarm before throwing, so the failure happens once and later operations, such as a
    // rollback, can go through.
    g_fail_at.store(0, std::memory_order_relaxed);
    g_fired.store(true, std::memory_order_relaxed);
    throw DatabaseError(std::string(kInjectedFailureMessage), SQLITE_IOERR);
  }
}

// With a handle the text and code come from the connection's last error; without one, only the
// generic text for rc is available.
[[noreturn]] void throw_db(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection may hold no error of its own, and an exception must not carry SQLITE_OK, so rc
  // takes its place.
  if (code == SQLITE_OK) code = rc;
  throw DatabaseError(message ? message : sqlite3_errstr(rc), code);
}

// True when the statement text starts with a keyword that writes rows.
bool starts_with_write_keyword(std::string_view sql) {
  // Each pass skips white space and then one comment, so any mix of the two before the first
  // keyword is passed over.
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && common::is_ascii_space(sql[i])) ++i;
    if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::size_t start = i;
  while (i < sql.size() && common::is_ascii_alpha(sql[i])) ++i;
  std::string word;
  for (char c : sql.substr(start, i - start)) {
    // SQL keywords ignore case, so "insert" must match as well.
    word += common::ascii_upper(c);
  }
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// Gives empty texts and blobs a non-null address, because SQLite binds NULL for a null pointer.
const char kEmpty[] = "";

}  // namespace

std::int64_t operation_count() noexcept { return g_operations.load(std::memory_order_relaxed); }

// Counts from now: with 10 operations done, n = 3 arms number 13, so two more succeed and the
// third throws. Zero or a negative n disarms. The fired flag is cleared either way.
void fail_operation_at(std::int64_t n) noexcept {
  g_fired.store(false, std::memory_order_relaxed);
  g_fail_at.store(n <= 0 ? 0 : g_operations.load(std::memory_order_relaxed) + n,
                  std::memory_order_relaxed);
}

bool injected_failure_fired() noexcept { return g_fired.load(std::memory_order_relaxed); }

// SQLite expects file names in UTF-8 on every platform, so the bytes are copied from the UTF-8
// form and not from the native narrow encoding.
std::string sqlite_path_text(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// ---------------------------------------------------------------------------
// Row

Row::Row(std::vector<std::string> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

// Names are compared exactly, including case. If a query yields two columns with the same name,
// the first one wins.
std::size_t Row::index(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  throw DatabaseError("No item with that key: " + std::string(name));
}

bool Row::contains(std::string_view name) const {
  for (const auto& n : names_) {
    if (n == name) return true;
  }
  return false;
}

bool Row::is_null(std::string_view name) const {
  return std::holds_alternative<std::monostate>((*this)[name]);
}

// Strict on type: a stored real such as 3.0 is refused, not truncated, and so is NULL.
std::int64_t Row::integer(std::string_view name) const {
  const Value& v = (*this)[name];
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  throw DatabaseError("Column " + std::string(name) + " is not an integer");
}

double Row::real(std::string_view name) const {
  const Value& v = (*this)[name];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  // SQLite can hand back a whole number as an integer, so it is widened here. Beyond 2^53 the
  // double may be rounded.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  throw DatabaseError("Column " + std::string(name) + " is not a number");
}

// The reference points into this row and must not outlive it.
const std::string& Row::text(std::string_view name) const {
  const Value& v = (*this)[name];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  throw DatabaseError("Column " + std::string(name) + " is not text");
}

// Only NULL becomes nullopt; a value of another type still throws through text().
std::optional<std::string> Row::optional_text(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return text(name);
}

std::optional<std::int64_t> Row::optional_integer(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return integer(name);
}

// ---------------------------------------------------------------------------
// Connection

struct Connection::State {
  // Null before a successful open and again after close. Statements hold the same State, so they
  // see the change at once.
  sqlite3* db = nullptr;
  bool implicit_transactions = false;
};

namespace {
// Gate for calls that need a live handle. It also covers a moved-from connection, whose state
// pointer is null.
sqlite3* open_db(const std::shared_ptr<Connection::State>& state) {
  if (!state || !state->db)
    throw DatabaseError("Cannot operate on a closed database.", SQLITE_MISUSE);
  return state->db;
}
}  // namespace

Connection::Connection(const std::string& filename, OpenMode mode)
    : state_(std::make_shared<State>()) {
  // NOMUTEX turns off SQLite's own lock on the connection, so callers must not use one connection
  // or its statements from two threads at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  std::string name = filename;
  switch (mode) {
    case OpenMode::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::kReadOnlyUri:
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      break;
  }
  // A plain path that happens to begin with "file:" would be read as a URI
  // by a library built with URI names on; "./" keeps it a path.
  if (mode != OpenMode::kReadOnlyUri && name.rfind("file:", 0) == 0) name = "./" + name;
  // Counted before the open call, so an injected failure leaves no handle behind to close.
  count_operation();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails. Its message is copied before the
    // close frees it, and closing a null handle does nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw DatabaseError(message, code);
  }
  sqlite3_extended_result_codes(db, 1);
  // Stored only after success. The destructor does not run for a constructor that throws, so the
  // failure path above has to close the handle itself.
  state_->db = db;
}

// Ignores the close result, since a destructor must not throw; call close() to learn of an error.
Connection::~Connection() {
  if (state_ && state_->db) {
    sqlite3_close_v2(state_->db);
    state_->db = nullptr;
  }
}

Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes the current handle before taking the other one, so statements made from the old
    // connection find it closed.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Connection::set_busy_timeout(int timeout_ms) {
  sqlite3* db = open_db(state_);
  int rc = sqlite3_busy_timeout(db, timeout_ms);
  if (rc != SQLITE_OK) throw_db(db, rc);
}

void Connection::set_implicit_transactions(bool on) {
  // Called only for its check that the connection is open.
  open_db(state_);
  state_->implicit_transactions = on;
}

// Runs every statement in the text in turn and drops any rows. A failure stops the loop, but
// earlier statements keep their effect unless a transaction is rolled back. Compiling and each
// step are counted apart: "CREATE TABLE t(x);" takes two operations, and a newline after it adds a
// third for the empty remainder.
void Connection::exec(std::string_view sql) {
  sqlite3* db = open_db(state_);
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    count_operation();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) throw_db(db, rc);
    p = tail ? tail : end;
    if (!raw) continue;  // white space or a comment
    // Marked as not writing, so SQL run through exec never opens an implicit transaction, even
    // when it is an INSERT.
    Statement statement(state_, raw, false);
    statement.run();
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3* db = open_db(state_);
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    throw DatabaseError("query string is too large", SQLITE_TOOBIG);
  count_operation();
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a zero byte. The persistent flag
  // tells SQLite that the statement will be kept and reused.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) throw_db(db, rc);
  if (!raw) throw DatabaseError("not an SQL statement: empty text", SQLITE_MISUSE);
  return Statement(state_, raw, starts_with_write_keyword(sql));
}

std::optional<Row> Connection::query_row(std::string_view sql) {
  Statement statement = prepare(sql);
  if (!statement.step()) return std::nullopt;
  // Copy the row before the reset, which makes the column values unavailable.
  Row row = statement.row();
  statement.reset();
  return row;
}

Value Connection::query_value(std::string_view sql) {
  auto row = query_row(sql);
  // No row gives the same null Value as a row that holds NULL; use query_row to tell them apart.
  if (!row || row->size() == 0) return Value{};
  return (*row)[std::size_t{0}];
}

void Connection::commit() {
  // COMMIT outside a transaction is an error in SQLite, so the check makes a spare call harmless.
  if (in_transaction()) exec("COMMIT");
}

void Connection::rollback() {
  // SQLite may already have rolled back by itself after some errors, such as a full disk; a second
  // ROLLBACK would then fail and hide the first error.
  if (in_transaction()) exec("ROLLBACK");
}

bool Connection::in_transaction() const {
  // Autocommit is off exactly while a transaction is open, whether it was begun explicitly or by
  // step().
  return state_ && state_->db && sqlite3_get_autocommit(state_->db) == 0;
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(open_db(state_));
}

std::int64_t Connection::changes() const { return sqlite3_changes64(open_db(state_)); }

void Connection::close() {
  // A second close, or closing a moved-from connection, does nothing.
  if (!state_ || !state_->db) return;
  sqlite3* db = state_->db;
  state_->db = nullptr;
  // close_v2 defers the release while statements are alive; those can no
  // longer be stepped because the shared state says the handle is gone.
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errstr(rc), rc);
}

bool Connection::is_open() const { return state_ && state_->db; }

sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(std::shared_ptr<Connection::State> state, sqlite3_stmt* stmt, bool writes)
    : state_(std::move(state)), stmt_(stmt), writes_(writes) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : state_(std::move(other.state_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      writes_(other.writes_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    state_ = std::move(other.state_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    writes_ = other.writes_;
  }
  return *this;
}

void Statement::fail(int rc) const {
  sqlite3* db = state_ ? state_->db : nullptr;
  throw_db(db, rc);
}

// Bind errors include an index out of range: parameters count from 1, while the column readers
// below count from 0.
void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index)); }

void Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay a text.
  // SQLite copies the bytes: a view of a temporary is safe to bind.
  const char* data = text.data() ? text.data() : kEmpty;
  check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_value(int index, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          bind_null(index);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          bind(index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          bind(index, std::string_view(v));
        } else {
          // The remaining alternative is a blob. An empty one gets a non-null address, so it is
          // stored as a zero-length blob and not as NULL.
          check_bind(sqlite3_bind_blob64(stmt_, index,
                                         v.empty() ? static_cast<const void*>(kEmpty) : v.data(),
                                         v.size(), SQLITE_TRANSIENT));
        }
      },
      value);
}

bool Statement::step() {
  sqlite3* db = open_db(state_);
  // Opens a transaction before a write only if none is open and the statement is not partway
  // through its rows. It stays open until the caller commits or rolls back, so several writes
  // share it. The BEGIN counts as an operation of its own: a failure armed for the next operation
  // hits it and the write never starts.
  if (writes_ && state_->implicit_transactions && sqlite3_get_autocommit(db) &&
      !sqlite3_stmt_busy(stmt_)) {
    count_operation();
    char* error = nullptr;
    int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, &error);
    sqlite3_free(error);
    if (rc != SQLITE_OK) throw_db(db, rc);
  }
  count_operation();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message belongs to the failed step; read it before the reset.
  std::string message = sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db);
  sqlite3_reset(stmt_);
  throw DatabaseError(message, code == SQLITE_OK ? rc : code);
}

void Statement::run() {
  // Made before the first step, so it is also destroyed when a step throws.
  ResetGuard guard(*this);
  while (step()) {
  }
}

void Statement::reset() noexcept {
  if (stmt_) sqlite3_reset(stmt_);
}

// Needed apart from reset(), which keeps the bound values; after this call the parameters read as
// NULL.
void Statement::clear_bindings() noexcept {
  if (stmt_) sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? std::string_view(name) : std::string_view();
}

int Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  throw DatabaseError("No item with that key: " + std::string(name));
}

bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view Statement::column_text(int i) const {
  // Fetch the text before its size: this call may convert the value, and the byte count must
  // describe the converted form. The view lasts only until the next step, reset or conversion of
  // this column.
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  int size = sqlite3_column_bytes(stmt_, i);
  // NULL and an empty text both give an empty view; is_null() tells them apart.
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Value Statement::column_value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value(std::in_place_type<std::int64_t>, sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return Value(std::in_place_type<double>, sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT:
      // Built in place because a string_view does not convert to std::string implicitly.
      return Value(std::in_place_type<std::string>, column_text(i));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      int size = sqlite3_column_bytes(stmt_, i);
      // A zero-length blob comes back as a null pointer with size 0, which forms a valid empty
      // range.
      return Value(std::in_place_type<Blob>, p, p + size);
    }
    default:
      return Value{};
  }
}

// Copies names and values, so the Row stays usable after the statement steps on or is finalized.
Row Statement::row() const {
  int n = column_count();
  std::vector<std::string> names;
  std::vector<Value> values;
  names.reserve(static_cast<std::size_t>(n));
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    names.emplace_back(column_name(i));
    values.push_back(column_value(i));
  }
  return Row(std::move(names), std::move(values));
}

}  // namespace vantor::recording
