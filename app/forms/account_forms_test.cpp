// The dialogs' behaviour without widgets: sign-in form, ghost login,
// recordings folder, Zwift settings, account switch and Zwift start, against
// the fake account service on 127.0.0.1 and a private settings folder.
#include "account/access.h"
#include "account/testing/fake_account_service.h"
#include "account/testing/test_home.h"
#include "app/base/path_text.h"
#include "app/forms/account_switch.h"
#include "app/forms/settings_form.h"
#include "app/forms/sign_in_form.h"
#include "app/forms/zwift_form.h"
#include "app/session/recorder_state.h"
#include "common/errors.h"
#include "common/files.h"
#include "settings/credentials.h"
#include "settings/crypt.h"
#include "settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace vantor::app {
namespace {

namespace fs = std::filesystem;
using account::testing::FakeAccountService;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::chrono::milliseconds kShortTimeout{3000};

// Expected wording, written out here so that a change of the shown text fails a test. It serves
// both a wrong password and an address without an account.
const char* const kLoginFailed =
    "Kontrollera Vantor-inloggningen och att mejladressen är verifierad.";
// Expected both for an address that is not valid and for the local library when its service is
// absent.
const char* const kConfiguration =
    "Kontoserverns adress saknas eller är fel. Produktionsservern är ännu inte aktiverad.";

// Base fixture: a private settings folder and a running fake service with two accounts, whose
// address is already saved. Tests therefore begin with a valid server but no session and nothing
// remembered.
class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.add_account("anna@example.com", "anna-secret");
    service_.add_account("bert@example.com", "bert-secret");
    // Must come before a test builds its SignInForm, because the form takes up the address in its
    // constructor.
    use_saved_address(service_.base_url());
  }

  static void use_saved_address(const std::string& base) {
    // Reads the whole document and changes one key, so other settings a test has stored survive.
    ordered_json document = settings::read_settings();
    document["account_api"] = base;
    settings::save_settings(document);
  }

  // The raw text rather than parsed JSON, for checks on how characters are written to the file.
  std::string settings_text() const {
    return common::read_file(home_.settings_folder() / "settings.json");
  }

  // Every file of the settings folder as raw bytes, joined.
  std::string all_stored_bytes() const {
    std::string bytes;
    // Walks the whole private root, so a password written in the clear is found whichever file it
    // landed in.
    for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
      if (entry.is_regular_file()) bytes += common::read_file(entry.path());
    }
    return bytes;
  }

  // Declared before the service, so the private folder is set up first and removed last.
  account::testing::TestHome home_;
  FakeAccountService service_;
};

// ------------------------------------------------------------ sign-in form

TEST_F(FormsTest, OpensWithTheLastRememberedSignInOfTheCurrentServerOnly) {
  FakeAccountService other;
  // A sign-in remembered for another server, which must neither fill the form nor appear in its
  // list.
  settings::remember_vantor(other.base_url(), "zed@example.com", "zed-pw", settings::Remember::Keep);
  {
    SignInForm empty(kShortTimeout);
    EXPECT_EQ(empty.fields.email, "");
    EXPECT_EQ(empty.fields.password, "");
    EXPECT_FALSE(empty.fields.remember);
    EXPECT_THAT(empty.fields.users, IsEmpty());
    EXPECT_EQ(empty.fields.address, service_.base_url());
  }
  // The order of these two calls matters: anna is stored last and is therefore the one the form
  // opens with.
  settings::remember_vantor(service_.base_url(), "bert@example.com", "bert-secret",
                            settings::Remember::Keep);
  settings::remember_vantor(service_.base_url(), "anna@example.com", "anna-secret",
                            settings::Remember::Keep);
  SignInForm form(kShortTimeout);
  EXPECT_EQ(form.fields.email, "anna@example.com");
  EXPECT_EQ(form.fields.password, "anna-secret");
  EXPECT_TRUE(form.fields.remember);
  EXPECT_THAT(form.fields.users, ElementsAre("anna@example.com", "bert@example.com"));
  EXPECT_EQ(form.fields.feedback, "");
}

TEST_F(FormsTest, SelectUserFollowsTheTypedAddress) {
  settings::remember_vantor(service_.base_url(), "anna@example.com", "anna-secret",
                            settings::Remember::Keep);
  struct Case {
    std::string typed;
    std::string password;
    bool remember;
  };
  const std::vector<Case> cases = {
      {"anna@example.com", "anna-secret", true},
      {"  Anna@Example.COM ", "anna-secret", true},
      {"anna@example.co", "", false},
      {"", "", false},
      {"bert@example.com", "", false},
  };
  SignInForm form(kShortTimeout);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Both fields start out with the opposite of what is expected, so a select_user that left
    // either one alone would fail.
    form.fields.password = "typed by hand";
    form.fields.remember = !c.remember;
    form.fields.email = c.typed;
    form.select_user();
    EXPECT_EQ(form.fields.password, c.password);
    EXPECT_EQ(form.fields.remember, c.remember);
  }
}

// Unticking acts on the stored sign-ins straight away, while ticking waits for a successful
// sign-in, since the password has not been proven yet.
TEST_F(FormsTest, UntickingForgetsAtOnceTickingStoresNothing) {
  settings::remember_vantor(service_.base_url(), "anna@example.com", "anna-secret",
                            settings::Remember::Keep);
  settings::remember_vantor(service_.base_url(), "bert@example.com", "bert-secret",
                            settings::Remember::Keep);
  SignInForm form(kShortTimeout);
  // Spelled with a space and capitals to show that forgetting uses the same matching as looking
  // up.
  form.fields.email = " ANNA@example.com";
  form.fields.remember = false;
  EXPECT_TRUE(form.remember_changed());
  EXPECT_FALSE(settings::remembered_vantor(service_.base_url(), "anna@example.com"));
  // The form's own list is refreshed too, not just the stored file.
  EXPECT_THAT(form.fields.users, ElementsAre("bert@example.com"));

  form.fields.email = "carl@example.com";
  form.fields.password = "carl-pw";
  form.fields.remember = true;
  EXPECT_TRUE(form.remember_changed());
  EXPECT_THAT(settings::remembered_vantor_users(service_.base_url()),
              ElementsAre("bert@example.com"));

  // A blank address forgets nothing.
  form.fields.email = "  ";
  form.fields.remember = false;
  EXPECT_TRUE(form.remember_changed());
  EXPECT_THAT(settings::remembered_vantor_users(service_.base_url()),
              ElementsAre("bert@example.com"));
  // Ticking and unticking are local work; no login request may reach the server.
  EXPECT_EQ(service_.count("/api/recorder/v1/login"), 0u);
}

