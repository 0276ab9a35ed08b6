/*
 * Checks the diagnostics log from the outside: a test makes log files through Diagnostics, then
 * reads the bytes back from disk and compares them with exact text, parsed records or archive
 * entries. Raw text goes through log_lines(), which enforces the line ends, then records(), which
 * parses the JSON, and event_names() or frame_functions() reduce that to lists that are easy to
 * compare. Most tests use a fresh random folder and a clock that stands still, so times, line
 * lengths and sort order are predictable. Errors that end the program are tested in a child
 * process running this same binary, steered by environment variables. The receiver set by
 * install_hooks() is shared by the whole process, so a test that installs one must let it be
 * destroyed before the next test.
 */
#include "app/base/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#ifdef _WIN32
#include "app/base/os_info.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/engine/engine_process.h"
#include "app/testing/standin.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/uuid.h"

#ifndef _WIN32
// POSIX leaves declaring this variable to the program; run_child() copies it so that the child
// keeps the parent's environment.
extern char** environ;
#endif

namespace vantor::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Also written out literally in the expected JSON texts below, so a change here has to be made
// there too.
constexpr const char* kVersion = "0.2.6-test.3";

// A UTC time on the fixed day 2026-10-20. The parts are simply added up without range checks;
// `extra_nanos` allows times finer than the microseconds a record can show.
common::SystemTime at(int hour, int minute, int second, long long micros = 0,
                      long long extra_nanos = 0) {
  using namespace std::chrono;
  // The sum counts in nanoseconds, while the system clock's own unit may be coarser, so the
  // explicit cast is needed; it cuts off what does not fit.
  return time_point_cast<system_clock::duration>(sys_days{year{2026} / 10 / 20} + hours{hour} +
                                                 minutes{minute} + seconds{second} +
                                                 microseconds{micros} + nanoseconds{extra_nanos});
}

// A clock the test sets by hand.
struct ManualClock {
  // Held through a shared pointer so that a test can write `*clock_.now` after the Diagnostics was
  // built and still change the time it sees.
  std::shared_ptr<common::SystemTime> now = std::make_shared<common::SystemTime>(at(7, 8, 9));
  Diagnostics::Clock clock() const {
    // The local copy lets the lambda own a share of the time value; capturing the member directly
    // would capture `this` and tie the clock to the life of this object.
    auto shared = now;
    return [shared] { return *shared; };
  }
};

std::string read_bytes(const fs::path& path) { return common::read_file(path); }

// The lines of a log part; every line must end with "\r\n".
std::vector<std::string> log_lines(const std::string& text) {
  // "a\r\nb\r\n" gives {"a", "b"}, and an empty text gives an empty list without a failure.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    // EXPECT_NE records the failure but does not stop the function. Without this break, `end + 2`
    // would wrap round from npos to 1 and the loop could scan the same text for ever.
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    // Catches a bare "\n" inside a line, which the search for "\r\n" would pass over.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    lines.push_back(std::move(line));
    start = end + 2;
  }
  return lines;
}

// Parsing into ordered_json keeps the members in file order, so tests can check that order. A line
// that is not valid JSON throws and so fails the test.
std::vector<ordered_json> records(const fs::path& path) {
  std::vector<ordered_json> out;
  for (const auto& line : log_lines(read_bytes(path))) out.push_back(ordered_json::parse(line));
  return out;
}

std::vector<std::string> event_names(const std::vector<ordered_json>& recs) {
  std::vector<std::string> names;
  // `r` is const, so operator[] cannot add a missing member: a record without "event" would break
  // its precondition.
  for (const auto& r : recs) names.push_back(r["event"].get<std::string>());
  return names;
}

void touch(const fs::path& path, const std::string& content, int age_minutes) {
  // The temporary stream is closed at the end of this statement, before the time is set below; a
  // later write or close could move the modification time to now again. Binary mode keeps "\r\n"
  // in `content` unchanged on Windows.
  std::ofstream(path, std::ios::binary) << content;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
}

// Gives each test its own folder tree and clock. The tests keep their Diagnostics as a local of
// the test body, so its log file is closed before TearDown() deletes the tree.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantor-diag-" + common::random_uuid_hex());
    // Neither this folder nor its two parents below the temporary directory exist yet, so
    // constructing a Diagnostics also exercises the creation of missing parents. A test that
    // places files first has to create the folder itself.
    folder_ = dir_ / "Settings" / "Logs";
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up cannot turn a passed
    // test into a failed one.
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, so names are sorted here and the expected lists must
    // be sorted the same way.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path folder_;
  ManualClock clock_;
};

// ---------------------------------------------------------------- construction

