/*
 * Plays a user at the recorder window with synthetic clicks and key presses, and throws at the
 * first step that goes wrong. A driver runs the steps in a fixed order, each relying on the window
 * state the one before left behind. After an action it pumps Qt events until that state shows the
 * outcome, watching the list of recorded boxes meanwhile. Paths, screenshots and the opened URL
 * collect in one result, which is handed over after the last step.
 */
#include "app/journey/journey.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QTest>

#include <thread>

#include "app/base/path_text.h"
#include "app/gui/account_dialog.h"
#include "app/gui/recorder_window.h"
#include "app/gui/save_upload_window.h"
#include "app/gui/vantor_dialog.h"
#include "app/session/recorder.h"
#include "app/session/save_upload.h"

namespace vantor::app::gui {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ interaction

void JourneyInteraction::record(const char* kind, const std::string& title, const std::string& text) {
  // Stored before the callback runs, so a handler already finds the box in the list. The reference
  // it gets points into the vector and may dangle once another box is added.
  boxes.push_back(JourneyBox{kind, title, text});
  if (on_box) on_box(boxes.back());
}
void JourneyInteraction::error(const std::string& title, const std::string& text, Parent) {
  record("error", title, text);
}
void JourneyInteraction::warning(const std::string& title, const std::string& text, Parent) {
  record("warning", title, text);
}
void JourneyInteraction::information(const std::string& title, const std::string& text, Parent) {
  record("information", title, text);
}
bool JourneyInteraction::ask_yes_no(const std::string& title, const std::string& text, Parent) {
  record("question", title, text);
  return false;
}
std::optional<fs::path> JourneyInteraction::choose_open_file(const std::string& title, const fs::path&,
                                                             const std::string&, Parent) {
  record("file", title, "");
  return std::nullopt;
}
std::optional<fs::path> JourneyInteraction::choose_save_file(const std::string& title, const fs::path&,
                                                             const std::string&, Parent) {
  record("file", title, "");
  return std::nullopt;
}
std::optional<fs::path> JourneyInteraction::choose_folder(const std::string& title, const fs::path&, Parent) {
  record("folder", title, "");
  return std::nullopt;
}

// ------------------------------------------------------------ URL catcher

UrlCatcher::UrlCatcher() {
  // Qt calls the handler by its slot name, so "open" must match the slot taking a QUrl. The
  // registration holds for the whole process, not just for one window.
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}
UrlCatcher::~UrlCatcher() {
  // Qt keeps the plain object pointer, so the same schemes must be unregistered before this object
  // is gone.
  for (const char* scheme : {"http", "https", "file"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

// ------------------------------------------------------------ the journey

namespace {

// The warning a machine without Zwift gives after the first sign-in: the
// journey goes on, as a racer who starts Zwift by hand would.
constexpr const char* kZwiftNotStarted = "Zwift kunde inte startas";

// Finds a visible top-level widget of type T, or null. The visibility test skips a dialog that is
// closed but not yet deleted, which would otherwise still count as open.
template <typename T>
T* open_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

// Good for one run: the result is moved out at the end, and the box and screenshot counters are
// not reset. It keeps references to the window, the interaction and the options, which must
// outlive it.
class Driver {
 public:
  Driver(RecorderWindow& window, JourneyInteraction& ui, const JourneyOptions& options)
      : window_(window), ui_(ui), options_(options) {}

  JourneyResult run() {
    sign_in();
    set_up_ghost_account();
    record();
    save();
    upload();
    open_analysis();
    return std::move(result_);
  }

 private:
  RecorderState& s() { return window_.state(); }

  void say(const std::string& text) {
    if (options_.say) options_.say(text);
  }

  // Lists the boxes of the whole journey, not just those of the failing step, since an earlier one
  // may explain the failure.
  [[noreturn]] void fail(const std::string& step, const std::string& what) {
    std::string text = step + ": " + what + " (status: \"" + s().status + "\"";
    if (!s().detail.empty()) text += ", detail: \"" + s().detail + "\"";
    if (!s().upload_status.empty()) text += ", upload: \"" + s().upload_status + "\"";
    text += ")";
    for (const auto& box : ui_.boxes) text += "\n  box " + box.kind + ": " + box.title + ": " + box.text;
    throw JourneyError(text);
  }

  // Fails `step` on any box it showed besides the Zwift warning.
  void check_boxes(const std::string& step) {
    // Starts at the first box not yet checked, so a box is judged once. With one Zwift warning
    // already passed, boxes_seen_ is 1 and the next check begins at index 1. Kind and title must
    // both match for a box to be let through.
    for (std::size_t i = boxes_seen_; i < ui_.boxes.size(); ++i) {
      const JourneyBox& box = ui_.boxes[i];
      if (box.kind == "warning" && box.title == kZwiftNotStarted) {
        say(step + ": Zwift is not installed here; the engine records without it");
        continue;
      }
      boxes_seen_ = ui_.boxes.size();
      fail(step, "the window showed the " + box.kind + " box \"" + box.title + "\": " + box.text);
    }
    boxes_seen_ = ui_.boxes.size();
  }

  // Handles the window's events until `done` holds; fails `step` after the
  // step limit or at the first unexpected box.
  void wait_for(const std::string& step, const std::string& what, const std::function<bool()>& done,
                const std::function<void()>& meanwhile = {}) {
    const auto deadline = Clock::now() + options_.step_limit;
    while (!done()) {
      check_boxes(step);
      if (Clock::now() > deadline) fail(step, "timed out waiting for " + what);
      // Handles events for at most about 20 ms per round, so the deadline and the boxes are looked
      // at again soon even when events keep coming.
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The event that makes `done` true may also have shown a box; the loop ends without looking,
    // so it is checked here.
    check_boxes(step);
  }

  // Returns early when the recording ends by itself, so the caller must look at `busy` afterwards.
  // The step limit applies here too: with a limit of 120 s, a `time` of 150 s would fail as a
  // timeout.
  void run_events_for(const std::string& step, std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    wait_for(step, "time to pass", [&] { return Clock::now() >= until || !s().busy; });
  }

  // Numbers a picture by those already written, so skipped ones leave no gap: "recording" is 04
  // after the ghost account dialog was shown, but 03 when the account was ready. The events are
  // run first so that pending changes reach the picture.
  void shoot(QWidget* widget, const std::string& name) {
    if (!options_.screenshot_dir) return;
    QApplication::processEvents();
    fs::create_directories(*options_.screenshot_dir);
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02zu-", result_.screenshots.size() + 1);
    const fs::path file = *options_.screenshot_dir / (prefix + name + ".png");
    if (!widget->grab().save(qt_path(file), "PNG")) throw JourneyError("could not write " + utf8_text(file));
    result_.screenshots.push_back(file);
  }

  // A disabled button would swallow the click and the step would fail much later as a timeout;
  // checking first names the real cause at once.
  void click(const std::string& step, QAbstractButton* button) {
    if (!button->isVisible() || !button->isEnabled())
      fail(step, "the button \"" + button->text().toStdString() + "\" cannot be clicked");
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Replaces the field's text the way a person does: select all, type.
  static void type(QLineEdit* field, const std::string& text) {
    field->setFocus();
    field->selectAll();
    // Clears the selection even when `text` is empty, where typing alone would leave the old
    // content.
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, QString::fromStdString(text));
  }

  void sign_in() {
    const std::string step = "sign-in";
    // What the program does at its first idle moment.
    window_.guarded([this] { window_.open_vantor_dialog(); });
    VantorDialog* dialog = nullptr;
    wait_for(step, "the sign-in dialog", [&] { return (dialog = open_dialog<VantorDialog>()) != nullptr; });
    type(dialog->email_box->lineEdit(), options_.email);
    type(dialog->password_entry, options_.password);
    // The first sign-in to an empty local library makes its account.
    const bool creating = dialog->password_again_entry->isVisible();
    if (creating) type(dialog->password_again_entry, options_.password);
    shoot(dialog, "sign-in");
    click(step, dialog->sign_in_button);
    // Waits for both the signed-in address and the closed dialog, since a dialog still open would
    // block input to the main window. The dialog pointer is not used after this point.
    wait_for(step, "the sign-in", [&] {
      return s().user_email == options_.email && open_dialog<VantorDialog>() == nullptr;
    });
    say(step + (creating ? ": account made in the local library, signed in as " : ": signed in as ") +
        options_.email);
  }

  void set_up_ghost_account() {
    const std::string step = "ghost account";
    type(window_.target_entry, options_.target);
    shoot(&window_, "signed-in");
    // With an account already in place the dialog is skipped, and just the target rider is typed
    // and checked.
    if (!s().account_ready) {
      click(step, window_.load);  // "Inställningar"
      AccountDialog* dialog = nullptr;
      wait_for(step, "the settings dialog", [&] { return (dialog = open_dialog<AccountDialog>()) != nullptr; });
      type(dialog->ghost_user_entry, options_.ghost_user);
      type(dialog->ghost_password_entry, options_.ghost_password);
      shoot(dialog, "ghost-account");
      click(step, dialog->save_button);
      wait_for(step, "the ghost account to be saved",
               [&] { return s().account_ready && open_dialog<AccountDialog>() == nullptr; });
    }
    if (s().target != options_.target) fail(step, "the target rider was not taken");
    say(step + ": saved; target rider " + options_.target);
  }

  // Runs from the REC click to the finished capture. `step` changes to "STOP" halfway, so an error
  // names the button whose effect was awaited.
  void record() {
    std::string step = "REC";
    click(step, window_.rec);
    wait_for(step, "the engine's first \"ALL GOOD\"",
             [&] { return window_.status_label->text().startsWith(QStringLiteral("● REC – ALL GOOD")); });
    say(step + ": recording");
    run_events_for(step, options_.record_time);
    // Tells a recording that ended on its own from one stopped by the click below; without it, the
    // STOP click would be blamed.
    if (!s().busy) fail(step, "the recording ended before STOP");
    shoot(&window_, "recording");
    step = "STOP";
    click(step, window_.stop);
    wait_for(step, "the engine to end", [&] { return !s().busy; });
    // `busy` turning false says just that the engine ended, not how, so the status and the file
    // are checked before the path is used.
    if (s().status != STATUS_STOPPED) fail(step, "the recording did not end with a clean stop");
    if (!s().source || !fs::exists(*s().source)) fail(step, "no capture file");
    result_.capture = *s().source;
    shoot(&window_, "stopped");
    say(step + ": capture " + utf8_text(result_.capture) + " (" + std::to_string(fs::file_size(result_.capture)) +
        " bytes)");
  }

  void save() {
    const std::string step = "Spara";
    type(window_.name_entry, options_.name);
    // A click toggles the box, so it is clicked only when unticked; the upload step depends on it
    // being ticked.
    if (!window_.auto_upload_check->isChecked()) click(step, window_.auto_upload_check);
    QProgressBar* bar = save_upload_of(window_)->progress_bar();
    bool shot = false;
    click(step, window_.save);
    // A quick save may finish before the bar is seen above zero, and then there is no "saving"
    // picture.
    wait_for(step, "the save", [&] { return !s().busy; }, [&] {
      // One picture of the bar under the status line while it runs.
      if (!shot && bar->isVisible() && bar->value() > 0) {
        shot = true;
        shoot(&window_, "saving");
      }
    });
    // A save with concerns about the capture still counts, as it also yields a package. This check
    // also catches a click that started nothing, where the wait above would end at once.
    if ((s().status != STATUS_SAVED && s().status != STATUS_SAVED_WITH_CONCERNS) || !s().saved_file)
      fail(step, "the save did not end with a package");
    result_.package_folder = *s().saved_folder;
    result_.package_file = *s().saved_file;
    say(step + ": package " + utf8_text(result_.package_folder));
  }

  void upload() {
    const std::string step = "upload";
    // The automatic upload starts when the save ends.
    wait_for(step, "the upload and its analysis", [&] { return !s().uploading; });
    // The wait also ends when the upload failed or never began; the analysis URL is what proves
    // success.
    if (!s().analysis_url) fail(step, "no analysis");
    if (window_.upload_button->text() != QString::fromUtf8(TEXT_OPEN_ANALYSIS))
      fail(step, "the upload button does not offer the analysis");
    shoot(&window_, "analysis-ready");
    say(step + ": analysis done");
  }

  void open_analysis() {
    const std::string step = "Öppna analys";
    // Counted before the click because the URL may arrive while the click is still being handled.
    // Going from 0 to 1 ends the wait, and the newest URL is the one taken.
    const std::size_t before = catcher_.urls.size();
    click(step, window_.upload_button);
    wait_for(step, "the browser to be asked", [&] { return catcher_.urls.size() > before; });
    result_.opened_url = catcher_.urls.back().toString().toStdString();
    say(step + ": " + result_.opened_url);
  }

  RecorderWindow& window_;
  JourneyInteraction& ui_;
  const JourneyOptions& options_;
  // Lives as long as the driver, so URLs opened in earlier steps are caught as well.
  UrlCatcher catcher_;
  JourneyResult result_;
  // Starts at zero, so boxes already in the interaction before the run are judged in the sign-in
  // step.
  std::size_t boxes_seen_ = 0;
};

}  // namespace

// The driver is a temporary, so the URL handlers are unregistered on return and also when a
// JourneyError passes through to a caller that catches it.
JourneyResult run_journey(RecorderWindow& window, JourneyInteraction& interaction, const JourneyOptions& options) {
  return Driver(window, interaction, options).run();
}

}  // namespace vantor::app::gui