TEST_F(FormsTest, ForgettingFailsWhenTheRememberedSignInsCannotBeRead) {
  SignInForm form(kShortTimeout);
  // A folder in the place of the file: reading it is an I/O error.
  fs::create_directories(home_.settings_folder() / "remembered-vantor.bin" / "x");
  form.fields.email = "anna@example.com";
  form.fields.remember = false;
  // An I/O error becomes a false result, which lets the dialog react without an exception.
  EXPECT_FALSE(form.remember_changed());
  // The failed attempt must not remove or replace what stands in the file's place.
  EXPECT_TRUE(fs::is_directory(home_.settings_folder() / "remembered-vantor.bin" / "x"));
}

TEST_F(FormsTest, DamagedRememberedFileIsIgnoredOnOpenButReportedWhenForgetting) {
  // An older-form file without its password: a missing-key error.
  fs::create_directories(home_.settings_folder());
  // Passed through settings::crypt so that the file can be read back and the failure comes from
  // its content, not from its protection.
  common::atomic_replace(home_.settings_folder() / "remembered-vantor.bin",
                         settings::crypt(R"({"email": "anna@example.com", "base": "x"})"));
  // Opening the form must not throw: with a damaged file it simply starts empty.
  SignInForm form(kShortTimeout);
  EXPECT_EQ(form.fields.email, "");
  EXPECT_THAT(form.fields.users, IsEmpty());
  form.fields.email = "anna@example.com";
  form.select_user();
  EXPECT_FALSE(form.fields.remember);
  form.fields.remember = false;
  // Unlike the I/O error in the test above, a missing key is let through as an exception, so the
  // caller of remember_changed has to be ready for both.
  EXPECT_THROW(form.remember_changed(), common::MissingKeyError);
}

// The four steps run one after another, following a successful sign-in, and the password field is
// emptied at the end.
TEST_F(FormsTest, SignInRunsTheStepsInOrderAndRemembers) {
  SignInForm form(kShortTimeout);
  form.fields.email = " Anna@Example.com ";
  form.fields.password = "anna-secret";
  form.fields.remember = true;
  std::vector<std::string> calls;
  SignInSteps steps{[&] { calls.push_back("store target"); },
                    [&](const std::string& email) { calls.push_back("activate " + email); },
                    [&] { calls.push_back("close"); },
                    [&] { calls.push_back("schedule"); }};
  EXPECT_TRUE(form.sign_in(steps));
  // The activation step receives the address exactly as typed, spaces and capitals included. Code
  // behind it must normalise it itself, as load_account does.
  EXPECT_THAT(calls, ElementsAre("store target", "activate  Anna@Example.com ", "close", "schedule"));
  EXPECT_EQ(form.fields.password, "");
  const auto remembered = settings::remembered_vantor(service_.base_url());
  ASSERT_TRUE(remembered);
  // What is remembered is the normalised address, so later lookups and the access state agree on
  // it.
  EXPECT_EQ(remembered->email, "anna@example.com");
  EXPECT_EQ(remembered->password, "anna-secret");
  EXPECT_EQ(account::Access(service_.base_url()).read()["email"], "anna@example.com");
  // The password is stored protected only.
  EXPECT_EQ(all_stored_bytes().find("anna-secret"), std::string::npos);
}

TEST_F(FormsTest, FailedSignInShowsTheMessageAndClearsThePassword) {
  SignInForm form(kShortTimeout);
  form.fields.email = "anna@example.com";
  form.fields.password = "wrong";
  form.fields.remember = true;
  bool closed = false;
  bool activated = false;
  // Empty functions are accepted for steps a caller does not need; here the first and the last are
  // left out.
  EXPECT_FALSE(form.sign_in({{}, [&](const std::string&) { activated = true; },
                             [&] { closed = true; }, {}}));
  EXPECT_EQ(form.fields.feedback, kLoginFailed);
  // The password is cleared on failure as well, so the user has to type it again.
  EXPECT_EQ(form.fields.password, "");
  EXPECT_FALSE(closed);
  EXPECT_FALSE(activated);
  // The box was ticked, but a password the server refused must not be stored.
  EXPECT_FALSE(settings::remembered_vantor(service_.base_url(), "anna@example.com"));
}

// A server that cannot serve for now (its database down): the dialog says to
// try again, as for a server that cannot be reached, and nothing is stored.
TEST_F(FormsTest, SignInWhileTheServerCannotServeSaysToTryAgain) {
  // The password is right; the failure comes from the server, so the text must not blame the
  // sign-in details.
  service_.set_fault(FakeAccountService::Endpoint::Login, FakeAccountService::Fault::Unavailable);
  SignInForm form(kShortTimeout);
  form.fields.email = "anna@example.com";
  form.fields.password = "anna-secret";
  form.fields.remember = true;
  bool closed = false;
  EXPECT_FALSE(form.sign_in({{}, {}, [&] { closed = true; }, {}}));
  EXPECT_EQ(form.fields.feedback, "Kontoservern kunde inte nås. Försök igen; pågående inspelning påverkas inte.");
  EXPECT_EQ(form.fields.password, "");
  EXPECT_FALSE(closed);
  // Without a session key in the access state, nothing later can take this user for signed in.
  EXPECT_FALSE(account::Access(service_.base_url()).read().contains("session"));
  EXPECT_FALSE(settings::remembered_vantor(service_.base_url(), "anna@example.com"));
}

