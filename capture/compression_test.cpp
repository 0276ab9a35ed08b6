/*
 * Tests the end check and the compression round trip on real files in a temporary directory made
 * for each test. Small captures are built as strings and written out, and benchmark() or
 * check_capture_end() runs on them; the tests then look at the result, the error text and what is
 * left on disk. Changes to the capture and damage to the copy are injected through the
 * after_compression hook, which runs between writing the copy and reading it back. Where a zstd
 * program is available, it restores the copy as an independent check.
 */
#include "capture/compression.h"

#include "capture/zstd_stream.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

// The checks against the zstd program run it through the shell of the host;
// the Windows build has no zstd program beside it.
#ifdef _WIN32
#define SKIP_WITHOUT_ZSTD_PROGRAM() GTEST_SKIP() << "no zstd program in the Windows test environment"
#else
// Does nothing here, so the lines after it run. The Windows form returns from the enclosing test,
// so it belongs directly in a test body, after the checks that need no zstd program.
#define SKIP_WITHOUT_ZSTD_PROGRAM() static_cast<void>(0)
#endif

namespace vantor::capture {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The four-line capture that every reader accepts.
const std::string kMinimalCapture =
    R"({"kind": "start", "target": 42, "format": "experimental-sauce-states-v1", "receivedAt": "2026-10-20T00:00:00Z", "monotonicNs": "0"})"
    "\n"
    R"({"kind": "states", "source": "udp", "playerStates": [{"athleteId": 42, "worldTime": 1000, "power": 100}], "receivedAt": "2026-10-20T00:00:01Z", "monotonicNs": "1000000000"})"
    "\n"
    R"({"kind": "profiles", "profiles": [{"athleteId": 42, "name": "Pilot Test"}], "receivedAt": "2026-10-20T00:00:02Z", "monotonicNs": "2000000000"})"
    "\n"
    R"({"kind": "end", "reason": "user_stop", "receivedAt": "2026-10-20T00:00:03Z", "monotonicNs": "3000000000"})"
    "\n";

// Has no line end of its own, so each case can add LF, CR LF, CR or nothing.
const char kEndLine[] = R"({"kind":"end","reason":"user_stop"})";

// Gives each test its own directory. The random part of the name keeps tests that run at the same
// time, or a directory left by an earlier run, from colliding.
class Compression : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-zstd-" + common::random_uuid_hex());
    fs::create_directories(dir_);
  }
  // Removes the whole directory, including copies that failing runs leave behind on purpose.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    common::write_new_file(path, bytes);
    return path;
  }

  fs::path dir_;
};

// A line of `total` bytes, line feed included, that is an end record. It
// starts with '{', so losing its first byte leaves invalid JSON.
std::string end_line_of(std::size_t total) {
  // The fixed parts take 42 and 3 bytes, so a total of 65536 gets 65491 filler bytes. `total` must
  // be at least 45, or the unsigned subtraction wraps.
  std::string head = R"({"kind":"end","reason":"user_stop","pad":")";
  std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

void overwrite_byte(const fs::path& path, std::uint64_t offset, char value) {
  // Opening with both in and out keeps the existing content, where out alone would empty the file.
  // Binary mode keeps offsets equal to byte positions.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(value);
}

