// The sign-in, settings and Zwift dialogs through their real controls, under
// the offscreen platform, against the fake account service on 127.0.0.1 and
// a private settings and recordings folder per test.
#include <QApplication>
#include <QCursor>
#include <QDate>
#include <QDir>
#include <QLineEdit>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/access.h"
#include "account/testing/fake_account_service.h"
#include "app/base/path_text.h"
#include "app/gui/account_dialog.h"
#include "app/gui/gui_testing.h"
#include "app/gui/painted_wait.h"
#include "app/gui/recorder_window.h"
#include "app/gui/vantor_dialog.h"
#include "app/gui/zwift_dialog.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "common/files.h"
#include "settings/credentials.h"
#include "settings/settings.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;
using account::testing::FakeAccountService;
using app::testing::Box;
using nlohmann::ordered_json;
using testing::colour_at;
using testing::process_until;
using ::testing::ElementsAre;

// Expected after a refused password, and put into the sign-in dialog by the screenshot test as a
// long message. It is UTF-8, so it is compared through QString::fromUtf8.
constexpr const char* kLoginFailed =
    "Kontrollera Vantor-inloggningen och att mejladressen är verifierad.";

// A Zwift side whose process list is fixed and which counts starts.
class CountingZwift : public ZwiftSystem {
 public:
  // Answers only for ProgramFiles, and only when a test has set program_files. The real folders of
  // the machine therefore never decide whether a launcher is found.
  std::optional<fs::path> environment_folder(const char* name) override {
    if (std::string(name) == "ProgramFiles" && program_files) return *program_files;
    return std::nullopt;
  }
  // Has no Zwift process in it, so Zwift does not look as if it were already running.
  std::vector<std::string> running_process_names() override { return {"explorer.exe"}; }
  // Records the program path and starts nothing; the folder argument is ignored.
  void start_program(const fs::path& program, const fs::path&) override { started.push_back(program); }
  std::optional<fs::path> program_files;
  std::vector<fs::path> started;
};

// mkpath also creates missing parent folders and succeeds when the folder is already there, so
// each screenshot can call this without any setup.
QString screenshot_path(const char* name) {
  QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
  return QStringLiteral(VANTOR_SCREENSHOT_DIR "/") + QLatin1String(name);
}

// The open dialog of type T, if any.
template <typename T>
T* open_dialog() {
  // A dialog is a top-level widget even when it has a parent, so the search goes through the
  // application's list. The visibility check leaves out a dialog that is closed but not yet
  // deleted.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

// Counts instead of stopping at the first match, because open_dialog cannot tell one open dialog
// from two.
template <typename T>
int count_open() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) ++n;
  }
  return n;
}

// Every shown non-wrapping label and every shown button shows its whole text.
void expect_nothing_clipped(QWidget* dialog) {
  for (QLabel* label : dialog->findChildren<QLabel*>()) {
    if (label->text().isEmpty() || !label->isVisible()) continue;
    if (label->wordWrap()) {
      // A wrapped label may be narrower than its size hint, so what counts is whether its height
      // is enough for the text at the width it really got. A label without wrapping is judged by
      // width alone.
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    } else {
      EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    }
  }
  for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
    if (!button->isVisible()) continue;
    EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
  }
}

// Fixture with a running fake account service, a counting Zwift side and a real window. Tests open
// dialogs through the window, work their controls, and then check the window state, the stored
// settings and the message boxes collected in ui.
class DialogTest : public ::testing::Test {
 protected:
  // First of the members, since the initialisers below build their paths from env.root.
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  FakeAccountService service;
  CountingZwift zwift;
  std::unique_ptr<Diagnostics> diagnostics =
      std::make_unique<Diagnostics>(env.root / "AppData" / "Local" / "Vantor" / "Recorder" / "Logs", "test");
  fs::path install = env.root / "install";
  // A QPointer turns null when the window is deleted. A test may therefore delete the window and
  // make a new one, and TearDown's delete does no harm if none is left.
  QPointer<RecorderWindow> window;

  void SetUp() override {
    // Cleared because this variable takes precedence over the stored address, as
    // InvalidAddressInEffectLeavesTheDialogUsable shows. A value from the outside would lead the
    // tests away from the fake service.
    env.set_env("VANTOR_ACCOUNT_API", std::nullopt);
    service.add_account("anna@example.com", "anna-secret");
    service.add_account("bert@example.com", "bert-secret");
    // Read, changed and written back, so that the other settings stay as they are. This happens
    // before the window is built, so the fake service's address is in place from the start.
    ordered_json document = settings::read_settings();
    document["account_api"] = service.base_url();
    settings::save_settings(document);
    fs::create_directories(install);
    fs::copy_file(VANTOR_FAVICON, install / "favicon.png");
    window = new RecorderWindow(diagnostics.get(), AppPaths{install, env.store}, &ui);
    // Must be set before any sign-in, because the first sign-in of a window may start Zwift.
    window->dialog_services.zwift = &zwift;
    window->dialog_services.request_timeout = std::chrono::seconds(5);
    // The qualified name calls QWidget's own show(), not one that RecorderWindow may declare.
    window->QWidget::show();
  }
  // The dialogs are children of the window and go with it.
  void TearDown() override { delete window; }
  RecorderState& s() { return window->state(); }

