#include "service/team_config.h"

#include "common/errors.h"
#include "common/files.h"

#include <charconv>
#include <functional>
#include <map>
#include <sstream>

namespace vantor::service {
namespace {

std::string config_trim(std::string text) {
  const char* space = " \t\r";
  text.erase(0, text.find_first_not_of(space));
  const auto end = text.find_last_not_of(space);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

template <typename T>
T config_number(const std::string& text, T least, T most) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < least || value > most) {
    throw common::ValidationError("expected a number from " + std::to_string(least) + " to " +
                                  std::to_string(most));
  }
  return value;
}

bool config_yes_no(const std::string& text) {
  if (text == "yes" || text == "true") return true;
  if (text == "no" || text == "false") return false;
  throw common::ValidationError("expected yes or no");
}

}  // namespace

TeamConfig read_team_config(const std::filesystem::path& file) {
  const std::string name = common::path_text(file);
  TeamConfig c;
  using Setter = std::function<void(const std::string&)>;
  const std::map<std::string, Setter> keys = {
      {"listen",
       [&](const std::string& v) {
         // host:port, [v6]:port
         const auto colon = v.rfind(':');
         if (colon == std::string::npos || colon == 0) throw common::ValidationError("expected host:port");
         std::string host = v.substr(0, colon);
         if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
         c.host = host;
         c.port = config_number<int>(v.substr(colon + 1), 0, 65535);
       }},
      {"tls_certificate", [&](const std::string& v) { c.tls_certificate = v; }},
      {"tls_key", [&](const std::string& v) { c.tls_key = v; }},
      {"behind_proxy", [&](const std::string& v) { c.behind_proxy = config_yes_no(v); }},
      {"trusted_proxy", [&](const std::string& v) { c.trusted_proxy = v; }},
      {"database", [&](const std::string& v) {
         if (v.find("password") != std::string::npos) {
           throw common::ValidationError("the password goes in database_password_file, not here");
         }
         c.database = v;
       }},
      {"database_password_file", [&](const std::string& v) { c.database_password_file = v; }},
      {"storage", [&](const std::string& v) { c.storage = v; }},
      {"max_connections",
       [&](const std::string& v) { c.max_connections = config_number<unsigned>(v, 1, 10000); }},
      {"max_upload_bytes",
       [&](const std::string& v) { c.max_upload_bytes = config_number<std::uint64_t>(v, 1, UINT64_MAX / 4); }},
      {"session_hours",
       [&](const std::string& v) { c.session_lifetime = std::chrono::hours(config_number<int>(v, 1, 24 * 366)); }},
      {"login_failures_per_account",
       [&](const std::string& v) { c.login_failures_per_account = config_number<unsigned>(v, 1, 100000); }},
      {"login_failures_per_address",
       [&](const std::string& v) { c.login_failures_per_address = config_number<unsigned>(v, 1, 100000); }},
      {"login_window_seconds",
       [&](const std::string& v) { c.login_window = std::chrono::seconds(config_number<int>(v, 1, 86400)); }},
      {"worker_lease_seconds", [&](const std::string& v) { c.worker_lease_seconds = config_number<int>(v, 3, 86400); }},
      {"worker_idle_milliseconds",
       [&](const std::string& v) { c.worker_idle = std::chrono::milliseconds(config_number<int>(v, 10, 600000)); }},
      {"log_requests", [&](const std::string& v) { c.log_requests = config_yes_no(v); }},
  };
  std::istringstream in(common::read_file(file));
  std::string line;
  int number_of_line = 0;
  while (std::getline(in, line)) {
    ++number_of_line;
    line = config_trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = name + ":" + std::to_string(number_of_line) + ": ";
    const auto eq = line.find('=');
    if (eq == std::string::npos) throw common::ValidationError(where + "expected key = value");
    const std::string key = config_trim(line.substr(0, eq));
    const std::string value = config_trim(line.substr(eq + 1));
    auto it = keys.find(key);
    if (it == keys.end()) throw common::ValidationError(where + "unknown key " + key);
    try {
      it->second(value);
    } catch (const common::ValidationError& e) {
      throw common::ValidationError(where + key + ": " + e.what());
    }
  }
  if (c.database.empty()) throw common::ValidationError(name + ": no database given");
  if (c.storage.empty()) throw common::ValidationError(name + ": no storage folder given");
  if (c.behind_proxy && c.trusted_proxy.empty()) {
    // Without it every client would share the proxy's address, and the
    // sign-in limit per address would stop them all at once.
    throw common::ValidationError(name + ": behind_proxy needs trusted_proxy, the address the proxy connects from");
  }
  if (c.tls_certificate.empty() != c.tls_key.empty()) {
    throw common::ValidationError(name + ": TLS needs both tls_certificate and tls_key");
  }
  return c;
}

std::string read_database_password(const TeamConfig& config) {
  if (config.database_password_file.empty()) return {};
  std::string text = common::read_file(config.database_password_file);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace vantor::service
