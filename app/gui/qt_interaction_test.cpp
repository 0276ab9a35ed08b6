// The real message boxes and file choosers behind Interaction: what they show
// (titles, texts, Swedish buttons), how they answer, and a screenshot of each.
#include "app/gui/qt_interaction.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "app/gui/gui_testing.h"
#include "app/testing/app_env.h"
#include "common/files.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;

// Runs `act` on the modal dialog once it is shown (from inside its own event
// loop), after saving its screenshot as `shot`.
void when_shown(const char* shot, std::function<void(QWidget*)> act) {
  // On the heap because this function returns before the dialog exists. Callers arm it first and
  // then make the blocking call, whose event loop delivers the ticks.
  auto* timer = new QTimer;
  timer->setInterval(10);
  // `act` is copied into the slot, but whatever it captured by reference must live until the
  // dialog has closed. The tests ensure this by making the blocking call in the same scope.
  QObject::connect(timer, &QTimer::timeout, [timer, shot, act] {
    QWidget* dialog = QApplication::activeModalWidget();
    // No visible dialog yet: leave the timer running and look again 10 ms later.
    if (!dialog || !dialog->isVisible()) return;
    // Stopped before events are processed below, since another tick in there would run `act` a
    // second time on the same dialog.
    timer->stop();
    // Deferred because this code runs inside the timer's own signal.
    timer->deleteLater();
    // Lets pending layout and paint work finish, so that the screenshot shows the complete dialog.
    QApplication::processEvents();
    QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
    EXPECT_TRUE(dialog->grab().save(QStringLiteral(VANTOR_SCREENSHOT_DIR "/") + QLatin1String(shot)));
    // `act` has to end by closing the dialog, otherwise the call that opened it does not return.
    act(dialog);
  });
  timer->start();
}

// Clicks the chooser's accepting button ("Open", "Save", "Choose").
void press_accept(QFileDialog* chooser) {
  // The button box can be found as a child because the chooser is Qt's own widget dialog; a native
  // platform chooser would have no such child.
  auto* buttons = chooser->findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  for (QAbstractButton* button : buttons->buttons()) {
    // Matched by role and not by text, so one helper serves buttons labelled "Öppna" and "Spara"
    // alike.
    if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) {
      // The chooser reads the folder in the background first.
      ASSERT_TRUE(testing::process_until([&] { return button->isEnabled(); }, std::chrono::seconds(10)))
          << button->text().toStdString();
      // click() does nothing on a disabled button, which is why the wait above comes first.
      button->click();
      return;
    }
  }
  FAIL() << "no accepting button";
}

QString shown_text(QWidget* dialog) {
  auto* box = qobject_cast<QMessageBox*>(dialog);
  return box ? box->text() : QString();
}

// Members are built in the order declared and destroyed in reverse: `ui` takes the address of
// `window`, so `window` has to come before it.
class QtInteractionTest : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  QWidget window;
  QtInteraction ui{&window};
  void SetUp() override { window.show(); }
};

TEST_F(QtInteractionTest, BoxesShowTitleAndTextOverTheWindow) {
  struct Case {
    const char* shot;
    std::function<void()> show;
    QMessageBox::Icon icon;
  };
  const std::string title = "Sparandet misslyckades";
  const std::string text = "Collector capture has no valid end record: 'Kvällslopp åäö.jsonl'";
  const Case cases[] = {
      {"box_error.png", [&] { ui.error(title, text); }, QMessageBox::Critical},
      {"box_warning.png", [&] { ui.warning(title, text); }, QMessageBox::Warning},
      {"box_information.png", [&] { ui.information(title, text); }, QMessageBox::Information},
  };
  for (const Case& c : cases) {
    // The checks live in the callback, so a call that returned without opening a box would pass
    // unnoticed without this flag.
    bool seen = false;
    when_shown(c.shot, [&](QWidget* dialog) {
      seen = true;
      auto* box = qobject_cast<QMessageBox*>(dialog);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowTitle().toStdString(), title);
      EXPECT_EQ(box->text().toStdString(), text);
      EXPECT_EQ(box->icon(), c.icon);
      // Without a parent argument the box must fall back to the window handed to the QtInteraction
      // constructor.
      EXPECT_EQ(box->parentWidget(), &window);
      box->buttons().front()->click();
    });
    // Blocks until the callback has clicked the box away, so `seen` is final when it is read on
    // the next line.
    c.show();
    EXPECT_TRUE(seen) << c.shot;
  }
}

