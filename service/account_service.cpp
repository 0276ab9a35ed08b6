/*
 * Runs a loopback HTTP service that signs accounts in, takes in race packages and serves the
 * analysis page made from each. The constructor prepares the data folder and loads saved races
 * before it starts the analysis worker and the server thread. handle_upload stores a package,
 * writes race.json and puts the id on queue_; analysis_loop takes it off and analyse moves the
 * race's status on, which handle_status and handle_page then read. Once the threads run, races_,
 * queue_, sessions_ and failures_ are touched only under mutex_, which is released before file
 * writes and analysis.
 */
#include "service/account_service.h"

#include "capture/save.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "common/sha256.h"
#include "common/utc_time.h"
#include "common/uuid.h"
#include "recording/race_analysis.h"
#include "service/analysis.h"
#include "service/analysis_page.h"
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
constexpr const char* kPackageFile = "capture.jsonl.zst";
constexpr const char* kRaceFile = "race.json";
constexpr const char* kPageFile = "race.html";
constexpr const char* kRecordingFile = "recording.sqlite3";
// The race analysis's result store, beside the race's recording.
constexpr const char* kAnalysisFolder = "analysis";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kRaceIdBytes = 16;

// Built once, on first use. The routes in install_routes repeat this character class and length,
// so the three must change together. It admits neither '.' nor '/', which keeps an id a plain
// folder name under races/.
const std::regex& race_id_pattern() {
  static const std::regex pattern("[A-Za-z0-9_-]{16,128}");
  return pattern;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be negative, and c >> 4 would then index before
  // the digits. Byte 0xAF gives digits[10] and digits[15], so "af"; the output is twice as long as
  // the input.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The media type without parameters, lower-cased.
std::string media_type(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // Without a ';' find returns npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" ends up as "application/json"; a missing header gives an empty string, which
  // matches no type the handlers accept.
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
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  // With neither header there is no body to wait for, so the length is 0 and not nullopt. The
  // handlers then refuse the request for its empty content instead of asking for a length.
  if (!req.has_header("Content-Length")) return 0;
  const std::string text = req.get_header_value("Content-Length");
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull below cannot
  // overflow. The digit test also keeps out signs and spaces, which stoull would accept.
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
  // Set before the early return, because an unread body left on a kept connection would be taken
  // for the start of the next request.
  res.set_header("Connection", "close");
  if (!length || *length > limit) return;
  if (*length > 0) reader([](const char*, std::size_t) { return true; });
}

// Refused JSON bodies are read and thrown away up to this size.
constexpr std::uint64_t kJsonDrainBytes = 1 << 20;

// Reads a JSON object body of the recorder API, or answers the refusal and
// returns nullopt.
std::optional<Json> read_json_body(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
  // The checks run from cheapest to dearest: announced length, then the body, then its type and
  // syntax. By the time the type is refused the body has been consumed, so that refusal need not
  // close the connection.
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
      // Returning false stops the reader and makes it report failure, which becomes the 400 below.
      // The string thus never grows past the limit, whatever length was announced.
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
  // The false argument turns off exceptions: bad JSON, the empty body included, comes back as a
  // discarded value. Arrays and bare values parse but are refused too, since the callers index the
  // result by key.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    refuse(res, 400, "bad_request", "The body must be a JSON object");
    return std::nullopt;
  }
  return parsed;
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // The prefix is compared case-sensitively, and a value no longer than the prefix itself holds no
  // token, so "Bearer " alone gives nullopt.
  if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return value.substr(prefix.size());
}

bool valid_race_id(const std::string& id) { return std::regex_match(id, race_id_pattern()); }

std::string now_utc() { return common::utc_millis_z(std::chrono::system_clock::now()); }

}  // namespace

