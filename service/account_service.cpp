/*
 * Runs an HTTP server that signs accounts in, takes race packages and serves their analysis pages.
 * A request goes from its route to a handler, which checks the session, talks to the store and
 * answers in JSON, or in HTML for pages. An accepted upload becomes a folder on disk first and a
 * queued record second; in the local library a worker thread then runs the job. The HTTP threads
 * and that worker share mutex_, which guards the failed-login maps and the wake-up and stop flags.
 * The constructor returns once the server is running, and the destructor ends serving before it
 * ends the worker.
 */
#include "service/account_service.h"

#include "capture/save.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform/file_ops.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "common/utc_time.h"
#include "common/uuid.h"
#include "service/analysis_jobs.h"
#include "service/sqlite_store.h"
#include "settings/settings.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <limits>
#include <regex>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kRecorderPath = "/api/recorder/v1";
// A race's state as an older local service kept it, in its folder.
constexpr const char* kRaceFile = "race.json";
// Written as hex, a token is 64 characters long.
constexpr std::size_t kTokenBytes = 32;
// Gives 32 hex characters; with the "race_" prefix an id has 37 characters, within the 16 to 128
// that race_id_pattern() and the routes accept. A change here must stay inside that range.
constexpr std::size_t kRaceIdBytes = 16;

// The regex is built once, on first use. The route patterns in install_routes() repeat the same
// character set and length, so the two must change together. Dots and slashes are excluded, which
// keeps an id a single folder name.
const std::regex& race_id_pattern() {
  static const std::regex pattern("[A-Za-z0-9_-]{16,128}");
  return pattern;
}

// Two lower-case digits per byte, high half first: byte 0xAF becomes "af". Reading each byte as
// unsigned keeps the index within 0 to 15 where char is signed.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The media type without parameters, lower-cased.
std::string media_type(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // Without a ';' find() gives npos and the whole value is kept. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", then trimmed and lower-cased to
  // "application/json".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(common::to_json_text(body, common::json_form::kCompactAscii), "application/json");
}

void refuse(httplib::Response& res, int status, const char* code, const std::string& message) {
  reply(res, status, Json{{"error", code}, {"message", message}});
}

// The announced body length: nullopt when the request announces none (or
// sends chunks); throws nothing.
std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  // A transfer coding wins over any Content-Length beside it: the length then counts as
  // unannounced and the callers answer 411.
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  // Neither header means that there is no body, which is length 0 and not an unknown length.
  if (!req.has_header("Content-Length")) return 0;
  const std::string text = req.get_header_value("Content-Length");
  // At most 19 digits are accepted because the largest such number, just under 10^19, still fits
  // in 64 bits (about 1.8 * 10^19), so stoull below cannot overflow. Signs, spaces and an empty
  // value are refused here too.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// Reads and throws away a body that was refused, so that the client, which
// sends its whole body before it reads the answer, gets the answer instead of
// a reset connection. A body announced over `limit` is not read: the answer
// is sent and the connection closed.
void discard_body(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader, std::uint64_t limit) {
  auto length = content_length(req);
  // Set before the early return, because a body left unread would otherwise be taken for the start
  // of the next request on the same connection.
  res.set_header("Connection", "close");
  if (!length || *length > limit) return;
  // The receiver keeps nothing and returns true so that reading goes on to the end of the body.
  if (*length > 0) reader([](const char*, std::size_t) { return true; });
}

// Refused JSON bodies are read and thrown away up to this size.
constexpr std::uint64_t kJsonDrainBytes = 1 << 20;

// Reads a JSON object body of the recorder API, or answers the refusal and
// returns nullopt.
std::optional<Json> read_json_body(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
  // The checks run in the order length, size, body, media type, JSON. Once the body has been read
  // in full, the later refusals need neither discard_body() nor a closed connection.
  auto length = content_length(req);
  if (!length) {
    res.set_header("Connection", "close");
    refuse(res, 411, "length_required", "The request must announce its length");
    return std::nullopt;
  }
  if (*length > kMaxJsonBodyBytes) {
    discard_body(req, res, reader, kJsonDrainBytes);
    refuse(res, 413, "too_large",
           "Request body over " + std::to_string(kMaxJsonBodyBytes) + " bytes");
    return std::nullopt;
  }
  std::string body;
  if (*length > 0) {
    bool ok = reader([&](const char* data, std::size_t size) {
      // Checked before appending, so the buffer never grows past the limit whatever the announced
      // length said. Returning false stops the read and leads to the 400 below.
      if (body.size() + size > kMaxJsonBodyBytes) return false;
      body.append(data, size);
      return true;
    });
    if (!ok) {
      res.set_header("Connection", "close");
      refuse(res, 400, "bad_request", "The request body could not be read");
      return std::nullopt;
    }
  }
  if (media_type(req) != "application/json") {
    refuse(res, 415, "unsupported_media_type", "The body must be application/json");
    return std::nullopt;
  }
  // The last argument turns parse exceptions off: broken text, and also an empty body, gives a
  // discarded value, which the next line answers with 400.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    refuse(res, 400, "bad_request", "The body must be a JSON object");
    return std::nullopt;
  }
  return parsed;
}