TEST_F(Compression, MinimalCaptureRoundTripsWithTheFullResult) {
  fs::path capture = write("20261020-000000-abcdef01.jsonl", kMinimalCapture);
  fs::path zst = dir_ / "capture.jsonl.zst";

  nlohmann::ordered_json result = benchmark(capture, zst);

  // ordered_json iterates in insertion order and ElementsAre compares position by position, so
  // this fixes the order of the members as well as their names.
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("source", "compressed", "algorithm", "level", "zstandard_version",
                                "original_bytes", "compressed_bytes", "reduction_percent",
                                "compression_seconds", "decompression_and_sha256_seconds",
                                "original_sha256_before", "restored_sha256",
                                "original_sha256_after", "restored_bytes", "verified"));
  const std::string sha = common::sha256_hex(kMinimalCapture);
  const std::uint64_t compressed = fs::file_size(zst);
  // The temporary directory may itself lie behind a link, so the expected path is resolved too.
  EXPECT_EQ(result["source"], fs::canonical(capture).string());
  EXPECT_EQ(result["compressed"], fs::canonical(zst).string());
  EXPECT_EQ(result["algorithm"], "zstandard");
  EXPECT_EQ(result["level"], 6);
  EXPECT_EQ(result["zstandard_version"], ZSTD_versionString());
  EXPECT_EQ(result["original_bytes"], kMinimalCapture.size());
  EXPECT_EQ(result["compressed_bytes"], compressed);
  EXPECT_DOUBLE_EQ(result["reduction_percent"].get<double>(),
                   100.0 * (1.0 - double(compressed) / double(kMinimalCapture.size())));
  // Only the type and sign are checked, because the time taken differs from run to run.
  EXPECT_TRUE(result["compression_seconds"].is_number_float());
  EXPECT_GE(result["compression_seconds"].get<double>(), 0.0);
  EXPECT_TRUE(result["decompression_and_sha256_seconds"].is_number_float());
  EXPECT_GE(result["decompression_and_sha256_seconds"].get<double>(), 0.0);
  EXPECT_EQ(result["original_sha256_before"], sha);
  EXPECT_EQ(result["restored_sha256"], sha);
  EXPECT_EQ(result["original_sha256_after"], sha);
  EXPECT_EQ(result["restored_bytes"], kMinimalCapture.size());
  EXPECT_EQ(result["verified"], true);

  // The copy is a standard zstd file: the zstd program restores the capture.
  fs::path restored = dir_ / "restored.jsonl";
  std::string command = "zstd -q -d '" + zst.string() + "' -o '" + restored.string() + "'";
  // Placed after the checks on the result, so those still run on Windows.
  SKIP_WITHOUT_ZSTD_PROGRAM();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(common::read_file(restored), kMinimalCapture);
  EXPECT_EQ(common::read_file(capture), kMinimalCapture);
}

TEST_F(Compression, ResultPathsAreAbsoluteWithLinksResolved) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need administrator rights or developer mode on Windows";
#endif
  fs::path real = dir_ / "real";
  fs::create_directories(real);
  common::write_new_file(real / "c.jsonl", kMinimalCapture);
  // The link is a parent directory and not the file itself, so the test passes only if links in
  // the middle of a path are resolved too.
  fs::create_directory_symlink(real, dir_ / "link");

  nlohmann::ordered_json result = benchmark(dir_ / "link" / "c.jsonl", dir_ / "link" / "c.zst");
  EXPECT_EQ(result["source"], fs::canonical(real / "c.jsonl").string());
  EXPECT_EQ(result["compressed"], fs::canonical(real / "c.zst").string());
}

TEST_F(Compression, SingleThreadAndWorkersGiveTheSameVerifiedRoundTrip) {
  std::string capture_bytes;
  // Grows the capture past 6 MiB, so that it spans several read chunks. The id is taken from the
  // current size, which keeps the lines from all being the same.
  while (capture_bytes.size() < (6u << 20)) {
    capture_bytes += R"({"kind":"states","playerStates":[{"athleteId":)" +
                     std::to_string(capture_bytes.size() % 1013) + ",\"power\":250}]}\n";
  }
  capture_bytes += std::string(kEndLine) + "\n";
  fs::path capture = write("big.jsonl", capture_bytes);
  // 0 compresses on the calling thread, while 1 and 2 use worker threads; each run needs its own
  // destination because an existing one is refused.
  for (int workers : {0, 1, 2}) {
    SCOPED_TRACE(workers);
    BenchmarkOptions options;
    options.workers = workers;
    fs::path zst = dir_ / ("big-" + std::to_string(workers) + ".zst");
    nlohmann::ordered_json result = benchmark(capture, zst, true, options);
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["restored_bytes"], capture_bytes.size());
    std::string frame = common::read_file(zst);
    // The first frame must be as long as the file, which rules out a second frame or stray bytes
    // after it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  }
}

