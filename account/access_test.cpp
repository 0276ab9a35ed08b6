#include "account/access.h"

#include "account/access_error.h"
#include "account/access_testing.h"
#include "account/testing/fake_account_service.h"
#include "account/testing/test_home.h"
#include "common/files.h"
#include "settings/crypt.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantor::account {
namespace {

using Fake = testing::FakeAccountService;
using Json = nlohmann::ordered_json;

// Runs `action` and checks that it fails with AccessError `code` and that
// code's fixed message.
void expect_access_error(const std::function<void()>& action, const std::string& code) {
  try {
    action();
    ADD_FAILURE() << "expected AccessError " << code;
  } catch (const AccessError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_STREQ(error.what(), AccessError::message_for(code));
  }
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  Fake fake;
  return fake.port();
}

TEST(AccessErrorTest, EveryCodeCarriesItsFixedMessage) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"login_failed", "Kontrollera Vantor-inloggningen och att mejladressen är verifierad."},
      {"authentication_required", "Logga in på Vantor igen."},
      {"rate_limited", "För många försök. Vänta 15 minuter innan du försöker igen."},
      {"network", "Kontoservern kunde inte nås. Försök igen; pågående inspelning påverkas inte."},
      {"configuration",
       "Kontoserverns adress saknas eller är fel. Produktionsservern är ännu inte aktiverad."},
      {"protocol", "Kontoservern gav ett oväntat svar."},
      {"local_busy", "Insamlaren används redan på denna dator."},
      {"account_mismatch",
       "Den sparade inloggningen hör till en annan kontoserver. Logga in med kontot som den "
       "sparade inloggningen tillhör."},
      {"storage", "Kontoinformationen kunde inte skyddas eller läsas."},
      {"account_exists", "Det lokala biblioteket har redan ett konto. Logga in med det."},
      {"invalid_account", "Ange en giltig mejladress och ett lösenord på minst 8 tecken."},
  };
  for (const auto& [code, message] : table) {
    AccessError error(code);
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(std::string(error.what()), message) << code;
  }
}

TEST(AccessErrorTest, UnlistedCodeBecomesProtocol) {
  for (const char* code : {"teapot", "", "Login_Failed", "protocol "}) {
    AccessError error(code);
    EXPECT_EQ(error.code(), "protocol") << code;
    EXPECT_STREQ(error.what(), "Kontoservern gav ett oväntat svar.");
  }
}

TEST(BaseUrlTest, ValidationTable) {
  struct Case {
    std::string input;
    std::optional<std::string> accepted;  // nullopt: configuration error
  };
  const std::vector<Case> cases = {
      {"https://api.vantor.test/api/recorder/v1", "https://api.vantor.test/api/recorder/v1"},
      {"https://api.vantor.test/api/recorder/v1///", "https://api.vantor.test/api/recorder/v1"},
      {"https://api.vantor.test:8443/api/recorder/v1",
       "https://api.vantor.test:8443/api/recorder/v1"},
      {"http://127.0.0.1:8080/api/recorder/v1/", "http://127.0.0.1:8080/api/recorder/v1"},
      {"http://127.0.0.1/api/recorder/v1", "http://127.0.0.1/api/recorder/v1"},
      {"https://[::1]:8443/api/recorder/v1", "https://[::1]:8443/api/recorder/v1"},
      {"HTTPS://api.vantor.test/api/recorder/v1", "HTTPS://api.vantor.test/api/recorder/v1"},
      // Path below, above or beside the recorder API.
      {"https://api.vantor.test/api/recorder/v1/races", std::nullopt},
      {"https://api.vantor.test/api/recorder", std::nullopt},
      {"https://api.vantor.test/api/recorder/v2", std::nullopt},
      {"https://api.vantor.test", std::nullopt},
      // User information.
      {"https://user:secret@api.vantor.test/api/recorder/v1", std::nullopt},
      {"https://user@api.vantor.test/api/recorder/v1", std::nullopt},
      {"https://@api.vantor.test/api/recorder/v1", std::nullopt},
      // Query and fragment, also empty ones.
      {"https://api.vantor.test/api/recorder/v1?x=1", std::nullopt},
      {"https://api.vantor.test/api/recorder/v1?", std::nullopt},
      {"https://api.vantor.test/api/recorder/v1#top", std::nullopt},
      // http only for exactly 127.0.0.1.
      {"http://localhost:8080/api/recorder/v1", std::nullopt},
      {"http://api.vantor.test/api/recorder/v1", std::nullopt},
      {"http://127.0.0.2/api/recorder/v1", std::nullopt},
      {"http://[::1]/api/recorder/v1", std::nullopt},
      // Other schemes, no host, malformed.
      {"ftp://api.vantor.test/api/recorder/v1", std::nullopt},
      {"file:///api/recorder/v1", std::nullopt},
      {"https:///api/recorder/v1", std::nullopt},
      {"https://:443/api/recorder/v1", std::nullopt},
      {"api.vantor.test/api/recorder/v1", std::nullopt},
      {"", std::nullopt},
      {"https://api.vantor.test:99999/api/recorder/v1", std::nullopt},
      {"https://api.vantor.test:/api/recorder/v1", std::nullopt},
      {"https://api vantor.test/api/recorder/v1", std::nullopt},
      {"https://api.vantor.test/api/recorder/v1\r\nX: y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.accepted) {
      EXPECT_EQ(validate_base(c.input), *c.accepted);
    } else {
      expect_access_error([&] { validate_base(c.input); }, "configuration");
    }
  }
}

