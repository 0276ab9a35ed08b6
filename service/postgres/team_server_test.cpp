// The team server against a real PostgreSQL server started by the test
// (pg_cluster_testing.h): its store, its races API with in-process and
// separate worker processes, a database restart, a full disk, TLS.
#include "service/account_service.h"
#include "service/analysis_jobs.h"
#include "service/postgres/pg_cluster_testing.h"
#include "service/postgres/postgres_store.h"
#include "service/store_contract_testing.h"

#include "account/access.h"
#include "account/access_error.h"
#include "account/testing/test_home.h"
#include "account/upload.h"
#include "capture/save.h"
#include "capture/test_captures.h"
#include "common/files.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::testing::CaptureBuilder;
using capture::testing::TempDir;
using Json = nlohmann::json;

constexpr const char* kEmail = "rider@example.com";
constexpr const char* kPassword = "correct horse";

testing::PgCluster& cluster() {
  static testing::PgCluster* the = new testing::PgCluster();  // stopped by the environment below
  return *the;
}

class StopCluster : public ::testing::Environment {
 public:
  void TearDown() override { delete &cluster(); }
};
const auto* const kStop = ::testing::AddGlobalTestEnvironment(new StopCluster);

// A race of `records` state records of a target and `riders` others.
std::string capture_text(int records, int riders) {
  using J = CaptureBuilder::json;
  CaptureBuilder b;
  b.start(42, 0.0);
  for (int i = 0; i < records; ++i) {
    J states = J::array();
    for (int r = 0; r <= riders; ++r) {
      const int id = r == 0 ? 42 : 100 + r;
      states.push_back(J{{"athleteId", id}, {"worldTime", 1000 * (i + 1)}, {"power", 200 + r},
                         {"speed", 36.0 + r * 0.1}, {"eventDistance", 10.0 * i + r}});
    }
    b.states(1.0 + i, states);
  }
  b.end(2.0 + records, "user_stop");
  return b.text();
}

