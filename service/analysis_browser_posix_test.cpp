// A simulated race from the collector engine, saved, analysed through the
// result store, summarised, and its page opened in a real browser
// (Chromium, headless) at phone and at desktop width: the screenshots are
// kept in the build folder, the browser's own document shows every chart
// drawn with data, and a probe run in a copy of the page measures what the
// browser laid out (the page itself holds no script).
#include "capture/save.h"
#include "common/files.h"
#include "common/sha256.h"
#include "recording/analysis_store.h"
#include "recording/race_analysis.h"
#include "service/analysis.h"
#include "service/analysis_page.h"
#include "tools/tool_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The element `tag` with id `id` in `html`, up to its closing tag.
std::string element(const std::string& html, const std::string& tag, const std::string& id) {
  const auto begin = html.find("<" + tag + " id=\"" + id + "\"");
  if (begin == std::string::npos) return "";
  const auto end = html.find("</" + tag + ">", begin);
  return html.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Coordinates in the d attribute of the first path with class `css`.
std::size_t path_points(const std::string& svg, const std::string& css) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex("<path class=\"" + css + "\"[^>]* d=\"([^\"]*)\""))) return 0;
  const std::string d = m[1];
  std::size_t numbers = 0;
  const std::regex number("-?[0-9.]+");
  for (std::sregex_iterator it(d.begin(), d.end(), number), end; it != end; ++it) ++numbers;
  return numbers / 2;
}

