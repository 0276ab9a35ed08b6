/*
 * Tests the read-only scope and its helpers on real files in a temporary folder. The fixture
 * writes recordings through RecorderStorage and closes them; the tests then enter the scope as
 * they are, or first damage, rename or extend the files. Refusals are compared by exact message,
 * because many of them share the type ValidationError and the text alone tells which check spoke,
 * and so in which order the checks run.
 */
#include "recording/access.h"

#include "common/errors.h"
#include "common/sha256.h"
#include "recording/storage.h"
#include "recording/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantor::recording {
namespace {

using common::DatabaseError;
using common::IoError;
using common::ValidationError;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kWalMessage =
    "Non-empty recording WAL: use an already finalized recording; no checkpoint is performed";
constexpr const char* kJournalMessage = "Recording has an unfinished rollback journal";

fs::path companion(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// The stream closes when the function returns, so the content has reached the file before the
// caller goes on to check it.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Adds bytes behind the last database page: the digest changes while the pages themselves stay as
// they were.
void append_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << content;
}

// `status` is handed to finish_session as it stands, so a test can also end a session with a
// status that is not final.
struct SessionSpec {
  std::string label;
  std::optional<std::string> status;  // nullopt: left active
};

// Supplies finished recordings and two ways into the scope: label_of for entries that should
// succeed and failure_of for those that should be refused.
class AccessTest : public testing::TempDirTest {
 protected:
  // A finalized recording with the given sessions (ids 1, 2, ...).
  fs::path make_recording(const std::vector<SessionSpec>& sessions,
                          const std::string& name = "rec.sqlite3") {
    const fs::path path = dir_ / name;
    RecorderStorage storage(path);
    for (const auto& s : sessions) {
      const auto id = storage.create_session("2026-10-20T12:00:00.000Z", "collector://local", 1,
                                             s.label, json::object(), json::array());
      // Each session gets one event, which the expected raw_event_count of 1 relies on.
      storage.store_raw_event(id, "2026-10-20T12:00:01.000Z", 1, "collector", "{\"n\":1}");
      if (s.status) storage.finish_session(id, "2026-10-20T13:00:00.000Z", *s.status);
    }
    // Closing comes before the path is handed out, since a -wal companion left with content would
    // make the scope refuse the file.
    storage.close();
    return path;
  }

  // Enters the scope and returns the selected session's label.
  static std::string label_of(const fs::path& path, std::optional<std::int64_t> id) {
    // Filled inside the callback, because the session row belongs to the scope; it stays empty if
    // the reader does not run.
    std::string label;
    recording(path, id, [&](Connection&, const SessionRow& session, const std::string&) {
      label = session.text("label");
    });
    return label;
  }