  // Gives null if the window refused the request. If a sign-in dialog is already open, that same
  // dialog is returned.
  VantorDialog* open_sign_in() {
    window->vantor_dialog();
    return open_dialog<VantorDialog>();
  }
  // Signs in through the dialog's controls and lets the idle callbacks run.
  void sign_in(const QString& email, const QString& password, bool remember = false) {
    VantorDialog* dialog = open_sign_in();
    // A failed ASSERT leaves only this helper, not the test that called it. Callers that depend on
    // the sign-in therefore check user_email again themselves.
    ASSERT_NE(dialog, nullptr);
    dialog->email_box->setEditText(email);
    dialog->password_entry->setText(password);
    // Clicked only when the state differs, since a click toggles the box. Unticking also has an
    // effect of its own: it forgets the stored login at once.
    if (dialog->remember_check->isChecked() != remember) dialog->remember_check->click();
    QTest::mouseClick(dialog->sign_in_button, Qt::LeftButton);
    testing::process_for(std::chrono::milliseconds(50));
  }
  // Closes the log before reading it, so this belongs at the end of a test. The text of all files
  // in the log folder is joined, so a search covers the whole log.
  std::string log_text() {
    diagnostics->close();
    std::string text;
    for (const auto& entry : fs::directory_iterator(diagnostics->folder()))
      text += common::read_file(entry.path());
    return text;
  }
};

// ----------------------------------------------------------- sign-in dialog