TEST(BaseUrlTest, OriginIsTheBaseWithoutTheApiPath) {
  EXPECT_EQ(origin_of("https://api.vantor.test:8443/api/recorder/v1"),
            "https://api.vantor.test:8443");
  EXPECT_EQ(origin_of("http://127.0.0.1:5000/api/recorder/v1"), "http://127.0.0.1:5000");
}

class AccessTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
};

TEST_F(AccessTest, BaseComesFromArgumentThenEnvironmentThenSettingsThenLocalLibrary) {
  EXPECT_EQ(Access().base(), std::string(kLocalLibraryBase));
  EXPECT_TRUE(Access().is_local());

  settings::save_settings(Json{{"account_api", "https://settings.vantor.test/api/recorder/v1/"}});
  EXPECT_EQ(Access().base(), "https://settings.vantor.test/api/recorder/v1");

  home_.set("VANTOR_ACCOUNT_API", "https://env.vantor.test/api/recorder/v1");
  EXPECT_EQ(Access().base(), "https://env.vantor.test/api/recorder/v1");
  EXPECT_EQ(Access(std::string()).base(), "https://env.vantor.test/api/recorder/v1");

  EXPECT_EQ(Access("https://arg.vantor.test/api/recorder/v1").base(),
            "https://arg.vantor.test/api/recorder/v1");

  home_.set("VANTOR_ACCOUNT_API", "");  // empty counts as absent
  EXPECT_EQ(Access().base(), "https://settings.vantor.test/api/recorder/v1");
}

// The local library as the window provides it: the base URL of whichever
// service stands in for it at the moment.
class SwitchableLibrary : public LocalLibraryService {
 public:
  std::string base_url() override {
    ++calls;
    if (url.empty()) throw AccessError("network");
    return url;
  }
  std::string url;
  int calls = 0;
};

class LocalLibraryAccessTest : public AccessTest {
 protected:
  void SetUp() override { set_local_library(library_); }
  void TearDown() override { set_local_library(nullptr); }
  std::shared_ptr<SwitchableLibrary> library_ = std::make_shared<SwitchableLibrary>();
};

TEST_F(AccessTest, LocalLibraryWithoutItsServiceIsAConfigurationError) {
  const Access access;
  ASSERT_TRUE(access.is_local());
  expect_access_error([&] { (void)access.endpoint(); }, "configuration");
  expect_access_error([&] { access.login("a@b.test", "pw"); }, "configuration");
  EXPECT_FALSE(std::filesystem::exists(Access::state_path()));
}

