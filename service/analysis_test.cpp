// The analysis of one uploaded package, called directly.
#include "service/analysis.h"

#include "capture/save.h"
#include "capture/test_captures.h"
#include "capture/zstd_stream.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"

#include <gtest/gtest.h>
#include <zstd.h>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using capture::testing::CaptureBuilder;
using capture::testing::TempDir;
using J = CaptureBuilder::json;

// The target (42) rides 12 minutes of world time with rider 7 beside it:
// power 100 W in the first five minutes, 200 W in the next five, 300 W in
// the last two; rider 7 is 30 m ahead, then 5 m behind.
std::string twelve_minutes() {
  CaptureBuilder b;
  b.start(42, 0.0);
  // Serves as the capture time of each state line and rises by one per line, so after the loop it
  // is 14 and the end record follows the last state.
  int line = 1;
  // Minutes 0 to 12 inclusive give 13 samples over 720 s.
  for (int minute = 0; minute <= 12; ++minute) {
    const int world = 1000 + minute * 60000;
    // The sample at minute 5 already has 200 W and the one at minute 10 has 300 W, so each change
    // falls on the first sample of a new stretch.
    const int power = minute < 5 ? 100 : minute < 10 ? 200 : 300;
    // 600 m per minute is 10 m/s, which agrees with the 36 km/h reported as speed.
    const double target_at = minute * 600.0;
    const double other_at = target_at + (minute < 10 ? 30.0 : -5.0);
    b.states(line++, J::array({J{{"athleteId", 42}, {"worldTime", world}, {"power", power}, {"speed", 36.0},
                                 {"eventDistance", target_at}},
                               J{{"athleteId", 7}, {"worldTime", world}, {"speed", 36.0},
                                 {"eventDistance", other_at}}}));
  }
  b.end(line, "duration_complete");
  return b.text();
}

// A stored package with the digest of its bytes, the pair analyse_package takes.
struct Saved {
  fs::path package;
  std::string sha256;
};

// `name` is used for both the capture file and the package folder, so packages with different
// names can share one TempDir.
Saved save(const TempDir& temp, const std::string& capture_text, const std::string& name = "pkg") {
  const fs::path capture = temp.write(name + ".jsonl", capture_text);
  capture::save_capture(capture, temp.path() / name, "Test");
  const fs::path package = temp.path() / name / capture::DEFAULT_PACKAGE_NAME;
  return {package, common::digest_file(package).sha256};
}

TEST(Analysis, SumsUpTheTargetPerFiveMinutes) {
  TempDir temp;
  Saved saved = save(temp, twelve_minutes());
  // The folder "out" does not exist yet; the analysis has to create it.
  RaceSummary s = analyse_package(saved.package, saved.sha256, temp.path() / "out" / "recording.sqlite3");
  EXPECT_EQ(s.field_size, 2u);
  EXPECT_EQ(s.target_id, 42);
  EXPECT_EQ(s.target_states, 13u);
  // Asserted and not merely expected, because reading an empty optional on the next line would be
  // undefined.
  ASSERT_TRUE(s.duration_s);
  EXPECT_DOUBLE_EQ(*s.duration_s, 720.0);
  ASSERT_TRUE(s.distance_m);
  EXPECT_DOUBLE_EQ(*s.distance_m, 7200.0);
  ASSERT_EQ(s.segments.size(), 3u);
  EXPECT_EQ(s.segments[0].index, 0);
  EXPECT_DOUBLE_EQ(*s.segments[0].average_power_w, 100.0);
  EXPECT_DOUBLE_EQ(*s.segments[1].average_power_w, 200.0);
  EXPECT_DOUBLE_EQ(*s.segments[2].average_power_w, 300.0);
  // Rider 7 is ahead at the end of the first two stretches, behind at the end.
  EXPECT_EQ(s.segments[0].standing.position, 2);
  // The second stretch ends with the sample at minute 9, where rider 7 is still 30 m ahead. At
  // minute 10 it is already behind, but that sample belongs to the third stretch.
  EXPECT_EQ(s.segments[1].standing.position, 2);
  EXPECT_EQ(s.segments[2].standing.position, 1);
  ASSERT_EQ(s.finish.behind.size(), 1u);
  EXPECT_DOUBLE_EQ(s.finish.behind[0].gap_m, -5.0);
  // The gap of -5 m at 10 m/s is -0.5 s; negative means behind the target.
  EXPECT_DOUBLE_EQ(*s.finish.behind[0].gap_s, -0.5);
  // The recording was written and left finished for the read-only access.
  EXPECT_TRUE(fs::exists(temp.path() / "out" / "recording.sqlite3"));
  // SQLite removes its write-ahead log when the last connection closes cleanly, so a file left
  // here would mean the recording was not closed properly.
  EXPECT_FALSE(fs::exists(temp.path() / "out" / "recording.sqlite3-wal"));

}

