/*
 * Keeps the service's accounts, sessions, races and shares in PostgreSQL through libpq. A public
 * method passes a lambda to run, which leases a pooled connection, and the lambda sends its SQL
 * through exec; changes that must stand or fall together are wrapped in transaction. The
 * constructor migrates the schema before the store can be used. The mutex guards the connection
 * pool of this process alone, so rules that must hold between machines live in the SQL: row and
 * table locks, conflict clauses, and the attempt number that ties a job to its holder.
 */
#include "service/postgres/postgres_store.h"

#include "common/errors.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace vantor::service {
namespace {

// Results come from libpq's own allocation, so they go back through PQclear, also when a throw
// cuts a method short.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// libpq ends its messages with a newline, which is trimmed here so the text can sit inside an
// exception message. A null connection means libpq could not even allocate one.
std::string message_of(PGconn* conn) {
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The migrations, in order: migration N brings the schema from N-1 to N.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE accounts (
  email TEXT PRIMARY KEY,
  kdf TEXT NOT NULL,
  iterations INTEGER NOT NULL,
  salt TEXT NOT NULL,
  hash TEXT NOT NULL,
  disabled BOOLEAN NOT NULL DEFAULT false,
  created_at TEXT NOT NULL
);
CREATE TABLE sessions (
  token_sha256 TEXT PRIMARY KEY,
  email TEXT NOT NULL REFERENCES accounts(email) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL
);
CREATE INDEX sessions_by_email ON sessions(email);
CREATE TABLE races (
  id TEXT PRIMARY KEY,
  seq BIGSERIAL UNIQUE,
  owner TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'processing', 'complete', 'failed')),
  received_at TEXT NOT NULL,
  package_bytes BIGINT NOT NULL,
  package_sha256 TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  worker TEXT NOT NULL DEFAULT '',
  lease_until TIMESTAMPTZ
);
CREATE INDEX races_by_owner ON races(owner, seq);
CREATE INDEX races_waiting ON races(seq) WHERE status IN ('queued', 'processing');
)sql",
    R"sql(
CREATE TABLE shares (
  owner TEXT NOT NULL REFERENCES accounts(email) ON DELETE CASCADE,
  coach TEXT NOT NULL REFERENCES accounts(email) ON DELETE CASCADE,
  PRIMARY KEY (owner, coach),
  CHECK (owner <> coach)
);
CREATE INDEX shares_by_coach ON shares(coach);
)sql",
};
// migrate indexes kMigrations by version number, so raising the version without adding its
// migration must not compile.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kPostgresSchemaVersion);

// Can be shared by threads: the pool fields change under mutex_, and the connection settings stay
// as constructed.
class PostgresStore final : public Store {
 public:
  // At least one connection is allowed, since with a limit of 0 acquire would wait forever. The
  // connection used to migrate goes back to the pool for the first request.
  PostgresStore(std::string conninfo, std::string password, int connections)
      : conninfo_(std::move(conninfo)), password_(std::move(password)), most_(std::max(1, connections)) {
    Lease c(*this);
    migrate(c.get());
  }

  std::optional<StoredAccount> account(const std::string& email) override {
    return run([&](PGconn* c) -> std::optional<StoredAccount> {
      Result r = exec(c, "SELECT email, kdf, iterations, salt, hash, disabled, created_at FROM accounts "
                         "WHERE email = $1", {email});
      // No row means an unknown email, which is an answer and not an error.
      if (PQntuples(r.get()) == 0) return std::nullopt;
      return read_account(r.get(), 0);
    });
  }

  // Takes the account with the lowest created_at, compared as text, or nothing while the table is
  // empty.
  std::optional<unsigned> some_iterations() override {
    return run([&](PGconn* c) -> std::optional<unsigned> {
      Result r = exec(c, "SELECT iterations FROM accounts ORDER BY created_at LIMIT 1", {});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      return static_cast<unsigned>(std::stoul(PQgetvalue(r.get(), 0, 0)));
    });
  }