  // Expects a ValidationError and copies its message out. The default reader does nothing, so
  // tests of the checks themselves need not pass one.
  static std::string failure_of(
      const fs::path& path, std::optional<std::int64_t> id,
      const RecordingReader& reader = [](Connection&, const SessionRow&, const std::string&) {}) {
    return testing::thrown<ValidationError>([&] { recording(path, id, reader); }).what();
  }
};

TEST_F(AccessTest, FingerprintIsTheSha256OfTheWholeFile) {
  const fs::path p = dir_ / "f.bin";
  // 3145745 bytes, so that reading in blocks takes several rounds and ends on a short one. The
  // zero byte set next would cut the content short if it were treated as a C string.
  std::string content(3 * 1048576 + 17, 'x');
  content[5] = '\0';
  write_file(p, content);
  EXPECT_EQ(fingerprint(p), common::sha256_hex(content));
  auto e = testing::thrown<IoError>([&] { fingerprint(dir_ / "missing"); });
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
}

TEST_F(AccessTest, CheckSidecarsRefusesNonEmptyCompanionsJournalFirst) {
  const fs::path db = dir_ / "r.sqlite3";
  // An empty file is enough here, as check_sidecars looks at the companions and does not open the
  // database.
  write_file(db, "");
  // For the companions, nullopt means no such file and "" an empty one; a null `error` means the
  // check must pass.
  struct Case {
    const char* what;
    std::optional<std::string> journal, wal;
    const char* error;
  };
  const Case cases[] = {
      {"no companions", std::nullopt, std::nullopt, nullptr},
      {"empty companions", "", "", nullptr},
      {"journal", "j", std::nullopt, kJournalMessage},
      {"wal", std::nullopt, "w", kWalMessage},
      {"both: the journal is reported", "j", "w", kJournalMessage},
      {"empty journal, wal", "", "w", kWalMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. Without this the "wal" case would still find the journal
    // holding "j" and report the wrong companion. Removing a file that is not there is no error.
    fs::remove(companion(db, "-journal"));
    fs::remove(companion(db, "-wal"));
    if (c.journal) write_file(companion(db, "-journal"), *c.journal);
    if (c.wal) write_file(companion(db, "-wal"), *c.wal);
    // The -shm companion is never looked at.
    write_file(companion(db, "-shm"), "shm");
    if (c.error) {
      EXPECT_STREQ(testing::thrown<ValidationError>([&] { check_sidecars(db); }).what(), c.error);
    } else {
      // Passing means returning normally; an exception would escape and fail the test.
      check_sidecars(db);
    }
  }
  // A companion that is a folder is not empty.
  fs::remove(companion(db, "-wal"));
  fs::remove(companion(db, "-journal"));
  // The name had to be free first, since a folder cannot replace a file. A folder exists but is
  // not a regular file, so it is refused without its size being asked.
  fs::create_directory(companion(db, "-wal"));
  EXPECT_STREQ(testing::thrown<ValidationError>([&] { check_sidecars(db); }).what(), kWalMessage);
}

TEST_F(AccessTest, HandsOverTheOnlySessionTheConnectionAndTheDigest) {
  const fs::path path = make_recording({{"only", "complete"}});
  const std::string digest = fingerprint(path);
  // The expectations sit inside the callback, so the test would pass without checking them if the
  // callback were skipped; the flag rules that out.
  bool called = false;
  recording(path, std::nullopt,
            [&](Connection& c, const SessionRow& session, const std::string& d) {
              called = true;
              EXPECT_EQ(d, digest);
              EXPECT_EQ(session.integer("id"), 1);
              EXPECT_EQ(session.text("label"), "only");
              EXPECT_EQ(session.text("status"), "complete");
              EXPECT_EQ(session.integer("raw_event_count"), 1);
              // Every column of recording_sessions, in order.
              ASSERT_EQ(session.size(), 20u);
              EXPECT_EQ(session.names().front(), "id");
              EXPECT_EQ(session.names().back(), "internal_drop_count");
              // Declared inside the callback, so the statement is gone before the scope closes the
              // connection.
              Statement s = c.prepare("SELECT raw_text FROM raw_events");
              // A failed ASSERT leaves just the lambda, not the test: the expectations after
              // recording() still run.
              ASSERT_TRUE(s.step());
              EXPECT_EQ(s.column_text("raw_text"), "{\"n\":1}");
              // Strictly read-only.
              auto e = testing::thrown<DatabaseError>([&] { c.exec("DELETE FROM raw_events"); });
              EXPECT_STREQ(e.what(), "attempt to write a readonly database");
            });
  EXPECT_TRUE(called);
  EXPECT_EQ(fingerprint(path), digest);
  // Reading must not create companions either, or the folder would change although the digest
  // stayed equal.
  EXPECT_FALSE(fs::exists(companion(path, "-wal")));
  EXPECT_FALSE(fs::exists(companion(path, "-shm")));
}

TEST_F(AccessTest, SelectsSessionsByIdAndRefusesUnclearChoices) {
  // Ids follow the order of the list: "first" is 1 and "second" is 2.
  const fs::path two =
      make_recording({{"first", "complete"}, {"second", "cancelled"}}, "two.sqlite3");
  EXPECT_EQ(failure_of(two, std::nullopt),
            "Specify --session-id when the recording does not contain exactly one session");
  EXPECT_EQ(label_of(two, 2), "second");
  EXPECT_EQ(label_of(two, 1), "first");
  EXPECT_EQ(failure_of(two, 3), "Recording session not found");

  // Zero sessions fail the same "exactly one" test as two do, but with an id given that test is
  // skipped and the search comes up empty.
  const fs::path none = make_recording({}, "none.sqlite3");
  EXPECT_EQ(failure_of(none, std::nullopt),
            "Specify --session-id when the recording does not contain exactly one session");
  EXPECT_EQ(failure_of(none, 1), "Recording session not found");

  const fs::path failed = make_recording({{"f", "failed"}}, "failed.sqlite3");
  // "failed" is a final status, so such a session can still be read.
  EXPECT_EQ(label_of(failed, std::nullopt), "f");
}

TEST_F(AccessTest, RefusesActiveSessions) {
  // Session 1 is finished and still refused because session 2 is running. Without an id the answer
  // is the same, which shows that the check for active sessions comes before the one that counts
  // them.
  const fs::path mixed =
      make_recording({{"done", "complete"}, {"running", std::nullopt}}, "mixed.sqlite3");
  EXPECT_EQ(failure_of(mixed, 1), "Recording contains an active session");
  EXPECT_EQ(failure_of(mixed, std::nullopt), "Recording contains an active session");

  // Ended, but with a status that is not final.
  const fs::path odd = make_recording({{"odd", "recording"}}, "odd.sqlite3");
  // Here ended_at is set, so the check over all sessions passes and it is the status of the
  // selected one that is refused.
  EXPECT_EQ(failure_of(odd, std::nullopt), "Recording session is still active");
  const fs::path other = make_recording({{"odd", "paused"}}, "other.sqlite3");
  EXPECT_EQ(failure_of(other, 1), "Recording session is still active");
}

TEST_F(AccessTest, RefusesFilesThatAreNotFormatOneRecordings) {
  const fs::path empty = dir_ / "empty.sqlite3";
  // SQLite takes a file of zero bytes for an empty database with user_version 0, so opening works
  // and the format check refuses it.
  write_file(empty, "");
  EXPECT_EQ(failure_of(empty, std::nullopt), "Unsupported recording format");

  const fs::path newer = make_recording({{"x", "complete"}}, "newer.sqlite3");
  {
    Connection c(sqlite_path_text(newer), OpenMode::kReadWrite);
    // The tables stay as they were, so the version number alone causes the refusal. The block
    // closes the connection before the scope opens the file.
    c.exec("PRAGMA user_version = 2");
  }
  EXPECT_EQ(failure_of(newer, std::nullopt), "Unsupported recording format");

  const fs::path text = dir_ / "text.sqlite3";
  write_file(text, std::string(4096, 'x'));
  // SQLite reports the bad header when it first reads the file, as a DatabaseError. The empty
  // reader would throw if it were called, but the scope fails before that.
  auto e = testing::thrown<DatabaseError>([&] { recording(text, std::nullopt, {}); });
  EXPECT_STREQ(e.what(), "file is not a database");

  auto missing =
      testing::thrown<IoError>([&] { recording(dir_ / "nope.sqlite3", std::nullopt, {}); });
  EXPECT_EQ(missing.code(), std::errc::no_such_file_or_directory);
  // The message carries the path, so the user can see which file was meant.
  EXPECT_THAT(missing.what(), ::testing::HasSubstr("nope.sqlite3"));
}

TEST_F(AccessTest, RefusesARecordingThatFailsTheIntegrityCheck) {
  const fs::path path = dir_ / "corrupt.sqlite3";
  {
    RecorderStorage storage(path);
    const auto id = storage.create_session("t", "ws", 1, "x", json::object(), json::array());
    // 400 texts of 300 characters are 120000 bytes, or about 29 pages of 4096, enough for the size
    // asserted below.
    for (int i = 0; i < 400; ++i)
      storage.store_raw_event(id, "t", i, "ws", std::string(300, 'a' + i % 26));
    storage.finish_session(id, "t9", "complete");
    storage.close();
  }
  // Scribble over the middle of the raw_events table, away from the session row.
  Connection c(sqlite_path_text(path), OpenMode::kReadWrite);
  const auto root = std::get<std::int64_t>(
      c.query_value("SELECT rootpage FROM sqlite_master WHERE name = 'raw_events'"));
  // Closed before the bytes are changed behind SQLite's back, so that no open connection holds
  // pages of the old content.
  c.close();
  const auto size = fs::file_size(path);
  // Makes sure that pages 10 to 13 lie inside the file; writing past its end would extend it
  // instead of damaging it.
  ASSERT_GT(size, 20u * 4096);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t page = 10; page < 14; ++page) {
      if (static_cast<std::int64_t>(page) == root) continue;
      // SQLite numbers pages from 1, so page 10 starts at byte 9 * 4096 = 36864.
      f.seekp(static_cast<std::streamoff>((page - 1) * 4096));
      // 0x0d is SQLite's type byte for a table leaf page; the seven bytes after it overwrite the
      // rest of that page's header with impossible values.
      f.write("\x0d\xff\xff\xff\xff\xff\xff\xff", 8);
    }
  }
  // The exact message matters: it shows that the version and the session row could still be read
  // and that quick_check found the damage.
  EXPECT_EQ(failure_of(path, std::nullopt), "Recording integrity check failed");
}

