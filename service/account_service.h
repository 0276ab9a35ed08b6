// The local account service: the recorder API (sign-in, sign-out) and the
// races API (upload, analysis status) plus the finished analysis pages, for
// one machine.
//
// It listens on 127.0.0.1 only, in plain HTTP (the recorder's client accepts
// plain HTTP only for that address), and keeps everything in one data folder:
//
//   accounts.json            the accounts (salted password hashes only)
//   incoming/                uploads while they arrive (never a finished race)
//   races/<id>/race.json     a race: owner, state, digest of the package
//   races/<id>/capture.jsonl.zst   the uploaded package, complete and verified
//   races/<id>/recording.sqlite3   the recording the analysis made of it
//   races/<id>/race.html     the analysis page, served at /races/<id>/race.html
//
// An upload is streamed to a file in incoming/, checked against its announced
// length and its format, forced to disk and only then renamed into its race
// folder: a race folder never holds part of a package. One worker thread
// analyses the races in the order they arrived (see analysis.h); races that
// were waiting when the service stopped are analysed again at the next start.
//
// Sessions are random 256-bit bearer tokens held only in memory (a restart
// signs everyone out); every races API request and every sign-out checks
// its token. An analysis page is served to whoever knows its race id, which
// is 128 random bits, since the browser that opens it carries no token.
#pragma once

#include "common/platform/file_lock.h"
#include "service/accounts.h"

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

// The only address the service listens on.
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
  std::filesystem::path data_dir;
  // Must be "127.0.0.1"; any other value is refused.
  std::string host = kLoopbackHost;
  // 0: any free port.
  int port = 0;
  std::uint64_t max_upload_bytes = kDefaultMaxUploadBytes;
  std::chrono::seconds session_lifetime{12 * 3600};
  // Failed sign-ins of one address within login_window before further
  // attempts are refused with rate_limited until the window has passed.
  unsigned failed_logins_allowed = 10;
  std::chrono::seconds login_window{15 * 60};
  // Writes one line per request (method, path, status; never a header or a
  // body) to standard error.
  bool log_requests = false;
};

class AccountService {
 public:
  // Takes the data folder's lock (service.lock: one service per folder),
  // creates the data folder's layout, loads its races (queuing those whose
  // analysis had not finished), binds the port and starts serving on a
  // thread of its own. Throws common::ValidationError "The account service
  // listens only on 127.0.0.1" for any other host, "The data folder is in
  // use by another account service" when its lock is held, common::IoError
  // when the data folder cannot be prepared, and common::Error "Cannot listen on
  // 127.0.0.1:<port>" when the port cannot be bound.
  explicit AccountService(ServiceOptions options);
  // Stops serving, lets a running analysis finish and joins every thread.
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // origin() + "/api/recorder/v1", the value for VANTOR_ACCOUNT_API.
  std::string base_url() const;

  AccountStore& accounts() { return accounts_; }

  // The analysis state of race `id` ("queued", "processing", "complete",
  // "failed"), or nullopt for an unknown race. For tests and diagnostics.
  std::optional<std::string> race_status(const std::string& id) const;

 private:
  struct Race {
    std::string id;
    std::string owner;
    std::string status;
    std::string received_at;
    std::uint64_t package_bytes = 0;
    std::string package_sha256;
    std::string error;
  };
  struct Session {
    std::string email;
    std::chrono::steady_clock::time_point expires;
  };

  void install_routes();
  void load_races();
  void save_race(const Race& race) const;
  void analysis_loop();
  void analyse(const std::string& id);

  std::optional<std::string> session_email(const httplib::Request& req);
  bool rate_limited(const std::string& email);
  void note_failed_login(const std::string& email);

  void handle_login(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
  void handle_logout(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  void handle_upload(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  void handle_status(const httplib::Request& req, httplib::Response& res);
  void handle_page(const httplib::Request& req, httplib::Response& res);

  std::filesystem::path race_dir(const std::string& id) const;
  std::uint64_t drain_limit() const;

  ServiceOptions options_;
  std::optional<common::FileLock> folder_lock_;
  AccountStore accounts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  std::thread worker_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  bool stopping_ = false;
  std::deque<std::string> queue_;
  std::map<std::string, Race> races_;
  std::map<std::string, Session> sessions_;  // by SHA-256 of the token
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_;
};

}  // namespace vantor::service