// The scheme must be spelled exactly "Bearer " with one space. A missing header reads as empty
// text, and a header with nothing after the prefix gives nullopt as well, so callers never see an
// empty token.
std::optional<std::string> bearer_token(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return value.substr(prefix.size());
}

// regex_match needs the whole text to fit the pattern, not just a part of it.
bool valid_race_id(const std::string& id) { return std::regex_match(id, race_id_pattern()); }

std::string now_utc() { return common::utc_millis_z(std::chrono::system_clock::now()); }

// Whole seconds since 1970. Session expiry is both stored and checked with this clock, so the two
// must stay in the same unit.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Compares the text only and resolves nothing. Any other spelling counts as a network address, for
// which the constructor demands TLS or a reverse proxy.
bool loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

void unavailable(httplib::Response& res) {
  refuse(res, 503, "unavailable", "The service's database is not available; try again shortly");
}

// Takes the local library's folder lock (nothing for a team server).
std::optional<common::FileLock> lock_folder(const ServiceOptions& options) {
  if (options.data_dir.empty()) return std::nullopt;
  if (options.host != kLoopbackHost) {
    throw common::ValidationError("The account service listens only on 127.0.0.1");
  }
  fs::create_directories(options.data_dir);
  // The folder must exist before the lock file can be made in it. The lock is kept in folder_lock_
  // for as long as the service lives, so a second service on the same folder fails here at once.
  auto lock = common::FileLock::try_acquire(options.data_dir / "service.lock");
  if (!lock) throw common::ValidationError("The data folder is in use by another account service");
  return lock;
}

// Returns null when no data folder is set; the constructor then uses the store passed in the
// options. The service does not own that store, so it has to outlive the service.
std::unique_ptr<Store> open_own_store(const ServiceOptions& options) {
  if (options.data_dir.empty()) {
    if (!options.store) throw common::ValidationError("No data folder given");
    return nullptr;
  }
  return open_sqlite_store(options.data_dir);
}

}  // namespace

// Members are initialised in the order of their declaration, and these initialisers read earlier
// members: options_ has to come first, the folder lock before the database is opened, and store_
// before accounts_. Reordering the declarations would read members that are not yet set.
AccountService::AccountService(ServiceOptions options)
    : options_(std::move(options)),
      folder_lock_(lock_folder(options_)),
      own_store_(open_own_store(options_)),
      store_(own_store_ ? own_store_.get() : options_.store),
      storage_(local() ? options_.data_dir : options_.storage),
      accounts_(*store_) {
  if (options_.port < 0 || options_.port > 65535) throw common::ValidationError("Invalid port");
  if (storage_.empty()) throw common::ValidationError("No storage folder given");
  // Either file alone turns TLS on, so giving only one of them ends in an error below instead of
  // quietly serving plain HTTP.
  tls_ = !options_.tls_certificate.empty() || !options_.tls_key.empty();
  if (!local() && !loopback(options_.host) && !tls_ && !options_.behind_proxy) {
    throw common::ValidationError("A network address needs TLS or a reverse proxy");
  }
  if (local() && tls_) throw common::ValidationError("The local library serves plain HTTP on 127.0.0.1");
  fs::create_directories(storage_ / "races");
  fs::create_directories(storage_ / "incoming");
  // Uploads that were still arriving when the service stopped were never
  // accepted; nothing refers to them. (A team server's uploads arrive in
  // its own process, so this holds for it too: a server that starts has no
  // upload under way, unless several servers share the storage folder,
  // which is why only old leftovers are removed there.)
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(storage_ / "incoming")) {
    std::error_code ec;
    if (entry.path().extension() != ".partial") continue;
    auto written = fs::last_write_time(entry.path(), ec);
    // The local library holds the folder lock, so it removes each leftover whatever its age, even
    // if the time could not be read. Elsewhere a file whose time is unreadable is kept.
    if (local() || (!ec && now - written > std::chrono::hours(24))) fs::remove(entry.path(), ec);
  }
  // Runs before take_over_race_files(): folders that still hold a race.json are not in the store
  // yet, and the cleanup spares them for that reason.
  remove_unnamed_race_folders();
  if (local()) {
    take_over_race_files();
    // Only this service analyses the local library: what a stop cut off is
    // started again.
    store_->requeue_unfinished();
  }

  if (tls_) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    const std::string cert = common::path_text(options_.tls_certificate);
    const std::string key = common::path_text(options_.tls_key);
    // Checked here so that the message can name the file that is missing; is_valid() further down
    // only tells that the pair as a whole cannot be used.
    for (const fs::path& file : {options_.tls_certificate, options_.tls_key}) {
      std::error_code ec;
      if (file.empty() || !fs::is_regular_file(file, ec)) {
        throw common::ValidationError("TLS needs a certificate file and a key file: " + common::path_text(file));
      }
    }
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) {
      throw common::ValidationError("The TLS certificate or key cannot be used (PEM files that belong together)");
    }
    SSL_CTX_set_min_proto_version(tls->ssl_context(), TLS1_2_VERSION);
    server_ = std::move(tls);
