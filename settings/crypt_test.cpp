/*
 * Runs crypt in both directions against the platform's data protection and checks what callers
 * rely on: the bytes come back unchanged, a refused blob gives an IoError with the fixed Swedish
 * message, and the key file stays private and is never replaced. The fixture's folders and
 * environment variables decide where the key lives on Linux. Tests that look at that file skip
 * themselves on Windows, while the round trip, the damaged blobs and the race run on both.
 */
#include "settings/crypt.h"

#include "common/errors.h"
#include "common/files.h"
#include "settings/test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantor::settings::testing {
namespace {

// The Linux data protection keeps a per-user key file; Windows protects with
// DPAPI, which has no key file for a test to look at, move or change.
#ifdef _WIN32
#define SKIP_WITHOUT_KEY_FILE() GTEST_SKIP() << "DPAPI on Windows: no key file, no file modes"
#else
#define SKIP_WITHOUT_KEY_FILE() static_cast<void>(0)
#endif

constexpr const char* kExpectedCryptMessage = "Windows kunde inte läsa eller skydda inloggningen.";

class Crypt : public SettingsEnv {
 protected:
  fs::path key_file() const { return root_ / "keys-user-a" / "data-protection.key"; }

  // Passes only when unprotecting throws IoError with the fixed message and a code other than "no
  // such file". crypt turns that code into permission_denied, so this also holds for a user who
  // has no key file yet.
  void expect_unprotect_fails(const std::string& blob) {
    try {
      crypt(blob, CryptDirection::Unprotect);
      ADD_FAILURE() << "unprotect succeeded";
    } catch (const common::IoError& error) {
      EXPECT_EQ(std::string(error.what()), kExpectedCryptMessage);
      EXPECT_NE(error.code(), std::errc::no_such_file_or_directory)
          << "must not look like a missing credential file";
    }
  }
};

TEST_F(Crypt, ProtectThenUnprotectGivesTheSameBytes) {
  // The third payload needs its explicit length of 12: its first byte is zero, so a plain literal
  // would end there and give an empty string.
  const std::string payloads[] = {
      "",
      "[\"ghost@example.com\", \"p\\u00e4ssword\"]",
      std::string("\0\x01\xff binary \0", 12),
      std::string(70000, 'x'),
  };
  for (const auto& plain : payloads) {
    std::string blob = crypt(plain);
    EXPECT_EQ(crypt(blob, CryptDirection::Unprotect), plain);
    // An empty payload must be left out, because find returns 0 for an empty string and not npos.
    if (plain.size() > 8) {
      EXPECT_EQ(blob.find(plain), std::string::npos) << "plain text visible in the blob";
    }
    EXPECT_NE(crypt(plain), blob) << "each protection uses a fresh nonce";
  }
}

TEST_F(Crypt, KeyIsCreatedOnceOwnerOnlyAndOutsideTheSettingsFolder) {
  SKIP_WITHOUT_KEY_FILE();
  EXPECT_FALSE(fs::exists(key_file()));
  crypt("x");  // the first protection makes the key
  ASSERT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  expect_mode(key_file(), 0600u);
  expect_mode(key_file().parent_path(), 0700u);
  EXPECT_FALSE(fs::exists(settings_folder()));

  const std::string key = common::read_file(key_file());
  std::string blob = crypt("secret");
  EXPECT_EQ(common::read_file(key_file()), key) << "the key is never replaced";
  EXPECT_EQ(crypt(blob, CryptDirection::Unprotect), "secret");
}

TEST_F(Crypt, WithoutAnXdgOverrideTheKeyLivesInTheUsersConfigFolder) {
  SKIP_WITHOUT_KEY_FILE();
  set_env("VANTOR_DATA_KEY_DIR", std::nullopt);
  crypt("x");
  EXPECT_TRUE(fs::exists(home_ / ".config" / "vantor-recorder" / "data-protection.key"));
  set_env("XDG_CONFIG_HOME", (root_ / "cfg").string());
  // The location is worked out anew for each call, so a second key appears under cfg although one
  // exists under the home folder.
  crypt("x");
  EXPECT_TRUE(fs::exists(root_ / "cfg" / "vantor-recorder" / "data-protection.key"));
}

TEST_F(Crypt, BlobOfAnotherUserOrKeyFails) {
  SKIP_WITHOUT_KEY_FILE();
  std::string blob = crypt("secret");
  become_other_user();
  expect_unprotect_fails(blob);  // no key at all yet for this user
  crypt("make this user's key");
  expect_unprotect_fails(blob);  // a key, but another one
}

TEST_F(Crypt, ChangedOrCutBlobFails) {
  const std::string blob = crypt("user:password");
#ifdef _WIN32
  // A DPAPI blob begins with version, provider, description and algorithm
  // fields that its integrity check does not all cover (Wine checks fewer
  // than Windows); its closing 20-byte signature is always checked.
  const std::size_t first_checked = blob.size() > 20 ? blob.size() - 20 : 0;
#else
  const std::size_t first_checked = 0;
#endif
  for (std::size_t i = first_checked; i < blob.size(); ++i) {
    for (unsigned char bit : {0x01, 0x80}) {
      // Each change starts from the intact blob, so exactly one bit differs and the trace names
      // the byte that went unchecked.
      std::string changed = blob;
      changed[i] = static_cast<char>(static_cast<unsigned char>(changed[i]) ^ bit);
      SCOPED_TRACE("byte " + std::to_string(i));
      expect_unprotect_fails(changed);
    }
  }
  for (std::size_t length : {std::size_t{0}, std::size_t{4}, std::size_t{31}, blob.size() - 1}) {
    SCOPED_TRACE("cut to " + std::to_string(length));
    expect_unprotect_fails(blob.substr(0, length));
  }
#ifndef _WIN32
  // DPAPI reads its blob by the lengths inside it and ignores what follows.
  expect_unprotect_fails(blob + "x");
#endif
}

TEST_F(Crypt, KeyThatOthersCanReadOrThatIsDamagedIsRefusedAndKept) {
  SKIP_WITHOUT_KEY_FILE();
  std::string blob = crypt("secret");
  const std::string key = common::read_file(key_file());

  fs::permissions(key_file(), static_cast<fs::perms>(0640));
  expect_unprotect_fails(blob);
  try {
    crypt("new");
    ADD_FAILURE() << "protected with a key others can read";
  } catch (const common::IoError& error) {
    EXPECT_EQ(std::string(error.what()), kExpectedCryptMessage);
  }
  fs::permissions(key_file(), static_cast<fs::perms>(0600));

  // The mode stays 0600, so the refusal comes from the length alone: 31 bytes where a key has 32.
  common::atomic_replace(key_file(), key.substr(0, 31), 0600);
  expect_unprotect_fails(blob);
  EXPECT_THROW(crypt("new"), common::IoError);
  EXPECT_EQ(common::read_file(key_file()), key.substr(0, 31)) << "a damaged key is never replaced";

  // With the original bytes back the old blob opens again. A replaced key would have lost it for
  // good.
  common::atomic_replace(key_file(), key, 0600);
  EXPECT_EQ(crypt(blob, CryptDirection::Unprotect), "secret");
}

TEST_F(Crypt, RacingFirstProtectionsAgreeOnOneKey) {
  // The vector has its full size before the threads start and each thread writes its own element,
  // so the results need no lock.
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&blobs, i] { blobs[i] = crypt("secret " + std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  // Had two threads kept different keys, the blobs made with the key that lost would fail here.
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(crypt(blobs[i], CryptDirection::Unprotect), "secret " + std::to_string(i));
  }
#ifndef _WIN32
  EXPECT_EQ(entries(key_file().parent_path()), std::vector<std::string>{"data-protection.key"});
#endif
}

}  // namespace
}  // namespace vantor::settings::testing