  // A duplicate email makes the insert touch no row, so the caller gets false instead of an
  // exception and the existing account stays as it was.
  bool insert_account(const StoredAccount& a) override {
    return run([&](PGconn* c) {
      Result r = exec(c,
                      "INSERT INTO accounts (email, kdf, iterations, salt, hash, disabled, created_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (email) DO NOTHING",
                      account_params(a));
      return affected(r.get()) > 0;
    });
  }

  bool insert_first_account(const StoredAccount& a) override {
    return run([&](PGconn* c) {
      return transaction(c, [&] {
        // This lock conflicts with itself and with inserts, and lasts until the transaction ends.
        // Without it two callers could both count 0 and both insert a "first" account. Plain reads
        // go on meanwhile.
        exec(c, "LOCK TABLE accounts IN EXCLUSIVE MODE", {});
        Result n = exec(c, "SELECT count(*) FROM accounts", {});
        if (std::stoll(PQgetvalue(n.get(), 0, 0)) > 0) return false;
        Result r = exec(c,
                        "INSERT INTO accounts (email, kdf, iterations, salt, hash, disabled, created_at) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                        account_params(a));
        return affected(r.get()) > 0;
      });
    });
  }

  // The new hash and the removal of the account's sessions commit together, so no session opened
  // before the change outlives it. An unknown email returns false.
  bool set_password(const StoredAccount& a) override {
    return run([&](PGconn* c) {
      return transaction(c, [&] {
        Result r = exec(c, "UPDATE accounts SET kdf = $2, iterations = $3, salt = $4, hash = $5 WHERE email = $1",
                        {a.email, a.kdf, std::to_string(a.iterations), a.salt_hex, a.hash_hex});
        if (affected(r.get()) == 0) return false;
        exec(c, "DELETE FROM sessions WHERE email = $1", {a.email});
        return true;
      });
    });
  }

  bool set_disabled(const std::string& email, bool disabled) override {
    return run([&](PGconn* c) {
      return transaction(c, [&] {
        Result r = exec(c, "UPDATE accounts SET disabled = $2 WHERE email = $1",
                        {email, disabled ? "true" : "false"});
        // PostgreSQL counts matched rows, changed or not, so disabling an account that is already
        // disabled still returns true.
        if (affected(r.get()) == 0) return false;
        // Enabling an account does not bring its old sessions back; the user signs in again.
        if (disabled) exec(c, "DELETE FROM sessions WHERE email = $1", {email});
        return true;
      });
    });
  }

  std::int64_t account_count() override {
    return run([&](PGconn* c) {
      Result r = exec(c, "SELECT count(*) FROM accounts", {});
      return static_cast<std::int64_t>(std::stoll(PQgetvalue(r.get(), 0, 0)));
    });
  }

  std::vector<AccountListing> accounts() override {
    return run([&](PGconn* c) {
      Result r = exec(c,
                      "SELECT email, kdf, iterations, salt, hash, disabled, created_at, "
                      "(SELECT count(*) FROM races WHERE races.owner = accounts.email) "
                      "FROM accounts ORDER BY email",
                      {});
      std::vector<AccountListing> out;
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        // Column 7 is the race count, placed after the columns 0 to 6 that read_account expects.
        // An account without races is listed with 0.
        out.push_back(AccountListing{read_account(r.get(), i), std::stoll(PQgetvalue(r.get(), i, 7))});
      }
      return out;
    });
  }

  // The email must belong to an account: the foreign key refuses others, which surfaces as
  // StoreUnavailable.
  void insert_session(const std::string& token_sha256, const std::string& email,
                      std::int64_t expires_at) override {
    run([&](PGconn* c) {
      // Each new session also sweeps out expired ones, so the table does not grow with abandoned
      // sign-ins. The cutoff is the database's clock in epoch seconds.
      exec(c, "DELETE FROM sessions WHERE expires_at <= extract(epoch FROM now())", {});
      exec(c, "INSERT INTO sessions (token_sha256, email, expires_at) VALUES ($1, $2, $3)",
           {token_sha256, email, std::to_string(expires_at)});
      return true;
    });
  }

