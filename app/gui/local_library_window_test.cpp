// The window on a fresh install: the local library (the real account service
// started by the window's LocalLibrary) in the sign-in dialog, its first
// sign-in making the account, and the next start of the window and of the
// service keeping the sign-in. Offscreen platform, private folders.
#include <QApplication>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include "account/access.h"
#include "account/access_error.h"
#include "account/http_client.h"
#include "app/gui/gui_testing.h"
#include "app/gui/recorder_window.h"
#include "app/gui/vantor_dialog.h"
#include "app/desktop/local_library.h"
#include "app/forms/sign_in_form.h"
#include "app/gui/save_upload_window.h"
#include "app/session/pending_upload.h"
#include "app/session/save_upload.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "capture/test_captures.h"
#include "common/files.h"
#include "settings/credentials.h"
#include "settings/settings.h"

#ifdef VANTOR_TOOL_VANTOR_ACCOUNT_SERVICE

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;

QString shot_path(const char* name) {
  QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
  return QStringLiteral(VANTOR_SCREENSHOT_DIR "/") + QLatin1String(name);
}

VantorDialog* open_sign_in_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<VantorDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

class LocalLibraryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set_env("VANTOR_ACCOUNT_API", std::nullopt);
    fs::create_directories(install);
    fs::copy_file(VANTOR_FAVICON, install / "favicon.png");
  }
  void TearDown() override {
    close_window();
    account::set_local_library(nullptr);
  }

  // A start of the program: a new local library (a new service process on
  // whatever port is free) and a new window.
  void start() {
    LocalLibraryOptions options = installed_local_library(install, settings::settings_dir());
    options.program = VANTOR_TOOL_VANTOR_ACCOUNT_SERVICE;
    library = std::make_shared<LocalLibrary>(options);
    account::set_local_library(library);
    window = new RecorderWindow(nullptr, AppPaths{install, env.store}, &ui);
    window->dialog_services.request_timeout = std::chrono::seconds(10);
    window->QWidget::show();
  }
  // The window closes, and the library's service with it.
  void close_window() {
    delete window;
    if (library) library->close();
  }
  VantorDialog* open_dialog() {
    window->vantor_dialog();
    return open_sign_in_dialog();
  }
  void click_sign_in(VantorDialog* dialog) {
    QTest::mouseClick(dialog->sign_in_button, Qt::LeftButton);
    testing::process_for(std::chrono::milliseconds(50));
  }
  // Signs in through the dialog's controls (the second password only when
  // the dialog asks for it).
  void sign_in(const char* email, const char* password, const char* again = nullptr) {
    VantorDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->email_box->setEditText(QString::fromUtf8(email));
    dialog->password_entry->setText(QString::fromUtf8(password));
    ASSERT_EQ(dialog->password_again_entry->isVisible(), again != nullptr);
    if (again) dialog->password_again_entry->setText(QString::fromUtf8(again));
    click_sign_in(dialog);
    ASSERT_EQ(open_sign_in_dialog(), nullptr) << dialog->feedback_label->text().toStdString();
  }

  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  fs::path install = env.root / "install";
  std::shared_ptr<LocalLibrary> library;
  QPointer<RecorderWindow> window;
};

TEST_F(LocalLibraryWindowTest, FirstSignInMakesTheAccountAndTheNextStartKeepsIt) {
  start();
  VantorDialog* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->address_entry->text(), QString::fromUtf8(kLocalLibraryText));
  EXPECT_TRUE(library->running());
  EXPECT_TRUE(dialog->password_again_entry->isVisible());
  EXPECT_TRUE(dialog->new_library_label->isVisible());
  EXPECT_EQ(dialog->new_library_label->text(), QString::fromUtf8(kNewLibraryNote));
  EXPECT_EQ(dialog->sign_in_button->text(), QStringLiteral("Skapa konto och logga in"));

  dialog->email_box->setEditText(QStringLiteral("rider@example.com"));
  dialog->password_entry->setText(QStringLiteral("pedal-power-1"));
  dialog->password_again_entry->setText(QStringLiteral("pedal-power-1"));
  testing::process_for(std::chrono::milliseconds(100));
  const QImage shot = dialog->grab().toImage();
  ASSERT_TRUE(shot.save(shot_path("sign_in_dialog_local_library.png")));
  EXPECT_EQ(testing::colour_at(shot, 4, 4), "#1d252e");

  // Two different passwords: nothing is made, both fields are emptied.
  dialog->password_again_entry->setText(QStringLiteral("pedal-power-2"));
  click_sign_in(dialog);
  ASSERT_EQ(open_sign_in_dialog(), dialog);
  EXPECT_EQ(dialog->feedback_label->text(), QString::fromUtf8(kPasswordsDifferFeedback));
  EXPECT_EQ(dialog->password_entry->text(), QString());
  EXPECT_EQ(dialog->password_again_entry->text(), QString());
  EXPECT_TRUE(account::Access().library_is_empty());

  dialog->password_entry->setText(QStringLiteral("pedal-power-1"));
  dialog->password_again_entry->setText(QStringLiteral("pedal-power-1"));
  dialog->remember_check->click();

  click_sign_in(dialog);
  EXPECT_EQ(open_sign_in_dialog(), nullptr) << dialog->feedback_label->text().toStdString();
  EXPECT_EQ(window->state().user_email, "rider@example.com");
  EXPECT_FALSE(account::Access().library_is_empty());
  const fs::path data = settings::settings_dir() / kLocalLibraryFolder;
  EXPECT_TRUE(fs::is_directory(data));
  const std::string session = account::Access().read()["session"].get<std::string>();

  // The window closes: the service ends with it.
  close_window();
  EXPECT_FALSE(library->running());

  // The next start: a new service on another free port, the same library.
  start();
  EXPECT_FALSE(library->running());  // nothing needed it yet
  // The sign-in of the first start still holds: its session is the one the
  // new service accepts (a sign-out with it succeeds).
  EXPECT_EQ(account::Access().read()["session"], session);
  dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->password_again_entry->isVisible());
  EXPECT_FALSE(dialog->new_library_label->isVisible());
  EXPECT_EQ(dialog->sign_in_button->text(), QStringLiteral("Logga in"));
  EXPECT_EQ(dialog->email_box->currentText(), QStringLiteral("rider@example.com"));
  EXPECT_EQ(dialog->password_entry->text(), QStringLiteral("pedal-power-1"));
  EXPECT_NO_THROW(account::Access().logout());

  click_sign_in(dialog);
  EXPECT_EQ(open_sign_in_dialog(), nullptr) << dialog->feedback_label->text().toStdString();
  EXPECT_EQ(window->state().user_email, "rider@example.com");
  EXPECT_NE(account::Access().read()["session"], session);
}

