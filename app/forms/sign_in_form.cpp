#include "app/forms/sign_in_form.h"

#include "account/access_error.h"
#include "common/errors.h"
#include "common/platform/file_lock.h"
#include "common/text.h"
#include "settings/credentials.h"
#include "settings/settings.h"
#include "settings/unicode_case.h"

#include <cstdlib>

namespace vantor::app {

namespace {

using account::AccessError;

// Runs `action`; true when it succeeded, false when it failed with one of the
// kinds the dialog reports (their message goes to `message` when given).
template <typename F>
bool handled(F&& action, std::string* message = nullptr) {
  try {
    action();
    return true;
  } catch (const AccessError& error) {
    if (message) *message = error.what();
  } catch (const common::IoError& error) {
    if (message) *message = error.what();
  } catch (const common::ValidationError& error) {  // parse errors included
    if (message) *message = error.what();
  }
  return false;
}

// As handled(), and a missing-key error (a damaged remembered-sign-ins file)
// is ignored as well.
template <typename F>
void ignoring_errors(F&& action) {
  try {
    handled(action);
  } catch (const common::MissingKeyError&) {
  }
}

}  // namespace

void wipe(std::string& secret) noexcept {
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

std::string trimmed(std::string_view text) {
  try {
    const std::u32string decoded = settings::decode_utf8(text, "the text");
    return settings::encode_utf8(common::trim_unicode_white_space(decoded));
  } catch (const common::DecodeError&) {
    const std::string_view spaces = " \t\n\v\f\r";
    const std::size_t begin = text.find_first_not_of(spaces);
    if (begin == std::string_view::npos) return {};
    return std::string(text.substr(begin, text.find_last_not_of(spaces) - begin + 1));
  }
}

bool is_blank(std::string_view text) { return trimmed(text).empty(); }

std::string base_text_in_effect() {
  try {
    const account::Access access;
    return access.is_local() ? std::string(kLocalLibraryText) : access.base();
  } catch (const std::exception&) {
  }
  if (const char* env = std::getenv(account::kBaseEnvironmentVariable); env && *env) return env;
  try {
    const nlohmann::ordered_json document = settings::read_settings();
    const auto it = document.find("account_api");
    if (it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::string(kLocalLibraryText);
}

SignInForm::SignInForm(std::chrono::milliseconds request_timeout)
    : request_timeout_(request_timeout) {
  fields.address = base_text_in_effect();
  ignoring_errors([&] {
    const std::string base = access().base();
    if (auto remembered = settings::remembered_vantor(base)) {
      fields.email = remembered->email;
      fields.password = std::move(remembered->password);
      fields.remember = true;
    }
  });
  refresh_users();
  refresh_library();
}

void SignInForm::refresh_library() {
  fields.local = false;
  fields.new_library = false;
  ignoring_errors([&] {
    const account::Access client = access();
    fields.local = client.is_local();
    if (fields.local) fields.new_library = client.library_is_empty();
  });
}

account::Access SignInForm::access(std::optional<std::string> base) const {
  return account::Access(std::move(base), request_timeout_);
}

void SignInForm::clear_password() noexcept {
  wipe(fields.password);
  wipe(fields.password_again);
}

void SignInForm::call(const std::function<void()>& work) const {
  if (run_call) {
    run_call(work);
  } else {
    work();
  }
}

void SignInForm::refresh_users() {
  std::vector<std::string> users;
  ignoring_errors([&] { users = settings::remembered_vantor_users(access().base()); });
  fields.users = std::move(users);
}

void SignInForm::select_user() {
  clear_password();
  fields.remember = false;
  ignoring_errors([&] {
    const std::string base = access().base();
    if (auto remembered = settings::remembered_vantor(base, fields.email)) {
      fields.password = std::move(remembered->password);
      fields.remember = true;
    }
  });
}

bool SignInForm::remember_changed() {
  if (fields.remember || is_blank(fields.email)) return true;
  const bool forgotten = handled([&] {
    settings::remember_vantor(access().base(), fields.email, "", settings::Remember::Forget);
  });
  if (forgotten) refresh_users();
  return forgotten;
}

void SignInForm::save_address() {
  const bool saved = handled([&] {
    std::string text = trimmed(fields.address);
    if (text == kLocalLibraryText) text = std::string(account::kLocalLibraryBase);
    const account::Access client = access(text);
    try {
      client.read();
    } catch (const AccessError& error) {
      // The local library's sign-in gives way to a team server's address.
      if (error.code() != "account_mismatch" || client.is_local()) throw;
      const account::Access library = access(std::string(account::kLocalLibraryBase));
      library.read();  // fails again when the state is another server's
      const common::FileLock held = library.lock(account::kAccessStateLock);
      client.write(nlohmann::ordered_json::object());
    }
    nlohmann::ordered_json document = settings::read_settings();
    if (client.is_local()) {
      document.erase("account_api");
    } else {
      document["account_api"] = client.base();
    }
    settings::save_settings(document);
    refresh_users();
    select_user();
    refresh_library();
  });
  fields.feedback = saved ? kAddressSavedFeedback : kAddressFailedFeedback;
}

bool SignInForm::sign_in(const SignInSteps& steps) {
  struct ClearPassword {
    SignInForm* form;
    ~ClearPassword() { form->clear_password(); }
  } clear_password_afterwards{this};

  if (fields.new_library && fields.password != fields.password_again) {
    fields.feedback = kPasswordsDifferFeedback;
    return false;
  }
  std::string message;
  const bool done = handled(
      [&] {
        if (steps.store_previous_target) steps.store_previous_target();
        const account::Access client = access();
        if (fields.new_library && client.is_local()) {
          call([&] {
            try {
              client.create_account(fields.email, fields.password);
            } catch (const AccessError& error) {
              if (error.code() != "account_exists") throw;
              fields.new_library = false;
              client.login(fields.email, fields.password);
            }
          });
          fields.new_library = false;
        } else {
          call([&] { client.login(fields.email, fields.password); });
        }
        settings::remember_vantor(client.base(), fields.email, fields.password,
                                  fields.remember ? settings::Remember::Keep
                                                  : settings::Remember::Forget);
        if (steps.activate) steps.activate(fields.email);
        if (steps.close) steps.close();
        if (steps.schedule_after_sign_in) steps.schedule_after_sign_in();
      },
      &message);
  if (!done) fields.feedback = message;
  return done;
}

bool SignInForm::sign_out(const std::function<void()>& reset_account) {
  std::string message;
  const bool done = handled(
      [&] {
        const account::Access client = access();
        const nlohmann::ordered_json state = client.read();
        std::optional<std::string> signed_in;
        if (auto it = state.find("email"); it != state.end() && it->is_string() &&
                                           !it->get_ref<const std::string&>().empty()) {
          signed_in = it->get<std::string>();
        }
        call([&] { client.logout(); });
        if (signed_in) {
          settings::remember_vantor(client.base(), *signed_in, "", settings::Remember::Forget);
        }
        refresh_users();
        fields.remember = false;
        clear_password();
        if (reset_account) reset_account();
        fields.feedback = kSignedOutFeedback;
      },
      &message);
  if (!done) fields.feedback = message;
  return done;
}

}  // namespace vantor::app
