#include "account/testing/fake_account_service.h"

#include "common/sha256.h"
#include "common/uuid.h"

#include <httplib.h>
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vantor::account::testing {
namespace {

using Json = nlohmann::json;

// Prefix of the sign-in, library and sign-out routes, and part of base_url(). The race routes lie
// outside it, under /api/races.
constexpr const char* kRecorderPath = "/api/recorder/v1";

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A key pair and a self-signed certificate for 127.0.0.1, made afresh for
// each server and never written anywhere.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions such
    // as the subject alternative name added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so the dates give a client no reason of their own
    // to refuse it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate its own issuer.
    X509_set_issuer_name(cert, name);
    // The name matches, so the only thing wrong is that nobody trusts it.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients check an IP address against the IP entries of this extension; the common name alone
    // would not do for many of them.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    if (!san) throw std::runtime_error("cannot make a test certificate");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it. X509_sign returns the signature's size, and 0 on failure.
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
      throw std::runtime_error("cannot sign the test certificate");
    }
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};
#endif

// Takes the token from the Authorization header. The scheme is matched exactly, case and space
// included: "Bearer abc" gives "abc", while "bearer abc" and a missing header give nullopt.
// "Bearer " with nothing after it gives an empty string, not nullopt.
std::optional<std::string> bearer_token(const httplib::Request& req) {
  auto it = req.headers.find("Authorization");
  if (it == req.headers.end()) return std::nullopt;
  const std::string prefix = "Bearer ";
  if (it->second.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return it->second.substr(prefix.size());
}

// The characters go through unsigned char because std::tolower is undefined for negative values,
// which bytes above 127 can be where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Header names are compared without regard to case, as HTTP requires. When several entries match,
// the first in the container's order is returned.
std::optional<std::string> FakeAccountService::Received::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

FakeAccountService::FakeAccountService(Transport transport) : transport_(transport) {
  if (transport == Transport::UntrustedTls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    SelfSigned identity;
    // The server takes its own references to the key and certificate.
    server_ = std::make_unique<httplib::SSLServer>(identity.cert, identity.key);
#else
    throw std::runtime_error("the fake account service has no TLS in this build");
#endif
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("the fake account service cannot start");
  // Routes go in before the thread starts, so no request can meet a half-filled table. Binding
  // also comes first, so that port_ is known before origin() is used.
  install_routes();
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake account service cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Wait until the accept loop runs, so that the first request finds it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAccountService::~FakeAccountService() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex and announced before the server is stopped: a handler sleeping in
    // wait_slowly() wakes at once, and the join below need not sit out the whole slow delay.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Follows the same build switch as the constructor, so a caller can ask here before choosing
// UntrustedTls, which throws in a build without TLS.
bool FakeAccountService::tls_available() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  return true;
#else
  return false;
#endif
}

std::string FakeAccountService::origin() const {
  return std::string(transport_ == Transport::UntrustedTls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeAccountService::base_url() const { return origin() + kRecorderPath; }

// Adding an email that is already there replaces its password. An account added here also makes
// /create_account answer 409.
void FakeAccountService::add_account(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> guard(mutex_);
  accounts_[email] = password;
}

// Makes a live session without any password check, and does not look whether the email has an
// account. The counter keeps tokens distinct within one server. It locks the mutex itself, so the
// route handlers call it only after their own locked block has ended.
std::string FakeAccountService::open_session(const std::string& email) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string token = "session-" + std::to_string(++counter_) + "-" + common::random_uuid_hex();
  sessions_[token] = email;
  return token;
}

bool FakeAccountService::session_live(const std::string& token) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.count(token) > 0;
}

// The fault stays in force for every later request to the endpoint until another is set;
// Fault::None brings back the normal answers.
void FakeAccountService::set_fault(Endpoint endpoint, Fault fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_[endpoint] = fault;
}

void FakeAccountService::set_slow_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(mutex_);
  slow_delay_ = delay;
}

// Sets the exact length in bytes of the JSON replies that reply_text() builds for the endpoint;
// nullopt returns to the natural length.
void FakeAccountService::set_reply_size(Endpoint endpoint, std::optional<std::size_t> bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (bytes) {
    reply_sizes_[endpoint] = *bytes;
  } else {
    reply_sizes_.erase(endpoint);
  }
}

// Three cases: nullopt keeps the generated id, a JSON null leaves the id out of the upload reply,
// and another value is sent in its place whatever its type.
void FakeAccountService::set_upload_id(std::optional<nlohmann::json> id) {
  std::lock_guard<std::mutex> guard(mutex_);
  upload_id_ = std::move(id);
}

// The list is shared by all races; each race keeps its own count of polls and steps through it at
// its own pace.
void FakeAccountService::set_analysis(std::vector<nlohmann::json> statuses) {
  std::lock_guard<std::mutex> guard(mutex_);
  analysis_ = std::move(statuses);
}

std::string FakeAccountService::add_race(const std::string& id) {
  std::lock_guard<std::mutex> guard(mutex_);
  races_[id] = Race{};
  return id;
}

// Returns a copy, so the caller can go through it without the lock while handlers add further
// requests.
std::vector<FakeAccountService::Received> FakeAccountService::received() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

std::size_t FakeAccountService::count(const std::string& path) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(),
                                                [&](const Received& r) { return r.path == path; }));
}

