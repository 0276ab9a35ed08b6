#include "capture/quality_text.h"
#include "capture/inspect.h"
#include "capture/test_captures.h"

#include <gtest/gtest.h>

namespace vantor::capture {
namespace {

using nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// Every concern: the text stored in reports and manifests, and the Swedish.
TEST(QualityText, EveryConcernHasItsReportTextAndItsSwedish) {
  struct Case {
    Concern concern;
    const char* report;
    const char* swedish;
  };
  const Case cases[] = {
      {Concern::UncleanEnd, "Capture did not finish or stop cleanly.", "Inspelningen avslutades inte korrekt."},
      {Concern::MalformedLines, "Malformed/incomplete lines were found.", "Trasiga eller ofullständiga rader."},
      {Concern::NoTarget, "No target observations.", "Målåkaren syntes aldrig."},
      {Concern::TargetGap, "Target had a gap over 10 seconds in arrivals or advancing updates.",
       "Målåkaren saknades i över 10 s."},
      {Concern::ConnectionAttempts, "Multiple connection attempts occurred.", "Flera anslutningsförsök."},
      {Concern::LateTarget, "Target observations began more than 30 seconds after capture setup.",
       "Målåkaren syntes först efter över 30 s."},
      {Concern::LiveHealthWarnings, "Live health checks recorded warnings or a stop condition.",
       "Insamlaren varnade under inspelningen."},
      {Concern::DecodeErrors, "Decode errors or account conflicts occurred.", "Avkodningsfel eller kontokonflikt."},
  };
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(CONCERN_COUNT));
  for (int i = 0; i < CONCERN_COUNT; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<int>(c.concern), i);
    EXPECT_STREQ(concern_report_text(c.concern), c.report) << i;
    EXPECT_STREQ(concern_swedish_text(c.concern), c.swedish) << i;
    EXPECT_EQ(concern_text(c.report), c.swedish) << i;
    EXPECT_EQ(quality_verdict(ordered_json{{"concerns", ordered_json::array({c.report})}}).lines, Lines{std::string("⚠ ") + c.swedish});
  }
  // A text of no known concern stays as it is.
  EXPECT_EQ(concern_text("Something new."), "Something new.");
  EXPECT_EQ(concern_text(""), "");
}

TEST(QualityText, TheVerdictOfAReport) {
  struct Case {
    const char* name;
    ordered_json report;
    bool clean;
    Lines lines;
  };
  const Case cases[] = {
      {"no concerns", {{"concerns", ordered_json::array()}}, true, {"Inga anmärkningar."}},
      {"no list", {{"durationSeconds", 3}}, true, {"Inga anmärkningar."}},
      {"not a list", {{"concerns", "x"}}, true, {"Inga anmärkningar."}},
      {"not a report", ordered_json(), true, {"Inga anmärkningar."}},
      {"in the report's order",
       {{"concerns", ordered_json::array({"Multiple connection attempts occurred.", "Capture did not finish or stop cleanly."})}},
       false,
       {"⚠ Flera anslutningsförsök.", "⚠ Inspelningen avslutades inte korrekt."}},
      {"unknown texts kept, plain", {{"concerns", ordered_json::array({"<b>New</b>", 7})}}, false, {"⚠ <b>New</b>", "⚠ 7"}},
  };
  for (const Case& c : cases) {
    const QualityVerdict v = quality_verdict(c.report);
    EXPECT_EQ(v.clean, c.clean) << c.name;
    EXPECT_EQ(v.lines, c.lines) << c.name;
  }
}

// The inspection raises its concerns in the words the verdict knows.
TEST(QualityText, AnInspectedCaptureIsWordedInSwedish) {
  testing::TempDir dir;
  const ordered_json report = inspect_capture(
      dir.write("capture.jsonl", testing::CaptureBuilder().start().target_at(1, 1000).target_at(40, 2000).text()));
  const QualityVerdict v = quality_verdict(report);
  EXPECT_FALSE(v.clean);
  EXPECT_EQ(report["assessment"], "review_needed");
  EXPECT_EQ(v.lines, (Lines{"⚠ Inspelningen avslutades inte korrekt.", "⚠ Målåkaren saknades i över 10 s."}));

  const ordered_json clean = inspect_capture(dir.write("clean.jsonl", testing::four_line_capture()));
  EXPECT_EQ(clean["assessment"], "no_flagged_capture_problems");
  EXPECT_TRUE(quality_verdict(clean).clean);
  EXPECT_EQ(quality_verdict(clean).lines, Lines{"Inga anmärkningar."});
}

}  // namespace
}  // namespace vantor::capture