TEST_F(AccessTest, RefusesUnfinishedCompanionsBeforeOpening) {
  const fs::path path = make_recording({{"x", "complete"}});
  // Empty companions must let the whole scope through, on entry and again on leaving.
  write_file(companion(path, "-wal"), "");
  write_file(companion(path, "-journal"), "");
  EXPECT_EQ(label_of(path, std::nullopt), "x");

  write_file(companion(path, "-wal"), "pending");
  // Shared by both attempts below, so the last expectation covers the two of them.
  bool called = false;
  EXPECT_EQ(failure_of(path, std::nullopt, [&](auto&, auto&, auto&) { called = true; }),
            kWalMessage);
  // Now both companions have content, and the journal is the one reported.
  write_file(companion(path, "-journal"), "pending");
  EXPECT_EQ(failure_of(path, std::nullopt, [&](auto&, auto&, auto&) { called = true; }),
            kJournalMessage);
  EXPECT_FALSE(called);
}

TEST_F(AccessTest, OpensPathsWithUriCharactersAndLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "'?' cannot be part of a Windows file name, and links need administrator rights";
#endif
  // Put into a URI unescaped, the ? would start the query, # a fragment, %41 would turn into A,
  // and &mode=rw would pose as an open mode.
  const fs::path folder = dir_ / "a dir?x=1#frag%41 &mode=rw";
  fs::create_directories(folder);
  make_recording({{"odd path", "complete"}}, "rec.sqlite3");
  // Created under a plain name and renamed afterwards, so the recorder does not have to cope with
  // these characters.
  fs::rename(dir_ / "rec.sqlite3", folder / "r?e#c%20.sqlite3");
  EXPECT_EQ(label_of(folder / "r?e#c%20.sqlite3", std::nullopt), "odd path");

  // Entering through the link must reach the same file, since the scope resolves the path before
  // it builds the URI.
  fs::create_symlink(folder / "r?e#c%20.sqlite3", dir_ / "link.sqlite3");
  EXPECT_EQ(label_of(dir_ / "link.sqlite3", std::nullopt), "odd path");

  // A relative path is resolved against the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is restored on both ways out;
  // otherwise later tests would run in this folder.
  fs::current_path(folder);
  std::string label;
  try {
    label = label_of("r?e#c%20.sqlite3", std::nullopt);
  } catch (...) {
    fs::current_path(cwd);
    throw;
  }
  fs::current_path(cwd);
  EXPECT_EQ(label, "odd path");

  EXPECT_EQ(read_only_uri("/a b/c?d#e%f~_.-/\xc3\xa9"),
            "file:///a%20b/c%3Fd%23e%25f~_.-/%C3%A9?mode=ro&immutable=1");
}

