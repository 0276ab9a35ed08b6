/*
 * Builds the account dialog and passes data between its widgets and form_, which does the account
 * work. A user action typically runs through window_.guarded, copies the widgets into form_.fields
 * with take_fields, calls one form method and shows the resulting fields again. Passwords are
 * meant to stay in the form only while a call needs them, so handlers wipe them once they have
 * been shown or are not needed. Widget changes made by the code itself block signals where they
 * would otherwise start another handler.
 */
#include "app/gui/vantor_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPixmap>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/forms/settings_form.h"
#include "app/gui/painted_wait.h"
#include "app/gui/qt_interaction.h"
#include "app/gui/recorder_window.h"
#include "app/gui/save_upload_window.h"
#include "settings/settings.h"

namespace vantor::app::gui {

// With a "0" 8 pixels wide, 42 characters give 8 * 42 + 18 + 2 = 356 pixels. The widget's font
// must be set before the call, because the width is not recalculated later.
int field_width(const QWidget& widget, int characters) {
  // Characters as wide as "0", plus the field's inner padding and border.
  return QFontMetrics(widget.font()).horizontalAdvance(QLatin1Char('0')) * characters + 2 * 9 + 2;
}

// The text is shown literally, so markup in a feedback message is not interpreted. The fixed width
// gives word wrapping a definite line length, from which the layout can work out the height.
QLabel* wrapping_label(const QString& text, int wrap, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFixedWidth(wrap);
  return label;
}

// Puts a zero-width space after each slash or backslash, so that a long path or address can wrap
// there. Use the result for display only: the added characters are invisible but would make a
// copied path differ from the real one.
QString breakable(const QString& text) {
  QString out;
  // Room for one separator in eight characters, for example 90 for a text of 80. It is only an
  // estimate, and the string still grows if there are more.
  out.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    out += c;
    if (c == QLatin1Char('/') || c == QLatin1Char('\\')) out += QChar(0x200B);
  }
  return out;
}

// The dialog deletes itself when closed, so it has to be created with new and not kept by its
// creator after that. run_call is set before build(), so the form has it before a signal can reach
// a handler.
VantorDialog::VantorDialog(RecorderWindow& window, std::chrono::milliseconds request_timeout)
    : QDialog(&window), window_(window), form_(request_timeout) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::ApplicationModal);
  setWindowTitle(QStringLiteral("Vantor-konto"));
  if (!window.icon().isNull()) setWindowIcon(QPixmap::fromImage(window.icon()));
  form_.run_call = [](const std::function<void()>& call) { run_while_painted(call); };
  build();
}