TEST_F(DialogTest, SignInDialogRefusalsInOrder) {
  // The three state flags to set, and the one box that the window must show for them.
  struct Case {
    const char* what;
    bool uploading, busy, unsaved;
    Box box;
  };
  // The first case sets all three flags and still expects the upload message, which shows that
  // uploading is checked first. Busy and unsaved are then tried one at a time and share a text.
  const std::vector<Case> cases = {
      {"uploading", true, true, true,
       {"information", "Uppladdning pågår", "Invänta uppladdningen innan du byter konto."}},
      {"busy", false, true, false,
       {"information", "Avsluta inspelningen först", "Stoppa och spara innan du byter användare."}},
      {"unsaved", false, false, true,
       {"information", "Avsluta inspelningen först", "Stoppa och spara innan du byter användare."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorded boxes pile up across cases, while ElementsAre below accepts exactly one.
    ui.boxes.clear();
    s().uploading = c.uploading;
    s().busy = c.busy;
    s().unsaved = c.unsaved;
    window->vantor_dialog();
    EXPECT_THAT(ui.boxes, ElementsAre(c.box));
    EXPECT_EQ(count_open<VantorDialog>(), 0);
  }
}

TEST_F(DialogTest, SecondRequestRaisesTheOpenDialog) {
  VantorDialog* first = open_sign_in();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Vantor-konto"));
  EXPECT_TRUE(first->isModal());
  EXPECT_EQ(first->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(first->parentWidget(), window.data());
  EXPECT_FALSE(first->windowIcon().isNull());
  // The second request must neither add a dialog nor replace the open one, hence both the count
  // and the pointer are checked.
  window->vantor_dialog();
  EXPECT_EQ(count_open<VantorDialog>(), 1);
  EXPECT_EQ(open_dialog<VantorDialog>(), first);
  // Closed by its frame, it counts as gone.
  first->close();
  testing::process_for(std::chrono::milliseconds(20));
  VantorDialog* second = open_sign_in();
  ASSERT_NE(second, nullptr);
  // Checked by count and not against the old pointer, since a new dialog may be given the address
  // of a deleted one.
  EXPECT_EQ(count_open<VantorDialog>(), 1);
}

TEST_F(DialogTest, OpensWithTheRememberedSignInOfThisServer) {
  // A second server with a login of its own. Logins are kept per server address, so zed must not
  // turn up in the list, which holds bert alone.
  FakeAccountService other;
  settings::remember_vantor(other.base_url(), "zed@example.com", "zed-pw", settings::Remember::Keep);
  settings::remember_vantor(service.base_url(), "bert@example.com", "bert-secret", settings::Remember::Keep);
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->email_box->currentText(), QStringLiteral("bert@example.com"));
  EXPECT_EQ(dialog->password_entry->text(), QStringLiteral("bert-secret"));
  EXPECT_EQ(dialog->password_entry->echoMode(), QLineEdit::Password);
  // Asks the style in effect for this field which character hides the text; 0x2022 is the Unicode
  // bullet.
  EXPECT_EQ(dialog->password_entry->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                       dialog->password_entry),
            0x2022);
  EXPECT_TRUE(dialog->remember_check->isChecked());
  ASSERT_EQ(dialog->email_box->count(), 1);
  EXPECT_EQ(dialog->email_box->itemText(0), QStringLiteral("bert@example.com"));
  EXPECT_EQ(dialog->address_entry->text(), QString::fromStdString(service.base_url()));
  EXPECT_EQ(dialog->feedback_label->text(), QString());
}

TEST_F(DialogTest, TypingARememberedAddressFillsItsPassword) {
  settings::remember_vantor(service.base_url(), "anna@example.com", "anna-secret", settings::Remember::Keep);
  settings::remember_vantor(service.base_url(), "bert@example.com", "bert-secret", settings::Remember::Keep);
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  // The dialog opened with bert, the login stored last. Emptying the address must take the
  // password and the tick away with it.
  dialog->email_box->clearEditText();
  EXPECT_EQ(dialog->password_entry->text(), QString());
  EXPECT_FALSE(dialog->remember_check->isChecked());
  QTest::keyClicks(dialog->email_box->lineEdit(), QStringLiteral("anna@example.com"));
  EXPECT_EQ(dialog->password_entry->text(), QStringLiteral("anna-secret"));
  EXPECT_TRUE(dialog->remember_check->isChecked());
  QTest::keyClicks(dialog->email_box->lineEdit(), QStringLiteral("x"));
  EXPECT_EQ(dialog->password_entry->text(), QString());
  EXPECT_FALSE(dialog->remember_check->isChecked());
  // Choosing from the list works the same.
  dialog->email_box->setCurrentIndex(1);
  // Entry 1 is bert, the second login stored; entry 0 is anna.
  EXPECT_EQ(dialog->email_box->currentText(), QStringLiteral("bert@example.com"));
  EXPECT_EQ(dialog->password_entry->text(), QStringLiteral("bert-secret"));
  EXPECT_TRUE(dialog->remember_check->isChecked());
}

TEST_F(DialogTest, UntickingForgetsAtOnce) {
  settings::remember_vantor(service.base_url(), "anna@example.com", "anna-secret", settings::Remember::Keep);
  settings::remember_vantor(service.base_url(), "bert@example.com", "bert-secret", settings::Remember::Keep);
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(dialog->email_box->currentText(), QStringLiteral("bert@example.com"));
  // The box opened ticked because bert is remembered, so this click unticks it and removes the
  // stored login without waiting for a sign-in.
  dialog->remember_check->click();
  EXPECT_FALSE(settings::remembered_vantor(service.base_url(), "bert@example.com"));
  ASSERT_EQ(dialog->email_box->count(), 1);
  EXPECT_EQ(dialog->email_box->itemText(0), QStringLiteral("anna@example.com"));
  // The address leaves the list but stays in the edit field: updating the list must not overwrite
  // what the user is working on.
  EXPECT_EQ(dialog->email_box->currentText(), QStringLiteral("bert@example.com"));
  // Ticking stores nothing before a sign-in.
  dialog->remember_check->click();
  EXPECT_FALSE(settings::remembered_vantor(service.base_url(), "bert@example.com"));
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(DialogTest, FailedForgettingShowsTheBox) {
  settings::remember_vantor(service.base_url(), "anna@example.com", "anna-secret", settings::Remember::Keep);
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  // Once the dialog has read the login, its file is replaced by a folder of the same name with an
  // entry in it. Such a path can be neither written as a file nor removed by a plain delete, so
  // the forgetting fails.
  const fs::path file = env.root / "AppData" / "Local" / "Vantor" / "Recorder" / "remembered-vantor.bin";
  fs::remove(file);
  fs::create_directories(file / "x");
  dialog->remember_check->click();
  EXPECT_THAT(ui.boxes, ElementsAre(Box{"error", "Kunde inte glömma", "Sparade uppgifter kunde inte tas bort."}));
  // Cast to QWidget first and to void only then. The addresses are compared as raw pointers, and a
  // derived class and its base need not share an address.
  EXPECT_EQ(ui.boxes[0].parent, static_cast<void*>(static_cast<QWidget*>(dialog)));
}

TEST_F(DialogTest, FailedSignInShowsTheMessageAndClearsThePassword) {
  // Asks to be remembered, so that the check below shows that a refused sign-in stores nothing.
  sign_in(QStringLiteral("anna@example.com"), QStringLiteral("wrong-password"), true);
  VantorDialog* dialog = open_dialog<VantorDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->feedback_label->text(), QString::fromUtf8(kLoginFailed));
  EXPECT_EQ(dialog->password_entry->text(), QString());
  EXPECT_FALSE(s().user_email);
  EXPECT_FALSE(settings::remembered_vantor(service.base_url(), "anna@example.com"));
  EXPECT_EQ(log_text().find("wrong-password"), std::string::npos);
}

TEST_F(DialogTest, SignInSwitchesTheWindowToTheAccount) {
  // Stored before the sign-in so that the window finds them: the number 777 becomes the text in
  // the target field, and the shared mode gives "gemensamt" in the account label.
  settings::save_profile("anna@example.com", ordered_json{{"target", 777}, {"ghost_mode", "shared"}});
  settings::store_ghost("anna@example.com", "shared", "ghost@zwift.example", "ghost-pw");
  // Leftovers from before the switch. The upload status must be emptied and the name replaced by
  // the default one with today's date.
  s().upload_status = "Uppladdad.";
  s().name = "Gammalt namn";
  sign_in(QStringLiteral(" Anna@Example.com "), QStringLiteral("anna-secret"), true);
  EXPECT_EQ(count_open<VantorDialog>(), 0);
  EXPECT_EQ(s().user_email, "anna@example.com");
  EXPECT_EQ(window->target_entry->text(), QStringLiteral("777"));
  const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
  EXPECT_EQ(window->name_entry->text(), QStringLiteral("Träningspass ") + today);
  EXPECT_EQ(window->upload_status_label->text(), QString());
  EXPECT_TRUE(s().account_ready);
  EXPECT_TRUE(window->rec->isEnabled());
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Redo att spela in."));
  EXPECT_EQ(window->detail_label->text(), QStringLiteral("Inställningar laddade för inloggad användare."));
  EXPECT_EQ(window->account_label->text(), QStringLiteral("anna@example.com · Ghost: gemensamt"));
  // Asked without an address, this gives the login remembered for the server, here the one just
  // used.
  const auto remembered = settings::remembered_vantor(service.base_url());
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->email, "anna@example.com");
  EXPECT_EQ(log_text().find("anna-secret"), std::string::npos);
}

