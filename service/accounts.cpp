/*
 * Turns passwords into salted PBKDF2 records and checks sign-ins against them. The methods that
 * set a password all build their record through hashed(), which normalises and validates before it
 * spends any time on hashing, and then leave the write to the store. Sign-in goes the other way:
 * it looks the record up, decodes its salt, repeats the hash with the record's own round count and
 * compares the hex digests. The only state here is the reference to the store, so whether an
 * account exists is decided by the store's answers.
 */
#include "service/accounts.h"

#include "common/errors.h"
#include "common/platform/crypto.h"
#include "common/utc_time.h"
#include "common/uuid.h"
#include "settings/settings.h"

#include <chrono>
#include <optional>

namespace vantor::service {
namespace {

constexpr const char* kKdf = "pbkdf2-hmac-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// The high half of each byte comes first, so 0xAF becomes "af". Digits are lower case because
// from_hex accepts no others and digests are compared as text.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Reverses to_hex: "af" gives 10 * 16 + 15 = 175. Odd lengths, upper-case digits and other
// characters throw ParseError; empty text gives an empty string.
std::string from_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw common::ParseError("accounts file: bad hex text");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw common::ParseError("accounts file: bad hex text");
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
  }
  return out;
}

void check_email(const std::string& email) {
  bool ok = !email.empty() && email.find('@') != std::string::npos && email.front() != '@' &&
            email.back() != '@';
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 letters, are not taken
  // for negative values and refused as control characters.
  for (unsigned char c : email) {
    if (c <= 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) throw common::ValidationError("Invalid e-mail address");
}

}  // namespace

std::string hash_password(std::string_view password, std::string_view salt, unsigned iterations) {
  unsigned char out[kHashBytes];
  common::platform::pbkdf2_sha256(password, salt, iterations, out, sizeof out);
  return to_hex(out, sizeof out);
}

StoredAccount AccountStore::hashed(std::string_view email_text, std::string_view password,
                                   unsigned iterations) const {
  std::string email = settings::normalize_email(email_text);
  check_email(email);
  if (password.size() < kMinimumPasswordBytes ||
      password.find_first_of("\r\n") != std::string_view::npos) {
    throw common::ValidationError("Password must be at least 8 characters without line breaks");
  }
  if (iterations < kMinimumHashIterations) {
    throw common::ValidationError("Too few password hash iterations");
  }
  // A new salt is drawn on each call, so setting the same password again still changes the stored
  // hash.
  std::string salt = common::random_bytes(kSaltBytes);
  StoredAccount a;
  a.email = email;
  a.kdf = kKdf;
  a.iterations = iterations;
  a.salt_hex = to_hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  // The raw salt bytes are hashed, not their hex form; check_sign_in must therefore decode
  // salt_hex before it hashes.
  a.hash_hex = hash_password(password, salt, iterations);
  a.created_at = common::utc_millis_z(std::chrono::system_clock::now());
  return a;
}

void AccountStore::add_user(std::string_view email, std::string_view password, bool replace,
                            unsigned iterations) {
  StoredAccount a = hashed(email, password, iterations);
  // A false result means that the address is taken. The insert itself is the existence test, so no
  // separate lookup can go stale before the write.
  if (store_.insert_account(a)) return;
  if (!replace) throw common::ValidationError("Account already exists: " + a.email);
  // Fails only if the account is gone by the time the insert has been refused.
  if (!store_.set_password(a)) throw common::ValidationError("No such account: " + a.email);
}

bool AccountStore::add_first_user(std::string_view email, std::string_view password, unsigned iterations) {
  return store_.insert_first_account(hashed(email, password, iterations));
}

void AccountStore::reset_password(std::string_view email, std::string_view password, unsigned iterations) {
  StoredAccount a = hashed(email, password, iterations);
  if (!store_.set_password(a)) throw common::ValidationError("No such account: " + a.email);
}

void AccountStore::set_disabled(std::string_view email_text, bool disabled) {
  std::string email = settings::normalize_email(email_text);
  if (!store_.set_disabled(email, disabled)) throw common::ValidationError("No such account: " + email);
}

bool AccountStore::check(std::string_view email, std::string_view password) const {
  return check_sign_in(email, password) == CheckResult::kAccepted;
}

CheckResult AccountStore::check_sign_in(std::string_view email_text, std::string_view password) const {
  std::string email;
  try {
    email = settings::normalize_email(email_text);
  } catch (const common::DecodeError&) {
    email.clear();
  }
  std::optional<StoredAccount> entry;
  if (!email.empty()) entry = store_.account(email);
  // An unknown address spends the same work on a throwaway salt, so the time
  // of a refusal does not tell whether the address has an account.
  // It uses the work factor of the stored accounts, so both take as long.
  std::string salt(kSaltBytes, '\0');
  // As long as a real digest, so the comparison below covers all 64 characters for an unknown
  // address too.
  std::string expected(kHashBytes * 2, '0');
  unsigned iterations = kDefaultHashIterations;
  bool usable = false;
  // A record with another kdf or zero rounds is handled like an unknown address: hashed at a
  // borrowed round count, then refused.
  if (entry && entry->kdf == kKdf && entry->iterations >= 1) {
    iterations = entry->iterations;
    try {
      // If decoding throws, salt and expected keep their fillers and the hash below still runs.
      salt = from_hex(entry->salt_hex);
      expected = entry->hash_hex;
      usable = expected.size() == kHashBytes * 2;
    } catch (const common::ParseError&) {
      usable = false;
    }
  } else if (std::optional<unsigned> other = store_.some_iterations(); other && *other >= 1) {
    iterations = *other;
  }
  std::string actual = hash_password(password, salt, iterations);
  // The lengths are compared first because the constant-time comparison reads actual.size() bytes
  // from both strings.
  bool same = actual.size() == expected.size() &&
              common::platform::equal_in_constant_time(actual.data(), expected.data(), actual.size());
  // A match with the fillers counts for nothing while usable is false. This return also guarantees
  // that entry holds a value on the next line.
  if (!usable || !same) return CheckResult::kRefused;
  // The disabled state is told only to a caller who gave the right password; a wrong one gets
  // kRefused.
  return entry->disabled ? CheckResult::kDisabled : CheckResult::kAccepted;
}

bool AccountStore::contains(std::string_view email_text) const {
  return store_.account(settings::normalize_email(email_text)).has_value();
}

}  // namespace vantor::service