TEST_F(LocalLibraryAccessTest, SignedInStaysSignedInWhenTheServiceComesBackOnAnotherPort) {
  Fake first;
  first.add_account("rider@example.test", "secret one");
  library_->url = first.base_url() + "/";
  const Access access;
  EXPECT_EQ(access.endpoint(), first.base_url());
  access.login("  Rider@Example.test ", "secret one");
  EXPECT_EQ(first.received().size(), 1u);
  EXPECT_EQ(access.read()["base"], std::string(kLocalLibraryBase));

  // The next run's service listens elsewhere: the state is still this library's.
  Fake second;
  library_->url = second.base_url();
  const Json state = Access().read();
  EXPECT_EQ(state["email"], "rider@example.test");
  EXPECT_TRUE(state.contains("session"));
  // A team server's client does not take the local library's state.
  expect_access_error([&] { Access(first.base_url()).read(); }, "account_mismatch");
}

TEST_F(LocalLibraryAccessTest, FirstAccountIsCreatedOnceThenSignInIsOrdinary) {
  Fake fake;
  library_->url = fake.base_url();
  const Access access;
  EXPECT_TRUE(access.library_is_empty());
  access.create_account("First@Example.test", "pass word");
  const Json state = access.read();
  EXPECT_EQ(state["email"], "first@example.test");
  ASSERT_TRUE(state["session"].is_string());
  EXPECT_TRUE(fake.session_live(state["session"].get<std::string>()));
  EXPECT_FALSE(access.library_is_empty());

  expect_access_error([&] { access.create_account("other@example.test", "x"); }, "account_exists");
  EXPECT_EQ(access.read()["email"], "first@example.test");
  access.login("first@example.test", "pass word");
  expect_access_error([&] { access.login("first@example.test", "wrong"); }, "login_failed");
}

TEST_F(LocalLibraryAccessTest, ServiceThatCannotStartIsANetworkErrorAndStoresNothing) {
  const Access access;
  expect_access_error([&] { access.login("a@b.test", "pw"); }, "network");
  expect_access_error([&] { (void)access.library_is_empty(); }, "network");
  EXPECT_FALSE(std::filesystem::exists(Access::state_path()));
  EXPECT_EQ(library_->calls, 2);
}

TEST_F(LocalLibraryAccessTest, LibraryCallsAreRefusedForATeamServerAndABadServiceUrl) {
  Fake fake;
  const Access team(fake.base_url());
  expect_access_error([&] { (void)team.library_is_empty(); }, "protocol");
  expect_access_error([&] { team.create_account("a@b.test", "pw"); }, "protocol");
  EXPECT_TRUE(fake.received().empty());
  // A service URL that is not a loopback base URL is refused.
  library_->url = "http://localhost:1/api/recorder/v1";
  expect_access_error([&] { (void)Access().endpoint(); }, "configuration");
}

TEST_F(AccessTest, InvalidBaseFromAnySourceIsAConfigurationError) {
  home_.set("VANTOR_ACCOUNT_API", "http://localhost/api/recorder/v1");
  expect_access_error([] { Access(); }, "configuration");
  home_.set("VANTOR_ACCOUNT_API", std::nullopt);
  settings::save_settings(Json{{"account_api", "https://x.test/api/recorder/v1?debug"}});
  expect_access_error([] { Access(); }, "configuration");
  settings::save_settings(Json{{"account_api", 5}});
  expect_access_error([] { Access(); }, "configuration");
}

TEST_F(AccessTest, UnreadableSettingsDocumentPassesItsErrorOn) {
  std::filesystem::create_directories(home_.settings_folder());
  common::write_new_file(home_.settings_folder() / "settings.json", "{not json");
  EXPECT_THROW(Access(), common::ParseError);
  // An explicit base never looks at the settings document.
  EXPECT_NO_THROW(Access("https://arg.vantor.test/api/recorder/v1"));
}

// --- The access state -------------------------------------------------------

constexpr const char* kBaseA = "https://a.vantor.test/api/recorder/v1";
constexpr const char* kBaseB = "https://b.vantor.test/api/recorder/v1";