TEST_F(DiagnosticsTest, NewRunOpensSessionLogWithStartRecord) {
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());

  // The first 16 characters follow from the manual clock's 07:08:09; the 8 hexadecimal digits are
  // random, so only their form can be checked.
  EXPECT_TRUE(std::regex_match(diagnostics.session(), std::regex("20261020-070809-[0-9a-f]{8}")))
      << diagnostics.session();
  EXPECT_EQ(diagnostics.log_path(), folder_ / ("session-" + diagnostics.session() + ".log"));
  // Read while `diagnostics` still has the file open, so this also shows that the line was flushed
  // and not held back until the close.
  EXPECT_EQ(read_bytes(diagnostics.log_path()),
            "{\"time\": \"2026-10-20T07:08:09+00:00\", \"event\": \"application_start\", "
            "\"recorder_version\": \"0.2.6-test.3\"}\r\n");
}

TEST_F(DiagnosticsTest, CloseWritesExitOnceAndDropsLaterRecords) {
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  diagnostics.close();
  diagnostics.close();
  // Dropped without an error, because event() must be harmless when called after the log was
  // closed.
  diagnostics.event("too_late");
  EXPECT_THAT(event_names(records(diagnostics.log_path())),
              ElementsAre("application_start", "application_exit"));
}

TEST_F(DiagnosticsTest, RecordTimeLeavesOutZeroMicroseconds) {
  struct Case {
    common::SystemTime time;
    const char* text;
  };
  // The fraction has six digits or is missing altogether: 1 microsecond gives ".000001", while 999
  // nanoseconds are less than one microsecond and give no fraction.
  const Case cases[] = {
      {at(0, 0, 0), "2026-10-20T00:00:00+00:00"},
      {at(23, 59, 59, 0, 999), "2026-10-20T23:59:59+00:00"},  // below a microsecond
      {at(7, 8, 9, 1), "2026-10-20T07:08:09.000001+00:00"},
      {at(7, 8, 9, 500000), "2026-10-20T07:08:09.500000+00:00"},
      {at(7, 8, 9, 999999), "2026-10-20T07:08:09.999999+00:00"},
  };
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  for (const Case& c : cases) {
    *clock_.now = c.time;
    diagnostics.event("tick");
  }
  auto recs = records(diagnostics.log_path());
  // The extra record is `application_start`, written by the constructor; it also shifts the index
  // by one in the loop below.
  ASSERT_EQ(recs.size(), 1 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recs[i + 1]["time"], cases[i].text);
  }
}

TEST_F(DiagnosticsTest, KeepsTheNineNewestEarlierRunsWithTheirParts) {
  struct Case {
    int earlier_runs;
    int removed;
  };
  // `removed` is the number of earlier runs beyond nine: 12 - 9 = 3, 9 - 9 = 0 and 10 - 9 = 1.
  for (Case c : {Case{12, 3}, Case{9, 0}, Case{10, 1}}) {
    SCOPED_TRACE(c.earlier_runs);
    // The rounds share one fixture, so what the last one left must go. Its Diagnostics was local
    // to the loop body and has already closed its log.
    fs::remove_all(dir_);
    fs::create_directories(folder_);
    // Names run against age, so only the modification time can give the order.
    std::vector<std::string> expected;
    for (int i = 0; i < c.earlier_runs; ++i) {
      std::string base =
          "session-2026010" + std::to_string(i % 10) + "-" + std::to_string(i) + ".log";
      int age = 10 + i;  // a higher index is older
      touch(folder_ / base, "x", age);
      touch(folder_ / (base + ".1"), "x", age);
      touch(folder_ / (base + ".2"), "x", age);
      // The runs with the lowest indexes are the newest. With 12 runs and 3 to remove, indexes 0
      // to 8 stay and 9, 10 and 11 must vanish with their three files each.
      if (i < c.earlier_runs - c.removed) {
        for (const char* suffix : {"", ".1", ".2"}) expected.push_back(base + suffix);
      }
    }
    // These two are older than all the logs, so they would be the first to go if pruning took them
    // for logs.
    touch(folder_ / "notes.txt", "x", 999);
    touch(folder_ / "session-old.txt", "x", 999);
    expected.push_back("notes.txt");
    expected.push_back("session-old.txt");

    Diagnostics diagnostics(folder_, kVersion, clock_.clock());
    // The new run's own log comes on top of the nine kept ones. With 12 earlier runs the folder
    // ends up with 9 * 3 + 2 + 1 = 30 files.
    expected.push_back(diagnostics.log_path().filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(), expected);
  }
}

// The earlier runs have no ".1" or ".2" part, so removing a run must accept that these do not
// exist.
TEST_F(DiagnosticsTest, PruningToleratesMissingParts) {
  fs::create_directories(folder_);
  for (int i = 0; i < 11; ++i) touch(folder_ / ("session-" + std::to_string(i) + ".log"), "", i);
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  // Ages are 0 to 10 minutes. The nine newest, 0 to 8, stay and the new log makes ten; 9 and 10
  // are removed.
  EXPECT_EQ(folder_names().size(), 10u);
  EXPECT_FALSE(fs::exists(folder_ / "session-10.log"));
  EXPECT_FALSE(fs::exists(folder_ / "session-9.log"));
}

