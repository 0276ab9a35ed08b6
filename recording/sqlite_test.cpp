/*
 * Exercises the SQLite layer against real database files in a temporary folder: binding and
 * reading, error texts and codes, closing, implicit transactions, plain file names and failure
 * injection. The tests open their own Connection under dir_, so no rows pass from one to the next.
 * What they do share is the process-wide operation counter; the last test arms it through
 * ScopedFailureInjection, whose destructor disarms it before other work runs.
 */
#include "recording/sqlite.h"

#include "common/errors.h"
#include "recording/test_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace vantor::recording {
namespace {

using common::DatabaseError;

namespace fs = std::filesystem;

using SqliteTest = testing::TempDirTest;

template <typename F>
DatabaseError database_error(F&& f) {
  return testing::thrown<DatabaseError>(std::forward<F>(f));
}

TEST_F(SqliteTest, BindsStepsAndReadsColumnsByIndexAndName) {
  Connection db(sqlite_path_text(dir_ / "a.db"), OpenMode::kReadWriteCreate);
  db.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT); ");
  Statement insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  // The escape \xa9 ends at j because j is not a hex digit; a letter from a to f there would be
  // read as part of the escape.
  std::string text = "h\xc3\xa9j";
  // 2^40 does not fit in 32 bits, so a narrowing on the way in or out would change the value.
  insert.bind(1, std::int64_t{1} << 40);
  insert.bind(2, 2.5);
  insert.bind(3, std::string_view(text));
  // An empty optional goes through the template overload and ends as bind_null.
  insert.bind(4, std::optional<std::string_view>());
  insert.run();

  Statement select = db.prepare("SELECT i, r, s, n FROM t");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_int64("i"), std::int64_t{1} << 40);
  EXPECT_EQ(select.column_double(1), 2.5);
  EXPECT_EQ(select.column_text("s"), text);
  EXPECT_TRUE(select.is_null("n"));
  // The Row is a copy, so it stays readable after the next step ends the statement; column views
  // would not.
  Row row = select.row();
  EXPECT_FALSE(select.step());
  EXPECT_EQ(row.integer("i"), std::int64_t{1} << 40);
  EXPECT_EQ(row.real("r"), 2.5);
  EXPECT_EQ(row.text("s"), text);
  EXPECT_TRUE(row.is_null("n"));
  EXPECT_EQ(row.optional_text("n"), std::nullopt);

  auto missing = database_error([&] { (void)row["nope"]; });
  EXPECT_STREQ(missing.what(), "No item with that key: nope");
  // Looking up a column name needs no current row: the statement has already run to its end here.
  auto missing_column = database_error([&] { (void)select.column_index("nope"); });
  EXPECT_STREQ(missing_column.what(), "No item with that key: nope");
}

TEST_F(SqliteTest, EmptyTextStaysTextAndIsNotNull) {
  Connection db(sqlite_path_text(dir_ / "a.db"), OpenMode::kReadWriteCreate);
  // NOT NULL makes the insert itself fail if the null data() pointer below were bound as NULL.
  db.exec("CREATE TABLE t (s TEXT NOT NULL)");
  Statement insert = db.prepare("INSERT INTO t VALUES (?1)");
  insert.bind(1, std::string_view());  // data() is nullptr
  insert.run();
  EXPECT_EQ(db.query_value("SELECT typeof(s) || ':' || length(s) FROM t"),
            Value(std::string("text:0")));
}

TEST_F(SqliteTest, FailuresCarrySqlitesOwnMessageAndCode) {
  Connection db(sqlite_path_text(dir_ / "a.db"), OpenMode::kReadWriteCreate);
  db.exec("CREATE TABLE t (a INTEGER UNIQUE)");

  auto syntax = database_error([&] { db.prepare("SELEC 1"); });
  EXPECT_STREQ(syntax.what(), "near \"SELEC\": syntax error");
  EXPECT_EQ(syntax.sqlite_code(), SQLITE_ERROR);

  db.exec("INSERT INTO t VALUES (1)");
  Statement insert = db.prepare("INSERT INTO t VALUES (?1)");
  insert.bind(1, 1);
  auto unique = database_error([&] { insert.step(); });
  EXPECT_STREQ(unique.what(), "UNIQUE constraint failed: t.a");
  EXPECT_EQ(unique.sqlite_code(), SQLITE_CONSTRAINT_UNIQUE);

  // The failed statement was reset and can run again with new values.
  insert.bind(1, 2);
  // SQLite refuses to bind on a statement that was stepped and not reset, so the bind above
  // already depends on the reset.
  insert.run();
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM t"), Value(std::int64_t{2}));

  // exec adds no BEGIN, so the first INSERT commits by itself and the count goes from 2 to 3.
  auto script =
      database_error([&] { db.exec("INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (1);"); });
  EXPECT_STREQ(script.what(), "no such table: nowhere");
  // Statements before the failing one have taken effect.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM t"), Value(std::int64_t{3}));

  // SQLite creates a missing file but not a missing folder, so even kReadWriteCreate fails here.
  auto open = database_error(
      [&] { Connection(sqlite_path_text(dir_ / "missing" / "a.db"), OpenMode::kReadWriteCreate); });
  EXPECT_STREQ(open.what(), "unable to open database file");
}

