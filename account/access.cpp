#include "account/access.h"

#include "account/access_error.h"
#include "account/access_testing.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/platform/file_ops.h"
#include "settings/crypt.h"
#include "settings/settings.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>


namespace vantor::account {
namespace {

constexpr const char* kStateFile = "vantor-access.bin";
constexpr const char* kStateTempFile = "vantor-access.tmp";
constexpr int kReplaceAttempts = 5;
constexpr std::chrono::milliseconds kReplaceRetryDelay{50};

std::error_code real_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return common::platform::replace_file(from, to);  // one step, replacing `to`
}

testing::ReplaceFunction g_replace = nullptr;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_ipv6_literal(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok =
        is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

[[noreturn]] void configuration_error() { throw AccessError("configuration"); }

// Parses a JSON reply body; any failure and any non-object is "protocol".
nlohmann::ordered_json parse_object(std::string_view text) {
  nlohmann::ordered_json value;
  try {
    common::JsonParser parser;
    value = common::to_ordered_json(parser.parse(text));
  } catch (const std::exception&) {
    throw AccessError("protocol");
  }
  if (!value.is_object()) throw AccessError("protocol");
  return value;
}

bool is_integer_one(const nlohmann::ordered_json& value) {
  return value.is_number_integer() && value.get<long long>() == 1;
}

// A server that is there but cannot serve for the moment: the service with
// its database down (503 "unavailable"), or a proxy in front of a service
// that is down or does not answer (502, 504). Like a server that cannot be
// reached, it is worth trying again, whatever the body says.
bool temporarily_unavailable(int status) { return status == 502 || status == 503 || status == 504; }

// The codes that the service itself may answer with; others are "protocol".
std::string service_code(const std::string& body, bool local) {
  nlohmann::ordered_json reply;
  try {
    reply = parse_object(body);
  } catch (const AccessError&) {
    return "protocol";
  }
  auto it = reply.find("error");
  if (it == reply.end() || !it->is_string()) return "protocol";
  const std::string& code = it->get_ref<const std::string&>();
  if (code == "login_failed" || code == "authentication_required" || code == "rate_limited") {
    return code;
  }
  // Only the local library makes a first account.
  if (local && (code == "account_exists" || code == "invalid_account")) return code;
  return "protocol";
}

// A session token is sent in a header: it must be a non-empty text without
// control characters.
bool usable_token(const nlohmann::ordered_json& token) {
  if (!token.is_string()) return false;
  const std::string& text = token.get_ref<const std::string&>();
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void sync_folder(const std::filesystem::path& dir) { common::platform::sync_folder(dir); }

}  // namespace

namespace testing {
ReplaceFunction set_replace_function(ReplaceFunction replace) {
  ReplaceFunction old = g_replace;
  g_replace = replace;
  return old;
}
}  // namespace testing

std::string validate_base(std::string_view input) {
  std::string url(input);
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (unsigned char c : url) {
    // No white space, control characters or non-ASCII anywhere in the URL.
    if (c <= 0x20 || c >= 0x7f) configuration_error();
  }
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) configuration_error();
  std::string scheme;
  for (char c : std::string_view(url).substr(0, scheme_end)) scheme += ascii_lower(c);

  std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) configuration_error();
  std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (authority.find('@') != std::string_view::npos) configuration_error();

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) configuration_error();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') configuration_error();
      has_port = true;
      port = after.substr(1);
    }
    if (!valid_ipv6_literal(host)) configuration_error();
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
    if (!valid_host_name(host)) configuration_error();
  }
  if (has_port && !valid_port(port)) configuration_error();
  if (path != kApiPath) configuration_error();

  bool allowed = scheme == "https" || (scheme == "http" && host == "127.0.0.1");
  if (!allowed) configuration_error();
  return url;
}

std::string origin_of(std::string_view base) {
  if (base.size() >= kApiPath.size() && base.substr(base.size() - kApiPath.size()) == kApiPath) {
    base.remove_suffix(kApiPath.size());
  }
  return std::string(base);
}

Access::Access(std::optional<std::string> base, std::chrono::milliseconds request_timeout)
    : request_timeout_(request_timeout) {
  std::string chosen;
  if (base && !base->empty()) {
    chosen = *base;
  } else if (const char* env = std::getenv(kBaseEnvironmentVariable); env && *env) {
    chosen = env;
  } else {
    nlohmann::ordered_json document = settings::read_settings();  // errors pass on unchanged
    auto it = document.find("account_api");
    if (it != document.end() && !it->is_null()) {
      if (!it->is_string()) configuration_error();
      chosen = it->get<std::string>();
    }
    if (chosen.empty()) chosen = std::string(kLocalLibraryBase);
  }
  base_ = chosen == kLocalLibraryBase ? chosen : validate_base(chosen);
}

namespace {
std::mutex g_local_mutex;
std::shared_ptr<LocalLibraryService> g_local;
}  // namespace

void set_local_library(std::shared_ptr<LocalLibraryService> service) {
  std::lock_guard lock(g_local_mutex);
  g_local = std::move(service);
}

std::string Access::endpoint() const {
  if (!is_local()) return base_;
  std::shared_ptr<LocalLibraryService> service;
  {
    std::lock_guard lock(g_local_mutex);
    service = g_local;
  }
  if (!service) throw AccessError("configuration");
  return validate_base(service->base_url());
}

std::filesystem::path Access::state_path() { return settings::settings_dir() / kStateFile; }