// A program of this project run with its output in files.
class Program {
 public:
  Program(std::vector<std::string> args, const fs::path& log, rlim_t file_size_limit = 0) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((log.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (file_size_limit > 0) {
        // Writes past the limit fail with EFBIG instead of the signal.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      std::string program = VANTOR_TOOL_VANTOR_ACCOUNT_SERVICE;
      std::vector<char*> argv{program.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void kill(int sig) { ::kill(pid_, sig); }
  int wait() {
    int w = 0;
    ::waitpid(pid_, &w, 0);
    done_ = true;
    return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  }
  std::string log() const { return common::read_file(log_); }
  // The first line of standard output (the server's base URL), waiting up
  // to 30 s for it.
  std::string first_line() const {
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      if (fs::exists(log_.string() + ".out", ec)) {
        std::string out = common::read_file(log_.string() + ".out");
        if (out.find('\n') != std::string::npos) return out.substr(0, out.find('\n'));
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool done_ = false;
};

class TeamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = cluster().create_database();
    store_ = open_postgres_store(conninfo_, "");
    AccountStore(*store_).add_user(kEmail, kPassword, false, kMinimumHashIterations);
    fs::create_directories(storage());
  }
  void TearDown() override {
    stop_worker();
    service_.reset();
  }

  fs::path storage() const { return temp_.path() / "storage"; }

  ServiceOptions team_options() const {
    ServiceOptions o;
    o.store = store_.get();
    o.storage = storage();
    o.session_lifetime = 3600s;
    return o;
  }
  void start(ServiceOptions o) {
    service_.reset();
    service_ = std::make_unique<AccountService>(std::move(o));
  }
  void start() { start(team_options()); }

  void start_worker() {
    worker_stop_ = false;
    worker_ = std::thread([this] {
      WorkerOptions w;
      w.storage = storage();
      w.name = "in-test";
      w.lease_seconds = 30;
      w.idle_wait = 20ms;
      run_worker(*store_, w, worker_stop_);
    });
  }
  void stop_worker() {
    worker_stop_ = true;
    if (worker_.joinable()) worker_.join();
  }

  fs::path write_config(const std::string& extra = "") {
    const fs::path path = temp_.path() / "server.conf";
    std::ofstream out(path);
    out << "# test server\nlisten = 127.0.0.1:0\ndatabase = " << conninfo_ << "\nstorage = " << storage().string()
        << "\nworker_lease_seconds = 3\nworker_idle_milliseconds = 50\n"
        << extra;
    return path;
  }

  // A package saved by the project's save pipeline.
  fs::path package(const std::string& capture, const std::string& folder) {
    fs::path source = temp_.write(folder + ".jsonl", capture);
    capture::save_capture(source, temp_.path() / folder, "Testlopp");
    return temp_.path() / folder / capture::DEFAULT_PACKAGE_NAME;
  }

  std::string sign_in(int port, const std::string& email = kEmail, const std::string& password = kPassword) {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Post("/api/recorder/v1/login", Json{{"email", email}, {"password", password}}.dump(),
                      "application/json");
    if (!res || res->status != 200) return {};
    return Json::parse(res->body)["access_token"];
  }

  // Posts `bytes` as an upload; the status (-1 without an answer) and the
  // reply.
  static std::pair<int, Json> post_upload(int port, const std::string& token, const std::string& bytes) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    httplib::Headers headers{{"Authorization", "Bearer " + token}, {"X-Filename", "capture.jsonl.zst"}};
    auto res = c.Post("/api/races", headers, bytes, "application/octet-stream");
    if (!res) return {-1, Json()};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  std::size_t race_folders() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(storage() / "races")) n += e.is_directory() ? 1 : 0;
    return n;
  }
  bool incoming_empty() const { return fs::is_empty(storage() / "incoming"); }

  // Waits up to two minutes for every race of `ids` to finish.
  void wait_finished(const std::vector<std::string>& ids) {
    for (int i = 0; i < 1200; ++i) {
      bool all = true;
      for (const auto& id : ids) {
        const auto r = store_->race(id);
        all = all && r && (r->status == kComplete || r->status == kFailed);
      }
      if (all) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  account::testing::TestHome home_;
  TempDir temp_;
  std::string conninfo_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<AccountService> service_;
  std::thread worker_;
  std::atomic<bool> worker_stop_{false};
};

TEST_F(TeamServerTest, StoreAccountsAndSessions) {
  auto fresh = open_postgres_store(cluster().create_database(), "");
  testing::check_accounts_and_sessions(*fresh);
}

TEST_F(TeamServerTest, StoreAnalysisJobs) {
  auto fresh = open_postgres_store(cluster().create_database(), "");
  testing::check_jobs(*fresh);
}

TEST_F(TeamServerTest, TheSchemaIsMigratedOnceAndANewerOneIsRefused) {
  auto again = open_postgres_store(conninfo_, "");  // a second program on the same database
  EXPECT_TRUE(AccountStore(*again).check(kEmail, kPassword));
  PGconn* c = PQconnectdb(conninfo_.c_str());
  PGresult* r = PQexec(c, "SELECT version FROM schema_version");
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), std::to_string(kPostgresSchemaVersion));
  PQclear(r);
  PQclear(PQexec(c, "UPDATE schema_version SET version = 99"));
  PQfinish(c);
  try {
    open_postgres_store(conninfo_, "");
    FAIL() << "a newer schema was opened";
  } catch (const common::ValidationError& e) {
    EXPECT_STREQ(e.what(), "The database was written by a newer version of the service (schema 99)");
  }
}

// A database of the first schema version (no shares yet) is brought up to
// date when the service opens it, its rows kept.
TEST_F(TeamServerTest, AnOlderSchemaIsMigratedKeepingItsRows) {
  PGconn* c = PQconnectdb(conninfo_.c_str());
  PQclear(PQexec(c, "DROP TABLE shares; UPDATE schema_version SET version = 1"));
  PQfinish(c);
  auto again = open_postgres_store(conninfo_, "");
  EXPECT_TRUE(AccountStore(*again).check(kEmail, kPassword));
  AccountStore(*again).add_user("coach@example.com", kPassword, false, kMinimumHashIterations);
  EXPECT_TRUE(again->share(kEmail, "coach@example.com"));
  EXPECT_EQ(again->shared_with("coach@example.com"), std::vector<std::string>{kEmail});
  c = PQconnectdb(conninfo_.c_str());
  PGresult* r = PQexec(c, "SELECT version FROM schema_version");
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), std::to_string(kPostgresSchemaVersion));
  PQclear(r);
  PQfinish(c);
}

TEST_F(TeamServerTest, AnUnreachableDatabaseIsReported) {
  EXPECT_THROW(open_postgres_store("host=" + (temp_.path() / "nothing").string() + " user=vantor dbname=x", ""),
               StoreUnavailable);
}

