// Windows-only behaviour of the platform layer: DPAPI, byte-range locks
// between two processes, files another program holds open, read-only files.
#include "common/byte_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/platform/data_protection.h"
#include "common/platform/file_lock.h"
#include "common/platform/file_ops.h"
#include "common/platform/known_folders.h"
#include "common/testing/expect_error.h"
#include "common/uuid.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace vantor::common {
namespace {

class TempFolder {
 public:
  TempFolder() : path_(fs::temp_directory_path() / ("vantor-win-" + random_uuid_hex().substr(0, 12))) {
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using common::testing::expect_io_error;

std::string quoted(const fs::path& path) { return "'" + platform::path_to_utf8(path) + "'"; }

// ---------------------------------------------------------------- DPAPI

TEST(DataProtectionWindows, RoundTripGivesBackEveryByte) {
  for (const std::string& plain :
       {std::string(), std::string("hemligt-l\xc3\xb6sen"), std::string("a\0b\xff", 4), std::string(70000, 'x')}) {
    const std::string blob = protect_for_user(plain);
    EXPECT_NE(blob, plain);
    if (!plain.empty()) {
      EXPECT_EQ(blob.find(plain), std::string::npos) << "plain text visible in the blob";
    }
    EXPECT_EQ(unprotect_for_user(blob), plain);
  }
}

TEST(DataProtectionWindows, ChangedOrCutBlobIsRefused) {
  const std::string blob = protect_for_user("hemligt-l\xc3\xb6sen");
  std::string changed = blob;
  changed[changed.size() - 8] = static_cast<char>(changed[changed.size() - 8] ^ 0x5a);
  for (const std::string& bad : {changed, blob.substr(0, blob.size() / 2), std::string("not a blob")}) {
    try {
      unprotect_for_user(bad);
      ADD_FAILURE() << "a damaged blob was unprotected";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), "data protection: the system refused");
    }
  }
}

TEST(DataProtectionWindows, AnotherUsersBlobIsRefused) {
  // Needs a second Windows account to protect with (LogonUser and
  // impersonation); Wine runs every program as its one user and has no
  // second account to log on, so this runs only on a real Windows test
  // machine that names one.
  const char* user = std::getenv("VANTOR_TEST_OTHER_USER");
  const char* password = std::getenv("VANTOR_TEST_OTHER_PASSWORD");
  if (!user || !password) {
    GTEST_SKIP() << "no second Windows user (VANTOR_TEST_OTHER_USER/_PASSWORD); Wine has only one";
  }
  HANDLE token = nullptr;
  ASSERT_TRUE(LogonUserA(user, ".", password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  std::string blob;
  try {
    blob = protect_for_user("another user's secret");
  } catch (...) {
    RevertToSelf();
    CloseHandle(token);
    throw;
  }
  RevertToSelf();
  CloseHandle(token);
  EXPECT_THROW(unprotect_for_user(blob), IoError);
}

// ------------------------------------------------------ byte-range locks

// The second process of CrossProcessLockIsContention: this same test binary
// started with VANTOR_LOCK_HOLDER="<lock file>|<ready file>|<release file>".
// It takes the lock, says so with the ready file and keeps the lock until the
// release file appears. Run alone it has nothing to do.
TEST(FileLockWindows, HolderProcess) {
  // Read as UTF-16: the narrow environment is in the ANSI code page, which
  // has no letters for some of the names here.
  std::wstring wide(32768, L'\0');
  wide.resize(GetEnvironmentVariableW(L"VANTOR_LOCK_HOLDER", wide.data(), static_cast<DWORD>(wide.size())));
  if (wide.empty()) GTEST_SKIP() << "helper of CrossProcessLockIsContention, started by it";
  const std::string text = platform::path_to_utf8(fs::path(wide));
  const auto a = text.find('|');
  const auto b = text.find('|', a + 1);
  const fs::path lock_file = platform::utf8_to_path(text.substr(0, a));
  const fs::path ready = platform::utf8_to_path(text.substr(a + 1, b - a - 1));
  const fs::path release = platform::utf8_to_path(text.substr(b + 1));
  auto lock = FileLock::try_acquire(lock_file);
  ASSERT_TRUE(lock.has_value());
  write_new_file(ready, "held");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(release) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(FileLockWindows, CrossProcessLockIsContention) {
  TempFolder dir;
  const fs::path lock_file = dir.path() / platform::utf8_to_path("l\xc3\xa5s-\xce\xa9.lock");
  const fs::path ready = dir.path() / "ready";
  const fs::path release = dir.path() / "release";

  std::wstring exe(32768, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  ASSERT_FALSE(exe.empty());
  std::wstring command = L"\"" + exe + L"\" --gtest_filter=FileLockWindows.HolderProcess";
  const std::string job = platform::path_to_utf8(lock_file) + "|" + platform::path_to_utf8(ready) + "|" +
                          platform::path_to_utf8(release);
  const std::wstring wide_job = fs::path(std::u8string(job.begin(), job.end())).native();
  ASSERT_TRUE(SetEnvironmentVariableW(L"VANTOR_LOCK_HOLDER", wide_job.c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableW(L"VANTOR_LOCK_HOLDER", nullptr);
  ASSERT_TRUE(started);
  CloseHandle(child.hThread);

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(ready)) << "the holder process never took the lock";

  // The other process holds byte 0: not waited for, reported at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileLock::try_acquire(lock_file).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  write_new_file(release, "go");
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  DWORD exit_code = 1;
  GetExitCodeProcess(child.hProcess, &exit_code);
  CloseHandle(child.hProcess);
  EXPECT_EQ(exit_code, 0u);

  // Its exit released the lock.
  auto lock = FileLock::try_acquire(lock_file);
  EXPECT_TRUE(lock.has_value());
  EXPECT_EQ(read_file(lock_file), "0");
}

// ------------------------------------------ files held or marked by others

TEST(FilesWindows, FileHeldWithoutSharingGivesAClearError) {
  TempFolder dir;
  const fs::path path = dir.path() / "held.jsonl";
  write_new_file(path, "{}\n");
  // Another program (the engine, an editor) holds the file open, sharing
  // nothing.
  HANDLE other = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  expect_io_error([&] { FileSource source(path); }, EACCES, "[Errno 13] Permission denied: " + quoted(path));
  CloseHandle(other);
  FileSource source(path);
  char buffer[8];
  EXPECT_EQ(source.read(buffer, sizeof buffer), 3u);
}

TEST(FilesWindows, ReadOnlyTargetIsNotReplacedAndSaysSo) {
  TempFolder dir;
  const fs::path path = dir.path() / "settings.json";
  write_new_file(path, "old");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  expect_io_error([&] { atomic_replace(path, "new"); }, EACCES, "[Errno 13] Permission denied: " + quoted(path));
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(read_file(path), "old");
  // Nothing left behind: the temporary file went too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FilesWindows, ExistingOutputIsNeverOpened) {
  TempFolder dir;
  const fs::path path = dir.path() / "quality.json";
  write_new_file(path, "first");
  expect_io_error([&] { OutputFile out(path); }, EEXIST, "[Errno 17] File exists: " + quoted(path));
  EXPECT_EQ(read_file(path), "first");
}

// ---------------------------------------------------------- known folders

TEST(KnownFoldersWindows, DocumentsAndLocalAppDataExist) {
  const fs::path documents = user_documents_dir();
  EXPECT_TRUE(documents.is_absolute());
  EXPECT_TRUE(fs::is_directory(documents)) << platform::path_to_utf8(documents);
  const fs::path local = local_app_data_dir();
  EXPECT_TRUE(local.is_absolute());
}

}  // namespace
}  // namespace vantor::common
