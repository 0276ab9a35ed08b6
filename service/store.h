// Where the account service keeps its state: accounts, sessions, races and
// the analysis jobs of the races. One interface, two keepers: SQLite in the
// data folder for the local library (sqlite_store.h), PostgreSQL for a team
// server (postgres/postgres_store.h). The packages themselves and what an
// analysis makes of them are files in the storage folder, never rows.
//
// Every function may be called from any thread. A failure of the database
// (it is down, the disk is full) throws StoreUnavailable; the service answers
// it with 503 and the caller may try again later. Nothing is half-written:
// every function is one transaction.
#pragma once

#include "common/errors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::service {

// The database could not be reached or refused a write.
class StoreUnavailable : public common::Error {
 public:
  using common::Error::Error;
};

struct StoredAccount {
  std::string email;  // normalised (trimmed, lower-cased)
  std::string kdf;    // "pbkdf2-hmac-sha256"
  unsigned iterations = 0;
  std::string salt_hex;
  std::string hash_hex;
  bool disabled = false;
  std::string created_at;  // UTC, "2027-01-03T07:00:00.000Z"
};

struct AccountListing {
  StoredAccount account;
  std::int64_t races = 0;
};

// The analysis states a race goes through.
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kProcessing = "processing";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kFailed = "failed";

struct StoredRace {
  std::string id;
  std::string owner;
  std::string status;  // one of the four above
  std::string received_at;
  std::uint64_t package_bytes = 0;
  std::string package_sha256;
  std::string error;     // when failed
  std::int64_t attempts = 0;  // analyses started (a worker that died counts)
  std::string worker;    // who took the last attempt
};

// A job taken by a worker: the race and the number of its attempt, which
// the worker names when it renews its lease or reports the result.
struct ClaimedJob {
  std::string race_id;
  std::string package_sha256;
  std::int64_t attempt = 0;
};

// A race whose analysis was started this many times and never finished
// (each time its worker died) is failed instead of being tried again.
inline constexpr std::int64_t kMaxAnalysisAttempts = 3;

class Store {
 public:
  virtual ~Store() = default;

  // Accounts.
  virtual std::optional<StoredAccount> account(const std::string& email) = 0;
  // The iterations of some stored account, so that a sign-in of an unknown
  // address hashes as long as a known one; nullopt when there is none.
  virtual std::optional<unsigned> some_iterations() = 0;
  // False when the address has an account already.
  virtual bool insert_account(const StoredAccount& account) = 0;
  // Inserts `account` only when there is no account at all (atomically:
  // of two at once, one wins). False when there was one.
  virtual bool insert_first_account(const StoredAccount& account) = 0;
  // New password hash; ends the account's sessions. False for no account.
  virtual bool set_password(const StoredAccount& account) = 0;
  // Disables or enables; disabling ends the account's sessions. False for
  // no account.
  virtual bool set_disabled(const std::string& email, bool disabled) = 0;
  virtual std::int64_t account_count() = 0;
  virtual std::vector<AccountListing> accounts() = 0;

  // Sessions, by the SHA-256 of the bearer token (the token itself is never
  // stored). Times are seconds since 1970 (UTC).
  virtual void insert_session(const std::string& token_sha256, const std::string& email,
                              std::int64_t expires_at) = 0;
  // The session's account when it has not expired at `now` and the account
  // is not disabled; an expired session is removed.
  virtual std::optional<std::string> session_account(const std::string& token_sha256,
                                                     std::int64_t now) = 0;
  virtual bool delete_session(const std::string& token_sha256) = 0;

  // Races. insert_race stores the race and its queued analysis job at once.
  virtual void insert_race(const StoredRace& race) = 0;
  virtual std::optional<StoredRace> race(const std::string& id) = 0;
  // Every race, oldest first; `owner` empty for every account.
  virtual std::vector<StoredRace> races(const std::string& owner = {}) = 0;

  // Sharing: an account (a racer) lets another (its coach) see its races.
  // share is false when either account does not exist; unshare false when
  // there was no such share.
  virtual bool share(const std::string& owner, const std::string& coach) = 0;
  virtual bool unshare(const std::string& owner, const std::string& coach) = 0;
  // The accounts that share their races with `coach`, by address.
  virtual std::vector<std::string> shared_with(const std::string& coach) = 0;

  // Analysis jobs. claim_job takes the oldest queued job, or one whose
  // worker's lease ran out, for `lease_seconds`; at most one worker holds a
  // job at a time. A job taken kMaxAnalysisAttempts times is failed instead.
  virtual std::optional<ClaimedJob> claim_job(const std::string& worker, int lease_seconds) = 0;
  // False when the job is no longer this attempt's (its lease ran out and
  // another worker took it).
  virtual bool renew_lease(const ClaimedJob& job, int lease_seconds) = 0;
  // Records the result: complete (`error` empty) or failed with `error`.
  // False, recording nothing, when the job is no longer this attempt's.
  virtual bool finish_job(const ClaimedJob& job, const std::string& error) = 0;
  // Puts every job being processed back in the queue, the attempt that was
  // cut off not counted: for a store whose only worker is starting again
  // after a stop.
  virtual void requeue_unfinished() = 0;
};

}  // namespace vantor::service