TEST_F(LocalLibraryWindowTest, AnUploadCutOffByClosingTheWindowGoesOnAfterTheNextSignIn) {
  start();
  sign_in("rider@example.com", "pedal-power-1", "pedal-power-1");
  ASSERT_EQ(window->state().user_email, "rider@example.com");
  // A capture in hand, saved with the automatic upload off.
  window->auto_upload_check->click();
  fs::create_directories(env.store / "Original");
  const fs::path capture = env.store / "Original" / "kvall.jsonl";
  common::write_new_file(capture, capture::testing::four_line_capture());
  RecorderState& s = window->state();
  s.source = capture;
  s.unsaved = true;
  s.name = "Kvällslopp";
  window->recorder().refresh();
  window->save->click();
  ASSERT_TRUE(testing::process_until([&] { return !s.busy; }, std::chrono::seconds(60)));
  ASSERT_TRUE(s.saved_file);
  const fs::path package = *s.saved_file;

  // The upload starts, and the window is closed at once (the question about
  // the running upload answered yes): its service ends with it.
  window->upload_button->click();
  ASSERT_TRUE(s.uploading);
  ui.answers.push_back(true);
  window->close();
  testing::process_until([&] { return window.isNull(); }, std::chrono::seconds(5));
  ASSERT_TRUE(window.isNull());
  library->close();
  const std::optional<PendingUpload> pending = read_pending_upload();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->file, package);
  EXPECT_EQ(pending->base, account::kLocalLibraryBase);

  // The next start: after the sign-in the upload goes on by itself, to the
  // analysis, whose page the library serves.
  start();
  save_upload_of(*window)->actions().set_poll_interval(std::chrono::milliseconds(100));
  sign_in("rider@example.com", "pedal-power-1");
  RecorderState& again = window->state();
  ASSERT_EQ(again.user_email, "rider@example.com");
  EXPECT_TRUE(testing::process_until([&] { return again.uploading; }, std::chrono::seconds(5)) ||
              again.analysis_url);
  ASSERT_TRUE(testing::process_until([&] { return !again.uploading; }, std::chrono::seconds(120)));
  EXPECT_EQ(again.upload_status, UPLOAD_DONE);
  ASSERT_TRUE(again.analysis_url);
  EXPECT_EQ(again.saved_file, package);
  EXPECT_FALSE(read_pending_upload());

  account::HttpRequest page;
  page.url = platform_origin() + *again.analysis_url;
  page.total_timeout = std::chrono::seconds(20);
  page.body_limit = 1 << 22;
  page.error_body_limit = 4096;
  const account::HttpReply reply = account::send_request(page);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("<html"), std::string::npos);
}

TEST_F(LocalLibraryWindowTest, AServiceThatCannotStartIsReportedInTheDialog) {
  LocalLibraryOptions options = installed_local_library(install, settings::settings_dir());
  library = std::make_shared<LocalLibrary>(options);  // no service in this install folder
  account::set_local_library(library);
  window = new RecorderWindow(nullptr, AppPaths{install, env.store}, &ui);
  window->QWidget::show();
  VantorDialog* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->address_entry->text(), QString::fromUtf8(kLocalLibraryText));
  EXPECT_FALSE(dialog->password_again_entry->isVisible());
  dialog->email_box->setEditText(QStringLiteral("rider@example.com"));
  dialog->password_entry->setText(QStringLiteral("pedal-power-1"));
  click_sign_in(dialog);
  EXPECT_EQ(dialog->feedback_label->text(), QString::fromUtf8(account::AccessError::message_for("network")));
  EXPECT_FALSE(window->state().user_email);
}

}  // namespace
}  // namespace vantor::app::gui

#endif  // the account service is built
