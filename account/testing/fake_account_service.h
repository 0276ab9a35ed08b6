// A stand-in for the account service, for tests only.
//
// Serves, on 127.0.0.1 and a free port, the recorder API (POST
// /api/recorder/v1/login and /logout, and the local library's GET library
// and POST create_account, which makes the first account only) and the races API (POST /api/races,
// GET /api/races/<id>) with exactly the bodies, replies and error objects
// that the real service uses. It can be told to misbehave in the ways the
// client must survive, and it records every request it received (headers and
// body) so tests can check what was sent.
//
// Plain HTTP by default (the client accepts http only for 127.0.0.1); with
// Transport::UntrustedTls it serves HTTPS with a freshly made self-signed
// certificate that nothing trusts, to show that the client refuses it.
//
// The server runs on its own thread from construction to destruction. All
// member functions may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace vantor::account::testing {

class FakeAccountService {
 public:
  enum class Transport { Http, UntrustedTls };

  // The four calls the service answers.
  enum class Endpoint { Login, Logout, Upload, Status };

  // Ways a call can be made to fail. A fault stays until it is changed.
  enum class Fault {
    None,
    WrongContentType,   // the normal reply, but with Content-Type text/plain
    Created,            // the normal reply, but with status 201
    MissingApiVersion,  // the normal reply without api_version
    WrongApiVersion,    // the normal reply with api_version 2
    RateLimited,        // 429 {"error": "rate_limited"}
    UnlistedError,      // 400 {"error": "teapot"}
    ClientCode,         // 403 {"error": "storage"}: a code the service never sends
    NonJsonError,       // 500 with a text body
    Unavailable,        // 503 {"error": "unavailable"}: the service's database is down
    UnavailableNoBody,  // 503 with an empty body
    BadGateway,         // 502 with an HTML body, from a proxy whose service is down
    GatewayTimeout,     // 504 with a text body, from a proxy whose service does not answer
    Redirect,           // 302 to another URL of the same server
    NonJsonBody,        // 200 application/json whose body is not JSON
    SlowReply,          // the normal reply after slow_reply_delay()
    LowerCaseBearer,    // login: token_type "bearer"
    EmptyToken,         // login: access_token ""
  };

  // One request as received.
  struct Received {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;                                 // the first kKeptBodyBytes bytes
    std::uint64_t body_size = 0;                      // bytes received in all
    std::string body_sha256;                          // lower-case hex digest of all bytes

    // The value of header `name` (letter case ignored); nullopt when absent.
    std::optional<std::string> header(const std::string& name) const;
  };
  static constexpr std::size_t kKeptBodyBytes = 65536;

  // Throws std::runtime_error for UntrustedTls when !tls_available().
  explicit FakeAccountService(Transport transport = Transport::Http);

  // Whether this build can serve UntrustedTls (the Windows build has no
  // OpenSSL to make the certificate with).
  static bool tls_available();
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/api/recorder/v1" (https with UntrustedTls).
  std::string base_url() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // An account that can sign in. Addresses are stored as given (the client
  // sends them normalised).
  void add_account(const std::string& email, const std::string& password);
  // A session valid for the races API and logout, as if signed in.
  std::string open_session(const std::string& email);
  // Whether `token` is a live session.
  bool session_live(const std::string& token) const;

  void set_fault(Endpoint endpoint, Fault fault);
  void set_slow_reply_delay(std::chrono::milliseconds delay);
  // Pads every JSON object reply of `endpoint` (success and error replies)
  // to exactly `bytes` bytes; nullopt: no padding.
  void set_reply_size(Endpoint endpoint, std::optional<std::size_t> bytes);

  // The `id` of the next upload replies: nullopt keeps the generated id, a
  // JSON null leaves `id` out, any other value is sent as it is.
  void set_upload_id(std::optional<nlohmann::json> id);
  // The `status` values that successive status requests return (any JSON
  // value; a JSON null leaves `status` out); the last one repeats. Default
  // {"queued", "processing", "complete"}.
  void set_analysis(std::vector<nlohmann::json> statuses);
  // Makes a race known as if it had been uploaded, returning its id.
  std::string add_race(const std::string& id);

  // Every request received so far, in order.
  std::vector<Received> received() const;
  // How many of them went to `path` (exactly).
  std::size_t count(const std::string& path) const;

 private:
  struct Race {
    std::size_t polls = 0;
  };

  void install_routes();
  void record(Received received);
  Fault fault(Endpoint endpoint) const;
  bool wait_slowly();
  std::string reply_text(Endpoint endpoint, nlohmann::json body) const;

  Transport transport_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, std::string> sessions_;  // token -> email
  std::map<Endpoint, Fault> faults_;
  std::map<Endpoint, std::size_t> reply_sizes_;
  std::chrono::milliseconds slow_delay_{30000};
  std::optional<nlohmann::json> upload_id_;
  std::vector<nlohmann::json> analysis_{"queued", "processing", "complete"};
  std::map<std::string, Race> races_;
  std::vector<Received> received_;
  std::uint64_t counter_ = 0;
};

}  // namespace vantor::account::testing