void FakeAccountService::record(Received received) {
  std::lock_guard<std::mutex> guard(mutex_);
  received_.push_back(std::move(received));
}

FakeAccountService::Fault FakeAccountService::fault(Endpoint endpoint) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = faults_.find(endpoint);
  return it == faults_.end() ? Fault::None : it->second;
}

// Waits out the slow delay with the mutex released, so other requests go on meanwhile. Returns
// true when the full delay passed and false when the server is stopping.
bool FakeAccountService::wait_slowly() {
  std::unique_lock<std::mutex> guard(mutex_);
  return !stopping_cv_.wait_for(guard, slow_delay_, [this] { return stopping_; });
}

std::string FakeAccountService::reply_text(Endpoint endpoint, Json body) const {
  std::size_t wanted = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = reply_sizes_.find(endpoint);
    if (it == reply_sizes_.end()) return body.dump();
    wanted = it->second;
  }
  // The empty pad is added first so that its own key and quotes are counted. For
  // {"error":"moved"}, 17 bytes, the padded text is 26; with 100 wanted, 74 letters fill the rest.
  // An 'x' needs no escaping, so each adds exactly one byte.
  body["pad"] = "";
  std::string text = body.dump();
  if (wanted < text.size()) throw std::logic_error("reply size below the reply itself");
  body["pad"] = std::string(wanted - text.size(), 'x');
  return body.dump();
}