AccountService::AccountService(ServiceOptions options)
    : options_(std::move(options)), accounts_(options_.data_dir) {
  if (options_.host != kLoopbackHost) {
    throw common::ValidationError("The account service listens only on 127.0.0.1");
  }
  if (options_.data_dir.empty()) throw common::ValidationError("No data folder given");
  if (options_.port < 0 || options_.port > 65535) throw common::ValidationError("Invalid port");
  // The folder has to exist before the lock, since the lock file lies inside it. Everything from
  // the lock onwards relies on being the only service here: the clean-up of incoming/ would
  // otherwise delete uploads that another service is still receiving.
  fs::create_directories(options_.data_dir);
  folder_lock_ = common::FileLock::try_acquire(options_.data_dir / "service.lock");
  if (!folder_lock_) {
    throw common::ValidationError("The data folder is in use by another account service");
  }
  fs::create_directories(options_.data_dir / "races");
  fs::create_directories(options_.data_dir / "incoming");
  // Uploads that were still arriving when the service stopped were never
  // accepted; nothing refers to them.
  for (const auto& entry : fs::directory_iterator(options_.data_dir / "incoming")) {
    std::error_code ec;
    if (entry.path().extension() == ".partial") fs::remove(entry.path(), ec);
  }
  // Fills races_ and queue_ without taking mutex_, which is sound only because neither thread has
  // been started yet.
  load_races();

  server_ = std::make_unique<httplib::Server>();
  // The library's default lets a second server share the port (SO_REUSEPORT)
  // and split the requests; this service wants the port to itself.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    // On Windows this stops any other socket from binding the same port. Elsewhere SO_REUSEADDR
    // lets a restarted service bind while old connections still linger in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes), sizeof(yes));
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<void*>(&yes), sizeof(yes));
#endif
  });
  // Only GET and POST are served. Other methods are refused before their
  // body is read (the library would otherwise read it into memory).
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Unhandled passes the request on to the ordinary routes; Handled ends it with the answer
    // already set.
    if (req.method == "GET" || req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    refuse(res, 405, "method_not_allowed", "Only GET and POST are served");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_read_timeout(60, 0);
  server_->set_write_timeout(60, 0);
  // Bodies are read by the handlers, with their own limits; this only bounds
  // what a refusal reads and throws away.
  server_->set_payload_max_length(static_cast<std::size_t>(drain_limit()));
  // Catches what a handler lets escape. The client gets a fixed message, so the exception's text,
  // which may name local paths, is not sent out.
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, "internal", "The service failed on this request");
      });
  if (options_.log_requests) {
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }
  install_routes();
  // Both branches leave a usable port number in port_ or a value that is not positive, so one test
  // below covers them. With port 0 the system chooses, and origin() reports the chosen port.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(kLoopbackHost);
  } else {
    port_ = server_->bind_to_port(kLoopbackHost, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    throw common::Error("Cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  }
  // The threads start only after every check that can throw: destroying a joinable std::thread
  // during unwinding would end the program. Races queued by load_races begin to be analysed here.
  worker_ = std::thread([this] { analysis_loop(); });
  // The constructor then waits until the server runs, so a caller can connect as soon as it has
  // the object.
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AccountService::~AccountService() {
  // Order matters. The server stops and its thread is joined first, so no handler can queue more
  // work; then the worker is told to stop. stopping_ is set under mutex_, since otherwise the
  // worker could test it, miss the notification and sleep on.
  server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// Caps the limit before multiplying, so the product cannot wrap round to a small number. With the
// default of 8 GiB the result is 16 GiB: a refused 12 GiB upload is read and dropped, while one of
// 20 GiB is answered and cut off unread.
std::uint64_t AccountService::drain_limit() const {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() / kRefusedBodyFactor;
  return std::min(options_.max_upload_bytes, most) * kRefusedBodyFactor;
}

std::string AccountService::origin() const {
  return std::string("http://") + kLoopbackHost + ":" + std::to_string(port_);
}

std::string AccountService::base_url() const { return origin() + kRecorderPath; }

// Returns a copy of the status, because the worker may change the stored one as soon as the lock
// is released.
std::optional<std::string> AccountService::race_status(const std::string& id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = races_.find(id);
  if (it == races_.end()) return std::nullopt;
  return it->second.status;
}

// Does not check the id. Callers pass ids that were generated here or that matched the id pattern;
// a path with separators could lead outside races/.
fs::path AccountService::race_dir(const std::string& id) const {
  return options_.data_dir / "races" / id;
}

// Works on the Race it is given, not on races_, so callers pass a copy and need not hold mutex_
// while the file is written. The file is replaced as a whole, and "error" is present only when
// there is one.
void AccountService::save_race(const Race& race) const {
  Json doc = {{"id", race.id},
              {"owner", race.owner},
              {"status", race.status},
              {"received_at", race.received_at},
              {"package_bytes", race.package_bytes},
              {"package_sha256", race.package_sha256}};
  if (!race.error.empty()) doc["error"] = race.error;
  common::atomic_replace(race_dir(race.id) / kRaceFile,
                         common::to_json_text(doc, common::json_form::kIndentedUtf8) + "\n", 0600);
}

void AccountService::load_races() {
  for (const auto& entry : fs::directory_iterator(options_.data_dir / "races")) {
    const std::string id = common::path_text(entry.path().filename());
    if (!entry.is_directory() || !valid_race_id(id)) continue;
    std::error_code ec;
    if (!fs::exists(entry.path() / kRaceFile, ec)) continue;  // never accepted; left as it is
    Json doc = Json::parse(common::read_file(entry.path() / kRaceFile), nullptr, false);
    // The id inside the file must equal the folder's name; unreadable JSON is a discarded value,
    // not an object, and is passed over in the same way.
    if (!doc.is_object() || doc.value("id", "") != id) continue;
    Race race;
    race.id = id;
    race.owner = doc.value("owner", "");
    race.status = doc.value("status", "");
    race.received_at = doc.value("received_at", "");
    race.package_bytes = doc.value("package_bytes", std::uint64_t{0});
    race.package_sha256 = doc.value("package_sha256", "");
    race.error = doc.value("error", "");
    // Both states count as unfinished, since a stop can come before or during the analysis. The
    // leftovers go first so that the new run does not meet a half-written database or its side
    // files. "complete" and "failed" races are loaded as they stand and not run again.
    if (race.status == "queued" || race.status == "processing") {
      // The analysis did not finish: start it again from the package.
      for (const char* leftover : {"recording.sqlite3", "recording.sqlite3-wal",
                                   "recording.sqlite3-shm", "recording.sqlite3-journal"}) {
        fs::remove(entry.path() / leftover, ec);
      }
      // The store of an analysis that did not finish; a new one is written.
      fs::remove_all(entry.path() / kAnalysisFolder, ec);
      race.status = "queued";
      queue_.push_back(id);
    }
    races_[id] = std::move(race);
  }
}

void AccountService::analysis_loop() {
  while (true) {
    std::string id;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      // The predicate is tested under the lock, so work queued before the wait begins is not
      // missed and spurious wake-ups do no harm.
      work_cv_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue. Races left in it still say "queued" in race.json,
      // and load_races picks them up at the next start.
      if (stopping_) return;
      id = queue_.front();
      queue_.pop_front();
    }
    analyse(id);
  }
}

// Takes one race through "processing" to "complete" or "failed". The long work uses a copy of the
// race taken under the lock, so requests are answered meanwhile. The steps feed each other through
// files: package to recording, recording to analysis store, store to page.
void AccountService::analyse(const std::string& id) {
  Race race;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    races_[id].status = "processing";
    race = races_[id];
  }
  std::string error;
  try {
    save_race(race);
    const fs::path dir = race_dir(id);
    RaceSummary summary = analyse_package(dir / kPackageFile, race.package_sha256, dir / kRecordingFile);
    recording::analysis::analyse_recording(dir / kRecordingFile, dir / kAnalysisFolder,
                                           recording::analysis::AnalysisConfig());
    const PackageFacts facts{summary.package_sha256, summary.package_bytes, summary.capture_sha256,
                             summary.capture_bytes};
    // The page is written before the status becomes "complete", so handle_page does not look for a
    // file that is yet to come.
    common::atomic_replace(dir / kPageFile, render_analysis_page(load_page_data(dir / kAnalysisFolder), facts),
                           0644);
  } catch (const std::exception& e) {
    error = e.what();
    // An empty error means success below, so an exception without text has to be given one.
    if (error.empty()) error = "Analysis failed";
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Race& stored = races_[id];
    stored.status = error.empty() ? "complete" : "failed";
    stored.error = error;
    race = stored;
  }
  try {
    // If this write fails, the state in memory still holds for this run. race.json keeps its
    // earlier unfinished state, and the next start analyses the race again.
    save_race(race);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot record the state of race %s: %s\n", id.c_str(), e.what());
  }
}

std::optional<std::string> AccountService::session_email(const httplib::Request& req) {
  auto token = bearer_token(req);
  if (!token) return std::nullopt;
  // sessions_ is keyed by the token's digest, so the token itself is not kept in the map and has
  // to be hashed the same way here, at sign-in and at sign-out.
  const std::string key = common::sha256_hex(*token);
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  // Expired sessions are removed when their token is next presented; handle_login sweeps out those
  // whose token never comes back.
  if (Clock::now() >= it->second.expires) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.email;
}

// Drops failures older than the window, then counts the rest. With 10 allowed, the tenth recent
// failure blocks the next attempt; as failures age out the count falls below 10 and attempts are
// let through again. Refused attempts are not noted, so they do not lengthen the wait.
bool AccountService::rate_limited(const std::string& email) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = failures_.find(email);
  if (it == failures_.end()) return false;
  const auto cutoff = Clock::now() - options_.login_window;
  while (!it->second.empty() && it->second.front() < cutoff) it->second.pop_front();
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() >= options_.failed_logins_allowed;
}

void AccountService::note_failed_login(const std::string& email) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Bounded: the oldest addresses are forgotten first when many are tried.
  if (failures_.size() >= 10000 && !failures_.count(email)) failures_.erase(failures_.begin());
  failures_[email].push_back(Clock::now());
}