TEST_F(DialogTest, WithoutAGhostLoginRecStaysDisabledUntilItIsSaved) {
  sign_in(QStringLiteral("anna@example.com"), QStringLiteral("anna-secret"));
  ASSERT_EQ(s().user_email, "anna@example.com");
  // Being signed in is not enough for REC: user_email is set, but account_ready stays false until
  // a ghost login is stored.
  EXPECT_FALSE(s().account_ready);
  EXPECT_FALSE(window->rec->isEnabled());
  window->account_dialog();
  AccountDialog* settings_dialog = open_dialog<AccountDialog>();
  ASSERT_NE(settings_dialog, nullptr);
  settings_dialog->ghost_user_entry->setText(QStringLiteral("ghost@zwift.example"));
  settings_dialog->ghost_password_entry->setText(QStringLiteral("ghost-pw"));
  settings_dialog->save_button->click();
  // Lets events run after the click, so that the dialog has gone before the open dialogs are
  // counted.
  testing::process_for(std::chrono::milliseconds(30));
  EXPECT_EQ(count_open<AccountDialog>(), 0);
  EXPECT_TRUE(s().account_ready);
  EXPECT_TRUE(window->rec->isEnabled());
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Kontot sparat. Du kan nu starta inspelningen."));
}

TEST_F(DialogTest, ZwiftStartsOnlyAfterTheFirstSignInOfTheRun) {
  zwift.program_files = env.root / "pf";
  fs::create_directories(env.root / "pf" / "Zwift");
  // Two bytes are enough, because CountingZwift only notes the path and never runs the file.
  common::write_new_file(env.root / "pf" / "Zwift" / "ZwiftLauncher.exe", "MZ");
  sign_in(QStringLiteral("anna@example.com"), QStringLiteral("anna-secret"));
  ASSERT_EQ(s().user_email, "anna@example.com");
  EXPECT_THAT(zwift.started, ElementsAre(env.root / "pf" / "Zwift" / "ZwiftLauncher.exe"));
  // This flag is what holds back a second start: when bert signs in to the same window, the number
  // of starts stays at one.
  EXPECT_TRUE(s().zwift_start_checked);
  sign_in(QStringLiteral("bert@example.com"), QStringLiteral("bert-secret"));
  ASSERT_EQ(s().user_email, "bert@example.com");
  EXPECT_EQ(zwift.started.size(), 1u);
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(DialogTest, ZwiftOffIsNeverStartedAndAFailureWarns) {
  {
    // Turned off explicitly, since the test before this one gets a start without touching the
    // setting. Off must mean no start and no warning either.
    ordered_json document = settings::read_settings();
    document["launch_zwift"] = false;
    settings::save_settings(document);
  }
  sign_in(QStringLiteral("anna@example.com"), QStringLiteral("anna-secret"));
  EXPECT_TRUE(zwift.started.empty());
  EXPECT_TRUE(ui.boxes.empty());

  // A new run with the setting on but no launcher anywhere.
  delete window;
  {
    // zwift_start_checked belongs to the window's state, so a new window looks for Zwift again at
    // its first sign-in. The setting is changed while no window exists.
    ordered_json document = settings::read_settings();
    document["launch_zwift"] = true;
    settings::save_settings(document);
  }
  window = new RecorderWindow(diagnostics.get(), AppPaths{install, env.store}, &ui);
  // dialog_services belongs to the window, so the counting Zwift side must be set again on the new
  // one.
  window->dialog_services.zwift = &zwift;
  window->QWidget::show();
  sign_in(QStringLiteral("anna@example.com"), QStringLiteral("anna-secret"));
  // program_files is not set in this test, so no launcher is found. The user gets one warning, and
  // nothing is started.
  EXPECT_THAT(ui.boxes,
              ElementsAre(Box{"warning", "Zwift kunde inte startas",
                              "Välj Zwifts programfil under Inställningar → Starta Zwift. Du kan också "
                              "öppna Zwift själv. Inspelningen startas med REC."}));
  EXPECT_TRUE(zwift.started.empty());
}

TEST_F(DialogTest, SignOutForgetsAndResetsTheWindow) {
  sign_in(QStringLiteral("anna@example.com"), QStringLiteral("anna-secret"), true);
  ASSERT_EQ(s().user_email, "anna@example.com");
  // Set only so that there is something to clear: after signing out, the target field must be
  // empty.
  s().target = "555";
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->password_entry->text(), QStringLiteral("anna-secret"));
  dialog->sign_out_button->click();
  // Signing out leaves the dialog open for the next user, but empties the password, the tick and
  // the list, and deletes the remembered login.
  EXPECT_EQ(dialog->feedback_label->text(), QStringLiteral("Utloggad."));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->password_entry->text(), QString());
  EXPECT_FALSE(dialog->remember_check->isChecked());
  EXPECT_EQ(dialog->email_box->count(), 0);
  EXPECT_FALSE(s().user_email);
  EXPECT_FALSE(s().account_ready);
  EXPECT_EQ(window->target_entry->text(), QString());
  EXPECT_EQ(window->account_label->text(), QStringLiteral("Logga in på Vantor för att börja."));
  EXPECT_FALSE(settings::remembered_vantor(service.base_url(), "anna@example.com"));
}