// The helper lambdas are locals of this method, but the handlers run long after it has returned.
// They must therefore be captured by value; a reference would dangle.
void FakeAccountService::install_routes() {
  auto record_request = [this](const httplib::Request& req, const std::string& body,
                               std::uint64_t size, const std::string& digest) {
    Received r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [key, value] : req.headers) r.headers.emplace(key, value);
    // Only the start of the body is kept, while the size and digest passed in describe all of it.
    r.body = body.substr(0, kKeptBodyBytes);
    r.body_size = size;
    r.body_sha256 = digest;
    record(std::move(r));
  };
  auto record_plain = [record_request](const httplib::Request& req) {
    record_request(req, req.body, req.body.size(), common::sha256_hex(req.body));
  };

  // Replies with a fault that replaces the whole answer; returns true when
  // it did. SlowReply only delays the normal answer.
  auto answer_fault = [this](Endpoint endpoint, httplib::Response& res) {
    Fault f = fault(endpoint);
    // After the full delay the switch falls to its default and the normal answer follows. Only a
    // server that is shutting down replies 503 here.
    if (f == Fault::SlowReply && !wait_slowly()) {
      res.status = 503;
      return true;
    }
    switch (f) {
      case Fault::RateLimited:
        res.status = 429;
        res.set_content(reply_text(endpoint, {{"error", "rate_limited"}}), "application/json");
        return true;
      case Fault::UnlistedError:
        res.status = 400;
        res.set_content(reply_text(endpoint, {{"error", "teapot"}}), "application/json");
        return true;
      case Fault::ClientCode:
        res.status = 403;
        res.set_content(reply_text(endpoint, {{"error", "storage"}}), "application/json");
        return true;
      case Fault::NonJsonError:
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain");
        return true;
      case Fault::Unavailable:
        res.status = 503;
        res.set_content(reply_text(endpoint, {{"error", "unavailable"}, {"message", "try again shortly"}}),
                        "application/json");
        return true;
      case Fault::UnavailableNoBody:
        res.status = 503;
        return true;
      case Fault::BadGateway:
        res.status = 502;
        res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
        return true;
      case Fault::GatewayTimeout:
        res.status = 504;
        res.set_content("Gateway Timeout", "text/plain");
        return true;
      case Fault::Redirect:
        res.status = 302;
        // The target is on this same server, where the catch-all route records it. A client that
        // follows the redirect thus leaves a request for /moved in received().
        res.set_header("Location", origin() + "/moved");
        res.set_content(reply_text(endpoint, {{"error", "moved"}}), "application/json");
        return true;
      // Faults that only alter a successful reply end up here and are left to answer() or the
      // login handler.
      default:
        return false;
    }
  };

  // Sends a successful reply, shaped by the endpoint's fault.
  auto answer = [this](Endpoint endpoint, httplib::Response& res, int status, Json body) {
    // The fault is read afresh, so one set during a slow wait already shapes this reply.
    Fault f = fault(endpoint);
    // Only login and logout replies carry api_version here, so the two version faults have no
    // effect on uploads and status requests.
    bool recorder = endpoint == Endpoint::Login || endpoint == Endpoint::Logout;
    if (recorder) {
      if (f == Fault::MissingApiVersion) body.erase("api_version");
      if (f == Fault::WrongApiVersion) body["api_version"] = 2;
    }
    res.status = f == Fault::Created ? 201 : status;
    std::string type = f == Fault::WrongContentType ? "text/plain" : "application/json";
    if (f == Fault::NonJsonBody) {
      // This text bypasses reply_text(), so a configured reply size does not apply to it.
      res.set_content("this is not json", type);
    } else {
      res.set_content(reply_text(endpoint, std::move(body)), type);
    }
  };

  auto error = [this](Endpoint endpoint, httplib::Response& res, int status, const char* code) {
    res.status = status;
    res.set_content(reply_text(endpoint, {{"error", code}}), "application/json");
  };

  server_->Post(std::string(kRecorderPath) + "/login",
                [=, this](const httplib::Request& req, httplib::Response& res) {
                  record_plain(req);
                  if (answer_fault(Endpoint::Login, res)) return;
                  // With exceptions turned off, broken JSON yields a discarded value, which is not
                  // an object and so gets the 400 below. The type checks also keep the later
                  // string conversions from throwing.
                  Json body = Json::parse(req.body, nullptr, false);
                  if (!body.is_object() || !body.contains("email") || !body.contains("password") ||
                      !body["email"].is_string() || !body["password"].is_string()) {
                    return error(Endpoint::Login, res, 400, "bad_request");
                  }
                  std::string email = body["email"];
                  bool known;
                  {
                    std::lock_guard<std::mutex> guard(mutex_);
                    auto it = accounts_.find(email);
                    known = it != accounts_.end() && it->second == body["password"];
                  }
                  if (!known) return error(Endpoint::Login, res, 401, "login_failed");
                  std::string token = open_session(email);
                  Fault f = fault(Endpoint::Login);
                  answer(Endpoint::Login, res, 200,
                         {{"api_version", 1},
                          {"access_token", f == Fault::EmptyToken ? "" : token},
                          {"token_type", f == Fault::LowerCaseBearer ? "bearer" : "Bearer"}});
                });

  // The local library's two calls: how many accounts it has, and the first
  // account made by the first sign-in.
  server_->Get(std::string(kRecorderPath) + "/library",
               [=, this](const httplib::Request& req, httplib::Response& res) {
                 record_plain(req);
                 std::size_t count;
                 {
                   std::lock_guard<std::mutex> guard(mutex_);
                   count = accounts_.size();
                 }
                 res.status = 200;
                 res.set_content(Json{{"api_version", 1}, {"accounts", count}}.dump(), "application/json");
               });
  server_->Post(std::string(kRecorderPath) + "/create_account",
                [=, this](const httplib::Request& req, httplib::Response& res) {
                  record_plain(req);
                  Json body = Json::parse(req.body, nullptr, false);
                  if (!body.is_object() || !body.contains("email") || !body.contains("password") ||
                      !body["email"].is_string() || !body["password"].is_string() ||
                      body["password"].get_ref<const std::string&>().empty()) {
                    // Errors here use the Login endpoint, so a reply size set for Login pads them
                    // too, although Login's faults are not consulted on this route.
                    return error(Endpoint::Login, res, 400, "bad_request");
                  }
                  {
                    // The check and the insertion share one lock, so of two simultaneous requests
                    // only one can create the account. The 409 text is dumped directly because
                    // reply_text() would lock the mutex again.
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (!accounts_.empty()) {
                      res.status = 409;
                      res.set_content(Json{{"error", "account_exists"}}.dump(), "application/json");
                      return;
                    }
                    accounts_[body["email"].get<std::string>()] = body["password"].get<std::string>();
                  }
                  std::string token = open_session(body["email"].get<std::string>());
                  res.status = 200;
                  res.set_content(Json{{"api_version", 1}, {"access_token", token}, {"token_type", "Bearer"}}.dump(),
                                  "application/json");
                });

  server_->Post(std::string(kRecorderPath) + "/logout",
                [=, this](const httplib::Request& req, httplib::Response& res) {
                  record_plain(req);
                  if (answer_fault(Endpoint::Logout, res)) return;
                  auto token = bearer_token(req);
                  {
                    std::lock_guard<std::mutex> guard(mutex_);
                    // Erasing doubles as the check: an unknown token removes nothing and is
                    // refused. A second logout with the same token therefore gets 401.
                    if (!token || sessions_.erase(*token) == 0) token.reset();
                  }
                  if (!token) return error(Endpoint::Logout, res, 401, "authentication_required");
                  answer(Endpoint::Logout, res, 200, {{"api_version", 1}});
                });

  server_->Post("/api/races", [=, this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    // The body is digested as it arrives, never held whole.
    common::Sha256 digest;
    std::string kept;
    std::uint64_t size = 0;
    reader([&](const char* data, std::size_t length) {
      digest.update(data, length);
      // Keeps no more than the cap while still counting and digesting everything. With a cap of 10
      // and 8 bytes kept, a chunk of 5 adds 2 to kept and 5 to size.
      if (kept.size() < kKeptBodyBytes) {
        kept.append(data, std::min(length, kKeptBodyBytes - kept.size()));
      }
      size += length;
      return true;
    });
    // Recorded before the fault and token checks, so refused uploads can be inspected too.
    record_request(req, kept, size, digest.hex_digest());
    if (answer_fault(Endpoint::Upload, res)) return;
    auto token = bearer_token(req);
    if (!token || !session_live(*token)) {
      return error(Endpoint::Upload, res, 401, "authentication_required");
    }
    std::string id = "race_" + common::random_uuid_hex();
    Json body = {{"id", id}, {"status", "queued"}};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The race is stored under the generated id even when the reply shows another. A status
      // request for the replacement id finds a race only if that id was registered some other way,
      // such as by add_race().
      races_[id] = Race{};
      if (upload_id_) {
        if (upload_id_->is_null()) {
          body.erase("id");
        } else {
          body["id"] = *upload_id_;
        }
      }
    }
    answer(Endpoint::Upload, res, 201, std::move(body));
  });

  server_->Get(R"(/api/races/([^/]+))",
               [=, this](const httplib::Request& req, httplib::Response& res) {
                 record_plain(req);
                 if (answer_fault(Endpoint::Status, res)) return;
                 auto token = bearer_token(req);
                 if (!token || !session_live(*token)) {
                   return error(Endpoint::Status, res, 401, "authentication_required");
                 }
                 std::string id = req.matches[1];
                 std::optional<Json> status;
                 {
                   std::lock_guard<std::mutex> guard(mutex_);
                   auto it = races_.find(id);
                   if (it != races_.end()) {
                     // Each poll moves one status on and the last one repeats. With three statuses
                     // and polls counted from 0, successive requests read entries 0, 1, 2, 2.
                     std::size_t at = std::min(it->second.polls, analysis_.size() - 1);
                     status = analysis_.at(at);
                     ++it->second.polls;
                   }
                 }
                 if (!status) return error(Endpoint::Status, res, 404, "not_found");
                 Json body = {{"id", id}};
                 // A null entry in the list stands for a reply without a status field.
                 if (!status->is_null()) body["status"] = *status;
                 answer(Endpoint::Status, res, 200, std::move(body));
               });

  // Anything else (a followed redirect, a wrong path) is recorded and refused.
  auto unknown = [=](const httplib::Request& req, httplib::Response& res) {
    record_plain(req);
    res.status = 404;
    res.set_content(R"({"error": "not_found"})", "application/json");
  };
  // httplib tries patterns in the order they were added, so these catch-alls must stay last or
  // they would swallow the routes above.
  server_->Get(".*", unknown);
  server_->Post(".*", unknown);
}

}  // namespace vantor::account::testing
