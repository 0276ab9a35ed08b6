// The window's Swedish sentences for the common file-system failures, from
// the errors the libraries and the system really raise.
#include "app/base/file_failure.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <functional>

#include "app/base/path_text.h"
#include "capture/save.h"
#include "capture/test_captures.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/uuid.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantor::app {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it.
class ScratchDir {
 public:
  // The random part of the name keeps test runs that share the temporary folder apart.
  ScratchDir() : path_(fs::temp_directory_path() / ("vantor-failure-" + common::random_uuid_hex().substr(0, 12))) {
    fs::create_directories(path_);
  }
  // The error_code overload reports a failed removal through ec instead of throwing, which would
  // end the program from a destructor. The result is ignored, so a leftover folder does not fail a
  // test.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Wraps an error without throwing it. E is deduced from the argument, so the stored exception
// keeps its concrete type and reaches the matching handler in file_failure_of.
template <typename E>
std::exception_ptr error_of(E error) {
  return std::make_exception_ptr(std::move(error));
}

// Runs each error through save_failure_text with the same package path, covering both the
// recognised kinds and the fallback to the error's own message.
TEST(FileFailure, SentencesForTheCommonFailures) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string text;  // what the window shows for a save into /pkg
  };
  // The path carried by the errors themselves. It differs from package, so a sentence naming the
  // wrong one of the two fails the comparison.
  const std::string p = "/data/Inspelningar/Original/20260101-120000-abcd1234.jsonl";
  const fs::path package = fs::path("/pkg") / "recording.sqlite3";
  // Only the full-database case expects the package path. The case with an empty path expects the
  // shorter sentence, and the quote case checks that only the closing quote is stripped. EIO and
  // database code 11 match no kind, so their messages must come back unchanged.
  const std::vector<Case> cases = {
      {"missing, an I/O error", error_of(common::IoError::from_errno(ENOENT, p)),
       "Filen eller mappen finns inte:\n" + p},
      {"no permission", error_of(common::IoError::from_errno(EACCES, p)), "Du saknar behörighet till:\n" + p},
      {"not permitted", error_of(common::IoError::from_errno(EPERM, p)), "Du saknar behörighet till:\n" + p},
      {"read-only file system", error_of(common::IoError::from_errno(EROFS, p)), "Du saknar behörighet till:\n" + p},
      {"disk full", error_of(common::IoError::from_errno(ENOSPC, p)),
       "Disken är full. Det gick inte att skriva:\n" + p + "\nFrigör utrymme och försök igen."},
      {"busy", error_of(common::IoError::from_errno(EBUSY, p)),
       "Filen används av ett annat program:\n" + p + "\nStäng programmet och försök igen."},
      {"a path with a quote", error_of(common::IoError::from_errno(ENOENT, "/x/it's.jsonl")),
       "Filen eller mappen finns inte:\n/x/it's.jsonl"},
      {"an I/O error without a path", error_of(common::IoError::from_errno(ENOSPC, "")),
       "Disken är full. Frigör utrymme och försök igen."},
      {"a file-system error", error_of(fs::filesystem_error("mkdir", fs::path(p),
                                                            std::make_error_code(std::errc::permission_denied))),
       "Du saknar behörighet till:\n" + utf8_text(fs::path(p))},
      {"a system error", error_of(std::system_error(std::make_error_code(std::errc::no_space_on_device))),
       "Disken är full. Frigör utrymme och försök igen."},
      {"a full database", error_of(common::DatabaseError("database or disk is full", SQLITE_FULL)),
       "Disken är full. Det gick inte att skriva:\n" + utf8_text(package) + "\nFrigör utrymme och försök igen."},
      {"another I/O error keeps its text", error_of(common::IoError::from_errno(EIO, p)),
       "[Errno 5] " + std::string(std::strerror(EIO)) + ": '" + p + "'"},
      {"a database error keeps its text", error_of(common::DatabaseError("database disk image is malformed", 11)),
       "database disk image is malformed"},
      {"a validation error keeps its text", error_of(common::ValidationError("Ogiltigt paketnamn.")),
       "Ogiltigt paketnamn."},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, as the expectation below is shared by the whole
    // table.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(save_failure_text(c.error, package), c.text);
  }
  // A null pointer must give nothing before any rethrow is tried, and a plain runtime_error must
  // end in the catch-all handler.
  EXPECT_FALSE(file_failure_of(nullptr));
  EXPECT_FALSE(file_failure_of(error_of(std::runtime_error("x"))));
}

// The real failures of a save.
TEST(FileFailure, AMissingCapture) {
  // The folder exists but gone.jsonl is never created in it, so the save fails on its source.
  ScratchDir dir;
  const fs::path source = dir.path() / "gone.jsonl";
  std::exception_ptr error;
  try {
    capture::save_capture(source, dir.path() / "pkg", "Lopp");
  } catch (...) {
    // Keeps the exception alive after the handler ends, so that it can be worded outside it.
    error = std::current_exception();
  }
  // Stops the test if the save unexpectedly succeeded; without an exception there is nothing to
  // word.
  ASSERT_TRUE(error);
  // The sentence must name the capture that is missing, not the database path passed as the second
  // argument.
  EXPECT_EQ(save_failure_text(error, dir.path() / "pkg" / "recording.sqlite3"),
            "Filen eller mappen finns inte:\n" + utf8_text(source));
}

// Checks the step from access denied to in use against a real sharing conflict, which needs a
// second handle to the file.
TEST(FileFailure, ACaptureHeldByAnotherProgram) {
#ifdef _WIN32
  // Declared first and so destroyed last, after the handle is closed; Windows would refuse to
  // delete a file held without sharing.
  ScratchDir dir;
  const fs::path source = dir.path() / "held.jsonl";
  common::write_new_file(source, capture::testing::four_line_capture());
  // Another program (an editor, a sync tool) holds it open, sharing nothing.
  HANDLE other = CreateFileW(source.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  // Without the exclusive handle the rest would prove nothing, so the test stops here.
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(held_by_another_program(source));
  std::exception_ptr error;
  try {
    // Expected to throw, since the handle opened above shares neither reading nor writing.
    capture::save_capture(source, dir.path() / "pkg", "Lopp");
  } catch (...) {
    error = std::current_exception();
  }
  // The window words the failure while the other program still holds the
  // file, as it does when the save's failure reaches it.
  const std::string text = error ? save_failure_text(error, dir.path() / "pkg" / "recording.sqlite3") : std::string();
  // Closed before the assertions, because a failing ASSERT_TRUE returns at once and would leave
  // the file held.
  CloseHandle(other);
  ASSERT_TRUE(error);
  // The text was built while the file was still held. Worded after the release, the same error
  // would read as missing permission, because file_failure_of probes the file at the time of the
  // call.
  EXPECT_EQ(text, "Filen används av ett annat program:\n" + utf8_text(source) + "\nStäng programmet och försök igen.");
  // Released: no longer held.
  EXPECT_FALSE(held_by_another_program(source));
#else
  // Elsewhere held_by_another_program is constantly false, so the test is reported as skipped
  // rather than passed.
  GTEST_SKIP() << "a file held open by another program is refused only on Windows";
#endif
}

}  // namespace
}  // namespace vantor::app
