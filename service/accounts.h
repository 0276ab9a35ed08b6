// The account service's accounts: e-mail addresses with salted, slow
// password hashes, kept in the service's store (store.h).
//
// Passwords are never stored, logged or returned: only PBKDF2-HMAC-SHA256
// digests with a random per-account salt. A check compares in constant time
// and costs the same whether or not the address is known.
#pragma once

#include "service/store.h"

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

// The salted hash of `password` as stored: PBKDF2-HMAC-SHA256 over `salt`
// with `iterations` rounds, 32 bytes as 64 lower-case hex digits.
std::string hash_password(std::string_view password, std::string_view salt, unsigned iterations);

// What a sign-in's password check found.
enum class CheckResult { kAccepted, kRefused, kDisabled };

class AccountStore {
 public:
  // The accounts of `store`, which must outlive this object.
  explicit AccountStore(Store& store) : store_(store) {}

  // Adds the account `email` (normalised: white space trimmed, lower-cased)
  // with `password`. Throws common::ValidationError for an address without
  // "@" or with white space or control characters inside ("Invalid e-mail
  // address"), a password shorter than kMinimumPasswordBytes or holding a
  // line break ("Password must be at least 8 characters without line
  // breaks"), an account that exists and `replace` false ("Account already
  // exists: <email>"), or iterations below kMinimumHashIterations; and
  // StoreUnavailable when the store fails (nothing is then changed).
  // `replace` sets a new password for an existing account (its sessions end).
  void add_user(std::string_view email, std::string_view password, bool replace = false,
                unsigned iterations = kDefaultHashIterations);

  // Adds the account only while there is no account at all; false (and
  // nothing changed) when one exists. Validates as add_user.
  bool add_first_user(std::string_view email, std::string_view password,
                      unsigned iterations = kDefaultHashIterations);

  // A new password for an existing account; its sessions end. Throws
  // common::ValidationError "No such account: <email>" and as add_user.
  void reset_password(std::string_view email, std::string_view password,
                      unsigned iterations = kDefaultHashIterations);

  // Disables (its sessions end, sign-ins refused) or enables an account.
  // Throws common::ValidationError "No such account: <email>".
  void set_disabled(std::string_view email, bool disabled);

  // Whether `email` (normalised) names an enabled account whose password is
  // `password`. Unknown addresses spend the same hashing time.
  bool check(std::string_view email, std::string_view password) const;
  CheckResult check_sign_in(std::string_view email, std::string_view password) const;

  // Whether the account `email` (normalised) exists.
  bool contains(std::string_view email) const;

 private:
  StoredAccount hashed(std::string_view email, std::string_view password, unsigned iterations) const;

  Store& store_;
};

}  // namespace vantor::service
