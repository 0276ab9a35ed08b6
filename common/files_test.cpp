#include "common/byte_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "common/utc_time.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace vantor::common {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    EXPECT_NE(std::string(e.what()).find("File exists"), std::string::npos);
  }
  EXPECT_EQ(read_file(p), "first");
}

TEST_F(FilesTest, AtomicReplaceKeepsTheOldFileWhenTheRenameFails) {
  fs::path p = dir_ / "settings.json";
  atomic_replace(p, "one");
  atomic_replace(p, "two");
  EXPECT_EQ(read_file(p), "two");
  // A non-empty directory in the target's place makes the rename fail.
  fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  EXPECT_THROW(atomic_replace(blocked, "x"), IoError);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // No temporary file is left behind.
  std::size_t entries = 0;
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
  StreamDigest d = digest_file(p);
  EXPECT_EQ(d.bytes, data.size());
  EXPECT_EQ(d.sha256, sha256_hex(data));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(digest_file(dir_ / "missing"), IoError);
}

TEST(Uuid, IsVersionFourAndRandom) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = random_uuid();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, random_uuid());
}

TEST(UtcTime, FormatsTruncatedFractions) {
  using namespace std::chrono;
  SystemTime t = sys_days{year{2026} / 10 / 20} + hours{17} + minutes{5} + seconds{9} + microseconds{999999};
  EXPECT_EQ(utc_millis_z(t), "2026-10-20T17:05:09.999Z");
  EXPECT_EQ(format_utc(t, 6, "+00:00"), "2026-10-20T17:05:09.999999+00:00");
  EXPECT_EQ(format_utc(t, 0, "Z"), "2026-10-20T17:05:09Z");
  SystemTime before_epoch = sys_days{year{1969} / 12 / 31} + hours{23} + microseconds{500};
  EXPECT_EQ(utc_millis_z(before_epoch), "1969-12-31T23:00:00.000Z");
}

}  // namespace
}  // namespace vantor::common