TEST_F(AccessTest, MissingStateReadsAsEmpty) {
  EXPECT_EQ(Access(kBaseA).read(), Json::object());
  EXPECT_FALSE(std::filesystem::exists(home_.settings_folder())) << "a reader creates nothing";
}

TEST_F(AccessTest, WriteStoresProtectedStateWithBaseAndUnknownKeys) {
  Access access(kBaseA);
  Json state{{"email", "rider@example.com"}, {"session", "tok-secret-123"}, {"extra", {{"x", 1}}}};
  access.write(state);

  Json expected = state;
  expected["base"] = kBaseA;
  EXPECT_EQ(access.read(), expected);

  std::string stored = common::read_file(Access::state_path());
  EXPECT_EQ(stored.find("tok-secret-123"), std::string::npos) << "session stored in clear";
  EXPECT_EQ(settings::crypt(stored, settings::CryptDirection::Unprotect),
            R"({"email": "rider@example.com", "session": "tok-secret-123", "extra": {"x": 1}, )"
            R"("base": "https://a.vantor.test/api/recorder/v1"})");
#ifndef _WIN32  // Windows files have no mode bits: the profile folder's access rules apply
  struct stat st {};
  ASSERT_EQ(::stat(Access::state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_FALSE(std::filesystem::exists(home_.settings_folder() / "vantor-access.tmp"));
}

TEST_F(AccessTest, NonAsciiIsEscapedInTheStoredText) {
  Access access(kBaseA);
  access.write(Json{{"email", "åsa@example.com"}});
  std::string plain =
      settings::crypt(common::read_file(Access::state_path()), settings::CryptDirection::Unprotect);
  EXPECT_NE(plain.find(R"("\u00e5sa@example.com")"), std::string::npos) << plain;
  EXPECT_EQ(access.read()["email"], "åsa@example.com");
}

TEST_F(AccessTest, StateOfAnotherServerIsAMismatch) {
  Access(kBaseA).write(Json{{"email", "rider@example.com"}});
  expect_access_error([] { Access(kBaseB).read(); }, "account_mismatch");
  // A base that differs only by trailing slashes is the same server.
  EXPECT_NO_THROW(Access(std::string(kBaseA) + "/").read());
}

TEST_F(AccessTest, UnreadableStateIsAStorageError) {
  Access access(kBaseA);
  access.write(Json{{"email", "rider@example.com"}});
  const auto path = Access::state_path();
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"not protected", "plain text"},
      {"not JSON", settings::crypt("{email")},
      {"not an object", settings::crypt("[\"rider@example.com\"]")},
      {"bad UTF-8", settings::crypt("{\"email\": \"\xff\"}")},
  };
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    common::atomic_replace(path, bytes, 0600);
    expect_access_error([&] { access.read(); }, "storage");
  }
}

TEST_F(AccessTest, StateOfAnotherUserCannotBeRead) {
#ifdef _WIN32
  GTEST_SKIP() << "another user's key comes from a second Windows account (see "
                  "DataProtectionWindows.AnotherUsersBlobIsRefused); the key folder does not change it";
#endif
  Access access(kBaseA);
  access.write(Json{{"email", "rider@example.com"}, {"session", "tok"}});
  home_.set("VANTOR_DATA_KEY_DIR", (home_.root() / "keys-of-another-user").string());
  expect_access_error([&] { access.read(); }, "storage");
}

class ReplaceRefusals {
 public:
  // The next `refusals` replaces fail with `error`; then the real rename.
  ReplaceRefusals(int refusals, std::errc error) {
    refusals_ = refusals;
    error_ = error;
    calls_ = 0;
    old_ = testing::set_replace_function(&ReplaceRefusals::replace);
  }
  ~ReplaceRefusals() { testing::set_replace_function(old_); }
  static int calls() { return calls_; }

 private:
  static std::error_code replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    ++calls_;
    if (calls_ <= refusals_) return std::make_error_code(error_);
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
  }
  static inline int refusals_ = 0;
  static inline std::errc error_{};
  static inline int calls_ = 0;
  testing::ReplaceFunction old_;
};

