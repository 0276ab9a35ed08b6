// The analysis page drawn from a store.
#include "service/analysis_page.h"

#include "capture/save.h"
#include "capture/test_captures.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "recording/analysis_store.h"
#include "recording/race_analysis.h"
#include "service/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <regex>
#include <sstream>

namespace vantor::service {
namespace {

namespace fs = std::filesystem;
using capture::testing::CaptureBuilder;
using capture::testing::TempDir;
using J = CaptureBuilder::json;

// Ten minutes, three riders: the target (42) and "<b>Eve</b>" (7) together,
// rider 9 falling off after four minutes; the feed stalls for 12 s at 5:00.
std::string ten_minutes() {
  CaptureBuilder b;
  b.start(42, 0.0);
  // Rider 9 has no weight, so the page must also cope with a rider whose weight is unknown.
  b.add(J{{"kind", "profiles"},
          {"profiles", J::array({J{{"athleteId", 42}, {"name", "Kalle Anka"}, {"weight_kg", 80.0}},
                                 J{{"athleteId", 7}, {"name", "<b>Eve</b>"}, {"weight_kg", 60.0}},
                                 J{{"athleteId", 9}, {"name", "Nio"}}})}},
        0.5);
  // Both ends are included, so the loop spans 601 seconds; the stall takes out 11 of them and
  // leaves 590 state lines.
  for (int s = 0; s <= 600; ++s) {
    // Seconds 301 to 311 are missing, so the feed goes from second 300 straight to 312. That is
    // the 12 s interval the test expects as 5:00 to 5:12.
    if (s > 300 && s < 312) continue;
    J list = J::array();
    for (int r : {42, 7, 9}) {
      // All ride 10 m/s with rider 7 held 4 m ahead of the target. Rider 9 starts 6 m behind and
      // loses 1.5 m more each second after 240, so at 600 s the distances are 6004, 6000 and 5454
      // m.
      const double d = 10.0 * s + (r == 7 ? 4.0 : 0.0) - (r == 9 ? 6.0 + std::max(0, s - 240) * 1.5 : 0.0);
      // The target rides 350 W for the first 20 s of each minute and 200 W for the rest; the
      // others hold a steady 207 and 209 W.
      const int power = 200 + (r == 42 ? (s % 60 < 20 ? 150 : 0) : r);
      list.push_back(J{{"athleteId", r}, {"worldTime", 1'000'000 + s * 1000}, {"eventDistance", d},
                       {"speed", 36.0}, {"power", power}});
    }
    b.states(1.0 + s, std::move(list));
  }
  b.end(700, "duration_complete");
  return b.text();
}

PageData analysed(const TempDir& temp, const std::string& capture_text, PackageFacts* facts = nullptr) {
  const fs::path capture = temp.write("race.jsonl", capture_text);
  capture::save_capture(capture, temp.path() / "pkg", "Test");
  const fs::path package = temp.path() / "pkg" / capture::DEFAULT_PACKAGE_NAME;
  const RaceSummary s = analyse_package(package, common::digest_file(package).sha256, temp.path() / "rec.sqlite3");
  if (facts) {
    *facts = PackageFacts{s.package_sha256, s.package_bytes, s.capture_sha256, s.capture_bytes, inspect_package(package)};
  }
  recording::analysis::analyse_recording(temp.path() / "rec.sqlite3", temp.path() / "analysis",
                                         recording::analysis::AnalysisConfig());
  return load_page_data(temp.path() / "analysis");
}

// The number given in data-points="N" of the first element with class `css`
// inside the svg with id `id`; -1 when absent.
int points_of(const std::string& html, const std::string& id, const std::string& css) {
  // The closing quote is part of the search, so an id that merely starts with `id` does not match.
  const auto begin = html.find("<svg id=\"" + id + "\"");
  if (begin == std::string::npos) return -1;
  const auto end = html.find("</svg>", begin);
  // Cutting out this one chart keeps an element of the same class in another chart from being
  // counted.
  const std::string svg = html.substr(begin, end - begin);
  std::smatch m;
  // The two attributes must stand next to each other in this order. `css` goes into the pattern as
  // it is, so it must hold no regex characters.
  if (!std::regex_search(svg, m, std::regex("class=\"" + css + "\" data-points=\"([0-9]+)\""))) return -1;
  return std::stoi(m[1]);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AnalysisPage, EveryChartIsDrawnFromTheStore) {
  TempDir temp;
  PackageFacts facts;
  const PageData d = analysed(temp, ten_minutes(), &facts);
  EXPECT_EQ(d.target_id, 42);
  EXPECT_EQ(d.series.size(), 3u);
  EXPECT_EQ(d.buckets, 601);
  const std::string html = render_analysis_page(d, facts);

  EXPECT_GT(points_of(html, "chart-story", "target"), 250);  // every other bucket of 601, the gap left out
  EXPECT_GT(points_of(html, "chart-story-narrow", "target"), 100);
  EXPECT_EQ(count(html, "<path class=\"rider\""), 4u);  // two riders, on the wide and the narrow chart
  EXPECT_GT(count(html, "<rect class=\"group own\""), 3u);
  EXPECT_GT(points_of(html, "chart-power", "power"), 250);
  EXPECT_GT(points_of(html, "chart-gaps", "ahead"), 250);
  // The race window's curve: 5 s … 5 min; no run of 10 minutes (the feed stalls at 5:00).
  EXPECT_EQ(count(html, "<circle class=\"target\""), 2u * 6u);
  EXPECT_EQ(count(html, "<circle class=\"median\""), 2u * 6u);
  // Rider 9 falling behind is the target's group change, marked on the race
  // chart and told in the story; the grouping's own drop is in the field's list.
  EXPECT_EQ(count(html, "<path class=\"event-mark\""), 2u);
  // Each at 4:00, when Nio let go (it is told only once it has held).
  EXPECT_NE(html.find("<td class=\"n\">4:00</td><td>Åkare släppte bakom</td><td>Nio"), std::string::npos);
  EXPECT_NE(html.find("<li>4:00: Nio släppte din grupp bakom dig"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"n\">4:00</td><td>Tappade gruppen</td><td>Nio"), std::string::npos);
  EXPECT_NE(html.find("<title>Åkare släppte bakom 4:00</title>"), std::string::npos);
  // The order at the end of the recording, the target second of three.
  EXPECT_NE(html.find("id=\"placement\">2 av 3<"), std::string::npos);
  EXPECT_NE(html.find("Ordning vid inspelningens slut"), std::string::npos);
  EXPECT_NE(html.find("<tr class=\"target\" id=\"rider-42\"><td class=\"n\">2</td><td><a href=\"riders/42.html\">Kalle Anka</a>"),
            std::string::npos);
  // 4 m behind rider 7 at 10 m/s.
  EXPECT_NE(html.find("id=\"gap-winner\">0:00<"), std::string::npos);
  // Swedish numbers: a decimal comma.
  EXPECT_NE(html.find("id=\"race-speed\">36,0\u00a0km/h<"), std::string::npos);
  // The capture's own verdict, as the recorder's window words it: the feed
  // stalled for 12 s, so the target was missing for over 10 s.
  EXPECT_NE(html.find("⚠ Målåkaren saknades i över 10 s."), std::string::npos);
  EXPECT_EQ(html.find("Inga anmärkningar."), std::string::npos);
  // The feed gap is a mark on the strip and a row of the table.
  EXPECT_NE(html.find("<td>Uppehåll i dataflödet</td><td class=\"n\">5:00</td><td class=\"n\">5:12</td>"),
            std::string::npos);
  EXPECT_NE(html.find(facts.package_sha256), std::string::npos);
  // Names from the capture are escaped; nothing is loaded or run.
  EXPECT_EQ(html.find("<b>Eve"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;Eve&lt;/b&gt;"), std::string::npos);
  for (const char* outside : {"<script", "http://", "https://", "url(http", "@import", "<img", "<link"}) {
    if (std::string(outside) == "http://") {
      // The SVG namespace is the only address on the page.
      EXPECT_EQ(count(html, outside), count(html, "xmlns=\"http://www.w3.org/2000/svg\"")) << outside;
    } else {
      EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
  }
}

TEST(AnalysisPage, AStoreThatDidNotCompleteIsRefused) {
  TempDir temp;
  const fs::path capture = temp.write("race.jsonl", ten_minutes());
  capture::save_capture(capture, temp.path() / "pkg", "Test");
  const fs::path package = temp.path() / "pkg" / capture::DEFAULT_PACKAGE_NAME;
  analyse_package(package, common::digest_file(package).sha256, temp.path() / "rec.sqlite3");
  recording::analysis::AnalysisOptions options;
  // Throwing from the callback stops the analysis midway and leaves an unfinished store for the
  // second half of the test.
  options.on_table_saved = [](std::string_view t) {
    if (t == "events") throw common::ValidationError("stopped");
  };
  EXPECT_THROW(recording::analysis::analyse_recording(temp.path() / "rec.sqlite3", temp.path() / "analysis",
                                                      recording::analysis::AnalysisConfig(), options),
               common::ValidationError);
  // The message is checked as well as the type, because the exception that stopped the analysis
  // has the same type.
  try {
    load_page_data(temp.path() / "analysis");
    ADD_FAILURE() << "loaded";
  } catch (const common::ValidationError& e) {
    EXPECT_STREQ(e.what(), "Analysis is not complete");
  }
}

TEST(AnalysisPage, AFourHourRaceOfTwoHundredRidersStaysUnderThreeMegabytes) {
  PageData d;
  d.bucket_ms = 1000;
  d.buckets = 4 * 3600 + 1;
  d.target_id = 1;
  d.run = {{"analysis_id", std::string(64, 'a')}, {"algorithm_version", std::string(recording::analysis::ALGORITHM_VERSION)}};
  for (std::int64_t r = 1; r <= 200; ++r) {
    d.participants[r] = {{"rider_id", r}, {"name", "Åkare med ett långt namn " + std::to_string(r)}};
    RiderSeries& s = d.series[r];
    s.behind_leader_m.resize(static_cast<std::size_t>(d.buckets));
    s.speed_kph.assign(static_cast<std::size_t>(d.buckets), 38.123f);
    s.power_w.resize(static_cast<std::size_t>(d.buckets));
    for (std::size_t k = 0; k < s.behind_leader_m.size(); ++k) {
      // The whole field within the chart's reach of the target (every line
      // drawn: the largest page).
      s.behind_leader_m[k] =
          static_cast<float>(static_cast<double>(r) * 1.2 + 40 + 40 * std::sin(static_cast<double>(k) / 97.0));
      s.power_w[k] = static_cast<float>(250 + 100 * std::sin(static_cast<double>(k + r) / 13.0));
    }
    if (r == 1) {
      s.gap_ahead_m = s.behind_leader_m;
      s.gap_behind_m = s.behind_leader_m;
    }
  }
  for (std::int64_t m = 0; m <= 240; ++m) {
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (int g = 0; g < 12; ++g) {
      nlohmann::ordered_json riders = nlohmann::ordered_json::array();
      for (int r = 1 + g * 16; r <= 16 + g * 16; ++r) riders.push_back(r);
      groups.push_back({{"rank", g + 1}, {"riders", riders}, {"size", 16}, {"front_distance_m", 100000.0 - g * 120},
                        {"back_distance_m", 100000.0 - g * 120 - 40}});
    }
    d.group_snapshots.push_back({{"minute", m}, {"bucket", m * 60}, {"t_ms", m * 60000}, {"groups", groups}});
  }
  for (int e = 0; e < 2000; ++e) {
    d.events.push_back({{"index", e}, {"type", "dropped"}, {"t_ms", e * 7000}, {"riders", {1 + e % 200}},
                        {"group", {2}}, {"gap_m", 16.5}, {"gap_s", 1.5}, {"involves_target", e % 40 == 0}});
  }
  for (int r = 1; r <= 200; ++r) {
    d.finishes.push_back({{"rank", r}, {"rider_id", r}, {"basis", "finish_line"}, {"time_ms", 14'000'000 + r * 900},
                          {"gap_s", r * 0.9}, {"method", "interpolated"}, {"reason", nullptr},
                          {"average_power_w", 250}, {"w_per_kg", 3.51}, {"distance_m", 150000.0}, {"gap_m", 0.0}});
  }
  for (int q = 0; q < 3000; ++q) {
    d.quality_intervals.push_back({{"index", q}, {"type", "rider_unseen"}, {"rider_id", 1 + q % 200},
                                   {"start_t_ms", q * 4000}, {"end_t_ms", q * 4000 + 9000}, {"detail", "x"}});
  }
  for (auto& [id, p] : d.participants) {
    p["race"] = {{"average_power_w", 250.0}, {"power_curve", {{{"duration_s", 5}, {"power_w", 600}, {"w_per_kg", 8.0}}}}};
    p["placement"] = {{"rank", id}, {"rank_min", id}, {"rank_max", id}, {"field", 200}};
  }
  const std::string html = render_analysis_page(d, PackageFacts{});
  EXPECT_LT(html.size(), 3u * 1024u * 1024u);
  // Every rider's own page beside the target: the 200 of them stay small.
  TempDir temp;
  const std::uint64_t rider_bytes = write_rider_pages(d, temp.path() / "riders");
  std::cout << "Race page " << html.size() << " bytes; 200 rider pages " << rider_bytes << " bytes\n";
  EXPECT_LT(rider_bytes, 200u * 100u * 1024u);
  const std::string rival = common::read_file(temp.path() / "riders" / "17.html");
  EXPECT_NE(rival.find("id=\"rider-placement\">17 av 200<"), std::string::npos);
  EXPECT_NE(rival.find("id=\"target-placement\">1 av 200<"), std::string::npos);
  EXPECT_LE(points_of(rival, "chart-power", "rival"), static_cast<int>(kRiderPoints));
  EXPECT_GT(points_of(rival, "chart-power", "target"), 200);
  EXPECT_THROW(render_rider_page(d, 999), common::ValidationError);
  EXPECT_EQ(count(html, "<path class=\"rider\""), 2u * 199u);
  EXPECT_LE(points_of(html, "chart-story", "target"), static_cast<int>(kMaxPoints));
  EXPECT_GT(points_of(html, "chart-story", "target"), 400);
}

// A line of `buckets` values from `from` to `to` metres behind the leader.
std::vector<float> line(float from, float to, std::size_t buckets = 101) {
  std::vector<float> out(buckets);
  for (std::size_t k = 0; k < buckets; ++k) {
    out[k] = from + (to - from) * static_cast<float>(k) / static_cast<float>(buckets - 1);
  }
  return out;
}

// A field of 150: the target (1) drifting back to 300 m behind the leader,
// rider i (2..150) at 40 * (i - 1) m, the even ones there all race long,
// the odd ones drifting back to it from the leader.
std::map<std::int64_t, RiderSeries> spread_field() {
  std::map<std::int64_t, RiderSeries> field;
  field[1].behind_leader_m = line(0, 300);
  for (std::int64_t i = 2; i <= 150; ++i) {
    const auto depth = static_cast<float>(40 * (i - 1));
    field[i].behind_leader_m = i % 2 == 0 ? line(depth, depth) : line(0, depth);
  }
  return field;
}

TEST(AnalysisPage, TheRaceChartReachesTheRidersThatMatterToTheTarget) {
  using J = nlohmann::ordered_json;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto with_target = [](std::vector<float> target, std::vector<std::vector<float>> others) {
    std::map<std::int64_t, RiderSeries> field;
    field[1].behind_leader_m = std::move(target);
    std::int64_t id = 2;
    for (auto& o : others) field[id++].behind_leader_m = std::move(o);
    return field;
  };
  // The target's group drawn out to 700 m behind the leader at one minute.
  const std::vector<J> long_group = {
      J{{"groups", J::array({J{{"riders", J::array({9})}, {"front_distance_m", 10000.0}, {"back_distance_m", 10000.0}},
                             J{{"riders", J::array({5, 1, 6})}, {"front_distance_m", 9950.0}, {"back_distance_m", 9300.0}}})}}};
  // The same group while the leading group is unseen: measured from the
  // front of the race as stored (1,000 m ahead of the group's back), and not
  // at all where the front is open.
  auto front_at = [](J front) {
    return std::vector<J>{J{{"leader_distance_m", std::move(front)},
                            {"groups", J::array({J{{"riders", J::array({5, 1, 6})}, {"front_distance_m", 9950.0},
                                                   {"back_distance_m", 9300.0}}})}}};
  };
  std::vector<float> dropped_late = line(0, 100);
  dropped_late.back() = 900;
  struct Case {
    const char* what;
    std::map<std::int64_t, RiderSeries> field;
    std::optional<std::int64_t> target;
    std::vector<J> snapshots;
    double depth;
    std::size_t partly, wholly;  // outside that depth
  };
  const std::vector<Case> cases = {
      {"a field within reach of the target: every line whole", with_target(line(0, 100), {line(0, 300), line(0, 20)}), 1, {},
       300, 0, 0},
      {"150 riders kilometres behind: the target and 250 m below it", spread_field(), 1, {}, 550, 136, 68},
      {"a target dropped at the end: its furthest point counts", with_target(dropped_late, {line(0, 4000)}), 1, {}, 1150, 1, 0},
      {"a target's group drawn out further than 250 m", with_target(line(0, 200), {line(0, 2000)}), 1, long_group, 700, 1, 0},
      {"the leading group unseen at the snapshot: from the stored front", with_target(line(0, 200), {line(0, 2000)}), 1,
       front_at(10300.0), 1000, 1, 0},
      {"the front open at the snapshot: the group does not count", with_target(line(0, 200), {line(0, 2000)}), 1,
       front_at(nullptr), 450, 1, 0},
      {"no target: every line", spread_field(), std::nullopt, {}, 5960, 0, 0},
      {"a target never seen: every line", with_target({nan, nan}, {line(0, 2000)}), 1, {}, 2000, 0, 0},
      {"nothing seen", with_target({nan}, {{nan}}), 1, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double depth = story_depth_m(c.field, c.target, c.snapshots);
    EXPECT_NEAR(depth, c.depth, 1e-3);
    const RidersOutside outside = riders_outside(c.field, c.target, depth);
    EXPECT_EQ(outside.partly, c.partly);
    EXPECT_EQ(outside.wholly, c.wholly);
  }

  // The page of that 150-rider field: the chart stops at 600 m (the reach
  // rounded up to its grid), says so on the chart and beneath it, draws no
  // line beyond its plot, and the finish table keeps every rider.
  PageData d;
  d.buckets = 101;
  d.bucket_ms = 6000;
  d.target_id = 1;
  d.run = {{"algorithm_version", std::string(recording::analysis::ALGORITHM_VERSION)}};
  d.series = spread_field();
  for (std::int64_t i = 1; i <= 150; ++i) {
    d.participants[i] = {{"rider_id", i}, {"name", "Åkare " + std::to_string(i)}, {"is_target", i == 1}};
    d.finishes.push_back({{"rank", i}, {"rider_id", i}, {"basis", "in_view_at_end"}, {"distance_m", 20000.0 - 40 * i}});
  }
  const std::string html = render_analysis_page(d, PackageFacts{});
  const auto begin = html.find("<svg id=\"chart-story\"");
  const std::string chart = html.substr(begin, html.find("</svg>", begin) - begin);
  EXPECT_NE(chart.find(">600</text>"), std::string::npos);
  EXPECT_EQ(chart.find(">700</text>"), std::string::npos);
  // 600 m: riders 2..16 lie within it; of the 134 beyond, the odd ones
  // drift out of it, the even ones are beyond it all race.
  EXPECT_NE(chart.find("↓ 134 åkare längre efter än 600\u00a0m ligger utanför"), std::string::npos);
  EXPECT_NE(html.find("id=\"story-range\">Diagrammet når ned till 600\u00a0m efter täten: målåkaren, dess grupp och "
                      "åkarna inom 250\u00a0m bakom den. 67 åkare var längre efter hela loppet och syns inte i det. "
                      "67 åkare var längre efter en del av loppet"),
            std::string::npos)
      << html.substr(html.find("story-range"), 400);
  // The riders wholly beyond are not drawn; the rest are, target included.
  EXPECT_EQ(count(chart, "<path class=\"rider\""), 149u - 67u);
  // No drawn point lies below the plot (top 16 + plot height 360 - 16 - 40).
  const std::regex d_attribute("class=\"(?:rider|target)\" data-points=\"[0-9]+\" d=\"([^\"]*)\"");
  for (std::sregex_iterator it(chart.begin(), chart.end(), d_attribute), end; it != end; ++it) {
    const std::string path = (*it)[1];
    std::istringstream in(path);
    std::string token;
    bool y = false;
    while (in >> token) {
      if (token[0] == 'M') token = token.substr(1);
      if (y) EXPECT_LE(std::stod(token), 16.0 + 304.0 + 0.05) << path.substr(0, 80);
      y = !y;
    }
  }
  const auto table = html.find("<table id=\"finish\">");
  EXPECT_EQ(count(html.substr(table, html.find("</table>", table) - table), "<tr"), 151u);
}

TEST(AnalysisPage, PlacementsTimesAndNumbersAreWrittenTheSwedishWay) {
  using J = nlohmann::ordered_json;
  const std::pair<J, const char*> placements[] = {
      {J{{"rank_min", 44}, {"rank_max", 44}, {"field", 150}}, "44 av 150"},
      {J{{"rank_min", 44}, {"rank_max", 46}, {"field", 150}}, "44–46 av 150"},
      {J{{"rank_min", 44}, {"rank_max", 150}, {"field", 150}}, "minst 44 av 150"},
      {J{{"rank_min", 1}, {"rank_max", 1}, {"field", 1}}, "1 av 1"},
      {J::object(), ""},
  };
  for (const auto& [p, text] : placements) EXPECT_EQ(placement_text(p), text) << p.dump();
  const std::pair<double, const char*> clocks[] = {{0, "0:00"}, {12.4, "0:12"}, {83, "1:23"}, {3723, "1:02:03"}, {-3, "0:00"}};
  for (const auto& [s, text] : clocks) EXPECT_EQ(clock_text_s(s), text) << s;
  struct Number {
    double value;
    int decimals;
    const char* text;
  };
  for (const Number& n : {Number{306.4, 0, "306"}, Number{4.08, 2, "4,08"}, Number{-0.04, 1, "0,0"},
                          Number{1234, 0, "1234"}, Number{12345.6, 1, "12\u00a0345,6"},
                          Number{-2300, 0, "−2300"}, Number{1234567, 0, "1\u00a0234\u00a0567"}}) {
    EXPECT_EQ(swedish_number(n.value, n.decimals), n.text) << n.value;
  }
  // A page drawn from a store of the former algorithm says so.
  PageData older;
  older.run = {{"algorithm_version", "offline-v1"}};
  EXPECT_NE(render_analysis_page(older, PackageFacts{}).find("vars placering inte bygger på åkarnas färd"), std::string::npos);
  // The previous algorithm's placement holds; its story was timed late.
  older.run = {{"algorithm_version", "offline-v2"}};
  const std::string previous = render_analysis_page(older, PackageFacts{});
  EXPECT_NE(previous.find("id=\"older-analysis\""), std::string::npos);
  EXPECT_NE(previous.find("minst 10 s efter att de skedde"), std::string::npos);
  EXPECT_EQ(previous.find("vars placering"), std::string::npos);
  older.run["algorithm_version"] = std::string(recording::analysis::ALGORITHM_VERSION);
  EXPECT_EQ(render_analysis_page(older, PackageFacts{}).find("id=\"older-analysis\""), std::string::npos);
  EXPECT_EQ(quality_verdict(J{{"concerns", J::array()}}).lines, std::vector<std::string>{"Inga anmärkningar."});
  EXPECT_EQ(quality_verdict(J{{"concerns", {"Multiple connection attempts occurred."}}}).lines,
            std::vector<std::string>{"⚠ Flera anslutningsförsök."});
}

}  // namespace
}  // namespace vantor::service
