// The settings folder, the settings document, per-account profiles and the
// default recordings folder.
//
// Nothing here caches: every read goes to the disk and every write replaces
// the whole document in one rename, so a reader sees either the old or the new
// document. There are no locks; the window program is the only writer and
// calls these on its GUI thread (any single thread is fine).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::settings {

// `Vantor/Recorder` under the per-user local application data folder
// (LOCALAPPDATA; on Linux LOCALAPPDATA when set, else $XDG_DATA_HOME or
// ~/.local/share). Does not touch the disk. Throws common::IoError when the
// folder cannot be determined.
std::filesystem::path settings_dir();

// Creates the settings folder with its missing parents (owner-only on Linux)
// and returns its path. Every writer of a file in the settings folder calls
// this first; readers never do. Throws common::IoError.
std::filesystem::path ensure_settings_dir();

// `Vantor/Inspelningar` under the user's Documents folder. Not created.
// Throws common::IoError "Kunde inte hitta Dokument." when the Documents
// folder cannot be found.
std::filesystem::path documents_dir();

// The settings document: an empty object when settings.json does not exist,
// otherwise its parsed top-level object (member order kept).
// Throws common::IoError when the file cannot be read, common::ParseError
// (DecodeError for bad UTF-8) when it is not one JSON object (a byte-order
// mark included). A malformed document is never treated as empty.
nlohmann::ordered_json read_settings();

// Writes `document` (a JSON object) as settings.json: one line, ", " and ": "
// separators, non-ASCII kept as UTF-8, member order kept. Creates the settings
// folder first, writes a temporary file beside the target and renames it over
// settings.json in one step; on failure the old file is left whole.
// Throws common::IoError; common::ValidationError when `document` is not an
// object.
void save_settings(const nlohmann::ordered_json& document);

// An e-mail address as it is compared, hashed and stored everywhere: Unicode
// white space (the White_Space property) removed at both ends, then the full
// Unicode default lower-case mapping (Unicode 14.0, including the context of a
// final capital sigma). Throws common::DecodeError when `email` is not UTF-8.
std::string normalize_email(std::string_view email);

// 64 lower-case hex characters: SHA-256 of normalize_email(email) as UTF-8.
// Throws common::ValidationError "Logga in först." when the normalised
// address is empty.
std::string profile_key(std::string_view email);

// The four profile keys, in the order they are stored and returned.
inline constexpr const char* kProfileKeys[] = {"target", "recording_folder", "dim_inactive",
                                               "ghost_mode"};

// The stored profile of `email`: a new object holding those of the four
// profile keys that the stored entry has, in their fixed order, values as
// stored. Empty when there is no settings document, no `profiles` or no entry.
// Throws "Logga in först." (ValidationError), and the read errors of
// read_settings; common::ParseError when `profiles` or the entry is not an
// object.
nlohmann::ordered_json read_profile(std::string_view email);

// Replaces the stored profile of `email` by the four profile keys that
// `profile` holds (in their fixed order; everything else dropped). Other
// top-level keys and other accounts' profiles stay as read. Nothing is written
// when the key cannot be computed or the document cannot be read.
// Throws as read_profile and save_settings.
void save_profile(std::string_view email, const nlohmann::ordered_json& profile);

}  // namespace vantor::settings
