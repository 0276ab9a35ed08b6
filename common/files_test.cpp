/*
 * Exercises the file helpers against a real folder, along with the digest, UUID and time
 * formatting functions. Each FilesTest case gets its own folder, which SetUp creates and TearDown
 * deletes with all its content. Failures are provoked either through the file system, by a blocked
 * target or an existing name, or through the scoped guards that arm a write failure or the rename
 * fallback. After a failure the cases check both the error and what is left on disk: the old
 * content intact and no temporary file beside it.
 */
#include "common/byte_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "common/utc_time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace vantor::common {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("vantor-files-" + random_uuid_hex());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, ExclusiveCreateNeverTouchesAnExistingFile) {
  fs::path p = dir_ / "out.json";
  write_new_file(p, "first");
  try {
    write_new_file(p, "second");
    FAIL() << "expected IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    // Callers see the message as well as the code, so both are checked.
    EXPECT_NE(std::string(e.what()).find("File exists"), std::string::npos);
  }
  EXPECT_EQ(read_file(p), "first");
}

TEST_F(FilesTest, AtomicReplaceKeepsTheOldFileWhenTheRenameFails) {
  fs::path p = dir_ / "settings.json";
  atomic_replace(p, "one");
  // The second call covers replacing an existing file, the first covers creating one.
  atomic_replace(p, "two");
  EXPECT_EQ(read_file(p), "two");
  // A non-empty directory in the target's place makes the rename fail.
  fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  // Writing and syncing the temporary file succeed here; it is the rename that fails, which leads
  // through the cleanup in the handler.
  EXPECT_THROW(atomic_replace(blocked, "x"), IoError);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // No temporary file is left behind.
  std::size_t entries = 0;
  // Adds 1 for each name that holds the marker atomic_replace puts into its temporary names, and 0
  // for the others.
  for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(entries, 0u);
}