  // Expiry is judged by the caller's `now`, and the boundary counts as expired: a session with
  // expires_at 1000 is refused at now = 1000 and accepted at 999. An expired row is deleted on the
  // way, while a disabled account is just refused.
  std::optional<std::string> session_account(const std::string& token_sha256, std::int64_t now) override {
    return run([&](PGconn* c) -> std::optional<std::string> {
      Result r = exec(c,
                      "SELECT s.email, s.expires_at, a.disabled FROM sessions s JOIN accounts a "
                      "ON a.email = s.email WHERE s.token_sha256 = $1",
                      {token_sha256});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      const bool expired = std::stoll(PQgetvalue(r.get(), 0, 1)) <= now;
      const bool disabled = PQgetvalue(r.get(), 0, 2)[0] == 't';
      if (expired) exec(c, "DELETE FROM sessions WHERE token_sha256 = $1", {token_sha256});
      if (expired || disabled) return std::nullopt;
      return std::string(PQgetvalue(r.get(), 0, 0));
    });
  }

  bool delete_session(const std::string& token_sha256) override {
    return run([&](PGconn* c) {
      Result r = exec(c, "DELETE FROM sessions WHERE token_sha256 = $1", {token_sha256});
      return affected(r.get()) > 0;
    });
  }

  // A race without a status starts as queued. The attempts and worker of `race` are not stored;
  // the table's defaults apply, and seq numbers the row for the queue.
  void insert_race(const StoredRace& race) override {
    run([&](PGconn* c) {
      exec(c,
           "INSERT INTO races (id, owner, status, received_at, package_bytes, package_sha256, error) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7)",
           {race.id, race.owner, race.status.empty() ? std::string(kQueued) : race.status, race.received_at,
            std::to_string(race.package_bytes), race.package_sha256, race.error});
      return true;
    });
  }

  std::optional<StoredRace> race(const std::string& id) override {
    return run([&](PGconn* c) -> std::optional<StoredRace> {
      Result r = exec(c, std::string(kRaceColumns) + " WHERE id = $1", {id});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      return read_race(r.get(), 0);
    });
  }

  std::vector<StoredRace> races(const std::string& owner) override {
    return run([&](PGconn* c) {
      // The left side of the OR switches the owner filter off. Ordering by seq follows the numbers
      // handed out at insertion, not the text in received_at.
      Result r = exec(c, std::string(kRaceColumns) + " WHERE $1 = '' OR owner = $1 ORDER BY seq", {owner});
      std::vector<StoredRace> out;
      for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(read_race(r.get(), i));
      return out;
    });
  }

  // Selecting from accounts makes an unknown email, or an owner equal to the coach, insert nothing
  // rather than break a constraint. The query afterwards reports whether the share exists, so
  // sharing twice returns true both times.
  bool share(const std::string& owner, const std::string& coach) override {
    return run([&](PGconn* c) {
      exec(c,
           "INSERT INTO shares (owner, coach) SELECT a.email, b.email FROM accounts a, accounts b "
           "WHERE a.email = $1 AND b.email = $2 AND a.email <> b.email ON CONFLICT DO NOTHING",
           {owner, coach});
      Result r = exec(c, "SELECT 1 FROM shares WHERE owner = $1 AND coach = $2", {owner, coach});
      return PQntuples(r.get()) > 0;
    });
  }

  bool unshare(const std::string& owner, const std::string& coach) override {
    return run([&](PGconn* c) {
      Result r = exec(c, "DELETE FROM shares WHERE owner = $1 AND coach = $2", {owner, coach});
      return affected(r.get()) > 0;
    });
  }

  std::vector<std::string> shared_with(const std::string& coach) override {
    return run([&](PGconn* c) {
      Result r = exec(c, "SELECT owner FROM shares WHERE coach = $1 ORDER BY owner", {coach});
      std::vector<std::string> out;
      for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
      return out;
    });
  }