TEST_F(AccessTest, AChangeDuringTheScopeFailsOnLeavingAndReplacesTheOutcome) {
  const fs::path path = make_recording({{"x", "complete"}});

  // Plain change, reader otherwise content.
  EXPECT_EQ(failure_of(path, std::nullopt, [&](auto&, auto&, auto&) { append_file(path, "!"); }),
            "Input recording changed during analysis");

  // The reader's own failure is replaced.
  const fs::path second = make_recording({{"y", "complete"}}, "second.sqlite3");
  EXPECT_EQ(failure_of(second, std::nullopt,
                       [&](auto&, auto&, auto&) {
                         append_file(second, "!");
                         // Not a ValidationError, so failure_of would not accept it: the test
                         // passes only if the exit check has replaced it.
                         throw std::runtime_error("reader failed");
                       }),
            "Input recording changed during analysis");

  // A check that failed inside the scope is replaced too.
  const fs::path two = make_recording({{"a", "complete"}, {"b", "complete"}}, "two.sqlite3");
  // (no reader runs: the session choice fails; nothing changes, so it stays)
  EXPECT_EQ(failure_of(two, 7), "Recording session not found");

  // A writer that commits during the scope leaves a WAL behind or a changed file.
  const fs::path third = make_recording({{"z", "complete"}}, "third.sqlite3");
  // Declared outside the callback so that the storage is still open during the exit checks, while
  // its WAL still holds the new session.
  std::unique_ptr<RecorderStorage> writer;
  EXPECT_EQ(failure_of(third, std::nullopt,
                       [&](auto&, auto&, auto&) {
                         writer = std::make_unique<RecorderStorage>(third);
                         writer->create_session("t", "ws", 1, "late", json::object(),
                                                json::array());
                         // This has the same type as the exit failure, so only the message shows
                         // which of the two reached the caller.
                         throw ValidationError("reader's own failure");
                       }),
            kWalMessage);
  // Once the writer has closed, the companions no longer stand in the way. The next attempt gets
  // as far as the sessions and meets "late", which was never ended.
  writer->close();
  EXPECT_EQ(failure_of(third, 1), "Recording contains an active session");
}

TEST_F(AccessTest, TheReadersFailurePassesUnchangedWhenTheFileDidNotChange) {
  const fs::path path = make_recording({{"x", "complete"}});
  // A type of the test's own: catching it as ReaderError shows that the scope passes the exception
  // on without wrapping or converting it.
  struct ReaderError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    recording(path, std::nullopt, [](auto&, auto&, auto&) { throw ReaderError("mine"); });
    FAIL() << "nothing thrown";
  } catch (const ReaderError& e) {
    EXPECT_STREQ(e.what(), "mine");
  }
}

TEST_F(AccessTest, AFileRemovedDuringTheScopeFailsOnLeaving) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not remove a file that SQLite holds open";
#endif
  const fs::path path = make_recording({{"x", "complete"}});
  // POSIX lets an open file be removed, so the reader itself succeeds. On leaving, absent
  // companions pass, and taking the second fingerprint fails because the file is gone.
  auto e = testing::thrown<IoError>(
      [&] { recording(path, std::nullopt, [&](auto&, auto&, auto&) { fs::remove(path); }); });
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vantor::recording