TEST_F(DialogTest, SavingAnotherServersAddressFailsWhileTheAccessStateExists) {
  sign_in(QStringLiteral("anna@example.com"), QStringLiteral("anna-secret"));
  // A working server with a well-formed address, so the refusal below comes from the access state
  // left by the sign-in and not from the form of the address.
  FakeAccountService other;
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  dialog->address_entry->setText(QString::fromStdString(other.base_url()));
  dialog->save_address_button->click();
  EXPECT_EQ(dialog->feedback_label->text(),
            QStringLiteral("Adressen kunde inte sparas. Använd verifierad HTTPS-adress inklusive "
                           "/api/recorder/v1."));
  EXPECT_EQ(settings::read_settings()["account_api"], service.base_url());
  // Under the same access state an empty address is accepted, so the refusal concerns the change
  // to another server and not saving as such.
  dialog->address_entry->clear();
  dialog->save_address_button->click();
  EXPECT_EQ(dialog->feedback_label->text(),
            QStringLiteral("Serveradress sparad. Logga därefter in på Vantor."));
}

TEST_F(DialogTest, InvalidAddressInEffectLeavesTheDialogUsable) {
  // The variable wins over the address stored in SetUp, and the address field shows it. A bad
  // address does not keep the dialog from opening; the error appears at sign-in, and the password
  // is cleared as after any failed attempt here.
  env.set_env("VANTOR_ACCOUNT_API", "http://localhost/api/recorder/v1");
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->address_entry->text(), QStringLiteral("http://localhost/api/recorder/v1"));
  dialog->email_box->setEditText(QStringLiteral("anna@example.com"));
  dialog->password_entry->setText(QStringLiteral("anna-secret"));
  dialog->sign_in_button->click();
  EXPECT_EQ(dialog->feedback_label->text(),
            QStringLiteral("Kontoserverns adress saknas eller är fel. Produktionsservern är ännu inte "
                           "aktiverad."));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->password_entry->text(), QString());
}

TEST_F(DialogTest, SlowSignInKeepsTheWindowPaintedAndDropsInput) {
  // 1.2 s is well below the 5 s request timeout from SetUp, so the sign-in is slow but succeeds.
  service.set_slow_reply_delay(std::chrono::milliseconds(1200));
  service.set_fault(FakeAccountService::Endpoint::Login, FakeAccountService::Fault::SlowReply);
  VantorDialog* dialog = open_sign_in();
  ASSERT_NE(dialog, nullptr);
  dialog->email_box->setEditText(QStringLiteral("anna@example.com"));
  dialog->password_entry->setText(QStringLiteral("anna-secret"));
  int ticks = 0;
  bool busy_cursor = false;
  // Taken before the wait, because a delivered click on the sign-out button would raise this
  // number.
  int sign_outs_before = static_cast<int>(service.count("/api/recorder/v1/logout"));
  QTimer ticker;
  // The timer can fire during the click below only if events are still processed while the request
  // waits. At 50 ms a tick, 1200 ms give room for about 24 ticks; at least 10 are required, which
  // leaves a margin for a busy machine.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    ++ticks;
    if (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor)
      busy_cursor = true;
    // The third tick comes about 150 ms into the wait, when the request is surely still open.
    if (ticks == 3) {
      // Input during the wait is dropped, not delivered later.
      QTest::mouseClick(dialog->sign_out_button, Qt::LeftButton);
      QTest::keyClick(dialog->password_entry, Qt::Key_A);
    }
  });
  ticker.start(50);
  const auto started = std::chrono::steady_clock::now();
  // click() returns only when the sign-in is done, so the time taken around it is the length of
  // the wait. The check asks for 1100 ms, a little under the delay of 1200.
  dialog->sign_in_button->click();
  const auto waited = std::chrono::steady_clock::now() - started;
  ticker.stop();
  // Gives input that was merely queued a chance to arrive. Had it been held back instead of
  // dropped, the sign-out would happen here and the checks below would fail.
  testing::process_for(std::chrono::milliseconds(50));
  EXPECT_GE(waited, std::chrono::milliseconds(1100));
  EXPECT_GE(ticks, 10);  // the event loop ran while the call waited
  EXPECT_TRUE(busy_cursor);
  // No override cursor may be left behind, or the whole application would keep showing the wait
  // cursor.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(s().user_email, "anna@example.com");
  EXPECT_EQ(static_cast<int>(service.count("/api/recorder/v1/logout")), sign_outs_before);
}