TEST_F(DiagnosticsTest, ConstructionFailuresAreIoErrors) {
  // The folder's place is taken by a file.
  fs::create_directories(folder_.parent_path());
  // The parent exists but the last path element is a plain file, so the folder cannot be created
  // there.
  std::ofstream(folder_) << "not a folder";
  EXPECT_THROW(Diagnostics(folder_, kVersion, clock_.clock()), common::IoError);

  // An old run's part that cannot be removed (a folder with content).
  fs::remove(folder_);
  // Creating "inside" leaves "session-9.log.1" as a directory with content, which a plain remove
  // refuses to delete.
  fs::create_directories(folder_ / "session-9.log.1" / "inside");
  // Ten earlier runs are one too many, and index 9 is the oldest, so pruning has to pick exactly
  // the run whose part cannot be removed.
  for (int i = 0; i < 10; ++i) touch(folder_ / ("session-" + std::to_string(i) + ".log"), "", i);
  try {
    Diagnostics diagnostics(folder_, kVersion, clock_.clock());
    FAIL() << "no error";
  } catch (const common::IoError& e) {
    // The error must name the part that was in the way, so that support can find it.
    EXPECT_THAT(e.what(), HasSubstr("session-9.log.1"));
    EXPECT_EQ(e.code(), std::errc::directory_not_empty);
  }
}

// ---------------------------------------------------------------- event records

