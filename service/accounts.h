// The local account service's accounts: e-mail addresses with salted, slow
// password hashes, kept in one file of the service's data folder.
//
// Passwords are never stored, logged or returned: only PBKDF2-HMAC-SHA256
// digests with a random per-account salt. A check compares in constant time
// and costs the same whether or not the address is known.
//
// The file (accounts.json, owner-only permissions) is read whole on every
// call and replaced whole (temporary file, flush, rename), so accounts added
// by the command line while a service runs are seen at the next sign-in.
// Functions may be called from any thread; AccountStore serialises its own
// reads and writes within the process.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace vantor::service {

// PBKDF2-HMAC-SHA256 rounds for new passwords. Each account keeps the count
// it was hashed with, so the default can rise without breaking old entries.
inline constexpr unsigned kDefaultHashIterations = 600000;
// The fewest rounds that add_user accepts (tests use few for speed).
inline constexpr unsigned kMinimumHashIterations = 1000;
// The shortest password that add_user accepts, in bytes.
inline constexpr std::size_t kMinimumPasswordBytes = 8;
// The name of the accounts file in the data folder.
inline constexpr const char* kAccountsFile = "accounts.json";

// The salted hash of `password` as stored: PBKDF2-HMAC-SHA256 over `salt`
// with `iterations` rounds, 32 bytes as 64 lower-case hex digits.
std::string hash_password(std::string_view password, std::string_view salt, unsigned iterations);

class AccountStore {
 public:
  // The accounts of the data folder `data_dir` (which need not exist yet).
  explicit AccountStore(std::filesystem::path data_dir);

  // Adds the account `email` (normalised: white space trimmed, lower-cased)
  // with `password`. Throws common::ValidationError for an address without
  // "@" or with white space or control characters inside ("Invalid e-mail
  // address"), a password shorter than kMinimumPasswordBytes or holding a
  // line break ("Password must be at least 8 characters without line
  // breaks"), an account that exists and `replace` false ("Account already
  // exists: <email>"), or iterations below kMinimumHashIterations; and
  // common::IoError / common::ParseError when the file cannot be read or
  // written (it then stays as it was).
  void add_user(std::string_view email, std::string_view password, bool replace = false,
                unsigned iterations = kDefaultHashIterations);

  // True when `email` (normalised) names an account whose password is
  // `password`. Unknown addresses spend the same hashing time. Throws
  // common::IoError / common::ParseError when the file is unreadable.
  bool check(std::string_view email, std::string_view password) const;

  // Whether the account `email` (normalised) exists.
  bool contains(std::string_view email) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

}  // namespace vantor::service
