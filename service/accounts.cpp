/*
 * Keeps the service's sign-in accounts in one JSON file in the data folder, with a salted PBKDF2
 * hash in place of each password. Adding a user validates the input, hashes the password and then
 * replaces the whole file; checking a password reads the file, repeats the hash with the stored
 * salt and iteration count, and compares the results. Nothing is cached between calls, so each
 * call sees the file as it is then. Addresses are normalised before they are stored or looked up,
 * and a mutex guards the file access within one store object.
 */
#include "service/accounts.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "common/platform/crypto.h"
#include "common/uuid.h"
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace vantor::service {
namespace {

using Json = nlohmann::ordered_json;

// Written to new files and demanded by `load`; changing it makes existing accounts files
// unreadable to this code.
constexpr const char* kFormat = "vantor-local-accounts-v1";
// Stored with each account. `check` refuses an entry that names another method, since its hash
// could not be compared.
constexpr const char* kKdf = "pbkdf2-hmac-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Two lower-case digits for each byte, high half first: 0xaf gives 10 and 15, so "af". The input
// is unsigned so that the shift cannot give a negative index.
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

// The reverse of `to_hex`: "af" becomes 10 * 16 + 15 = 175. Upper-case digits, other characters
// and an odd length throw a ParseError.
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
  // Spaces, control characters and DEL are refused. The byte is read as unsigned so that bytes
  // above 0x7f, as in UTF-8 letters, do not count as negative and fail the test.
  for (unsigned char c : email) {
    if (c <= 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) throw common::ValidationError("Invalid e-mail address");
}

// The accounts document, or an empty one when the file does not exist.
Json load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Json{{"format", kFormat}, {"accounts", Json::array()}};
  }
  std::string text = common::read_file(path);
  // With exceptions turned off, broken JSON gives a value that is no object, so damaged files and
  // foreign documents end in the same error below.
  Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object() || doc.value("format", "") != kFormat || !doc.contains("accounts") ||
      !doc["accounts"].is_array()) {
    throw common::ParseError("Not an accounts file of this service: " + common::path_text(path));
  }
  return doc;
}

// The result points into `doc` and is valid only while that document lives unchanged; null means
// no such account.
const Json* find(const Json& doc, const std::string& email) {
  for (const Json& entry : doc["accounts"]) {
    if (entry.is_object() && entry.value("email", "") == email) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string hash_password(std::string_view password, std::string_view salt, unsigned iterations) {
  unsigned char out[kHashBytes];
  common::platform::pbkdf2_sha256(password, salt, iterations, out, sizeof out);
  return to_hex(out, sizeof out);
}

AccountStore::AccountStore(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), path_(data_dir_ / kAccountsFile) {}

void AccountStore::add_user(std::string_view email_text, std::string_view password, bool replace,
                            unsigned iterations) {
  std::string email = settings::normalize_email(email_text);
  check_email(email);
  if (password.size() < kMinimumPasswordBytes ||
      password.find_first_of("\r\n") != std::string_view::npos) {
    throw common::ValidationError("Password must be at least 8 characters without line breaks");
  }
  if (iterations < kMinimumHashIterations) {
    throw common::ValidationError("Too few password hash iterations");
  }
  // A new salt for each call, so equal passwords get different hashes.
  std::string salt = common::random_bytes(kSaltBytes);
  Json entry = {{"email", email},
                {"kdf", kKdf},
                {"iterations", iterations},
                {"salt", to_hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size())},
                {"hash", hash_password(password, salt, iterations)}};

  // Taken after the slow hashing and held from reading to writing, so two additions through this
  // store cannot overwrite each other's account.
  std::lock_guard<std::mutex> guard(mutex_);
  Json doc = load(path_);
  // The list is rebuilt in its old order with a replaced account in its old place. If the account
  // exists and `replace` is false, the throw comes before anything is written.
  Json accounts = Json::array();
  bool found = false;
  for (Json& existing : doc["accounts"]) {
    if (existing.is_object() && existing.value("email", "") == email) {
      if (!replace) throw common::ValidationError("Account already exists: " + email);
      accounts.push_back(entry);
      found = true;
    } else {
      accounts.push_back(existing);
    }
  }
  if (!found) accounts.push_back(entry);
  doc["accounts"] = std::move(accounts);
  std::filesystem::create_directories(data_dir_);
  // Mode 0600 lets only the file's owner read the hashes and salts.
  common::atomic_replace(path_, common::to_json_text(doc, common::json_form::kIndentedUtf8) + "\n",
                         0600);
}

bool AccountStore::check(std::string_view email_text, std::string_view password) const {
  std::string email;
  try {
    email = settings::normalize_email(email_text);
  } catch (const common::DecodeError&) {
    // An address that cannot be decoded is treated as unknown, so the caller gets an ordinary
    // refusal and not an exception.
    email.clear();
  }
  Json doc;
  {
    // The lock covers only the reading; the hash is computed on a private copy, so sign-ins do not
    // wait for each other's hashing.
    std::lock_guard<std::mutex> guard(mutex_);
    doc = load(path_);
  }
  const Json* entry = email.empty() ? nullptr : find(doc, email);
  // An unknown address spends the same work on a throwaway salt, so the time
  // of a refusal does not tell whether the address has an account.
  // It uses the work factor of the stored accounts, so both take as long.
  std::string salt(kSaltBytes, '\0');
  std::string expected(kHashBytes * 2, '0');
  unsigned iterations = kDefaultHashIterations;
  for (const Json& other : doc["accounts"]) {
    if (other.is_object() && other.contains("iterations") && other["iterations"].is_number_unsigned()) {
      iterations = other["iterations"].get<unsigned>();
      break;
    }
  }
  bool usable = false;
  if (entry && entry->value("kdf", "") == kKdf && entry->contains("iterations") &&
      entry->contains("salt") && entry->contains("hash") &&
      (*entry)["iterations"].is_number_unsigned() && (*entry)["salt"].is_string() &&
      (*entry)["hash"].is_string()) {
    iterations = (*entry)["iterations"].get<unsigned>();
    salt = from_hex((*entry)["salt"].get<std::string>());
    expected = (*entry)["hash"].get<std::string>();
    // Set only for a complete entry with a hash of the right length. Without it the answer stays
    // false, whatever the comparison with the placeholder says.
    usable = expected.size() == kHashBytes * 2 && iterations >= 1;
  }
  if (iterations < 1) iterations = kDefaultHashIterations;
  std::string actual = hash_password(password, salt, iterations);
  // The sizes are compared first, because the byte comparison reads the same length from both
  // texts.
  bool same = actual.size() == expected.size() &&
              common::platform::equal_in_constant_time(actual.data(), expected.data(), actual.size());
  return usable && same;
}

// Unlike `check`, this lets a decoding error from the address reach the caller.
bool AccountStore::contains(std::string_view email_text) const {
  std::string email = settings::normalize_email(email_text);
  std::lock_guard<std::mutex> guard(mutex_);
  Json doc = load(path_);
  return find(doc, email) != nullptr;
}

}  // namespace vantor::service