TEST_F(AccessTest, ReplaceRefusedForPermissionIsTriedFiveTimes) {
  Access access(kBaseA);
  access.write(Json{{"email", "old@example.com"}});
  {
    ReplaceRefusals refusals(4, std::errc::permission_denied);
    access.write(Json{{"email", "new@example.com"}});
    EXPECT_EQ(ReplaceRefusals::calls(), 5);
  }
  EXPECT_EQ(access.read()["email"], "new@example.com");
  {
    ReplaceRefusals refusals(5, std::errc::operation_not_permitted);
    expect_access_error([&] { access.write(Json{{"email", "lost@example.com"}}); }, "storage");
    EXPECT_EQ(ReplaceRefusals::calls(), 5);
  }
  EXPECT_EQ(access.read()["email"], "new@example.com") << "the old state stays whole";
  EXPECT_FALSE(std::filesystem::exists(home_.settings_folder() / "vantor-access.tmp"));
}

TEST_F(AccessTest, OtherReplaceFailureIsNotRetried) {
  Access access(kBaseA);
  access.write(Json{{"email", "old@example.com"}});
  ReplaceRefusals refusals(5, std::errc::io_error);
  expect_access_error([&] { access.write(Json{{"email", "lost@example.com"}}); }, "storage");
  EXPECT_EQ(ReplaceRefusals::calls(), 1);
  EXPECT_EQ(access.read()["email"], "old@example.com");
}

TEST_F(AccessTest, LeftoverTemporaryFileIsReplaced) {
  std::filesystem::create_directories(home_.settings_folder());
  common::write_new_file(home_.settings_folder() / "vantor-access.tmp", "left from a crash");
  Access access(kBaseA);
  access.write(Json{{"email", "rider@example.com"}});
  EXPECT_EQ(access.read()["email"], "rider@example.com");
}

// --- The lock -----------------------------------------------------------------

TEST_F(AccessTest, SecondLockInTheSameProcessIsBusyUntilReleased) {
  Access access(kBaseA);
  {
    common::FileLock held = access.lock("account-state");
    expect_access_error([&] { (void)access.lock("account-state"); }, "local_busy");
    expect_access_error([&] { (void)Access(kBaseA).lock("account-state"); }, "local_busy");
    EXPECT_NO_THROW((void)access.lock("other")) << "locks of other names are independent";
  }
  EXPECT_NO_THROW((void)access.lock("account-state"));
  EXPECT_EQ(common::read_file(home_.settings_folder() / "account-state.lock"), "0");
}

TEST_F(AccessTest, LockHeldByAnotherProcessIsBusy) {
#ifdef _WIN32
  GTEST_SKIP() << "fork() only; on Windows FileLockWindows.CrossProcessLockIsContention holds the "
                  "lock from a second process";
#else
  Access access(kBaseA);
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 'n';
    try {
      common::FileLock held = access.lock("account-state");
      byte = 'y';
      (void)!::write(to_parent[1], &byte, 1);
      (void)!::read(to_child[0], &byte, 1);  // hold until the parent is done
    } catch (...) {
      (void)!::write(to_parent[1], &byte, 1);
    }
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  expect_access_error([&] { (void)access.lock("account-state"); }, "local_busy");
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NO_THROW((void)access.lock("account-state")) << "released when the holder ended";
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
#endif
}

// --- Calls of the recorder API -------------------------------------------------

class AccessServiceTest : public AccessTest {
 protected:
  AccessServiceTest() { fake_.add_account("rider@example.com", "hemligt-lösen"); }

  Access access() const { return Access(fake_.base_url(), std::chrono::milliseconds(3000)); }
  bool state_exists() const { return std::filesystem::exists(Access::state_path()); }

  Fake fake_;
};

