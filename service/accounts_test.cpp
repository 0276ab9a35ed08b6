/*
 * Exercises hash_password and AccountStore through their public calls and through the JSON file
 * that the store leaves on disk. Each store test owns a TempDir, so no test sees another's
 * accounts. The usual path is add_user with few rounds, then check or contains, or a parse of the
 * file that path() names. Refusals are told apart by exception type and, for ValidationError, by
 * the exact message.
 */
#include "service/accounts.h"

#include "capture/test_captures.h"
#include "common/errors.h"
#include "common/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace vantor::service {
namespace {

using capture::testing::TempDir;

// check repeats the rounds stored with the account, so the default of 600000 would cost 600 times
// as much in each call.
constexpr unsigned kFast = kMinimumHashIterations;

// Both round counts lie below kMinimumHashIterations: the limit belongs to add_user, and
// hash_password has to work without it.
TEST(PasswordHash, MatchesThePublishedPbkdf2Sha256Vectors) {
  EXPECT_EQ(hash_password("password", "salt", 1),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  // One round never feeds an HMAC result into the next, so only this case shows that the rounds
  // are chained and combined.
  EXPECT_EQ(hash_password("password", "salt", 2),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
}

TEST(AccountStore, KeepsOnlySaltedHashesInAnOwnerOnlyFile) {
  TempDir dir;
  // The subfolder does not exist yet; the first add_user has to create it.
  AccountStore store(dir.path() / "data");
  store.add_user("  Rider@Example.COM ", "same password", false, kFast);
  store.add_user("other@example.com", "same password", false, kFast);

  const std::string text = common::read_file(store.path());
  EXPECT_EQ(text.find("same password"), std::string::npos);
  auto doc = nlohmann::json::parse(text);
  ASSERT_EQ(doc["accounts"].size(), 2u);
  // Entries stand in the order they were added. Sorted by address, "other@" would come before
  // "rider@".
  const auto& first = doc["accounts"][0];
  const auto& second = doc["accounts"][1];
  EXPECT_EQ(first["email"], "rider@example.com");
  EXPECT_EQ(first["kdf"], "pbkdf2-hmac-sha256");
  EXPECT_EQ(first["iterations"], kFast);
  EXPECT_EQ(first["salt"].get<std::string>().size(), 32u);
  // The same password under two salts gives two different hashes.
  EXPECT_NE(first["salt"], second["salt"]);
  EXPECT_NE(first["hash"], second["hash"]);

#ifndef _WIN32  // Windows files have access rules, not modes
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST(AccountStore, ChecksThePasswordOfTheNormalisedAddress) {
  TempDir dir;
  AccountStore store(dir.path());
  store.add_user("rider@example.com", "correct horse", false, kFast);
  EXPECT_TRUE(store.check("rider@example.com", "correct horse"));
  EXPECT_TRUE(store.check("  RIDER@example.com\t", "correct horse"));
  // White space is trimmed from the address but never from the password, so one trailing space
  // makes it a different password.
  EXPECT_FALSE(store.check("rider@example.com", "correct horse "));
  EXPECT_FALSE(store.check("rider@example.com", "Correct horse"));
  EXPECT_FALSE(store.check("rider@example.com", ""));
  EXPECT_FALSE(store.check("nobody@example.com", "correct horse"));
  EXPECT_FALSE(store.check("", "correct horse"));
  // The byte 0xff cannot occur in UTF-8. Such an address has to give a plain false, not an
  // exception.
  EXPECT_FALSE(store.check("\xff@x", "correct horse"));
}

TEST(AccountStore, NoAccountsFileMeansNoAccounts) {
  TempDir dir;
  AccountStore store(dir.path() / "missing");
  EXPECT_FALSE(store.check("rider@example.com", "correct horse"));
  EXPECT_FALSE(store.contains("rider@example.com"));
}

TEST(AccountStore, AnExistingAccountIsReplacedOnlyWhenAsked) {
  TempDir dir;
  AccountStore store(dir.path());
  store.add_user("rider@example.com", "first password", false, kFast);
  // The message is compared too, which EXPECT_THROW cannot do. It shows the normalised address,
  // not the capital R that was passed in.
  try {
    store.add_user("Rider@example.com", "second password", false, kFast);
    FAIL() << "a second account of one address was added";
  } catch (const common::ValidationError& e) {
    EXPECT_STREQ(e.what(), "Account already exists: rider@example.com");
  }
  EXPECT_TRUE(store.check("rider@example.com", "first password"));
  store.add_user("rider@example.com", "second password", true, kFast);
  EXPECT_FALSE(store.check("rider@example.com", "first password"));
  EXPECT_TRUE(store.check("rider@example.com", "second password"));
  EXPECT_EQ(nlohmann::json::parse(common::read_file(store.path()))["accounts"].size(), 1u);
}

TEST(AccountStore, RefusesBadAddressesPasswordsAndWorkFactors) {
  TempDir dir;
  AccountStore store(dir.path());
  // Each row breaks one rule and keeps the other fields valid, so the message proves which check
  // refused it.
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
    try {
      store.add_user(c.email, c.password, false, c.iterations);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The checks come before any write, so refused calls do not even create the file.
  EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST(AccountStore, AForeignFileIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const auto path = dir.write(kAccountsFile, "{\"users\": []}");
  AccountStore store(dir.path());
  // The file is valid JSON without "accounts". Taking it for an empty store would let add_user
  // overwrite data that is not its own.
  EXPECT_THROW(store.add_user("rider@example.com", "long enough", false, kFast), common::ParseError);
  EXPECT_THROW(store.check("rider@example.com", "long enough"), common::ParseError);
  EXPECT_EQ(common::read_file(path), "{\"users\": []}");
}

}  // namespace
}  // namespace vantor::service