TEST_F(FormsTest, SignInWithTheBoxUntickedForgetsTheOldPassword) {
  settings::remember_vantor(service_.base_url(), "anna@example.com", "old-secret",
                            settings::Remember::Keep);
  settings::remember_vantor(service_.base_url(), "bert@example.com", "bert-secret",
                            settings::Remember::Keep);
  SignInForm form(kShortTimeout);
  form.fields.email = "anna@example.com";
  form.fields.password = "anna-secret";
  form.fields.remember = false;
  // Default steps are all empty, so this runs the sign-in without any follow-up.
  EXPECT_TRUE(form.sign_in({}));
  // A successful sign-in with the box clear removes an older password for that address; the entry
  // of the other user stays.
  EXPECT_FALSE(settings::remembered_vantor(service_.base_url(), "anna@example.com"));
  EXPECT_TRUE(settings::remembered_vantor(service_.base_url(), "bert@example.com"));
}

TEST_F(FormsTest, ErrorOfAStepAfterTheSignInGoesToTheFeedbackLine) {
  SignInForm form(kShortTimeout);
  form.fields.email = "anna@example.com";
  form.fields.password = "anna-secret";
  bool closed = false;
  EXPECT_FALSE(form.sign_in({{},
                             [](const std::string&) {
                               // Stands for activation failing after the server has already
                               // accepted the user.
                               throw common::ValidationError("Logga in först.");
                             },
                             [&] { closed = true; },
                             {}}));
  EXPECT_EQ(form.fields.feedback, "Logga in först.");
  // The close step comes after activation, so the dialog stays open to show the message.
  EXPECT_FALSE(closed);
  EXPECT_EQ(form.fields.password, "");
  // The session stays: sign-in is not undone.
  EXPECT_TRUE(account::Access(service_.base_url()).read().contains("session"));
}

// Signing out also drops the remembered password of that account, while other remembered users are
// kept.
TEST_F(FormsTest, SignOutForgetsTheSignedInAccountsPassword) {
  settings::remember_vantor(service_.base_url(), "bert@example.com", "bert-secret",
                            settings::Remember::Keep);
  SignInForm form(kShortTimeout);
  form.fields.email = "anna@example.com";
  form.fields.password = "anna-secret";
  form.fields.remember = true;
  ASSERT_TRUE(form.sign_in({}));
  ASSERT_TRUE(settings::remembered_vantor(service_.base_url(), "anna@example.com"));

  // A newly opened form, to show that signing out works from the stored state and not from fields
  // left by the earlier sign-in.
  SignInForm again(kShortTimeout);
  EXPECT_EQ(again.fields.email, "anna@example.com");
  int resets = 0;
  EXPECT_TRUE(again.sign_out([&] { ++resets; }));
  // The reset callback must run exactly once, and only when the sign-out succeeds; the next test
  // covers the other half.
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(again.fields.feedback, "Utloggad.");
  EXPECT_EQ(again.fields.password, "");
  EXPECT_FALSE(again.fields.remember);
  EXPECT_THAT(again.fields.users, ElementsAre("bert@example.com"));
  EXPECT_FALSE(settings::remembered_vantor(service_.base_url(), "anna@example.com"));
  EXPECT_FALSE(account::Access(service_.base_url()).read().contains("session"));
}

TEST_F(FormsTest, FailedSignOutKeepsTheUserSignedIn) {
  SignInForm form(kShortTimeout);
  form.fields.email = "anna@example.com";
  form.fields.password = "anna-secret";
  form.fields.remember = true;
  ASSERT_TRUE(form.sign_in({}));
  // The session was created normally; from here on the service refuses the logout request.
  service_.set_fault(FakeAccountService::Endpoint::Logout, FakeAccountService::Fault::RateLimited);
  int resets = 0;
  EXPECT_FALSE(form.sign_out([&] { ++resets; }));
  // Resetting here would show a signed-out window while the session still exists.
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(form.fields.feedback, "För många försök. Vänta 15 minuter innan du försöker igen.");
  EXPECT_TRUE(account::Access(service_.base_url()).read().contains("session"));
  // The password is forgotten after the server has agreed, not before, so a refused sign-out loses
  // nothing.
  EXPECT_TRUE(settings::remembered_vantor(service_.base_url(), "anna@example.com"));
}

TEST_F(FormsTest, SavingAnotherServersAddressFailsWhileTheAccessStateExists) {
  SignInForm form(kShortTimeout);
  form.fields.email = "anna@example.com";
  form.fields.password = "anna-secret";
  ASSERT_TRUE(form.sign_in({}));
  FakeAccountService other;
  // The passes build on each other: the first runs while signed in, the second signs out and tries
  // again. Signing out does not remove the access state, so the address is refused both times.
  for (bool signed_out : {false, true}) {
    SCOPED_TRACE(signed_out ? "after sign-out" : "signed in");
    if (signed_out) {
      ASSERT_TRUE(form.sign_out({}));
    }
    form.fields.address = other.base_url();
    form.save_address();
    EXPECT_EQ(form.fields.feedback, kAddressFailedFeedback);
    // The refusal must leave the old address in the settings, not just show a message.
    EXPECT_EQ(settings::read_settings()["account_api"], service_.base_url());
  }
}

TEST_F(FormsTest, SaveAddressCases) {
  struct Case {
    const char* what;
    std::string address;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"empty: the base in effect", "", true},
      {"trailing slashes and spaces", "  " + service_.base_url() + "//  ", true},
      {"another path", "http://127.0.0.1:1/api/other", false},
      {"http to a host name", "http://localhost:1/api/recorder/v1", false},
      {"with a query", service_.base_url() + "?x=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignInForm form(kShortTimeout);
    form.fields.address = c.address;
    form.save_address();
    EXPECT_EQ(form.fields.feedback, c.saved ? kAddressSavedFeedback : kAddressFailedFeedback);
    // Holds for both outcomes: a refused address changes nothing, and the accepted ones all come
    // down to the address already saved.
    EXPECT_EQ(settings::read_settings()["account_api"], service_.base_url());
  }
}

