// The window and its dialogs as assistive technology and keyboard users reach
// them: values set through Qt's accessibility interfaces (as a screen reader
// or voice control does over the platform's accessibility bus), the names and
// roles they read, the tab order, and whole roads driven by key events only.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleEditableTextInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>

#include "account/access.h"
#include "account/testing/fake_account_service.h"
#include "app/base/path_text.h"
#include "app/gui/account_dialog.h"
#include "app/gui/gui_testing.h"
#include "app/gui/path_label.h"
#include "app/gui/recorder_window.h"
#include "app/gui/save_upload_window.h"
#include "app/gui/vantor_dialog.h"
#include "app/gui/zwift_dialog.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"
#include "common/files.h"
#include "settings/credentials.h"
#include "settings/settings.h"

// Readable QStrings in the failure messages.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;
using app::testing::Box;
using nlohmann::ordered_json;
using testing::process_until;

// Fetches the interface that assistive technology would get for the object. A missing one is a
// non-fatal failure and null is still returned, so a caller that goes on to use the result needs
// its own check. The object itself must not be null, as the failure message reads its name. Qt
// keeps ownership of the interface; callers don't delete it.
QAccessibleInterface* accessible(QObject* object) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
  EXPECT_NE(iface, nullptr) << object->objectName().toStdString();
  return iface;
}

// Sets a field's whole text the ways assistive technology does.
enum class Edit { replace_text, set_value, delete_then_insert };

// Returns void because the ASSERT macros leave the function with a plain return. A fatal failure
// therefore ends this helper but not the test that called it; the test's own checks on the field
// must catch the rest.
void set_through_accessibility(QWidget* field, const QString& text, Edit how) {
  QAccessibleInterface* iface = accessible(field);
  ASSERT_NE(iface, nullptr);
  // Measured before the edit, since the offsets refer to the old text: with "4242" in the field
  // the range is 0 to 4, end exclusive, which covers all of it. An empty field gives 0 to 0, so
  // the replacement becomes a plain insertion.
  const int length = iface->text(QAccessible::Value).size();
  switch (how) {
    case Edit::replace_text:
      ASSERT_NE(iface->editableTextInterface(), nullptr);
      iface->editableTextInterface()->replaceText(0, length, text);
      break;
    // Hands over the value as a whole, without offsets, so this route does not need the editable
    // text interface.
    case Edit::set_value:
      iface->setText(QAccessible::Value, text);
      break;
    // Two separate edits: the field is empty in between, so code that follows the text sees ""
    // before it sees the new value. Offset 0 is the one valid place to insert after the deletion.
    case Edit::delete_then_insert:
      ASSERT_NE(iface->editableTextInterface(), nullptr);
      iface->editableTextInterface()->deleteText(0, length);
      iface->editableTextInterface()->insertText(0, text);
      break;
  }
}

// Runs a named action as a screen reader would. The name is looked up first because doAction
// returns nothing: an action the control does not offer would otherwise pass unnoticed and show up
// as a puzzling failure later in the test.
void do_action(QObject* object, const QString& action) {
  QAccessibleInterface* iface = accessible(object);
  ASSERT_NE(iface, nullptr);
  ASSERT_NE(iface->actionInterface(), nullptr);
  ASSERT_TRUE(iface->actionInterface()->actionNames().contains(action))
      << iface->actionInterface()->actionNames().join(",").toStdString();
  iface->actionInterface()->doAction(action);
}

// The accessible child of `menu` for `action`.
QAccessibleInterface* menu_item(QMenu* menu, QAction* action) {
  QAccessibleInterface* iface = accessible(menu);
  // The null test in the loop condition covers a menu without an interface: the loop is skipped
  // and null is returned, with the failure already recorded by accessible.
  for (int i = 0; iface && i < iface->childCount(); ++i) {
    QAccessibleInterface* child = iface->child(i);
    // Matched by the action object and not by its text, so a reworded entry is still found and a
    // similar text can't be mistaken for it.
    if (child && child->object() == action) return child;
  }
  return nullptr;
}

// Sends the key to whichever widget has the focus, as a real keyboard does, rather than to a
// widget named by the test. A wrong focus thus makes the test fail instead of being hidden.
// Without any focus the helper stops with a fatal failure of its own.
void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget();
  ASSERT_NE(target, nullptr);
  QTest::keyClick(target, k, modifiers);
}

// Types `text` into the focused widget, one key event per character (also
// for letters that have no key of their own on a US keyboard).
void type(const QString& text) {
  QWidget* target = QApplication::focusWidget();
  ASSERT_NE(target, nullptr);
  // The character travels as the text of the event, with an unknown key code and no modifiers. The
  // "ä" of "Kvällslopp" thereby takes the same way as its "l", and the capital K needs no Shift.
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Presses Tab until `widget` has the focus; false when it never gets it.
bool tab_to(QWidget* widget, int limit = 30) {
  // The focus is tested before each press, so a widget that already has it costs no Tab. Some
  // widget must have the focus on entry, because the key click needs a target. The limit ends the
  // search when the widget is disabled or outside the tab chain.
  for (int i = 0; i < limit; ++i) {
    if (QApplication::focusWidget() == widget) return true;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QApplication::processEvents();
  }
  // The last press of the loop has not been tested yet: with a limit of 30, the thirtieth Tab may
  // be the one that arrives.
  return QApplication::focusWidget() == widget;
}

// The widgets that Tab visits from `first`, once round.
std::vector<QWidget*> tab_round(QWidget* first) {
  first->setFocus(Qt::TabFocusReason);
  // The focus may arrive only after events have run. The result of the wait is not used; if the
  // focus fails to arrive, the list compared by the caller comes out wrong and shows it.
  process_until([&] { return first->hasFocus(); }, std::chrono::seconds(2));
  std::vector<QWidget*> seen{first};
  // The bound keeps a tab chain that never comes back to the first widget from looping for ever;
  // the result then holds up to 41 widgets and fails the comparison.
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QApplication::processEvents();
    QWidget* now = QApplication::focusWidget();
    // Coming back to the start ends the round without adding it again: a chain A, B, C gives
    // exactly A, B, C. Losing the focus altogether ends it too.
    if (now == first || !now) break;
    seen.push_back(now);
  }
  return seen;
}