TEST_F(DiagnosticsTest, EventKeepsOnlyNumericAndBooleanFieldsInOrder) {
  // Mixes fields that must be kept with a string, a null, an array, an object and a NaN, which
  // must all be left out. The kept ones must appear in the order of insertion.
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  ordered_json fields = ordered_json::object();
  fields["exit_code"] = 3;
  fields["text"] = "C:\\Users\\rider\\secret";
  fields["ratio"] = 0.25;
  fields["nothing"] = nullptr;
  fields["ok"] = false;
  fields["list"] = {1, 2};
  fields["object"] = {{"a", 1}};
  // The largest unsigned 64-bit value does not fit a signed integer; it must come out as
  // 18446744073709551615 and not as a negative number or a rounded real.
  fields["big"] = std::numeric_limits<std::uint64_t>::max();
  fields["negative"] = -7;
  // Must stay recognisable as a real: it is written as "5.0", not "5".
  fields["whole_real"] = 5.0;
  fields["not_a_number"] = std::nan("");
  diagnostics.event("collector_exit", fields);
  diagnostics.event("h\xc3\xa4ndelse");

  auto lines = log_lines(read_bytes(diagnostics.log_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "{\"time\": \"2026-10-20T07:08:09+00:00\", \"event\": \"collector_exit\", "
            "\"recorder_version\": \"0.2.6-test.3\", \"exit_code\": 3, \"ratio\": 0.25, "
            "\"ok\": false, \"big\": 18446744073709551615, \"negative\": -7, "
            "\"whole_real\": 5.0}");
  EXPECT_EQ(lines[2],
            "{\"time\": \"2026-10-20T07:08:09+00:00\", \"event\": \"h\\u00e4ndelse\", "
            "\"recorder_version\": \"0.2.6-test.3\"}");
}

// ---------------------------------------------------------------- exception records

volatile int sink = 0;

// Must stay exactly two lines above the `throw`, since the frame test compares the recorded line
// number with it.
constexpr int kThrowLine = __LINE__ + 2;
// Kept out of line so that it has a frame of its own in the call chain. The value passed in comes
// from the volatile `sink`, so the compiler cannot decide in advance that the function throws.
[[gnu::noinline]] int fail_deep(int value) {
  // The message holds words that must not turn up in the log; the tests search the file for them.
  if (value > 0) throw common::ValidationError("lösenord hunter2 felaktigt");
  return sink;
}
// Adding `sink` leaves work to do after the call. Without it the compiler could turn the call into
// a jump, and this function would be missing from the chain.
[[gnu::noinline]] int call_through(int value) { return fail_deep(value) + sink; }

// The Windows build names no call chain (the frames come from debug
// information through libbacktrace): its records carry an empty "frames"
// list. A test checks the rest of its record first and stops there.
#ifdef _WIN32
#define SKIP_WHERE_CALL_CHAINS_ARE_UNNAMED(record)                                                      \
  do {                                                                                                  \
    EXPECT_EQ((record)["frames"], ordered_json::array());                                               \
    GTEST_SKIP() << "call chains are named from debug information through libbacktrace, not in the " \
                    "Windows build";                                                                    \
  } while (false)
#else
// Does nothing where frames have names, and does not evaluate `record`, so the argument must have
// no side effects. The do-while form makes it a single statement that takes a semicolon, like its
// Windows counterpart, which returns from the test.
#define SKIP_WHERE_CALL_CHAINS_ARE_UNNAMED(record) \
  do {                                             \
  } while (false)
#endif

// Names run from the outermost call to the innermost, the order of the "frames" list.
std::vector<std::string> frame_functions(const ordered_json& record) {
  std::vector<std::string> out;
  for (const auto& frame : record["frames"]) out.push_back(frame["function"].get<std::string>());
  return out;
}

TEST_F(DiagnosticsTest, ExceptionRecordHasTypeAndChainFromHandlerDownButNoMessage) {
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  int handler_line = 0;
  try {
    // Must stand directly above the call: the outermost frame is expected to carry the line of the
    // call made from this function, not that of the handler.
    handler_line = __LINE__ + 1;
    call_through(sink + 1);
  } catch (...) {
    diagnostics.exception("save_failed", std::current_exception());
  }
  std::string text = read_bytes(diagnostics.log_path());
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  // The log escapes non-ASCII letters, so the message word has to be searched for in its escaped
  // form; the plain spelling would not be found even if the text had leaked.
  EXPECT_THAT(text, Not(HasSubstr("l\\u00f6senord")));

  const ordered_json record = records(diagnostics.log_path()).back();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Exactly these members in this order; unlike an event, an exception record has no
  // `recorder_version`.
  EXPECT_THAT(keys, ElementsAre("time", "event", "exception_type", "frames"));
  EXPECT_EQ(record["event"], "save_failed");
  EXPECT_EQ(record["exception_type"], "vantor::common::ValidationError");
  SKIP_WHERE_CALL_CHAINS_ARE_UNNAMED(record);
  // The chain starts in the function that caught the error, so the test framework's callers above
  // TestBody must not appear.
  EXPECT_THAT(frame_functions(record), ElementsAre("TestBody", "call_through", "fail_deep"));
  EXPECT_EQ(record["frames"][0]["line"], handler_line);
  EXPECT_EQ(record["frames"][2]["line"], kThrowLine);
  for (const auto& frame : record["frames"]) {
    EXPECT_EQ(frame["file"], "diagnostics_test.cpp");
    EXPECT_TRUE(frame["line"].is_number_integer());
  }
}

TEST_F(DiagnosticsTest, ExceptionRecordForForeignErrorsNamesTheirType) {
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  int log_line = 0;
  try {
    throw std::out_of_range("secret index 42");
  } catch (const std::exception& e) {
    // Must stand directly above the logging call, whose line the last frame is compared with.
    log_line = __LINE__ + 1;
    diagnostics.exception("upload_failed", e);
  }
  try {
    // A thrown value that is no std::exception still has a type name, which is recorded as "int".
    throw 42;
  } catch (...) {
    diagnostics.exception("notification_failed", std::current_exception());
  }
  // A null pointer writes nothing, so three records are expected in all: the start record and the
  // two errors above.
  diagnostics.exception("nothing", std::exception_ptr());

  auto recs = records(diagnostics.log_path());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1]["exception_type"], "std::out_of_range");
  EXPECT_EQ(recs[2]["exception_type"], "int");
  EXPECT_THAT(read_bytes(diagnostics.log_path()), Not(HasSubstr("secret")));
  SKIP_WHERE_CALL_CHAINS_ARE_UNNAMED(recs[1]);
  // Where a foreign error was caught: the chain ends at the logging call.
  const ordered_json& frames = recs[1]["frames"];
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["function"], "TestBody");
  EXPECT_EQ(frames.back()["line"], log_line);
}

// ---------------------------------------------------------------- rotation

TEST_F(DiagnosticsTest, RotatesWhenALineWouldReachTheLimitExactly) {
  // Lines differ only in the event name, so their lengths are known exactly.
  for (std::size_t below : {0u, 1u}) {
    SCOPED_TRACE(below);
    fs::remove_all(dir_);
    Diagnostics diagnostics(folder_, kVersion, clock_.clock());
    // With the manual clock this start line is 105 bytes long, line end included.
    std::size_t start_size = fs::file_size(diagnostics.log_path());
    // The length of an event's JSON without its name: 105 - 2 for the line end - 17 for
    // "application_start" = 86. It holds for the later events too, as the clock stands still and
    // they have no fields.
    std::size_t base = start_size - 2 - std::string("application_start").size();
    // Fill the part to a known size, then write the line under test.
    std::size_t filled = kLogRotateBytes - 1000;
    // Chosen so that start line and filler line together give `filled`: 105 + 86 + 523095 + 2 =
    // 523288. All characters are plain letters, since an escaped one would take more bytes than it
    // counts for here.
    std::string filler(filled - start_size - 2 - base, 'f');
    diagnostics.event(filler);
    ASSERT_EQ(fs::file_size(diagnostics.log_path()), filled);
    // size + line + one byte of line end == limit - below
    std::string name(kLogRotateBytes - below - filled - 1 - base, 'n');
    // For `below` 0 the name has 913 letters and the JSON 999, so 523288 + 999 + 1 reaches 524288
    // and the part rotates first. For 1 the sum is 524287 and the line still goes into the old
    // part.
    diagnostics.event(name);

    fs::path part1 = folder_ / (diagnostics.log_path().filename().string() + ".1");
    if (below == 0) {
      EXPECT_THAT(event_names(records(part1)), ElementsAre("application_start", filler));
      EXPECT_THAT(event_names(records(diagnostics.log_path())), ElementsAre(name));
    } else {
      EXPECT_FALSE(fs::exists(part1));
      EXPECT_THAT(event_names(records(diagnostics.log_path())),
                  ElementsAre("application_start", filler, name));
      // The rotation check counts one byte for the line end but two are written, so the file may
      // end at exactly the limit: 523288 + 998 + 2 = 524288.
      EXPECT_EQ(fs::file_size(diagnostics.log_path()), kLogRotateBytes);
    }
  }
}

