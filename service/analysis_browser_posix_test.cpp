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

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// Sets an environment variable for one scope and then puts back what was there. The environment
// belongs to the whole process, and child processes started in the scope inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left as an empty string, which a
    // program can tell apart.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The element `tag` with id `id` in `html`, up to its closing tag.
std::string element(const std::string& html, const std::string& tag, const std::string& id) {
  // The id has to be the first attribute after the tag name. An element that is not found gives
  // "", in which path_points counts 0 and find gives npos, so a missing chart fails its
  // expectation.
  const auto begin = html.find("<" + tag + " id=\"" + id + "\"");
  if (begin == std::string::npos) return "";
  const auto end = html.find("</" + tag + ">", begin);
  return html.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Coordinates in the d attribute of the first path with class `css`.
std::size_t path_points(const std::string& svg, const std::string& css) {
  std::smatch m;
  // The class must equal `css` exactly and stand before d. The space in front of "d=" keeps an id
  // attribute from matching.
  if (!std::regex_search(svg, m, std::regex("<path class=\"" + css + "\"[^>]* d=\"([^\"]*)\""))) return 0;
  const std::string d = m[1];
  std::size_t numbers = 0;
  const std::regex number("-?[0-9.]+");
  // Counts each number and halves the total: "M0,10 L5,12.5" holds four numbers, so two points.
  // The iterator refers to `d` and `number` without copying them, which is why both are named
  // variables.
  for (std::sregex_iterator it(d.begin(), d.end(), number), end; it != end; ++it) ++numbers;
  return numbers / 2;
}

// A race of `riders` riders over `seconds` seconds in the engine's
// simulation (fixed seed), saved into `dir`/pkg and analysed into
// `dir`/analysis; returns the package's summary.
RaceSummary simulated_race(const fs::path& dir, int riders, int seconds) {
  const fs::path capture = dir / "race.jsonl";
  {
    ScopedEnv engine("VANTOR_ENGINE", "simulate");
    ScopedEnv user("VANTOR_MONITOR_USERNAME", "ghost@example.com");
    ScopedEnv password("VANTOR_MONITOR_PASSWORD", "secret");
    ScopedEnv scale("VANTOR_SIM_TIME_SCALE", "max");
    ScopedEnv seed("VANTOR_SIM_SEED", "8");
    ScopedEnv field("VANTOR_SIM_RIDERS", std::to_string(riders).c_str());
    ScopedEnv pen("VANTOR_SIM_PEN_DELAY", "5");
    const auto run = tools::testing::run_tool(
        VANTOR_NODE,
        {std::string(VANTOR_ENGINE_DIR) + "/record.mjs", "--target", "42", "--seconds", std::to_string(seconds), "--out",
         capture.string()},
        dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  capture::save_capture(capture, dir / "pkg", "Simulerat lopp");
  const fs::path package = dir / "pkg" / capture::DEFAULT_PACKAGE_NAME;
  return analyse_package(package, common::digest_file(package).sha256, dir / "rec.sqlite3");
}

// Chromium, headless, with its own profile in `dir`, on `file`.
tools::testing::ToolRun chromium(const fs::path& dir, std::vector<std::string> extra, const fs::path& file) {
  std::vector<std::string> args = {"--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--user-data-dir=" + (dir / "chromium-profile").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("file://" + file.string());
  return tools::testing::run_tool(VANTOR_CHROMIUM, args, dir);
}

// What the browser laid out of `page` in a frame `width` wide: a copy of
// the page with a probe that reports the viewport's width against the
// page's, and every drawn line or point of a shown chart that lies outside
// its plot area. The copy is shown in a frame of the screen's width (a
// browser window has a least width of its own) and posts its report to the
// frame's page, which writes it out.
OrderedJson probe_layout(const fs::path& dir, const std::string& page, const std::string& name, int width, int height) {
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
  const fs::path probe_file = dir / (name + "-probe.html");
  if (!fs::exists(probe_file)) {
    std::string probed = page;
    probed.insert(probed.rfind("</body>"), probe_script);
    common::write_new_file(probe_file, probed);
  }
  const fs::path frame_file = dir / ("frame-" + name + "-" + std::to_string(width) + ".html");
  fs::remove(frame_file);
  common::write_new_file(
      frame_file, "<!DOCTYPE html><html><body style=\"margin:0\"><iframe src=\"" + probe_file.filename().string() +
                      "\" style=\"width:" + std::to_string(width) + "px;height:" + std::to_string(height) +
                      "px;border:0\"></iframe><script>addEventListener('message', e => document.body.insertAdjacentHTML("
                      "'beforeend', '<pre id=\"pro' + 'be\">' + e.data + '</pre>'));</script></body></html>");
  const std::string size = "--window-size=" + std::to_string(width) + "," + std::to_string(height);
  const auto probed = chromium(dir, {"--dump-dom", "--virtual-time-budget=10000", size}, frame_file);
  EXPECT_EQ(probed.status, 0) << probed.err;
  std::smatch m;
  if (!std::regex_search(probed.out, m, std::regex("<pre id=\"probe\">([^<]*)</pre>"))) {
    ADD_FAILURE() << probed.out.substr(0, 400);
    return OrderedJson::object();
  }
  return OrderedJson::parse(std::string(m[1]));
}

TEST(AnalysisBrowser, ASimulatedRaceIsAnalysedAndItsPageDrawsEveryChart) {
  const fs::path dir = fs::path(VANTOR_BUILD_DIR) / "analysis-browser";
  fs::remove_all(dir);
  fs::create_directories(dir);

  // Five minutes of a 30-rider race in the engine's simulation, fixed seed.
  const RaceSummary summary = simulated_race(dir, 30, 300);
  const fs::path package = dir / "pkg" / capture::DEFAULT_PACKAGE_NAME;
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

  struct Width {
    const char* name;
    int width;
    int height;
  };
  for (const Width w : {Width{"phone", 390, 9000}, Width{"desktop", 1280, 6400}}) {
    SCOPED_TRACE(w.name);
    const std::string size = "--window-size=" + std::to_string(w.width) + "," + std::to_string(w.height);
    const OrderedJson probe = probe_layout(dir, page, "race", w.width, w.height);
    std::cout << w.name << ": " << probe.dump() << '\n';
    EXPECT_EQ(probe["viewport"], w.width);
    EXPECT_LE(probe["page"].get<int>(), w.width);  // nothing wider than the screen
    EXPECT_GE(probe["charts"].get<int>(), 5);
    EXPECT_GT(probe["lines"].get<int>(), 30);
    EXPECT_TRUE(probe["outside"].empty()) << probe["outside"].dump();

    const fs::path screenshot = dir / (std::string("analysis-page-") + w.name + ".png");
    const auto shot = chromium(dir, {"--screenshot=" + screenshot.string(), size}, page_file);
    ASSERT_EQ(shot.status, 0) << shot.err;
    ASSERT_TRUE(fs::exists(screenshot));
    EXPECT_GT(fs::file_size(screenshot), 50'000u);
    std::cout << "Screenshot: " << screenshot.string() << '\n';
  }
  {
    // A rival's page, at phone width.
    const std::int64_t rival = data.finishes.front().value("rider_id", std::int64_t{0});
    const fs::path screenshot = dir / "analysis-rider-phone.png";
    const auto shot = chromium(dir, {"--screenshot=" + screenshot.string(), "--window-size=390,3000"},
                               dir / "riders" / (std::to_string(rival) + ".html"));
    ASSERT_EQ(shot.status, 0) << shot.err;
    std::cout << "Screenshot: " << screenshot.string() << '\n';
  }

  // Every chart as the browser holds it, each drawn with data.
  const auto dom = chromium(dir, {"--dump-dom"}, page_file);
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

// Fifteen minutes of a 150-rider race spreads the field over kilometres:
// the race chart reaches the target, its group and the riders near it,
// says how many riders lie outside it, draws nothing beyond its plot, and
// the tables keep every rider. Screenshots of the page and of the chart
// alone are kept in the build folder.
TEST(AnalysisBrowser, ALargeFieldsRaceChartIsTheTargetsAndSaysWhoIsOutside) {
  const fs::path dir = fs::path(VANTOR_BUILD_DIR) / "analysis-browser-150";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const RaceSummary summary = simulated_race(dir, 150, 900);
  recording::analysis::analyse_recording(dir / "rec.sqlite3", dir / "analysis", recording::analysis::AnalysisConfig());
  // The capture and its recordings are large (about 250 MB); the package
  // file, the store and the pages stay.
  fs::remove(dir / "race.jsonl");
  fs::remove(dir / "rec.sqlite3");
  fs::remove(dir / "pkg" / "recording.sqlite3");

  const PageData data = load_page_data(dir / "analysis");
  ASSERT_EQ(data.participants.size(), 150u);
  ASSERT_TRUE(data.target_id);
  float field_max = 0, target_max = 0;
  for (const auto& [id, series] : data.series) {
    for (float v : series.behind_leader_m) {
      if (std::isnan(v)) continue;
      field_max = std::max(field_max, v);
      if (id == *data.target_id) target_max = std::max(target_max, v);
    }
  }
  // The field reaches further than the target's reach: the chart is cut there.
  const double depth = story_depth_m(data.series, data.target_id, data.group_snapshots);
  std::cout << "Field reaches " << field_max << " m behind the leader, the target " << target_max
            << " m; the chart " << depth << " m\n";
  ASSERT_GT(field_max, depth);
  EXPECT_GE(depth, target_max + kStoryNearM - 0.5);
  const RidersOutside outside = riders_outside(data.series, data.target_id, depth);
  EXPECT_GT(outside.partly, 0u);

  const std::string page = render_analysis_page(
      data, PackageFacts{summary.package_sha256, summary.package_bytes, summary.capture_sha256, summary.capture_bytes,
                         OrderedJson()});
  const fs::path page_file = dir / "race.html";
  common::write_new_file(page_file, page);
  EXPECT_NE(page.find("id=\"story-range\">Diagrammet når ned till "), std::string::npos);
  EXPECT_NE(element(page, "svg", "chart-story").find(" ligger utanför</text>"), std::string::npos);
  const std::string finish = element(page, "table", "finish");
  std::size_t rows = 0;
  for (auto at = finish.find("<tr"); at != std::string::npos; at = finish.find("<tr", at + 1)) ++rows;
  EXPECT_EQ(rows, 151u);  // the heading and every rider, the ones outside the chart too

  // The chart alone, as a racer sees it first.
  const std::string head = page.substr(0, page.find("<body>") + 6);
  const auto chart_begin = page.find("<svg id=\"chart-story\"");
  const auto chart_end = page.find("<p class=\"muted\">Alla ", chart_begin);
  ASSERT_NE(chart_begin, std::string::npos);
  common::write_new_file(dir / "story.html",
                         head + page.substr(chart_begin, chart_end - chart_begin) + "</body>\n</html>\n");

  for (const auto& [name, width, height] : {std::tuple{"phone", 390, 9000}, std::tuple{"desktop", 1280, 6400}}) {
    SCOPED_TRACE(name);
    const OrderedJson probe = probe_layout(dir, page, "race", width, height);
    std::cout << name << ": " << probe.dump() << '\n';
    EXPECT_EQ(probe["viewport"], width);
    EXPECT_LE(probe["page"].get<int>(), width);
    EXPECT_GT(probe["lines"].get<int>(), 100);
    EXPECT_TRUE(probe["outside"].empty()) << probe["outside"].dump();
    const fs::path screenshot = dir / (std::string("analysis-page-150-") + name + ".png");
    const std::string size = "--window-size=" + std::to_string(width) + "," + std::to_string(height);
    ASSERT_EQ(chromium(dir, {"--screenshot=" + screenshot.string(), size}, page_file).status, 0);
    std::cout << "Screenshot: " << screenshot.string() << '\n';
  }
  const fs::path story = dir / "analysis-story-150.png";
  ASSERT_EQ(chromium(dir, {"--screenshot=" + story.string(), "--window-size=1100,560"}, dir / "story.html").status, 0);
  EXPECT_GT(fs::file_size(story), 50'000u);
  std::cout << "Screenshot: " << story.string() << '\n';
}

}  // namespace
}  // namespace vantor::service
