// The team server's configuration file: one `key = value` per line, `#`
// starts a comment line, blank lines are ignored. docs/team-server.md shows
// a commented example with every key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vantor::service {

struct TeamConfig {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::filesystem::path tls_certificate;
  std::filesystem::path tls_key;
  // Plain HTTP on a network address for a reverse proxy; needs
  // trusted_proxy, the address the proxy connects from.
  bool behind_proxy = false;
  std::string trusted_proxy;
  // libpq connection string without a password; the password, when the
  // database needs one, comes from database_password_file or libpq's own
  // password file (~/.pgpass, PGPASSFILE).
  std::string database;
  std::filesystem::path database_password_file;
  std::filesystem::path storage;
  // Requests served at once (uploads of racers on slow lines take long).
  unsigned max_connections = 64;
  std::uint64_t max_upload_bytes = 8ull << 30;
  std::chrono::seconds session_lifetime{12 * 3600};
  unsigned login_failures_per_account = 10;
  unsigned login_failures_per_address = 30;
  std::chrono::seconds login_window{15 * 60};
  int worker_lease_seconds = 300;
  std::chrono::milliseconds worker_idle{2000};
  bool log_requests = false;
};

// Reads the file. Throws common::IoError when it cannot be read and
// common::ValidationError "<file>:<line>: <what>" for an unknown key, a bad
// value, or a missing `database` or `storage`.
TeamConfig read_team_config(const std::filesystem::path& file);

// The password of database_password_file (its first line), or "" when none
// is configured. Throws common::IoError when the file cannot be read.
std::string read_database_password(const TeamConfig& config);

}  // namespace vantor::service
