/*
 * Checks that compress_to_new_file and ZstdSource undo each other, that their frames are
 * interchangeable with the zstd program's, and that failures give the expected error and leave the
 * right files on disk. MemorySource feeds the compressor in reads of a chosen size, with an
 * optional failure, while read_all and expect_zstd_error drive the reader. The fixture gives each
 * test a fresh folder and removes it afterwards, so fixed file names cannot clash. The sample data
 * is deterministic, so a test can build its expected bytes again.
 */
#include "capture/zstd_stream.h"

#include "common/byte_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/uuid.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

// The checks against the zstd program run it through the shell of the host;
// the Windows build has no zstd program beside it.
#ifdef _WIN32
#define SKIP_WITHOUT_ZSTD_PROGRAM() GTEST_SKIP() << "no zstd program in the Windows test environment"
#else
// Expands to an expression that does nothing, so the use with its semicolon is a valid statement
// on either platform.
#define SKIP_WITHOUT_ZSTD_PROGRAM() static_cast<void>(0)
#endif

namespace vantor::capture {
namespace {

namespace fs = std::filesystem;

// Hands out `data` in reads of at most `step` bytes; throws after `fail_after`
// bytes when that is set.
class MemorySource : public common::ByteSource {
 public:
  // With the default limit of npos the position never gets that far, so the source does not fail.
  explicit MemorySource(std::string data, std::size_t step = 1 << 20,
                        std::size_t fail_after = std::string::npos)
      : data_(std::move(data)), step_(step), fail_after_(fail_after) {}
  std::size_t read(char* buffer, std::size_t size) override {
    // The limit is tested only at the start of a read, so a read that begins below it may run past
    // it; the next one throws.
    if (pos_ >= fail_after_) {
      throw common::IoError("[Errno 5] Input/output error",
                            std::make_error_code(std::errc::io_error));
    }
    // Once all data is handed out the remainder is 0, so the read returns 0, which ByteSource
    // defines as the end.
    std::size_t n = std::min({size, step_, data_.size() - pos_});
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t fail_after_;
  std::size_t pos_ = 0;
};

class ZstdStream : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-zstd-" + common::random_uuid_hex());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads a ZstdSource to its end in reads of `step` bytes.
  static std::string read_all(const fs::path& path, std::size_t step = 1 << 20) {
    ZstdSource source(path);
    std::string out;
    std::string buffer(step, '\0');
    while (std::size_t n = source.read(buffer.data(), buffer.size())) out.append(buffer, 0, n);
    return out;
  }