TEST_F(FormsTest, SavedAddressSwitchesTheRememberedSignIns) {
  FakeAccountService other;
  other.add_account("anna@example.com", "other-secret");
  // The same address is remembered on two servers with different passwords, so a lookup that
  // ignored the server would fill in the wrong one.
  settings::remember_vantor(service_.base_url(), "anna@example.com", "anna-secret",
                            settings::Remember::Keep);
  settings::remember_vantor(other.base_url(), "anna@example.com", "other-secret",
                            settings::Remember::Keep);
  settings::remember_vantor(other.base_url(), "zed@example.com", "zed", settings::Remember::Keep);
  SignInForm form(kShortTimeout);
  // Confirms the starting point, so the later check proves that save_address replaced the
  // password.
  ASSERT_EQ(form.fields.password, "anna-secret");
  form.fields.address = other.base_url();
  form.save_address();
  EXPECT_EQ(form.fields.feedback, kAddressSavedFeedback);
  EXPECT_EQ(settings::read_settings()["account_api"], other.base_url());
  // zed was remembered last for this server, yet the form keeps to anna, whose password is
  // expected just below.
  EXPECT_THAT(form.fields.users, ElementsAre("anna@example.com", "zed@example.com"));
  EXPECT_EQ(form.fields.password, "other-secret");
  EXPECT_TRUE(form.fields.remember);
  // Sign-in now goes to the new server.
  EXPECT_TRUE(form.sign_in({}));
  // The counts show which server the request reached, something a successful result alone would
  // not prove, as both know this address.
  EXPECT_EQ(other.count("/api/recorder/v1/login"), 1u);
  EXPECT_EQ(service_.count("/api/recorder/v1/login"), 0u);
}

// The saved address can still be edited while the variable is set, but requests go to the server
// the variable names.
TEST_F(FormsTest, EnvironmentAddressWinsOverTheSavedOne) {
  FakeAccountService from_environment;
  from_environment.add_account("anna@example.com", "env-secret");
  // Set before the form is built, because the address in effect is taken up at construction.
  home_.set("VANTOR_ACCOUNT_API", from_environment.base_url());
  SignInForm form(kShortTimeout);
  EXPECT_EQ(form.fields.address, from_environment.base_url());
  FakeAccountService saved;
  form.fields.address = saved.base_url();
  form.save_address();
  // Saving is reported as done although it has no effect on the server in use for this run.
  EXPECT_EQ(form.fields.feedback, kAddressSavedFeedback);
  EXPECT_EQ(settings::read_settings()["account_api"], saved.base_url());
  form.fields.email = "anna@example.com";
  form.fields.password = "env-secret";
  EXPECT_TRUE(form.sign_in({}));
  EXPECT_EQ(from_environment.count("/api/recorder/v1/login"), 1u);
  // No request may reach the saved server, despite the edit above.
  EXPECT_EQ(saved.count("/api/recorder/v1/login"), 0u);
}

TEST_F(FormsTest, InvalidAddressInEffectLeavesTheFormUsable) {
  // A hand-edited saved address that is not valid.
  use_saved_address("ftp://accounts.example/api/recorder/v1");
  SignInForm form(kShortTimeout);
  // The faulty text stays visible so that the user can correct it, rather than being replaced by a
  // default.
  EXPECT_EQ(form.fields.address, "ftp://accounts.example/api/recorder/v1");
  EXPECT_THAT(form.fields.users, IsEmpty());
  form.fields.email = "anna@example.com";
  form.fields.password = "anna-secret";
  // The address is refused before sign-in, with the configuration text instead of the login one.
  EXPECT_FALSE(form.sign_in({}));
  EXPECT_EQ(form.fields.feedback, kConfiguration);
  EXPECT_EQ(form.fields.password, "");
  // Saving a valid address repairs it.
  form.fields.address = service_.base_url();
  form.save_address();
  EXPECT_EQ(form.fields.feedback, kAddressSavedFeedback);
  // Typed again, since the failed attempt above emptied the field.
  form.fields.password = "anna-secret";
  EXPECT_TRUE(form.sign_in({}));

  // An invalid environment variable is shown as it is.
  home_.set("VANTOR_ACCOUNT_API", "https://user:pw@example.com/api/recorder/v1");
  SignInForm with_env(kShortTimeout);
  EXPECT_EQ(with_env.fields.address, "https://user:pw@example.com/api/recorder/v1");
  // No remembered sign-in is looked up for an address that is not valid.
  EXPECT_EQ(with_env.fields.email, "");
}

// The local library, with the fake service standing in for the one the
// window starts.
class FakeLibrary : public account::LocalLibraryService {
 public:
  // Copies the address, so the object does not depend on the fake service staying alive.
  explicit FakeLibrary(const FakeAccountService& service) : url_(service.base_url()) {}
  std::string base_url() override { return url_; }

 private:
  std::string url_;
};

// Like FormsTest, but without a saved server address, so the local library is what a new form
// opens with.
class LocalFormsTest : public ::testing::Test {
 protected:
  // The library is registered globally, not per form, and so has to be in place before a form is
  // built.
  void SetUp() override { account::set_local_library(std::make_shared<FakeLibrary>(library_)); }
  // Takes the registration back; otherwise a later test could be handed the address of a service
  // that has stopped.
  void TearDown() override { account::set_local_library(nullptr); }

  // Fills the fields for the first account and signs in.
  bool create(SignInForm& form, const std::string& again) {
    // Spaces and capitals on purpose, to show that the account is made under the normalised
    // address.
    form.fields.email = " Rider@Example.com ";
    form.fields.password = "first-password";
    // A parameter, so that a test can let the two password fields differ.
    form.fields.password_again = again;
    return form.sign_in({});
  }

  std::string all_bytes() const {
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
      if (entry.is_regular_file()) bytes += common::read_file(entry.path());
    }
    return bytes;
  }

  account::testing::TestHome home_;
  FakeAccountService library_;
};

