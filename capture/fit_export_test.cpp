/*
 * Checks the FIT encoder byte by byte and the export from end to end. The encoder tests write into
 * memory and compare with values worked out by hand. The export tests import a synthetic race into
 * a database in a temporary folder, export from it, and compare the summary, the file bytes and
 * the folder contents. Expected totals come from race_expectation, which is given the same riders
 * and duration as the capture, so both must be kept in step.
 */
#include "capture/fit_export.h"

#include "capture/fit_encoder.h"
#include "capture/import.h"
#include "capture/test_captures.h"
#include "capture/test_race_captures.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/testing/expect_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace fit = vantor::capture::fit;
using vantor::capture::export_rider_fit;
using vantor::capture::FitExportSummary;
using vantor::capture::recording_riders;
using vantor::capture::testing::race_capture;
using vantor::capture::testing::race_expectation;
using vantor::capture::testing::RaceRider;
using vantor::capture::testing::TempDir;
using vantor::common::testing::expect_error;

namespace {

// Collects the encoder's output without buffering, so a test can look at the bytes after each
// write.
class MemorySink : public fit::ByteSink {
 public:
  void write(const unsigned char* bytes, std::size_t size) override { data.insert(data.end(), bytes, bytes + size); }
  std::vector<unsigned char> data;
};

TEST(FitEncoder, CrcIsTheFitCrc16) {
  const std::string check = "123456789";
  EXPECT_EQ(fit::crc16(0, check.data(), check.size()), 0xBB3D);
  // Continued in two pieces gives the same.
  EXPECT_EQ(fit::crc16(fit::crc16(0, check.data(), 4), check.data() + 4, 5), 0xBB3D);
}

// The size has four different bytes, so a wrong byte order would show: the lowest, 0x04, must be
// at offset 4 and the highest at 7.
TEST(FitEncoder, HeaderCarriesSizeSignatureAndItsOwnCrc) {
  std::vector<unsigned char> h = fit::file_header(0x01020304);
  ASSERT_EQ(h.size(), 14u);
  EXPECT_EQ(h[0], 14);
  EXPECT_EQ(h[4], 0x04);
  EXPECT_EQ(h[7], 0x01);
  EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 12), ".FIT");
  // The CRC of bytes 0..11 followed by that CRC (little-endian) is 0.
  EXPECT_EQ(fit::crc16(0, h.data(), h.size()), 0);
}

TEST(FitEncoder, StoredValuesFollowScaleOffsetAndRange) {
  // Scales are 1000 for speed and 100 for distance: 10 m/s gives 10000, and 1.234 m gives 123.4,
  // rounded to 123.
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordSpeed, 10.0), 10000u);
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordAltitude, -12.3), 2439u);  // (x + 500) * 5
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordDistance, 1.234), 123u);
  // Out of range or not finite: left out, never wrapped or written as the invalid value.
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordCadence, 255), std::nullopt);
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordCadence, 254), 254u);
  // Each of these misses the unsigned range in its own way: -1 is negative, (-600 + 500) * 5 is
  // -500, and 70 * 1000 is above the 65535 of a 16-bit field.
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordPower, -1), std::nullopt);
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordAltitude, -600), std::nullopt);
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordSpeed, 70.0), std::nullopt);
  EXPECT_EQ(fit::stored_value(fit::Field::kRecordPower, std::nan("")), std::nullopt);
  EXPECT_EQ(fit::stored_value(fit::Field::kFileIdSerialNumber, 0), std::nullopt);  // uint32z: 0 is invalid
}

