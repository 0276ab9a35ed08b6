// The account service: the recorder API (sign-in, sign-out) and the races
// API (upload, analysis status) plus the finished analysis pages.
//
// Two ways to run it, one code base:
//   - the local library (options.data_dir): one machine, 127.0.0.1 only,
//     plain HTTP (the recorder's client accepts plain HTTP only for that
//     address); the store is SQLite in the data folder (sqlite_store.h),
//     the packages beside it, and a thread of the service analyses them.
//     The first sign-in of an empty library creates its account (the
//     recorder API's `library` and `create_account`).
//   - a team server (options.store, options.storage): any address, with
//     TLS on anything but loopback unless a reverse proxy is declared; the
//     store is PostgreSQL, the packages in a storage folder shared with
//     worker processes that analyse them (analysis_jobs.h).
//
// An upload is streamed to a file in incoming/, checked against its announced
// length and its format, forced to disk and only then renamed into its race
// folder and stored with its analysis job: a race folder never holds part of
// a package, and a race is accepted (201) only once the store has it.
//
// GET /api/races lists the signed-in account's races and those of the
// accounts that share theirs with it (a coach's racers); a shared race's
// status is answered to the coach as to its owner.
//
// Sessions are random 256-bit bearer tokens, stored as their SHA-256 only,
// so a restart keeps everyone signed in; every races API request and every
// sign-out checks its token. An analysis page is served to whoever knows its
// race id, which is 128 random bits, since the browser that opens it carries
// no token. When the store cannot be reached every request that needs it is
// answered 503 `unavailable`, and the service recovers by itself.
#pragma once

#include "common/platform/file_lock.h"
#include "service/accounts.h"
#include "service/store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace vantor::service {

// The local library's only address, and the team server's default.
inline constexpr const char* kLoopbackHost = "127.0.0.1";
// The largest upload accepted by default: 8 GiB. A package of a 4-hour race
// is about a tenth of a 1.2 GB capture, so this leaves a wide margin while
// refusing a body that would fill the disk.
inline constexpr std::uint64_t kDefaultMaxUploadBytes = 8ull << 30;
// A refused upload's body is read and thrown away (so that the client gets
// the refusal rather than a reset connection) when it is announced at most
// this many times the upload limit; a larger one is not read at all.
inline constexpr std::uint64_t kRefusedBodyFactor = 2;
// The largest JSON body of the recorder API.
inline constexpr std::size_t kMaxJsonBodyBytes = 16384;

struct ServiceOptions {
  // The local library: its data folder (store, packages, analyses).
  std::filesystem::path data_dir;
  // A team server instead: its store (not owned; outlives the service) and
  // the storage folder of its packages, shared with its workers.
  Store* store = nullptr;
  std::filesystem::path storage;

  // The local library accepts only "127.0.0.1". A team server accepts
  // loopback addresses, and any other only with TLS or behind_proxy.
  std::string host = kLoopbackHost;
  // 0: any free port.
  int port = 0;
  // TLS (team server): PEM certificate chain and private key files.
  std::filesystem::path tls_certificate;
  std::filesystem::path tls_key;
  // Plain HTTP on a network address, for a reverse proxy that terminates
  // TLS. When `trusted_proxy` is the peer's address, the client's address
  // for the sign-in limits is the last one of X-Forwarded-For.
  bool behind_proxy = false;
  std::string trusted_proxy;

  // Requests served at once, each on a thread of its own (0: the HTTP
  // library's default, at least 8). Further connections wait their turn;
  // a team server with many racers on slow lines needs one per upload.
  unsigned connection_threads = 0;
  std::uint64_t max_upload_bytes = kDefaultMaxUploadBytes;
  // A racer of the local library stays signed in across restarts for a
  // month; a team server's configuration sets its own (12 hours by default).
  std::chrono::seconds session_lifetime{30 * 24 * 3600};
  // Failed sign-ins within login_window, of one account and of one client
  // address, after which further attempts are refused with rate_limited
  // (429) until the window has passed.
  unsigned failed_logins_allowed = 10;
  unsigned failed_logins_per_address = 30;
  std::chrono::seconds login_window{15 * 60};
  // The local library's analysis thread: its lease and idle wait.
  int lease_seconds = 300;
  // Writes one line per request (method, path, status; never a header or a
  // body) to standard error.
  bool log_requests = false;
};

class AccountService {
 public:
  // Local library: takes the data folder's lock (service.lock: one service
  // per folder), opens its store and creates its layout, queues again the
  // analyses that a stop cut off. Team server: prepares the storage folder.
  // Then binds the port and starts serving on a thread of its own. Throws
  // common::ValidationError "The account service listens only on 127.0.0.1"
  // (local library, another host), "A network address needs TLS or a
  // reverse proxy" (team server), "The data folder is in use by another
  // account service" when its lock is held, common::IoError when a folder
  // cannot be prepared, StoreUnavailable, and common::Error "Cannot listen on
  // <host>:<port>" when the port cannot be bound.
  explicit AccountService(ServiceOptions options);
  // Stops serving and joins every thread (a running analysis finishes).
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Stops accepting requests; the destructor does the rest.
  void stop_serving();
  // True while the local library's analysis thread runs a job.
  bool analysing() const { return analysing_; }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string origin() const;
  // origin() + "/api/recorder/v1", the value for VANTOR_ACCOUNT_API.
  std::string base_url() const;

  AccountStore& accounts() { return accounts_; }
  Store& store() { return *store_; }

  // The analysis state of race `id` ("queued", "processing", "complete",
  // "failed"), or nullopt for an unknown race. For tests and diagnostics.
  std::optional<std::string> race_status(const std::string& id) const;

 private:
  bool local() const { return !options_.data_dir.empty(); }
  void install_routes();
  void take_over_race_files();
  void remove_unnamed_race_folders();
  void analysis_loop();

  std::optional<std::string> session_email(const httplib::Request& req);
  std::string client_address(const httplib::Request& req) const;
  bool rate_limited(const std::string& email, const std::string& address);
  void note_failed_login(const std::string& email, const std::string& address);
  void start_session(const std::string& email, httplib::Response& res);

  void handle_login(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
  void handle_create_account(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader);
  void handle_library(const httplib::Request& req, httplib::Response& res);
  void handle_logout(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  void handle_upload(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  void handle_status(const httplib::Request& req, httplib::Response& res);
  void handle_list(const httplib::Request& req, httplib::Response& res);
  void handle_page(const httplib::Request& req, httplib::Response& res);

  std::filesystem::path race_dir(const std::string& id) const;
  std::uint64_t drain_limit() const;

  ServiceOptions options_;
  std::optional<common::FileLock> folder_lock_;
  std::unique_ptr<Store> own_store_;
  Store* store_ = nullptr;
  std::filesystem::path storage_;
  AccountStore accounts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  std::thread worker_;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<bool> analysing_{false};

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  bool stopping_ = false;
  bool work_waiting_ = false;
  using Failures = std::map<std::string, std::deque<std::chrono::steady_clock::time_point>>;
  Failures account_failures_;
  Failures address_failures_;
};

}  // namespace vantor::service