// Follows a new user from the first opening to an ordinary later sign-in. The request counts tell
// the stages apart: one library query at opening, one account creation, and a login not until the
// second form.
TEST_F(LocalFormsTest, AFreshInstallShowsTheLocalLibraryAndItsFirstSignInMakesTheAccount) {
  SignInForm form(kShortTimeout);
  EXPECT_EQ(form.fields.address, kLocalLibraryText);
  EXPECT_TRUE(form.fields.local);
  EXPECT_TRUE(form.fields.new_library);
  EXPECT_EQ(library_.count("/api/recorder/v1/library"), 1u);

  // Two different passwords: nothing is sent, both fields are emptied.
  EXPECT_FALSE(create(form, "first-passwort"));
  // The mismatch is caught in the form; the count below proves that no request was made.
  EXPECT_EQ(form.fields.feedback, kPasswordsDifferFeedback);
  EXPECT_EQ(form.fields.password, "");
  EXPECT_EQ(form.fields.password_again, "");
  EXPECT_EQ(library_.count("/api/recorder/v1/create_account"), 0u);

  std::vector<std::string> order;
  SignInSteps steps;
  steps.activate = [&](const std::string& email) { order.push_back("activate " + email); };
  steps.close = [&] { order.push_back("close"); };
  form.fields.email = " Rider@Example.com ";
  // Both fields are typed again, because the mismatch cleared them.
  form.fields.password = form.fields.password_again = "first-password";
  ASSERT_TRUE(form.sign_in(steps));
  EXPECT_THAT(order, ElementsAre("activate  Rider@Example.com ", "close"));
  // Turned off after the account is made, so that the same form would from now on sign in instead.
  EXPECT_FALSE(form.fields.new_library);
  EXPECT_EQ(form.fields.password_again, "");
  EXPECT_EQ(library_.count("/api/recorder/v1/create_account"), 1u);
  EXPECT_EQ(account::Access().read()["email"], "rider@example.com");
  // The state holds the library's fixed name instead of the service's address, so it does not
  // depend on where the service happens to run.
  EXPECT_EQ(account::Access().read()["base"], account::kLocalLibraryBase);
  // The password went to the service, never into a file in the clear.
  EXPECT_EQ(all_bytes().find("first-password"), std::string::npos);

  // The next opening signs in as usual.
  SignInForm later(kShortTimeout);
  EXPECT_TRUE(later.fields.local);
  EXPECT_FALSE(later.fields.new_library);
  later.fields.email = "rider@example.com";
  later.fields.password = "first-password";
  EXPECT_TRUE(later.sign_in({}));
  // Exactly one login in the whole test, so making the account did not go through the login
  // endpoint.
  EXPECT_EQ(library_.count("/api/recorder/v1/login"), 1u);
}

// The form decides at opening whether the library is new, and that can be out of date when the
// user presses the button.
TEST_F(LocalFormsTest, AnAccountMadeMeanwhileIsSignedInToInstead) {
  SignInForm form(kShortTimeout);
  ASSERT_TRUE(form.fields.new_library);
  // Added behind the form's back, which still believes that the library is empty.
  library_.add_account("rider@example.com", "first-password");
  EXPECT_TRUE(create(form, "first-password"));
  // The attempt to make an account ends as an ordinary login with the same password.
  EXPECT_EQ(library_.count("/api/recorder/v1/login"), 1u);

  SignInForm wrong(kShortTimeout);
  wrong.fields.new_library = true;  // as if opened before the account was made
  // No such account exists, so falling back to a login must fail as a normal sign-in does.
  wrong.fields.email = "other@example.com";
  wrong.fields.password = wrong.fields.password_again = "some-password";
  EXPECT_FALSE(wrong.sign_in({}));
  EXPECT_EQ(wrong.fields.feedback, kLoginFailed);
  // The failure also corrects the form, so the next try is treated as an ordinary sign-in.
  EXPECT_FALSE(wrong.fields.new_library);
}

// The rule about changing servers differs by direction: a local sign-in does not block a move to a
// team server, but a team server's access state blocks the way back.
TEST_F(LocalFormsTest, ATeamServerReplacesTheLocalSignInAndTheLibraryCanBeChosenAgain) {
  SignInForm form(kShortTimeout);
  ASSERT_TRUE(create(form, "first-password"));
  FakeAccountService team;
  team.add_account("rider@example.com", "team-password");

  form.fields.address = team.base_url();
  form.save_address();
  EXPECT_EQ(form.fields.feedback, kAddressSavedFeedback);
  // The address is saved although the local session's access state is still there, unlike between
  // two servers.
  EXPECT_EQ(settings::read_settings()["account_api"], team.base_url());
  EXPECT_FALSE(form.fields.local);
  EXPECT_FALSE(form.fields.new_library);
  form.fields.email = "rider@example.com";
  form.fields.password = "team-password";
  EXPECT_TRUE(form.sign_in({}));
  EXPECT_EQ(team.count("/api/recorder/v1/login"), 1u);

  // Back to the local library: like any other server, not while the team
  // server's access state is there.
  form.fields.address = kLocalLibraryText;
  form.save_address();
  EXPECT_EQ(form.fields.feedback, kAddressFailedFeedback);
  // Removes the state that blocked the change; the same save then succeeds with nothing else
  // altered.
  std::filesystem::remove(account::Access::state_path());
  form.save_address();
  EXPECT_EQ(form.fields.feedback, kAddressSavedFeedback);
  // The local library is stored as the absence of an address, not as a special value.
  EXPECT_FALSE(settings::read_settings().contains("account_api"));
  EXPECT_TRUE(form.fields.local);
  // A new form must reach the same conclusion from the settings alone.
  EXPECT_EQ(SignInForm(kShortTimeout).fields.address, kLocalLibraryText);
}

TEST_F(LocalFormsTest, WithoutItsServiceTheLibraryIsStillShownAndTheSignInSaysWhy) {
  // Undoes the registration from SetUp, as if the service had not been started.
  account::set_local_library(nullptr);
  SignInForm form(kShortTimeout);
  EXPECT_EQ(form.fields.address, kLocalLibraryText);
  // Without a service the form cannot find out whether an account exists, so it does not offer to
  // make one.
  EXPECT_FALSE(form.fields.new_library);
  form.fields.email = "rider@example.com";
  form.fields.password = "first-password";
  EXPECT_FALSE(form.sign_in({}));
  EXPECT_EQ(form.fields.feedback, kConfiguration);
}

// Trimming has to cover Unicode spaces, such as the no-break space that often comes along with
// pasted text. Spaces inside the text are kept.
TEST(FormsText, TrimmedAndBlank) {
  EXPECT_EQ(trimmed("  a b \t\n"), "a b");
  EXPECT_EQ(trimmed("\u00a0x\u2003"), "x");
  EXPECT_TRUE(is_blank(" \u3000 "));
  EXPECT_FALSE(is_blank(" x "));
  std::string secret = "hemligt";
  wipe(secret);
  EXPECT_EQ(secret, "");
}