TEST_F(SqliteTest, ClosedConnectionRefusesWorkAndItsStatementsToo) {
  Connection db(sqlite_path_text(dir_ / "a.db"), OpenMode::kReadWriteCreate);
  Statement select = db.prepare("SELECT 1");
  db.close();
  EXPECT_FALSE(db.is_open());
  EXPECT_STREQ(database_error([&] { select.step(); }).what(),
               "Cannot operate on a closed database.");
  EXPECT_STREQ(database_error([&] { db.exec("SELECT 1"); }).what(),
               "Cannot operate on a closed database.");
  db.close();  // a second close does nothing
}

TEST_F(SqliteTest, ImplicitTransactionsBeginAtTheFirstWriteOnly) {
  const std::string path = sqlite_path_text(dir_ / "a.db");
  Connection db(path, OpenMode::kReadWriteCreate);
  // In WAL mode the second connection can read the last committed state while this one holds an
  // uncommitted write.
  db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a INTEGER)");
  db.set_implicit_transactions(true);

  db.query_value("SELECT COUNT(*) FROM t");
  db.query_value("PRAGMA user_version");
  EXPECT_FALSE(db.in_transaction());

  // Leading blanks, a comment and lower case show that a write is recognised by its first keyword,
  // not by a plain prefix match.
  Statement insert = db.prepare("  /* note */ insert INTO t VALUES (1)");
  insert.run();
  EXPECT_TRUE(db.in_transaction());
  db.prepare("UPDATE t SET a = 2").run();

  Connection other(path, OpenMode::kReadWrite);
  // The table is visible but its row is not: the insert and update are still in the open
  // transaction, and commit() publishes both at once.
  EXPECT_EQ(other.query_value("SELECT COUNT(*) FROM t"), Value(std::int64_t{0}));
  db.commit();
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(other.query_value("SELECT a FROM t"), Value(std::int64_t{2}));
}

TEST_F(SqliteTest, PlainPathsAreNeverReadAsUris) {
#ifdef _WIN32
  GTEST_SKIP() << "'?' and ':' cannot be part of a Windows file name";
#endif
  // Run from the temporary folder so that the relative name lands there.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  {
    // Read as a URI, this name would mean an existing file "odd" opened read-only, and the open
    // would fail.
    Connection db("file:odd?mode=ro", OpenMode::kReadWriteCreate);
    db.exec("CREATE TABLE t (a INTEGER)");
  }
  // The working folder belongs to the whole process, so it is put back before the check, which
  // uses dir_ instead.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir_ / "file:odd?mode=ro"));
}

TEST_F(SqliteTest, InjectedFailureHitsExactlyTheNthOperationOnce) {
  Connection db(sqlite_path_text(dir_ / "a.db"), OpenMode::kReadWriteCreate);
  db.exec("PRAGMA synchronous = OFF; CREATE TABLE t (a INTEGER)");
  Statement insert = db.prepare("INSERT INTO t VALUES (1)");

  // Count what three runs take.
  const std::int64_t before = operation_count();
  // An INSERT without result rows ends in a single step, so three runs are three operations; the
  // prepare came before the count began.
  for (int i = 0; i < 3; ++i) insert.run();
  EXPECT_EQ(operation_count() - before, 3);

  {
    ScopedFailureInjection inject(2);
    // Operation 1 of the armed count succeeds, operation 2 fails in the next run, and operation 3
    // succeeds because the counter has disarmed itself.
    insert.run();
    auto failure = database_error([&] { insert.run(); });
    EXPECT_EQ(std::string(failure.what()), kInjectedFailureMessage);
    EXPECT_EQ(failure.sqlite_code(), SQLITE_IOERR);
    EXPECT_TRUE(inject.fired());
    insert.run();  // fires once only
  }
  // Three runs, then one before and one after the failure, give 3 + 1 + 1 = 5 rows; the failed run
  // adds none.
  EXPECT_EQ(db.query_value("SELECT COUNT(*) FROM t"), Value(std::int64_t{5}));

  {
    ScopedFailureInjection inject(1);
    EXPECT_STREQ(database_error([&] { db.prepare("SELECT 1"); }).what(), "disk I/O error");
  }
  {
    ScopedFailureInjection inject(1);
    EXPECT_STREQ(database_error([&] {
                   Connection(sqlite_path_text(dir_ / "b.db"), OpenMode::kReadWriteCreate);
                 }).what(),
                 "disk I/O error");
  }
  {
    // One run uses up 1 of 100, leaving 99. The 200 runs after the scope would reach the failure
    // if the destructor had left it armed.
    ScopedFailureInjection inject(100);
    insert.run();
    EXPECT_FALSE(inject.fired());
  }
  // Disarmed at scope exit.
  for (int i = 0; i < 200; ++i) insert.run();
}

}  // namespace
}  // namespace vantor::recording