// The recorder's own client against the team server: sign-in, upload, the
// analysis wait, the page; another account sees nothing of the race.
TEST_F(TeamServerTest, TheRacesApiServesTheRecordersClient) {
  start();
  start_worker();
  account::Access access(service_->base_url(), 10s);
  access.login(kEmail, kPassword);
  account::UploadOptions options;
  options.access = &access;
  options.poll_interval = 20ms;
  options.timeout = 120s;
  std::string id;
  options.accepted = [&](const account::UploadJob& job) { id = job.id; };
  const std::string page = account::upload_saved(package(capture_text(20, 4), "one"), kEmail, account::CancelFlag(),
                                                 options);
  EXPECT_EQ(page, "/races/" + id + "/race.html");
  httplib::Client c("127.0.0.1", service_->port());
  auto html = c.Get(page);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_NE(html->body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_TRUE(fs::exists(storage() / "races" / id / "capture.jsonl.zst"));
  EXPECT_EQ(store_->race(id)->attempts, 1);

  AccountStore(*store_).add_user("other@example.com", kPassword, false, kMinimumHashIterations);
  const std::string other = sign_in(service_->port(), "other@example.com");
  auto hidden = c.Get("/api/races/" + id, {{"Authorization", "Bearer " + other}});
  EXPECT_EQ(hidden->status, 404);
  // The local library's first-account routes are not a team server's.
  EXPECT_EQ(c.Get("/api/recorder/v1/library")->status, 404);
  EXPECT_EQ(c.Post("/api/recorder/v1/create_account", R"({"email":"x@y.z","password":"long enough"})",
                   "application/json")
                ->status,
            404);
}

// The account commands and the listings work on the team server's database.
TEST_F(TeamServerTest, AccountsAreManagedFromTheCommandLine) {
  const fs::path config = write_config();
  const fs::path password = temp_.write("password", "team password\n");
  auto tool = [&](std::vector<std::string> args, const std::string& name) {
    Program p(std::move(args), temp_.path() / name);
    const int status = p.wait();
    return std::make_pair(status, common::read_file(temp_.path() / (name + ".out")) + p.log());
  };
  EXPECT_EQ(tool({"add-user", "--config", config.string(), "coach@example.com", "--password-file", password.string(),
                  "--hash-iterations", "1000"},
                 "add")
                .first,
            0);
  EXPECT_TRUE(AccountStore(*store_).check("coach@example.com", "team password"));
  EXPECT_EQ(tool({"disable-user", "--config", config.string(), "coach@example.com"}, "disable").first, 0);
  EXPECT_FALSE(AccountStore(*store_).check("coach@example.com", "team password"));
  auto listed = tool({"list-accounts", "--config", config.string()}, "list");
  EXPECT_EQ(listed.first, 0);
  EXPECT_NE(listed.second.find("coach@example.com\tdisabled\t0 races"), std::string::npos) << listed.second;
  EXPECT_NE(listed.second.find("rider@example.com\tenabled\t0 races"), std::string::npos) << listed.second;
  store_->insert_race(testing::test_race("race_aaaaaaaaaaaaaaaa", kEmail));
  auto races = tool({"list-races", "--config", config.string()}, "races");
  EXPECT_NE(races.second.find("race_aaaaaaaaaaaaaaaa\trider@example.com\tqueued\t"), std::string::npos)
      << races.second;
  // A racer shares with the coach, and stops.
  EXPECT_EQ(tool({"share", "--config", config.string(), kEmail, "--with", "Coach@example.com"}, "share").first, 0);
  EXPECT_EQ(store_->shared_with("coach@example.com"), std::vector<std::string>{kEmail});
  EXPECT_EQ(tool({"share", "--config", config.string(), kEmail, "--with", "nobody@example.com"}, "share2").first, 1);
  EXPECT_EQ(tool({"share", "--config", config.string(), kEmail, "--with", "coach@example.com", "--stop"}, "share3")
                .first,
            0);
  EXPECT_TRUE(store_->shared_with("coach@example.com").empty());
  // The password never comes from the command line.
  EXPECT_EQ(tool({"reset-password", "--config", config.string(), "coach@example.com", "--password", "x"}, "bad")
                .first,
            2);
}

// Two worker processes and six uploads at once: every race is analysed, and
// each exactly once.
TEST_F(TeamServerTest, TwoWorkersAnalyseSixUploadsEachExactlyOnce) {
  start();
  const fs::path config = write_config();
  Program a({"work", "--config", config.string(), "--log"}, temp_.path() / "worker-a.log");
  Program b({"work", "--config", config.string(), "--log"}, temp_.path() / "worker-b.log");
  const std::string token = sign_in(service_->port());
  ASSERT_FALSE(token.empty());
  std::vector<std::string> bytes;
  for (int i = 0; i < 6; ++i) {
    bytes.push_back(common::read_file(package(capture_text(30 + i, 3), "p" + std::to_string(i))));
  }
  std::vector<std::string> ids(6);
  std::vector<std::thread> uploads;
  for (int i = 0; i < 6; ++i) {
    uploads.emplace_back([&, i] {
      auto [status, reply] = post_upload(service_->port(), token, bytes[i]);
      if (status == 201) ids[i] = reply["id"];
    });
  }
  for (auto& t : uploads) t.join();
  for (const auto& id : ids) ASSERT_FALSE(id.empty());
  wait_finished(ids);
  a.kill(SIGTERM);
  b.kill(SIGTERM);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  const std::string logs = a.log() + b.log();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto race = store_->race(id);
    EXPECT_EQ(race->status, kComplete) << race->error;
    EXPECT_EQ(race->attempts, 1);
    std::size_t taken = 0;
    for (auto at = logs.find("analysing " + id); at != std::string::npos; at = logs.find("analysing " + id, at + 1)) {
      ++taken;
    }
    EXPECT_EQ(taken, 1u) << logs;
    EXPECT_TRUE(fs::exists(storage() / "races" / id / "race.html"));
  }
}