TEST_F(DialogTest, PaintedWaitPassesTheErrorOn) {
  // The exception reaches the caller with its own type. The second call shows that the work is
  // finished on return, so it may capture local variables by reference.
  EXPECT_THROW(run_while_painted([] { throw common::ValidationError("x"); }), common::ValidationError);
  int value = 0;
  run_while_painted([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

// ---------------------------------------------------------- settings dialog

TEST_F(DialogTest, SettingsDialogRefusals) {
  // While a recording is busy the request opens nothing at all. Once it is not, but nobody is
  // signed in, the sign-in dialog comes up instead of the settings.
  s().busy = true;
  window->account_dialog();
  EXPECT_EQ(count_open<AccountDialog>(), 0);
  EXPECT_EQ(count_open<VantorDialog>(), 0);
  s().busy = false;
  window->account_dialog();
  EXPECT_EQ(count_open<AccountDialog>(), 0);
  EXPECT_EQ(count_open<VantorDialog>(), 1);
}

// Starts each test with anna signed in, but without a ghost login, so account_ready is false until
// a test stores one and saves.
class SignedInTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    sign_in(QStringLiteral("anna@example.com"), QStringLiteral("anna-secret"));
    ASSERT_EQ(s().user_email, "anna@example.com");
    // With no launcher to be found, the first sign-in leaves a Zwift warning. It is removed so
    // that tests can compare the complete list of boxes.
    ui.boxes.clear();
  }
  AccountDialog* open_settings() {
    window->account_dialog();
    return open_dialog<AccountDialog>();
  }
};

TEST_F(SignedInTest, ModeSwitchShowsThatModesUserName) {
  settings::store_ghost("anna@example.com", "shared", "shared@zwift.example", "pw");
  AccountDialog* dialog = open_settings();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Inställningar"));
  EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog->email_label->text(), QStringLiteral("anna@example.com"));
  EXPECT_TRUE(dialog->shared_option->isChecked());
  EXPECT_EQ(dialog->ghost_user_entry->text(), QStringLiteral("shared@zwift.example"));
  // The stored password is never put into the field, although the user name is.
  EXPECT_EQ(dialog->ghost_password_entry->text(), QString());
  // A half-entered password must not follow into the other mode, where it would be saved with
  // another user name.
  dialog->ghost_password_entry->setText(QStringLiteral("typed"));
  dialog->personal_option->click();
  EXPECT_EQ(dialog->ghost_user_entry->text(), QString());
  EXPECT_EQ(dialog->ghost_password_entry->text(), QString());
  // Stored while the dialog is open. Going to the shared mode and back shows that the name is read
  // anew at each switch and not kept from the opening.
  settings::store_ghost("anna@example.com", "personal", "own@zwift.example", "pw");
  dialog->shared_option->click();
  dialog->personal_option->click();
  EXPECT_EQ(dialog->ghost_user_entry->text(), QStringLiteral("own@zwift.example"));
}

TEST_F(SignedInTest, SavingAnAlreadyStoredLoginWithoutItsPassword) {
  settings::store_ghost("anna@example.com", "personal", "own@zwift.example", "pw");
  s().target = "4711";
  AccountDialog* dialog = open_settings();
  ASSERT_NE(dialog, nullptr);
  dialog->personal_option->click();
  dialog->ghost_user_entry->setText(QStringLiteral("other@zwift.example"));
  dialog->save_button->click();
  EXPECT_THAT(ui.boxes, ElementsAre(Box{"error", "Kunde inte spara",
                                        "Ange giltig ghost-inloggning eller välj ett redan sparat konto."}));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(s().account_ready);
  dialog->ghost_user_entry->setText(QStringLiteral("own@zwift.example"));
  dialog->save_button->click();
  testing::process_for(std::chrono::milliseconds(30));
  EXPECT_EQ(count_open<AccountDialog>(), 0);
  EXPECT_TRUE(s().account_ready);
  // The target is text in the window state but is saved as a number: "4711" becomes 4711. The
  // state and the profile on disk must hold the same document.
  EXPECT_EQ(s().settings, (ordered_json{{"target", 4711}, {"ghost_mode", "personal"}}));
  EXPECT_EQ(settings::read_profile("anna@example.com"), s().settings);
  EXPECT_EQ(window->account_label->text(), QStringLiteral("anna@example.com · Ghost: eget"));
}

