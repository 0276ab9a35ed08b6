// The road of one recording driven through the real recorder window, the way
// a racer takes it: sign in, set up the ghost account, REC, STOP, "Spara",
// upload, wait for the analysis and "Öppna analys". Every step goes through
// the window's own controls and dialogs; the engine, the save and the upload
// are the real ones. The demo runs it headless on a machine without a
// display, and the journey test runs it against the local account service.
//
// The journey answers the boxes itself (JourneyInteraction) and catches the
// URLs the window hands to the desktop, so nothing outside is opened. GUI
// thread only, inside a running QApplication.
#pragma once

#include <QObject>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/session/interaction.h"

namespace vantor::app::gui {

class RecorderWindow;

// A box the window showed during the journey.
struct JourneyBox {
  std::string kind;  // "error", "warning", "information", "question", "file", "folder"
  std::string title;
  std::string text;
};

// Answers the window's boxes without showing them: yes/no questions are
// answered "no", file and folder choosers are cancelled. Every box is kept.
class JourneyInteraction : public Interaction {
 public:
  void error(const std::string& title, const std::string& text, Parent) override;
  void warning(const std::string& title, const std::string& text, Parent) override;
  void information(const std::string& title, const std::string& text, Parent) override;
  bool ask_yes_no(const std::string& title, const std::string& text, Parent) override;
  std::optional<std::filesystem::path> choose_open_file(const std::string& title, const std::filesystem::path&,
                                                        const std::string&, Parent) override;
  std::optional<std::filesystem::path> choose_save_file(const std::string& title, const std::filesystem::path&,
                                                        const std::string&, Parent) override;
  std::optional<std::filesystem::path> choose_folder(const std::string& title, const std::filesystem::path&,
                                                     Parent) override;

  std::vector<JourneyBox> boxes;
  // Called with each box as it is recorded.
  std::function<void(const JourneyBox&)> on_box;

 private:
  void record(const char* kind, const std::string& title, const std::string& text);
};

struct JourneyOptions {
  std::string email;
  std::string password;
  std::string ghost_user;
  std::string ghost_password;
  std::string target;
  std::string name;
  // Wall time between "ALL GOOD" and STOP.
  std::chrono::milliseconds record_time{std::chrono::seconds(10)};
  // Time limit of each waiting step (the engine's start, the save, the
  // upload with its analysis).
  std::chrono::milliseconds step_limit{std::chrono::seconds(120)};
  // PNG screenshots of each step are written here when set
  // (01-sign-in.png, 02-signed-in.png, ...).
  std::optional<std::filesystem::path> screenshot_dir;
  // Progress lines for a person watching ("sign-in: done", ...).
  std::function<void(const std::string&)> say;
};

struct JourneyResult {
  std::filesystem::path capture;         // the raw capture the engine wrote
  std::filesystem::path package_folder;  // the package "Spara" made
  std::filesystem::path package_file;    // its verified zstd copy
  std::string opened_url;                // what "Öppna analys" opened
  std::vector<std::filesystem::path> screenshots;
};

// A step of the journey that did not end as it should; what() names the step
// and what the window showed.
class JourneyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Catches the URLs the window opens through QDesktopServices (http, https,
// file) while it lives.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  UrlCatcher();
  ~UrlCatcher() override;
  UrlCatcher(const UrlCatcher&) = delete;
  UrlCatcher& operator=(const UrlCatcher&) = delete;

  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

// Drives `window` (shown, signed out, with `interaction` answering its boxes)
// through the whole road. Boxes other than the warning that Zwift could not
// be started on a machine without it fail the step they appear in.
JourneyResult run_journey(RecorderWindow& window, JourneyInteraction& interaction, const JourneyOptions& options);

}  // namespace vantor::app::gui