TEST(AnalysisBrowser, ASimulatedRaceIsAnalysedAndItsPageDrawsEveryChart) {
  const fs::path dir = fs::path(VANTOR_BUILD_DIR) / "analysis-browser";
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Five minutes of a 30-rider race in the engine's simulation, fixed seed.
  const fs::path capture = dir / "race.jsonl";
  {
    ScopedEnv engine("VANTOR_ENGINE", "simulate");
    ScopedEnv user("VANTOR_MONITOR_USERNAME", "ghost@example.com");
    ScopedEnv password("VANTOR_MONITOR_PASSWORD", "secret");
    ScopedEnv scale("VANTOR_SIM_TIME_SCALE", "max");
    ScopedEnv seed("VANTOR_SIM_SEED", "8");
    ScopedEnv riders("VANTOR_SIM_RIDERS", "30");
    ScopedEnv pen("VANTOR_SIM_PEN_DELAY", "5");
    const auto run = tools::testing::run_tool(
        VANTOR_NODE,
        {std::string(VANTOR_ENGINE_DIR) + "/record.mjs", "--target", "42", "--seconds", "300", "--out",
         capture.string()},
        dir);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  capture::save_capture(capture, dir / "pkg", "Simulerat lopp");
  const fs::path package = dir / "pkg" / capture::DEFAULT_PACKAGE_NAME;
  const RaceSummary summary = analyse_package(package, common::digest_file(package).sha256, dir / "rec.sqlite3");
  const auto outcome = recording::analysis::analyse_recording(dir / "rec.sqlite3", dir / "analysis",
                                                              recording::analysis::AnalysisConfig());

  // The store's own summary.
  const OrderedJson inspected = recording::analysis::inspect_analysis(dir / "analysis");
  EXPECT_EQ(inspected["run"]["status"], "complete");
  EXPECT_EQ(inspected["run"]["analysis_id"], outcome.analysis_id);
  EXPECT_EQ(inspected["counts"]["participants"], 30);
  EXPECT_GE(inspected["counts"]["trajectories"].get<int>(), 30 * 5);
  EXPECT_GT(inspected["counts"]["events"].get<int>(), 0);
  std::set<std::string> windows;
  for (const OrderedJson& w : inspected["race_windows"]) windows.insert(w["type"]);
  EXPECT_EQ(windows, (std::set<std::string>{"recording", "pen", "race"}));
  // The same analysis again gives the same identity and content.
  const auto again = recording::analysis::analyse_recording(dir / "rec.sqlite3", dir / "analysis-again",
                                                            recording::analysis::AnalysisConfig());
  EXPECT_EQ(again.analysis_id, outcome.analysis_id);
  EXPECT_EQ(again.content_fingerprint, outcome.content_fingerprint);

  const PageData data = load_page_data(dir / "analysis");
  const fs::path package_dir = dir / "pkg";
  const std::string page = render_analysis_page(
      data, PackageFacts{summary.package_sha256, summary.package_bytes, summary.capture_sha256, summary.capture_bytes,
                         inspect_package(package)});
  const fs::path page_file = dir / "race.html";
  common::write_new_file(page_file, page);
  write_rider_pages(data, dir / "riders");

  // The placement the store gives the target, as the top card must show it.
  std::string placement;
  for (const auto& [id, p] : data.participants) {
    if (p.value("is_target", false)) placement = placement_text(p["placement"]);
  }
  ASSERT_FALSE(placement.empty());
  // The analysis's own checks hold on the simulated race, the finish order's
  // against the trajectories included.
  for (const auto& c : data.validation) EXPECT_NE(c.value("outcome", ""), "failed") << c.dump();

  // A copy of the page with a probe that reports what the browser laid out:
  // the viewport's width against the page's, and every drawn line or point
  // of a shown chart that lies outside its plot area. The copy is shown in
  // a frame of the screen's width (a browser window has a least width of
  // its own) and posts its report to the frame's page, which writes it out.
  const std::string probe_script = R"(<script>
const out = {viewport: window.innerWidth, page: document.documentElement.scrollWidth, charts: 0, lines: 0, outside: []};
for (const svg of document.querySelectorAll('svg.chart')) {
  if (getComputedStyle(svg).display === 'none') continue;
  out.charts++;
  const plot = svg.querySelector('rect.plot').getBBox();
  for (const p of svg.querySelectorAll('path[data-points], circle')) {
    const b = p.getBBox();
    out.lines++;
    if (b.x < plot.x - 0.6 || b.y < plot.y - 0.6 || b.x + b.width > plot.x + plot.width + 0.6 ||
        b.y + b.height > plot.y + plot.height + 0.6) out.outside.push(svg.id + ' ' + p.getAttribute('class'));
  }
}
parent.postMessage(JSON.stringify(out), '*');
</script>)";
  const fs::path probe_file = dir / "race-probe.html";
  {
    std::string probed = page;
    probed.insert(probed.rfind("</body>"), probe_script);
    common::write_new_file(probe_file, probed);
  }

  const fs::path profile = dir / "chromium-profile";
  const std::vector<std::string> flags = {"--headless",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--disable-quic",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--hide-scrollbars",
                                          "--user-data-dir=" + profile.string()};
  auto with = [&](std::vector<std::string> extra, const fs::path& file) {
    std::vector<std::string> args = flags;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("file://" + file.string());
    return args;
  };

  struct Width {
    const char* name;
    int width;
    int height;
  };
  for (const Width w : {Width{"phone", 390, 9000}, Width{"desktop", 1280, 6400}}) {
    SCOPED_TRACE(w.name);
    const std::string size = "--window-size=" + std::to_string(w.width) + "," + std::to_string(w.height);
    const fs::path frame_file = dir / (std::string("frame-") + w.name + ".html");
    fs::remove(frame_file);
    common::write_new_file(
        frame_file, "<!DOCTYPE html><html><body style=\"margin:0\"><iframe src=\"race-probe.html\" style=\"width:" +
                        std::to_string(w.width) + "px;height:" + std::to_string(w.height) +
                        "px;border:0\"></iframe><script>addEventListener('message', e => document.body.insertAdjacentHTML("
                        "'beforeend', '<pre id=\"pro' + 'be\">' + e.data + '</pre>'));</script></body></html>");
    const auto probed = tools::testing::run_tool(
        VANTOR_CHROMIUM, with({"--dump-dom", "--virtual-time-budget=10000", size}, frame_file), dir);
    ASSERT_EQ(probed.status, 0) << probed.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(probed.out, m, std::regex("<pre id=\"probe\">([^<]*)</pre>"))) << probed.out.substr(0, 400);
    const OrderedJson probe = OrderedJson::parse(std::string(m[1]));
    std::cout << w.name << ": " << probe.dump() << '\n';
    EXPECT_EQ(probe["viewport"], w.width);
    EXPECT_LE(probe["page"].get<int>(), w.width);  // nothing wider than the screen
    EXPECT_GE(probe["charts"].get<int>(), 5);
    EXPECT_GT(probe["lines"].get<int>(), 30);
    EXPECT_TRUE(probe["outside"].empty()) << probe["outside"].dump();

    const fs::path screenshot = dir / (std::string("analysis-page-") + w.name + ".png");
    const auto shot =
        tools::testing::run_tool(VANTOR_CHROMIUM, with({"--screenshot=" + screenshot.string(), size}, page_file), dir);
    ASSERT_EQ(shot.status, 0) << shot.err;
    ASSERT_TRUE(fs::exists(screenshot));
    EXPECT_GT(fs::file_size(screenshot), 50'000u);
    std::cout << "Screenshot: " << screenshot.string() << '\n';
  }
  {
    // A rival's page, at phone width.
    const std::int64_t rival = data.finishes.front().value("rider_id", std::int64_t{0});
    const fs::path screenshot = dir / "analysis-rider-phone.png";
    const auto shot = tools::testing::run_tool(
        VANTOR_CHROMIUM,
        with({"--screenshot=" + screenshot.string(), "--window-size=390,3000"},
             dir / "riders" / (std::to_string(rival) + ".html")),
        dir);
    ASSERT_EQ(shot.status, 0) << shot.err;
    std::cout << "Screenshot: " << screenshot.string() << '\n';
  }

  // Every chart as the browser holds it, each drawn with data.
  const auto dom = tools::testing::run_tool(VANTOR_CHROMIUM, with({"--dump-dom"}, page_file), dir);
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& html = dom.out;
  EXPECT_NE(html.find("id=\"placement\">" + placement + "<"), std::string::npos) << placement;
  const std::string story = element(html, "svg", "chart-story");
  EXPECT_GT(path_points(story, "target"), 200u);
  EXPECT_NE(story.find("<path class=\"rider\""), std::string::npos);
  EXPECT_NE(story.find("class=\"group own\""), std::string::npos);
  EXPECT_GT(path_points(element(html, "svg", "chart-power"), "speed"), 200u);
  EXPECT_GT(path_points(element(html, "svg", "chart-power"), "power"), 200u);
  EXPECT_GE(path_points(element(html, "svg", "chart-curve"), "median"), 5u);
  EXPECT_GE(path_points(element(html, "svg", "chart-curve"), "target"), 5u);
  EXPECT_GT(path_points(element(html, "svg", "chart-gaps"), "ahead"), 100u);
  EXPECT_GT(path_points(element(html, "svg", "chart-gaps"), "behind"), 100u);
  EXPECT_NE(element(html, "svg", "strip-quality").find("<rect class=\"plot\""), std::string::npos);
  const std::string finish = element(html, "table", "finish");
  std::size_t rows = 0;
  for (auto at = finish.find("<tr"); at != std::string::npos; at = finish.find("<tr", at + 1)) ++rows;
  EXPECT_EQ(rows, 31u);  // the heading and the 30 riders
  EXPECT_NE(finish.find("class=\"target\""), std::string::npos);
  // The window's and the manifest's verdict.
  const OrderedJson manifest = OrderedJson::parse(common::read_file(package_dir / "manifest.json"));
  const bool clean = manifest["qualityAssessment"] == "no_flagged_capture_problems";
  EXPECT_EQ(html.find("<p>Inga anmärkningar.</p>") != std::string::npos, clean);
}

}  // namespace
}  // namespace vantor::service