TEST_F(DiagnosticsTest, RotationKeepsTwoOlderParts) {
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  // Each of these lines fills more than half a part, so every one after the
  // first starts a new part.
  std::vector<std::string> big;
  // Two such lines need over 600000 bytes and cannot share a part. The four events therefore cause
  // three rotations, and the third pushes out the part with the start record and "a".
  for (char c : {'a', 'b', 'c', 'd'}) big.emplace_back(300000, c);
  for (const auto& name : big) diagnostics.event(name);

  fs::path current = diagnostics.log_path();
  fs::path part1 = current.string() + ".1";
  fs::path part2 = current.string() + ".2";
  EXPECT_THAT(event_names(records(current)), ElementsAre(big[3]));
  EXPECT_THAT(event_names(records(part1)), ElementsAre(big[2]));
  EXPECT_THAT(event_names(records(part2)), ElementsAre(big[1]));  // start + a are gone
  EXPECT_EQ(folder_names().size(), 3u);
}

// ---------------------------------------------------------------- export

struct ZipEntry {
  std::string name;
  // The compression method as libzip reports it, compared with ZIP_CM_DEFLATE.
  std::uint16_t method;
  std::string data;
};

// Reads a whole archive into memory in stored order. If it cannot be opened, the failure is
// recorded and the list is empty, so callers check the size before they index it.
std::vector<ZipEntry> read_zip(const fs::path& path) {
  int error = 0;
  // ZIP_CHECKCONS makes libzip test the archive's structure more strictly than for a plain open.
  zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "cannot open " << path << ": " << error;
    return {};
  }
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The name is copied, because the pointer in `stat` belongs to the archive and is invalid
    // after zip_close(). The buffer gets the uncompressed size so that the data can be read into
    // it below.
    ZipEntry entry{stat.name, stat.comp_method, std::string(stat.size, '\0')};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, entry.data.data(), stat.size);
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

TEST_F(DiagnosticsTest, ExportPacksInfoReadmeAndEveryRunsLogsInNameOrder) {
  // The folder is filled before the Diagnostics exists. There are fewer than nine earlier runs, so
  // the constructor prunes none of these files.
  fs::create_directories(folder_);
  // Created out of order on purpose, so that the expected order can only come from sorting.
  touch(folder_ / "session-20261019-100000-bbbbbbbb.log.2", "old 2\r\n", 50);
  touch(folder_ / "session-20261019-100000-bbbbbbbb.log", "old current\r\n", 50);
  touch(folder_ / "session-20261019-100000-bbbbbbbb.log.1", "old 1\r\n", 50);
  touch(folder_ / "session-20261019-100000-CCCCCCCC.log", "upper case\r\n", 40);
  touch(folder_ / "session-20261019-090000-ffffffff.log", "oldest\r\n", 60);
  // Not logs: wrong extension, no ".log", another prefix, a link, a folder.
  touch(folder_ / "session-20261019-100000-bbbbbbbb.log.bak", "x", 50);
  touch(folder_ / "session-20261019-100000-bbbbbbbb.1", "x", 50);
  touch(folder_ / "SESSION-20261019-100000-aaaaaaaa.log", "x", 50);  // no name of another file on Windows either
  touch(folder_ / "notes.log", "x", 50);
  touch(dir_ / "elsewhere.log", "linked", 50);
#ifndef _WIN32  // symbolic links need administrator rights or developer mode on Windows
  fs::create_symlink(dir_ / "elsewhere.log", folder_ / "session-20261019-120000-dddddddd.log");
#endif
  // Has a proper log name but is a directory, so the file type must be checked as well as the
  // name.
  fs::create_directories(folder_ / "session-20261019-130000-eeeeeeee.log.1");

  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  diagnostics.event("save_start");
  fs::path destination = dir_ / "paket.zip";
  // Export has to replace an existing file, even one that is no archive.
  std::ofstream(destination) << "an older file in the way";
  diagnostics.export_to(destination);

  auto entries = read_zip(destination);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  }
  // The manual clock's day is 20 October and the earlier runs are from the 19th, so the current
  // log sorts last and has index 7.
  std::string current = "logs/session-" + diagnostics.session() + ".log";
  // Letter case ignored: "bbbbbbbb" before "CCCCCCCC".
  EXPECT_THAT(names,
              ElementsAre("info.json", "README.txt", "logs/session-20261019-090000-ffffffff.log",
                          "logs/session-20261019-100000-bbbbbbbb.log",
                          "logs/session-20261019-100000-bbbbbbbb.log.1",
                          "logs/session-20261019-100000-bbbbbbbb.log.2",
                          "logs/session-20261019-100000-CCCCCCCC.log", current));
  // Two fixed entries, five earlier parts and the current log. The indexes used below rely on this
  // count and on the order checked above.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[3].data, "old current\r\n");
  EXPECT_EQ(entries[5].data, "old 2\r\n");

