/*
 * Keeps accounts, sessions, races and shares in one SQLite database behind the Store interface.
 * The public methods work inside locked(), which lets one thread at a time use the single
 * connection and turns database errors into StoreUnavailable; several also nest transaction()
 * inside it, so that their steps stand or fall together. The constructor creates or migrates the
 * schema before any of them can run. The races table is also the job queue: claim_job raises a
 * race's attempt number, and renew_lease and finish_job act only while that number still matches.
 */
#include "service/sqlite_store.h"

#include "common/errors.h"
#include "common/files.h"
#include "recording/sqlite.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <system_error>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using recording::Connection;
using recording::Statement;

// Wall-clock time rather than a steady clock, because leases and session expiries are stored in
// the file and must still compare correctly after a restart.
std::int64_t store_clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Version 1. Sessions go with their account by cascade, while races.owner has no foreign key, so a
// race may name an address without an account. lease_until holds seconds since 1970. This text
// runs only for a database at version 0, so a change to it never reaches an existing library; that
// takes a further version step in the constructor.
constexpr const char* kSchema = R"sql(
CREATE TABLE accounts (
  email TEXT PRIMARY KEY,
  kdf TEXT NOT NULL,
  iterations INTEGER NOT NULL,
  salt TEXT NOT NULL,
  hash TEXT NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE sessions (
  token_sha256 TEXT PRIMARY KEY,
  email TEXT NOT NULL REFERENCES accounts(email) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_by_email ON sessions(email);
CREATE TABLE races (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL UNIQUE,
  owner TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'processing', 'complete', 'failed')),
  received_at TEXT NOT NULL,
  package_bytes INTEGER NOT NULL,
  package_sha256 TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  worker TEXT NOT NULL DEFAULT '',
  lease_until INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX races_by_owner ON races(owner, seq);
CREATE INDEX races_waiting ON races(status, seq);
)sql";

