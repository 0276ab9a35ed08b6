// The whole road of one recording through the real window: sign-in against
// the local account service, the ghost account in the settings dialog, REC
// with the collector engine simulating a race at a high time scale (or
// reaching the Zwift stand-in over the real protocol), STOP, "Spara" on its
// worker, the upload over HTTP, the analysis and "Öppna analys".
#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "app/gui/recorder_window.h"
#include "app/engine/engine_process.h"
#include "app/engine/live_health.h"
#include "app/gui/save_upload_window.h"
#include "app/journey/journey.h"
#include "app/testing/app_env.h"
#include "common/files.h"
#include "capture/quality_text.h"
#include "common/sha256.h"
#include "recording/analysis_store.h"
#include "service/account_service.h"
#include "service/analysis.h"
#include "service/analysis_page.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmail = "rider@example.com";
constexpr const char* kPassword = "rider-password";
constexpr int kRiders = 30;

// The verdict lines of the window's capture summary (the lines after the
// first), escaped as a page would write them.
std::vector<std::string> window_verdict(const std::string& summary) {
  std::vector<std::string> out;
  for (std::size_t at = summary.find('\n'); at != std::string::npos;) {
    const std::size_t next = summary.find('\n', at + 1);
    out.push_back(service::html_escape(summary.substr(at + 1, next == std::string::npos ? next : next - at - 1)));
    at = next;
  }
  return out;
}

// The paragraphs of the analysis page's quality verdict.
std::vector<std::string> page_verdict(const std::string& html) {
  std::vector<std::string> out;
  const std::size_t begin = html.find("id=\"quality-verdict\"");
  if (begin == std::string::npos) return out;
  const std::size_t end = html.find("</div>", begin);
  for (std::size_t at = html.find("<p>", begin); at < end; at = html.find("<p>", at + 1)) {
    const std::size_t close = html.find("</p>", at);
    out.push_back(html.substr(at + 3, close - at - 3));
  }
  return out;
}

// The window's summary and the analysis page word one quality report alike.
TEST(OneVerdict, TheWindowAndThePageSayTheSameOfAQualityReport) {
  using nlohmann::ordered_json;
  std::vector<ordered_json> reports = {
      {{"durationSeconds", 61.0}, {"concerns", ordered_json::array()}},
      {{"durationSeconds", 61.0}},
      {{"durationSeconds", 61.0}, {"concerns", ordered_json::array({"Something <new> & 'odd'", 7})}},
  };
  ordered_json every = {{"durationSeconds", 61.0}, {"concerns", ordered_json::array()}};
  for (int i = 0; i < capture::CONCERN_COUNT; ++i) {
    const char* text = capture::concern_report_text(static_cast<capture::Concern>(i));
    reports.push_back({{"concerns", ordered_json::array({text})}});
    every["concerns"].push_back(text);
  }
  reports.push_back(every);
  service::PageData data;  // an analysis of nothing: the page is about the capture's quality here
  data.run = {{"algorithm_version", std::string(recording::analysis::ALGORITHM_VERSION)}, {"status", "complete"}};
  for (const ordered_json& report : reports) {
    service::PackageFacts facts;
    facts.inspection = report;
    const std::string page = service::render_analysis_page(data, facts);
    const std::vector<std::string> said = page_verdict(page);
    EXPECT_EQ(said, window_verdict(live_summary_text(report))) << report.dump();
    const bool clean = said == std::vector<std::string>{"Inga anmärkningar."};
    EXPECT_EQ(clean, !report.contains("concerns") || report["concerns"].empty()) << report.dump();
    EXPECT_EQ(page.find("class=\"verdict ok\"") != std::string::npos, clean) << report.dump();
  }
}

