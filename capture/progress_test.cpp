/*
 * Checks the progress shares at three levels: whole saves, a lone benchmark() run, and the share
 * arithmetic itself. The save tests write a generated capture to a temporary directory, run
 * save_capture() on it and examine what its callbacks recorded. The arithmetic tests feed chosen
 * counts and shares straight in, so their expected results can be worked out by hand.
 */
#include "capture/progress.h"

#include "capture/compression.h"
#include "capture/save.h"
#include "capture/test_captures.h"
#include "common/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace fs = std::filesystem;

namespace vantor::capture {
namespace {

using testing::TempDir;

// A capture of about `megabytes` MiB: start, many target states with some
// riders beside the target, a profile, and a clean end.
std::string sized_capture(std::size_t megabytes, bool record_after_end = false) {
  std::string out =
      R"({"kind":"start","target":42,"format":"experimental-sauce-states-v1","receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"0"})"
      "\n"
      R"({"kind":"profiles","profiles":[{"athleteId":42,"name":"Pilot Test"}],"receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"1"})"
      "\n";
  // Shifting by 20 multiplies by 1048576, so 6 asks for 6291456 bytes. The loop adds whole lines
  // until that is reached, which makes the result slightly larger than asked.
  const std::size_t wanted = megabytes << 20;
  for (long long i = 1; out.size() < wanted; ++i) {
    std::string states;
    for (int rider = 42; rider < 46; ++rider) {
      if (!states.empty()) states += ',';
      // The values vary with the line and the rider, so the lines are not plain repeats. For i = 1
      // and rider 42 the world time is 1250 and the power 150 + 49 = 199; power stays within 150
      // to 349.
      states += R"({"athleteId":)" + std::to_string(rider) + R"(,"worldTime":)" + std::to_string(1000 + i * 250) +
                R"(,"power":)" + std::to_string(150 + (i * 7 + rider) % 200) +
                R"(,"speed":36.512345,"distance":)" + std::to_string(i * 3) + R"(,"heartrate":150,"cadence":90})";
    }
    out += R"({"kind":"states","source":"udp","playerStates":[)" + states +
           R"(],"receivedAt":"2026-10-20T00:00:01Z","monotonicNs":")" + std::to_string(i * 250000000LL) + "\"}\n";
  }
  out += R"({"kind":"end","reason":"user_stop","receivedAt":"2026-10-20T01:00:00Z","monotonicNs":"3600000000000"})"
         "\n";
  // The extra line is well-formed JSON, so only its place after the end record gives a reason to
  // refuse it.
  if (record_after_end) {
    out += R"({"kind":"states","source":"udp","playerStates":[],"receivedAt":"2026-10-20T01:00:01Z","monotonicNs":"3600000000001"})"
           "\n";
  }
  return out;
}

// What a save reported, in order: progress texts and shares.
struct Reports {
  // Texts and shares go into one list because their relative order is what shares_after() relies
  // on.
  std::vector<std::variant<std::string, double>> all;
  std::vector<double> shares() const {
    std::vector<double> out;
    for (const auto& r : all) {
      if (const double* s = std::get_if<double>(&r)) out.push_back(*s);
    }
    return out;
  }
  // The shares reported after the text `text` and before the next text.
  std::vector<double> shares_after(const std::string& text) const {
    std::vector<double> out;
    bool in = false;
    for (const auto& r : all) {
      // Each text switches collecting on or off, so the shares after the last text run to the end
      // of the list and include the final 1.0.
      if (const std::string* t = std::get_if<std::string>(&r)) {
        in = *t == text;
      } else if (in) {
        out.push_back(std::get<double>(r));
      }
    }
    return out;
  }
};

