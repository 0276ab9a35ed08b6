// recorder-journey: drives the recorder window of an installed copy through
// the whole road of one recording without a display (sign in, ghost account,
// REC, STOP, "Spara", upload, analysis, "Öppna analys"), prints where the
// package and the analysis page are, and keeps a screenshot of each step.
//
// The account service is the one VANTOR_ACCOUNT_API names, else (as on a
// fresh install) the installed copy's local library, which the journey
// starts and ends as the program does; the journey then also fetches the
// analysis page it opened. The collector engine is the installed one
// (VANTOR_ENGINE=simulate and its VANTOR_SIM_* variables make it simulate
// the race). The window keeps its settings and recordings where the
// program does, under HOME.
#include <QApplication>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "account/access.h"
#include "account/http_client.h"
#include "app/base/diagnostics.h"
#include "app/base/path_text.h"
#include "app/desktop/local_library.h"
#include "app/gui/app_main.h"
#include "app/gui/look.h"
#include "app/gui/recorder_window.h"
#include "app/journey/journey.h"
#include "common/errors.h"
#include "common/uuid.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using namespace vantor::app;
using namespace vantor::app::gui;

namespace {

std::string read_password(const std::string& file) {
  std::string line;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw vantor::common::ValidationError("Cannot read the password file: " + file);
    std::getline(in, line);
  } else if (!std::getline(std::cin, line)) {
    throw vantor::common::ValidationError("No password on standard input");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw vantor::common::ValidationError("The password is empty");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Drives the recorder window through sign-in, REC, STOP, Spara, upload and analysis, headless.",
               "recorder-journey"};
  std::string install;
  std::string email;
  std::string password_file;
  std::string screenshots;
  std::string target = "2851123";
  std::string name = "Demolopp";
  double record_seconds = 15;
  double step_limit = 180;
  cli.add_option("--install", install, "The installed program's folder (recorder-app, engine/, runtime/)")
      ->required();
  cli.add_option("--email", email, "The account to sign in with")->required();
  cli.add_option("--password-file", password_file, "Its password (first line); standard input when not given");
  cli.add_option("--screenshots", screenshots, "Folder for one PNG per step");
  cli.add_option("--target", target, "The target rider's Zwift id")->capture_default_str();
  cli.add_option("--name", name, "The recording's name")->capture_default_str();
  cli.add_option("--record-seconds", record_seconds, "Seconds between the first ALL GOOD and STOP")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 86400.0));
  std::string platform;
  cli.add_option("--platform", platform,
                 "The window toolkit's platform (offscreen when neither this nor QT_QPA_PLATFORM is given)");
  cli.add_option("--step-limit", step_limit, "Seconds each waiting step may take")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 86400.0));
  CLI11_PARSE(cli, argc, argv);

  // Offscreen unless a platform is asked for: the journey needs no display.
  // Under Wine no QT_ variable reaches the program, so the option names it.
  if (!platform.empty()) qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  try {
    JourneyOptions options;
    options.email = email;
    options.password = read_password(password_file);
    // The stand-in engine accepts any observer login; each run has its own.
    options.ghost_user = "ghost@vantor.local";
    options.ghost_password = vantor::common::random_uuid_hex();
    options.target = target;
    options.name = name;
    options.record_time = std::chrono::milliseconds(static_cast<long long>(record_seconds * 1000));
    options.step_limit = std::chrono::milliseconds(static_cast<long long>(step_limit * 1000));
    if (!screenshots.empty()) options.screenshot_dir = path_from_utf8(screenshots);
    options.say = [](const std::string& line) { std::cout << line << std::endl; };

    QApplication app(argc, argv);
    install_look(app);
    auto diagnostics = std::make_unique<Diagnostics>(vantor::settings::settings_dir() / "Logs", RECORDER_VERSION);
    const AppPaths paths = app_paths(path_from_utf8(install));
    auto library = std::make_shared<LocalLibrary>(
        installed_local_library(paths.install_folder, vantor::settings::settings_dir()));
    vantor::account::set_local_library(library);
    JourneyInteraction ui;
    auto window = std::make_unique<RecorderWindow>(diagnostics.get(), paths, &ui);
    window->QWidget::show();
    const JourneyResult result = run_journey(*window, ui, options);
    window.reset();
    // The page "Öppna analys" opened answers while the service still runs.
    vantor::account::HttpRequest page;
    page.url = result.opened_url;
    page.total_timeout = std::chrono::seconds(30);
    page.body_limit = 1 << 24;
    page.error_body_limit = 4096;
    const vantor::account::HttpReply reply = vantor::account::send_request(page);
    std::cout << "analysis page answers: " << reply.status << " (" << reply.body.size() << " bytes)" << std::endl;
    vantor::account::set_local_library(nullptr);
    library->close();
    diagnostics->close();
    if (reply.status != 200) throw JourneyError("the analysis page " + result.opened_url + " answered " +
                                                std::to_string(reply.status));

    std::cout << "\ncapture:        " << utf8_text(result.capture) << "\n"
              << "package:        " << utf8_text(result.package_folder) << "\n"
              << "analysis page:  " << result.opened_url << "\n";
    if (options.screenshot_dir) std::cout << "screenshots:    " << utf8_text(*options.screenshot_dir) << "\n";
    return 0;
  } catch (const JourneyError& e) {
    std::cerr << "recorder-journey: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "recorder-journey: " << e.what() << "\n";
    return 2;
  }
}
