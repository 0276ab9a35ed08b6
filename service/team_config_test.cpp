#include "service/team_config.h"

#include "capture/test_captures.h"
#include "common/errors.h"

#include <gtest/gtest.h>

namespace vantor::service {
namespace {

using capture::testing::TempDir;

TEST(TeamConfig, ReadsEveryKeyWithCommentsAndBlankLines) {
  TempDir dir;
  const auto file = dir.write("server.conf",
                              "# the team server\n"
                              "\n"
                              "listen = 0.0.0.0:8443\n"
                              "tls_certificate = /etc/vantor/server.pem\n"
                              "tls_key = /etc/vantor/server.key\n"
                              "  database = host=/var/run/postgresql dbname=vantor user=vantor  \n"
                              "database_password_file = /etc/vantor/db-password\n"
                              "storage = /var/lib/vantor/storage\n"
                              "max_upload_bytes = 1000000\n"
                              "max_connections = 200\n"
                              "session_hours = 24\n"
                              "login_failures_per_account = 5\n"
                              "login_failures_per_address = 50\n"
                              "login_window_seconds = 600\n"
                              "worker_lease_seconds = 120\n"
                              "worker_idle_milliseconds = 500\n"
                              "behind_proxy = no\n"
                              "trusted_proxy = 10.0.0.2\n"
                              "log_requests = yes\n");
  TeamConfig c = read_team_config(file);
  EXPECT_EQ(c.host, "0.0.0.0");
  EXPECT_EQ(c.port, 8443);
  EXPECT_EQ(c.tls_certificate, "/etc/vantor/server.pem");
  EXPECT_EQ(c.database, "host=/var/run/postgresql dbname=vantor user=vantor");
  EXPECT_EQ(c.storage, "/var/lib/vantor/storage");
  EXPECT_EQ(c.max_upload_bytes, 1000000u);
  EXPECT_EQ(c.max_connections, 200u);
  EXPECT_EQ(c.session_lifetime, std::chrono::hours(24));
  EXPECT_EQ(c.login_failures_per_account, 5u);
  EXPECT_EQ(c.login_failures_per_address, 50u);
  EXPECT_EQ(c.login_window, std::chrono::seconds(600));
  EXPECT_EQ(c.worker_lease_seconds, 120);
  EXPECT_EQ(c.worker_idle, std::chrono::milliseconds(500));
  EXPECT_FALSE(c.behind_proxy);
  EXPECT_EQ(c.trusted_proxy, "10.0.0.2");
  EXPECT_TRUE(c.log_requests);

  const auto v6 = dir.write("v6.conf", "listen = [::1]:8080\ndatabase = dbname=x\nstorage = /s\n");
  EXPECT_EQ(read_team_config(v6).host, "::1");
}

TEST(TeamConfig, NamesTheLineOfEveryFault) {
  const std::string base = "database = dbname=vantor\nstorage = /srv/vantor\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {base + "colour = blue\n", "server.conf:3: unknown key colour"},
      {base + "listen 8080\n", "server.conf:3: expected key = value"},
      {base + "listen = 8080\n", "server.conf:3: listen: expected host:port"},
      {base + "listen = 0.0.0.0:99999\n", "server.conf:3: listen: expected a number from 0 to 65535"},
      {base + "session_hours = soon\n", "server.conf:3: session_hours: expected a number from 1 to 8784"},
      {base + "behind_proxy = maybe\n", "server.conf:3: behind_proxy: expected yes or no"},
      {"database = dbname=v password=secret\nstorage = /s\n",
       "server.conf:1: database: the password goes in database_password_file, not here"},
      {"storage = /s\n", "server.conf: no database given"},
      {"database = dbname=v\n", "server.conf: no storage folder given"},
      {base + "tls_certificate = /c.pem\n", "server.conf: TLS needs both tls_certificate and tls_key"},
      {base + "behind_proxy = yes\n",
       "server.conf: behind_proxy needs trusted_proxy, the address the proxy connects from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const auto file = dir.write("server.conf", c.text);
    try {
      read_team_config(file);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValidationError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.substr(what.find("server.conf")), c.message);
    }
  }
}

TEST(TeamConfig, TheDatabasePasswordComesFromItsFile) {
  TempDir dir;
  TeamConfig c;
  EXPECT_EQ(read_database_password(c), "");
  c.database_password_file = dir.write("pw", "s3cret\r\nignored\n");
  EXPECT_EQ(read_database_password(c), "s3cret");
}

}  // namespace
}  // namespace vantor::service