TEST_F(SignedInTest, RecordingFolderChoice) {
  AccountDialog* dialog = open_settings();
  ASSERT_NE(dialog, nullptr);
  const fs::path old_store = s().store;
  // Refused: no write access (even for the superuser).
  ui.paths.push_back(fs::path("/proc"));
  dialog->folder_button->click();
  // The folder question itself is recorded as a box, so a refused folder gives two entries: the
  // question and the error.
  EXPECT_THAT(ui.boxes, ElementsAre(Box{"folder", "Välj inspelningsmapp", ""},
                                    Box{"error", "Kunde inte spara mapp",
                                        "Kontrollera att mappen går att skriva till och att "
                                        "inställningarna kan sparas."}));
  EXPECT_EQ(s().store, old_store);
  // Cancelled: nothing.
  ui.boxes.clear();
  ui.paths.push_back(std::nullopt);
  dialog->folder_button->click();
  // Just the question: a cancelled choice shows no error.
  EXPECT_EQ(ui.boxes.size(), 1u);
  // Accepted.
  const fs::path chosen = env.root / "Mina lopp åäö";
  // The name has spaces and letters outside ASCII, so the path must survive the way through UTF-8
  // into the settings and back to the label.
  fs::create_directories(chosen);
  ui.paths.push_back(chosen);
  dialog->folder_button->click();
  EXPECT_EQ(s().store, chosen);
  EXPECT_EQ(s().settings["recording_folder"], utf8_text(chosen));
  EXPECT_EQ(settings::read_profile("anna@example.com")["recording_folder"], utf8_text(chosen));
  // The label's text may contain zero-width spaces, U+200B, which let a long path break across
  // lines. They are taken out of a copy before the comparison.
  EXPECT_EQ(dialog->folder_label->text().remove(QChar(0x200B)), qt_path(chosen));
}

// -------------------------------------------------------------- Zwift dialog