// --------------------------------------------------------------- ghost login

class GhostTest : public FormsTest {
 protected:
  static constexpr const char* kUser = "anna@example.com";
};

// The form shows just the user name of a stored login. The password field is emptied and not
// filled, so a stored password is not put on screen.
TEST_F(GhostTest, ShowGhostShowsTheUserNameOfTheChosenMode) {
  settings::store_ghost(kUser, "shared", "shared-ghost@zwift.example", "pw1");
  GhostForm form;
  // A leftover from an earlier mode, which must not be taken for the password of the login now
  // shown.
  form.password = "left over";
  form.show_ghost(kUser);
  EXPECT_EQ(form.user, "shared-ghost@zwift.example");
  EXPECT_EQ(form.password, "");
  // Changing the mode has no effect on the fields until show_ghost is called again.
  form.mode = "personal";
  form.show_ghost(kUser);
  EXPECT_EQ(form.user, "");
  settings::store_ghost(kUser, "personal", "own-ghost@zwift.example", "pw2");
  form.show_ghost(kUser);
  EXPECT_EQ(form.user, "own-ghost@zwift.example");
  EXPECT_EQ(form.password, "");
}

// An empty password means "keep the stored one", which is valid just when the stored user is the
// same and has a non-empty password. User names are trimmed before the comparison, but letter case
// counts here, unlike for account addresses.
TEST_F(GhostTest, SaveCases) {
  struct Case {
    const char* what;
    std::optional<std::pair<std::string, std::string>> stored;  // personal login before
    std::string user;
    std::string password;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"typed login is stored", std::nullopt, " ghost@zwift.example ", "pw", true},
      {"typed login replaces a stored one", std::make_pair("old@zwift.example", "old"),
       "ghost@zwift.example", "pw", true},
      {"no password: same stored user", std::make_pair("ghost@zwift.example", "pw"),
       " ghost@zwift.example", "", true},
      {"no password: other stored user", std::make_pair("other@zwift.example", "pw"),
       "ghost@zwift.example", "", false},
      {"no password: stored password empty", std::make_pair("ghost@zwift.example", ""),
       "ghost@zwift.example", "", false},
      {"no password: nothing stored", std::nullopt, "ghost@zwift.example", "", false},
      {"password with a blank user and nothing stored", std::nullopt, "  ", "pw", false},
      {"letter case of the user counts", std::make_pair("ghost@zwift.example", "pw"),
       "Ghost@zwift.example", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Removes the login left by the previous row. The error_code form is used because the file is
    // missing in the first row, which must not throw.
    fs::remove(home_.settings_folder() / ("ghost-" + settings::profile_key(kUser) + ".bin"), ec);
    // Stored without dim_inactive while the profile handed to save has it, so the checks can tell
    // which of the two was written.
    settings::save_profile(kUser, ordered_json{{"target", 5}, {"ghost_mode", "shared"}});
    if (c.stored) settings::store_ghost(kUser, "personal", c.stored->first, c.stored->second);
    GhostForm form;
    form.mode = "personal";
    form.user = c.user;
    form.password = c.password;
    const ordered_json profile{{"target", 5}, {"dim_inactive", false}, {"ghost_mode", "shared"}};
    const auto saved = form.save(kUser, profile, "1234567");
    EXPECT_EQ(saved.has_value(), c.saved);
    if (c.saved) {
      // The result is the given profile with two keys replaced: the target becomes a number and
      // the mode is that of the form. Other keys are carried over.
      EXPECT_EQ(*saved, (ordered_json{{"target", 1234567},
                                      {"dim_inactive", false},
                                      {"ghost_mode", "personal"}}));
      EXPECT_EQ(settings::read_profile(kUser), *saved);
      EXPECT_EQ(form.password, "");
      // Element 0 of the stored login is the user name, saved without the spaces around it.
      EXPECT_EQ(settings::read_ghost(kUser, "personal")[0], trimmed(c.user));
    } else {
      // A refused save must leave the stored profile exactly as it was, target included.
      EXPECT_EQ(settings::read_profile(kUser), (ordered_json{{"target", 5}, {"ghost_mode", "shared"}}));
      // The typed password stays, so the user can correct the user name without typing it again.
      EXPECT_EQ(form.password, c.password);
    }
  }
}

TEST_F(GhostTest, TargetIsStoredOnlyWhenItIsDigits) {
  // The target is not trimmed, so " 12" counts as invalid, and the long number has digits only but
  // does not fit in 64 bits.
  for (const std::string text : {"", "12a", " 12", "-5", "1.5", "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    GhostForm form;
    form.user = "ghost@zwift.example";
    form.password = "pw";
    const auto saved = form.save(kUser, ordered_json{{"target", 7}}, text);
    // A bad target does not stop the login from being saved; the old target, 7, simply stays.
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["target"], 7);
  }
  // Leading zeros are read as decimal, not as an octal number.
  EXPECT_EQ(target_number("0042"), 42u);
  EXPECT_FALSE(target_number("٤٢"));  // other scripts' digits are not taken
}

// --------------------------------------------------------- recordings folder