nlohmann::ordered_json Access::read() const {
  std::string plain;
  try {
    std::string stored;
    try {
      stored = common::read_file(state_path());
    } catch (const common::IoError& error) {
      if (error.code() == std::errc::no_such_file_or_directory) {
        return nlohmann::ordered_json::object();
      }
      throw;
    }
    plain = settings::crypt(stored, settings::CryptDirection::Unprotect);
  } catch (const std::exception&) {
    throw AccessError("storage");
  }
  nlohmann::ordered_json state;
  try {
    common::JsonParser parser;
    state = common::to_ordered_json(parser.parse(plain));
  } catch (const std::exception&) {
    throw AccessError("storage");
  }
  if (!state.is_object()) throw AccessError("storage");
  auto it = state.find("base");
  if (it != state.end() && !(it->is_string() && it->get_ref<const std::string&>() == base_)) {
    throw AccessError("account_mismatch");
  }
  return state;
}

void Access::write(const nlohmann::ordered_json& state) const {
  if (!state.is_object()) throw AccessError("storage");
  std::filesystem::path temp;
  try {
    std::filesystem::path dir = settings::ensure_settings_dir();
    std::filesystem::path target = dir / kStateFile;
    temp = dir / kStateTempFile;

    nlohmann::ordered_json document = state;
    document["base"] = base_;
    std::string protected_bytes =
        settings::crypt(common::to_json_text(document, common::json_form::kSpacedAscii),
                        settings::CryptDirection::Protect);

    std::error_code ec;
    std::filesystem::remove(temp, ec);  // an older temporary file is replaced
    common::OutputFile file(temp, 0600);
    file.write(protected_bytes);
    file.sync();
    file.close();

    auto replace = g_replace ? g_replace : real_replace;
    for (int attempt = 1;; ++attempt) {
      ec = replace(temp, target);
      if (!ec) break;
      bool refused = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
      if (!refused || attempt == kReplaceAttempts) throw std::system_error(ec);
      std::this_thread::sleep_for(kReplaceRetryDelay);
    }
    temp.clear();
    sync_folder(dir);
  } catch (const std::exception&) {
    if (!temp.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
    }
    throw AccessError("storage");
  }
}

nlohmann::ordered_json Access::request(std::string_view action,
                                       const std::optional<nlohmann::ordered_json>& data,
                                       std::optional<std::string_view> session) const {
  HttpRequest call;
  call.url = endpoint() + "/" + std::string(action);
  call.headers.emplace_back("Content-Type", "application/json");
  if (session) call.headers.emplace_back("Authorization", "Bearer " + std::string(*session));
  if (data) {
    call.method = "POST";
    try {
      call.body = common::to_json_text(*data, common::json_form::kSpacedAscii);
    } catch (const std::exception&) {
      throw AccessError("protocol");
    }
  }
  call.total_timeout = request_timeout_;
  call.body_limit = kReplyLimit;
  call.error_body_limit = kErrorReplyLimit;

  HttpReply reply;
  try {
    reply = send_request(call);
  } catch (const NetworkError&) {
    throw AccessError("network");
  } catch (const common::IoError&) {
    throw AccessError("network");
  } catch (const std::exception&) {
    throw AccessError("protocol");
  }

  if (temporarily_unavailable(reply.status)) throw AccessError("network");
  if (reply.status < 200 || reply.status >= 300) throw AccessError(service_code(reply.body, is_local()));
  if (reply.status != 200 || reply.content_type != "application/json") {
    throw AccessError("protocol");
  }
  nlohmann::ordered_json object = parse_object(reply.body);
  auto version = object.find("api_version");
  if (version == object.end() || !is_integer_one(*version)) throw AccessError("protocol");
  return object;
}

void Access::login(std::string_view email, std::string_view password) const {
  sign_in("login", email, password);
}

bool Access::library_is_empty() const {
  if (!is_local()) throw AccessError("protocol");
  const nlohmann::ordered_json reply = request("library");
  const auto count = reply.find("accounts");
  if (count == reply.end() || !count->is_number_integer() || count->get<long long>() < 0) {
    throw AccessError("protocol");
  }
  return count->get<long long>() == 0;
}

void Access::create_account(std::string_view email, std::string_view password) const {
  if (!is_local()) throw AccessError("protocol");
  sign_in("create_account", email, password);
}

void Access::sign_in(std::string_view action, std::string_view email, std::string_view password) const {
  std::string normalized = settings::normalize_email(email);
  common::FileLock held = lock(kAccessStateLock);
  nlohmann::ordered_json state = read();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["email"] = normalized;
  body["password"] = std::string(password);
  nlohmann::ordered_json reply = request(action, body);

  auto token = reply.find("access_token");
  auto type = reply.find("token_type");
  if (token == reply.end() || !usable_token(*token) || type == reply.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "Bearer") {
    throw AccessError("protocol");
  }
  state["email"] = normalized;
  state["session"] = *token;
  write(state);
}

void Access::logout() const {
  common::FileLock held = lock(kAccessStateLock);
  nlohmann::ordered_json state = read();
  std::optional<std::string> session;
  auto it = state.find("session");
  if (it != state.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    session = it->get<std::string>();
  }
  request("logout", nlohmann::ordered_json::object(), session);
  state.erase("session");
  write(state);
}

common::FileLock Access::lock(std::string_view name) const {
  std::optional<common::FileLock> held;
  try {
    std::filesystem::path dir = settings::ensure_settings_dir();
    held = common::FileLock::try_acquire(dir / (std::string(name) + ".lock"));
  } catch (const std::exception&) {
    throw AccessError("storage");
  }
  if (!held) throw AccessError("local_busy");
  return std::move(*held);
}

}  // namespace vantor::account