void VantorDialog::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(6);

  layout->addWidget(wrapping_label(
      QStringLiteral("Logga in med ditt Vantor-konto, separat från Zwifts ghost-konto."), 460, this));
  new_library_label = wrapping_label(QString::fromUtf8(kNewLibraryNote), 460, this);
  new_library_label->setObjectName(QStringLiteral("new_library"));
  new_library_label->setStyleSheet(QStringLiteral("font-weight: bold;"));
  layout->addWidget(new_library_label);

  auto* email_heading = new QLabel(QStringLiteral("E-post"), this);
  layout->addWidget(email_heading);
  email_box = new QComboBox(this);
  email_heading->setBuddy(email_box);
  email_box->setAccessibleName(email_heading->text());
  email_box->setEditable(true);
  // Pressing Enter on a typed address does not add it to the list, which holds only what
  // show_users puts there.
  email_box->setInsertPolicy(QComboBox::NoInsert);
  email_box->setObjectName(QStringLiteral("email"));
  email_box->setFixedWidth(field_width(*email_box, 42) + 24);  // and the arrow
  layout->addWidget(email_box, 0, Qt::AlignLeft);

  auto* password_heading = new QLabel(QStringLiteral("Lösenord"), this);
  layout->addWidget(password_heading);
  password_entry = new QLineEdit(this);
  password_heading->setBuddy(password_entry);
  password_entry->setAccessibleName(password_heading->text());
  password_entry->setObjectName(QStringLiteral("password"));
  password_entry->setEchoMode(QLineEdit::Password);
  password_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
  password_entry->setFixedWidth(field_width(*password_entry, 42));
  layout->addWidget(password_entry, 0, Qt::AlignLeft);

  password_again_heading = new QLabel(QStringLiteral("Lösenord igen"), this);
  layout->addWidget(password_again_heading);
  password_again_entry = new QLineEdit(this);
  password_again_heading->setBuddy(password_again_entry);
  password_again_entry->setAccessibleName(password_again_heading->text());
  password_again_entry->setObjectName(QStringLiteral("password_again"));
  password_again_entry->setEchoMode(QLineEdit::Password);
  password_again_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
  password_again_entry->setFixedWidth(field_width(*password_again_entry, 42));
  layout->addWidget(password_again_entry, 0, Qt::AlignLeft);

  remember_check = new QCheckBox(QStringLiteral("Kom ihåg mig på denna dator"), this);
  layout->addWidget(remember_check, 0, Qt::AlignLeft);
  auto* remember_note = wrapping_label(
      QStringLiteral("Fyller i inloggningen nästa gång. Skyddas av ditt Windows-konto."), 460, this);
  layout->addWidget(remember_note);

  layout->addSpacing(4);
  feedback_label = wrapping_label(QString(), 460, this);
  feedback_label->setObjectName(QStringLiteral("feedback"));
  layout->addWidget(feedback_label);

  layout->addSpacing(8);
  auto* address_heading = new QLabel(QStringLiteral("Kontoserver (testversion – adress behövs för REC)"), this);
  layout->addWidget(address_heading);
  address_entry = new QLineEdit(this);
  address_heading->setBuddy(address_entry);
  address_entry->setAccessibleName(address_heading->text());
  address_entry->setObjectName(QStringLiteral("address"));
  address_entry->setFixedWidth(field_width(*address_entry, 58));
  layout->addWidget(address_entry, 0, Qt::AlignLeft);
  save_address_button = new QPushButton(QStringLiteral("Spara serveradress"), this);
  layout->addWidget(save_address_button, 0, Qt::AlignLeft);

  layout->addSpacing(10);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  sign_in_button = new QPushButton(QStringLiteral("Logga in"), this);
  sign_in_button->setDefault(true);
  sign_out_button = new QPushButton(QStringLiteral("Logga ut"), this);
  buttons->addWidget(sign_in_button);
  buttons->addWidget(sign_out_button);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  // The dialog keeps to its size hint, so it grows and shrinks when show_library shows or hides
  // the second password field.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // The remembered sign-in and the list are shown before the e-mail field
  // starts to react to changes.
  show_fields();

  // This fires for typing as well as for picking from the list, so select_user runs on each edit
  // of the address.
  connect(email_box, &QComboBox::editTextChanged, this,
          [this] { window_.guarded([this] { select_user(); }); });
  // Every change of the box by the user (click, keyboard, accessibility
  // interfaces); the dialog's own changes go through show_remember().
  connect(remember_check, &QCheckBox::toggled, this,
          [this] { window_.guarded([this] { remember_changed(); }); });
  connect(save_address_button, &QPushButton::clicked, this,
          [this] { window_.guarded([this] { save_address(); }); });
  connect(sign_in_button, &QPushButton::clicked, this,
          [this] { window_.guarded([this] { sign_in(); }); });
  connect(sign_out_button, &QPushButton::clicked, this,
          [this] { window_.guarded([this] { sign_out(); }); });
}

// Without the blocker, setting the box from code would run remember_changed as if the user had
// clicked it.
void VantorDialog::show_remember(bool remember) {
  const QSignalBlocker quiet(remember_check);
  remember_check->setChecked(remember);
}

// Switches between signing in and creating an account. The repeated password is cleared when its
// field is hidden, so that no unseen text is passed on by the next take_fields.
void VantorDialog::show_library() {
  const bool creating = form_.fields.new_library;
  password_again_heading->setVisible(creating);
  password_again_entry->setVisible(creating);
  new_library_label->setVisible(creating);
  if (!creating) password_again_entry->clear();
  sign_in_button->setText(creating ? QStringLiteral("Skapa konto och logga in") : QStringLiteral("Logga in"));
}

// Copies both passwords too, so a caller whose form call does not need them wipes them straight
// afterwards. The user list, the feedback and new_library are the form's own and are left alone.
void VantorDialog::take_fields() {
  form_.fields.email = utf8(email_box->currentText());
  form_.fields.password = utf8(password_entry->text());
  form_.fields.password_again = utf8(password_again_entry->text());
  form_.fields.remember = remember_check->isChecked();
  form_.fields.address = utf8(address_entry->text());
}

// Clearing the box also clears its edit text, and adding the first item can select it. The typed
// address is therefore saved first and put back last, with signals blocked so that select_user
// does not run in between.
void VantorDialog::show_users() {
  const QSignalBlocker quiet(email_box);
  const QString text = email_box->currentText();
  email_box->clear();
  for (const std::string& user : form_.fields.users) email_box->addItem(qt_text(user));
  email_box->setEditText(text);
}