// Turns widgets into names so that a failed comparison of two tab orders prints readable text
// instead of pointers. Widgets that share a name can't be told apart this way. A widget without an
// interface is listed by its object name.
std::vector<std::string> names_of(const std::vector<QWidget*>& widgets) {
  std::vector<std::string> out;
  for (QWidget* w : widgets) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    out.push_back(iface ? iface->text(QAccessible::Name).toStdString() : w->objectName().toStdString());
  }
  return out;
}

// One expected row: the object to look at, and the role and name that assistive technology must be
// told for it.
struct Named {
  QObject* object;
  QAccessible::Role role;
  QString name;
};

// The texts of the labels that label `iface` (their buddy relation).
QStringList labels_of(QAccessibleInterface* iface) {
  QStringList out;
  // Asks for the relations of the label kind only. Each entry pairs the related interface with the
  // kind of relation, and a null interface is skipped.
  for (const auto& [label, relation] : iface->relations(QAccessible::Label))
    if (label) out << label->text(QAccessible::Name);
  return out;
}

// Uses non-fatal checks throughout, so one run reports every wrong row of the table and not just
// the first.
void expect_names(const std::vector<Named>& table) {
  for (const Named& row : table) {
    QAccessibleInterface* iface = accessible(row.object);
    // The failure has been recorded by accessible; going on with the next row avoids using a null
    // interface.
    if (!iface) continue;
    EXPECT_EQ(iface->role(), row.role) << row.name.toStdString();
    if (row.role == QAccessible::ComboBox) {
      // An editable list box: on Linux its name is its text, and the screen
      // reader names it by its label (the relation); elsewhere by its name.
      EXPECT_EQ(static_cast<QWidget*>(row.object)->accessibleName(), row.name);
      EXPECT_TRUE(labels_of(iface).contains(row.name)) << labels_of(iface).join(",").toStdString();
    } else {
      EXPECT_EQ(iface->text(QAccessible::Name), row.name);
    }
  }
}

// ------------------------------------------------------------ main window

class AccessibleWindowTest : public ::testing::Test {
 protected:
  // Declared first because the members below are initialised from its root and its install
  // helpers. Members are destroyed in reverse order, so it also outlives them.
  app::testing::AppEnv env;
  // The window keeps a pointer to this, which is why the window is deleted in TearDown, before the
  // fixture's members go. Message boxes are collected in its list, where the tests read them.
  app::testing::ScriptedInteraction ui;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  fs::path install = env.make_install(VANTOR_NODE, fs::path(VANTOR_TESTDATA_DIR) / "fake_engine.mjs");
  // The engine is told this path through the environment. The tests take the file's existence as
  // the sign that an engine was started.
  fs::path report = env.root / "engine-report.json";
  // Becomes null by itself when the window is deleted, so a test may delete and recreate the
  // window and TearDown still knows whether there is one. It does not own the window: the delete
  // must be explicit.
  QPointer<RecorderWindow> window;
  int vantor_dialogs = 0, account_dialogs = 0;

  void SetUp() override {
    env.set_env("FAKE_ENGINE_REPORT", report.string());
    window = make_window();
  }
  // Also runs after a fatal failure in the middle of a test, so an engine may still be running
  // here. It is stopped while the window still exists, because stopping reads the window's state
  // and waits for it to settle.
  void TearDown() override {
    for (QWidget* n : testing::notices()) delete n;
    if (window) {
      stop_engine();
      delete window;
    }
  }
  // The caller owns the returned window. The hooks capture the fixture and count the requests for
  // a dialog, so the window must not outlive the fixture.
  RecorderWindow* make_window() {
    auto* w = new RecorderWindow(diagnostics.get(), AppPaths{install, env.store}, &ui);
    w->dialog_hooks.vantor = [this] { ++vantor_dialogs; };
    w->dialog_hooks.account = [this] { ++account_dialogs; };
    return w;
  }
  // Does nothing when no engine runs, so it can be called at any time while the window exists.
  void stop_engine() {
    if (auto p = window->state().process) {
      p->kill();
      // Two waits, because the end of the process and the window's reaction to it are separate
      // steps. Without the second one the window could be deleted while it is still busy with the
      // run that just ended.
      process_until([&] { return p->has_exited(); });
      process_until([&] { return !window->state().busy; });
    }
  }
  RecorderState& s() { return window->state(); }
  // Puts the window in the signed-in state directly, without a dialog or an account service: the
  // user, stored shared ghost credentials, the ready flag and the target. The refresh comes last,
  // as it brings the controls in line with the state set before it.
  void sign_in_ready(const std::string& target = "") {
    s().user_email = "rider@example.com";
    settings::store_ghost("rider@example.com", "shared", "ghost@example.com", "secret");
    s().account_ready = true;
    s().target = target;
    window->recorder().refresh();
  }
  // The target the engine was started with, or nothing when none started.
  std::optional<std::string> engine_target() {
    // No report means that no engine ran. This is kept apart from an engine that ran without a
    // target, which gives an empty string further down.
    if (!fs::exists(report)) return std::nullopt;
    const ordered_json doc = ordered_json::parse(common::read_file(report));
    const auto& args = doc.at("args");
    // Comparing i + 1 with the size keeps the access to the following argument in range and also
    // holds for an empty list, where size minus one would wrap around. With the arguments
    // "--target", "42" the first step returns "42".
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--target") return args[i + 1].get<std::string>();
    return std::string();
  }
  ordered_json settings_document() { return settings::read_settings(); }
};

