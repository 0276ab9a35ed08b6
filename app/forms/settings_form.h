// The settings dialog's behaviour without its widgets: the ghost-account
// login of the chosen mode and the recordings-folder choice of the signed-in
// account.
//
// Errors: the operations handle the kinds their dialog reports (I/O and
// validation errors; a document that cannot be parsed counts as a validation
// error) and return what the dialog shows; anything else is passed on for
// the window's general error report.
//
// Threads: GUI thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::app {

inline constexpr const char* kGhostModeShared = "shared";
inline constexpr const char* kGhostModePersonal = "personal";

// The bytes written by the recordings folder's write probe.
inline constexpr std::string_view kFolderProbeText = "Vantor folder check";

// The profile's `ghost_mode` when it is a text, "shared" when it is absent
// (any other value is returned as its JSON text, which no mode matches).
std::string ghost_mode_of(const nlohmann::ordered_json& profile);

// Whether `text` is one or more decimal digits (0-9) and nothing else, with
// a value that fits a Zwift ID (64 bits); the value, else nullopt.
std::optional<std::uint64_t> target_number(std::string_view text);

// The ghost-account part of the settings dialog.
struct GhostForm {
  std::string mode = kGhostModeShared;  // "shared" or "personal"
  std::string user;                     // "Observatörens e-post"
  std::string password;                 // "Lösenord (ange för att spara eller ändra)"

  // When the dialog opens and whenever the mode changes: clears both fields,
  // then shows the user name of the stored login of `mode` for `user_email`
  // (left empty when none is stored or it cannot be read). The password is
  // never shown.
  void show_ghost(std::string_view user_email);

  // "Spara konto": stores the typed login of `mode` (password typed and user
  // name not blank), or else checks that a login of `mode` is stored with
  // exactly the typed user name (trimmed) and a non-empty password; then
  // stores `profile` with `ghost_mode` set to `mode` and, when `target_text`
  // is a number, `target` set to it. Returns the stored profile and clears
  // the password field; nullopt when one of these steps failed (the dialog
  // shows "Kunde inte spara"; a login stored in the first step stays stored).
  std::optional<nlohmann::ordered_json> save(std::string_view user_email,
                                             const nlohmann::ordered_json& profile,
                                             std::string_view target_text);
};

// The recordings-folder choice: `chosen` must be an absolute path of an
// existing folder in which a file can be written (a probe file with a random
// name is written, flushed, closed and removed); then `profile` with
// `recording_folder` set to the folder is stored for `user_email`. Returns
// the stored profile; nullopt when the folder is unusable or the profile
// cannot be stored (the dialog shows "Kunde inte spara mapp"; nothing
// changes).
std::optional<nlohmann::ordered_json> store_recording_folder(std::string_view user_email,
                                                             const nlohmann::ordered_json& profile,
                                                             const std::filesystem::path& chosen);

}  // namespace vantor::app