TEST_F(Compression, EndCheckReadsOnlyTheLastLine) {
  struct Case {
    const char* name;
    std::string bytes;
    // kNoEnd means the last line is missing or is valid JSON of the wrong kind; kParse means it is
    // not valid JSON.
    enum { kPass, kNoEnd, kParse } outcome;
  };
  const std::string end = kEndLine;
  // The cases with an extra line end turn on stripping just one: after the end record, "\n\n"
  // leaves an empty last line, which is a parse error and not a missing end record. The broken
  // earlier line passes because only the last line is parsed.
  const Case cases[] = {
      {"minimal capture", kMinimalCapture, Case::kPass},
      {"no final line end", "{\"kind\":\"start\"}\n" + end, Case::kPass},
      {"CR LF line ends", "{\"kind\":\"start\"}\r\n" + end + "\r\n", Case::kPass},
      {"lone CR line ends", "{\"kind\":\"start\"}\r" + end + "\r", Case::kPass},
      {"end record only", end + "\n", Case::kPass},
      {"broken earlier line is not read", "{\"kind\": \n" + end + "\n", Case::kPass},
      {"empty file", "", Case::kNoEnd},
      {"last record is not an end", end + "\n{\"kind\":\"states\"}\n", Case::kNoEnd},
      {"kind is not a string", "{\"kind\":5}\n", Case::kNoEnd},
      {"no kind", "{\"reason\":\"user_stop\"}\n", Case::kNoEnd},
      {"last line is an array", "[\"end\"]\n", Case::kNoEnd},
      {"last line is a string", "\"end\"\n", Case::kNoEnd},
      {"empty line after the end record", end + "\n\n", Case::kParse},
      {"CR LF empty line after the end record", end + "\r\n\r\n", Case::kParse},
      {"only a line end", "\n", Case::kParse},
      {"end record cut off", kMinimalCapture + R"({"kind":"end","rea)", Case::kParse},
  };
  // Numbers the files, so each case writes to a path of its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = write("end-" + std::to_string(n++) + ".jsonl", c.bytes);
    switch (c.outcome) {
      case Case::kPass:
        EXPECT_NO_THROW(check_capture_end(path));
        break;
      case Case::kNoEnd:
        // Caught by hand and not with EXPECT_THROW, because the message with its path is checked
        // as well.
        try {
          check_capture_end(path);
          ADD_FAILURE() << "no error";
        } catch (const common::ValidationError& e) {
          EXPECT_EQ(std::string(e.what()), "Capture lacks a final end record: " + path.string());
        }
        break;
      case Case::kParse:
        EXPECT_THROW(check_capture_end(path), common::ParseError);
        break;
    }
  }
}

TEST_F(Compression, EndLineMustFitInTheLast65536Bytes) {
  // 17 bytes long. With an end line of 65536 bytes the byte before the tail is this line's LF, so
  // the tail starts on a line boundary. With 65537 that byte is the end line's own '{', and the
  // check reports a line that is too long.
  const std::string earlier = "{\"kind\":\"start\"}\n";
  // Fits exactly: the tail starts at the end line's first byte.
  fs::path fits = write("fits.jsonl", earlier + end_line_of(65536));
  EXPECT_NO_THROW(check_capture_end(fits));
  // The file is exactly as long as the tail, so there is no byte before it to look at and the line
  // counts as whole.
  fs::path whole_file = write("whole.jsonl", end_line_of(65536));
  EXPECT_NO_THROW(check_capture_end(whole_file));
  // One byte over: only a fragment of the end line is seen.
  fs::path over = write("over.jsonl", earlier + end_line_of(65537));
  try {
    check_capture_end(over);
    ADD_FAILURE() << "accepted";
  } catch (const common::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "Capture's last line is longer than 65536 bytes, the most the end check reads: " +
                                         over.string());
  }
  // The limit holds with every line end before the end line.
  for (const std::string before : {"\r\n", "\r"}) {
    // The byte before the tail is LF in the first round and CR in the second; both must count as a
    // line end. The length of the line end, 2 or 1, tells the two files apart.
    fs::path crlf = write("crlf" + std::to_string(before.size()) + ".jsonl", "{\"kind\":\"start\"}" + before + end_line_of(65536));
    EXPECT_NO_THROW(check_capture_end(crlf));
  }
  // The same capture is refused by benchmark before the destination exists.
  EXPECT_THROW(benchmark(over, dir_ / "over.zst"), common::ParseError);
  // The end check comes first in benchmark(), so a refused capture leaves no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "over.zst"));
}

