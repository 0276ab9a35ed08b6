// The local account service against the recorder's own account client and
// upload, and its refusals of bad requests, sent by hand.
#include "service/account_service.h"

#include "account/access.h"
#include "account/access_error.h"
#include "account/testing/test_home.h"
#include "account/upload.h"
#include "capture/save.h"
#include "capture/test_captures.h"
#include "common/errors.h"
#include "common/files.h"
#include "recording/sqlite.h"
#include "service/sqlite_store.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>  // also what httplib.h uses; it starts Winsock
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using account::Access;
using account::AccessError;
using capture::testing::CaptureBuilder;
using capture::testing::TempDir;
using Json = nlohmann::json;

// The normalised form of the address, lower case without spaces, as the service is expected to
// report it. Several tests also spell this address and the password out inside raw JSON bodies, so
// a change here has to be made there too.
constexpr const char* kEmail = "rider@example.com";
constexpr const char* kPassword = "correct horse";

// A race with a target (42) and four riders around it, whose figures are
// easy to work out by hand: at the end (world time 2000 ms) the target rides
// 45 km/h (12.5 m/s) at 110 m; Anna is 50 m ahead, Bo 20 m behind, Cia 90 m
// behind, rider 10 (no profile) 200 m ahead.
std::string race_capture() {
  using J = CaptureBuilder::json;
  // Builds one rider's sample in the units the page checks rely on: world time in ms, power in
  // watts, speed in km/h and distance in metres. A speed of 36.0 is thus 10 m/s, and a distance of
  // 310 must show up on the page as 0,31 km.
  auto state = [](int id, int world, int power, double speed, double distance) {
    return J{{"athleteId", id}, {"worldTime", world}, {"power", power}, {"speed", speed},
             {"eventDistance", distance}};
  };
  CaptureBuilder b;
  b.start(42, 0.0);
  // Two details here are checked on the finished page. The target's name contains angle brackets,
  // so a page that printed names unescaped would be caught, and rider 10 is left out on purpose,
  // so the page has to call it by its id.
  b.add(J{{"kind", "profiles"},
          {"profiles", J::array({J{{"athleteId", 42}, {"name", "Pilot <Test>"}},
                                 J{{"athleteId", 7}, {"name", "Anna Ahead"}},
                                 J{{"athleteId", 8}, {"name", "Bo Behind"}},
                                 J{{"athleteId", 9}, {"name", "Cia Far"}}})}},
        0.5);
  // The first of two samples per rider. The target's power is 200 W here and 300 W in the next
  // one, which gives the 250 W average the page must show; changing either number breaks that
  // check.
  b.states(1.0, J::array({state(42, 1000, 200, 36.0, 100), state(7, 1000, 250, 36.0, 150),
                          state(8, 1000, 190, 36.0, 80), state(9, 1000, 150, 30.0, 10),
                          state(10, 1000, 300, 40.0, 300)}));
  // The last sample decides the finish table: 310, 160, 110, 90 and 20 m put the target third of
  // five. Its gaps follow from the same row: 160 - 110 = 50 m to Anna, 110 - 90 = 20 m to Bo, 110
  // - 20 = 90 m to Cia.
  b.states(2.0, J::array({state(42, 2000, 300, 45.0, 110), state(7, 2000, 250, 36.0, 160),
                          state(8, 2000, 190, 36.0, 90), state(9, 2000, 150, 30.0, 20),
                          state(10, 2000, 300, 40.0, 310)}));
  b.end(3.0, "user_stop");
  return b.text();
}


// Runs a real local service on a free port over a temporary data folder, with one account already
// added, and talks to it in two ways: through the recorder's own client (access_, upload) and by
// hand-made HTTP requests (client). Every start() within a test opens the same data folder, so
// accounts, sessions and races carry over from one service to the next.
class AccountServiceTest : public ::testing::Test {
 protected:
  // GoogleTest calls this before each test, so every test starts with one account and nobody
  // signed in. The account goes straight into the store instead of through create_account, and
  // with the smallest hash cost allowed, to keep the many sign-ins quick.
  void SetUp() override {
    start();
    service_->accounts().add_user(kEmail, kPassword, false, kMinimumHashIterations);
    // The base URL contains the port, which is a new free one whenever start() is called without a
    // port. A test that restarts the service must therefore build a new Access, or ask for the old
    // port, before it uses access_ again.
    access_ = std::make_unique<Access>(service_->base_url(), 5s);
  }

  void start(ServiceOptions options = {}) {
    // The old service has to be gone before the new one is constructed. It holds the lock on the
    // data folder, and perhaps the very port asked for, so constructing the new one first would
    // fail with "The data folder is in use by another account service".
    service_.reset();
    // Whatever folder the caller put in the options is overwritten, so a test can set limits and
    // lifetimes but always gets the fixture's own folder.
    options.data_dir = data_dir();
    service_ = std::make_unique<AccountService>(options);
  }

  fs::path data_dir() const { return temp_.path() / "service-data"; }

  // A package saved by the project's save pipeline from `capture_text`.
  fs::path save_package(const std::string& capture_text, const std::string& folder = "package") {
    // The capture text and the package folder share the name given, so a test that needs two
    // packages passes a second name and keeps both apart in the temporary folder.
    fs::path capture = temp_.write(folder + ".jsonl", capture_text);
    capture::save_capture(capture, temp_.path() / folder, "Testlopp");
    return temp_.path() / folder / capture::DEFAULT_PACKAGE_NAME;
  }