  // Picks the lowest seq that is queued or whose lease has run out, and marks it in the same
  // statement. SKIP LOCKED lets workers claiming at the same moment pass over each other's row
  // instead of waiting. The attempt is counted at the claim, so a worker that dies still uses one
  // up. With a limit of 3, for example, a job cut off in its third attempt becomes attempt 4 and
  // is stored as failed.
  std::optional<ClaimedJob> claim_job(const std::string& worker, int lease_seconds) override {
    return run([&](PGconn* c) -> std::optional<ClaimedJob> {
      while (true) {
        Result r = exec(c,
                        "WITH next AS (SELECT id FROM races WHERE status = 'queued' OR "
                        "(status = 'processing' AND lease_until <= now()) ORDER BY seq LIMIT 1 "
                        "FOR UPDATE SKIP LOCKED) "
                        "UPDATE races r SET attempts = r.attempts + 1, worker = $1, "
                        "status = CASE WHEN r.attempts + 1 > $2 THEN 'failed' ELSE 'processing' END, "
                        "error = CASE WHEN r.attempts + 1 > $2 THEN $4 ELSE r.error END, "
                        "lease_until = now() + make_interval(secs => $3) "
                        "FROM next WHERE r.id = next.id RETURNING r.id, r.package_sha256, r.attempts, r.status",
                        {worker, std::to_string(kMaxAnalysisAttempts), std::to_string(lease_seconds),
                         "The analysis was cut off " + std::to_string(kMaxAnalysisAttempts) + " times"});
        if (PQntuples(r.get()) == 0) return std::nullopt;
        // This job had used up its attempts and was just marked failed, so it is not handed out;
        // look for the next one.
        if (std::string(PQgetvalue(r.get(), 0, 3)) == kFailed) continue;
        return ClaimedJob{PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1),
                          std::stoll(PQgetvalue(r.get(), 0, 2))};
      }
    });
  }

  // The attempt number proves that the caller still holds the job. If worker A claims attempt 1,
  // its lease runs out and B claims attempt 2, A's renewal matches no row and returns false. A
  // late renewal still succeeds as long as nobody else has claimed the job.
  bool renew_lease(const ClaimedJob& job, int lease_seconds) override {
    return run([&](PGconn* c) {
      Result r = exec(c,
                      "UPDATE races SET lease_until = now() + make_interval(secs => $3) "
                      "WHERE id = $1 AND attempts = $2 AND status = 'processing'",
                      {job.race_id, std::to_string(job.attempt), std::to_string(lease_seconds)});
      return affected(r.get()) > 0;
    });
  }

  // An empty error means success. The same attempt check as in renew_lease keeps a worker that
  // lost its job from overwriting the new holder's result, and a second finish returns false
  // because the status is no longer processing.
  bool finish_job(const ClaimedJob& job, const std::string& error) override {
    return run([&](PGconn* c) {
      Result r = exec(c,
                      "UPDATE races SET status = $3, error = $4, lease_until = NULL "
                      "WHERE id = $1 AND attempts = $2 AND status = 'processing'",
                      {job.race_id, std::to_string(job.attempt), error.empty() ? kComplete : kFailed, error});
      return affected(r.get()) > 0;
    });
  }

  // Gives back the attempt that was cut off, never going below 0. It ignores leases, so it belongs
  // at a moment when no worker is running: a job set back from attempt 1 to 0 is claimed as
  // attempt 1 again, the number its earlier holder also has.
  void requeue_unfinished() override {
    run([&](PGconn* c) {
      exec(c,
           "UPDATE races SET status = 'queued', attempts = greatest(attempts - 1, 0), lease_until = NULL "
           "WHERE status = 'processing'",
           {});
      return true;
    });
  }

 private:
  // read_race reads these columns by position, so the two must change together. Callers append
  // their own WHERE.
  static constexpr const char* kRaceColumns =
      "SELECT id, owner, status, received_at, package_bytes, package_sha256, error, attempts, worker FROM races";

  // A connection of the pool, given back when the scope ends (dropped when
  // it broke).
  class Lease {
   public:
    // May block until a connection is free, and throws when a new one cannot be opened; acquire
    // then gives the place back itself, as this destructor will not run.
    explicit Lease(PostgresStore& store) : store_(store), conn_(store.acquire()) {}
    ~Lease() { store_.release(std::move(conn_)); }
    PGconn* get() const { return conn_.get(); }

   private:
    PostgresStore& store_;
    Conn conn_;
  };

  Conn connect() {
    const char* keys[] = {"dbname", "password", "connect_timeout", "application_name", nullptr};
    // A null value makes libpq treat the password as not given. The timeout is in seconds.
    const char* values[] = {conninfo_.c_str(), password_.empty() ? nullptr : password_.c_str(), "10",
                            "vantor-account-service", nullptr};
    // expand_dbname: the first value is the whole connection string; the
    // keys after it fill in what it leaves out.
    Conn c(PQconnectdbParams(keys, values, 1));
    // A failed attempt still returns a connection object, which holds the error text, so both the
    // pointer and the status are checked.
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
      throw StoreUnavailable("Cannot reach the database: " + message_of(c.get()));
    }
    // Keeps notices quiet, such as the one CREATE TABLE IF NOT EXISTS sends when the table is
    // already there.
    Result r(PQexec(c.get(), "SET client_min_messages = warning"));
    return c;
  }

  // Reuses the connection returned last, opens a new one while fewer than most_ exist, or waits.
  // With most_ at 8 and eight leased, a ninth caller sleeps until a release.
  Conn acquire() {
    std::unique_lock<std::mutex> guard(mutex_);
    cv_.wait(guard, [this] { return !idle_.empty() || open_ < most_; });
    if (!idle_.empty()) {
      Conn c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    // The place is reserved before unlocking, so other threads cannot exceed the limit, and the
    // slow connect runs without holding them up.
    ++open_;
    guard.unlock();
    try {
      return connect();
    } catch (...) {
      // Returns the reserved place and wakes a waiter, which would otherwise sleep on although
      // there is room again.
      guard.lock();
      --open_;
      cv_.notify_one();
      throw;
    }
  }

  void release(Conn c) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A connection still inside a transaction, for instance after a failed ROLLBACK, is dropped
    // like a broken one; the next user would otherwise run inside that leftover transaction.
    if (c && PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
    // Either branch makes room for exactly one caller: an idle connection or a free place.
    cv_.notify_one();
  }

  // Runs `f` on a pooled connection. A failure of the connection drops it
  // and becomes StoreUnavailable; a connection that broke while idle (the
  // server restarted) is replaced once before giving up.
  template <typename F>
  auto run(F&& f) -> decltype(f(nullptr)) {
    // `f` may run twice, from its start, so it must not build on anything left from the first run.
    // The lease lives inside the loop, so the broken connection is dropped before the next is
    // acquired.
    for (int attempt = 0;; ++attempt) {
      Lease c(*this);
      try {
        return f(c.get());
      } catch (const StoreUnavailable&) {
        // A refused statement on a working connection would be refused again, so it is passed on
        // without a retry.
        const bool broke = PQstatus(c.get()) != CONNECTION_OK;
        if (!broke || attempt > 0) throw;
        // The idle connection was cut; a fresh one may work.
      }
    }
  }

  // Any normal return of `f` commits, false included; only an exception rolls back. `f` must
  // return a value.
  template <typename F>
  auto transaction(PGconn* c, F&& f) -> decltype(f()) {
    exec(c, "BEGIN", {});
    try {
      auto result = f();
      exec(c, "COMMIT", {});
      return result;
    } catch (...) {
      // Sent without exec, whose own exception would replace the one being passed on.
      Result r(PQexec(c, "ROLLBACK"));
      throw;
    }
  }

  // Sends one statement with its parameters as text, whose types the server infers, so values are
  // never spliced into the SQL. SQL NULL cannot be passed this way. The pointers refer into
  // `params`, which outlives the call.
  static Result exec(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // Broken constraints end here too, so a method that expects duplicates has to handle them in
      // its SQL.
      throw StoreUnavailable("The database refused a request: " + message_of(c));
    }
    return r;
  }

  // libpq gives the row count as text, empty for commands that have none; that counts as 0.
  static std::int64_t affected(PGresult* r) {
    const char* n = PQcmdTuples(r);
    return n && *n ? std::stoll(n) : 0;
  }

  // The order is that of $1 to $7 in both account inserts.
  static std::vector<std::string> account_params(const StoredAccount& a) {
    return {a.email, a.kdf, std::to_string(a.iterations), a.salt_hex, a.hash_hex,
            a.disabled ? "true" : "false", a.created_at};
  }

  // Expects the account columns at positions 0 to 6, in the order the queries above select them.
  // Values are copied out, as libpq's pointers die with the result.
  static StoredAccount read_account(PGresult* r, int i) {
    StoredAccount a;
    a.email = PQgetvalue(r, i, 0);
    a.kdf = PQgetvalue(r, i, 1);
    a.iterations = static_cast<unsigned>(std::stoul(PQgetvalue(r, i, 2)));
    a.salt_hex = PQgetvalue(r, i, 3);
    a.hash_hex = PQgetvalue(r, i, 4);
    a.disabled = PQgetvalue(r, i, 5)[0] == 't';
    a.created_at = PQgetvalue(r, i, 6);
    return a;
  }

  static StoredRace read_race(PGresult* r, int i) {
    StoredRace race;
    race.id = PQgetvalue(r, i, 0);
    race.owner = PQgetvalue(r, i, 1);
    race.status = PQgetvalue(r, i, 2);
    race.received_at = PQgetvalue(r, i, 3);
    race.package_bytes = std::stoull(PQgetvalue(r, i, 4));
    race.package_sha256 = PQgetvalue(r, i, 5);
    race.error = PQgetvalue(r, i, 6);
    race.attempts = std::stoll(PQgetvalue(r, i, 7));
    race.worker = PQgetvalue(r, i, 8);
    return race;
  }

  // PostgreSQL rolls back table changes as well, so a migration that fails leaves the earlier
  // schema and version in place.
  void migrate(PGconn* c) {
    transaction(c, [&] {
      // One migration at a time, whichever program starts first.
      exec(c, "SELECT pg_advisory_xact_lock(7166712)", {});
      exec(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {});
      Result v = exec(c, "SELECT max(version) FROM schema_version", {});
      // max over an empty table still returns one row, holding NULL, which stands for a new
      // database at version 0.
      int version = PQgetisnull(v.get(), 0, 0) ? 0 : std::stoi(PQgetvalue(v.get(), 0, 0));
      if (version > kPostgresSchemaVersion) {
        throw common::ValidationError("The database was written by a newer version of the service (schema " +
                                      std::to_string(version) + ")");
      }
      // A database at version 1 runs kMigrations[1] alone and ends at 2; a new one runs both.
      for (; version < kPostgresSchemaVersion; ++version) {
        // PQexec takes several statements in one string, which exec's PQexecParams does not.
        Result r(PQexec(c, kMigrations[version]));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
          throw StoreUnavailable("The database schema could not be created: " + message_of(c));
        }
      }
      // Replacing the row keeps exactly one version in the table.
      exec(c, "DELETE FROM schema_version", {});
      exec(c, "INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(version)});
      return true;
    });
  }

  std::string conninfo_;
  std::string password_;
  int most_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  // Counts connections that are idle, leased or just being opened, so it never exceeds most_.
  int open_ = 0;
};

}  // namespace

// Connects and migrates before returning, so a failure of either reaches the caller here rather
// than at the first request.
std::unique_ptr<Store> open_postgres_store(const std::string& conninfo, const std::string& password,
                                           int connections) {
  return std::make_unique<PostgresStore>(conninfo, password, connections);
}

}  // namespace vantor::service