TEST_F(Compression, TailStartingInsideAMultiByteCharacterIsFine) {
  // A profiles line full of two-byte characters, so that the tail begins on
  // a continuation byte, then a valid end record.
  const std::string end = std::string(kEndLine) + "\n";
  std::string names;
  while (names.size() < 70000) names += "Åsa Öberg, ";
  // The repeated name text is 13 bytes long, since Å and Ö take two bytes each. Each added dot
  // moves the start of the tail one byte further through it, so 13 steps try every position in the
  // pattern.
  for (std::size_t pad = 0; pad < 13; ++pad) {
    std::string bytes =
        R"({"kind":"profiles","names":")" + names + std::string(pad, '.') + "\"}\n" + end;
    // The first byte of the tail. UTF-8 continuation bytes have the form 10xxxxxx: Å is C3 85,
    // where 85 masked with C0 gives 80 and is accepted, while C3 gives C0 and is passed over.
    unsigned char first = static_cast<unsigned char>(bytes[bytes.size() - 65536]);
    if ((first & 0xC0) != 0x80) continue;  // not inside a character; shift by one
    fs::path path = write("swedish.jsonl", bytes);
    EXPECT_NO_THROW(check_capture_end(path));
    // Runs the whole round trip too, since the multi-byte text must also come back unchanged.
    nlohmann::ordered_json result = benchmark(path, dir_ / "swedish.jsonl.zst");
    EXPECT_EQ(result["verified"], true);
    return;
  }
  // Reached only if no padding put the tail inside a character; without it the test would pass
  // having checked nothing.
  FAIL() << "fixture does not start the tail inside a character";
}

TEST_F(Compression, LastLineThatIsNotUtf8FailsAsADecodeError) {
  // The byte E5 is å in Latin-1. In UTF-8 it opens a three-byte sequence, and the quote after it
  // cannot continue one.
  fs::path path = write("latin1.jsonl", "{\"kind\":\"end\",\"reason\":\"\xe5\"}\n");
  EXPECT_THROW(check_capture_end(path), common::DecodeError);
}

TEST_F(Compression, CaptureWithoutEndFailsBeforeTheDestinationExists) {
  // Cuts the capture just before its last record, leaving a valid profiles line at the end. The
  // search text must match the spacing in kMinimalCapture: if it were not found, substr would keep
  // the whole capture and the end record with it.
  std::string bytes = kMinimalCapture.substr(0, kMinimalCapture.rfind("{\"kind\": \"end\""));
  fs::path capture = write("noend.jsonl", bytes);
  // The path as the caller wrote it, not resolved.
  fs::path as_passed = dir_ / "." / "noend.jsonl";
  try {
    benchmark(as_passed, dir_ / "noend.jsonl.zst");
    FAIL() << "no error";
  } catch (const common::ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "Capture lacks a final end record: " + as_passed.string());
  }
  EXPECT_FALSE(fs::exists(dir_ / "noend.jsonl.zst"));
  // The refused capture must still hold the bytes that were written.
  EXPECT_EQ(common::read_file(capture), bytes);
}

TEST_F(Compression, EmptyCaptureWithoutEndCheckGivesAnEmptyFrame) {
  fs::path capture = write("empty.jsonl", "");
  fs::path zst = dir_ / "empty.jsonl.zst";
  // Fails in the end check, before the destination is created, so the second call can use the same
  // path.
  EXPECT_THROW(benchmark(capture, zst), common::ValidationError);
  EXPECT_FALSE(fs::exists(zst));

  nlohmann::ordered_json result = benchmark(capture, zst, false);
  EXPECT_EQ(result["original_bytes"], 0);
  EXPECT_EQ(result["restored_bytes"], 0);
  // Checks the type as well as the value: the branch for an empty capture must give the real
  // number 0.0 and not an integer.
  EXPECT_TRUE(result["reduction_percent"].is_number_float());
  EXPECT_EQ(result["reduction_percent"].get<double>(), 0.0);
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["restored_sha256"], common::sha256_hex(""));
  EXPECT_EQ(result["compressed_bytes"], fs::file_size(zst));
  // An empty capture still gives a frame with a header, so the copy is never an empty file.
  EXPECT_GT(fs::file_size(zst), 0u);

  fs::path restored = dir_ / "restored";
  std::string command = "zstd -q -d '" + zst.string() + "' -o '" + restored.string() + "'";
  SKIP_WITHOUT_ZSTD_PROGRAM();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fs::file_size(restored), 0u);
}

TEST_F(Compression, SecondRunOntoTheSameDestinationFailsAndKeepsTheFirstCopy) {
  fs::path capture = write("c.jsonl", kMinimalCapture);
  fs::path zst = dir_ / "c.jsonl.zst";
  benchmark(capture, zst);
  // Kept to show that the failed second run neither overwrites nor removes the copy it ran into.
  const std::string first = common::read_file(zst);
  try {
    benchmark(capture, zst);
    FAIL() << "no error";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + zst.string() + "'");
  }
  EXPECT_EQ(common::read_file(zst), first);
}

