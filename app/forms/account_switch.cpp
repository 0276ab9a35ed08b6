#include "app/forms/account_switch.h"

#include "app/base/path_text.h"
#include "app/forms/settings_form.h"
#include "app/session/recorder_state.h"
#include "common/errors.h"
#include "settings/credentials.h"
#include "settings/settings.h"


namespace vantor::app {

namespace fs = std::filesystem;

std::string target_text(const nlohmann::ordered_json& profile) {
  const auto it = profile.find("target");
  if (it == profile.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

fs::path recordings_folder_of(const nlohmann::ordered_json& profile, const fs::path& default_store) {
  const auto it = profile.find("recording_folder");
  if (it != profile.end() && it->is_string()) {
    const fs::path folder = path_from_utf8(it->get_ref<const std::string&>());
    if (!folder.empty() && folder.is_absolute()) return folder;
  }
  return default_store;
}

bool ghost_login_usable(std::string_view email, const nlohmann::ordered_json& profile) {
  try {
    const nlohmann::ordered_json login = settings::read_ghost(email, ghost_mode_of(profile));
    return login.is_array() && login.size() >= 2 && login[0].is_string() && login[1].is_string() &&
           !login[0].get_ref<const std::string&>().empty() &&
           !login[1].get_ref<const std::string&>().empty();
  } catch (const common::IoError&) {
  } catch (const common::ValidationError&) {  // parse errors included
  }
  return false;
}

ActivatedAccount load_account(std::string_view typed_email, const fs::path& default_store) {
  ActivatedAccount account;
  account.profile = settings::read_profile(typed_email);
  account.email = settings::normalize_email(typed_email);
  account.target = target_text(account.profile);
  account.store = recordings_folder_of(account.profile, default_store);
  if (auto it = account.profile.find("dim_inactive");
      it != account.profile.end() && it->is_boolean()) {
    account.dim_inactive = it->get<bool>();
  }
  account.name = default_recording_name(std::chrono::system_clock::now());
  account.account_ready = ghost_login_usable(account.email, account.profile);
  return account;
}

ZwiftStart maybe_start_zwift(bool& zwift_start_checked, ZwiftSystem& system) {
  if (zwift_start_checked) return ZwiftStart::already_considered;
  zwift_start_checked = true;
  try {
    const nlohmann::ordered_json document = settings::read_settings();
    if (auto it = document.find("launch_zwift"); it != document.end()) {
      const bool off = it->is_null() || (it->is_boolean() && !it->get<bool>()) ||
                       (it->is_number() && *it == 0) ||
                       (it->is_string() && it->get_ref<const std::string&>().empty());
      if (off) return ZwiftStart::disabled;
    }
    fs::path launcher;
    if (auto it = document.find("zwift_executable"); it != document.end() && it->is_string()) {
      launcher = path_from_utf8(it->get_ref<const std::string&>());
    }
    if (launcher.empty()) launcher = find_zwift(system);
    return launch_zwift(launcher, system) == ZwiftLaunch::running ? ZwiftStart::running
                                                                   : ZwiftStart::started;
  } catch (const common::IoError&) {
  } catch (const common::ValidationError&) {  // parse errors included
  } catch (const ProcessError&) {
  }
  return ZwiftStart::failed;
}

ZwiftStart maybe_start_zwift(bool& zwift_start_checked) {
  return maybe_start_zwift(zwift_start_checked, platform_zwift_system());
}

}  // namespace vantor::app