void VantorDialog::show_fields() {
  show_users();
  {
    // The blocker in show_users ended when it returned, so a new one is needed here. The form's
    // address is set after that call, because show_users puts the old text back.
    const QSignalBlocker quiet(email_box);
    email_box->setEditText(qt_text(form_.fields.email));
  }
  password_entry->setText(qt_text(form_.fields.password));
  wipe(form_.fields.password);  // the field holds it; the form takes it again when needed
  show_remember(form_.fields.remember);
  feedback_label->setText(qt_text(form_.fields.feedback));
  address_entry->setText(qt_text(form_.fields.address));
  show_library();
}

// The form sees the new address together with the current password and may replace the password
// and the remember choice; both are shown again. The repeated password belonged to the previous
// address, so it is cleared.
void VantorDialog::select_user() {
  take_fields();
  form_.select_user();
  password_again_entry->clear();
  password_entry->setText(qt_text(form_.fields.password));
  wipe(form_.fields.password);
  show_remember(form_.fields.remember);
}

// The passwords are wiped before the form is called, not after. The list is rebuilt even after an
// error, so it shows the users the form has now.
void VantorDialog::remember_changed() {
  take_fields();
  wipe(form_.fields.password);
  wipe(form_.fields.password_again);
  if (!form_.remember_changed()) {
    window_.interaction().error("Kunde inte glömma", "Sparade uppgifter kunde inte tas bort.", this);
  }
  show_users();
}

// The password field is overwritten with what the form holds after the call. As the typed password
// was wiped before it, only one filled in by the form appears.
void VantorDialog::save_address() {
  take_fields();
  wipe(form_.fields.password);
  wipe(form_.fields.password_again);
  form_.save_address();
  show_users();
  password_entry->setText(qt_text(form_.fields.password));
  wipe(form_.fields.password);
  show_remember(form_.fields.remember);
  feedback_label->setText(qt_text(form_.fields.feedback));
  show_library();
}

void VantorDialog::sign_in() {
  take_fields();
  // Runs when sign_in returns, early or by an exception, so the password fields are emptied and
  // the feedback is shown in each case.
  struct ShowAfterwards {
    VantorDialog* dialog;
    ~ShowAfterwards() {
      dialog->password_entry->clear();
      dialog->password_again_entry->clear();
      dialog->feedback_label->setText(qt_text(dialog->form_.fields.feedback));
      dialog->show_library();
    }
  } show_afterwards{this};

  // The queued steps can run after the dialog is gone, so they capture the main window instead of
  // this.
  RecorderWindow* window = &window_;
  SignInSteps steps;
  // Saves the target under the user still in the state, so it has to run before activate changes
  // that user. Without a user, or when the target text gives no number, nothing is saved. The
  // profile is a copy, so state.settings keeps its old target.
  steps.store_previous_target = [window] {
    RecorderState& state = window->state();
    if (!state.user_email) return;
    if (const auto target = target_number(state.target)) {
      nlohmann::ordered_json profile = state.settings;
      profile["target"] = *target;
      settings::save_profile(*state.user_email, profile);
    }
  };
  steps.activate = [window](const std::string& email) { window->activate_user(email); };
  // With WA_DeleteOnClose, close() only schedules the deletion, so the dialog still exists when
  // show_afterwards uses it.
  steps.close = [this] { close(); };
  steps.schedule_after_sign_in = [window] {
    window->call_soon([window] { window->maybe_start_zwift(); });
    window->call_soon([window] { window->recorder().arm_if_ready(); });
    // An upload the last run left unfinished goes on.
    window->call_soon([window] {
      // Without an upload window there is nothing to resume, and the step does nothing.
      if (SaveUploadWindow* actions = save_upload_of(*window)) actions->actions().resume_pending_upload();
    });
  };
  form_.sign_in(steps);
}

// The form decides whether the reset callback runs. On success the password and the remember box
// are cleared, but the address stays, since show_users keeps the edit text. The feedback is shown
// either way.
void VantorDialog::sign_out() {
  take_fields();
  wipe(form_.fields.password);
  wipe(form_.fields.password_again);
  RecorderWindow* window = &window_;
  const bool done = form_.sign_out([window] {
    RecorderState& state = window->state();
    state.user_email.reset();
    // An empty object rather than null, so the settings remain a JSON object with no keys.
    state.settings = nlohmann::ordered_json::object();
    state.target.clear();
    state.source.reset();
    state.saved_folder.reset();
    state.account_ready = false;
    // Comes last, so that the recorder refreshes from the fully cleared state.
    window->recorder().refresh();
  });
  if (done) {
    show_users();
    password_entry->clear();
    show_remember(false);
  }
  feedback_label->setText(qt_text(form_.fields.feedback));
}

}  // namespace vantor::app::gui