  // Sends a package through the recorder's upload code and blocks until its analysis is finished,
  // asking every 20 ms for at most 60 s. Returns the path of the race page, such as
  // "/races/race_<32 hex digits>/race.html". When a job is given, the wait for that race is
  // resumed instead; errors reach the test as exceptions.
  std::string upload(const fs::path& package, std::optional<account::UploadJob> job = std::nullopt) {
    account::UploadOptions options;
    options.access = access_.get();
    options.poll_interval = 20ms;
    options.timeout = 60s;
    options.job = std::move(job);
    // Keeps each job the service accepted. Tests read the race id from it, and they count the
    // entries to tell a package that was really sent from a wait that was only resumed.
    options.accepted = [this](const account::UploadJob& j) { accepted_.push_back(j); };
    return account::upload_saved(package, kEmail, cancel_, options);
  }

  // Gives an empty string when nobody is signed in, since value() falls back to its default for a
  // missing key.
  std::string session() const { return access_->read().value("session", ""); }

  // Each call makes a new client, and so a new connection, to the port of the service running at
  // that moment. That is why tests can go on using it after a restart, and why a refused request
  // cannot disturb the one after it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", service_->port());
    c.set_read_timeout(30, 0);
    return c;
  }

  // Races and uploads under way in the data folder.
  std::size_t stored_races() const {
    // Only folders are counted, since each race has a folder of its own. The iterator throws if
    // "races" does not exist, so this relies on the service having created its layout in the
    // constructor.
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data_dir() / "races")) n += e.is_directory() ? 1 : 0;
    return n;
  }
  bool incoming_empty() const { return fs::is_empty(data_dir() / "incoming"); }

  // The order of these members matters, because they are destroyed in reverse: the service stops
  // its threads and lets go of its files before temp_, which holds its data folder, is destroyed.
  // Moving service_ above temp_ would take the folder away from under a running service.
  account::testing::TestHome home_;
  TempDir temp_;
  std::unique_ptr<AccountService> service_;
  std::unique_ptr<Access> access_;
  account::CancelFlag cancel_;
  std::vector<account::UploadJob> accepted_;
};