TEST_F(QtInteractionTest, AQuestionHasJaAndNejWithNejAsTheDefault) {
  const std::string title = "Avsluta?";
  const std::string text = "En inspelning pågår. Vill du stoppa den och avsluta?";
  // Enter answers the default.
  when_shown("box_question.png", [&](QWidget* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(shown_text(dialog).toStdString(), text);
    EXPECT_EQ(box->button(QMessageBox::Yes)->text(), QStringLiteral("Ja"));
    EXPECT_EQ(box->button(QMessageBox::No)->text(), QStringLiteral("Nej"));
    // Sent to the box and not to a button: the dialog passes Enter on to its default button, so a
    // false answer shows that Nej is the default.
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_FALSE(ui.ask_yes_no(title, text));
  // The second round clicks Yes explicitly, proving that true is reachable. It saves under the
  // same name and so replaces the first screenshot.
  when_shown("box_question.png", [&](QWidget* dialog) {
    qobject_cast<QMessageBox*>(dialog)->button(QMessageBox::Yes)->click();
  });
  EXPECT_TRUE(ui.ask_yes_no(title, text));
}

TEST_F(QtInteractionTest, FileChoosersReturnTheChosenPathOrNothing) {
  const fs::path folder = env.root / "Inspelningar" / "Original";
  fs::create_directories(folder);
  const fs::path capture = folder / "Kvällslopp åäö.jsonl";
  // The file has to be on disk for the open chooser to accept its name later in the test.
  common::write_new_file(capture, "{}\n");

  // Cancelled: nothing. The chooser speaks Swedish.
  when_shown("file_open.png", [&](QWidget* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Välj avslutad råinspelning"));
    EXPECT_EQ(chooser->labelText(QFileDialog::FileName), QStringLiteral("Filnamn:"));
    EXPECT_EQ(chooser->labelText(QFileDialog::Accept), QStringLiteral("Öppna"));
    EXPECT_EQ(chooser->nameFilters(), QStringList{QStringLiteral("Inspelning (*.jsonl)")});
    auto* buttons = chooser->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    // Found by role so that the Swedish text can be checked afterwards as a separate expectation.
    QAbstractButton* cancel = nullptr;
    for (QAbstractButton* b : buttons->buttons())
      if (buttons->buttonRole(b) == QDialogButtonBox::RejectRole) cancel = b;
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("Avbryt"));
    cancel->click();
  });
  EXPECT_EQ(ui.choose_open_file("Välj avslutad råinspelning", folder, "Inspelning (*.jsonl)"), std::nullopt);

  // A file with a non-ASCII name picked: its path, unchanged.
  when_shown("file_open.png", [&](QWidget* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(chooser, nullptr);
    // "fileNameEdit" is the object name Qt gives the name field inside its own file dialog, so
    // this lookup depends on Qt's internals.
    auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // (QTest types ASCII only.)
    name->setText(QString::fromStdString(capture.filename().string()));
    press_accept(chooser);
  });
  // Comparing whole paths also covers the conversion to Qt strings and back: "Kvällslopp
  // åäö.jsonl" must survive both directions.
  EXPECT_EQ(ui.choose_open_file("Välj avslutad råinspelning", folder, "Inspelning (*.jsonl)"), capture);

  // A save chooser offers the suggested name; a folder chooser gives the folder.
  when_shown("file_save.png", [&](QWidget* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("Spara felsökningspaket"));
    EXPECT_EQ(chooser->labelText(QFileDialog::Accept), QStringLiteral("Spara"));
    // Nothing is typed before accepting, so the returned name can come only from `initial`. The
    // zip does not exist yet, so no overwrite question gets in the way.
    press_accept(chooser);
  });
  EXPECT_EQ(ui.choose_save_file("Spara felsökningspaket", folder / "Vantor-felsokning.zip", "Felsökningspaket (*.zip)"),
            folder / "Vantor-felsokning.zip");
  when_shown("folder.png", [&](QWidget* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(chooser, nullptr);
    // Accepted with no selection made, so the result must be the start folder.
    press_accept(chooser);
  });
  EXPECT_EQ(ui.choose_folder("Välj inspelningsmapp", folder), folder);
}

}  // namespace
}  // namespace vantor::app::gui