// Values set through the accessibility interfaces do not pass through key events, so a check made
// per key would miss them. Each case types a value, replaces it through one of the three ways, and
// then presses REC: the engine must get exactly the new value, or must not start at all.
TEST_F(AccessibleWindowTest, ValuesSetThroughAccessibilityAreTheOnesRecUses) {
  struct Case {
    const char* what;
    const char* typed;  // typed with the keyboard first
    const char* set;    // then set through the accessibility interface
    Edit how;
    std::optional<std::string> started;  // the engine's --target, or no engine
  };
  const std::vector<Case> cases = {
      {"letters over a typed id", "4242", "abc", Edit::replace_text, std::nullopt},
      {"letters as the value", "4242", "abc", Edit::set_value, std::nullopt},
      {"an id over an empty field", "", "42", Edit::replace_text, "42"},
      {"an id as the value", "", "42", Edit::set_value, "42"},
      {"deleted then inserted", "4242", "77", Edit::delete_then_insert, "77"},
      {"emptied", "4242", "", Edit::replace_text, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh window for each case, so that neither the text nor the state of the previous one can
    // decide the result.
    delete window;
    window = make_window();
    // The report of an earlier case would otherwise count as a started engine: the case with "77"
    // leaves one behind, and the "emptied" case after it expects none. Removing a file that isn't
    // there is not an error.
    fs::remove(report);
    ui.boxes.clear();
    sign_in_ready();
    // With automatic REC off, an engine that starts in this test comes from the press below.
    s().auto_pen = false;
    window->recorder().refresh();
    window->show();
    window->target_entry->setFocus();
    QTest::keyClicks(window->target_entry, QString::fromUtf8(c.typed));
    // Makes sure that the typed value had reached the state. Otherwise "abc" over "4242" would
    // prove nothing about an old value being replaced.
    ASSERT_EQ(s().target, c.typed);
    set_through_accessibility(window->target_entry, QString::fromUtf8(c.set), c.how);
    EXPECT_EQ(window->target_entry->text(), QString::fromUtf8(c.set));
    EXPECT_EQ(s().target, c.set);
    do_action(window->rec, QAccessibleActionInterface::pressAction());
    // The press is animated: the click comes a moment later.
    process_until([&] { return s().busy || !ui.boxes.empty(); }, std::chrono::seconds(3));
    if (c.started) {
      EXPECT_TRUE(ui.boxes.empty());
      ASSERT_TRUE(s().busy);
      // The file can exist before its contents are written, and parsing an empty file would throw;
      // so the size is awaited as well.
      ASSERT_TRUE(process_until([&] { return fs::exists(report) && fs::file_size(report) > 0; }));
      EXPECT_EQ(engine_target(), c.started);
      // Must come before the next round, which deletes the window.
      stop_engine();
    } else {
      // Letters and an empty field get the same refusal, and the whole list is compared, so a
      // second box would fail too.
      EXPECT_EQ(ui.boxes, (std::vector<Box>{{"error", "Zwift-ID", "Ange ett giltigt numeriskt Zwift-ID."}}));
      EXPECT_FALSE(s().busy);
      EXPECT_FALSE(fs::exists(report));
    }
  }
}

TEST_F(AccessibleWindowTest, NameSetThroughAccessibilityIsChecked) {
  sign_in_ready("4242");
  // The state keeps the three spaces as they are; the blank name is refused when REC is pressed.
  // The target is a proper number here, so the name is the one thing left to refuse.
  set_through_accessibility(window->name_entry, QStringLiteral("   "), Edit::set_value);
  EXPECT_EQ(s().name, "   ");
  // click() delivers the click before it returns, unlike the animated accessibility press, so the
  // box can be checked at once.
  window->rec->click();
  EXPECT_EQ(ui.boxes, (std::vector<Box>{{"error", "Namn saknas", "Ange ett inspelningsnamn."}}));
  EXPECT_FALSE(s().busy);
  set_through_accessibility(window->name_entry, QStringLiteral("Kvällslopp"), Edit::replace_text);
  EXPECT_EQ(s().name, "Kvällslopp");
}

TEST_F(AccessibleWindowTest, ChecksToggledThroughAccessibilityAreStoredAndTheProgramsOwnChangesAreNot) {
  sign_in_ready();
  ASSERT_TRUE(window->auto_pen_check->isChecked());
  do_action(window->auto_pen_check, QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(window->auto_pen_check->isChecked());
  EXPECT_FALSE(s().auto_pen);
  // The default handed to value is the opposite of what is expected. If the key had not been
  // stored at all, true would come back and the check would fail.
  EXPECT_EQ(settings_document().value("auto_pen", true), false);

  ASSERT_TRUE(window->auto_upload_check->isChecked());
  do_action(window->auto_upload_check, QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(s().auto_upload);
  EXPECT_EQ(settings_document().value("auto_upload", true), false);

  // The menu's check item, as a screen reader reaches it.
  ASSERT_TRUE(window->dim_action->isChecked());
  QAccessibleInterface* item = menu_item(window->menu, window->dim_action);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(QAccessible::Name), QStringLiteral("Genomskinligt när inaktivt"));
  ASSERT_NE(item->actionInterface(), nullptr);
  item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_FALSE(s().dim_inactive);
  // This setting is stored in the profile of the signed-in user, not in the settings document that
  // holds the two check boxes.
  EXPECT_EQ(settings::read_profile("rider@example.com").value("dim_inactive", true), false);

  // Toggled back on the same way.
  do_action(window->auto_pen_check, QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(s().auto_pen);
  EXPECT_EQ(settings_document().value("auto_pen", false), true);

  // The program sets the controls from the state: nothing is written back.
  const std::string before = common::read_file(settings::settings_dir() / "settings.json");
  // The three flags are set to the opposite of what is stored at this point: upload is stored as
  // false, automatic REC as true, dimming as false. A control that wrote back while being
  // refreshed would thus change a stored value and be noticed.
  s().auto_upload = true;
  s().auto_pen = false;
  s().dim_inactive = true;
  s().target = "55";
  window->recorder().refresh();
  EXPECT_TRUE(window->auto_upload_check->isChecked());
  EXPECT_FALSE(window->auto_pen_check->isChecked());
  EXPECT_TRUE(window->dim_action->isChecked());
  EXPECT_EQ(window->target_entry->text(), QStringLiteral("55"));
  // Compares the file's text as a whole, so a change to any key counts, not just to the two
  // toggled ones.
  EXPECT_EQ(common::read_file(settings::settings_dir() / "settings.json"), before);
  // The profile is kept apart from settings.json and needs its own check: still false, although
  // the state now says true.
  EXPECT_EQ(settings::read_profile("rider@example.com").value("dim_inactive", true), false);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(s().busy);
}

TEST_F(AccessibleWindowTest, EveryControlHasANameAndARole) {
  sign_in_ready("4242");
  window->show();
  QProgressBar* bar = save_upload_of(*window)->progress_bar();
  // The text lines have a fixed name that says what they are, such as "Konto"; what they currently
  // show is checked as their description further down.
  expect_names({
      {window->account_label, QAccessible::StaticText, "Konto"},
      {window->name_entry, QAccessible::EditableText, "Inspelningsnamn"},
      {window->target_entry, QAccessible::EditableText, "Målåkarens Zwift-ID (låst under inspelningen)"},
      {window->auto_pen_check, QAccessible::CheckBox, "Automatisk REC när jag går in i fållan"},
      {window->arm_button, QAccessible::Button, "Bevaka fållan"},
      {window->auto_upload_check, QAccessible::CheckBox, "Ladda upp till mitt Vantor-konto efter Spara"},
      {window->upload_status_label, QAccessible::StaticText, "Uppladdning"},
      {window->upload_button, QAccessible::Button, "Ladda upp / försök igen"},
      {window->rec, QAccessible::Button, "REC"},
      {window->stop, QAccessible::Button, "STOP"},
      {window->save, QAccessible::Button, "Spara"},
      {window->status_label, QAccessible::StaticText, "Status"},
      {bar, QAccessible::ProgressBar, "Förlopp"},
      {window->detail_label, QAccessible::StaticText, "Detaljer"},
      {window->load, QAccessible::Button, "Inställningar"},
      {window->folder, QAccessible::Button, "Visa sparad mapp"},
      {window->switch_user, QAccessible::Button, "Byt användare"},
      {window->more, QAccessible::ButtonMenu, "Fler val"},
  });
  // The fields are labelled by the labels above them.
  EXPECT_TRUE(labels_of(accessible(window->target_entry))
                  .contains(QStringLiteral("Målåkarens Zwift-ID (låst under inspelningen)")));
  EXPECT_TRUE(labels_of(accessible(window->name_entry)).contains(QStringLiteral("Inspelningsnamn")));
  // The text lines carry what they show as their description, and follow it.
  EXPECT_EQ(accessible(window->status_label)->text(QAccessible::Description),
            QStringLiteral("Logga in på Vantor för att börja."));
  EXPECT_EQ(accessible(window->account_label)->text(QAccessible::Description),
            QStringLiteral("rider@example.com · Ghost: gemensamt"));
  EXPECT_EQ(accessible(window->detail_label)->text(QAccessible::Description), window->detail_label->text());
  // Changing the state alone does not touch the label. After show_texts the description must hold
  // the new sentence, or a screen reader would go on reading the old one.
  s().status = "Stoppad. Klicka Spara för att förbereda filen.";
  window->show_texts();
  EXPECT_EQ(accessible(window->status_label)->text(QAccessible::Description),
            QStringLiteral("Stoppad. Klicka Spara för att förbereda filen."));
  // The progress bar tells its value.
  save_upload_of(*window)->show_progress(0.25);
  QAccessibleInterface* progress = accessible(bar);
  ASSERT_NE(progress->valueInterface(), nullptr);
  // The bar counts in thousandths: a fraction of 0.25 becomes 250 of 1000, while the description
  // gives the same value as a percentage for reading aloud.
  EXPECT_EQ(progress->valueInterface()->currentValue().toInt(), 250);
  EXPECT_EQ(progress->valueInterface()->maximumValue().toInt(), 1000);
  EXPECT_EQ(progress->text(QAccessible::Description), QStringLiteral("25 %"));
  // The menu entries by their texts.
  QAccessibleInterface* menu = accessible(window->menu);
  QStringList entries;
  // The entries are collected by name and then checked one by one for presence, so further entries
  // or another order do not fail this test.
  for (int i = 0; i < menu->childCount(); ++i) entries << menu->child(i)->text(QAccessible::Name);
  EXPECT_TRUE(entries.contains(QStringLiteral("Vantor-konto…")));
  EXPECT_TRUE(entries.contains(QStringLiteral("Öppna osparad inspelning…")));
  EXPECT_TRUE(entries.contains(QStringLiteral("Spara felsökningspaket…")));
}

TEST_F(AccessibleWindowTest, TabOrderFollowsTheLayout) {
  sign_in_ready("4242");
  // Tab skips disabled controls. A saved folder, a saved file and an unsaved source bring the
  // state in which the buttons for Spara, upload and the folder can be reached. The two files are
  // just named here, not created.
  s().saved_folder = env.root;
  s().saved_file = env.root / "x.jsonl.zst";
  s().source = env.root / "x.jsonl";
  s().unsaved = true;
  window->recorder().refresh();
  window->show();
  // Keyboard focus belongs to the active window; without this the round could not start.
  window->activateWindow();
  // Every enabled control in the order of the rows (STOP is disabled).
  const std::vector<QWidget*> expected = {window->name_entry, window->target_entry, window->auto_pen_check,
                                          window->arm_button, window->auto_upload_check, window->upload_button,
                                          window->rec,        window->save,         window->load,
                                          window->folder,     window->switch_user,  window->more};
  const auto round = tab_round(window->name_entry);
  // Compared by names, so a failure prints both orders in full.
  EXPECT_EQ(names_of(round), names_of(expected));
}

// The whole road with key events only, with the project's collector engine
// (a simulated race): name, target, REC, STOP, Spara and the menu.
class KeyboardRoadTest : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  std::unique_ptr<Diagnostics> diagnostics = std::make_unique<Diagnostics>(env.root / "Logs", "test");
  fs::path install = env.make_engine_install(VANTOR_NODE, VANTOR_ENGINE_DIR);
  QPointer<RecorderWindow> window;

  // The variables are set before the window exists, and so before it can start an engine that
  // reads them. The fault variable is cleared so that a value from the surrounding environment
  // does not slip into the run.
  void SetUp() override {
    env.set_env("VANTOR_ENGINE", "simulate");
    env.set_env("VANTOR_SIM_TIME_SCALE", "20");
    env.set_env("VANTOR_SIM_PEN_DELAY", "never");
    env.set_env("VANTOR_SIM_SEED", "7");
    env.set_env("VANTOR_SIM_FAULT", std::nullopt);
    window = new RecorderWindow(diagnostics.get(), AppPaths{install, env.store}, &ui);
    // The test prepares the signed-in state itself. A request for either dialog would mean that
    // the window does not accept that state, so both hooks fail the test.
    window->dialog_hooks.vantor = [] { FAIL() << "sign-in requested"; };
    window->dialog_hooks.account = [] { FAIL() << "settings requested"; };
  }
  void TearDown() override {
    for (QWidget* n : testing::notices()) delete n;
    if (!window) return;
    // Reached with a live engine when a test stops halfway. It is ended before the window that
    // watches it is deleted.
    if (auto p = window->state().process) {
      p->kill();
      process_until([&] { return p->has_exited(); });
    }
    delete window;
  }
  RecorderState& s() { return window->state(); }
};

TEST_F(KeyboardRoadTest, TheMainRoadWithTheKeyboardOnly) {
  s().user_email = "rider@example.com";
  settings::store_ghost("rider@example.com", "shared", "ghost@example.com", "secret");
  s().account_ready = true;
  // Both automatic steps are off, so recording waits for the key on REC, and saving is not
  // followed by an upload to an account service.
  s().auto_pen = false;
  s().auto_upload = false;
  window->recorder().refresh();
  window->show();
  window->activateWindow();
  window->name_entry->setFocus();
  ASSERT_TRUE(process_until([&] { return window->name_entry->hasFocus(); }));

  // Selects what the field already holds, so that the typed name replaces it instead of being
  // added to it.
  key(Qt::Key_A, Qt::ControlModifier);
  type(QStringLiteral("Kvällslopp"));
  key(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), window->target_entry);
  type(QStringLiteral("2851123"));
  EXPECT_EQ(s().name, "Kvällslopp");
  EXPECT_EQ(s().target, "2851123");

  ASSERT_TRUE(tab_to(window->rec));
  key(Qt::Key_Space);
  // Checked without a wait: the window has to be busy by the time the key event has been handled.
  ASSERT_TRUE(s().busy);
  ASSERT_TRUE(process_until([&] { return window->status_label->text().startsWith("● REC – ALL GOOD"); }))
      << window->status_label->text().toStdString();
  // The offscreen platform activates the notice that recording has started
  // (a real desktop leaves the focus where it was): back to the window.
  ASSERT_TRUE(process_until([&] { return testing::notices().size() == 1; }));
  window->activateWindow();
  ASSERT_TRUE(process_until([&] { return QApplication::activeWindow() == window; }));

  // REC is disabled now; the focus stays in the window and reaches STOP.
  ASSERT_NE(window->focusWidget(), nullptr);
  // Two different questions. The window remembers its focus widget even while it is inactive,
  // whereas the application has one only while a window is active. tab_to sends its first Tab to
  // the latter, so it must not be null.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  ASSERT_TRUE(tab_to(window->stop));
  key(Qt::Key_Space);
  // Space on STOP starts the stopping; the window stays busy until the engine has ended, and the
  // status text is final only after that.
  ASSERT_TRUE(process_until([&] { return !s().busy; }));
  EXPECT_EQ(window->status_label->text(), QStringLiteral("Stoppad. Klicka Spara för att förbereda filen."));
  // The target that was typed with keys has reached the recorded data itself, not just the state.
  EXPECT_NE(common::read_file(*s().source).find("2851123"), std::string::npos);

  ASSERT_TRUE(tab_to(window->save));
  key(Qt::Key_Space);
  // Saving goes on after the key event returns. It gets a longer limit than the other waits
  // because the file is prepared here.
  ASSERT_TRUE(process_until([&] { return !s().busy; }, std::chrono::seconds(60)));
  // The message reads the first box, which is valid because it is evaluated only when the list is
  // not empty.
  ASSERT_TRUE(ui.boxes.empty()) << ui.boxes.front().title << ": " << ui.boxes.front().text;
  EXPECT_TRUE(window->status_label->text().startsWith(QStringLiteral("Klar att laddas upp")));
  ASSERT_TRUE(s().saved_folder);
  // Searching backwards from position 0 can match only at the start, so 0 means that the folder's
  // name begins with the recording's name and a space. UTF-8 is compared so that "ä" does not
  // depend on the platform's narrow encoding.
  EXPECT_EQ(s().saved_folder->filename().u8string().rfind(u8"Kvällslopp ", 0), 0u);

  // The menu: opened with Space, its check item chosen with the arrows and Enter.
  ASSERT_TRUE(tab_to(window->more));
  bool menu_shown = false;
  // Queued before Space is pressed, since an open menu can run its own event loop and hold up the
  // key call until it closes. The timer then fires inside that loop, with the menu showing, and
  // sends the keys that close it again.
  QTimer::singleShot(0, [&] {
    QWidget* popup = QApplication::activePopupWidget();
    // Recorded in a variable and checked after the menu has closed. If another popup or none is
    // open, no keys are sent to it.
    menu_shown = popup == window->menu;
    if (!menu_shown) return;
    // Down is pressed until the wanted entry is the active one, so the test does not depend on its
    // position. Ten presses at most, in case it is not reachable.
    for (int i = 0; i < 10 && window->menu->activeAction() != window->dim_action; ++i)
      QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
  });
  key(Qt::Key_Space);
  // Waits until no popup is left, so that the choice has been handled before the state is read.
  process_until([&] { return !QApplication::activePopupWidget(); }, std::chrono::seconds(3));
  EXPECT_TRUE(menu_shown);
  EXPECT_FALSE(s().dim_inactive);
  EXPECT_EQ(settings::read_profile("rider@example.com").value("dim_inactive", true), false);
}

TEST(AccessibleMessageBox, ReadsWithTitleAndText) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Sparandet misslyckades"),
                  QStringLiteral("Filen finns inte: /tmp/x.jsonl"));
  box.show();
  QAccessibleInterface* iface = accessible(&box);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::AlertMessage);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Sparandet misslyckades"));
  // The title is read as the name. The text may be offered as the value or as the description, and
  // either is enough for a screen reader to find it.
  EXPECT_TRUE(iface->text(QAccessible::Value).contains(QStringLiteral("Filen finns inte: /tmp/x.jsonl")) ||
              iface->text(QAccessible::Description).contains(QStringLiteral("Filen finns inte: /tmp/x.jsonl")))
      << iface->text(QAccessible::Value).toStdString() << " | "
      << iface->text(QAccessible::Description).toStdString();
}