TEST_F(AccountServiceTest, SignsInAndOutThroughTheAccountClient) {
  // Spaces and capitals are there on purpose: the address must be normalised to kEmail before it
  // is looked up, and the next check reads the normalised form back.
  access_->login("  Rider@Example.com ", kPassword);
  auto state = access_->read();
  EXPECT_EQ(state["email"], kEmail);
  const std::string token = state["session"];
  // A token of 256 bits written in hexadecimal takes 256 / 4 = 64 characters.
  EXPECT_EQ(token.size(), 64u);

  // Asking for a race that does not exist is the cheapest probe of a session, and many tests below
  // use it: 404 means the token was accepted and the race looked up, 401 means the request stopped
  // at the token.
  auto ok = client().Get("/api/races/race_0123456789abcdef", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);  // signed in: the race is unknown, not the session

  access_->logout();
  EXPECT_FALSE(access_->read().contains("session"));
  // The signed-out token opens nothing any more.
  auto after = client().Get("/api/races/race_0123456789abcdef", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(Json::parse(after->body)["error"], "authentication_required");
  // Signing out again, without a session, is refused by the service.
  try {
    access_->logout();
    // FAIL() returns from the test instead of throwing, so the catch below cannot swallow it; the
    // catch sees only what the client throws.
    FAIL() << "a sign-out without a session was accepted";
  } catch (const AccessError& e) {
    EXPECT_EQ(e.code(), "authentication_required");
  }
}

TEST_F(AccountServiceTest, ASessionSurvivesARestart) {
  access_->login(kEmail, kPassword);
  // The token is read before the restart and sent unchanged after it, so a 404 below can only come
  // from a session the new service found in its store.
  const httplib::Headers auth{{"Authorization", "Bearer " + session()}};
  ServiceOptions same_port;
  // Keeping the port keeps base_url the same, so access_ stays valid and the upload further down
  // works without a new sign-in.
  same_port.port = service_->port();
  start(same_port);
  auto res = client().Get("/api/races/race_0123456789abcdef", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // still signed in after the restart
  // A race uploaded before the restart is found with the same session.
  const std::string page = upload(save_package(race_capture()));
  start(same_port);
  EXPECT_EQ(client().Get(page)->status, 200);
  // The status is asked of a second restarted service, which did not analyse the race itself. The
  // answer "complete" must therefore come from the store. at(0) throws if the upload was never
  // accepted, where [0] would read past the end.
  auto status = client().Get("/api/races/" + accepted_.at(0).id, auth);
  ASSERT_TRUE(status);
  EXPECT_EQ(Json::parse(status->body)["status"], "complete");
}

// The first sign-in to an empty local library creates its account; after
// that only ordinary sign-ins.
TEST(LocalLibrary, TheFirstAccountIsCreatedOnlyWhileThereIsNone) {
  // The shared fixture cannot be used here, since it adds an account before the test begins and
  // the library would no longer be empty.
  account::testing::TestHome home;
  TempDir temp;
  ServiceOptions options;
  options.data_dir = temp.path();
  AccountService service(options);
  httplib::Client c("127.0.0.1", service.port());
  auto count = [&] {
    auto res = c.Get("/api/recorder/v1/library");
    EXPECT_EQ(res->status, 200);
    return Json::parse(res->body);
  };
  // The whole object is compared, so a field added to the library reply breaks this check even if
  // both present values are right.
  EXPECT_EQ(count(), Json::parse(R"({"api_version": 1, "accounts": 0})"));

  auto create = [&](const std::string& email, const std::string& password) {
    return c.Post("/api/recorder/v1/create_account", Json{{"email", email}, {"password", password}}.dump(),
                  "application/json");
  };
  // Only the address is wrong here, and only the password in the next call, so each 400 has a
  // single possible cause.
  auto bad = create("no-address", "long enough");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(Json::parse(bad->body)["error"], "invalid_account");
  EXPECT_EQ(Json::parse(bad->body)["message"], "Invalid e-mail address");
  auto short_password = create("first@example.com", "short");
  EXPECT_EQ(short_password->status, 400);
  // Refused attempts must not use up the one chance to create an account: the count is still 0,
  // and the valid request that follows still succeeds.
  EXPECT_EQ(count()["accounts"], 0);

  auto made = create(" First@Example.com", "first password");
  ASSERT_EQ(made->status, 200);
  Json reply = Json::parse(made->body);
  EXPECT_EQ(reply["api_version"], 1);
  EXPECT_EQ(reply["token_type"], "Bearer");
  // Creating the account signs it in at once: the reply carries a token of the same kind as an
  // ordinary sign-in, and the probe below uses it without another login.
  const std::string token = reply["access_token"];
  auto signed_in = c.Get("/api/races/race_0123456789abcdef", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(signed_in->status, 404);  // the token is a session of the new account
  EXPECT_EQ(count()["accounts"], 1);

  // Address and password are both acceptable this time, and the address differs from the first
  // one. The 409 thus depends on the library having an account at all, not on a duplicate address.
  auto second = create("second@example.com", "second password");
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(Json::parse(second->body)["error"], "account_exists");
  EXPECT_EQ(count()["accounts"], 1);

  // And the account signs in as any other, through the recorder's client.
  Access access(service.base_url(), 5s);
  EXPECT_NO_THROW(access.login("first@example.com", "first password"));
}

TEST(LocalLibrary, TwoFirstSignInsAtOnceMakeOneAccount) {
  TempDir temp;
  ServiceOptions options;
  options.data_dir = temp.path();
  AccountService service(options);
  // One slot per thread, written by that thread alone and read only after all have been joined, so
  // no lock is needed. A request without a reply stores -1, which counts neither as 200 nor as 409
  // and so fails the totals.
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The loop variable is captured by value, since it changes while the threads run; the rest may
    // be captured by reference because the joins below come before any of it goes out of scope.
    // Each thread sends another address, so exactly one 200 shows that the check for an empty
    // library and the insertion act as one step.
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", service.port());
      c.set_read_timeout(60, 0);
      auto res = c.Post("/api/recorder/v1/create_account",
                        Json{{"email", "r" + std::to_string(i) + "@example.com"}, {"password", "long enough"}}.dump(),
                        "application/json");
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
  EXPECT_EQ(service.store().account_count(), 1);
}

TEST_F(AccountServiceTest, EachSignInGetsItsOwnToken) {
  access_->login(kEmail, kPassword);
  const std::string first = session();
  access_->login(kEmail, kPassword);
  EXPECT_NE(session(), first);
}

TEST_F(AccountServiceTest, WrongPasswordOrUnknownAddressFailsTheSignIn) {
  // The three cases are a known address with a wrong password, an unknown address and an empty
  // password. All must give the same code and the same text, so the reply does not tell whether an
  // address has an account.
  for (auto [email, password] : {std::pair{kEmail, "wrong horse"}, std::pair{"nobody@example.com", kPassword},
                                 std::pair{kEmail, ""}}) {
    SCOPED_TRACE(std::string(email) + " / " + password);
    try {
      access_->login(email, password);
      ADD_FAILURE() << "signed in";
    } catch (const AccessError& e) {
      EXPECT_EQ(e.code(), "login_failed");
      EXPECT_STREQ(e.what(), "Kontrollera Vantor-inloggningen och att mejladressen är verifierad.");
    }
  }
  EXPECT_FALSE(access_->read().contains("session"));
}

TEST_F(AccountServiceTest, RepeatedFailedSignInsAreRateLimited) {
  ServiceOptions options;
  options.failed_logins_allowed = 3;
  start(options);
  // The restart in this test asked for no fixed port, so the client built in SetUp still points at
  // the old one. The account itself is still there, as the data folder is the same.
  access_ = std::make_unique<Access>(service_->base_url(), 5s);
  // With a limit of 3, the first three failures are still answered login_failed; it is the fourth
  // attempt that meets the limit. Answering rate_limited already at the third would fail this
  // loop.
  for (int i = 0; i < 3; ++i) {
    try {
      access_->login(kEmail, "wrong horse");
      FAIL();
    } catch (const AccessError& e) {
      EXPECT_EQ(e.code(), "login_failed");
    }
  }
  // Now even the right password waits for the window to pass.
  try {
    access_->login(kEmail, kPassword);
    FAIL() << "signed in despite the limit";
  } catch (const AccessError& e) {
    EXPECT_EQ(e.code(), "rate_limited");
    EXPECT_STREQ(e.what(), "För många försök. Vänta 15 minuter innan du försöker igen.");
  }
  // Another address is not held up.
  service_->accounts().add_user("other@example.com", kPassword, false, kMinimumHashIterations);
  // The same client address has only a few failures behind it, far below the default of 30 per
  // address, so nothing but the limit on the first account was in force.
  EXPECT_NO_THROW(access_->login("other@example.com", kPassword));
}

// A burst of wrong passwords gets 429 in its JSON form; the right password
// works again once the window has passed. Many addresses tried from one
// client address stop that client too.
TEST_F(AccountServiceTest, SignInLimitsPerAccountAndPerAddressPassWithTheirWindow) {
  ServiceOptions options;
  // The two limits differ so that each can be reached alone. Three failures on one account stop
  // that account while the address stands at 3 of 5; later, five failures spread over five
  // accounts stop the address while each account stands at 1 of 3.
  options.failed_logins_allowed = 3;
  options.failed_logins_per_address = 5;
  options.login_window = 2s;
  start(options);
  auto sign_in = [&](const std::string& email, const std::string& password) {
    auto res = client().Post("/api/recorder/v1/login", Json{{"email", email}, {"password", password}}.dump(),
                             "application/json");
    EXPECT_TRUE(res);
    return std::make_pair(res->status, Json::parse(res->body));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sign_in(kEmail, "wrong horse").first, 401);
  auto limited = sign_in(kEmail, kPassword);
  EXPECT_EQ(limited.first, 429);
  EXPECT_EQ(limited.second["error"], "rate_limited");
  EXPECT_TRUE(limited.second["message"].is_string());
  // Sleeps slightly longer than the 2 s window, so that the failures have expired for the account
  // and for the address alike. If the three old ones still counted for the address, the loop below
  // would reach 3 + 2 = 5 after two tries and its third would get 429 instead of 401.
  std::this_thread::sleep_for(2100ms);  // the window passes
  EXPECT_EQ(sign_in(kEmail, kPassword).first, 200);

  // Five unknown addresses from this client: its sixth try is refused
  // whatever the address, until the window has passed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in("guess" + std::to_string(i) + "@example.com", "x").first, 401);
  // This account has no recent failures and the password is right, so only the limit per address
  // can refuse it. The five tries and this one must all fall within one 2 s window for that to
  // hold.
  EXPECT_EQ(sign_in(kEmail, kPassword).first, 429);
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(sign_in(kEmail, kPassword).first, 200);
}

// Behind a reverse proxy every request comes from the proxy: the limit per
// address counts the client address it forwards, and only from it.
TEST_F(AccountServiceTest, TheLimitPerAddressCountsTheAddressATrustedProxyForwards) {
  ServiceOptions options;
  options.failed_logins_per_address = 2;
  options.trusted_proxy = "127.0.0.1";
  start(options);
  auto sign_in = [&](const std::string& forwarded, const std::string& email) {
    auto res = client().Post("/api/recorder/v1/login", {{"X-Forwarded-For", forwarded}},
                             Json{{"email", email}, {"password", "wrong horse"}}.dump(), "application/json");
    return res ? res->status : -1;
  };
  EXPECT_EQ(sign_in("203.0.113.7, 10.0.0.1", "a@example.com"), 401);
  EXPECT_EQ(sign_in("10.0.0.1", "b@example.com"), 401);
  EXPECT_EQ(sign_in("10.0.0.1", "c@example.com"), 429);
  // Another client behind the same proxy is not held up, whatever it
  // claims further left in the header.
  EXPECT_EQ(sign_in("10.0.0.1, 10.0.0.2", "d@example.com"), 401);
}

TEST_F(AccountServiceTest, AnExpiredSessionIsRefused) {
  ServiceOptions options;
  // Long enough for the first probe to find the session alive, short enough to wait out. The same
  // header is sent before and after the sleep of 1.1 s, so age is the only thing that changes.
  options.session_lifetime = 1s;
  start(options);
  access_ = std::make_unique<Access>(service_->base_url(), 5s);
  access_->login(kEmail, kPassword);
  const httplib::Headers auth{{"Authorization", "Bearer " + session()}};
  EXPECT_EQ(client().Get("/api/races/race_0123456789abcdef", auth)->status, 404);
  std::this_thread::sleep_for(1100ms);
  auto res = client().Get("/api/races/race_0123456789abcdef", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(Json::parse(res->body)["error"], "authentication_required");
}

TEST_F(AccountServiceTest, UploadIsAnalysedAndThePageShowsTheRace) {
  const fs::path package = save_package(race_capture());
  access_->login(kEmail, kPassword);
  const std::string page_path = upload(package);

  std::smatch m;
  // The id must be "race_" followed by 32 hexadecimal digits, which is 32 x 4 = 128 bits. The
  // match refers into page_path, so that string has to stay alive and unchanged until the id has
  // been copied out.
  ASSERT_TRUE(std::regex_match(page_path, m, std::regex("/races/(race_[0-9a-f]{32})/race\\.html")))
      << page_path;
  const std::string id = m[1];
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(accepted_[0].id, id);
  // No waiting loop is needed, because upload() returns only after the client has seen the
  // analysis finished.
  EXPECT_EQ(service_->race_status(id), "complete");

  // The package is stored whole, byte for byte.
  EXPECT_EQ(common::read_file(data_dir() / "races" / id / "capture.jsonl.zst"), common::read_file(package));
  // The received file is moved out of incoming/, not copied, so a finished upload leaves nothing
  // there.
  EXPECT_TRUE(incoming_empty());

  auto page = client().Get(page_path);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = page->body;
  // Drawn from the analysis store kept beside the race.
  EXPECT_TRUE(fs::exists(data_dir() / "races" / id / "analysis" / "analysis.sqlite3"));
  // The expected figures come from race_capture(): the target and four riders make 5, the target's
  // 200 W and 300 W average 250 W, and 110 m is third behind 310 m and 160 m. The character before
  // the unit is a no-break space; an ordinary space would not match.
  EXPECT_NE(html.find("id=\"field-size\">5 åkare<"), std::string::npos) << html;
  EXPECT_NE(html.find("id=\"race-power\">250\u00a0W<"), std::string::npos);
  EXPECT_NE(html.find("id=\"placement\">3 av 5<"), std::string::npos);
  for (const char* chart : {"chart-story", "chart-power", "chart-curve", "chart-gaps", "strip-quality"}) {
    EXPECT_NE(html.find(std::string("<svg id=\"") + chart + "\""), std::string::npos) << chart;
  }
  // The order at the end of the recording: farthest first, the unnamed rider by its id.
  const auto unnamed = html.find("Åkare 10</a></td><td class=\"muted\">i bild vid slutet</td><td class=\"n\">0,31\u00a0km</td>");
  // Each search gives the row's position in the page, or npos when any part of the row differs.
  // The positions are first checked to exist and then compared in pairs, which proves the order of
  // the table. Distances use a decimal comma: 160 m reads 0,16 km.
  const auto anna = html.find("Anna Ahead</a></td><td class=\"muted\">i bild vid slutet</td><td class=\"n\">0,16\u00a0km</td>");
  const auto target = html.find(
      "<tr class=\"target\" id=\"rider-42\"><td class=\"n\">3</td><td><a href=\"riders/42.html\">Pilot &lt;Test&gt;</a>");
  const auto bo = html.find("Bo Behind</a></td><td class=\"muted\">i bild vid slutet</td><td class=\"n\">0,09\u00a0km</td>");
  const auto cia = html.find("Cia Far</a></td><td class=\"muted\">i bild vid slutet</td><td class=\"n\">0,02\u00a0km</td>");
  ASSERT_NE(unnamed, std::string::npos);
  ASSERT_NE(anna, std::string::npos);
  ASSERT_NE(target, std::string::npos);
  ASSERT_NE(bo, std::string::npos);
  ASSERT_NE(cia, std::string::npos);
  EXPECT_LT(unnamed, anna);
  EXPECT_LT(anna, target);
  EXPECT_LT(target, bo);
  EXPECT_LT(bo, cia);
  // Names from the capture are text, never markup.
  EXPECT_NE(html.find("<strong id=\"target\">Pilot &lt;Test&gt;</strong>"), std::string::npos);
  // Finding the escaped name is not enough, since the raw one could also appear elsewhere on the
  // page; this check covers the whole text.
  EXPECT_EQ(html.find("<Test>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The verified digests match the package's own manifest.
  auto manifest = Json::parse(common::read_file(package.parent_path() / "manifest.json"));
  // The digest on the page is compared with the one in the manifest that the save step wrote
  // beside the package, so two separate steps must agree on the restored capture.
  EXPECT_NE(html.find("<code id=\"capture-sha256\">" +
                      manifest["compression"]["restored_sha256"].get<std::string>() + "</code>"),
            std::string::npos);
  // The capture's verdict is the manifest's.
  EXPECT_EQ(manifest["qualityAssessment"], "no_flagged_capture_problems");
  EXPECT_NE(html.find("id=\"quality-verdict\" class=\"verdict ok\"><p>Inga anmärkningar.</p>"), std::string::npos);

  // Every rider of the finish table has a page of its own beside the target.
  auto rider = client().Get("/races/" + id + "/riders/7.html");
  ASSERT_TRUE(rider);
  ASSERT_EQ(rider->status, 200);
  EXPECT_NE(rider->body.find("<h1 id=\"rider-name\">Anna Ahead</h1>"), std::string::npos);
  EXPECT_NE(rider->body.find("jämförd med <strong>Pilot &lt;Test&gt;</strong>"), std::string::npos);
  // Rider 11 is not in the race and "7x" is not a number. The last path would lead to the race
  // page, which does exist, if its dots were resolved, so the 404 shows that they are not.
  for (const char* missing : {"/riders/11.html", "/riders/7x.html", "/riders/../race.html"}) {
    auto none = client().Get("/races/" + id + missing);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404) << missing;
  }
}

TEST_F(AccountServiceTest, KeptJobResumesTheWaitWithoutSendingAgain) {
  const fs::path package = save_package(race_capture());
  access_->login(kEmail, kPassword);
  const std::string first = upload(package);
  ASSERT_EQ(accepted_.size(), 1u);
  // Passing the kept job makes the client wait for the existing race. The same page path, an
  // unchanged count in accepted_ and a single race folder together show that the package was not
  // sent a second time.
  const std::string again = upload(package, accepted_[0]);
  EXPECT_EQ(again, first);
  EXPECT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(stored_races(), 1u);
}

TEST_F(AccountServiceTest, UnknownJobIsNotFound) {
  const fs::path package = save_package(race_capture());
  access_->login(kEmail, kPassword);
  // The id has the right form, and the address and service are the current ones, so the job can
  // fail only because the store has no such race. The client must report that 404 at once instead
  // of sending the package anew.
  account::UploadJob job{"race_00000000000000000000000000000000", service_->base_url(), kEmail};
  try {
    upload(package, job);
    FAIL() << "an unknown race was awaited";
  } catch (const account::HttpError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_STREQ(e.what(), "HTTP Error 404");
  }
  EXPECT_EQ(stored_races(), 0u);
}

TEST_F(AccountServiceTest, AnotherAccountsRaceIsNotFound) {
  const fs::path package = save_package(race_capture());
  access_->login(kEmail, kPassword);
  const std::string page_path = upload(package);
  // "/races/" is 7 characters long, so the id starts at index 7 and ends before the next slash. In
  // "/races/race_ab/race.html" that slash is at index 14, and substr(7, 14 - 7) gives "race_ab".
  // Other tests below cut out the id in the same way.
  const std::string id = page_path.substr(7, page_path.find('/', 7) - 7);

  service_->accounts().add_user("other@example.com", kPassword, false, kMinimumHashIterations);
  auto login = client().Post("/api/recorder/v1/login",
                             R"({"email": "other@example.com", "password": "correct horse"})",
                             "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string other = Json::parse(login->body)["access_token"];
  auto status = client().Get("/api/races/" + id, {{"Authorization", "Bearer " + other}});
  ASSERT_TRUE(status);
  // The answer is 404 and not a refusal of access, so it is the same as for an id that does not
  // exist and does not reveal that the race is there.
  EXPECT_EQ(status->status, 404);
  EXPECT_EQ(Json::parse(status->body)["error"], "not_found");
}

// A racer who shares with a coach: the coach's account sees the racer's
// races (status and listing), until the racer stops sharing.
TEST_F(AccountServiceTest, ACoachSeesTheRacesSharedWithIt) {
  access_->login(kEmail, kPassword);
  const std::string page_path = upload(save_package(race_capture()));
  const std::string id = page_path.substr(7, page_path.find('/', 7) - 7);
  service_->accounts().add_user("coach@example.com", kPassword, false, kMinimumHashIterations);
  auto login = client().Post("/api/recorder/v1/login", R"({"email": "coach@example.com", "password": "correct horse"})",
                             "application/json");
  ASSERT_EQ(login->status, 200);
  // The coach signs in once, before anything is shared. Since the same token is used throughout,
  // the changes below show that sharing and its end are looked up at each request and need no new
  // sign-in.
  const httplib::Headers coach{{"Authorization", "Bearer " + Json::parse(login->body)["access_token"].get<std::string>()}};
  auto listing = [&] { return Json::parse(client().Get("/api/races", coach)->body)["races"]; };
  EXPECT_EQ(client().Get("/api/races/" + id, coach)->status, 404);
  EXPECT_TRUE(listing().empty());

  ASSERT_TRUE(service_->store().share(kEmail, "coach@example.com"));
  // Sharing with an unknown account or with oneself returns false and must change nothing; the
  // listing below still holds exactly one race.
  EXPECT_FALSE(service_->store().share(kEmail, "nobody@example.com"));
  EXPECT_FALSE(service_->store().share(kEmail, kEmail));
  auto seen = client().Get("/api/races/" + id, coach);
  EXPECT_EQ(seen->status, 200);
  EXPECT_EQ(Json::parse(seen->body)["analysis"], page_path);
  Json races = listing();
  ASSERT_EQ(races.size(), 1u);
  EXPECT_EQ(races[0]["id"], id);
  EXPECT_EQ(races[0]["owner"], kEmail);
  EXPECT_EQ(races[0]["status"], "complete");
  // Sharing goes one way: the racer sees nothing of the coach's.
  EXPECT_EQ(service_->store().shared_with(kEmail), std::vector<std::string>{});

  EXPECT_TRUE(service_->store().unshare(kEmail, "coach@example.com"));
  EXPECT_EQ(client().Get("/api/races/" + id, coach)->status, 404);
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(client().Get("/api/races")->status, 401);
}

TEST_F(AccountServiceTest, DamagedPackageFailsItsAnalysisAndStaysAsReceived) {
  const fs::path package = save_package(race_capture());
  std::string bytes = common::read_file(package);
  // An XOR with a value other than zero always changes the byte. The start of the file is
  // untouched, so the format check at upload still accepts it, and the damage is found only when
  // the analysis restores the data.
  bytes[bytes.size() - 2] ^= 0x5a;  // inside the frame's checksum
  access_->login(kEmail, kPassword);
  auto res = client().Post("/api/races", {{"Authorization", "Bearer " + session()}, {"X-Filename", "capture.jsonl.zst"}},
                           bytes, "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  const std::string id = Json::parse(res->body)["id"];
  Json status;
  // Waits at most 500 x 20 ms = 10 s for the analysis to leave its two unfinished states. If the
  // time runs out, status keeps the last one seen and the check for "failed" below reports it.
  for (int i = 0; i < 500; ++i) {
    auto s = client().Get("/api/races/" + id, {{"Authorization", "Bearer " + session()}});
    ASSERT_TRUE(s);
    status = Json::parse(s->body);
    if (status["status"] != "queued" && status["status"] != "processing") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], "Restored data doesn't match checksum");
  // A failed analysis must neither repair nor remove the package: the stored bytes equal the
  // damaged ones that were sent, and no page is written.
  EXPECT_EQ(common::read_file(data_dir() / "races" / id / "capture.jsonl.zst"), bytes);
  EXPECT_FALSE(fs::exists(data_dir() / "races" / id / "race.html"));
  auto page = client().Get("/races/" + id + "/race.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
}

TEST_F(AccountServiceTest, FinishedRacesSurviveARestartAndUnfinishedOnesAreAnalysedAgain) {
  const fs::path package = save_package(race_capture());
  access_->login(kEmail, kPassword);
  const std::string page_path = upload(package);
  const std::string id = page_path.substr(7, page_path.find('/', 7) - 7);
  // Kept to compare with the page after the restart; an identical body shows that the finished
  // race is still served as it was.
  const std::string page = client().Get(page_path)->body;

  // A second race whose analysis was cut off by a stop.
  const std::string second = upload(save_package(race_capture(), "second"));
  const std::string second_id = second.substr(7, second.find('/', 7) - 7);
  // The service has to be stopped before its database is edited from outside; otherwise its
  // analysis thread could work on the same row. The block that follows also closes the connection
  // before start() opens the store again.
  service_.reset();
  {
    // As a stop in the middle of its analysis leaves it.
    recording::Connection db(common::path_text(data_dir() / kLibraryFile), recording::OpenMode::kReadWrite);
    // A row left in "processing" with one attempt counted is what a stop during the analysis
    // leaves behind. No thread is working on it any more, so without being queued again at the
    // next start it would stay like this for good.
    recording::Statement s = db.prepare("UPDATE races SET status = 'processing', attempts = 1 WHERE id = ?");
    s.bind(1, second_id);
    s.run();
  }
  // With the old page gone, the 200 at the end of the test can only come from a page written by
  // the new analysis.
  fs::remove(data_dir() / "races" / second_id / "race.html");

  start();
  EXPECT_EQ(service_->race_status(id), "complete");
  auto again = client().Get(page_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, page);
  for (int i = 0; i < 500 && service_->race_status(second_id) != "complete"; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(service_->race_status(second_id), "complete");
  EXPECT_EQ(client().Get(second)->status, 200);
}

// Refusals: each request is sent as it stands, and each gets a clear error
// object; nothing of it is stored.
TEST_F(AccountServiceTest, RefusesMalformedAndUnauthorisedRequests) {
  ServiceOptions options;
  // A limit of 1 MiB keeps the oversize case small. Its body is one byte over, which is still
  // within kRefusedBodyFactor times the limit, so the service reads it to the end and the client
  // receives the 413 instead of a reset connection.
  options.max_upload_bytes = 1 << 20;
  start(options);
  // SetUp has already added this address to the same data folder, which is why true is passed here
  // where the other calls pass false.
  service_->accounts().add_user(kEmail, kPassword, true, kMinimumHashIterations);
  auto login = client().Post("/api/recorder/v1/login", R"({"email": "rider@example.com", "password": "correct horse"})",
                             "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string token = Json::parse(login->body)["access_token"];
  // A valid package, used in most of the upload cases, so that a refusal there comes from the
  // header, name or type being tested and not from the contents.
  const std::string zstd_bytes = common::read_file(save_package(race_capture()));

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
    const char* error;
  };
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  // Takes the headers by value, so auth itself stays as it is for the other cases. Headers is a
  // multimap and insert adds to it: a name already present would be sent twice, not replaced.
  auto with = [&](httplib::Headers h, std::initializer_list<std::pair<const std::string, std::string>> more) {
    for (const auto& p : more) h.insert(p);
    return h;
  };
  const std::string login_path = "/api/recorder/v1/login";
  // Each entry departs from an acceptable request in the way its first field says, and states the
  // status and error code expected. The sizes are chosen against the limits: the padded JSON is
  // over 20000 bytes where 16384 are allowed, and the upload is 1 MiB plus one byte.
  std::vector<Case> cases = {
      {"truncated JSON", "POST", login_path, {}, "{\"email\": ", "application/json", 400, "bad_request"},
      {"JSON array", "POST", login_path, {}, "[]", "application/json", 400, "bad_request"},
      {"password not a string", "POST", login_path, {}, R"({"email": "rider@example.com", "password": 5})",
       "application/json", 400, "bad_request"},
      {"not UTF-8", "POST", login_path, {}, "{\"email\": \"\xff\", \"password\": \"x\"}", "application/json", 400,
       "bad_request"},
      {"text body", "POST", login_path, {}, R"({"email": "rider@example.com", "password": "correct horse"})",
       "text/plain", 415, "unsupported_media_type"},
      {"oversize JSON", "POST", login_path, {}, "{\"pad\": \"" + std::string(20000, 'x') + "\"}",
       "application/json", 413, "too_large"},
      {"logout without token", "POST", "/api/recorder/v1/logout", {}, "{}", "application/json", 401,
       "authentication_required"},
      {"logout with a made-up token", "POST", "/api/recorder/v1/logout",
       {{"Authorization", "Bearer " + std::string(64, 'a')}}, "{}", "application/json", 401,
       "authentication_required"},
      {"unknown recorder call", "POST", "/api/recorder/v1/delete_everything", {}, "{}", "application/json", 404,
       "not_found"},
      {"upload without token", "POST", "/api/races", {{"X-Filename", "capture.jsonl.zst"}}, zstd_bytes,
       "application/octet-stream", 401, "authentication_required"},
      {"upload with a wrong token", "POST", "/api/races",
       {{"Authorization", "Bearer " + token + "0"}, {"X-Filename", "capture.jsonl.zst"}}, zstd_bytes,
       "application/octet-stream", 401, "authentication_required"},
      {"upload with a lower-case scheme", "POST", "/api/races",
       {{"Authorization", "bearer " + token}, {"X-Filename", "capture.jsonl.zst"}}, zstd_bytes,
       "application/octet-stream", 401, "authentication_required"},
      {"upload as JSON", "POST", "/api/races", with(auth, {{"X-Filename", "capture.jsonl.zst"}}), zstd_bytes,
       "application/json", 415, "unsupported_media_type"},
      {"file name climbing out", "POST", "/api/races", with(auth, {{"X-Filename", "../../accounts.jsonl.zst"}}),
       zstd_bytes, "application/octet-stream", 400, "invalid_filename"},
      {"file name with a folder", "POST", "/api/races", with(auth, {{"X-Filename", "races/x.jsonl.zst"}}),
       zstd_bytes, "application/octet-stream", 400, "invalid_filename"},
      {"file name with a backslash", "POST", "/api/races", with(auth, {{"X-Filename", "..\\x.jsonl.zst"}}),
       zstd_bytes, "application/octet-stream", 400, "invalid_filename"},
      {"file name with a drive", "POST", "/api/races", with(auth, {{"X-Filename", "C:x.jsonl.zst"}}), zstd_bytes,
       "application/octet-stream", 400, "invalid_filename"},
      {"file name of another kind", "POST", "/api/races", with(auth, {{"X-Filename", "capture.zst"}}), zstd_bytes,
       "application/octet-stream", 400, "invalid_filename"},
      {"no file name", "POST", "/api/races", auth, zstd_bytes, "application/octet-stream", 400, "invalid_filename"},
      {"empty upload", "POST", "/api/races", with(auth, {{"X-Filename", "capture.jsonl.zst"}}), "",
       "application/octet-stream", 400, "invalid_package"},
      {"not a zstd package", "POST", "/api/races", with(auth, {{"X-Filename", "capture.jsonl.zst"}}),
       std::string(4096, 'x'), "application/octet-stream", 400, "invalid_package"},
      {"oversize upload", "POST", "/api/races", with(auth, {{"X-Filename", "capture.jsonl.zst"}}),
       std::string((1 << 20) + 1, '\x28'), "application/octet-stream", 413, "too_large"},
      {"status with a wrong token", "GET", "/api/races/race_0123456789abcdef",
       {{"Authorization", "Bearer nonsense"}}, "", "", 401, "authentication_required"},
      {"status of a race id with a dot", "GET", "/api/races/race.0123456789abcdef", auth, "", "", 404, "not_found"},
      {"status climbing out", "GET", "/api/races/..%2F..%2Faccounts.json", auth, "", "", 404, "not_found"},
      {"page climbing out", "GET", "/races/../accounts.json", {}, "", "", 404, "not_found"},
      {"page climbing out, encoded", "GET", "/races/%2E%2E/%2E%2E/accounts.json", {}, "", "", 404, "not_found"},
      {"data folder file", "GET", "/accounts.json", {}, "", "", 404, "not_found"},
      {"another method", "PUT", "/api/races", with(auth, {{"X-Filename", "capture.jsonl.zst"}}), "",
       "application/octet-stream", 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result res = c.method == "GET"    ? client().Get(c.path, c.headers)
                          : c.method == "POST" ? client().Post(c.path, c.headers, c.body, c.type)
                                               : client().Put(c.path, c.headers, c.body, c.type);
    // A result without a reply means that the connection broke. Even a refused upload must reach
    // the client as an HTTP answer, so this is checked before the status.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    // Parsing with exceptions turned off gives a discarded value for text that is not JSON, which
    // fails the is_object() check below with the body shown instead of ending the whole test.
    Json body = Json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body["error"], c.error);
    EXPECT_TRUE(body["message"].is_string());
  }
  EXPECT_EQ(stored_races(), 0u);
  EXPECT_TRUE(incoming_empty());
  // The service still works after all of that.
  auto ok = client().Post("/api/races", with(auth, {{"X-Filename", "capture.jsonl.zst"}}), zstd_bytes,
                          "application/octet-stream");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
}

TEST_F(AccountServiceTest, UnknownAnalysisPageIsNotFound) {
  // No token is sent, because pages need none; the answer for an id that the store does not know
  // must still be 404.
  auto res = client().Get("/races/race_0123456789abcdef0123/race.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// Sends a request by hand and closes the connection after `sent` bytes of
// an announced `announced`-byte body.
void send_cut_upload(int port, const std::string& token, std::size_t announced, const std::string& sent) {
#ifdef _WIN32
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(fd, INVALID_SOCKET);
#else
  // A raw socket is needed because an HTTP client would send the whole body it had announced. The
  // ASSERT macros in this helper return from the helper only, so the test that called it runs on
  // after a failure here.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Content-Length carries the announced size while only `sent` follows the blank line. With 1000
  // bytes announced and 500 sent, the service is still waiting for the other 500 when the
  // connection closes.
  std::string head = "POST /api/races HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/octet-stream\r\nX-Filename: capture.jsonl.zst\r\n"
                     "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + sent;
#ifdef _WIN32
  ASSERT_EQ(::send(fd, head.data(), static_cast<int>(head.size()), 0), static_cast<int>(head.size()));
  ::closesocket(fd);
#else
  // Without MSG_NOSIGNAL, writing to a connection that the service had already closed would raise
  // SIGPIPE and end the whole test program; with it, send() returns an error that the check
  // reports.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ::close(fd);
#endif
}

TEST_F(AccountServiceTest, UploadCutOffMidwayLeavesNothingBehind) {
  access_->login(kEmail, kPassword);
  const std::string bytes = common::read_file(save_package(race_capture()));
  send_cut_upload(service_->port(), session(), bytes.size(), bytes.substr(0, bytes.size() / 2));
  // The service notices the closed connection; give it a moment.
  for (int i = 0; i < 200 && !incoming_empty(); ++i) std::this_thread::sleep_for(10ms);
  // The folder is also empty before the service has begun to write the upload, in which case the
  // loop above ends at once. This pause gives such a late start time to show before the final
  // checks.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(incoming_empty());
  EXPECT_EQ(stored_races(), 0u);
}

TEST(AccountServiceOptions, ListensOnlyOnTheLoopbackAddress) {
  TempDir temp;
  for (const char* host : {"0.0.0.0", "localhost", "::1", "127.0.0.2", "192.168.1.10", ""}) {
    SCOPED_TRACE(host);
    ServiceOptions options;
    options.data_dir = temp.path();
    options.host = host;
    try {
      AccountService service(options);
      ADD_FAILURE() << "listening on " << host;
    } catch (const common::ValidationError& e) {
      EXPECT_STREQ(e.what(), "The account service listens only on 127.0.0.1");
    }
  }
}

TEST(AccountServiceOptions, OneDataFolderServesOneServiceAtATime) {
  TempDir temp;
  ServiceOptions options;
  options.data_dir = temp.path();
  // Held by a pointer so that it can be destroyed in the middle of the test, which releases the
  // lock on the folder.
  auto first = std::make_unique<AccountService>(options);
  try {
    AccountService second(options);
    FAIL() << "two services on one data folder";
  } catch (const common::ValidationError& e) {
    EXPECT_STREQ(e.what(), "The data folder is in use by another account service");
  }
  first.reset();
  // The same folder opens again once the first service is gone, so the lock belongs to the running
  // service and not to a file left behind. The new service is created and destroyed within this
  // one statement.
  EXPECT_NO_THROW(AccountService again(options));
}

TEST(AccountServiceOptions, ABusyPortIsReported) {
  TempDir temp;
  ServiceOptions options;
  // The two services get separate folders, so the folder lock cannot be what stops the second one;
  // the port is all they share.
  options.data_dir = temp.path() / "a";
  AccountService first(options);
  options.data_dir = temp.path() / "b";
  // The first service was given port 0 and chose a free one. Asking for that number again makes
  // the clash certain without fixing a port that might be taken on the machine running the test.
  options.port = first.port();
  try {
    AccountService second(options);
    FAIL() << "two services on one port";
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot listen on 127.0.0.1:" + std::to_string(first.port()));
  }
}

}  // namespace
}  // namespace vantor::service