#else
    throw common::ValidationError("This build of the service has no TLS");
#endif
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The library's default lets a second server share the port (SO_REUSEPORT)
  // and split the requests; this service wants the port to itself.
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  // The callback stores the socket in shared memory because the library keeps the callback and
  // runs it while binding; the constructor needs the same socket afterwards for its second
  // listen().
  server_->set_socket_options([listening](socket_t sock) {
    *listening = sock;
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes), sizeof(yes));
#else
    // Lets a restarted service bind its port while connections of the previous run still linger in
    // TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<void*>(&yes), sizeof(yes));
#endif
  });
  // Only GET and POST are served. Other methods are refused before their
  // body is read (the library would otherwise read it into memory).
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // HEAD and OPTIONS are refused with 405 as well, since only the two exact names pass.
    // Unhandled hands the request on to the routes.
    if (req.method == "GET" || req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    refuse(res, 405, "method_not_allowed", "Only GET and POST are served");
    return httplib::Server::HandlerResponse::Handled;
  });
  if (options_.connection_threads > 0) {
    const std::size_t threads = options_.connection_threads;
    // The library takes ownership of the returned pool, hence the plain new.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  server_->set_read_timeout(60, 0);
  server_->set_write_timeout(60, 0);
  // Bodies are read by the handlers, with their own limits; this only bounds
  // what a refusal reads and throws away.
  server_->set_payload_max_length(static_cast<std::size_t>(drain_limit()));
  // Handlers let StoreUnavailable escape when they have nothing to tidy up, and it becomes a 503
  // here. Other exceptions get a 500 whose text does not repeat the exception's message.
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        try {
          if (error) std::rethrow_exception(error);
        } catch (const StoreUnavailable&) {
          res.set_header("Connection", "close");
          return unavailable(res);
        } catch (...) {
        }
        refuse(res, 500, "internal", "The service failed on this request");
      });
  if (options_.log_requests) {
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }
  // The routes have to be in place before the server thread starts accepting requests.
  install_routes();
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  // A failed bind gives -1 in both branches. Throwing here, before either thread is started,
  // leaves no thread to be joined.
  if (port_ <= 0) {
    throw common::Error("Cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
#ifndef _WIN32
  // The HTTP library queues only 5 connections waiting to be accepted; when
  // many racers connect at once the kernel would drop the others' (a second
  // listen() on the socket sets the queue's length).
  if (*listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
#endif
  if (local()) worker_ = std::thread([this] { analysis_loop(); });
  // The port is already bound, so this thread only accepts. The wait that follows means a caller
  // can use base_url() as soon as the constructor has returned.
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The server goes first, so that no handler can announce new work to a worker that is ending.
// stopping_ is set under the mutex, otherwise the worker could test it, miss the notification and
// sleep on. A job already running is finished before the join returns, so destruction can take as
// long as an analysis.
AccountService::~AccountService() {
  stop_serving();
  if (server_thread_.joinable()) server_thread_.join();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AccountService::stop_serving() {
  if (server_) server_->stop();
}

std::uint64_t AccountService::drain_limit() const {
  // The upload limit is capped to this before it is multiplied; a very large configured limit
  // would otherwise wrap around to a small number.
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / kRefusedBodyFactor;
  return std::min(options_.max_upload_bytes, most) * kRefusedBodyFactor;
}

std::string AccountService::origin() const {
  std::string host = options_.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string AccountService::base_url() const { return origin() + kRecorderPath; }

std::optional<std::string> AccountService::race_status(const std::string& id) const {
  std::optional<StoredRace> race = store_->race(id);
  if (!race) return std::nullopt;
  return race->status;
}

fs::path AccountService::race_dir(const std::string& id) const { return race_folder(storage_, id); }

// Races of a data folder written before the library kept them in SQLite:
// each race folder held its state in race.json.
void AccountService::take_over_race_files() {
  for (const auto& entry : fs::directory_iterator(storage_ / "races")) {
    const std::string id = common::path_text(entry.path().filename());
    std::error_code ec;
    if (!entry.is_directory() || !valid_race_id(id) || !fs::exists(entry.path() / kRaceFile, ec)) continue;
    // A race the store already knows is left as it is, so a stop between the insert and the
    // removal of race.json below does not insert it twice.
    if (store_->race(id)) continue;
    Json doc = Json::parse(common::read_file(entry.path() / kRaceFile), nullptr, false);
    // Text that does not parse is no object either, so a broken file is passed over and stays
    // where it is, as does one whose id differs from its folder's name.
    if (!doc.is_object() || doc.value("id", "") != id) continue;
    StoredRace race;
    race.id = id;
    race.owner = doc.value("owner", "");
    race.status = doc.value("status", "");
    race.received_at = doc.value("received_at", "");
    race.package_bytes = doc.value("package_bytes", std::uint64_t{0});
    race.package_sha256 = doc.value("package_sha256", "");
    race.error = doc.value("error", "");
    // Only the two final states are carried over. Anything else, for example an analysis that was
    // under way, is queued to run again.
    if (race.status != kComplete && race.status != kFailed) race.status = kQueued;
    // The record is inserted before the file is removed; in the other order a stop in between
    // would lose the race's state.
    store_->insert_race(race);
    fs::remove(entry.path() / kRaceFile, ec);
  }
}

// Race folders that no race names: packages of uploads that were refused
// when the database could not say whether it had stored them. Removed once
// a day old, so that an upload under way in another server sharing the
// storage folder is never touched.
void AccountService::remove_unnamed_race_folders() {
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(storage_ / "races", ec)) {
    const std::string id = common::path_text(entry.path().filename());
    if (!entry.is_directory() || !valid_race_id(id) || fs::exists(entry.path() / kRaceFile, ec)) continue;
    auto written = fs::last_write_time(entry.path(), ec);
    // A folder whose time cannot be read is kept, like one less than a day old.
    if (ec || now - written < std::chrono::hours(24)) continue;
    // If the store cannot answer, it throws and nothing is deleted: a folder goes only after a
    // definite "no such race".
    if (!store_->race(id)) fs::remove_all(entry.path(), ec);
  }
}

void AccountService::analysis_loop() {
  WorkerOptions worker;
  worker.storage = storage_;
  worker.name = "local";
  worker.lease_seconds = options_.lease_seconds;
  while (true) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
      // Cleared before the store is asked for a job. An upload that arrives during the analysis
      // sets it again, and the wait below then returns at once; clearing it afterwards would lose
      // that signal.
      work_waiting_ = false;
    }
    bool ran = false;
    analysing_ = true;
    try {
      // A failure is logged and leaves ran false, so the loop goes to the wait instead of ending
      // the thread.
      ran = run_next_job(*store_, worker);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "The analysis could not run: %s\n", e.what());
    }
    analysing_ = false;
    // After a job the queue is looked at again without waiting, so several queued races run one
    // after the other.
    if (ran) continue;
    std::unique_lock<std::mutex> guard(mutex_);
    // A new upload wakes the thread; a look every few seconds covers a job
    // whose recording failed for a moment.
    work_cv_.wait_for(guard, std::chrono::seconds(5), [this] { return stopping_ || work_waiting_; });
  }
}

std::optional<std::string> AccountService::session_email(const httplib::Request& req) {
  auto token = bearer_token(req);
  if (!token) return std::nullopt;
  // The store is asked by the token's SHA-256, the form in which start_session() saved it,
  // together with the present time for the expiry.
  return store_->session_account(common::sha256_hex(*token), unix_now());
}

std::string AccountService::client_address(const httplib::Request& req) const {
  // The header is read only when the connection comes from the configured proxy, as other clients
  // could write anything into it.
  if (!options_.trusted_proxy.empty() && req.remote_addr == options_.trusted_proxy &&
      req.has_header("X-Forwarded-For")) {
    std::string forwarded = req.get_header_value("X-Forwarded-For");
    // The last entry is the one the nearest proxy appended; those before it came in with the
    // request. "a, b" gives "b" after trimming. Without a comma, npos + 1 wraps to 0 and the whole
    // text is used, and a blank entry falls back to the peer's address.
    std::string last = forwarded.substr(forwarded.rfind(',') + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    last.erase(last.find_last_not_of(" \t") + 1);
    if (!last.empty()) return last;
  }
  return req.remote_addr;
}

namespace {
// Drops the attempts that left the window; true when `key` has `allowed`
// or more left.
bool over_limit(std::map<std::string, std::deque<Clock::time_point>>& failures, const std::string& key,
                Clock::time_point cutoff, unsigned allowed) {
  // note() appends times in rising order, so dropping from the front is enough. With 3 allowed,
  // failures at seconds 0, 10 and 50 and a cutoff at 5, the first is dropped and the two left are
  // under the limit. Keys left empty are erased to keep the map small. The caller must hold
  // mutex_.
  auto it = failures.find(key);
  if (it == failures.end()) return false;
  while (!it->second.empty() && it->second.front() < cutoff) it->second.pop_front();
  if (it->second.empty()) {
    failures.erase(it);
    return false;
  }
  return it->second.size() >= allowed;
}

void note(std::map<std::string, std::deque<Clock::time_point>>& failures, const std::string& key) {
  // Bounded: the oldest keys are forgotten first when many are tried.
  if (failures.size() >= 10000 && !failures.count(key)) failures.erase(failures.begin());
  auto& list = failures[key];
  list.push_back(Clock::now());
  if (list.size() > 1000) list.pop_front();
}
}  // namespace

bool AccountService::rate_limited(const std::string& email, const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto cutoff = Clock::now() - options_.login_window;
  // Both counts are taken before they are combined, so expired attempts are dropped from both maps
  // even when the account alone is over its limit.
  const bool by_account = over_limit(account_failures_, email, cutoff, options_.failed_logins_allowed);
  const bool by_address = over_limit(address_failures_, address, cutoff, options_.failed_logins_per_address);
  return by_account || by_address;
}

void AccountService::note_failed_login(const std::string& email, const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  note(account_failures_, email);
  note(address_failures_, address);
}

// Only the token's hash goes into the store; the token itself leaves in this answer and cannot be
// recovered later. The session is saved first, so a client never holds a token that the store
// failed to record.
void AccountService::start_session(const std::string& email, httplib::Response& res) {
  std::string token = hex(common::random_bytes(kTokenBytes));
  store_->insert_session(common::sha256_hex(token), email,
                         unix_now() + static_cast<std::int64_t>(options_.session_lifetime.count()));
  reply(res, 200, Json{{"api_version", 1}, {"access_token", token}, {"token_type", "Bearer"}});
}

void AccountService::handle_login(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  auto body = read_json_body(req, res, reader);
  if (!body) return;
  // Looking up a missing key in this non-const object adds a null, which is not a string, so
  // absent fields are answered here too.
  if (!(*body)["email"].is_string() || !(*body)["password"].is_string()) {
    return refuse(res, 400, "bad_request", "email and password must be strings");
  }
  std::string email;
  try {
    email = settings::normalize_email((*body)["email"].get<std::string>());
  } catch (const common::DecodeError&) {
    return refuse(res, 400, "bad_request", "email must be UTF-8");
  }
  const std::string address = client_address(req);
  // Asked before the password is checked, so a limited client gets 429 even with the right
  // password until old failures leave the window.
  if (rate_limited(email, address)) {
    return refuse(res, 429, "rate_limited", "Too many failed sign-ins; wait and try again later");
  }
  const CheckResult result = accounts_.check_sign_in(email, (*body)["password"].get<std::string>());
  if (result != CheckResult::kAccepted) {
    note_failed_login(email, address);
    // A disabled account is refused like a wrong password: the answer does
    // not tell which accounts exist.
    return refuse(res, 401, "login_failed", "Unknown address or wrong password");
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only the account's failures are forgotten. Those of the address stay, or one working account
    // would let a client reset its count while trying others.
    account_failures_.erase(email);
  }
  start_session(email, res);
}

void AccountService::handle_create_account(const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
  auto body = read_json_body(req, res, reader);
  if (!body) return;
  if (!(*body)["email"].is_string() || !(*body)["password"].is_string()) {
    return refuse(res, 400, "bad_request", "email and password must be strings");
  }
  std::string email;
  try {
    email = settings::normalize_email((*body)["email"].get<std::string>());
  } catch (const common::DecodeError&) {
    return refuse(res, 400, "bad_request", "email must be UTF-8");
  }
  bool created = false;
  try {
    // False means that an account exists already and becomes 409; an address or password that is
    // not acceptable throws and becomes 400 with the reason.
    created = accounts_.add_first_user(email, (*body)["password"].get<std::string>());
  } catch (const common::ValidationError& e) {
    return refuse(res, 400, "invalid_account", e.what());
  }
  if (!created) return refuse(res, 409, "account_exists", "The library has an account; sign in to it");
  start_session(email, res);
}

void AccountService::handle_library(const httplib::Request&, httplib::Response& res) {
  reply(res, 200, Json{{"api_version", 1}, {"accounts", store_->account_count()}});
}

// The request needs a JSON object as its body although no field of it is read; an empty body is
// refused before the session is looked at. A second logout with the same token gets 401, as
// nothing is left to delete.
void AccountService::handle_logout(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
  auto body = read_json_body(req, res, reader);
  if (!body) return;
  auto token = bearer_token(req);
  const bool removed = token && store_->delete_session(common::sha256_hex(*token));
  if (!removed) return refuse(res, 401, "authentication_required", "No valid session");
  reply(res, 200, Json{{"api_version", 1}});
}

// Everything the headers can decide is refused before a file is made. After that the order is:
// write to incoming/, check, move into the race folder, record in the store, wake the worker. Each
// step relies on the one before it, and a failure undoes what was put on disk, except where the
// store cannot tell whether it holds the race.
void AccountService::handle_upload(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
  const std::uint64_t limit = options_.max_upload_bytes;
  auto length = content_length(req);
  if (!length) {
    res.set_header("Connection", "close");
    return refuse(res, 411, "length_required", "The upload must announce its length");
  }
  if (*length > limit) {
    discard_body(req, res, reader, drain_limit());
    return refuse(res, 413, "too_large",
                  "Upload over the service's limit of " + std::to_string(limit) + " bytes");
  }
  std::optional<std::string> email;
  // Caught here and not left to the server's exception handler, because the body has to be drained
  // before the 503 is sent.
  try {
    email = session_email(req);
  } catch (const StoreUnavailable&) {
    discard_body(req, res, reader, drain_limit());
    return unavailable(res);
  }
  if (!email) {
    discard_body(req, res, reader, drain_limit());
    return refuse(res, 401, "authentication_required", "No valid session");
  }
  if (media_type(req) != "application/octet-stream") {
    discard_body(req, res, reader, drain_limit());
    return refuse(res, 415, "unsupported_media_type", "The upload must be application/octet-stream");
  }
  const std::string filename = req.get_header_value("X-Filename");
  if (!capture::valid_package_name(filename) || filename.find("..") != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    discard_body(req, res, reader, drain_limit());
    return refuse(res, 400, "invalid_filename",
                  "X-Filename must be a bare file name ending in .jsonl.zst");
  }
  // There is no body to drain in this case.
  if (*length == 0) return refuse(res, 400, "invalid_package", "The upload is empty");

  // Stream the body into a new file of incoming/; it becomes a race only
  // when it is complete, checked and on disk.
  const fs::path partial = storage_ / "incoming" / (hex(common::random_bytes(12)) + ".partial");
  // Removes the partial file on each way out of the handler, exceptions included. Clearing path
  // disarms it once the file has been moved.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } cleanup{partial};

  common::Sha256 digest;
  std::uint64_t received = 0;
  std::string head;
  std::string write_error;
  bool read_ok;
  {
    // The inner block ends the file's life before the checks below, so the file is closed when it
    // is renamed or removed; Windows refuses both on an open file.
    common::OutputFile out(partial, 0600);
    read_ok = reader([&](const char* data, std::size_t size) {
      if (received + size > *length) return false;
      try {
        out.write(data, size);
      } catch (const common::IoError& e) {
        write_error = e.what();
        return false;
      }
      digest.update(data, size);
      // Chunks can be of any size, so the first 8 bytes are gathered across calls: a chunk of 3
      // bytes followed by one of 1000 gives 3 and then 5.
      if (head.size() < 8) head.append(data, std::min<std::size_t>(size, 8 - head.size()));
      received += size;
      return true;
    });
    if (read_ok && write_error.empty()) {
      try {
        // The data is forced to disk before the upload can be accepted, since a client told 201
        // may drop its own copy.
        out.sync();
        out.close();
      } catch (const common::IoError& e) {
        write_error = e.what();
      }
    }
  }
  // Tested before read_ok, because a failed write also stops the reader and would otherwise be
  // reported as an incomplete upload.
  if (!write_error.empty()) {
    res.set_header("Connection", "close");
    return refuse(res, 507, "storage", "The service could not store the upload");
  }
  if (!read_ok || received != *length) {
    res.set_header("Connection", "close");
    return refuse(res, 400, "incomplete_upload",
                  "Received " + std::to_string(received) + " of " + std::to_string(*length) + " bytes");
  }
  static const unsigned char magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  // The size test comes first so that the comparison cannot run past a very short upload. Only the
  // start is compared; nothing is decompressed here.
  if (head.size() < 4 || !std::equal(magic, magic + 4, reinterpret_cast<const unsigned char*>(head.data()))) {
    return refuse(res, 400, "invalid_package", "The upload is not a zstd package");
  }

  StoredRace race;
  race.id = "race_" + hex(common::random_bytes(kRaceIdBytes));
  race.owner = *email;
  race.status = kQueued;
  race.received_at = now_utc();
  race.package_bytes = received;
  race.package_sha256 = digest.hex_digest();
  const fs::path dir = race_dir(race.id);
  try {
    common::create_new_directory(dir);
    // Both folders lie under the same storage folder, so the package normally moves by a rename
    // alone, without copying, and appears in the race folder complete. If this throws, cleanup
    // still holds the path and removes the partial file.
    fs::rename(partial, dir / kPackageFile);
    cleanup.path.clear();
    // The file's contents were synced earlier; these two calls do the same for the folder entries,
    // first the package's name and then the race folder's own.
    common::platform::sync_folder(dir);
    common::platform::sync_folder(dir.parent_path());
  } catch (const std::exception&) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return refuse(res, 507, "storage", "The service could not store the upload");
  }
  try {
    // Inserted only now that the package is in place, so a worker that picks up the queued race
    // finds its file.
    store_->insert_race(race);
  } catch (const StoreUnavailable&) {
    // Not accepted: the client is told to send it again later. When the
    // database went away during the insert, the insert may still have
    // been committed; the package then stays, for the race it may be (a
    // folder no race names is removed at a later start).
    bool stored = false;
    // Three outcomes follow. If the race is found, the handler goes on and answers 201 as usual;
    // if it is certainly absent, the folder is removed and the answer is 503; if the store still
    // cannot say, the folder stays and the answer is 503.
    bool known = true;
    try {
      stored = store_->race(race.id).has_value();
    } catch (const StoreUnavailable&) {
      known = false;
    }
    if (!stored) {
      std::error_code ec;
      if (known) fs::remove_all(dir, ec);
      return unavailable(res);
    }
  }
  {
    // Set under the lock that analysis_loop() holds while it tests the flag, so the wake-up cannot
    // fall between its test and its sleep. Without a local worker nobody waits and this has no
    // effect.
    std::lock_guard<std::mutex> guard(mutex_);
    work_waiting_ = true;
  }
  work_cv_.notify_all();
  reply(res, 201, Json{{"id", race.id}, {"status", kQueued}});
}

void AccountService::handle_status(const httplib::Request& req, httplib::Response& res) {
  auto email = session_email(req);
  if (!email) return refuse(res, 401, "authentication_required", "No valid session");
  const std::string id = req.matches[1];
  std::optional<StoredRace> race = store_->race(id);
  // Another account's race is answered like one that does not exist,
  // unless that account shares its races with this one (a coach).
  if (race && race->owner != *email) {
    // Gives the owners whose races this account may see. A race of anyone else is reset to "none",
    // so the 404 below is the same as for an unknown id.
    const std::vector<std::string> owners = store_->shared_with(*email);
    if (std::find(owners.begin(), owners.end(), race->owner) == owners.end()) race.reset();
  }
  if (!race) return refuse(res, 404, "not_found", "No such race");
  Json body = {{"id", race->id}, {"status", race->status}};
  if (race->status == "complete") body["analysis"] = "/races/" + race->id + "/race.html";
  if (race->status == "failed") body["error"] = race->error;
  reply(res, 200, body);
}

void AccountService::handle_list(const httplib::Request& req, httplib::Response& res) {
  auto email = session_email(req);
  if (!email) return refuse(res, 401, "authentication_required", "No valid session");
  std::vector<std::string> owners = store_->shared_with(*email);
  // The account's own address goes in front, so its own races lead the list.
  owners.insert(owners.begin(), *email);
  Json list = Json::array();
  for (const std::string& owner : owners) {
    for (const StoredRace& race : store_->races(owner)) {
      Json item = {{"id", race.id},
                   {"owner", race.owner},
                   {"status", race.status},
                   {"received_at", race.received_at},
                   {"package_bytes", race.package_bytes}};
      if (race.status == kComplete) item["analysis"] = "/races/" + race.id + "/race.html";
      if (race.status == kFailed) item["error"] = race.error;
      list.push_back(std::move(item));
    }
  }
  reply(res, 200, Json{{"races", std::move(list)}});
}

// Serves two routes. The race route has one capture group, so matches has size 2 and the race page
// is sent; the rider route has two, size 3, and the second names the rider's file.
void AccountService::handle_page(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  std::optional<StoredRace> race = store_->race(id);
  // An unknown race and one that is still queued or has failed get the same 404 page.
  const bool complete = race && race->status == kComplete;
  if (!complete) {
    res.status = 404;
    res.set_content("<!DOCTYPE html><meta charset=\"utf-8\"><p>Ingen färdig analys finns här.</p>\n",
                    "text/html; charset=utf-8");
    return;
  }
  res.status = 200;
  // The browser may apply inline styles and load nothing else, so a page that needs a script, an
  // image or a separate style sheet will not work without a change here.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The race page, or (with a rider id, digits only) that rider's page.
  const fs::path file = req.matches.size() > 2 ? race_dir(id) / kRiderPages / (std::string(req.matches[2]) + ".html")
                                               : race_dir(id) / kPageFile;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    res.status = 404;
    res.set_content("<!DOCTYPE html><meta charset=\"utf-8\"><p>Ingen sådan åkare i analysen.</p>\n",
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(common::read_file(file), "text/html; charset=utf-8");
}

void AccountService::install_routes() {
  using httplib::ContentReader;
  using httplib::Request;
  using httplib::Response;
  // Routes are tried in the order they are added, so the catch-all patterns must stay last. The
  // POST handlers take a ContentReader, which leaves the body unread until the handler asks for
  // it; their size limits depend on that.
  server_->Post(std::string(kRecorderPath) + "/login",
                [this](const Request& req, Response& res, const ContentReader& reader) {
                  handle_login(req, res, reader);
                });
  // On a team server these two paths are not registered and fall through to the 404 at the end.
  if (local()) {
    server_->Get(std::string(kRecorderPath) + "/library",
                 [this](const Request& req, Response& res) { handle_library(req, res); });
    server_->Post(std::string(kRecorderPath) + "/create_account",
                  [this](const Request& req, Response& res, const ContentReader& reader) {
                    handle_create_account(req, res, reader);
                  });
  }
  server_->Post(std::string(kRecorderPath) + "/logout",
                [this](const Request& req, Response& res, const ContentReader& reader) {
                  handle_logout(req, res, reader);
                });
  server_->Post("/api/races", [this](const Request& req, Response& res, const ContentReader& reader) {
    handle_upload(req, res, reader);
  });
  server_->Get("/api/races", [this](const Request& req, Response& res) { handle_list(req, res); });
  server_->Get(R"(/api/races/([A-Za-z0-9_-]{16,128}))",
               [this](const Request& req, Response& res) { handle_status(req, res); });
  server_->Get(R"(/races/([A-Za-z0-9_-]{16,128})/race\.html)",
               [this](const Request& req, Response& res) { handle_page(req, res); });
  // The rider id is limited to digits because handle_page() builds a file name from it.
  server_->Get(R"(/races/([A-Za-z0-9_-]{16,128})/riders/([0-9]{1,19})\.html)",
               [this](const Request& req, Response& res) { handle_page(req, res); });
  // Everything else: a wrong path, a race id of the wrong form, a path trick.
  server_->Get(".*", [](const Request&, Response& res) {
    refuse(res, 404, "not_found", "No such resource");
  });
  server_->Post(".*", [](const Request& req, Response& res, const ContentReader& reader) {
    // Drains at most 1 MiB; for a larger or unannounced body the answer goes out at once. The
    // connection is closed in either case.
    discard_body(req, res, reader, kJsonDrainBytes);
    refuse(res, 404, "not_found", "No such resource");
  });
}

}  // namespace vantor::service