TEST(FitEncoder, DefinesEachFieldSetOnceAndAgainWhenItChanges) {
  MemorySink sink;
  fit::Encoder encoder(sink);
  using fit::Field;
  encoder.write(fit::Message::kRecord, {{Field::kRecordTimestamp, 1000}, {Field::kRecordPower, 200}});
  const std::vector<unsigned char> first(sink.data);
  // Definition: header 0x40, reserved, little-endian, message 20, 2 fields
  // (253: 4 bytes uint32, 7: 2 bytes uint16); data: local 0, 1000, 200.
  const std::vector<unsigned char> expected = {0x40, 0, 0, 20, 0, 2, 253, 4, 0x86, 7, 2, 0x84,
                                               0x00, 0xE8, 0x03, 0, 0, 200, 0};
  EXPECT_EQ(first, expected);
  encoder.write(fit::Message::kRecord, {{Field::kRecordTimestamp, 1001}, {Field::kRecordPower, 201}});
  // Seven bytes are one header byte, four of timestamp and two of power; the unchanged field set
  // needs no new definition.
  EXPECT_EQ(sink.data.size(), first.size() + 7);  // data message only
  // Power absent: another field set, another local type with its definition.
  encoder.write(fit::Message::kRecord, {{Field::kRecordTimestamp, 1002}, {Field::kRecordPower, std::nullopt}});
  // 0x41 is the definition bit 0x40 with local type 1, so the first definition stays in use under
  // type 0.
  EXPECT_EQ(sink.data[first.size() + 7], 0x41);
  EXPECT_EQ(encoder.data_size(), sink.data.size());
  // A record field does not belong in a lap message, and the encoder refuses the mix.
  EXPECT_THROW(encoder.write(fit::Message::kLap, {{Field::kRecordPower, 1}}), std::invalid_argument);
}