void AccountService::handle_login(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  auto body = read_json_body(req, res, reader);
  if (!body) return;
  // Indexing a missing key inserts null, which is not a string, so absent and wrongly typed fields
  // get the same refusal.
  if (!(*body)["email"].is_string() || !(*body)["password"].is_string()) {
    return refuse(res, 400, "bad_request", "email and password must be strings");
  }
  std::string email;
  try {
    email = settings::normalize_email((*body)["email"].get<std::string>());
  } catch (const common::DecodeError&) {
    return refuse(res, 400, "bad_request", "email must be UTF-8");
  }
  // Tested before the password, so while an address is blocked even the right password is refused.
  // The normalized address is the key, so spellings that normalize alike share one count.
  if (rate_limited(email)) {
    return refuse(res, 429, "rate_limited", "Too many failed sign-ins; wait 15 minutes");
  }
  if (!accounts_.check(email, (*body)["password"].get<std::string>())) {
    note_failed_login(email);
    return refuse(res, 401, "login_failed", "Unknown address or wrong password");
  }
  std::string token = hex(common::random_bytes(kTokenBytes));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A successful sign-in clears the address's failures.
    failures_.erase(email);
    const auto now = Clock::now();
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= now; });
    sessions_[common::sha256_hex(token)] =
        Session{email, Clock::now() + options_.session_lifetime};
  }
  reply(res, 200, Json{{"api_version", 1}, {"access_token", token}, {"token_type", "Bearer"}});
}