// Version 2: racers share their races with coaches.
constexpr const char* kSharesSchema = R"sql(
CREATE TABLE shares (
  owner TEXT NOT NULL REFERENCES accounts(email) ON DELETE CASCADE,
  coach TEXT NOT NULL REFERENCES accounts(email) ON DELETE CASCADE,
  PRIMARY KEY (owner, coach)
);
CREATE INDEX shares_by_coach ON shares(coach);
)sql";

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const fs::path& data_dir) {
    fs::create_directories(data_dir);
    // Owner-only from the start: SQLite gives its log files the mode of
    // the database file.
    std::error_code ec;
    // SQLite accepts an empty file as a new database, which is why the file can be created ahead
    // of the connection.
    if (!fs::exists(data_dir / kLibraryFile, ec)) common::OutputFile(data_dir / kLibraryFile, 0600).close();
    db_ = Connection(common::path_text(data_dir / kLibraryFile), recording::OpenMode::kReadWriteCreate);
    // Waits for a lock held by another program, such as the account tools, instead of failing at
    // once.
    db_.set_busy_timeout(10000);
    db_.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
    // A new database reports 0 and so passes through every step below.
    std::int64_t version = std::get<std::int64_t>(db_.query_value("PRAGMA user_version"));
    if (version > kLibrarySchemaVersion) {
      throw common::ValidationError("The library was written by a newer version of the service");
    }
    if (version < kLibrarySchemaVersion) {
      // IMMEDIATE takes the write lock before the version is read again, so two programs opening
      // the same old library cannot both run the steps.
      db_.exec("BEGIN IMMEDIATE");
      try {
        // Read again inside the transaction: another program may have
        // migrated meanwhile.
        version = std::get<std::int64_t>(db_.query_value("PRAGMA user_version"));
        // The steps add up: version 0 runs both, version 1 only the shares, and a library migrated
        // meanwhile to 2 runs neither. The accounts file is read only on the way from 0, so later
        // openings never import it again.
        if (version < 1) {
          db_.exec(kSchema);
          take_over_accounts_file(data_dir / "accounts.json");
        }
        if (version < 2) db_.exec(kSharesSchema);
        db_.exec("PRAGMA user_version = " + std::to_string(kLibrarySchemaVersion));
        db_.commit();
      } catch (...) {
        // Also reached when the accounts file is rejected: the new tables vanish and the next
        // opening starts from version 0 again.
        db_.rollback();
        throw;
      }
    }
  }

  std::optional<StoredAccount> account(const std::string& email) override {
    return locked([&]() -> std::optional<StoredAccount> {
      Statement s = db_.prepare(
          "SELECT email, kdf, iterations, salt, hash, disabled, created_at FROM accounts WHERE email = ?");
      s.bind(1, email);
      if (!s.step()) return std::nullopt;
      return read_account(s);
    });
  }

  std::optional<unsigned> some_iterations() override {
    return locked([&]() -> std::optional<unsigned> {
      // Takes the account with the lowest rowid. Without accounts the value is not an integer,
      // which the next line turns into nullopt.
      recording::Value v = db_.query_value("SELECT iterations FROM accounts ORDER BY rowid LIMIT 1");
      if (!std::holds_alternative<std::int64_t>(v)) return std::nullopt;
      return static_cast<unsigned>(std::get<std::int64_t>(v));
    });
  }

  bool insert_account(const StoredAccount& a) override {
    return locked([&] { return insert(a, false); });
  }

  bool insert_first_account(const StoredAccount& a) override {
    return locked([&] { return insert(a, true); });
  }

  bool set_password(const StoredAccount& a) override {
    return locked([&] {
      return transaction([&] {
        Statement s = db_.prepare("UPDATE accounts SET kdf = ?, iterations = ?, salt = ?, hash = ? WHERE email = ?");
        s.bind(1, a.kdf);
        s.bind(2, static_cast<std::int64_t>(a.iterations));
        s.bind(3, a.salt_hex);
        s.bind(4, a.hash_hex);
        s.bind(5, a.email);
        s.run();
        // Read the counter before end_sessions, whose DELETE overwrites it. SQLite counts matched
        // rows even when the values stay the same, so 0 means that there is no such account.
        if (db_.changes() == 0) return false;
        end_sessions(a.email);
        return true;
      });
    });
  }

  bool set_disabled(const std::string& email, bool disabled) override {
    return locked([&] {
      return transaction([&] {
        Statement s = db_.prepare("UPDATE accounts SET disabled = ? WHERE email = ?");
        s.bind(1, disabled ? 1 : 0);
        s.bind(2, email);
        s.run();
        if (db_.changes() == 0) return false;
        // Enabling an account leaves the sessions table alone; sessions ended by an earlier
        // disabling do not come back.
        if (disabled) end_sessions(email);
        return true;
      });
    });
  }

  std::int64_t account_count() override {
    return locked([&] { return std::get<std::int64_t>(db_.query_value("SELECT count(*) FROM accounts")); });
  }

  std::vector<AccountListing> accounts() override {
    return locked([&] {
      std::vector<AccountListing> out;
      // The first seven columns must keep the order read_account expects; the race count follows
      // as column 7. Being a subquery, it lists an account without races with 0 instead of
      // dropping it.
      Statement s = db_.prepare(
          "SELECT email, kdf, iterations, salt, hash, disabled, created_at, "
          "(SELECT count(*) FROM races WHERE races.owner = accounts.email) FROM accounts ORDER BY email");
      while (s.step()) out.push_back(AccountListing{read_account(s), s.column_int64(7)});
      return out;
    });
  }

  void insert_session(const std::string& token_sha256, const std::string& email,
                      std::int64_t expires_at) override {
    locked([&] {
      return transaction([&] {
        // Each new session sweeps out the expired ones, so the table needs no separate clean-up.
        // If the insert fails, for instance because the email has no account, the sweep is rolled
        // back too.
        Statement old = db_.prepare("DELETE FROM sessions WHERE expires_at <= ?");
        old.bind(1, store_clock_seconds());
        old.run();
        Statement s = db_.prepare("INSERT INTO sessions (token_sha256, email, expires_at) VALUES (?, ?, ?)");
        s.bind(1, token_sha256);
        s.bind(2, email);
        s.bind(3, expires_at);
        s.run();
        // transaction() keeps the result in a variable, so its function cannot return void.
        return true;
      });
    });
  }

  std::optional<std::string> session_account(const std::string& token_sha256, std::int64_t now) override {
    return locked([&]() -> std::optional<std::string> {
      Statement s = db_.prepare(
          "SELECT s.email, s.expires_at, a.disabled FROM sessions s JOIN accounts a ON a.email = s.email "
          "WHERE s.token_sha256 = ?");
      s.bind(1, token_sha256);
      if (!s.step()) return std::nullopt;
      std::string email(s.column_text(0));
      // A session is already over in the second it expires: expires_at 1000 with now 1000 counts
      // as expired, the same bound as the sweep in insert_session.
      const bool expired = s.column_int64(1) <= now;
      const bool disabled = s.column_int64(2) != 0;
      // Ends the read before the DELETE below. The values are taken out first because the row is
      // gone after the reset.
      s.reset();
      if (expired) {
        Statement d = db_.prepare("DELETE FROM sessions WHERE token_sha256 = ?");
        d.bind(1, token_sha256);
        d.run();
      }
      // An unexpired session of a disabled account is refused but not deleted here.
      if (expired || disabled) return std::nullopt;
      return email;
    });
  }

  bool delete_session(const std::string& token_sha256) override {
    return locked([&] {
      Statement d = db_.prepare("DELETE FROM sessions WHERE token_sha256 = ?");
      d.bind(1, token_sha256);
      d.run();
      return db_.changes() > 0;
    });
  }

  void insert_race(const StoredRace& r) override {
    locked([&] {
      // The next seq is worked out in the same statement that stores it: 1 in an empty table, 8
      // when the highest is 7. The row is its own job, since status 'queued' is what claim_job
      // looks for; attempts, worker and lease_until start at their defaults.
      Statement s = db_.prepare(
          "INSERT INTO races (id, seq, owner, status, received_at, package_bytes, package_sha256, error) "
          "VALUES (?, (SELECT coalesce(max(seq), 0) + 1 FROM races), ?, ?, ?, ?, ?, ?)");
      s.bind(1, r.id);
      s.bind(2, r.owner);
      s.bind(3, r.status.empty() ? std::string(kQueued) : r.status);
      s.bind(4, r.received_at);
      s.bind(5, static_cast<std::int64_t>(r.package_bytes));
      s.bind(6, r.package_sha256);
      s.bind(7, r.error);
      s.run();
      return true;
    });
  }

  std::optional<StoredRace> race(const std::string& id) override {
    return locked([&]() -> std::optional<StoredRace> {
      Statement s = db_.prepare(std::string(kRaceColumns) + " WHERE id = ?");
      s.bind(1, id);
      if (!s.step()) return std::nullopt;
      return read_race(s);
    });
  }

  std::vector<StoredRace> races(const std::string& owner) override {
    return locked([&] {
      std::vector<StoredRace> out;
      // The owner is bound twice: when it is empty the first condition holds for every row,
      // otherwise only the second can.
      Statement s = db_.prepare(std::string(kRaceColumns) + " WHERE ? = '' OR owner = ? ORDER BY seq");
      s.bind(1, owner);
      s.bind(2, owner);
      while (s.step()) out.push_back(read_race(s));
      return out;
    });
  }

  bool share(const std::string& owner, const std::string& coach) override {
    return locked([&] {
      // The SELECT yields a row only when both accounts exist and differ, so nobody can share with
      // themselves. An existing share is ignored.
      Statement s = db_.prepare(
          "INSERT OR IGNORE INTO shares (owner, coach) SELECT a.email, b.email FROM accounts a, accounts b "
          "WHERE a.email = ? AND b.email = ? AND a.email <> b.email");
      s.bind(1, owner);
      s.bind(2, coach);
      s.run();
      // The answer comes from looking the share up, not from changes(), so sharing a second time
      // is also true.
      Statement q = db_.prepare("SELECT 1 FROM shares WHERE owner = ? AND coach = ?");
      q.bind(1, owner);
      q.bind(2, coach);
      return q.step();
    });
  }

  bool unshare(const std::string& owner, const std::string& coach) override {
    return locked([&] {
      Statement s = db_.prepare("DELETE FROM shares WHERE owner = ? AND coach = ?");
      s.bind(1, owner);
      s.bind(2, coach);
      s.run();
      return db_.changes() > 0;
    });
  }

  std::vector<std::string> shared_with(const std::string& coach) override {
    return locked([&] {
      std::vector<std::string> out;
      Statement s = db_.prepare("SELECT owner FROM shares WHERE coach = ? ORDER BY owner");
      s.bind(1, coach);
      while (s.step()) out.emplace_back(s.column_text(0));
      return out;
    });
  }

  std::optional<ClaimedJob> claim_job(const std::string& worker, int lease_seconds) override {
    return locked([&] {
      return transaction([&]() -> std::optional<ClaimedJob> {
        // Taken once, so every pass of the loop judges leases by the same moment.
        const std::int64_t now = store_clock_seconds();
        // Each pass returns or marks one worn-out race as failed. A failed race no longer matches
        // the query, so the loop ends.
        while (true) {
          // A lease of 60 seconds taken at 100 can be taken over from 160 on. Lapsed jobs compete
          // with queued ones by seq, so an old lapsed race goes before newer queued ones.
          Statement s = db_.prepare(
              "SELECT id, package_sha256, attempts FROM races WHERE status = 'queued' "
              "OR (status = 'processing' AND lease_until <= ?) ORDER BY seq LIMIT 1");
          s.bind(1, now);
          if (!s.step()) return std::nullopt;
          ClaimedJob job{std::string(s.column_text(0)), std::string(s.column_text(1)), s.column_int64(2) + 1};
          s.reset();
          // With a limit of 3, a race with 2 attempts is handed out as attempt 3; one with 3 would
          // become attempt 4 and is failed instead.
          if (job.attempt > kMaxAnalysisAttempts) {
            Statement f = db_.prepare("UPDATE races SET status = 'failed', error = ? WHERE id = ?");
            f.bind(1, cut_off_text());
            f.bind(2, job.race_id);
            f.run();
            // Looks for the next job, so one worn-out race does not leave the worker without work.
            continue;
          }
          // Storing the raised number shuts out the previous holder: once attempt 2 is written, a
          // renewal or result naming attempt 1 matches no row.
          Statement u = db_.prepare(
              "UPDATE races SET status = 'processing', attempts = ?, worker = ?, lease_until = ? WHERE id = ?");
          u.bind(1, job.attempt);
          u.bind(2, worker);
          u.bind(3, now + lease_seconds);
          u.bind(4, job.race_id);
          u.run();
          return job;
        }
      });
    });
  }

  bool renew_lease(const ClaimedJob& job, int lease_seconds) override {
    return locked([&] {
      // The new lease runs from now, not from the end of the old one. lease_until is not checked,
      // so a worker that is late can still renew as long as nobody else has claimed the job.
      Statement u = db_.prepare(
          "UPDATE races SET lease_until = ? WHERE id = ? AND attempts = ? AND status = 'processing'");
      u.bind(1, store_clock_seconds() + lease_seconds);
      u.bind(2, job.race_id);
      u.bind(3, job.attempt);
      u.run();
      return db_.changes() > 0;
    });
  }

  bool finish_job(const ClaimedJob& job, const std::string& error) override {
    return locked([&] {
      // As with renew_lease, a late result still counts if the job was not claimed again. A second
      // report finds the status no longer 'processing' and returns false.
      Statement u = db_.prepare(
          "UPDATE races SET status = ?, error = ?, lease_until = 0 "
          "WHERE id = ? AND attempts = ? AND status = 'processing'");
      u.bind(1, error.empty() ? kComplete : kFailed);
      u.bind(2, error);
      u.bind(3, job.race_id);
      u.bind(4, job.attempt);
      u.run();
      return db_.changes() > 0;
    });
  }

  void requeue_unfinished() override {
    locked([&] {
      // A race cut off in attempt 2 goes back to 1 and is next claimed as attempt 2 again. Since
      // the number is reused, a worker still running from before would match the new claim, so
      // call this only when none is.
      db_.exec(
          "UPDATE races SET status = 'queued', attempts = max(attempts - 1, 0), lease_until = 0 "
          "WHERE status = 'processing'");
      return true;
    });
  }

 private:
  // read_race reads these columns by position, so change both together. Callers append their own
  // WHERE, starting with a space.
  static constexpr const char* kRaceColumns =
      "SELECT id, owner, status, received_at, package_bytes, package_sha256, error, attempts, worker "
      "FROM races";

  static std::string cut_off_text() {
    return "The analysis was cut off " + std::to_string(kMaxAnalysisAttempts) + " times";
  }

  // Expects a row that step() has just delivered, with the columns in the order that account() and
  // accounts() select them.
  static StoredAccount read_account(Statement& s) {
    StoredAccount a;
    a.email = std::string(s.column_text(0));
    a.kdf = std::string(s.column_text(1));
    a.iterations = static_cast<unsigned>(s.column_int64(2));
    a.salt_hex = std::string(s.column_text(3));
    a.hash_hex = std::string(s.column_text(4));
    a.disabled = s.column_int64(5) != 0;
    a.created_at = std::string(s.column_text(6));
    return a;
  }

  static StoredRace read_race(Statement& s) {
    StoredRace r;
    r.id = std::string(s.column_text(0));
    r.owner = std::string(s.column_text(1));
    r.status = std::string(s.column_text(2));
    r.received_at = std::string(s.column_text(3));
    r.package_bytes = static_cast<std::uint64_t>(s.column_int64(4));
    r.package_sha256 = std::string(s.column_text(5));
    r.error = std::string(s.column_text(6));
    r.attempts = s.column_int64(7);
    r.worker = std::string(s.column_text(8));
    return r;
  }

  bool insert(const StoredAccount& a, bool only_first) {
    return transaction([&] {
      // Counted under the write lock that transaction() already holds, so no other program can add
      // an account between the count and the insert.
      if (only_first && std::get<std::int64_t>(db_.query_value("SELECT count(*) FROM accounts")) > 0) {
        return false;
      }
      Statement s = db_.prepare(
          "INSERT OR IGNORE INTO accounts (email, kdf, iterations, salt, hash, disabled, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)");
      s.bind(1, a.email);
      s.bind(2, a.kdf);
      s.bind(3, static_cast<std::int64_t>(a.iterations));
      s.bind(4, a.salt_hex);
      s.bind(5, a.hash_hex);
      s.bind(6, a.disabled ? 1 : 0);
      s.bind(7, a.created_at);
      s.run();
      // OR IGNORE leaves an existing address untouched with 0 rows changed, which gives false.
      return db_.changes() > 0;
    });
  }

  // Opens no transaction of its own, because SQLite cannot nest BEGIN; the callers already hold
  // one, which ties this to their update.
  void end_sessions(const std::string& email) {
    Statement d = db_.prepare("DELETE FROM sessions WHERE email = ?");
    d.bind(1, email);
    d.run();
  }

  // Accounts of a data folder written before the library kept them in
  // SQLite; the file stays where it is, unused from now on.
  void take_over_accounts_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    // With false as the last argument, broken JSON gives a discarded value instead of an
    // exception, and the is_object() test below rejects it.
    nlohmann::json doc = nlohmann::json::parse(common::read_file(path), nullptr, false);
    if (!doc.is_object() || !doc.contains("accounts") || !doc["accounts"].is_array()) {
      throw common::ParseError("Not an accounts file of this service: " + common::path_text(path));
    }
    for (const auto& e : doc["accounts"]) {
      if (!e.is_object() || !e["email"].is_string() || !e["kdf"].is_string() ||
          !e["iterations"].is_number_unsigned() || !e["salt"].is_string() || !e["hash"].is_string()) {
        continue;
      }
      StoredAccount a;
      a.email = e["email"].get<std::string>();
      a.kdf = e["kdf"].get<std::string>();
      a.iterations = e["iterations"].get<unsigned>();
      a.salt_hex = e["salt"].get<std::string>();
      a.hash_hex = e["hash"].get<std::string>();
      // The column is NOT NULL, so an unknown creation time is stored as an empty string.
      a.created_at = "";
      // Written out here instead of calling insert(), which would begin a second transaction
      // inside the constructor's. When an address occurs twice in the file, the first entry stays.
      Statement s = db_.prepare(
          "INSERT OR IGNORE INTO accounts (email, kdf, iterations, salt, hash, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?)");
      s.bind(1, a.email);
      s.bind(2, a.kdf);
      s.bind(3, static_cast<std::int64_t>(a.iterations));
      s.bind(4, a.salt_hex);
      s.bind(5, a.hash_hex);
      s.bind(6, a.created_at);
      s.run();
    }
  }

  // Runs `f` inside BEGIN IMMEDIATE … COMMIT (rolled back when it throws).
  template <typename F>
  auto transaction(F&& f) -> decltype(f()) {
    // Taking the write lock at the start means a function that reads and then writes acts on what
    // it read.
    db_.exec("BEGIN IMMEDIATE");
    try {
      auto result = f();
      // Any normal return commits, even a false or nullopt; only an exception undoes the work.
      // claim_job relies on this to keep races it has failed when it finds no job to return.
      db_.commit();
      return result;
    } catch (...) {
      db_.rollback();
      throw;
    }
  }

  // Runs `f` holding the connection; SQLite's failures become StoreUnavailable.
  template <typename F>
  auto locked(F&& f) -> decltype(f()) {
    // The mutex is not recursive: calling a public method from inside `f` would deadlock. Private
    // helpers therefore do not lock and count on their caller to.
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      return f();
    } catch (const common::DatabaseError& e) {
      // Other exceptions pass through unchanged.
      throw StoreUnavailable(std::string("The library's database failed: ") + e.what());
    }
  }

  std::mutex mutex_;
  // An in-memory placeholder until the constructor body has made the folder and file and can open
  // the real database.
  Connection db_{":memory:", recording::OpenMode::kReadWriteCreate};
};

}  // namespace

// The constructor does not go through locked(), so its database errors are translated here.
// ValidationError for a newer schema and ParseError for a bad accounts file are not caught by this
// handler.
std::unique_ptr<Store> open_sqlite_store(const fs::path& data_dir) {
  try {
    return std::make_unique<SqliteStore>(data_dir);
  } catch (const common::DatabaseError& e) {
    throw StoreUnavailable(std::string("Cannot open the library's database: ") + e.what());
  }
}

}  // namespace vantor::service