TEST(Analysis, RidersFarApartInTimeAreNotCompared) {
  TempDir temp;
  CaptureBuilder b;
  b.start(42, 0.0);
  b.states(1, J::array({J{{"athleteId", 7}, {"worldTime", 1000}, {"eventDistance", 500}}}));
  // One millisecond beyond the window. Rider 7 has the longer distance, 500 m against 100 m, so
  // comparing the two would put the target second.
  b.states(2, J::array({J{{"athleteId", 42}, {"worldTime", 1000 + kGapWindowMs + 1}, {"eventDistance", 100},
                          {"speed", 36.0}}}));
  b.end(3, "user_stop");
  Saved saved = save(temp, b.text());
  RaceSummary s = analyse_package(saved.package, saved.sha256, temp.path() / "recording.sqlite3");
  EXPECT_EQ(s.field_size, 2u);
  EXPECT_EQ(s.finish.position, 1);
  // The one rider compared is the target itself; rider 7 still counts in the field size.
  EXPECT_EQ(s.finish.compared, 1u);
  EXPECT_TRUE(s.finish.ahead.empty());
}

TEST(Analysis, WithoutDistancesThereIsNoStanding) {
  TempDir temp;
  Saved saved = save(temp, capture::testing::four_line_capture());
  RaceSummary s = analyse_package(saved.package, saved.sha256, temp.path() / "recording.sqlite3");
  EXPECT_EQ(s.field_size, 1u);
  EXPECT_DOUBLE_EQ(*s.average_power_w, 100.0);
  EXPECT_FALSE(s.average_speed_kph);
  // Without a distance the position is empty, not 1, even though the target is alone in the field.
  EXPECT_FALSE(s.finish.position);
  EXPECT_EQ(s.target_name, "Pilot Test");
}

TEST(Analysis, RefusesPackagesThatAreNotWhole) {
  TempDir temp;
  Saved saved = save(temp, capture::testing::four_line_capture());
  const std::string bytes = common::read_file(saved.package);

  // A frame without a content checksum proves nothing about its content.
  const std::string capture = capture::testing::four_line_capture();
  // The bound is the largest size the compressed data can take; the next line cuts the buffer to
  // what was written. ZSTD_compress adds no content checksum by default.
  std::string plain(ZSTD_compressBound(capture.size()), '\0');
  plain.resize(ZSTD_compress(plain.data(), plain.size(), capture.data(), capture.size(), 3));
  const fs::path unchecked = temp.write("unchecked.jsonl.zst", plain);

  // A checksummed zstd frame ends with a four-byte checksum, so six bytes remove that and part of
  // the data before it. The header stays intact, so the first check passes.
  std::string cut = bytes.substr(0, bytes.size() - 6);
  const fs::path truncated = temp.write("truncated.jsonl.zst", cut);

  // Except for "other digest", each digest is taken from the very bytes of its file, so the case
  // is refused for its own reason and not for a digest mismatch.
  struct Case {
    const char* what;
    fs::path package;
    std::string sha256;
    std::string message;
  } cases[] = {
      {"no checksum", unchecked, common::sha256_hex(plain), "Package is not a checksummed zstd frame"},
      {"not zstd", temp.write("text.jsonl.zst", capture), common::sha256_hex(capture),
       "Package is not a checksummed zstd frame"},
      {"other digest", saved.package, std::string(64, '0'), "Stored package differs from the upload"},
      {"truncated", truncated, common::sha256_hex(cut), "Src size is incorrect"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so a recording found afterwards can only come from that case.
    const fs::path out = temp.path() / ("out-" + std::to_string(n++)) / "recording.sqlite3";
    try {
      analyse_package(c.package, c.sha256, out);
      ADD_FAILURE() << "analysed";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // A refusal must leave no recording behind, even when it comes during decompression.
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(common::read_file(saved.package), bytes);
}

TEST(Analysis, HtmlEscapeReplacesEveryMarkupCharacter) {
  // The ampersand of an existing entity is escaped again, so "&amp;" becomes "&amp;amp;"; the
  // input is treated as plain text, never as ready markup.
  EXPECT_EQ(html_escape(R"(<b a="x" c='y'>&amp;</b>)"),
            "&lt;b a=&quot;x&quot; c=&#39;y&#39;&gt;&amp;amp;&lt;/b&gt;");
}

}  // namespace
}  // namespace vantor::service