void AccountService::handle_logout(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
  // The body must be a JSON object here too, although its content is not used; "{}" will do.
  auto body = read_json_body(req, res, reader);
  if (!body) return;
  auto token = bearer_token(req);
  bool removed = false;
  if (token) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only presence counts, not expiry: a session that has expired but is still in the map is
    // removed and answered with 200.
    removed = sessions_.erase(common::sha256_hex(*token)) > 0;
  }
  if (!removed) return refuse(res, 401, "authentication_required", "No valid session");
  reply(res, 200, Json{{"api_version", 1}});
}

// Refuses what it can from the headers alone, then streams the body to disk and makes it a race.
// Each early refusal of an announced body goes through discard_body; a request without a usable
// length cannot be drained, so its connection is closed.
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
  auto email = session_email(req);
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
  if (*length == 0) return refuse(res, 400, "invalid_package", "The upload is empty");

  // Stream the body into a new file of incoming/; it becomes a race only
  // when it is complete, checked and on disk.
  const fs::path partial = options_.data_dir / "incoming" / (hex(common::random_bytes(12)) + ".partial");
  // Removes the partial file on every way out, exceptions included, until the path is cleared
  // after the rename. It is declared before the output file's block, so the file is closed by the
  // time it is removed.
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
    common::OutputFile out(partial, 0600);
    read_ok = reader([&](const char* data, std::size_t size) {
      // More data than announced stops the reader, and the upload is refused as incomplete below.
      // An exact match is required in the end, so a short body is refused as well.
      if (received + size > *length) return false;
      try {
        out.write(data, size);
      } catch (const common::IoError& e) {
        // The error is kept in a variable and the reader stopped by false, so the exception does
        // not pass through the library's reading code.
        write_error = e.what();
        return false;
      }
      digest.update(data, size);
      // Collects the first bytes across chunks, since the first chunk may be too short to hold
      // them all: chunks of 3 and 10 bytes add 3 and then 5.
      if (head.size() < 8) head.append(data, std::min<std::size_t>(size, 8 - head.size()));
      received += size;
      return true;
    });
    if (read_ok && write_error.empty()) {
      try {
        out.sync();
        out.close();
      } catch (const common::IoError& e) {
        write_error = e.what();
      }
    }
  }
  // Has to come before the length check: a failed write also makes the reader report failure, and
  // would otherwise be blamed on the client as an incomplete upload.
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
  if (head.size() < 4 || !std::equal(magic, magic + 4, reinterpret_cast<const unsigned char*>(head.data()))) {
    return refuse(res, 400, "invalid_package", "The upload is not a zstd package");
  }

  Race race;
  // 16 random bytes become 32 hex digits, so an id has 37 characters and fits the pattern that
  // load_races and the routes require.
  race.id = "race_" + hex(common::random_bytes(kRaceIdBytes));
  race.owner = *email;
  race.status = "queued";
  race.received_at = now_utc();
  race.package_bytes = received;
  race.package_sha256 = digest.hex_digest();
  const fs::path dir = race_dir(race.id);
  try {
    common::create_new_directory(dir);
    fs::rename(partial, dir / kPackageFile);
    cleanup.path.clear();
    // race.json comes last, because load_races takes a folder without it as never accepted. It is
    // also written before the id is queued, so this "queued" cannot overwrite the state the worker
    // saves.
    save_race(race);
  } catch (const std::exception&) {
    return refuse(res, 507, "storage", "The service could not store the upload");
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The race is stored under the same lock as its queue entry, so the worker finds the full
    // record when it takes the id.
    races_[race.id] = race;
    queue_.push_back(race.id);
  }
  work_cv_.notify_all();
  reply(res, 201, Json{{"id", race.id}, {"status", "queued"}});
}

