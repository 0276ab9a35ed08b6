/*
 * Stores sign-ins as protected JSON files and reads them back. Writes run through write_protected,
 * which serialises, protects and then replaces the file; reads run through read_protected, which
 * undoes those steps. The ghost functions choose a file by mode: the shared login, or one named
 * after the address's profile key. Remembered sign-ins share one document, which load_remembered
 * brings to the version 2 shape in memory, and the find_ helpers walk it from server to accounts,
 * telling absent from malformed. remember_vantor loads, edits and writes the whole document, so a
 * failed load stops it before the stored file is touched.
 */
#include "settings/credentials.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/platform/crypto.h"
#include "settings/crypt.h"
#include "settings/settings.h"
#include "settings/unicode_case.h"


#include <algorithm>
#include <filesystem>
#include <system_error>

namespace vantor::settings {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSharedLogin = "account.bin";
constexpr const char* kRemembered = "remembered-vantor.bin";
constexpr unsigned kOwnerOnly = 0600;

// Overwrites a buffer that held a secret before it is released.
struct Wiped {
  std::string text;
  // Wiping in the destructor covers the paths where protecting or parsing throws, too.
  ~Wiped() {
    if (!text.empty()) common::platform::secure_wipe(text.data(), text.size());
  }
};

// profile_key also does the address check: an empty or blank address throws there, before a file
// name exists.
std::string ghost_file(std::string_view email) { return "ghost-" + profile_key(email) + ".bin"; }

// Bytes that go into a JSON text must be UTF-8; the error never repeats them.
void require_utf8(std::string_view text, std::string_view what) { decode_utf8(text, what); }

// Serialises `value` (\u escapes for non-ASCII, ", " and ": "), protects it
// and replaces the file `name` in the settings folder through a temporary
// file. The plain text is wiped afterwards.
void write_protected(const std::string& file_name, const Json& value) {
  Wiped plain{common::to_json_text(value, common::json_form::kSpacedAscii)};
  // Protecting comes before the folder and the file are touched, so a failure here leaves the disk
  // as it was.
  std::string blob = crypt(plain.text, CryptDirection::Protect);
  std::filesystem::path dir = ensure_settings_dir();
  common::atomic_replace(dir / file_name, blob, kOwnerOnly);
}

// Reads, unprotects and parses a protected file. IoError (not found) when it
// does not exist; error messages name the file, never its content.
Json read_protected(const std::string& file_name) {
  std::string blob = common::read_file(settings_dir() / file_name);
  Wiped plain{crypt(blob, CryptDirection::Unprotect)};
  try {
    common::JsonParser parser;
    // The ordered form keeps members in file order, which decides the "first address left" when
    // one is forgotten.
    return common::to_ordered_json(parser.parse(plain.text));
  } catch (const common::DecodeError&) {
    // Both handlers build a new message from the file name alone and drop the parser's own. Bad
    // UTF-8 is caught first so that it keeps its separate message.
    throw common::DecodeError(file_name + ": the protected text is not valid UTF-8");
  } catch (const common::ParseError&) {
    throw common::ParseError(file_name + ": the protected text is not JSON");
  }
}

Json login_array(std::string_view user, std::string_view password) {
  require_utf8(user, "the user name");
  require_utf8(password, "the password");
  return Json::array({std::string(user), std::string(password)});
}

enum class GhostMode { Shared, Personal };

GhostMode ghost_mode(std::string_view mode) {
  // The comparison is exact, so "Shared" or an empty mode ends in the throw below.
  if (mode == "shared") return GhostMode::Shared;
  if (mode == "personal") return GhostMode::Personal;
  throw common::ValidationError("Ogiltigt ghost-val.");
}

// ---- remembered sign-ins -------------------------------------------------

[[noreturn]] void unexpected_form(const char* what) {
  throw common::ParseError(std::string(kRemembered) + ": " + what);
}

bool is_version_2(const Json& document) {
  if (!document.is_object()) return false;
  auto it = document.find("version");
  if (it == document.end() || !it->is_number()) return false;
  // A version written as 2.0 counts as 2, while the text "2" has already been turned down above.
  if (it->is_number_float()) return it->get<double>() == 2.0;
  return it->is_number_unsigned() ? it->get<std::uint64_t>() == 2 : it->get<std::int64_t>() == 2;
}

// The result refers into `document`, which must outlive it. A document that is not an object, such
// as [1, 2], is reported as lacking the key.
const Json& required_member(const Json& document, const char* key) {
  if (document.is_object()) {
    auto it = document.find(key);
    if (it != document.end()) return *it;
  }
  throw common::MissingKeyError(std::string(kRemembered) + ": missing key '" + key + "'");
}

// The single-account form written by earlier versions, as a version 2
// document in memory: one server (the old base exactly as stored) whose only
// and last address is the old address, normalised.
Json migrate_older_form(const Json& older) {
  // The lookup order decides which key the error names: with all three missing it is email.
  const Json& email = required_member(older, "email");
  const Json& base = required_member(older, "base");
  const Json& password = required_member(older, "password");
  // The password's type is not checked here; remembered_vantor checks it when it is read.
  if (!email.is_string() || !base.is_string()) unexpected_form("email and base must be texts");
  std::string address = normalize_email(email.get_ref<const std::string&>());
  Json accounts = Json::object();
  accounts[address] = password;
  Json entry = Json::object();
  entry["last"] = address;
  entry["accounts"] = std::move(accounts);
  Json servers = Json::object();
  servers[base.get_ref<const std::string&>()] = std::move(entry);
  Json document = Json::object();
  document["version"] = 2;
  document["servers"] = std::move(servers);
  return document;
}

std::filesystem::path remembered_path() { return settings_dir() / kRemembered; }

Json load_remembered() {
  Json document;
  try {
    document = read_protected(kRemembered);
  } catch (const common::IoError& error) {
    // Only a missing file means "nothing remembered yet". Other errors must go on to the caller,
    // or remember_vantor would replace a file it could not read.
    if (error.code() != std::errc::no_such_file_or_directory) throw;
    document = Json::object();
    document["version"] = 2;
    document["servers"] = Json::object();
    return document;
  }
  if (is_version_2(document)) return document;
  return migrate_older_form(document);
}

// `servers` of a version 2 document, or nullptr when the member is absent.
const Json* find_servers(const Json& document) {
  // `document` must be an object here, which both results of load_remembered are.
  auto it = document.find("servers");
  if (it == document.end()) return nullptr;
  if (!it->is_object()) unexpected_form("servers is not an object");
  return &*it;
}

const Json* find_server(const Json& document, std::string_view base) {
  const Json* servers = find_servers(document);
  if (servers == nullptr) return nullptr;
  auto it = servers->find(std::string(base));
  if (it == servers->end()) return nullptr;
  if (!it->is_object()) unexpected_form("a server entry is not an object");
  return &*it;
}

const Json* find_accounts(const Json& entry) {
  auto it = entry.find("accounts");
  if (it == entry.end()) return nullptr;
  if (!it->is_object()) unexpected_form("accounts is not an object");
  return &*it;
}

}  // namespace