TEST_F(AccessServiceTest, LoginStoresNormalisedEmailAndSession) {
  access().login("  Rider@Example.COM \t", "hemligt-lösen");

  Json state = access().read();
  EXPECT_EQ(state["email"], "rider@example.com");
  ASSERT_TRUE(state["session"].is_string());
  EXPECT_TRUE(fake_.session_live(state["session"]));
  EXPECT_EQ(state["base"], fake_.base_url());

  auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/api/recorder/v1/login");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(received[0].body,
            R"({"email": "rider@example.com", "password": "hemligt-l\u00f6sen"})");
}

TEST_F(AccessServiceTest, LoginKeepsUnknownKeysOfTheState) {
  access().write(Json{{"email", "old@example.com"}, {"theme", "dark"}});
  access().login("rider@example.com", "hemligt-lösen");
  Json state = access().read();
  EXPECT_EQ(state["theme"], "dark");
  EXPECT_EQ(state["email"], "rider@example.com");
}

TEST_F(AccessServiceTest, WrongPasswordFailsAndStoresNothing) {
  expect_access_error([&] { access().login("rider@example.com", "fel"); }, "login_failed");
  EXPECT_FALSE(state_exists());
}

TEST_F(AccessServiceTest, LoginFaultTable) {
  using F = Fake::Fault;
  const std::vector<std::pair<F, std::string>> table = {
      {F::WrongContentType, "protocol"},
      {F::Created, "protocol"},
      {F::MissingApiVersion, "protocol"},
      {F::WrongApiVersion, "protocol"},
      {F::RateLimited, "rate_limited"},
      {F::UnlistedError, "protocol"},
      // Only login_failed, authentication_required and rate_limited come from
      // the service; one of the client's own codes in a reply is unexpected.
      {F::ClientCode, "protocol"},
      {F::NonJsonError, "protocol"},
      // A server that cannot serve for the moment is worth trying again, as
      // one that cannot be reached.
      {F::Unavailable, "network"},
      {F::UnavailableNoBody, "network"},
      {F::BadGateway, "network"},
      {F::GatewayTimeout, "network"},
      {F::Redirect, "protocol"},
      {F::NonJsonBody, "protocol"},
      {F::LowerCaseBearer, "protocol"},
      {F::EmptyToken, "protocol"},
  };
  for (const auto& [fault, code] : table) {
    SCOPED_TRACE(static_cast<int>(fault));
    fake_.set_fault(Fake::Endpoint::Login, fault);
    try {
      access().login("rider@example.com", "hemligt-lösen");
      ADD_FAILURE() << "no error";
    } catch (const AccessError& error) {
      EXPECT_EQ(error.code(), code);
      EXPECT_EQ(std::string(error.what()).find("hemligt"), std::string::npos);
    }
    EXPECT_FALSE(state_exists()) << "nothing is stored";
  }
  EXPECT_EQ(fake_.count("/moved"), 0u) << "a redirect is never followed";
}

TEST_F(AccessServiceTest, ReplyIsReadUpTo16KiBPlusOne) {
  fake_.set_reply_size(Fake::Endpoint::Login, kReplyLimit);
  EXPECT_NO_THROW(access().login("rider@example.com", "hemligt-lösen"));
  fake_.set_reply_size(Fake::Endpoint::Login, kReplyLimit + 1);
  expect_access_error([&] { access().login("rider@example.com", "hemligt-lösen"); }, "protocol");
}

TEST_F(AccessServiceTest, ErrorReplyIsReadUpTo4KiB) {
  fake_.set_fault(Fake::Endpoint::Login, Fake::Fault::RateLimited);
  fake_.set_reply_size(Fake::Endpoint::Login, kErrorReplyLimit);
  expect_access_error([&] { access().login("rider@example.com", "x"); }, "rate_limited");
  fake_.set_reply_size(Fake::Endpoint::Login, kErrorReplyLimit + 1);
  expect_access_error([&] { access().login("rider@example.com", "x"); }, "protocol");
}

TEST_F(AccessServiceTest, RequestWithoutDataIsAGetWithoutBody) {
  expect_access_error([&] { access().request("status"); }, "protocol");
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/api/recorder/v1/status");
  EXPECT_EQ(received[0].body_size, 0u);
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
}