// A recording made from the synthetic race by the import.
class FitExport : public ::testing::Test {
 protected:
  static constexpr int kSeconds = 120;
  // Rider 42 is the target, 9 exports without a power average, and the empty name of 11 leaves
  // that rider without a profile. Several tests rely on these roles.
  std::vector<RaceRider> riders() const {
    return {
        {42, "Anna Mål"},
        {7, "Bo Lucka", true, 50, 30},
        {9, "Cy Utan Effekt", false},
        {11, ""},  // seen, but no profile
    };
  }
  // Leaves both race.jsonl and the database in the folder, so a listing used as a baseline must be
  // taken after this call. The label given to the import is what the tests expect as the
  // recording's name.
  fs::path make_recording() {
    fs::path capture = dir_.write("race.jsonl", race_capture(42, kSeconds, riders()));
    fs::path database = dir_.path() / "recording.sqlite3";
    vantor::capture::prepare_collector(capture, database, "Kvällslopp");
    return database;
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    // A directory iterator has no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
};

TEST_F(FitExport, SummaryFollowsTheRidersStatesSecondBySecond) {
  const fs::path database = make_recording();
  for (const RaceRider& r : riders()) {
    SCOPED_TRACE(r.id);
    // One output per rider, since an export refuses a name that exists.
    const fs::path out = dir_.path() / ("rider-" + std::to_string(r.id) + ".fit");
    FitExportSummary s = export_rider_fit(database, r.id, out);
    auto e = race_expectation(r, kSeconds);
    EXPECT_EQ(s.records, e.records);
    EXPECT_EQ(s.first_unix_s, e.first_unix_s);
    EXPECT_EQ(s.last_unix_s, e.last_unix_s);
    EXPECT_DOUBLE_EQ(s.distance_m, e.distance_m);
    EXPECT_DOUBLE_EQ(s.timer_s, e.timer_s);
    EXPECT_EQ(s.gaps, e.gaps);
    EXPECT_EQ(s.recording_name, "Kvällslopp");
    ASSERT_EQ(s.average_power_w.has_value(), e.average_power_w.has_value());
    if (e.average_power_w) {
      EXPECT_DOUBLE_EQ(*s.average_power_w, *e.average_power_w);
    }
    // A whole file: header size field, and the CRC over everything is 0.
    std::string bytes = vantor::common::read_file(out);
    ASSERT_EQ(bytes.size(), s.file_bytes);
    EXPECT_EQ(fit::crc16(0, bytes.data(), bytes.size()), 0);
    std::uint32_t data_size = 0;
    // The size is put together from bytes 4 to 7, lowest first. The cast through unsigned char
    // matters where char is signed: a byte of 0x80 or more would otherwise spread ones into the
    // upper bits.
    for (int i = 0; i < 4; ++i) data_size |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
    // The 16 bytes beyond the data are the 14-byte header and the 2-byte CRC.
    EXPECT_EQ(data_size + 16u, bytes.size());
  }
}

TEST_F(FitExport, DefaultRiderIsTheTargetAndNamesComeFromProfiles) {
  const fs::path database = make_recording();
  FitExportSummary s = export_rider_fit(database, std::nullopt, dir_.path() / "target.fit");
  EXPECT_EQ(s.rider_id, 42);
  EXPECT_EQ(s.rider_name, "Anna Mål");
  FitExportSummary unnamed = export_rider_fit(database, 11, dir_.path() / "unnamed.fit");
  EXPECT_EQ(unnamed.rider_name, std::nullopt);
  // One record for each of the 120 seconds: a missing profile takes away the name but not the
  // states.
  EXPECT_EQ(unnamed.records, static_cast<std::uint64_t>(kSeconds));
}

TEST_F(FitExport, RidersListTargetFirstThenByName) {
  const fs::path database = make_recording();
  vantor::capture::RecordingRiders list = recording_riders(database);
  EXPECT_EQ(list.name, "Kvällslopp");
  EXPECT_EQ(list.target, 42);
  // Three of the four riders: 11 has neither a profile nor the role of target, so it is not listed
  // although it can be exported.
  ASSERT_EQ(list.riders.size(), 3u);
  EXPECT_EQ(list.riders[0].id, 42);
  EXPECT_TRUE(list.riders[0].target);
  EXPECT_EQ(list.riders[1].name, "Bo Lucka");
  EXPECT_EQ(list.riders[2].name, "Cy Utan Effekt");
  EXPECT_FALSE(list.riders[1].target);
}

TEST_F(FitExport, RefusalsLeaveNoFile) {
  const fs::path database = make_recording();
  const std::vector<std::string> before = folder_names();
  expect_error<vantor::common::ValidationError>([&] { export_rider_fit(database, 999, dir_.path() / "x.fit"); },
                                                "Rider 999 is not in the recording");
  // The whole listing is compared, so a leftover temporary file would fail the test as well as an
  // output.
  EXPECT_EQ(folder_names(), before);

  // An existing output is refused before anything is read, and kept as it was.
  dir_.write("exists.fit", "mine");
  // Written out by hand because the error code is checked here, not the message.
  try {
    export_rider_fit(database, 42, dir_.path() / "exists.fit");
    ADD_FAILURE() << "no error";
  } catch (const vantor::common::IoError& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  EXPECT_EQ(vantor::common::read_file(dir_.path() / "exists.fit"), "mine");
}

TEST_F(FitExport, ProfiledRiderWithoutStatesIsNamedSo) {
  std::string capture = race_capture(42, 5, {{42, "Anna Mål"}});
  // A profile for rider 5, who never rides.
  capture.insert(capture.find('\n') + 1,
                 R"({"kind":"profiles","profiles":[{"athleteId":5,"name":"Åskådare"}],"receivedAt":"2026-10-20T17:00:00.050Z","monotonicNs":"1000050000000"})"
                 "\n");
  fs::path source = dir_.write("race.jsonl", capture);
  fs::path database = dir_.path() / "recording.sqlite3";
  vantor::capture::prepare_collector(source, database, "Kort");
  expect_error<vantor::common::ValidationError>([&] { export_rider_fit(database, 5, dir_.path() / "x.fit"); },
                                                "Rider 5 has no states in the recording");
  EXPECT_FALSE(fs::exists(dir_.path() / "x.fit"));
}

TEST_F(FitExport, FailedWriteLeavesNothingBehind) {
  const fs::path database = make_recording();
  const std::vector<std::string> before = folder_names();
  // Fail each of the first writes in turn: the data file, the whole file's
  // header, its copy, its CRC.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // The 120 records fit in the sink's 64 KiB buffer, so the data file is written once, in
    // finish(). That makes the four writes of an export predictable; a longer race or a smaller
    // buffer would shift them.
    vantor::common::ScopedWriteFailure failure(n);
    EXPECT_THROW(export_rider_fit(database, 42, dir_.path() / "out.fit"), vantor::common::IoError);
    // Shows that the error came from the injected failure. As every round uses the same output
    // name, a file left by one round would also break the next.
    EXPECT_TRUE(failure.fired());
    EXPECT_EQ(folder_names(), before);
  }
  // And without a failure it goes through.
  export_rider_fit(database, 42, dir_.path() / "out.fit");
  EXPECT_TRUE(fs::exists(dir_.path() / "out.fit"));
}

TEST_F(FitExport, PackageFolderReadsItsRecording) {
  make_recording();
  // A folder holding recording.sqlite3 (as a package does) stands for it.
  FitExportSummary s = export_rider_fit(dir_.path(), 9, dir_.path() / "cy.fit");
  EXPECT_EQ(s.rider_id, 9);
  EXPECT_EQ(s.rider_name, "Cy Utan Effekt");
  EXPECT_FALSE(s.average_power_w.has_value());
}

}  // namespace