// A worker killed in the middle of an analysis: once its lease has run out
// another worker takes the job and finishes it.
TEST_F(TeamServerTest, TheJobOfAKilledWorkerIsTakenAgainAndFinishes) {
  start();
  const fs::path config = write_config();
  const std::string token = sign_in(service_->port());
  // Big enough that the analysis runs for a while; should one finish before
  // the kill, the next upload tries again.
  const std::string bytes = common::read_file(package(capture_text(4000, 30), "big"));
  std::string id;
  for (int round = 0; round < 3 && id.empty(); ++round) {
    auto [status, reply] = post_upload(service_->port(), token, bytes);
    ASSERT_EQ(status, 201);
    const std::string candidate = reply["id"];
    Program first({"work", "--config", config.string(), "--log"}, temp_.path() / "first.log");
    for (int i = 0; i < 3000 && store_->race(candidate)->status == kQueued; ++i) std::this_thread::sleep_for(5ms);
    first.kill(SIGKILL);
    first.wait();
    if (store_->race(candidate)->status == kProcessing) id = candidate;
  }
  ASSERT_FALSE(id.empty()) << "every analysis finished before its worker could be killed";
  Program second({"work", "--config", config.string(), "--log"}, temp_.path() / "second.log");
  wait_finished({id});
  const auto race = store_->race(id);
  EXPECT_EQ(race->status, kComplete) << race->error;
  EXPECT_EQ(race->attempts, 2);
  EXPECT_NE(race->worker.find(":" + std::to_string(second.pid())), std::string::npos) << race->worker;
  // The killed worker's half-done work is gone; the finished one is in place.
  for (const auto& entry : fs::directory_iterator(storage() / "races" / id)) {
    EXPECT_EQ(entry.path().filename().string().rfind(kAttemptPrefix, 0), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(fs::exists(storage() / "races" / id / "recording.sqlite3"));
  EXPECT_TRUE(fs::is_directory(storage() / "races" / id / "analysis"));
  httplib::Client c("127.0.0.1", service_->port());
  EXPECT_EQ(c.Get("/races/" + id + "/race.html")->status, 200);
  second.kill(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
}

// PostgreSQL restarted while racers upload: while it is down the service
// answers 503 (never a sign-out), which the recorder's client takes for a
// server to try again; no accepted upload is lost, nothing that was refused
// stays behind, and it recovers without a restart of its own.
TEST_F(TeamServerTest, ADatabaseRestartLosesNoAcceptedUpload) {
  start();
  const std::string token = sign_in(service_->port());
  account::Access client(service_->base_url(), 10s);
  client.login(kEmail, kPassword);
  const nlohmann::ordered_json signed_in = client.read();
  const std::string bytes = common::read_file(package(capture_text(20, 2), "small"));
  std::mutex mutex;
  std::vector<std::string> accepted;
  std::map<int, int> statuses;
  std::atomic<bool> stop{false};
  std::vector<std::thread> racers;
  for (int r = 0; r < 3; ++r) {
    racers.emplace_back([&] {
      while (!stop) {
        auto [status, reply] = post_upload(service_->port(), token, bytes);
        std::lock_guard<std::mutex> guard(mutex);
        ++statuses[status];
        if (status == 201) accepted.push_back(reply["id"]);
      }
    });
  }
  auto count = [&](int status) {
    std::lock_guard<std::mutex> guard(mutex);
    return statuses[status];
  };
  for (int i = 0; i < 3000 && count(201) < 5; ++i) std::this_thread::sleep_for(10ms);
  cluster().stop();
  for (int i = 0; i < 3000 && count(503) < 3; ++i) std::this_thread::sleep_for(10ms);
  httplib::Client c("127.0.0.1", service_->port());
  auto down = c.Get("/api/races/race_aaaaaaaaaaaaaaaa", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(Json::parse(down->body)["error"], "unavailable");
  // The recorder's client: sign-in and sign-out fail as with a server that
  // cannot be reached, and the sign-in that was there stays.
  const auto expect_network = [](const auto& call) {
    try {
      call();
      ADD_FAILURE() << "no error while the database is down";
    } catch (const account::AccessError& error) {
      EXPECT_EQ(error.code(), "network");
      EXPECT_STREQ(error.what(), account::AccessError::message_for("network"));
    }
  };
  expect_network([&] { client.login(kEmail, kPassword); });
  expect_network([&] { client.logout(); });
  EXPECT_EQ(client.read(), signed_in);
  const int before = count(201);
  cluster().start();
  for (int i = 0; i < 3000 && count(201) < before + 5; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& t : racers) t.join();

  EXPECT_GE(statuses[503], 3);
  EXPECT_GE(statuses[201], before + 5);
  EXPECT_EQ(statuses[201] + statuses[503], static_cast<int>(statuses[201] + statuses[503]));
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 201 || status == 503) << status << " x" << n;
  std::set<std::string> stored;
  for (const auto& r : store_->races()) stored.insert(r.id);
  for (const auto& id : accepted) EXPECT_TRUE(stored.count(id)) << id;
  // Every stored race has its whole package. (An upload refused while the
  // database could not tell whether its insert had been committed may
  // leave its race stored, or its folder unnamed, beside these: both keep
  // a complete package and nothing half-written.)
  for (const auto& id : stored) {
    EXPECT_EQ(common::read_file(storage() / "races" / id / "capture.jsonl.zst"), bytes) << id;
  }
  EXPECT_LE(stored.size(), accepted.size() + racers.size());
  EXPECT_GE(race_folders(), stored.size());
  EXPECT_LE(race_folders(), accepted.size() + racers.size());
  EXPECT_TRUE(incoming_empty());
  EXPECT_NE(sign_in(service_->port()), "");
}

// The storage folder's disk fills during an upload (the service runs with
// a file size limit, so its writes fail past it as on a full disk): a clear
// refusal, and nothing of the upload is kept.
TEST_F(TeamServerTest, AFullDiskRefusesTheUploadAndKeepsNothing) {
  const fs::path config = write_config();
  Program server({"serve", "--config", config.string()}, temp_.path() / "server.log", 256 * 1024);
  const std::string base = server.first_line();
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << server.log();
  const int port = std::stoi(base.substr(17));
  const std::string token = sign_in(port);
  std::string big = "\x28\xb5\x2f\xfd";
  big.resize(1 << 20, 'x');
  auto [status, reply] = post_upload(port, token, big);
  EXPECT_EQ(status, 507);
  EXPECT_EQ(reply["error"], "storage");
  EXPECT_EQ(reply["message"], "The service could not store the upload");
  EXPECT_TRUE(incoming_empty());
  EXPECT_EQ(race_folders(), 0u);
  EXPECT_TRUE(store_->races().empty());
  // A package that fits is still taken.
  auto [small_status, small_reply] = post_upload(port, token, common::read_file(package(capture_text(5, 1), "fits")));
  EXPECT_EQ(small_status, 201);
  EXPECT_EQ(store_->races().size(), 1u);
  server.kill(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// Racers on slow lines hold their connections for the length of their
// uploads; the server has a thread for each of them and still answers.
TEST_F(TeamServerTest, ManySlowUploadsAtOnceDoNotHoldUpOtherRequests) {
  ServiceOptions o = team_options();
  o.connection_threads = 24;
  start(o);
  const std::string token = sign_in(service_->port());
  std::vector<int> slow;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(service_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "POST /api/races HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/octet-stream\r\nX-Filename: capture.jsonl.zst\r\n"
                             "Content-Length: 1000000\r\n\r\n\x28\xb5\x2f\xfd";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  // Every slow upload has its thread and is being read: their partial files
  // are in incoming/.
  for (int i = 0; i < 1000 && std::distance(fs::directory_iterator(storage() / "incoming"), {}) < 16; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(storage() / "incoming"), fs::directory_iterator()), 16);
  EXPECT_NE(sign_in(service_->port()), "");
  for (int fd : slow) ::close(fd);
}

TEST_F(TeamServerTest, ANetworkAddressNeedsTlsOrAnExplicitProxy) {
  ServiceOptions o = team_options();
  o.host = "0.0.0.0";
  try {
    AccountService s(o);
    FAIL() << "plain HTTP on a network address";
  } catch (const common::ValidationError& e) {
    EXPECT_STREQ(e.what(), "A network address needs TLS or a reverse proxy");
  }
  o.behind_proxy = true;
  EXPECT_NO_THROW(AccountService s(o));
}

// A test authority, a server certificate it signed for 127.0.0.1, and a
// certificate of another authority.
struct TestPki {
  explicit TestPki(const fs::path& dir) : dir(dir) {
    auto openssl = [](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/openssl");
      return testing::run_program(std::move(args));
    };
    const std::string d = dir.string();
    fs::create_directories(dir);
    std::ofstream(dir / "ext.cnf") << "subjectAltName = IP:127.0.0.1, DNS:localhost\n";
    for (const std::string ca : {"ca", "other-ca"}) {
      EXPECT_EQ(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", d + "/" + ca + ".key", "-out", d + "/" + ca + ".pem", "-days", "2", "-subj",
                         "/CN=Vantor test " + ca}),
                0);
    }
    for (const std::string who : {"server", "stranger"}) {
      const std::string ca = who == "server" ? "ca" : "other-ca";
      EXPECT_EQ(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         d + "/" + who + ".key", "-out", d + "/" + who + ".csr", "-subj", "/CN=127.0.0.1"}),
                0);
      EXPECT_EQ(openssl({"x509", "-req", "-in", d + "/" + who + ".csr", "-CA", d + "/" + ca + ".pem", "-CAkey",
                         d + "/" + ca + ".key", "-CAcreateserial", "-out", d + "/" + who + ".pem", "-days", "2",
                         "-extfile", d + "/ext.cnf"}),
                0);
    }
  }
  fs::path dir;
};

// The handshake of a client that offers TLS up to `version` only.
bool handshakes_up_to(int port, int version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_security_level(ctx, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(TeamServerTest, TheRecordersClientSignsInOverTlsAndRefusesAStranger) {
  TestPki pki(temp_.path() / "pki");
  ::setenv("VANTOR_ACCOUNT_CA_FILE", (pki.dir / "ca.pem").c_str(), 1);
  ServiceOptions o = team_options();
  o.tls_certificate = pki.dir / "server.pem";
  o.tls_key = pki.dir / "server.key";
  start(o);
  EXPECT_EQ(service_->base_url().rfind("https://127.0.0.1:", 0), 0u);
  {
    account::Access access(service_->base_url(), 10s);
    EXPECT_NO_THROW(access.login(kEmail, kPassword));
    EXPECT_FALSE(access.read().value("session", "").empty());
    access.logout();
  }
  EXPECT_TRUE(handshakes_up_to(service_->port(), TLS1_2_VERSION));
  EXPECT_FALSE(handshakes_up_to(service_->port(), TLS1_1_VERSION));

  // A server whose certificate the client's authorities did not sign.
  o.tls_certificate = pki.dir / "stranger.pem";
  o.tls_key = pki.dir / "stranger.key";
  start(o);
  {
    account::testing::TestHome another_home;  // the access state belongs to one server
    account::Access access(service_->base_url(), 10s);
    try {
      access.login(kEmail, kPassword);
      ADD_FAILURE() << "signed in to a server with an untrusted certificate";
    } catch (const account::AccessError& e) {
      EXPECT_EQ(e.code(), "network");
    }
  }
  ::unsetenv("VANTOR_ACCOUNT_CA_FILE");
}

}  // namespace
}  // namespace vantor::service
