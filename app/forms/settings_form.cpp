#include "app/forms/settings_form.h"

#include "app/base/path_text.h"
#include "app/forms/sign_in_form.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/uuid.h"
#include "settings/credentials.h"
#include "settings/settings.h"

#include <limits>
#include <system_error>

namespace vantor::app {

namespace fs = std::filesystem;

namespace {

// The two strings of a stored login, nullopt when it is not two strings.
std::optional<std::pair<std::string, std::string>> login_pair(const nlohmann::ordered_json& login) {
  if (!login.is_array() || login.size() < 2 || !login[0].is_string() || !login[1].is_string()) {
    return std::nullopt;
  }
  return std::make_pair(login[0].get<std::string>(), login[1].get<std::string>());
}

// The profile as save_profile stores it: the four profile keys in their
// fixed order, so that the in-memory profile mirrors the stored one.
nlohmann::ordered_json as_stored(const nlohmann::ordered_json& profile) {
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  for (const char* key : settings::kProfileKeys) {
    if (auto it = profile.find(key); it != profile.end()) stored[key] = *it;
  }
  return stored;
}

template <typename F>
bool handled_quietly(F&& action) {
  try {
    action();
    return true;
  } catch (const common::IoError&) {
  } catch (const common::ValidationError&) {  // parse errors included
  }
  return false;
}

}  // namespace

std::string ghost_mode_of(const nlohmann::ordered_json& profile) {
  const auto it = profile.find("ghost_mode");
  if (it == profile.end()) return kGhostModeShared;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::optional<std::uint64_t> target_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void GhostForm::show_ghost(std::string_view user_email) {
  wipe(password);
  user.clear();
  handled_quietly([&] {
    if (auto login = login_pair(settings::read_ghost(user_email, mode))) user = login->first;
  });
}

std::optional<nlohmann::ordered_json> GhostForm::save(std::string_view user_email,
                                                      const nlohmann::ordered_json& profile,
                                                      std::string_view target_text) {
  nlohmann::ordered_json updated;
  const bool saved = handled_quietly([&] {
    const std::string typed_user = trimmed(user);
    if (!password.empty() && !typed_user.empty()) {
      settings::store_ghost(user_email, mode, typed_user, password);
    } else {
      const auto login = login_pair(settings::read_ghost(user_email, mode));
      if (!login || login->first != typed_user || login->second.empty()) {
        throw common::ValidationError("no usable ghost login is stored");
      }
    }
    updated = profile.is_object() ? profile : nlohmann::ordered_json::object();
    updated["ghost_mode"] = mode;
    if (const auto target = target_number(target_text)) updated["target"] = *target;
    settings::save_profile(user_email, updated);
  });
  if (!saved) return std::nullopt;
  wipe(password);
  return as_stored(updated);
}

std::optional<nlohmann::ordered_json> store_recording_folder(std::string_view user_email,
                                                             const nlohmann::ordered_json& profile,
                                                             const fs::path& chosen) {
  nlohmann::ordered_json updated;
  const bool saved = handled_quietly([&] {
    std::error_code ec;
    if (chosen.empty() || !chosen.is_absolute() || !fs::is_directory(chosen, ec)) {
      throw common::IoError("not an existing folder",
                            std::make_error_code(std::errc::not_a_directory));
    }
    // Write probe: a file of our own in the folder, removed again.
    const fs::path probe = chosen / (".vantor-probe-" + common::random_uuid_hex() + ".tmp");
    std::optional<common::OutputFile> out;
    out.emplace(probe);  // created exclusively: nothing to remove when this fails
    try {
      out->write(kFolderProbeText);
      out->close();
    } catch (...) {
      out.reset();
      fs::remove(probe, ec);
      throw;
    }
    fs::remove(probe, ec);
    updated = profile.is_object() ? profile : nlohmann::ordered_json::object();
    updated["recording_folder"] = utf8_text(chosen);
    settings::save_profile(user_email, updated);
  });
  if (!saved) return std::nullopt;
  return as_stored(updated);
}

}  // namespace vantor::app
