// Switching the window to a newly signed-in account (activate_user) and the
// start of Zwift after the first sign-in of a program run
// (maybe_start_zwift), without the window: the functions here compute and
// do what does not need widgets, and the window applies the result.
//
// Threads: GUI thread only.
#pragma once

#include "app/desktop/zwift.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::app {

// The profile's `target` as the target field shows it: an integer in
// decimal, a text as it is, empty when absent.
std::string target_text(const nlohmann::ordered_json& profile);

// The recordings folder of `profile`: its `recording_folder` when that is a
// non-empty absolute path, else `default_store`.
std::filesystem::path recordings_folder_of(const nlohmann::ordered_json& profile,
                                           const std::filesystem::path& default_store);

// Whether the ghost login of the profile's mode (`ghost_mode`, "shared" when
// absent) is stored for `email` with a non-empty user name and password;
// false also when it cannot be read.
bool ghost_login_usable(std::string_view email, const nlohmann::ordered_json& profile);

// What activate_user sets in the window.
struct ActivatedAccount {
  std::string email;               // `user_email`: trimmed, lower-cased
  nlohmann::ordered_json profile;  // the in-memory profile
  std::string target;              // the target field
  std::filesystem::path store;     // the recordings folder in use
  bool dim_inactive = true;        // the translucency choice
  std::string name;                // the recording-name field (today's default name)
  bool account_ready = false;      // a usable ghost login exists
};

// Reads the account of `typed_email` (its profile and ghost login).
// Throws the errors of read_profile (common::ValidationError "Logga in
// först." for a blank address, the settings document's read errors).
ActivatedAccount load_account(std::string_view typed_email,
                              const std::filesystem::path& default_store);

// What maybe_start_zwift did.
enum class ZwiftStart {
  already_considered,  // not the first sign-in of this run
  disabled,            // `launch_zwift` is off
  running,             // the game already runs
  started,             // the launcher was started
  failed,              // the window warns "Zwift kunde inte startas"
};

// The start of Zwift after a sign-in: only when `zwift_start_checked` is
// clear (it is set here and stays set whatever happens next) and the
// settings document's `launch_zwift` is not off, launch_zwift with
// `zwift_executable` or, when that is absent or empty, the launcher
// find_zwift finds. I/O, validation and process-list failures (and a
// settings document that cannot be parsed) give ZwiftStart::failed.
ZwiftStart maybe_start_zwift(bool& zwift_start_checked, ZwiftSystem& system);
ZwiftStart maybe_start_zwift(bool& zwift_start_checked);

}  // namespace vantor::app