TEST(SaveShare, RisesThroughEveryStepToOneWhenThePackageIsComplete) {
  TempDir dir;
  // The capture must be large enough for each step to report several times, as the minimum counts
  // further down require.
  const fs::path source = dir.write("race.jsonl", sized_capture(12));
  const fs::path out = dir.path() / "pkg";
  Reports reports;
  bool manifest_when_one = false;
  save_capture(
      source, out, "Lopp", [&](const std::string& text) { reports.all.emplace_back(text); }, DEFAULT_PACKAGE_NAME,
      [&](double share) {
        reports.all.emplace_back(share);
        // The manifest is looked for inside the callback, at the moment 1.0 arrives. A check after
        // save_capture() returns would also pass if 1.0 had come too early.
        if (share == 1.0) manifest_when_one = fs::exists(out / "manifest.json");
      });

  const std::vector<double> shares = reports.shares();
  ASSERT_FALSE(shares.empty());
  EXPECT_EQ(std::get<double>(reports.all.front()), 0.0) << "0.0 comes before the first text";
  EXPECT_EQ(shares.back(), 1.0);
  EXPECT_TRUE(manifest_when_one) << "1.0 only once the package is complete";
  for (std::size_t i = 1; i < shares.size(); ++i) {
    EXPECT_GT(shares[i], shares[i - 1]) << "at report " << i;
    // The tolerance absorbs floating-point rounding. The jump to 1.0 skips the reporter's step
    // check and may start from 0.999, just one step below.
    EXPECT_GE(shares[i] - shares[i - 1], ShareReporter::kMinStep - 1e-12) << "at report " << i;
  }

  // Each step moves the share within its own range, in several steps.
  const double imported_from = SaveProgress::kInspectWeight;
  const double compressed_from = SaveProgress::kInspectWeight + SaveProgress::kImportWeight;
  const auto inspecting = reports.shares_after(PROGRESS_INSPECTING);
  const auto importing = reports.shares_after(PROGRESS_IMPORTING);
  const auto compressing = reports.shares_after(PROGRESS_COMPRESSING);
  ASSERT_FALSE(inspecting.empty());
  // The last rise of a step is dropped when it is smaller than kMinStep, so a step may end up to
  // 0.001 short of its boundary: 0.03 here, 0.65 for the import.
  EXPECT_NEAR(inspecting.back(), imported_from, ShareReporter::kMinStep);
  ASSERT_GE(importing.size(), 3u);
  EXPECT_GT(importing.front(), imported_from);
  EXPECT_NEAR(importing.back(), compressed_from, ShareReporter::kMinStep);
  ASSERT_GE(compressing.size(), 8u);
  EXPECT_GT(compressing.front(), compressed_from);
  // The last entry is the 1.0 from finished(), so the one before it is the highest working share,
  // which is capped at 0.999. The size check above keeps this index valid.
  EXPECT_LT(compressing[compressing.size() - 2], 1.0);
}

// A refused import also skips the compression shares, so the reports end at 0.65 at the latest.
TEST(SaveShare, StopsShortOfOneWhenTheSaveFails) {
  TempDir dir;
  const fs::path source = dir.write("race.jsonl", sized_capture(6, /*record_after_end=*/true));
  std::vector<double> shares;
  try {
    save_capture(source, dir.path() / "pkg", "Lopp", {}, DEFAULT_PACKAGE_NAME,
                 [&](double share) { shares.push_back(share); });
    FAIL() << "the import must refuse a record after the end";
  } catch (const common::ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "Data after collector end record");
  }
  ASSERT_FALSE(shares.empty());
  EXPECT_LT(shares.back(), 1.0);
  // Reaching 0.03 shows that the inspection got through the whole capture and that the failure
  // came later.
  EXPECT_GE(shares.back(), SaveProgress::kInspectWeight);
}

TEST(SaveShare, NoShareCallbackChangesNothing) {
  TempDir dir;
  const fs::path source = dir.write("race.jsonl", testing::four_line_capture());
  std::vector<std::string> texts;
  auto manifest = save_capture(source, dir.path() / "pkg", "Lopp", [&](const std::string& t) { texts.push_back(t); });
  // Comparing the whole list also rules out repeated or additional texts.
  EXPECT_EQ(texts, (std::vector<std::string>{PROGRESS_INSPECTING, PROGRESS_IMPORTING, PROGRESS_COMPRESSING}));
  EXPECT_EQ(manifest["compression"]["verified"], true);
}