#ifdef _WIN32
  const OsInfo system = os_info();
  const std::string sysname = system.system;
  const std::string release = system.release;
#else
  struct utsname os {};
  // The system name and release are read at run time, since the expected text has to match the
  // machine that runs the test.
  ASSERT_EQ(uname(&os), 0);
  const std::string sysname = os.sysname;
  const std::string release = os.release;
#endif
  ordered_json info = ordered_json::parse(entries[0].data);
  // Depends on the compiler, so it is taken from the export itself. Only its beginning and the
  // library name are checked, and the value is then put into the expected text so that the rest
  // can be compared byte for byte.
  std::string runtime = info["python"];
#if defined(__clang__)
  EXPECT_THAT(runtime, ::testing::StartsWith("Clang "));
#else
  EXPECT_THAT(runtime, ::testing::StartsWith("GCC "));
#endif
  EXPECT_THAT(runtime, HasSubstr("libstdc++"));
  EXPECT_EQ(entries[0].data,
            "{\n"
            "  \"recorder_version\": \"0.2.6-test.3\",\n"
            "  \"python\": \"" +
                runtime +
                "\",\n"
                "  \"system\": \"" +
                sysname +
                "\",\n"
                "  \"release\": \"" +
                release +
                "\",\n"
                "  \"session\": \"" +
                diagnostics.session() +
                "\",\n"
                "  \"automatic_upload\": false\n"
                "}");
  EXPECT_EQ(entries[1].data,
            "Lokalt felsökningspaket. Ingen automatisk uppladdning.\n"
            "Innehåller händelser, feltyper och kodpositioner. Inga felmeddelandetexter,\n"
            "kontouppgifter, inställningsfiler eller råinspelningar inkluderas.\n"
            "application_start utan application_exit kan tyda på oväntat avslut.\n");

  // The archived current log is the file as it was, ending with this export.
  EXPECT_EQ(entries[7].data, read_bytes(diagnostics.log_path()));
  // `diagnostic_export` is written before the archive, which is why the archived copy already
  // contains it.
  EXPECT_THAT(event_names(records(diagnostics.log_path())),
              ElementsAre("application_start", "save_start", "diagnostic_export"));
}

TEST_F(DiagnosticsTest, ExportFailureReachesTheCaller) {
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  // The constructor created `dir_` on the way to the log folder but not this subfolder, so opening
  // the destination fails.
  fs::path destination = dir_ / "missing-folder" / "paket.zip";
  try {
    diagnostics.export_to(destination);
    FAIL() << "no error";
  } catch (const common::IoError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_THAT(e.what(), HasSubstr(common::path_text(destination)));
  }
  // The log goes on.
  diagnostics.event("after");
  EXPECT_THAT(event_names(records(diagnostics.log_path())),
              ElementsAre("application_start", "diagnostic_export", "after"));
}

// ---------------------------------------------------------------- threads

TEST_F(DiagnosticsTest, LinesFromManyThreadsNeverInterleave) {
  // Without a clock argument the system clock is used, as the manual one is not made for several
  // threads.
  Diagnostics diagnostics(folder_, kVersion);
  constexpr int kThreads = 6;
  constexpr int kEach = 400;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kEach; ++i) {
        ordered_json fields = ordered_json::object();
        fields["thread"] = t;
        fields["index"] = i;
        // The name grows by seven letters per thread, from 0 to 35, so mixed-up lines of different
        // lengths would show as broken JSON.
        diagnostics.event("work_" + std::string(static_cast<std::size_t>(t * 7), 'x'), fields);
      }
    });
  }
  while (started < kThreads) std::this_thread::yield();
  fs::path destination = dir_ / "during.zip";
  diagnostics.export_to(destination);
  for (auto& thread : threads) thread.join();

  auto recs = records(diagnostics.log_path());
  // The start record, the export record and 6 * 400 events make 2402. A line takes at most 162
  // bytes, so all of them stay below the rotation limit; with many more events some would move to
  // ".1" and be missing here.
  ASSERT_EQ(recs.size(), 1u + 1u + kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (const auto& r : recs) {
    if (!r.contains("thread")) continue;
    int t = r["thread"];
    // Each thread's indexes must come back as 0, 1, 2 and so on, so a lost, doubled or reordered
    // line is noticed.
    EXPECT_EQ(r["index"], next[static_cast<std::size_t>(t)]++);
  }
  // No line of another thread came between the export's line and the archive.
  auto entries = read_zip(destination);
  // This run's log is the sole one in the folder and logs come after the two fixed entries, so it
  // is the last entry.
  ASSERT_FALSE(entries.empty());
  auto archived = log_lines(entries.back().data);
  ASSERT_FALSE(archived.empty());
  EXPECT_EQ(ordered_json::parse(archived.back())["event"], "diagnostic_export");
}