TEST_F(GhostTest, RecordingFolderCases) {
  // A folder name outside ASCII, to show that the path survives the way to UTF-8 text and into the
  // JSON file.
  const fs::path good = home_.root() / fs::path(u8"Inspelningar åäö");
  fs::create_directories(good);
  common::write_new_file(home_.root() / "a-file", "x");
  const ordered_json profile{{"target", 1}, {"recording_folder", "/old"}};
  // Stored first, so each refusal can be checked against a profile that already has a folder.
  settings::save_profile(kUser, profile);
  struct Case {
    const char* what;
    fs::path chosen;
  };
  std::vector<Case> refused = {
      {"relative", fs::path("relative")},
      {"missing", home_.root() / "missing"},
      {"a file", home_.root() / "a-file"},
  };
#ifndef _WIN32
  // Not writable even for the superuser. (Windows folders have access rules
  // instead of modes; their refusal is the same failed write probe.)
  refused.push_back({"no write access", fs::path("/proc")});
  // The superuser is not held back by mode bits, so this case would wrongly be accepted there.
  if (::geteuid() != 0) {
    const fs::path locked = home_.root() / "locked";
    fs::create_directories(locked);
    // Read and enter without write: the folder can be listed, but the probe file cannot be made.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    refused.push_back({"read-only folder", locked});
  }
#endif
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(store_recording_folder(kUser, profile, c.chosen));
    EXPECT_EQ(settings::read_profile(kUser), profile);
  }
  const auto stored = store_recording_folder(kUser, profile, good);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["recording_folder"], utf8_text(good));
  EXPECT_EQ(settings::read_profile(kUser), *stored);
  EXPECT_NE(settings_text().find("Inspelningar åäö"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(good));  // the probe is gone
}

TEST_F(GhostTest, RecordingFolderFailsWhenTheProfileCannotBeStored) {
  fs::create_directories(home_.settings_folder());
  // Settings that cannot be parsed, so the profile cannot be added to them.
  std::ofstream(home_.settings_folder() / "settings.json") << "{not json";
  // The folder itself is absolute and writable, so the failure can only come from storing the
  // profile.
  EXPECT_FALSE(store_recording_folder(kUser, ordered_json::object(), home_.root()));
}

// -------------------------------------------------------------- Zwift dialog

// A system whose installation roots and process list are fixed and which
// only counts starts.
class FakeZwiftSystem : public ZwiftSystem {
 public:
  std::optional<fs::path> environment_folder(const char* name) override {
    // Answers for a single variable name, and just when a test has set the folder, so finding a
    // launcher is under the test's control.
    if (std::string(name) == "ProgramFiles" && program_files) return *program_files;
    return std::nullopt;
  }
  std::vector<std::string> running_process_names() override {
    // Lets a test see what happens when it is unknown whether the game is running.
    if (list_fails) throw ProcessError("tasklist ended with exit status 1");
    return names;
  }
  void start_program(const fs::path& program, const fs::path& folder) override {
    started.push_back(program);
    // The program must be started from its own folder, which is checked on each start.
    EXPECT_EQ(folder, program.parent_path());
  }
  std::optional<fs::path> program_files;
  // An unrelated process is listed by default, so a check for "any process at all" would fail.
  std::vector<std::string> names{"explorer.exe"};
  bool list_fails = false;
  std::vector<fs::path> started;
};

class ZwiftFormTest : public FormsTest {
 protected:
  void SetUp() override {
    // Called first because the base class sets up the accounts and the saved address.
    FormsTest::SetUp();
    launcher_ = home_.root() / "pf" / "Zwift" / "ZwiftLauncher.exe";
    fs::create_directories(launcher_.parent_path());
    common::write_new_file(launcher_, "MZ");
    // The capital extension tests that the check for .exe ignores letter case.
    common::write_new_file(launcher_.parent_path() / "Upper.EXE", "MZ");
    // A folder with the right extension, so a check on the name alone is not enough.
    fs::create_directories(launcher_.parent_path() / "Folder.exe");
  }
  fs::path launcher_;
};

TEST_F(ZwiftFormTest, OpensWithTheStoredValuesOrTheFoundLauncher) {
  FakeZwiftSystem system;
  // With nothing stored, starting is on by default, and without a launcher to find the path stays
  // empty.
  ZwiftForm form = ZwiftForm::load(system);
  EXPECT_TRUE(form.launch);
  EXPECT_EQ(form.path, "");
  system.program_files = home_.root() / "pf";
  form = ZwiftForm::load(system);
  EXPECT_EQ(form.path, utf8_text(launcher_));
  ordered_json document = settings::read_settings();
  document["launch_zwift"] = false;
  // A stored path is shown as it is, though no such file exists here; checking is left to save.
  document["zwift_executable"] = "C:\\Zwift\\Mine.exe";
  settings::save_settings(document);
  form = ZwiftForm::load(system);
  EXPECT_FALSE(form.launch);
  EXPECT_EQ(form.path, "C:\\Zwift\\Mine.exe");
  // An empty path counts as not set, so the launcher is searched for again.
  document["zwift_executable"] = "";
  settings::save_settings(document);
  EXPECT_EQ(ZwiftForm::load(system).path, utf8_text(launcher_));
}