TEST_F(AccessServiceTest, SlowReplyRunsIntoTheTimeLimit) {
  fake_.set_fault(Fake::Endpoint::Login, Fake::Fault::SlowReply);
  Access quick(fake_.base_url(), std::chrono::milliseconds(200));
  expect_access_error([&] { quick.login("rider@example.com", "hemligt-lösen"); }, "network");
  EXPECT_FALSE(state_exists());
}

TEST_F(AccessServiceTest, UnreachableServiceIsANetworkError) {
  Access nowhere("http://127.0.0.1:" + std::to_string(closed_port()) + "/api/recorder/v1");
  expect_access_error([&] { nowhere.login("rider@example.com", "x"); }, "network");
}

TEST_F(AccessServiceTest, ProxiesOfTheEnvironmentAreIgnored) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    home_.set(name, dead_proxy);
  }
  home_.set("no_proxy", std::nullopt);
  home_.set("NO_PROXY", std::nullopt);
  EXPECT_NO_THROW(access().login("rider@example.com", "hemligt-lösen"));
}

TEST_F(AccessServiceTest, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  if (!Fake::tls_available()) {
    GTEST_SKIP() << "this build's test service cannot serve TLS (no OpenSSL on Windows)";
  }
  Fake tls(Fake::Transport::UntrustedTls);
  tls.add_account("rider@example.com", "hemligt-lösen");
  Access access(tls.base_url());
  expect_access_error([&] { access.login("rider@example.com", "hemligt-lösen"); }, "network");
  EXPECT_TRUE(tls.received().empty());
  EXPECT_FALSE(state_exists());
}

TEST_F(AccessServiceTest, LogoutSendsTheSessionAndRemovesIt) {
  access().login("rider@example.com", "hemligt-lösen");
  const std::string session = access().read()["session"];
  access().logout();

  Json state = access().read();
  EXPECT_EQ(state, (Json{{"email", "rider@example.com"}, {"base", fake_.base_url()}}));
  EXPECT_FALSE(fake_.session_live(session));
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].path, "/api/recorder/v1/logout");
  EXPECT_EQ(received[1].header("Authorization"), "Bearer " + session);
  EXPECT_EQ(received[1].header("Content-Type"), "application/json");
  EXPECT_EQ(received[1].body, "{}");
}

TEST_F(AccessServiceTest, LogoutWithoutStateCallsWithoutAuthorization) {
  expect_access_error([&] { access().logout(); }, "authentication_required");
  auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Authorization"), std::nullopt);
  EXPECT_FALSE(state_exists()) << "a failing sign-out writes nothing";
}

TEST_F(AccessServiceTest, FailingLogoutLeavesTheStateAsItWas) {
  access().login("rider@example.com", "hemligt-lösen");
  const std::string before = common::read_file(Access::state_path());
  fake_.set_fault(Fake::Endpoint::Logout, Fake::Fault::RateLimited);
  expect_access_error([&] { access().logout(); }, "rate_limited");
  EXPECT_EQ(common::read_file(Access::state_path()), before);
}

TEST_F(AccessServiceTest, StateOfAnotherServerStaysAMismatchAfterSignOut) {
  access().login("rider@example.com", "hemligt-lösen");
  access().logout();
  Access other(kBaseB);
  expect_access_error([&] { other.read(); }, "account_mismatch");
  expect_access_error([&] { other.login("rider@example.com", "x"); }, "account_mismatch");
}

TEST_F(AccessServiceTest, LoginAgainstAnotherServersStateSendsNothing) {
  Access(kBaseB).write(Json{{"email", "rider@example.com"}});
  expect_access_error([&] { access().login("rider@example.com", "hemligt-lösen"); },
                      "account_mismatch");
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(AccessServiceTest, SignInWhileAnotherHoldsTheLockFailsAtOnce) {
  common::FileLock held = access().lock("account-state");
  expect_access_error([&] { access().login("rider@example.com", "hemligt-lösen"); }, "local_busy");
  expect_access_error([&] { access().logout(); }, "local_busy");
  EXPECT_TRUE(fake_.received().empty());
}

}  // namespace
}  // namespace vantor::account