TEST_F(FilesTest, CreateNewDirectoryMakesParentsAndRefusesExisting) {
  fs::path p = dir_ / "a" / "b" / "package";
  create_new_directory(p);
  EXPECT_TRUE(fs::is_directory(p));
  try {
    create_new_directory(p);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
}

TEST_F(FilesTest, DigestReadsToTheEndAcrossChunks) {
  // Just over two chunks, so a short last read must not end the digest early.
  std::string data(2 * kDigestChunk + 17, 'x');
  fs::path p = dir_ / "data.bin";
  write_new_file(p, data);
  // The data needs three reads of chunk size, the last returning 17 bytes. Comparing with the
  // digest of the whole string shows that no chunk was lost or taken twice.
  StreamDigest d = digest_file(p);
  EXPECT_EQ(d.bytes, data.size());
  EXPECT_EQ(d.sha256, sha256_hex(data));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(digest_file(dir_ / "missing"), IoError);
}

// Depends on the ".tmp-" marker in files.cpp: if the naming there changes, this count would stay 0
// and the checks built on it would prove nothing.
std::size_t temporary_files_in(const fs::path& dir) {
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string().find(".tmp-") != std::string::npos;
  return entries;
}

TEST_F(FilesTest, PublishedFileAppearsWholeOrNotAtAll) {
  fs::path p = dir_ / "manifest.json";
  // A failure between creating the file and writing it (a crash at that
  // moment) must not leave an empty file under the final name.
  {
    // publish_new_file writes its data in a single call, so 1 hits exactly that write, after the
    // temporary file was created.
    ScopedWriteFailure fail(1);
    try {
      publish_new_file(p, "{\"whole\": true}");
      FAIL() << "written";
    } catch (const IoError& e) {
      EXPECT_EQ(e.code(), std::errc::io_error);
    }
    // Shows that the error came from the armed failure and not from some other I/O problem.
    EXPECT_TRUE(fail.fired());
  }
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(temporary_files_in(dir_), 0u);
  // The same name works at once after the failure, since the guard is gone and nothing was left in
  // the way.
  publish_new_file(p, "{\"whole\": true}");
  EXPECT_EQ(read_file(p), "{\"whole\": true}");
  // An existing file is never replaced.
  try {
    publish_new_file(p, "other");
    FAIL() << "replaced";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(read_file(p), "{\"whole\": true}");
  // The refused second call must not leave a temporary file either.
  EXPECT_EQ(temporary_files_in(dir_), 0u);
}

TEST_F(FilesTest, NoReplaceRenameWorksWithAndWithoutTheFileSystemsFlag) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "link and unlink" : "renameat2");
    // The optional makes the guard conditional while still ending it with each pass of the loop.
    std::optional<ScopedNoReplaceRenameFallback> force;
    if (fallback) force.emplace();
    fs::path from = dir_ / "partial";
    fs::path to = dir_ / "package.zst";
    fs::path taken = dir_ / "taken";
    write_new_file(from, "new");
    write_new_file(taken, "old");
    try {
      rename_no_replace(from, taken);
      FAIL() << "replaced";
    } catch (const IoError& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(taken), "old");
    // A refused rename must leave the source in place too, which matters for the fallback, where
    // linking and unlinking are separate steps.
    EXPECT_EQ(read_file(from), "new");
    rename_no_replace(from, to);
    EXPECT_EQ(read_file(to), "new");
    EXPECT_FALSE(fs::exists(from));
    // A published file goes through the same rename.
    publish_new_file(dir_ / "manifest.json", "m");
    EXPECT_EQ(read_file(dir_ / "manifest.json"), "m");
    fs::remove(to);
    fs::remove(taken);
    fs::remove(dir_ / "manifest.json");
    // The next pass reuses the same names, so it needs an empty folder. This also catches stray
    // temporary files.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

TEST_F(FilesTest, ReadersRefuseWhatIsNotARegularFileWithoutBlocking) {
#ifdef _WIN32
  // Windows has no FIFOs among files; its NUL device stands for them.
  const std::pair<fs::path, std::string> cases[] = {
      {"NUL", "Not a regular file: 'NUL'"},
      {dir_, "[Errno 21] Is a directory: '" + path_text(dir_) + "'"},
  };
#else
  // A FIFO without a writer would block an ordinary open for ever.
  fs::path fifo = dir_ / "capture.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_message = "Not a regular file: '" + fifo.string() + "'";
  // Each case pairs a path with the exact message expected for it; folders get the errno form,
  // other non-regular files a text of their own.
  const std::pair<fs::path, std::string> cases[] = {
      {fifo, fifo_message},
      {"/dev/null", "Not a regular file: '/dev/null'"},
      {dir_, "[Errno 21] Is a directory: '" + dir_.string() + "'"},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.string());
    try {
      FileSource source(c.first);
      ADD_FAILURE() << "opened";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), c.second);
    }
    // Both whole-file readers must refuse the path as well, not just the FileSource constructor.
    EXPECT_THROW(read_file(c.first), IoError);
    EXPECT_THROW(digest_file(c.first), IoError);
  }
}

TEST_F(FilesTest, PathTextIsUtf8) {
  // Holds a two-byte and a three-byte UTF-8 sequence, so a detour through a narrower code page
  // would change the text.
  const std::string name = "\xc3\x85sa/Dokument/\xe2\x82\xac.jsonl";
  EXPECT_EQ(path_text(fs::path(std::u8string(name.begin(), name.end()))), name);
}

TEST(Uuid, IsVersionFourAndRandom) {
  // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
  // variant bits of RFC 4122.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = random_uuid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, random_uuid());
}

TEST(UtcTime, FormatsTruncatedFractions) {
  using namespace std::chrono;
  SystemTime t = sys_days{year{2026} / 10 / 20} + hours{17} + minutes{5} + seconds{9} + microseconds{999999};
  // Rounding 999999 microseconds would carry into the next second and give 05:10.000; cutting off
  // keeps 05:09.999.
  EXPECT_EQ(utc_millis_z(t), "2026-10-20T17:05:09.999Z");
  EXPECT_EQ(format_utc(t, 6, "+00:00"), "2026-10-20T17:05:09.999999+00:00");
  EXPECT_EQ(format_utc(t, 0, "Z"), "2026-10-20T17:05:09Z");
  SystemTime before_epoch = sys_days{year{1969} / 12 / 31} + hours{23} + microseconds{500};
  // Times before 1970 count backwards from the epoch, so cutting towards zero would give .001
  // here. Rounding down towards the past gives .000.
  EXPECT_EQ(utc_millis_z(before_epoch), "1969-12-31T23:00:00.000Z");
}

}  // namespace
}  // namespace vantor::common
