/*
 * Keeps settings.json and the profiles inside it, with no state between calls. A profile save
 * reads the whole document, swaps the one entry whose key is the SHA-256 of the normalised
 * address, and hands the document to save_settings, which makes the folder and replaces the file
 * in one step. The checks on document, profile and address come before that write, so a refused
 * call leaves the disk as it was. Reading and writing are separate steps, so saves must not
 * overlap.
 */
#include "settings/settings.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/platform/known_folders.h"
#include "common/sha256.h"
#include "common/text.h"
#include "settings/unicode_case.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <system_error>

namespace vantor::settings {

namespace {

constexpr const char* kSettingsFile = "settings.json";

bool is_not_found(const common::IoError& error) {
  return error.code() == std::errc::no_such_file_or_directory;
}

// The `profiles` object of the document, or nullptr when it is absent.
const nlohmann::ordered_json* find_profiles(const nlohmann::ordered_json& document) {
  auto it = document.find("profiles");
  if (it == document.end()) return nullptr;
  if (!it->is_object()) throw common::ParseError("settings.json: profiles is not a JSON object");
  return &*it;
}

// A new object with those of the four profile keys that `source` holds, in
// their fixed order.
nlohmann::ordered_json profile_subset(const nlohmann::ordered_json& source) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const char* key : kProfileKeys) {
    auto it = source.find(key);
    if (it != source.end()) out[key] = *it;
  }
  return out;
}

}  // namespace

std::filesystem::path settings_dir() {
  return common::local_app_data_dir() / "Vantor" / "Recorder";
}

std::filesystem::path ensure_settings_dir() {
  std::filesystem::path dir = settings_dir();
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw common::IoError(ec.message() + ": '" + common::path_text(dir) + "'", ec);
#else
  // Folders made here are private to the user: the folder holds protected
  // credentials and the account's access state.
  std::filesystem::path current;
  // mkdir runs for each prefix: for /a/b it gets /, then /a, then /a/b. Folders that exist answer
  // EEXIST and keep their mode; only new ones are made with 0700.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw common::IoError::from_errno(errno, common::path_text(current));
    }
  }
  std::error_code ec;
  // EEXIST is also the answer when a plain file has the last name, so the loop alone does not
  // prove that dir is a folder.
  if (!std::filesystem::is_directory(dir, ec)) {
    throw common::IoError::from_errno(ENOTDIR, common::path_text(dir));
  }
#endif
  return dir;
}

std::filesystem::path documents_dir() {
  return common::user_documents_dir() / "Vantor" / "Inspelningar";
}

nlohmann::ordered_json read_settings() {
  std::string text;
  try {
    text = common::read_file(settings_dir() / kSettingsFile);
  } catch (const common::IoError& error) {
    // Only a missing file counts as empty. If other read errors did too, save_profile would write
    // a nearly empty document over the existing one.
    if (is_not_found(error)) return nlohmann::ordered_json::object();
    throw;
  }
  nlohmann::ordered_json document;
  // DecodeError is a kind of ParseError and has to be caught first; in the other order the rethrow
  // would lose the more exact type.
  try {
    common::JsonParser parser;
    document = common::to_ordered_json(parser.parse(text));
  } catch (const common::DecodeError& error) {
    throw common::DecodeError(std::string("settings.json: ") + error.what());
  } catch (const common::ParseError& error) {
    throw common::ParseError(std::string("settings.json: ") + error.what());
  }
  if (!document.is_object()) {
    throw common::ParseError("settings.json: the top level is not a JSON object");
  }
  return document;
}

void save_settings(const nlohmann::ordered_json& document) {
  if (!document.is_object()) {
    throw common::ValidationError("the settings document must be a JSON object");
  }
  // The text is built before the folder is made, so a failure to build it leaves the disk alone.
  std::string text = common::to_json_text(document, common::json_form::kSpacedUtf8);
  std::filesystem::path dir = ensure_settings_dir();
  common::atomic_replace(dir / kSettingsFile, text, 0600);
}

std::string normalize_email(std::string_view email) {
  const std::u32string text = decode_utf8(email, "the e-mail address");
  return encode_utf8(to_lower_full(common::trim_unicode_white_space(text)));
}

std::string profile_key(std::string_view email) {
  std::string normalized = normalize_email(email);
  if (normalized.empty()) throw common::ValidationError("Logga in först.");
  return common::sha256_hex(normalized);
}

nlohmann::ordered_json read_profile(std::string_view email) {
  nlohmann::ordered_json document = read_settings();
  const nlohmann::ordered_json* profiles = find_profiles(document);
  // Computed before the test for absent profiles, so a blank address is refused even when nothing
  // is stored.
  std::string key = profile_key(email);
  if (profiles == nullptr) return nlohmann::ordered_json::object();
  auto it = profiles->find(key);
  if (it == profiles->end()) return nlohmann::ordered_json::object();
  if (!it->is_object()) throw common::ParseError("settings.json: a profile is not a JSON object");
  return profile_subset(*it);
}

void save_profile(std::string_view email, const nlohmann::ordered_json& profile) {
  nlohmann::ordered_json document = read_settings();
  find_profiles(document);  // a malformed `profiles` is never replaced
  if (!profile.is_object()) throw common::ValidationError("a profile must be a JSON object");
  nlohmann::ordered_json stored = profile_subset(profile);
  std::string key = profile_key(email);
  // Operator [] adds a null member when profiles is absent. A null stored in the file was already
  // refused by find_profiles, so null here can only mean a new member.
  nlohmann::ordered_json& profiles = document["profiles"];
  if (profiles.is_null()) profiles = nlohmann::ordered_json::object();
  profiles[key] = std::move(stored);
  save_settings(document);
}

}  // namespace vantor::settings