TEST_F(DiagnosticsTest, ErrorEscapingWorkerThreadIsLoggedOnceAndTheProgramGoesOn) {
  Diagnostics diagnostics(folder_, kVersion, clock_.clock());
  // Uninstalled when `diagnostics` is destroyed at the end of this test; the test without a
  // receiver below depends on that.
  diagnostics.install_hooks();
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    run_thread_body([] { call_through(sink + 1); });
    finished = true;  // the body ended, the thread itself goes on to its end
  });
  worker.join();
  std::thread foreign([] { run_thread_body([] { throw std::logic_error("secret"); }); });
  foreign.join();
  diagnostics.event("still_running");

  EXPECT_TRUE(finished);
  auto recs = records(diagnostics.log_path());
  EXPECT_THAT(event_names(recs), ElementsAre("application_start", "unhandled_thread_error",
                                             "unhandled_thread_error", "still_running"));
  EXPECT_EQ(recs[1]["exception_type"], "vantor::common::ValidationError");
  EXPECT_EQ(recs[2]["exception_type"], "std::logic_error");
  EXPECT_THAT(read_bytes(diagnostics.log_path()), Not(HasSubstr("secret")));
  SKIP_WHERE_CALL_CHAINS_ARE_UNNAMED(recs[1]);
  std::vector<std::string> functions = frame_functions(recs[1]);
  // Makes the iterator `end() - 2` below valid. The frames between the first and the last two are
  // left open, as they belong to the lambda.
  ASSERT_GE(functions.size(), 3u);
  // From the function that let the error through, down to the throw.
  EXPECT_THAT(functions.front(), ::testing::StartsWith("run_thread_body"));
  EXPECT_THAT(std::vector<std::string>(functions.end() - 2, functions.end()),
              ElementsAre("call_through", "fail_deep"));
}

// Uses no fixture and no Diagnostics. In this case the message is printed, which the log itself
// must never do.
TEST(DiagnosticsHooks, WithoutReceiverAWorkerErrorGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  std::thread worker([] { run_thread_body([] { throw std::runtime_error("plain report"); }); });
  // The report is written by the worker, so it must have ended before the captured text is
  // fetched.
  worker.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unhandled error in a worker thread: std::runtime_error: plain report\n");
}

// ---------------------------------------------------------------- errors escaping the program

// Run in a child process of this test binary (see below), never on its own.
TEST(DiagnosticsChild, DISABLED_ErrorEscapesTheProgram) {
  const char* folder = std::getenv("VANTOR_DIAG_CHILD_FOLDER");
  const char* mode = std::getenv("VANTOR_DIAG_CHILD_MODE");
  // A run with disabled tests enabled but without these variables is skipped instead of ending the
  // test program.
  if (folder == nullptr || mode == nullptr) GTEST_SKIP();
  // Static, so that the receiver stays alive while the error leaves this function; a local could
  // be destroyed by stack unwinding, which would uninstall it.
  static Diagnostics diagnostics(folder, kVersion);
  diagnostics.install_hooks();
  std::string m = mode;
  if (m == "own") call_through(sink + 1);
  if (m == "foreign") throw std::runtime_error("secret foreign");
  if (m == "raw_thread") {
    // Started without run_thread_body(), so the error leaves the thread function and C++ calls
    // std::terminate on this thread while the main thread waits in join().
    std::thread worker([] { call_through(sink + 1); });
    worker.join();
  }
}

struct ChildResult {
  // Stays -1 if the child could not be started, which no expected status matches.
  int exit_status = -1;
  std::string error_output;
};