// An empty path is allowed when the flag is clear, but a path that is given must be an absolute
// one to an existing .exe file, whatever the flag says.
TEST_F(ZwiftFormTest, SaveChecksThePath) {
  const fs::path folder = launcher_.parent_path();
  struct Case {
    const char* what;
    bool launch;
    std::string path;
    ZwiftForm::Save result;
  };
  const std::vector<Case> cases = {
      {"flag with a launcher", true, " " + utf8_text(launcher_) + " ", ZwiftForm::Save::saved},
      {".EXE accepted", true, utf8_text(folder / "Upper.EXE"), ZwiftForm::Save::saved},
      {"flag clear, empty", false, "  ", ZwiftForm::Save::saved},
      {"flag clear, launcher", false, utf8_text(launcher_), ZwiftForm::Save::saved},
      {"flag with empty field", true, "", ZwiftForm::Save::path_refused},
      {"relative", true, "Zwift/ZwiftLauncher.exe", ZwiftForm::Save::path_refused},
      {"folder", true, utf8_text(folder / "Folder.exe"), ZwiftForm::Save::path_refused},
      {"missing", true, utf8_text(folder / "Missing.exe"), ZwiftForm::Save::path_refused},
      {"flag clear, missing", false, utf8_text(folder / "Missing.exe"),
       ZwiftForm::Save::path_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json before = settings::read_settings();
    // Built directly from the flag and the text, without load, so stored values cannot influence
    // the case.
    ZwiftForm form{c.launch, c.path};
    EXPECT_EQ(form.save(), c.result);
    ordered_json after = settings::read_settings();
    if (c.result == ZwiftForm::Save::saved) {
      EXPECT_EQ(after["launch_zwift"], c.launch);
      EXPECT_EQ(after["zwift_executable"], trimmed(c.path));
      // Saving must keep the settings that do not belong to this dialog.
      EXPECT_EQ(after["account_api"], service_.base_url());
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(ZwiftFormTest, SaveReportsASettingsFileThatCannotBeWritten) {
  fs::remove(home_.settings_folder() / "settings.json");
  // A folder with something in it takes the file's place, so the settings can be neither read nor
  // replaced.
  fs::create_directories(home_.settings_folder() / "settings.json" / "x");
  EXPECT_EQ((ZwiftForm{false, ""}.save()), ZwiftForm::Save::not_saved);
}

// ------------------------------------------------- account switch, Zwift start

TEST_F(ZwiftFormTest, ZwiftIsConsideredOnlyOncePerRun) {
  FakeZwiftSystem system;
  system.program_files = home_.root() / "pf";
  // Owned by the caller and passed by reference: it is the memory that keeps a run from starting
  // the program twice.
  bool checked = false;
  EXPECT_EQ(maybe_start_zwift(checked, system), ZwiftStart::started);
  EXPECT_TRUE(checked);
  EXPECT_THAT(system.started, ElementsAre(launcher_));
  // Nothing has changed in the system, so the flag alone must stop the second start.
  EXPECT_EQ(maybe_start_zwift(checked, system), ZwiftStart::already_considered);
  EXPECT_EQ(system.started.size(), 1u);
}

// The flag and the running game are settled before a start is tried. When the process list cannot
// be read, nothing is started, since a second copy could be the result.
TEST_F(ZwiftFormTest, ZwiftStartCases) {
  struct Case {
    const char* what;
    // An unset value means that the key is absent from the file, which differs from false: absent
    // counts as on.
    std::optional<ordered_json> launch;
    std::optional<std::string> executable;
    std::vector<std::string> running;
    bool list_fails;
    ZwiftStart result;
    bool starts;
  };
  const std::string upper = utf8_text(launcher_.parent_path() / "Upper.EXE");
  const std::vector<Case> cases = {
      {"absent flag: on, found launcher", std::nullopt, std::nullopt, {}, false,
       ZwiftStart::started, true},
      {"stored launcher", true, upper, {}, false, ZwiftStart::started, true},
      {"off", false, upper, {}, false, ZwiftStart::disabled, false},
      {"game running", true, "", {"ZWIFTAPP.exe"}, false, ZwiftStart::running, false},
      {"missing launcher", true, "/nowhere/ZwiftLauncher.exe", {}, false, ZwiftStart::failed,
       false},
      {"process list fails", true, upper, {}, true, ZwiftStart::failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json document = settings::read_settings();
    // Removes what the previous row stored, so that unset values really are absent.
    document.erase("launch_zwift");
    document.erase("zwift_executable");
    if (c.launch) document["launch_zwift"] = *c.launch;
    if (c.executable) document["zwift_executable"] = *c.executable;
    settings::save_settings(document);
    FakeZwiftSystem system;
    system.program_files = home_.root() / "pf";
    // Added after the default process, so the search has to look past the first name.
    // "ZWIFTAPP.exe" shows that letter case is ignored.
    system.names.insert(system.names.end(), c.running.begin(), c.running.end());
    system.list_fails = c.list_fails;
    bool checked = false;
    EXPECT_EQ(maybe_start_zwift(checked, system), c.result);
    // Set whatever the outcome, so a failed or disabled start is not tried again in the same run.
    EXPECT_TRUE(checked);
    EXPECT_EQ(system.started.size(), c.starts ? 1u : 0u);
  }
}

// Goes through the defaults and fallbacks applied when an account is activated. account_ready is
// true when the login of the chosen mode has both a user name and a password.
TEST_F(GhostTest, LoadAccountReadsProfileAndGhostLogin) {
  settings::save_profile(kUser, ordered_json{{"target", 4242},
                                             {"recording_folder", "relative/folder"},
                                             {"dim_inactive", false},
                                             {"ghost_mode", "personal"}});
  const fs::path fallback = home_.root() / "Documents" / "Vantor" / "Inspelningar";
  // Typed with spaces and capitals; the profile stored under the normalised address must be found.
  ActivatedAccount account = load_account("  ANNA@example.com ", fallback);
  EXPECT_EQ(account.email, kUser);
  EXPECT_EQ(account.target, "4242");
  // A relative recording folder is not used, as it would depend on where the program was started;
  // the fallback takes its place.
  EXPECT_EQ(account.store, fallback);
  EXPECT_FALSE(account.dim_inactive);
  EXPECT_EQ(account.name, default_recording_name(std::chrono::system_clock::now()));
  // The mode is personal, but no login has been stored for it yet.
  EXPECT_FALSE(account.account_ready);

  settings::store_ghost(kUser, "personal", "ghost@zwift.example", "pw");
  const fs::path chosen = home_.root() / fs::path(u8"Lopp åäö ✓");  // absolute on every system
  settings::save_profile(kUser, ordered_json{{"recording_folder", utf8_text(chosen)},
                                             {"ghost_mode", "personal"}});
  account = load_account(kUser, fallback);
  // A profile without a target gives an empty text, not "0".
  EXPECT_EQ(account.target, "");
  EXPECT_EQ(account.store, chosen);
  // The key is missing from this profile, and the default is on.
  EXPECT_TRUE(account.dim_inactive);
  EXPECT_TRUE(account.account_ready);

  // A login with an empty password, or another mode with nothing stored.
  settings::store_ghost(kUser, "personal", "ghost@zwift.example", "");
  EXPECT_FALSE(load_account(kUser, fallback).account_ready);
  settings::save_profile(kUser, ordered_json::object());
  // An empty profile means the shared mode, so the personal login stored above does not count.
  EXPECT_FALSE(load_account(kUser, fallback).account_ready);
  settings::store_ghost(kUser, "shared", "shared@zwift.example", "pw");
  // The profile is unchanged; storing the shared login is enough to make the account ready.
  EXPECT_TRUE(load_account(kUser, fallback).account_ready);

  // A blank address cannot name a profile and is reported as an exception, not as an empty
  // account.
  EXPECT_THROW(load_account("  ", fallback), common::ValidationError);
}

}  // namespace
}  // namespace vantor::app
