// A thin RAII layer over libsqlite3: a connection, prepared statements and
// snapshots of rows.
//
// Every failure is a common::DatabaseError whose message is SQLite's own text
// (sqlite3_errmsg) and whose sqlite_code() is SQLite's extended result code.
//
// Threads: a Connection and its Statements belong to the thread that opened
// the connection; nothing here takes a lock of its own. The failure-injection
// counter at the end of this header is process-wide and atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vantor::recording {

// One column value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB.
using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A copy of one result row whose columns are addressable by index and by name.
// Names are compared exactly; the first column with a name wins.
class Row {
 public:
  Row() = default;
  Row(std::vector<std::string> names, std::vector<Value> values);

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Value>& values() const { return values_; }

  // The column's index; throws DatabaseError("No item with that key: <name>").
  std::size_t index(std::string_view name) const;
  bool contains(std::string_view name) const;

  const Value& operator[](std::size_t i) const { return values_.at(i); }
  const Value& operator[](std::string_view name) const { return values_[index(name)]; }

  bool is_null(std::string_view name) const;
  // Typed access; throws DatabaseError when the stored value has another
  // type (an INTEGER is accepted where a REAL is asked for).
  std::int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;
  const std::string& text(std::string_view name) const;
  // nullopt for NULL, else as text().
  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<std::int64_t> optional_integer(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  std::vector<Value> values_;
};

class Statement;

// How a connection is opened.
enum class OpenMode {
  kReadWriteCreate,  // read and write; create the file when it does not exist
  kReadWrite,        // read and write an existing file
  kReadOnlyUri,      // the name is a "file:" URI, opened read-only
};

// An open database connection. Move-only; closed by close() or the destructor.
class Connection {
 public:
  // Opens `filename` (UTF-8). With kReadOnlyUri the name is a URI as SQLite
  // understands it ("file:/abs/path?mode=ro&immutable=1"); otherwise it is a
  // plain path, never read as a URI. Throws DatabaseError when SQLite cannot
  // open it (the handle is released either way).
  Connection(const std::string& filename, OpenMode mode);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits up to `timeout_ms` for a lock held by another connection.
  void set_busy_timeout(int timeout_ms);

  // Implicit transactions: when on, stepping an INSERT, UPDATE, DELETE or
  // REPLACE statement while no transaction is open first runs BEGIN, so that
  // every write up to the next commit() forms one transaction. Other
  // statements (PRAGMA, CREATE, SELECT) never open one. Off by default.
  void set_implicit_transactions(bool on);

  // Runs every statement of `sql` in order, each stepped to its end (rows are
  // discarded), each taking effect before the next is prepared. No implicit
  // BEGIN is added. Throws DatabaseError at the first failing statement.
  void exec(std::string_view sql);

  // Compiles one statement (text after the first statement is ignored).
  // The statement may be kept and reused for the connection's life.
  Statement prepare(std::string_view sql);

  // Prepares `sql`, steps it once and returns its first row (nullopt when it
  // returns none). For PRAGMAs and small queries.
  std::optional<Row> query_row(std::string_view sql);
  // The first column of query_row(sql), a NULL Value when there is no row.
  Value query_value(std::string_view sql);

  // COMMIT when a transaction is open; nothing otherwise.
  void commit();
  // ROLLBACK when a transaction is open; nothing otherwise.
  void rollback();
  // True while a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Closes the connection. Statements still alive keep SQLite's handle until
  // they are destroyed but can no longer be stepped (they throw). Closing a
  // closed connection does nothing.
  void close();
  bool is_open() const;

  // The raw handle for what this layer does not cover; nullptr once closed.
  sqlite3* handle() const;

  struct State;  // shared with the connection's statements

 private:
  std::shared_ptr<State> state_;
};

// A prepared statement. Move-only; finalized by the destructor.
//
// Binding: indexes start at 1. Text and blobs are always copied into the
// statement (SQLITE_TRANSIENT), so a bound value may come from a temporary and
// the caller owns nothing afterwards; no bind keeps a pointer to the caller's
// bytes. A bound empty text is an empty TEXT, never NULL.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }

  void bind_null(int index);
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, double value);
  void bind(int index, std::string_view text);  // copied, see above
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, std::nullopt_t) { bind_null(index); }
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind_null(index);
    }
  }
  void bind_value(int index, const Value& value);  // copies text and blobs

  // Advances the statement: true when a row is ready, false when it has run
  // to its end. On failure the statement is reset and DatabaseError is thrown
  // with SQLite's message for the failure.
  bool step();
  // Steps to the end, discarding rows.
  void run();
  // Makes the statement ready to run again; bindings stay in place.
  void reset() noexcept;
  void clear_bindings() noexcept;

  // Column access for the current row (valid until the next step or reset).
  int column_count() const;
  std::string_view column_name(int i) const;
  // Index of the first column named `name`; throws DatabaseError
  // "No item with that key: <name>".
  int column_index(std::string_view name) const;
  bool is_null(int i) const;
  std::int64_t column_int64(int i) const;
  double column_double(int i) const;
  // The column as UTF-8 text; the view is valid until the next step or reset.
  std::string_view column_text(int i) const;
  Value column_value(int i) const;
  std::int64_t column_int64(std::string_view name) const {
    return column_int64(column_index(name));
  }
  double column_double(std::string_view name) const { return column_double(column_index(name)); }
  std::string_view column_text(std::string_view name) const {
    return column_text(column_index(name));
  }
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  // A copy of the current row.
  Row row() const;

  // Resets the statement when the scope ends (also on a throw).
  class ResetGuard {
   public:
    explicit ResetGuard(Statement& s) noexcept : s_(&s) {}
    ~ResetGuard() { s_->reset(); }
    ResetGuard(const ResetGuard&) = delete;
    ResetGuard& operator=(const ResetGuard&) = delete;

   private:
    Statement* s_;
  };

 private:
  friend class Connection;
  Statement(std::shared_ptr<Connection::State> state, sqlite3_stmt* stmt, bool writes);
  [[noreturn]] void fail(int rc) const;
  void check_bind(int rc) const;

  std::shared_ptr<Connection::State> state_;
  sqlite3_stmt* stmt_ = nullptr;
  bool writes_ = false;  // INSERT / UPDATE / DELETE / REPLACE: opens an implicit transaction
};

// ---------------------------------------------------------------------------
// Failure injection, for tests of this library and of its users.
//
// Every SQLite operation of this layer counts as one operation: opening a
// connection, preparing a statement, and each step() (exec() prepares and
// steps each statement of its script, so each counts). With
// fail_operation_at(n) armed, the n-th operation counted from that call does
// not reach SQLite and throws DatabaseError(kInjectedFailureMessage,
// SQLITE_IOERR) instead, exactly once; the counter then disarms itself. The
// failure acts like a statement that failed without effect: an open
// transaction stays open (a real I/O error may also roll it back).
//
// A typical test runs the code once to learn how many operations it takes
// (operation_count() before and after), then for n = 1..N arms the failure at
// n and checks that the run fails cleanly and claims no success.
//
// The counter is process-wide (std::atomic): use it from one thread at a time.
// ---------------------------------------------------------------------------
inline constexpr std::string_view kInjectedFailureMessage = "disk I/O error";

// Operations counted since the process started.
std::int64_t operation_count() noexcept;
// Arms the failure for the n-th operation from now (n >= 1); 0 disarms.
void fail_operation_at(std::int64_t n) noexcept;
// True when an armed failure has fired since it was last armed.
bool injected_failure_fired() noexcept;

// Arms fail_operation_at(n) for a scope and disarms it on exit.
class ScopedFailureInjection {
 public:
  explicit ScopedFailureInjection(std::int64_t n) noexcept { fail_operation_at(n); }
  ~ScopedFailureInjection() { fail_operation_at(0); }
  ScopedFailureInjection(const ScopedFailureInjection&) = delete;
  ScopedFailureInjection& operator=(const ScopedFailureInjection&) = delete;
  bool fired() const noexcept { return injected_failure_fired(); }
};

// `path` as the UTF-8 text SQLite expects for a file name.
std::string sqlite_path_text(const std::filesystem::path& path);

}  // namespace vantor::recording