// ---------------------------------------------------------------- dialogs

class ZwiftStandIn : public ZwiftSystem {
 public:
  // No folders and no running processes are reported, so the result does not depend on whether
  // Zwift is installed or running on the machine that runs the tests.
  std::optional<fs::path> environment_folder(const char*) override { return std::nullopt; }
  std::vector<std::string> running_process_names() override { return {}; }
  // Does nothing, so no test can start a real program through this class.
  void start_program(const fs::path&, const fs::path&) override {}
};

// Finds a dialog by its type among the top-level widgets. Hidden ones are passed over, so a dialog
// that is closed but not yet deleted does not count as open. The pointer is borrowed; tests that
// wait for the dialog to go away hold it in a QPointer.
template <typename T>
T* open_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) return d;
  return nullptr;
}

class AccessibleDialogTest : public ::testing::Test {
 protected:
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  account::testing::FakeAccountService service;
  ZwiftStandIn zwift;
  QPointer<RecorderWindow> window;

  void SetUp() override {
    // Cleared so that the address written to the settings document below is the one in use, and
    // not one from the surrounding environment.
    env.set_env("VANTOR_ACCOUNT_API", std::nullopt);
    service.add_account("anna@example.com", "anna-secret");
    ordered_json document = settings::read_settings();
    document["account_api"] = service.base_url();
    // Signing in must not bring up Zwift as a side effect. The last test also relies on this: it
    // expects the check box to be off before it ticks it.
    document["launch_zwift"] = false;
    settings::save_settings(document);
    window = new RecorderWindow(nullptr, AppPaths{env.root / "install", env.store}, &ui);
    // Set before a test opens a dialog. The window gets a pointer, so the object must stay alive
    // as long as the window; TearDown deletes the window first.
    window->dialog_services.zwift = &zwift;
    window->dialog_services.request_timeout = std::chrono::seconds(5);
    window->show();
  }
  void TearDown() override { delete window; }
  RecorderState& s() { return window->state(); }
  // Sets the user in the state without asking the account service. Ghost credentials are not
  // stored here; a test that needs them does so itself.
  void signed_in() {
    s().user_email = "anna@example.com";
    window->recorder().refresh();
  }
};

