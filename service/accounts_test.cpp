/*
 * Tests password hashing, the account rules and the SQLite store beneath them, using real files in
 * a temporary folder for each test. Most tests open a store, act through AccountStore or the store
 * itself, and then look at the answers or at the file on disk. Those about reopening, migration
 * and refusal first prepare the folder, by closing a store, editing its database directly or
 * writing an old accounts file, and then open it again. A store is closed before its database is
 * edited or read from outside.
 */
#include "service/accounts.h"

#include "capture/test_captures.h"
#include "common/errors.h"
#include "common/files.h"
#include "recording/sqlite.h"
#include "service/sqlite_store.h"
#include "service/store_contract_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vantor::service {
namespace {

using capture::testing::TempDir;

// The lowest count that hashed() accepts: 1000 rounds for each password instead of the default
// 600000, which keeps the tests quick.
constexpr unsigned kFast = kMinimumHashIterations;

// Calls hash_password directly because it sets no minimum, whereas AccountStore refuses counts
// this low. The second vector matters because one round alone would not show whether later rounds
// are chained and combined correctly.
TEST(PasswordHash, MatchesThePublishedPbkdf2Sha256Vectors) {
  EXPECT_EQ(hash_password("password", "salt", 1),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(hash_password("password", "salt", 2),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
}

TEST(LibraryStore, KeepsOnlySaltedHashesInAnOwnerOnlyFile) {
  TempDir dir;
  {
    // The store lives only in this block, so it is closed before the file's bytes are searched
    // below.
    auto store = open_sqlite_store(dir.path() / "data");
    AccountStore accounts(*store);
    // Added with spaces and capitals but looked up below in the trimmed, lower-case form, which
    // shows that the normalised address is what gets stored.
    accounts.add_user("  Rider@Example.COM ", "same password", false, kFast);
    accounts.add_user("other@example.com", "same password", false, kFast);
    const auto first = store->account("rider@example.com");
    const auto second = store->account("other@example.com");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kdf, "pbkdf2-hmac-sha256");
    EXPECT_EQ(first->iterations, kFast);
    // 16 salt bytes make 32 hex digits.
    EXPECT_EQ(first->salt_hex.size(), 32u);
    // The same password under two salts gives two different hashes.
    EXPECT_NE(first->salt_hex, second->salt_hex);
    EXPECT_NE(first->hash_hex, second->hash_hex);
  }
  const auto path = dir.path() / "data" / kLibraryFile;
  std::string bytes = common::read_file(path);
  // SQLite may keep recent pages in a write-ahead log or rollback journal beside the main file, so
  // a password could be in there even when the library file has none.
  for (const char* log : {"-wal", "-journal"}) {
    std::error_code ec;
    if (std::filesystem::exists(path.string() + log, ec)) bytes += common::read_file(path.string() + log);
  }
  EXPECT_EQ(bytes.find("same password"), std::string::npos);
#ifndef _WIN32  // Windows files have access rules, not modes
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST(LibraryStore, ChecksThePasswordOfTheNormalisedAddress) {
  TempDir dir;
  auto store = open_sqlite_store(dir.path());
  AccountStore accounts(*store);
  EXPECT_FALSE(accounts.check("rider@example.com", "correct horse"));  // no account at all
  accounts.add_user("rider@example.com", "correct horse", false, kFast);
  EXPECT_TRUE(accounts.check("rider@example.com", "correct horse"));
  EXPECT_TRUE(accounts.check("  RIDER@example.com\t", "correct horse"));
  // Only the address is normalised. A trailing space or a different capital in the password makes
  // it a different password.
  EXPECT_FALSE(accounts.check("rider@example.com", "correct horse "));
  EXPECT_FALSE(accounts.check("rider@example.com", "Correct horse"));
  // Checking applies no minimum length, so an empty password is hashed and fails the comparison
  // like any other wrong one.
  EXPECT_FALSE(accounts.check("rider@example.com", ""));
  EXPECT_FALSE(accounts.check("nobody@example.com", "correct horse"));
  EXPECT_FALSE(accounts.check("", "correct horse"));
  // The byte 0xff never occurs in valid UTF-8. Such an address has to end in a plain refusal, not
  // in an exception reaching the caller.
  EXPECT_FALSE(accounts.check("\xff@x", "correct horse"));
}

// Each row breaks a single rule, because hashed() tests address, password and rounds in that order
// and stops at the first failure. The address of three spaces is trimmed to nothing and so fails
// as empty.
TEST(LibraryStore, RefusesBadAddressesPasswordsAndWorkFactors) {
  TempDir dir;
  auto store = open_sqlite_store(dir.path());
  AccountStore accounts(*store);
  struct Case {
    const char* email;
    const char* password;
    unsigned iterations;
    const char* message;
  } cases[] = {
      {"no-at-sign", "long enough", kFast, "Invalid e-mail address"},
      {"@example.com", "long enough", kFast, "Invalid e-mail address"},
      {"rider@", "long enough", kFast, "Invalid e-mail address"},
      {"two words@example.com", "long enough", kFast, "Invalid e-mail address"},
      {"   ", "long enough", kFast, "Invalid e-mail address"},
      {"rider@example.com", "short", kFast,
       "Password must be at least 8 characters without line breaks"},
      {"rider@example.com", "long enough\nsecond line", kFast,
       "Password must be at least 8 characters without line breaks"},
      {"rider@example.com", "long enough", 10, "Too few password hash iterations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    // Both ways of adding an account must validate alike, so each row runs through add_user and
    // then add_first_user.
    for (bool first : {false, true}) {
      try {
        if (first) {
          accounts.add_first_user(c.email, c.password, c.iterations);
        } else {
          accounts.add_user(c.email, c.password, false, c.iterations);
        }
        // Reached only when nothing was thrown. ADD_FAILURE lets the loop go on, so one accepted
        // row does not hide the results of the rest.
        ADD_FAILURE() << "accepted";
      } catch (const common::ValidationError& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // A refused call must leave no account behind, whichever of the two methods made it.
  EXPECT_EQ(store->account_count(), 0);
}

TEST(LibraryStore, AccountsAndSessions) {
  TempDir dir;
  auto store = open_sqlite_store(dir.path());
  // The checks take the store by reference and hold no SQLite detail here; this test only supplies
  // an empty store.
  testing::check_accounts_and_sessions(*store);
}

TEST(LibraryStore, AnalysisJobs) {
  TempDir dir;
  auto store = open_sqlite_store(dir.path());
  testing::check_jobs(*store);
}

TEST(LibraryStore, EverythingSurvivesAReopening) {
  TempDir dir;
  {
    auto store = open_sqlite_store(dir.path());
    AccountStore(*store).add_user("rider@example.com", "correct horse", false, kFast);
    store->insert_session(std::string(64, 'f'), "rider@example.com", 4102444800);
    store->insert_race(testing::test_race("race_aaaaaaaaaaaaaaaa", "rider@example.com"));
    // Claims the job of the race just inserted, so that the reopened store has a state other than
    // the initial one to show.
    ASSERT_TRUE(store->claim_job("local", 60));
  }
  auto store = open_sqlite_store(dir.path());
  EXPECT_TRUE(AccountStore(*store).check("rider@example.com", "correct horse"));
  // The time asked about is lower than the one the session was inserted with, so the session still
  // counts as live.
  EXPECT_EQ(store->session_account(std::string(64, 'f'), 1767225600), "rider@example.com");
  EXPECT_EQ(store->race("race_aaaaaaaaaaaaaaaa")->status, kProcessing);
}

// A library of the first schema version (no shares) is brought up to date
// at its next opening, its rows kept.
TEST(LibraryStore, AnOlderSchemaIsMigratedKeepingItsRows) {
  // Two accounts are needed because the share made after the migration runs from one to the other.
  TempDir dir;
  {
    auto store = open_sqlite_store(dir.path());
    AccountStore(*store).add_user("rider@example.com", "correct horse", false, kFast);
    AccountStore(*store).add_user("coach@example.com", "correct horse", false, kFast);
  }
  {
    // Opened only after the block above has closed the store. Dropping the table and setting the
    // version back makes a current library look like one of the first version.
    recording::Connection db(common::path_text(dir.path() / kLibraryFile), recording::OpenMode::kReadWrite);
    db.exec("DROP TABLE shares; PRAGMA user_version = 1;");
  }
  auto store = open_sqlite_store(dir.path());
  EXPECT_TRUE(AccountStore(*store).check("rider@example.com", "correct horse"));
  // Sharing can work only if the opening has created the dropped table again.
  EXPECT_TRUE(store->share("rider@example.com", "coach@example.com"));
  EXPECT_EQ(store->shared_with("coach@example.com"), std::vector<std::string>{"rider@example.com"});
  // Closes the store before a separate connection reads the version that the migration wrote.
  store.reset();
  recording::Connection db(common::path_text(dir.path() / kLibraryFile), recording::OpenMode::kReadWrite);
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("PRAGMA user_version")), kLibrarySchemaVersion);
}

TEST(LibraryStore, ANewerSchemaIsRefused) {
  TempDir dir;
  // Creates a library with the current schema and closes it at once, leaving a valid file whose
  // version number can be changed.
  open_sqlite_store(dir.path()).reset();
  {
    recording::Connection db(common::path_text(dir.path() / kLibraryFile), recording::OpenMode::kReadWrite);
    // Must stay above kLibrarySchemaVersion, or the test would no longer describe a newer library.
    db.exec("PRAGMA user_version = 99");
  }
  try {
    open_sqlite_store(dir.path());
    FAIL() << "a newer library was opened";
  } catch (const common::ValidationError& e) {
    EXPECT_STREQ(e.what(), "The library was written by a newer version of the service");
  }
}

// A data folder of the service from before the library kept its accounts
// in SQLite: they are taken over with their hashes, so their passwords work.
TEST(LibraryStore, TakesOverTheAccountsFileOfAnOlderFolder) {
  TempDir dir;
  // The salt is needed in two forms: these 16 raw bytes go to hash_password, and their hex text
  // goes into the file. The first character, '0', is byte 0x30 and is written as "30".
  const std::string salt = "0123456789abcdef";
  std::string salt_hex;
  for (unsigned char c : salt) {
    static const char* digits = "0123456789abcdef";
    salt_hex += digits[c >> 4];
    salt_hex += digits[c & 15];
  }
  // Written before the store is opened, since the takeover happens during opening.
  dir.write("accounts.json",
            "{\"format\": \"vantor-local-accounts-v1\", \"accounts\": [{\"email\": \"old@example.com\", "
            "\"kdf\": \"pbkdf2-hmac-sha256\", \"iterations\": 1000, \"salt\": \"" + salt_hex +
                "\", \"hash\": \"" + hash_password("old password", salt, 1000) + "\"}]}");
  auto store = open_sqlite_store(dir.path());
  // Succeeds only if salt, round count and hash were all carried over unchanged, as the check
  // repeats the hash from them.
  EXPECT_TRUE(AccountStore(*store).check("old@example.com", "old password"));
  EXPECT_EQ(store->account_count(), 1);
}

TEST(LibraryStore, AForeignAccountsFileIsRefusedAndLeftAsItWas) {
  TempDir dir;
  // Valid JSON, but with neither the format marker nor the accounts list that the takeover test
  // writes.
  const auto path = dir.write("accounts.json", "{\"users\": []}");
  EXPECT_THROW(open_sqlite_store(dir.path()), common::ParseError);
  // The refused file must keep its exact bytes, so a failed opening costs its owner no data.
  EXPECT_EQ(common::read_file(path), "{\"users\": []}");
}

}  // namespace
}  // namespace vantor::service