void AccountService::handle_status(const httplib::Request& req, httplib::Response& res) {
  auto email = session_email(req);
  if (!email) return refuse(res, 401, "authentication_required", "No valid session");
  const std::string id = req.matches[1];
  std::optional<Race> race;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = races_.find(id);
    // Another account's race is answered like one that does not exist.
    if (it != races_.end() && it->second.owner == *email) race = it->second;
  }
  if (!race) return refuse(res, 404, "not_found", "No such race");
  Json body = {{"id", race->id}, {"status", race->status}};
  if (race->status == "complete") body["analysis"] = "/races/" + race->id + "/race.html";
  if (race->status == "failed") body["error"] = race->error;
  reply(res, 200, body);
}

void AccountService::handle_page(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  bool complete = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = races_.find(id);
    // Unknown, unfinished and failed races all get the same 404 page. Once a race is "complete"
    // its status does not change again during this run, so the page can be read after the lock is
    // released.
    complete = it != races_.end() && it->second.status == "complete";
  }
  if (!complete) {
    res.status = 404;
    res.set_content("<!DOCTYPE html><meta charset=\"utf-8\"><p>Ingen färdig analys finns här.</p>\n",
                    "text/html; charset=utf-8");
    return;
  }
  res.status = 200;
  // The policy lets the page use inline styles and blocks scripts, images and every other load.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(common::read_file(race_dir(id) / kPageFile), "text/html; charset=utf-8");
}

// The library tries patterns in the order they were added, so the two catch-all routes must stay
// last or they would hide the ones before them.
void AccountService::install_routes() {
  using httplib::ContentReader;
  using httplib::Request;
  using httplib::Response;
  server_->Post(std::string(kRecorderPath) + "/login",
                [this](const Request& req, Response& res, const ContentReader& reader) {
                  handle_login(req, res, reader);
                });
  server_->Post(std::string(kRecorderPath) + "/logout",
                [this](const Request& req, Response& res, const ContentReader& reader) {
                  handle_logout(req, res, reader);
                });
  server_->Post("/api/races", [this](const Request& req, Response& res, const ContentReader& reader) {
    handle_upload(req, res, reader);
  });
  server_->Get(R"(/api/races/([A-Za-z0-9_-]{16,128}))",
               [this](const Request& req, Response& res) { handle_status(req, res); });
  server_->Get(R"(/races/([A-Za-z0-9_-]{16,128})/race\.html)",
               [this](const Request& req, Response& res) { handle_page(req, res); });
  // Everything else: a wrong path, a race id of the wrong form, a path trick.
  server_->Get(".*", [](const Request&, Response& res) {
    refuse(res, 404, "not_found", "No such resource");
  });
  server_->Post(".*", [](const Request& req, Response& res, const ContentReader& reader) {
    discard_body(req, res, reader, kJsonDrainBytes);
    refuse(res, 404, "not_found", "No such resource");
  });
}

}  // namespace vantor::service