TEST_F(AccessibleDialogTest, EveryControlOfTheDialogsHasANameAndARole) {
  // The call returns with the dialog open, so the test can look it up and work with it afterwards.
  window->vantor_dialog();
  VantorDialog* sign_in = open_dialog<VantorDialog>();
  ASSERT_NE(sign_in, nullptr);
  expect_names({
      {sign_in->email_box, QAccessible::ComboBox, "E-post"},
      {sign_in->password_entry, QAccessible::EditableText, "Lösenord"},
      {sign_in->remember_check, QAccessible::CheckBox, "Kom ihåg mig på denna dator"},
      {sign_in->address_entry, QAccessible::EditableText, "Kontoserver (testversion – adress behövs för REC)"},
      {sign_in->save_address_button, QAccessible::Button, "Spara serveradress"},
      {sign_in->sign_in_button, QAccessible::Button, "Logga in"},
      {sign_in->sign_out_button, QAccessible::Button, "Logga ut"},
  });
  // A password field has to be marked as such, so that a screen reader does not speak what is
  // typed.
  EXPECT_TRUE(accessible(sign_in->password_entry)->state().passwordEdit);
  sign_in->close();
  // Closing may take effect only when events run. The first dialog should be gone before the next
  // one is opened.
  process_until([&] { return !open_dialog<VantorDialog>(); });

  signed_in();
  window->account_dialog();
  AccountDialog* settings_dialog = open_dialog<AccountDialog>();
  ASSERT_NE(settings_dialog, nullptr);
  expect_names({
      {settings_dialog->email_label, QAccessible::StaticText, "Inloggad som"},
      {settings_dialog->zwift_button, QAccessible::Button, "Starta Zwift – inställningar…"},
      {settings_dialog->folder_label, QAccessible::StaticText, qt_path(s().store)},
      {settings_dialog->folder_button, QAccessible::Button, "Ändra inspelningsmapp…"},
      {settings_dialog->shared_option, QAccessible::RadioButton, "Använd gemensamt ghost-konto (detta Windows-konto)"},
      {settings_dialog->personal_option, QAccessible::RadioButton, "Använd eget ghost-konto"},
      {settings_dialog->ghost_user_entry, QAccessible::EditableText, "Observatörens e-post"},
      {settings_dialog->ghost_password_entry, QAccessible::EditableText, "Lösenord (ange för att spara eller ändra)"},
      {settings_dialog->save_button, QAccessible::Button, "Spara konto"},
      {settings_dialog->close_button, QAccessible::Button, "Stäng"},
  });
  EXPECT_EQ(accessible(settings_dialog->email_label)->text(QAccessible::Description),
            QStringLiteral("anna@example.com"));

  settings_dialog->zwift_button->click();
  ZwiftDialog* zwift_dialog = open_dialog<ZwiftDialog>();
  ASSERT_NE(zwift_dialog, nullptr);
  expect_names({
      {zwift_dialog->launch_check, QAccessible::CheckBox, "Starta Zwift automatiskt efter Vantor-inloggning"},
      {zwift_dialog->path_entry, QAccessible::EditableText, "Zwift Launcher (.exe)"},
      {zwift_dialog->choose_button, QAccessible::Button, "Välj fil…"},
      {zwift_dialog->save_button, QAccessible::Button, "Spara"},
  });
}