TEST_F(SignedInTest, ZwiftDialogPathRules) {
  const fs::path folder = env.root / "Zwift";
  // A folder whose name ends in .exe: the ending alone must not be enough.
  fs::create_directories(folder / "Folder.exe");
  common::write_new_file(folder / "ZWIFTLAUNCHER.EXE", "MZ");
  AccountDialog* settings_dialog = open_settings();
  ASSERT_NE(settings_dialog, nullptr);
  settings_dialog->zwift_button->click();
  ZwiftDialog* dialog = open_dialog<ZwiftDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Starta Zwift"));
  // The parent is the settings dialog it was opened from, not the main window.
  EXPECT_EQ(dialog->parentWidget(), settings_dialog);
  EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
  EXPECT_TRUE(dialog->launch_check->isChecked());
  EXPECT_EQ(dialog->path_entry->text(), QString());

  const Box refused{"error", "Välj Zwift", "Välj en befintlig Zwift-programfil (.exe)."};
  struct Case {
    const char* what;
    bool launch;
    QString path;
    bool saved;
  };
  // The accepted case stands last because saving closes the dialog; the pointer must not be used
  // for another case after that.
  const std::vector<Case> cases = {
      {"flag with an empty field", true, QString(), false},
      {"relative", true, QStringLiteral("Zwift/ZwiftLauncher.exe"), false},
      {"folder", true, qt_path(folder / "Folder.exe"), false},
      {"missing file", true, qt_path(folder / "Missing.exe"), false},
      {".EXE accepted", true, qt_path(folder / "ZWIFTLAUNCHER.EXE"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.boxes.clear();
    dialog->launch_check->setChecked(c.launch);
    dialog->path_entry->setText(c.path);
    dialog->save_button->click();
    if (c.saved) {
      EXPECT_TRUE(ui.boxes.empty());
      testing::process_for(std::chrono::milliseconds(20));
      EXPECT_EQ(count_open<ZwiftDialog>(), 0);
      // Saved in the spelling given, so the upper-case ending is accepted but not rewritten.
      EXPECT_EQ(settings::read_settings()["zwift_executable"], utf8_text(folder / "ZWIFTLAUNCHER.EXE"));
      EXPECT_EQ(settings::read_settings()["launch_zwift"], true);
    } else {
      EXPECT_THAT(ui.boxes, ElementsAre(refused));
      EXPECT_EQ(ui.boxes[0].parent, static_cast<void*>(static_cast<QWidget*>(dialog)));
      EXPECT_TRUE(dialog->isVisible());
    }
  }
  EXPECT_TRUE(settings_dialog->isVisible());

  // The flag clear with an empty field is stored as it is.
  settings_dialog->zwift_button->click();
  // Looked up again, since the earlier pointer belonged to the dialog that saving closed.
  dialog = open_dialog<ZwiftDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->path_entry->text(), qt_path(folder / "ZWIFTLAUNCHER.EXE"));
  dialog->launch_check->setChecked(false);
  // An empty path was refused above with the flag set. With the flag clear it is valid, and an
  // empty string replaces the stored path.
  dialog->path_entry->clear();
  dialog->save_button->click();
  EXPECT_EQ(settings::read_settings()["launch_zwift"], false);
  EXPECT_EQ(settings::read_settings()["zwift_executable"], "");
}

TEST_F(SignedInTest, ZwiftDialogChooseFile) {
  AccountDialog* settings_dialog = open_settings();
  ASSERT_NE(settings_dialog, nullptr);
  // Called directly with the settings dialog as parent, without going through its button.
  window->zwift_dialog(settings_dialog);
  ZwiftDialog* dialog = open_dialog<ZwiftDialog>();
  ASSERT_NE(dialog, nullptr);
  // The text need not name a real file, since the path is checked on saving and not while it is
  // edited. A cancelled choice must leave it untouched.
  dialog->path_entry->setText(QStringLiteral("/keep/me.exe"));
  ui.paths.push_back(std::nullopt);
  dialog->choose_button->click();
  EXPECT_EQ(dialog->path_entry->text(), QStringLiteral("/keep/me.exe"));
  ui.paths.push_back(env.root / "Chosen.exe");
  dialog->choose_button->click();
  EXPECT_EQ(dialog->path_entry->text(), qt_path(env.root / "Chosen.exe"));
  // One entry for each click: the cancelled choice asks the same question as the accepted one.
  EXPECT_THAT(ui.boxes, ElementsAre(Box{"open_file", "Välj Zwift Launcher", "Windows-program (*.exe)"},
                                    Box{"open_file", "Välj Zwift Launcher", "Windows-program (*.exe)"}));
}

// -------------------------------------------------------------- screenshots

TEST_F(SignedInTest, ScreenshotsOfTheThreeDialogs) {
  settings::store_ghost("anna@example.com", "shared", "ghost@zwift.example", "ghost-pw");
  settings::remember_vantor(service.base_url(), "anna@example.com", "anna-secret", settings::Remember::Keep);

  VantorDialog* sign_in_dialog = open_sign_in();
  ASSERT_NE(sign_in_dialog, nullptr);
  // Set by hand, so that the layout is also checked with a long message and no failed sign-in is
  // needed.
  sign_in_dialog->feedback_label->setText(QString::fromUtf8(kLoginFailed));
  // Gives the new text time to be laid out before the picture is taken and the sizes are compared.
  testing::process_for(std::chrono::milliseconds(100));
  QImage shot = sign_in_dialog->grab().toImage();
  ASSERT_TRUE(shot.save(screenshot_path("sign_in_dialog.png")));
  EXPECT_EQ(colour_at(shot, 4, 4), "#1d252e");
  // The sample lies 6 pixels inside the right edge at half height, clear of the password dots at
  // the left. geometry() is relative to the parent widget, so the point fits the picture only
  // while the field sits directly in the dialog.
  const QPoint field = sign_in_dialog->password_entry->geometry().center();
  EXPECT_EQ(colour_at(shot, sign_in_dialog->password_entry->geometry().right() - 6, field.y()), "#142330");
  expect_nothing_clipped(sign_in_dialog);
  // Closed before the next dialog is opened, so that the two application-modal dialogs do not
  // overlap.
  sign_in_dialog->close();

  AccountDialog* settings_dialog = open_settings();
  ASSERT_NE(settings_dialog, nullptr);
  settings_dialog->ghost_password_entry->setText(QStringLiteral("hemligt"));
  testing::process_for(std::chrono::milliseconds(100));
  shot = settings_dialog->grab().toImage();
  ASSERT_TRUE(shot.save(screenshot_path("settings_dialog.png")));
  EXPECT_EQ(colour_at(shot, 4, 4), "#1d252e");
  expect_nothing_clipped(settings_dialog);

  settings_dialog->zwift_button->click();
  ZwiftDialog* zwift_dialog = open_dialog<ZwiftDialog>();
  ASSERT_NE(zwift_dialog, nullptr);
  // Only shown and never saved, so the file need not exist; it gives the field a path of realistic
  // length.
  zwift_dialog->path_entry->setText(QStringLiteral("C:\\Program Files (x86)\\Zwift\\ZwiftLauncher.exe"));
  testing::process_for(std::chrono::milliseconds(100));
  shot = zwift_dialog->grab().toImage();
  ASSERT_TRUE(shot.save(screenshot_path("zwift_dialog.png")));
  EXPECT_EQ(colour_at(shot, 4, 4), "#1d252e");
  expect_nothing_clipped(zwift_dialog);
}

}  // namespace
}  // namespace vantor::app::gui