TEST_F(Compression, CaptureChangedDuringTheRunFailsVerification) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // path is passed in.
    void (*change)(const fs::path&);
  };
  // Overwriting offset 10 turns "start" into "Xtart" and keeps the length, so only the digest can
  // show it. Appending a record changes the byte count as well.
  const Case cases[] = {
      {"byte changed in place", [](const fs::path& p) { overwrite_byte(p, 10, 'X'); }},
      {"record appended",
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << kEndLine << "\n"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path capture = write("changing-" + std::to_string(n) + ".jsonl", kMinimalCapture);
    fs::path zst = dir_ / ("changing-" + std::to_string(n++) + ".zst");
    BenchmarkOptions options;
    // By now the first digest is taken and the copy is written, so those two still agree and only
    // the last digest differs. The captured locals live until benchmark() returns.
    options.after_compression = [&] { c.change(capture); };
    try {
      benchmark(capture, zst, true, options);
      ADD_FAILURE() << "no error";
    } catch (const common::ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), "Round-trip verification failed: " + capture.string());
    }
    // The copy stays for the caller to deal with.
    EXPECT_TRUE(fs::exists(zst));
  }
}

TEST_F(Compression, DamagedCopyFailsWithTheZstdLibrarysError) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path&);
    ZSTD_ErrorCode code;
  };
  // The frame ends with its four-byte checksum. Changing the last byte makes the stored checksum
  // wrong, while cutting three bytes leaves the decoder waiting for the rest of it.
  const Case cases[] = {
      {"checksum byte flipped",
       [](const fs::path& p) { overwrite_byte(p, fs::file_size(p) - 1, '\x5a'); },
       ZSTD_error_checksum_wrong},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3); },
       ZSTD_error_srcSize_wrong},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path capture = write("damaged-" + std::to_string(n) + ".jsonl", kMinimalCapture);
    fs::path zst = dir_ / ("damaged-" + std::to_string(n++) + ".zst");
    BenchmarkOptions options;
    options.after_compression = [&] { c.damage(zst); };
    try {
      benchmark(capture, zst, true, options);
      ADD_FAILURE() << "no error";
    } catch (const ZstdError& e) {
      // The expected text comes from the library itself, so a change of its wording does not break
      // the test. The error arises while the copy is restored, before any digests are compared.
      EXPECT_STREQ(e.what(), ZSTD_getErrorString(c.code));
    }
  }
}

TEST_F(Compression, CaptureIsNeverOpenedForWriting) {
  // Written before the handle or the watch is set up, so the fixture's own write is neither
  // blocked nor recorded.
  fs::path capture = write("watched.jsonl", kMinimalCapture);
#ifdef _WIN32
  // Another reader that shares reading only: any open of the capture for
  // writing (or deleting) would fail while it holds the file.
  HANDLE reader = CreateFileW(capture.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // If this open failed, the file would not be held and the runs below would prove nothing.
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_NO_THROW(benchmark(capture, dir_ / "watched.zst"));
  // This run fails because the destination exists, which covers the error path: it must not write
  // to the capture either.
  EXPECT_THROW(benchmark(capture, dir_ / "watched.zst"), common::IoError);
  CloseHandle(reader);
  EXPECT_EQ(common::read_file(capture), kMinimalCapture);
#else
  // Non-blocking, so that the read at the end returns an error when no event is waiting instead of
  // hanging the test.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // IN_CLOSE_WRITE reports a file that was opened for writing and closed even if nothing was
  // written; the other two flags cover changed content and changed metadata.
  ASSERT_GE(inotify_add_watch(fd, capture.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0);
  benchmark(capture, dir_ / "watched.zst");
  EXPECT_THROW(benchmark(capture, dir_ / "watched.zst"), common::IoError);
  // The kernel fills the buffer with inotify_event records, so it needs their alignment.
  alignas(inotify_event) char events[4096];
  // A negative result means the queue is empty; a single event would give a positive byte count.
  EXPECT_LT(::read(fd, events, sizeof events), 0) << "the capture was written to";
  ::close(fd);
#endif
}

TEST_F(Compression, MissingCaptureFailsWithNotFound) {
  try {
    // The capture is opened before anything else happens, so the error comes from that open and no
    // destination is created.
    benchmark(dir_ / "missing.jsonl", dir_ / "missing.zst", false);
    FAIL() << "no error";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.zst"));
}

}  // namespace
}  // namespace vantor::capture
