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
#include "app/gui/gui_testing.h"
#include "app/gui/recorder_window.h"
#include "app/gui/vantor_dialog.h"
#include "app/desktop/local_library.h"
#include "app/forms/sign_in_form.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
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

  // Two different passwords: nothing is made, both fields are emptied.
  dialog->email_box->setEditText(QStringLiteral("rider@example.com"));
  dialog->password_entry->setText(QStringLiteral("pedal-power-1"));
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
  testing::process_for(std::chrono::milliseconds(100));
  const QImage shot = dialog->grab().toImage();
  ASSERT_TRUE(shot.save(shot_path("sign_in_dialog_local_library.png")));
  EXPECT_EQ(testing::colour_at(shot, 4, 4), "#1d252e");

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
