/*
 * Runs the file primitives, and the helpers for whole files and sources, against real files in a
 * temporary folder. Each test creates what it needs there, performs one kind of operation and then
 * reads the disk back, so a failed call must show both the right error and untouched files. The
 * expected messages are spelled out in full because both platforms have to produce the same text.
 */
#include "common/platform/file_ops.h"

#include "common/byte_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/testing/expect_error.h"
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace vantor::common::platform {
namespace {

// The framework builds a new fixture for each test, so each starts with an empty folder; the
// random part of the name keeps parallel runs apart.
class FileOps : public ::testing::Test {
 protected:
  FileOps() : dir_(fs::temp_directory_path() / ("vantor-ops-" + random_uuid_hex().substr(0, 12))) {
    fs::create_directories(dir_);
  }
  ~FileOps() override {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

using common::testing::expect_io_error;

// Names outside every ANSI code page: Swedish, Greek, Japanese, an emoji
// (a UTF-16 surrogate pair on Windows).
const std::string kNames[] = {
    "Lopp \xc3\xa5\xc3\xa4\xc3\xb6 \xc3\x85\xc3\x84\xc3\x96",
    "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
    "rider \xf0\x9f\x9a\xb4",
};

TEST_F(FileOps, Utf8TextAndPathsRoundTrip) {
  for (const std::string& name : kNames) {
    const fs::path path = dir_ / utf8_to_path(name);
    EXPECT_EQ(path_to_utf8(path.filename()), name);
    write_new_file(path, name);
    EXPECT_EQ(read_file(path), name);
    // The folder listing gives back the same name.
    bool found = false;
    for (const auto& entry : fs::directory_iterator(dir_)) found |= path_to_utf8(entry.path().filename()) == name;
    EXPECT_TRUE(found) << name;
  }
}

TEST_F(FileOps, NonAsciiNameInAnErrorMessageIsUtf8) {
  const fs::path path = dir_ / utf8_to_path(kNames[2]);
  write_new_file(path, "x");
  expect_io_error([&] { write_new_file(path, "y"); }, EEXIST,
                  "[Errno 17] File exists: '" + path_to_utf8(path) + "'");
}

TEST_F(FileOps, RenameNeverReplacesAnExistingFile) {
  const fs::path from = dir_ / utf8_to_path(kNames[0] + ".partial");
  const fs::path to = dir_ / utf8_to_path(kNames[0]);
  write_new_file(from, "new");
  write_new_file(to, "old");
  // The message must name the target, the name that is in the way, and not the source.
  expect_io_error([&] { rename_no_replace(from, to); }, EEXIST, "[Errno 17] File exists: '" + path_to_utf8(to) + "'");
  EXPECT_EQ(read_file(from), "new");
  EXPECT_EQ(read_file(to), "old");

  // With the target gone the very same call has to succeed, which shows that only the existing
  // name stopped it.
  fs::remove(to);
  rename_no_replace(from, to);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(to), "new");
}

TEST_F(FileOps, RenameNeverReplacesAnExistingFolder) {
  const fs::path from = dir_ / "pkg.partial";
  const fs::path to = dir_ / "pkg";
  make_directory(from);
  make_directory(to);
  // A file inside the target makes a replaced or emptied folder visible. Only the exception type
  // is checked below, not its code.
  write_new_file(to / "manifest.json", "{}");
  EXPECT_THROW(rename_no_replace(from, to), IoError);
  EXPECT_EQ(read_file(to / "manifest.json"), "{}");
  EXPECT_TRUE(fs::is_directory(from));
}

TEST_F(FileOps, ReplaceSwapsTheWholeFile) {
  const fs::path target = dir_ / "settings.json";
  // The old text is longer than the new one, so writing over it in place would leave a tail that
  // the comparison catches.
  write_new_file(target, "old contents that are longer");
  const fs::path temp = dir_ / "settings.json.tmp";
  write_new_file(temp, "new");
  // An error_code converts to false when there is no error, so this expects success.
  EXPECT_FALSE(replace_file(temp, target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(temp));
  // A missing source is reported, and the target stays.
  EXPECT_EQ(replace_file(temp, target), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(FileOps, MissingFileAndFolderGiveClearErrors) {
  const fs::path missing = dir_ / "missing.jsonl";
  expect_io_error([&] { FileSource source(missing); }, ENOENT,
                  "[Errno 2] No such file or directory: '" + path_to_utf8(missing) + "'");
  expect_io_error([&] { FileSource source(dir_); }, EISDIR, "[Errno " + std::to_string(EISDIR) + "] " +
                                                                std::strerror(EISDIR) + ": '" + path_to_utf8(dir_) +
                                                                "'");
  expect_io_error([&] { make_directory(dir_); }, EEXIST, "[Errno 17] File exists: '" + path_to_utf8(dir_) + "'");
}

// Windows limits plain paths to 260 characters (MAX_PATH); the layer passes
// longer ones in the \\?\ form. Every operation on a path well past it.
TEST_F(FileOps, PathLongerThan260CharactersWorks) {
  fs::path deep = dir_;
  // Each level adds at least 48 characters and a separator, so six levels give 294 or more before
  // the file name adds another 43. The total passes 300 however short the temporary folder's own
  // path is.
  for (int i = 0; i < 6; ++i) deep /= utf8_to_path("mapp-" + std::to_string(i) + "-" + std::string(40, 'a') + "\xc3\xa5");
  const fs::path file = deep / utf8_to_path("f\xc3\xa5ngst-" + std::string(30, 'b') + ".jsonl");
  ASSERT_GT(file.native().size(), 300u);

  // Only dir_ exists so far, so this call has to create the parents too, while the second call
  // must refuse the finished folder.
  create_new_directory(deep);
  EXPECT_THROW(create_new_directory(deep), IoError);
  write_new_file(file, "line 1\nline 2\n");
  EXPECT_EQ(read_file(file), "line 1\nline 2\n");
  // Two lines of 7 bytes each. Newline translation to CR LF would make it 16.
  EXPECT_EQ(digest_file(file).bytes, 14u);
  EXPECT_THROW(write_new_file(file, "again"), IoError);

  atomic_replace(file, "replaced");
  EXPECT_EQ(read_file(file), "replaced");

  const fs::path moved = deep / utf8_to_path("flyttad-" + std::string(30, 'c') + ".jsonl");
  rename_no_replace(file, moved);
  EXPECT_EQ(read_file(moved), "replaced");
  {
    // The inner block closes the source before the file is removed, since on Windows a deleted
    // name can linger while a handle is open.
    FileSource source(moved);
    EXPECT_EQ(source.size(), 8u);
    source.seek(4);
    char buffer[8];
    // Seeking to 4 in the 8 bytes of "replaced" leaves "aced"; the buffer has room for 8, so the
    // returned count of 4 must set the string's length.
    EXPECT_EQ(std::string(buffer, source.read(buffer, sizeof buffer)), "aced");
  }
  remove_quietly(moved);
  // remove_quietly reports nothing, so a failing open is the proof that the file is gone.
  EXPECT_THROW(FileSource source(moved), IoError);
}

}  // namespace
}  // namespace vantor::common::platform