void store_login(std::string_view user, std::string_view password) {
  write_protected(kSharedLogin, login_array(user, password));
}

nlohmann::ordered_json read_login() { return read_protected(kSharedLogin); }

nlohmann::ordered_json read_ghost(std::string_view email, std::string_view mode) {
  if (ghost_mode(mode) == GhostMode::Shared) return read_login();
  return read_protected(ghost_file(email));
}

void store_ghost(std::string_view email, std::string_view mode, std::string_view user,
                 std::string_view password) {
  if (ghost_mode(mode) == GhostMode::Shared) {
    store_login(user, password);
    return;
  }
  std::string file_name = ghost_file(email);
  write_protected(file_name, login_array(user, password));
}

std::vector<std::string> remembered_vantor_users(std::string_view base) {
  Json document = load_remembered();
  std::vector<std::string> users;
  // These pointers refer into `document`, so it has to stay alive and unchanged while they are
  // used.
  const Json* entry = find_server(document, base);
  const Json* accounts = entry ? find_accounts(*entry) : nullptr;
  if (accounts == nullptr) return users;
  for (const auto& [address, password] : accounts->items()) users.push_back(address);
  // Byte order of UTF-8 is code point order.
  std::sort(users.begin(), users.end());
  return users;
}

std::optional<RememberedSignIn> remembered_vantor(std::string_view base,
                                                  std::optional<std::string_view> email) {
  Json document = load_remembered();
  const Json* entry = find_server(document, base);
  std::string selected;
  if (email) {
    selected = normalize_email(*email);
  } else {
    if (entry == nullptr) return std::nullopt;
    auto last = entry->find("last");
    if (last == entry->end() || last->is_null()) return std::nullopt;
    if (!last->is_string()) unexpected_form("last is not a text");
    // The stored `last` is used as it stands, without normalising, and must match a key in
    // `accounts` exactly.
    selected = last->get<std::string>();
  }
  const Json* accounts = entry ? find_accounts(*entry) : nullptr;
  if (accounts == nullptr) return std::nullopt;
  auto it = accounts->find(selected);
  // A null password counts as not remembered, unlike an empty text.
  if (it == accounts->end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) unexpected_form("a password is not a text");
  return RememberedSignIn{std::move(selected), it->get<std::string>()};
}