class Journey : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  fs::path install = env.make_engine_install(VANTOR_NODE, VANTOR_ENGINE_DIR);
  std::unique_ptr<service::AccountService> service;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  JourneyInteraction ui;
  std::unique_ptr<RecorderWindow> window;

  void SetUp() override {
    env.set_env("VANTOR_ENGINE", "simulate");
    env.set_env("VANTOR_SIM_TIME_SCALE", "30");
    env.set_env("VANTOR_SIM_PEN_DELAY", "1");
    env.set_env("VANTOR_SIM_RIDERS", std::to_string(kRiders));
    env.set_env("VANTOR_SIM_SEED", "11");
    env.set_env("VANTOR_SIM_FAULT", std::nullopt);
    env.set_env("VANTOR_PLATFORM_ORIGIN", std::nullopt);
    env.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root / "no-bus").string());
    service::ServiceOptions options;
    options.data_dir = env.root / "service";
    service = std::make_unique<service::AccountService>(options);
    service->accounts().add_user(kEmail, kPassword, false, service::kMinimumHashIterations);
    env.set_env("VANTOR_ACCOUNT_API", service->base_url());
    window = std::make_unique<RecorderWindow>(diagnostics.get(), AppPaths{install, env.store}, &ui);
    save_upload_of(*window)->actions().set_poll_interval(std::chrono::milliseconds(50));
    window->show();
  }
  void TearDown() override {
    if (auto p = window->state().process) p->kill();
    window.reset();
    service.reset();
  }
};

TEST_F(Journey, SignInRecordSaveUploadAndOpenTheAnalysis) {
  JourneyOptions options;
  options.email = kEmail;
  options.password = kPassword;
  options.ghost_user = "ghost@example.com";
  options.ghost_password = "ghost-secret";
  options.target = "2851123";
  options.name = "Tisdagslopp";
  options.record_time = std::chrono::seconds(3);
  options.screenshot_dir = fs::path(VANTOR_SCREENSHOT_DIR);
  fs::remove_all(*options.screenshot_dir);

  JourneyResult result;
  try {
    result = run_journey(*window, ui, options);
  } catch (const JourneyError& e) {
    FAIL() << e.what();
  }

  // Only the missing Zwift may have been mentioned.
  for (const auto& box : ui.boxes) EXPECT_EQ(box.title, "Zwift kunde inte startas") << box.text;

  // The package is beside the other recordings, named after the recording,
  // and the capture is where the engine wrote it.
  EXPECT_EQ(result.package_folder.parent_path(), env.store);
  EXPECT_EQ(result.package_file.filename(), "Tisdagslopp.jsonl.zst");
  EXPECT_TRUE(fs::exists(result.package_folder / "manifest.json"));
  EXPECT_NE(common::read_file(result.capture).find("\"user_stop\""), std::string::npos);

  // "Öppna analys" opened the service's own page of this upload.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(result.opened_url, m,
                               std::regex(std::regex_replace(service->origin(), std::regex(R"([.])"), R"(\.)") +
                                          R"((/races/([A-Za-z0-9_-]{16,128})/race\.html))")))
      << result.opened_url;
  const std::string path = m[1];
  const std::string race = m[2];
  EXPECT_EQ(service->race_status(race), "complete");

  // The service holds the very bytes of the local package, and the page shows
  // the simulated field and the target's figures from its analysis.
  const std::string package = common::read_file(result.package_file);
  EXPECT_EQ(common::read_file(env.root / "service" / "races" / race / "capture.jsonl.zst"), package);
  httplib::Client client(service::kLoopbackHost, service->port());
  auto page = client.Get(path);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"field-size\">" + std::to_string(kRiders) + " åkare<"), std::string::npos);
  EXPECT_NE(page->body.find(common::sha256_hex(package)), std::string::npos);
  EXPECT_TRUE(std::regex_search(page->body, std::regex("id=\"placement\">(minst )?[0-9]+(–[0-9]+)? av " +
                                                       std::to_string(kRiders) + "<")))
      << page->body;
  EXPECT_TRUE(std::regex_search(page->body, std::regex("id=\"race-power\">[0-9]+\u00a0W<")));
  EXPECT_TRUE(std::regex_search(page->body, std::regex("id=\"race-speed\">[0-9]+,[0-9]\u00a0km/h<")));

  // The window, the page and the manifest give the capture one verdict.
  const std::string summary = window->health_view->text()->text().toStdString();
  const std::vector<std::string> said = window_verdict(summary);
  ASSERT_FALSE(said.empty()) << summary;
  EXPECT_EQ(page_verdict(page->body), said);
  const auto manifest = nlohmann::ordered_json::parse(common::read_file(result.package_folder / "manifest.json"));
  EXPECT_EQ(said, window_verdict(live_summary_text(manifest)));
  EXPECT_EQ(manifest["qualityAssessment"] == "no_flagged_capture_problems",
            said == std::vector<std::string>{"Inga anmärkningar."})
      << summary;

  // One picture per step.
  std::vector<std::string> shots;
  for (const auto& file : result.screenshots) {
    EXPECT_TRUE(fs::exists(file));
    shots.push_back(file.filename().string());
  }
  EXPECT_EQ(shots.front(), "01-sign-in.png");
  EXPECT_EQ(shots.back().substr(3), "analysis-ready.png");
}

