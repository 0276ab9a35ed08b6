// The sign-in dialog's behaviour without its widgets: the remembered sign-ins
// of the current server, the server address, sign-in and sign-out, and the
// texts of the feedback line.
//
// The dialog keeps its field values in a SignInForm: it copies what the user
// typed into `fields` before calling an operation and shows `fields` again
// afterwards. Every operation uses a new account client for the base URL in
// effect (the constructor's `base` for tests, else VANTOR_ACCOUNT_API, the
// saved address or the built-in default), so a saved address takes effect at
// once. Sign-in, sign-out and save address call the account service or read
// the access state synchronously (up to the request time limit).
//
// Passwords stay in `fields.password` only: they are never logged, never put
// into a feedback text and are cleared after every sign-in attempt.
//
// Errors: each operation handles the kinds its dialog reports (account-client
// errors, I/O errors, validation errors; a document that cannot be parsed
// counts as a validation error). Anything else (a missing-key error from a
// damaged remembered-sign-ins file, for one) is passed on to the caller for
// the window's general error report.
//
// Threads: GUI thread only.
#pragma once

#include "account/access.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::app {

inline constexpr const char* kAddressSavedFeedback =
    "Serveradress sparad. Logga därefter in på Vantor.";
inline constexpr const char* kAddressFailedFeedback =
    "Adressen kunde inte sparas. Använd verifierad HTTPS-adress inklusive /api/recorder/v1.";
inline constexpr const char* kSignedOutFeedback = "Utloggad.";
// What the server field shows while the local library is in use; saving the
// field with this text (or with the field emptied while no other address is
// saved) goes back to the local library.
inline constexpr const char* kLocalLibraryText = "Lokalt bibliotek på den här datorn";
// The first sign-in to an empty local library makes its account.
inline constexpr const char* kNewLibraryNote =
    "Det lokala biblioteket på den här datorn har inget konto än. Välj mejladress och lösenord "
    "(minst 8 tecken) och skriv lösenordet två gånger, så skapas kontot.";
inline constexpr const char* kPasswordsDifferFeedback = "Lösenorden är inte lika. Skriv dem igen.";

// The values of the sign-in dialog's fields.
struct SignInFields {
  std::string email;               // the e-mail field's text, as typed
  std::string password;            // the password field's text
  bool remember = false;           // "Kom ihåg mig på denna dator"
  std::string feedback;            // the feedback line
  std::string address;             // the server address field
  std::vector<std::string> users;  // the e-mail field's drop-down list
  bool local = false;              // the local library is the server in effect
  bool new_library = false;        // ... and it has no account yet: sign-in creates it
  std::string password_again;      // the second password field (new library only)
};

// What sign_in asks of the window, in the order the steps run. Each one may
// throw; an error of a handled kind ends the sign-in with its message in the
// feedback line (what was done before stays done).
struct SignInSteps {
  // Before the sign-in: store the signed-in user's target (when there is one).
  std::function<void()> store_previous_target;
  // After the sign-in was remembered: switch the window to the account
  // (activate_user with the e-mail field's text).
  std::function<void(const std::string& email)> activate;
  // Close the dialog.
  std::function<void()> close;
  // Schedule, for when the window is idle, maybe_start_zwift and then
  // arm_if_ready.
  std::function<void()> schedule_after_sign_in;
};

// The base URL text in effect: the validated base URL when an account client
// can be made (kLocalLibraryText for the local library), else the raw text of
// the first source that names one (VANTOR_ACCOUNT_API, the saved
// `account_api`), so that an invalid address can be seen and corrected in the
// dialog. Never throws.
std::string base_text_in_effect();

class SignInForm {
 public:
  // Builds the fields the dialog opens with: the address field shows
  // base_text_in_effect(); the last remembered sign-in of the current server
  // (when there is one) fills the e-mail and password fields and sets the
  // remember flag (every error is ignored and leaves them empty); then the
  // drop-down list is filled (refresh_users), and with the local library in
  // effect the library is asked whether it has an account (refresh_library).
  // `request_timeout` is the time limit of each account-service call (tests
  // shorten it).
  explicit SignInForm(std::chrono::milliseconds request_timeout = account::kRequestTimeout);

  SignInFields fields;

  // Runs one call of the account service (sign-in or sign-out) and returns
  // when it is done, passing on what it throws. Runs it in place by default;
  // the dialog runs it so that its window stays painted meanwhile.
  std::function<void(const std::function<void()>& call)> run_call;

  // Sets `local` (the local library is in effect) and `new_library` (it has
  // no account yet, which starts its service when it is not running). Any
  // failure leaves `new_library` clear: the sign-in then reports it.
  void refresh_library();

  // Sets the drop-down list to the remembered addresses of the current
  // server; an empty list when they cannot be read (any error but the
  // unexpected kinds is ignored, a missing-key error included).
  void refresh_users();

  // On every change of the e-mail text: clears the password and the remember
  // flag, then fills them from the remembered sign-in of the typed address on
  // the current server, when there is one. Errors are ignored.
  void select_user();

  // After the remember check box was clicked. Ticked: nothing (the password is
  // remembered at the next successful sign-in). Unticked with a non-blank
  // address: forgets that address on the current server at once and refreshes
  // the list. Returns false when forgetting failed (the dialog then shows
  // "Kunde inte glömma"). A missing-key error is passed on.
  bool remember_changed();

  // "Spara serveradress": validates the address field's text (trimmed; empty
  // means the next source of the base URL, kLocalLibraryText the local
  // library), reads that server's access state (which fails when it belongs
  // to another server), saves `account_api` (removes it for the local
  // library) and follows the new server's remembered sign-ins. A team
  // server's address is taken also when the access state is the local
  // library's: its sign-in there is then given up (the library keeps its
  // account and races). Sets the feedback line to kAddressSavedFeedback or
  // kAddressFailedFeedback.
  void save_address();

  // "Logga in": the steps of `steps` around signing in with the e-mail and
  // password fields and remembering (or, with the flag clear, forgetting) the
  // sign-in. Returns true on success. On a handled error the feedback line
  // shows its message and the dialog stays open. The password fields are
  // cleared in every case, also when an unexpected error is passed on.
  // With `new_library` the two password fields must be equal
  // (kPasswordsDifferFeedback otherwise, nothing sent) and the sign-in creates
  // the library's account; when one was made meanwhile it signs in to it.
  bool sign_in(const SignInSteps& steps);

  // "Logga ut": signs out on the current server, forgets the remembered
  // sign-in of the account that was signed in, refreshes the list, clears the
  // remember flag and the password, calls `reset_account` (the window forgets
  // the signed-in user) and shows kSignedOutFeedback. On a handled error the
  // feedback line shows its message and nothing after the failed step runs
  // (a failed sign-out call leaves the user signed in).
  bool sign_out(const std::function<void()>& reset_account);

 private:
  account::Access access(std::optional<std::string> base = std::nullopt) const;
  void clear_password() noexcept;
  void call(const std::function<void()>& work) const;

  std::chrono::milliseconds request_timeout_;
};

// Whether `text` is empty or only white space (Unicode White_Space).
bool is_blank(std::string_view text);

// `text` without white space (Unicode White_Space) at both ends.
std::string trimmed(std::string_view text);

// Overwrites a secret's bytes before emptying it.
void wipe(std::string& secret) noexcept;

}  // namespace vantor::app