  // Succeeds only if opening or reading throws a ZstdError with this code and the library's text
  // for it. An exception of another type passes through and fails the test.
  static void expect_zstd_error(const fs::path& path, ZSTD_ErrorCode code) {
    try {
      read_all(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const ZstdError& e) {
      EXPECT_EQ(e.code(), static_cast<int>(code));
      EXPECT_STREQ(e.what(), ZSTD_getErrorString(code));
    }
  }

  fs::path dir_;
};

// Text like a capture (compressible) followed by random bytes (not).
std::string sample(std::size_t text_bytes, std::size_t random_bytes) {
  std::string out;
  while (out.size() < text_bytes) {
    // The current length goes into each line, so lines differ while staying compressible. The name
    // adds multi-byte UTF-8 characters.
    out += R"({"kind":"states","playerStates":[{"athleteId":)" + std::to_string(out.size() % 977) +
           R"(,"power":250,"name":"Åsa Öberg"}],"monotonicNs":")" + std::to_string(out.size()) +
           "\"}\n";
  }
  // The loop stops at or past the wanted length, so this cuts to the exact size, possibly in the
  // middle of a line.
  out.resize(text_bytes);
  // The fixed seed makes equal arguments give equal bytes.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < random_bytes; ++i) out += static_cast<char>(rng());
  return out;
}

TEST_F(ZstdStream, RoundTripsAsOneChecksummedFrame) {
  struct Case {
    const char* name;
    std::size_t text, random, source_step, read_step;
    int workers;
  };
  // Source reads of 777 bytes show that a short read is not taken for the end, and reader calls of
  // 13 bytes make the decoder hold output across calls. The extra 3 random bytes keep the total
  // off a 1 MiB chunk boundary. The empty cases must still produce a complete frame.
  const Case cases[] = {
      {"empty", 0, 0, 1 << 20, 1 << 20, 0},
      {"one byte", 1, 0, 1 << 20, 1, 0},
      {"short source reads, tiny reader", 300000, 5000, 777, 13, 0},
      {"several MiB single-threaded", 5 << 20, (1 << 20) + 3, 1 << 20, 65536, 0},
      {"several MiB with workers", 9 << 20, (1 << 20) + 3, 1 << 20, (1 << 20) + 1, 2},
      {"empty with workers", 0, 0, 1 << 20, 1 << 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = sample(c.text, c.random);
    fs::path zst = dir_ / (std::string(c.name) + ".zst");
    MemorySource source(data, c.source_step);
    std::uint64_t written = compress_to_new_file(source, zst, c.workers);
    std::string frame = common::read_file(zst);
    EXPECT_EQ(written, frame.size());

    // Exactly one frame, with the content checksum.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    // RFC 8878: the frame header descriptor follows the 4-byte magic number;
    // its bit 2 is the content checksum flag.
    ASSERT_GT(frame.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0x04, 0x04);

    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(read_all(zst, c.read_step) == data);
  }
}

TEST_F(ZstdStream, ZstdProgramRestoresTheIdenticalBytes) {
  std::string data = sample(3 << 20, 100);
  fs::path zst = dir_ / "copy.zst";
  MemorySource source(data);
  compress_to_new_file(source, zst, 0);
  fs::path restored = dir_ / "restored";
  std::string command = "zstd -q -d '" + zst.string() + "' -o '" + restored.string() + "'";
  // Where the program is absent the test returns here, after the compression above has already
  // run.
  SKIP_WITHOUT_ZSTD_PROGRAM();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(common::read_file(restored) == data);
}

TEST_F(ZstdStream, ReadsConcatenatedFramesWrittenByTheZstdProgram) {
  fs::path part = dir_ / "part";
  common::write_new_file(part, sample(200000, 0));
  // Joins the same frame to itself, so the reader must carry on after the first frame ends and
  // return the content twice.
  std::string command = "zstd -q -3 '" + part.string() + "' -o '" + (dir_ / "a.zst").string() +
                        "' && cat '" + (dir_ / "a.zst").string() + "' '" +
                        (dir_ / "a.zst").string() + "' > '" + (dir_ / "two.zst").string() + "'";
  SKIP_WITHOUT_ZSTD_PROGRAM();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(read_all(dir_ / "two.zst") == sample(200000, 0) + sample(200000, 0));
}

TEST_F(ZstdStream, DamagedInputFailsWithTheLibrarysError) {
  std::string data = sample(1 << 20, 0);
  fs::path good = dir_ / "good.zst";
  MemorySource source(data);
  compress_to_new_file(source, good, 0);
  const std::string frame = common::read_file(good);

  std::string bad_checksum = frame;
  bad_checksum.back() ^= 0x01;  // the last 4 bytes are the content checksum
  struct Case {
    const char* name;
    std::string bytes;
    ZSTD_ErrorCode code;
  };
  // The cut frames and the empty file run out of input before a frame is complete, giving the
  // wrong-size error. In the last case the first frame decodes normally, and the error comes when
  // the trailing text is read as the start of another frame.
  const Case cases[] = {
      {"checksum mismatch", bad_checksum, ZSTD_error_checksum_wrong},
      {"truncated inside the frame", frame.substr(0, frame.size() / 2), ZSTD_error_srcSize_wrong},
      {"last byte missing", frame.substr(0, frame.size() - 1), ZSTD_error_srcSize_wrong},
      {"empty file", "", ZSTD_error_srcSize_wrong},
      {"not zstd at all", "{\"kind\":\"end\"}\n", ZSTD_error_prefix_unknown},
      {"garbage after the frame", frame + "garbage!", ZSTD_error_prefix_unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir_ / (std::string(c.name) + ".zst");
    common::write_new_file(path, c.bytes);
    expect_zstd_error(path, c.code);
  }
}

TEST_F(ZstdStream, ExistingDestinationIsNeitherOverwrittenNorRemoved) {
  fs::path zst = dir_ / "taken.zst";
  common::write_new_file(zst, "keep me");
  MemorySource source("data");
  try {
    // Opening the destination fails before the compressor enters the block that removes partial
    // output, so the existing file must survive.
    compress_to_new_file(source, zst, 0);
    FAIL() << "no error";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + zst.string() + "'");
  }
  EXPECT_EQ(common::read_file(zst), "keep me");
}

TEST_F(ZstdStream, FailedReadLeavesNoPartialFile) {
  fs::path zst = dir_ / "partial.zst";
  // Reads of 1 MiB with a limit of 3 MiB succeed three times, and the fourth throws. By then the
  // destination exists, so its absence afterwards shows that the cleanup ran.
  MemorySource source(sample(4 << 20, 0), 1 << 20, 3 << 20);
  EXPECT_THROW(compress_to_new_file(source, zst, 0), common::IoError);
  EXPECT_FALSE(fs::exists(zst));
}

TEST_F(ZstdStream, MissingFileFailsWithNotFound) {
  try {
    // The constructor itself must throw; no read is needed to notice the missing file.
    ZstdSource source(dir_ / "missing.zst");
    FAIL() << "no error";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace vantor::capture