void remember_vantor(std::string_view base, std::string_view email, std::string_view password,
                     Remember enabled) {
  // Normalising before the check makes an address of blanks count as empty.
  std::string address = normalize_email(email);
  if (base.empty() || address.empty()) {
    throw common::ValidationError("Server and email are required");
  }
  require_utf8(base, "the server address");
  // Forgetting does not use the password, so it is checked only when it will be stored.
  if (enabled == Remember::Keep) require_utf8(password, "the password");

  Json document = load_remembered();
  find_servers(document);  // a malformed `servers` is never replaced
  // operator[] adds a null member when `servers` is absent, and the next line turns it into an
  // object.
  Json& servers = document["servers"];
  if (servers.is_null()) servers = Json::object();
  const std::string server(base);
  if (servers.find(server) == servers.end()) {
    Json entry = Json::object();
    entry["last"] = nullptr;
    entry["accounts"] = Json::object();
    servers[server] = std::move(entry);
  }
  // Taken only after the insertion above: ordered_json keeps members in a vector, so adding a
  // server can move the existing entries.
  Json& entry = servers[server];
  if (!entry.is_object()) unexpected_form("a server entry is not an object");
  // Called for its check alone: a malformed `accounts` throws before operator[] can hand it out
  // for editing.
  find_accounts(entry);
  Json& accounts = entry["accounts"];
  if (accounts.is_null()) accounts = Json::object();

  if (enabled == Remember::Keep) {
    accounts[address] = std::string(password);  // a known address keeps its place
    // If `last` was absent, adding it can move the entry's members, so `accounts` must not be used
    // after this line.
    entry["last"] = address;
  } else {
    // Erasing an unknown address does nothing. On an unknown server the empty entry made above is
    // then dropped again below.
    accounts.erase(address);
    // `last` moves only if it named the forgotten address. With a, b, c stored in that order and c
    // forgotten, it becomes a.
    auto last = entry.find("last");
    if (last != entry.end() && last->is_string() &&
        last->get_ref<const std::string&>() == address) {
      *last = accounts.empty() ? Json(nullptr) : Json(accounts.begin().key());
    }
    // This ends the life of `entry`, `accounts` and `last`; only `servers` may be used from here
    // on.
    if (accounts.empty()) servers.erase(server);
    if (servers.empty()) {
      std::error_code ec;
      // Forgetting when no file exists also gets here, so a file that is already gone is not an
      // error.
      std::filesystem::remove(remembered_path(), ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        throw common::IoError(ec.message() + ": '" + common::path_text(remembered_path()) + "'", ec);
      }
      return;
    }
  }
  write_protected(kRemembered, document);
}

}  // namespace vantor::settings