TEST_F(AccessibleDialogTest, TheFolderLabelWrapsButReadsAndCopiesThePathItself) {
  signed_in();
  fs::path deep = env.root;
  // Six folder names, some with spaces and letters outside ASCII, make the path longer than 120
  // characters. It is then too long for one line of a label that may be at most 480 wide.
  for (const char* part : {"Dokument", "Vantor", "Inspelningar för säsongen 2026", "Lördagslopp i bergen",
                           "Tävlingar med klubben och vännerna", "Original och paket"})
    deep /= part;
  fs::create_directories(deep);
  // Set before the dialog opens, as the dialog shows the state's folder from the start.
  s().store = deep;
  window->account_dialog();
  AccountDialog* dialog = open_dialog<AccountDialog>();
  ASSERT_NE(dialog, nullptr);
  PathLabel* label = dialog->folder_label;
  const QString path = qt_path(deep);
  ASSERT_GT(path.size(), 120);
  // Gives the layout time to settle, so that the picture and the measured width are those of the
  // finished dialog.
  testing::process_for(std::chrono::milliseconds(100));
  QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
  ASSERT_TRUE(dialog->grab().save(QStringLiteral(VANTOR_SCREENSHOT_DIR "/settings_dialog_long_folder.png")));
  // It wraps (more than one line) within its width.
  EXPECT_GT(label->heightForWidth(label->width()), 2 * label->fontMetrics().height());
  EXPECT_LE(label->width(), 480);
  // Read and copied as the path itself.
  QAccessibleInterface* iface = accessible(label);
  EXPECT_EQ(iface->text(QAccessible::Name), path);
  // U+200B is the zero-width space, an invisible place where a line may break. In a path that is
  // read out or copied it would be a real character, and the pasted path would name another
  // folder.
  EXPECT_FALSE(iface->text(QAccessible::Name).contains(QChar(0x200B)));
  EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("Inspelningsmapp"));
  // The text interface is optional for a label; where it exists, it must not give out the
  // invisible breaks either.
  if (QAccessibleTextInterface* text = iface->textInterface()) {
    EXPECT_FALSE(text->text(0, text->characterCount()).contains(QChar(0x200B)));
  }
  // First without a selection: Ctrl+C copies the whole path.
  label->setFocus();
  QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), path);
  // Then with everything selected. The length is taken from the shown text, which need not be as
  // long as the path, and the copied result must still be the path itself.
  label->setSelection(0, label->text().size());
  QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), path);
  // A new choice shows, reads and copies the new path.
  const fs::path other = env.root / "Andra lopp";
  fs::create_directories(other);
  // The answer to the folder question is queued before the button is clicked, because the click
  // asks for it straight away.
  ui.paths.push_back(other);
  dialog->folder_button->click();
  // The interface fetched before the change is used again: it has to follow the label and not keep
  // the old path.
  EXPECT_EQ(iface->text(QAccessible::Name), qt_path(other));
  EXPECT_EQ(label->copy_text(), qt_path(other));
}