TEST(CompressionShare, PassesFollowOneAnotherAndEndAtOne) {
  struct Case {
    CompressionPass pass;
    std::uint64_t done, total;
    double low, high;
  };
  // The bounds are loose where a pass is under way, leaving room to adjust the weights: kCompress
  // at 50 of 100 gives 0.45, kRestore at 0 gives 0.83. The 1.0 cases are exact, so the four
  // weights must not add up to less than 1.0 in double arithmetic.
  const Case cases[] = {
      {CompressionPass::kDigestBefore, 0, 100, 0.0, 0.0},
      {CompressionPass::kDigestBefore, 100, 100, 0.05, 0.1},
      {CompressionPass::kCompress, 0, 100, 0.05, 0.1},
      {CompressionPass::kCompress, 50, 100, 0.3, 0.6},
      {CompressionPass::kRestore, 0, 100, 0.8, 0.9},
      {CompressionPass::kDigestAfter, 100, 100, 1.0, 1.0},
      {CompressionPass::kDigestAfter, 250, 100, 1.0, 1.0},  // a capture that grew: never past 1.0
      {CompressionPass::kCompress, 0, 0, 0.8, 0.85},        // empty capture: the pass is done
  };
  for (const Case& c : cases) {
    const double share = compression_share(c.pass, c.done, c.total);
    EXPECT_GE(share, c.low) << static_cast<int>(c.pass) << " " << c.done << "/" << c.total;
    EXPECT_LE(share, c.high) << static_cast<int>(c.pass) << " " << c.done << "/" << c.total;
  }
  // Exact equality holds because both sides add the same weights in the same order: a full pass
  // contributes its weight times 1.0, and the next pass at 0 bytes adds nothing.
  EXPECT_EQ(compression_share(CompressionPass::kDigestBefore, 100, 100),
            compression_share(CompressionPass::kCompress, 0, 100));
  EXPECT_EQ(compression_share(CompressionPass::kRestore, 100, 100),
            compression_share(CompressionPass::kDigestAfter, 0, 100));
}

TEST(CompressionShare, BenchmarkReportsEveryPassInOrder) {
  TempDir dir;
  const fs::path source = dir.write("race.jsonl", sized_capture(5));
  const std::uint64_t size = fs::file_size(source);
  std::vector<std::pair<CompressionPass, std::uint64_t>> seen;
  // No digests are supplied here, unlike in save_capture(), and all four passes are expected to
  // report.
  BenchmarkOptions options;
  options.progress = [&](CompressionPass pass, std::uint64_t bytes) { seen.emplace_back(pass, bytes); };
  benchmark(source, dir.path() / "c.zst", true, options);

  ASSERT_FALSE(seen.empty());
  std::vector<CompressionPass> order;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Only neighbouring equal passes are merged, so a pass that came back later would appear twice
    // in `order` and fail the final comparison. The else branch is reached only from the second
    // entry on, so seen[i - 1] exists.
    if (order.empty() || order.back() != seen[i].first) {
      order.push_back(seen[i].first);
    } else {
      EXPECT_GT(seen[i].second, seen[i - 1].second);
    }
    // Picks the last entry of each pass. The end-of-list test comes first so that seen[i + 1] is
    // never read past the end.
    if (i + 1 == seen.size() || seen[i + 1].first != seen[i].first) {
      EXPECT_EQ(seen[i].second, size) << "pass " << static_cast<int>(seen[i].first) << " ends at the capture's size";
    }
  }
  EXPECT_EQ(order, (std::vector<CompressionPass>{CompressionPass::kDigestBefore, CompressionPass::kCompress,
                                                 CompressionPass::kRestore, CompressionPass::kDigestAfter}));
}

TEST(ShareReporter, ReportsOnlyRisesOfAtLeastOneStepAndAlwaysTheEnd) {
  std::vector<double> got;
  ShareReporter reporter([&](double s) { got.push_back(s); });
  // After 0.2, the value 0.2005 rises by only 0.0005 and is dropped, while 0.2011 rises by 0.0011
  // and passes. The step from 0.9995 to 1.0 is also too small but passes as the end. 1.7 is
  // clamped to a repeated 1.0 and -3.0 to 0.0, so neither is reported.
  for (double s : {0.0, 0.0, 0.0004, 0.2, 0.1, 0.2005, 0.2011, 0.9995, 1.0, 1.0, 1.7, -3.0}) reporter.report(s);
  EXPECT_EQ(got, (std::vector<double>{0.0, 0.2, 0.2011, 0.9995, 1.0}));
  EXPECT_EQ(reporter.last(), 1.0);
}

}  // namespace
}  // namespace vantor::capture