// Runs the test above in a child with exceptions left uncaught by the test
// framework, so that the error really escapes the program.
#ifndef _WIN32
ChildResult run_child(const fs::path& folder, const std::string& mode) {
  // Placed beside the log folder, not in it, because the caller expects to find exactly one file
  // there. The parent must already exist.
  fs::path err_path = folder.parent_path() / ("stderr-" + mode + ".txt");
  std::string exe = testing::test_program().string();
  std::vector<std::string> args = {exe, "--gtest_filter=DiagnosticsChild.*",
                                   "--gtest_also_run_disabled_tests", "--gtest_catch_exceptions=0"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VANTOR_DIAG_CHILD_FOLDER=" + folder.string());
  env.push_back("VANTOR_DIAG_CHILD_MODE=" + mode);
  std::vector<char*> argv, envp;
  // The pointers refer to the strings' own storage, so both vectors must be complete first: adding
  // an element could move the strings and leave the pointers dangling. Each list ends with a null
  // pointer, as posix_spawn() requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The test framework's progress lines go to standard output and are thrown away, so the file
  // holds just what reached standard error.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  ChildResult result;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns its error number directly; no child exists then, so there is nothing to
  // wait for.
  if (rc != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is mapped to 128 plus its number as shells do, for example 134 for SIGABRT,
  // so a plain abort cannot pass for the expected exit status 1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.error_output = read_bytes(err_path);
  return result;
}
#else
// Windows: through the engine process (CreateProcessW), whose output holds
// standard output and error together. Only the test framework's own lines
// of standard output are left out of `error_output`.
ChildResult run_child(const fs::path& folder, const std::string& mode) {
  auto process = EngineProcess::start(testing::test_program(),
                                      {"--gtest_filter=DiagnosticsChild.*", "--gtest_also_run_disabled_tests",
                                       "--gtest_catch_exceptions=0"},
                                      folder.parent_path(),
                                      {{"VANTOR_DIAG_CHILD_FOLDER", common::path_text(folder)},
                                       {"VANTOR_DIAG_CHILD_MODE", mode}});
  process->close_input();
  std::string output;
  char buffer[4096];
  while (const std::size_t n = process->read(buffer, sizeof buffer)) output.append(buffer, n);
  ChildResult result;
  result.exit_status = process->wait();
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without "\n" is taken up to the end. For "ab", `end` becomes 2, substr() stops
    // at the end of the text, and `start` becomes 3, which ends the loop.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start + 1);
    start = end + 1;
    // rfind() with position 0 can match only at the beginning of the line, so this tests for a
    // prefix.
    if (line.rfind("Running main() from ", 0) == 0 || line.rfind("Note: Google Test filter = ", 0) == 0 ||
        line.rfind("[", 0) == 0)
      continue;
    result.error_output += line;
  }
  return result;
}
#endif

TEST_F(DiagnosticsTest, ErrorEscapingTheProgramIsLoggedAndNothingPrinted) {
  struct Case {
    const char* mode;
    const char* kind;
    const char* type;
  };
  const Case cases[] = {
      {"own", "unhandled_python_error", "vantor::common::ValidationError"},
      // Nothing caught it, so its stack was still whole: the chain reaches the throw.
      {"foreign", "unhandled_python_error", "std::runtime_error"},
      // A thread not run through run_thread_body ends the program too.
      {"raw_thread", "unhandled_thread_error", "vantor::common::ValidationError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Left for the child to create, so that it holds nothing but the child's own log.
    fs::path folder = dir_ / c.mode;
    // The child's error output is stored here, or on Windows the child is started here, before it
    // has made its own folder.
    fs::create_directories(dir_);
    ChildResult child = run_child(folder, c.mode);
    EXPECT_EQ(child.exit_status, 1);
    // The receiver replaces the default report, so not even the C++ library's terminate message
    // may appear.
    EXPECT_EQ(child.error_output, "");

    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(folder)) logs.push_back(entry.path());
    // A second file would mean a rotation or a second run; the checks below read the first one
    // only.
    ASSERT_EQ(logs.size(), 1u);
    auto recs = records(logs[0]);
    // No application_exit: the run ended abnormally.
    EXPECT_THAT(event_names(recs), ElementsAre("application_start", c.kind));
    EXPECT_EQ(recs.back()["exception_type"], c.type);
    EXPECT_THAT(read_bytes(logs[0]), Not(HasSubstr("secret")));
#ifdef _WIN32
    EXPECT_EQ(recs.back()["frames"], ordered_json::array());
#else
    std::vector<std::string> functions = frame_functions(recs.back());
    ASSERT_FALSE(functions.empty());
    if (std::string(c.mode) == "foreign") {
      EXPECT_EQ(functions.back(), "TestBody");
    } else {
      // Both remaining modes throw through call_through(), one on the main thread and one on a
      // worker, so the innermost two frames are the same while those above differ.
      EXPECT_THAT(std::vector<std::string>(functions.end() - 2, functions.end()),
                  ElementsAre("call_through", "fail_deep"));
    }
#endif
  }
#ifdef _WIN32
  GTEST_SKIP() << "the rest was checked; call chains are named from debug information through libbacktrace, "
                  "not in the Windows build";
#endif
}

}  // namespace
}  // namespace vantor::app