TEST_F(AccessibleDialogTest, RememberUntickedThroughAccessibilityForgetsAtOnce) {
  // Remembered before the dialog opens, so that the dialog starts with the box ticked and the
  // address in its list.
  settings::remember_vantor(service.base_url(), "anna@example.com", "anna-secret", settings::Remember::Keep);
  window->vantor_dialog();
  VantorDialog* dialog = open_dialog<VantorDialog>();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->remember_check->isChecked());
  do_action(dialog->remember_check, QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(dialog->remember_check->isChecked());
  // Gone from the store as soon as the box is unticked, without signing in or closing the dialog;
  // the list of addresses is emptied along with it.
  EXPECT_FALSE(settings::remembered_vantor(service.base_url(), "anna@example.com"));
  EXPECT_EQ(dialog->email_box->count(), 0);
  // The dialog's own changes (typing a remembered address ticks the box)
  // forget nothing.
  settings::remember_vantor(service.base_url(), "anna@example.com", "anna-secret", settings::Remember::Keep);
  // Goes from an unknown address to the remembered one and on to another unknown one. The box is
  // ticked and unticked by the dialog itself on the way, and the stored entry must survive: only
  // the user's own toggle forgets it.
  dialog->email_box->setEditText(QStringLiteral("x@example.com"));
  dialog->email_box->setEditText(QStringLiteral("anna@example.com"));
  EXPECT_TRUE(dialog->remember_check->isChecked());
  dialog->email_box->setEditText(QStringLiteral("y@example.com"));
  EXPECT_FALSE(dialog->remember_check->isChecked());
  EXPECT_TRUE(settings::remembered_vantor(service.base_url(), "anna@example.com"));
}

TEST_F(AccessibleDialogTest, TabOrderOfTheDialogsFollowsTheirLayout) {
  window->vantor_dialog();
  VantorDialog* sign_in = open_dialog<VantorDialog>();
  ASSERT_NE(sign_in, nullptr);
  sign_in->activateWindow();
  EXPECT_EQ(names_of(tab_round(sign_in->email_box)),
            names_of({sign_in->email_box, sign_in->password_entry, sign_in->remember_check, sign_in->address_entry,
                      sign_in->save_address_button, sign_in->sign_in_button, sign_in->sign_out_button}));
  sign_in->close();
  process_until([&] { return !open_dialog<VantorDialog>(); });

  signed_in();
  window->account_dialog();
  AccountDialog* settings_dialog = open_dialog<AccountDialog>();
  ASSERT_NE(settings_dialog, nullptr);
  settings_dialog->activateWindow();
  // The folder label is a stop because its path can be copied with the keyboard. Of the two ghost
  // options just the shared one is listed: radio buttons of one group are a single stop, at the
  // chosen one.
  EXPECT_EQ(names_of(tab_round(settings_dialog->zwift_button)),
            names_of({settings_dialog->zwift_button, settings_dialog->folder_label, settings_dialog->folder_button,
                      settings_dialog->shared_option, settings_dialog->ghost_user_entry,
                      settings_dialog->ghost_password_entry, settings_dialog->save_button,
                      settings_dialog->close_button}));

  // The settings dialog stays open underneath; the next round is started inside the Zwift dialog
  // after that has been activated.
  settings_dialog->zwift_button->click();
  ZwiftDialog* zwift_dialog = open_dialog<ZwiftDialog>();
  ASSERT_NE(zwift_dialog, nullptr);
  zwift_dialog->activateWindow();
  EXPECT_EQ(names_of(tab_round(zwift_dialog->launch_check)),
            names_of({zwift_dialog->launch_check, zwift_dialog->path_entry, zwift_dialog->choose_button,
                      zwift_dialog->save_button}));
}