// The Zwift stand-in of the engine's tests, run as a program: it prints one
// JSON line (its ports, its CA and the engine's environment for it) and
// serves until its standard input closes.
class ZwiftStandin {
 public:
  explicit ZwiftStandin(const std::vector<std::string>& options) {
    std::vector<std::string> args{(fs::path(VANTOR_ENGINE_DIR) / "test" / "standin" / "server.mjs").string()};
    args.insert(args.end(), options.begin(), options.end());
    process_ = EngineProcess::start(VANTOR_NODE, args, VANTOR_ENGINE_DIR);
    std::string line;
    char c = 0;
    while (process_->read(&c, 1) == 1 && c != '\n') line += c;
    info_ = nlohmann::json::parse(line);
  }
  ~ZwiftStandin() {
    process_->close_input();
    process_->wait();
  }
  const nlohmann::json& env() const { return info_["env"]; }

 private:
  std::shared_ptr<EngineProcess> process_;
  nlohmann::json info_;
};

TEST_F(Journey, RecordsARaceFromTheZwiftStandInOverTheRealProtocol) {
  ZwiftStandin zwift({"--riders", "24", "--hz", "2", "--pen-at", "1", "--view", "all", "--username",
                      "ghost@example.com", "--password", "ghost-secret"});
  env.set_env("VANTOR_ENGINE", std::nullopt);
  for (const auto& [name, value] : zwift.env().items()) {
    if (name != "VANTOR_MONITOR_USERNAME" && name != "VANTOR_MONITOR_PASSWORD") env.set_env(name, value.get<std::string>());
  }
  JourneyOptions options;
  options.email = kEmail;
  options.password = kPassword;
  options.ghost_user = "ghost@example.com";
  options.ghost_password = "ghost-secret";
  options.target = "2851123";
  options.name = "Zwiftlopp";
  options.record_time = std::chrono::seconds(2);

  JourneyResult result;
  try {
    result = run_journey(*window, ui, options);
  } catch (const JourneyError& e) {
    FAIL() << e.what();
  }
  for (const auto& box : ui.boxes) EXPECT_EQ(box.title, "Zwift kunde inte startas") << box.text;

  // A capture of the real engine, saved, uploaded and analysed.
  const std::string capture = common::read_file(result.capture);
  EXPECT_NE(capture.find("\"mode\":\"zwift\""), std::string::npos);
  EXPECT_NE(capture.find("\"user_stop\""), std::string::npos);
  EXPECT_TRUE(fs::exists(result.package_folder / "manifest.json"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(result.opened_url, m, std::regex(R"(/races/([A-Za-z0-9_-]{16,128})/race\.html)")))
      << result.opened_url;
  EXPECT_EQ(service->race_status(m[1]), "complete");
  httplib::Client client(service::kLoopbackHost, service->port());
  auto page = client.Get(m[0].str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"field-size\">24 åkare<"), std::string::npos);
  EXPECT_TRUE(std::regex_search(page->body, std::regex("id=\"race-power\">[0-9]+\u00a0W<")));
}

}  // namespace
}  // namespace vantor::app::gui