TEST_F(AccessibleDialogTest, EnterSignsInAndEscapeClosesEveryDialog) {
  // Signing in with keys only: the address, Tab, the password, Enter.
  window->vantor_dialog();
  // The pointer turns null when the dialog is deleted. The waits below use that to tell a dialog
  // that is gone from one that is merely hidden.
  QPointer<VantorDialog> sign_in = open_dialog<VantorDialog>();
  ASSERT_TRUE(sign_in);
  sign_in->activateWindow();
  sign_in->email_box->setFocus();
  ASSERT_TRUE(process_until([&] { return sign_in->email_box->hasFocus(); }));
  type(QStringLiteral("anna@example.com"));
  key(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), sign_in->password_entry);
  type(QStringLiteral("anna-secret"));
  key(Qt::Key_Return);
  // The answer comes from the fake service after the key has been handled, hence the wait. The
  // dialog closes itself on success.
  ASSERT_TRUE(process_until([&] { return sign_in.isNull(); }, std::chrono::seconds(5))) << ui.boxes.size();
  EXPECT_EQ(s().user_email, "anna@example.com");

  // Enter in the e-mail field signs in too (a wrong password: the feedback).
  window->vantor_dialog();
  sign_in = open_dialog<VantorDialog>();
  ASSERT_TRUE(sign_in);
  sign_in->activateWindow();
  sign_in->password_entry->setText(QStringLiteral("wrong"));
  sign_in->email_box->setFocus();
  ASSERT_TRUE(process_until([&] { return sign_in->email_box->hasFocus(); }));
  // Emptied first, so that the typed address is not added to one the field already shows.
  sign_in->email_box->setEditText(QString());
  type(QStringLiteral("anna@example.com"));
  // Set once more after the address, so that the password sent is "wrong" whatever the change of
  // address did to the field.
  sign_in->password_entry->setText(QStringLiteral("wrong"));
  // The Enter of the numeric keypad this time, a different key code from Return above; both have
  // to sign in.
  key(Qt::Key_Enter);
  EXPECT_EQ(sign_in->feedback_label->text(),
            QStringLiteral("Kontrollera Vantor-inloggningen och att mejladressen är verifierad."));
  // The feedback line reads as what it says.
  EXPECT_EQ(accessible(sign_in->feedback_label)->role(), QAccessible::StaticText);
  EXPECT_EQ(accessible(sign_in->feedback_label)->text(QAccessible::Name), sign_in->feedback_label->text());

  // Escape closes each dialog as its close button (or frame) does: gone.
  key(Qt::Key_Escape);
  EXPECT_TRUE(process_until([&] { return sign_in.isNull(); }, std::chrono::seconds(2)));

  window->account_dialog();
  QPointer<AccountDialog> settings_dialog = open_dialog<AccountDialog>();
  ASSERT_TRUE(settings_dialog);
  settings_dialog->activateWindow();
  settings_dialog->zwift_button->setFocus();
  ASSERT_TRUE(process_until([&] { return settings_dialog->zwift_button->hasFocus(); }));
  // Space on a button runs it: the Zwift dialog opens over the settings.
  key(Qt::Key_Space);
  QPointer<ZwiftDialog> zwift_dialog = open_dialog<ZwiftDialog>();
  ASSERT_TRUE(zwift_dialog);
  zwift_dialog->activateWindow();
  zwift_dialog->path_entry->setFocus();
  ASSERT_TRUE(process_until([&] { return zwift_dialog->path_entry->hasFocus(); }));
  key(Qt::Key_Escape);
  EXPECT_TRUE(process_until([&] { return zwift_dialog.isNull(); }, std::chrono::seconds(2)));
  // Escape has closed the upper dialog only: the settings dialog must still be there before it
  // gets an Escape of its own.
  ASSERT_TRUE(settings_dialog);
  settings_dialog->activateWindow();
  settings_dialog->ghost_user_entry->setFocus();
  ASSERT_TRUE(process_until([&] { return settings_dialog->ghost_user_entry->hasFocus(); }));
  key(Qt::Key_Escape);
  EXPECT_TRUE(process_until([&] { return settings_dialog.isNull(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(AccessibleDialogTest, EnterInTheSettingsAndZwiftDialogsSaves) {
  signed_in();
  // Stored beforehand so that the settings can later be saved without typing a password.
  settings::store_ghost("anna@example.com", "shared", "ghost@zwift.example", "pw");
  window->account_dialog();
  QPointer<AccountDialog> dialog = open_dialog<AccountDialog>();
  ASSERT_TRUE(dialog);
  dialog->activateWindow();
  dialog->zwift_button->setFocus();
  ASSERT_TRUE(process_until([&] { return dialog->zwift_button->hasFocus(); }));
  key(Qt::Key_Space);
  QPointer<ZwiftDialog> zwift_dialog = open_dialog<ZwiftDialog>();
  ASSERT_TRUE(zwift_dialog);
  zwift_dialog->activateWindow();
  zwift_dialog->launch_check->setFocus();
  ASSERT_TRUE(process_until([&] { return zwift_dialog->launch_check->hasFocus(); }));
  ASSERT_FALSE(zwift_dialog->launch_check->isChecked());
  key(Qt::Key_Space);  // automatic start on
  key(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), zwift_dialog->path_entry);
  const fs::path launcher = env.root / "ZwiftLauncher.exe";
  // The file has to exist before Enter is pressed, as saving refuses a path that is not a usable
  // launcher. "MZ" are the two bytes that Windows executables begin with.
  common::write_new_file(launcher, "MZ");
  // Replaces whatever path the dialog opened with, so that the field holds the new one alone.
  key(Qt::Key_A, Qt::ControlModifier);
  type(qt_path(launcher));
  key(Qt::Key_Return);
  EXPECT_TRUE(process_until([&] { return zwift_dialog.isNull(); }, std::chrono::seconds(2)));
  // The fallback is false, so the check passes only if the value was really written.
  EXPECT_EQ(settings::read_settings().value("launch_zwift", false), true);
  EXPECT_EQ(settings::read_settings().value("zwift_executable", ""), utf8_text(launcher));

  ASSERT_TRUE(dialog);
  dialog->activateWindow();
  dialog->ghost_user_entry->setFocus();
  ASSERT_TRUE(process_until([&] { return dialog->ghost_user_entry->hasFocus(); }));
  key(Qt::Key_Return);
  EXPECT_TRUE(process_until([&] { return dialog.isNull(); }, std::chrono::seconds(2)));
  // The password field was left untouched. The account still counts as ready, because the ghost
  // credentials stored at the start serve for it.
  EXPECT_TRUE(s().account_ready);
  EXPECT_TRUE(ui.boxes.empty());
}

}  // namespace
}  // namespace vantor::app::gui
