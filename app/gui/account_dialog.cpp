/*
 * Builds a modal settings dialog over state that lives elsewhere: the window's RecorderState, with
 * `form_` holding the login being edited. build() fills the controls, selects the stored mode and
 * only then connects the signals; all but the close button's run through window_.guarded(). A mode
 * switch goes to show_ghost(), which reloads the form and both entries. Saving goes to
 * save_ghost(), which carries the entries back into the form and closes the dialog on success. The
 * folder choice is separate and takes effect at once, without the save button.
 */
#include "app/gui/account_dialog.h"

#include <QButtonGroup>
#include <QFont>
#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/base/path_text.h"
#include "app/forms/sign_in_form.h"
#include "app/gui/path_label.h"
#include "app/gui/qt_interaction.h"
#include "app/gui/recorder_window.h"
#include "app/gui/vantor_dialog.h"

namespace vantor::app::gui {

AccountDialog::AccountDialog(RecorderWindow& window) : QDialog(&window), window_(window) {
  // Qt deletes the dialog after it closes, so it must be created with `new` and no pointer to it
  // may be kept past that.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::ApplicationModal);
  setWindowTitle(QStringLiteral("Inställningar"));
  if (!window.icon().isNull()) setWindowIcon(QPixmap::fromImage(window.icon()));
  build();
}

void AccountDialog::build() {
  const RecorderState& state = window_.state();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 22, 22, 22);
  layout->setSpacing(6);

  email_label = new QLabel(qt_text(state.user_email.value_or("")), this);
  // A QLabel guesses the format by default; plain text keeps an address containing markup
  // characters from being rendered as rich text.
  email_label->setTextFormat(Qt::PlainText);
  email_label->setAccessibleName(QStringLiteral("Inloggad som"));
  email_label->setAccessibleDescription(email_label->text());
  layout->addWidget(email_label);
  zwift_button = new QPushButton(QStringLiteral("Starta Zwift – inställningar…"), this);
  layout->addWidget(zwift_button, 0, Qt::AlignLeft);

  layout->addSpacing(12);
  auto* folder_heading = new QLabel(QStringLiteral("Inspelningsmapp"), this);
  folder_heading->setStyleSheet(QStringLiteral("font-weight: bold;"));
  layout->addWidget(folder_heading);
  folder_label = new PathLabel(qt_path(state.store), 480, this);
  folder_label->setObjectName(QStringLiteral("folder_path"));
  folder_label->setAccessibleDescription(QStringLiteral("Inspelningsmapp"));
  layout->addWidget(folder_label);
  folder_button = new QPushButton(QStringLiteral("Ändra inspelningsmapp…"), this);
  layout->addWidget(folder_button, 0, Qt::AlignLeft);
  auto* folder_note = wrapping_label(
      QStringLiteral("Valet sparas direkt. Befintliga filer flyttas inte.\n"
                     "Nya råfiler läggs i Original och sparade paket i vald mapp."),
      480, this);
  layout->addWidget(folder_note);

  layout->addSpacing(12);
  layout->addWidget(wrapping_label(QString::fromUtf8(GHOST_HELP), 480, this));
  shared_option =
      new QRadioButton(QStringLiteral("Använd gemensamt ghost-konto (detta Windows-konto)"), this);
  personal_option = new QRadioButton(QStringLiteral("Använd eget ghost-konto"), this);
  // The indicators stand out from the dark background; the texts keep the
  // program's radio button colours.
  const QString indicator = QStringLiteral(
      "QRadioButton::indicator { width: 12px; height: 12px; border: 1px solid #8997a7;"
      " border-radius: 7px; background-color: #142330; }"
      "QRadioButton::indicator:checked { background-color: qradialgradient(cx:0.5, cy:0.5,"
      " radius:0.5, fx:0.5, fy:0.5, stop:0 #8dc2ff, stop:0.5 #8dc2ff, stop:0.6 #142330,"
      " stop:1 #142330); }");
  // The checked dot is a gradient: light out to half the radius, background colour from 0.6
  // outwards, and the short step between them softens the edge.
  shared_option->setStyleSheet(indicator);
  personal_option->setStyleSheet(indicator);
  // The group makes the two options exclusive, which chosen_mode() relies on when it looks at one
  // button only.
  auto* modes = new QButtonGroup(this);
  modes->addButton(shared_option);
  modes->addButton(personal_option);
  layout->addWidget(shared_option, 0, Qt::AlignLeft);
  layout->addWidget(personal_option, 0, Qt::AlignLeft);

  auto* ghost_user_heading = new QLabel(QStringLiteral("Observatörens e-post"), this);
  layout->addWidget(ghost_user_heading);
  ghost_user_entry = new QLineEdit(this);
  ghost_user_heading->setBuddy(ghost_user_entry);
  ghost_user_entry->setAccessibleName(ghost_user_heading->text());
  ghost_user_entry->setObjectName(QStringLiteral("ghost_user"));
  ghost_user_entry->setFixedWidth(field_width(*ghost_user_entry, 44));
  layout->addWidget(ghost_user_entry, 0, Qt::AlignLeft);
  auto* ghost_password_heading = new QLabel(QStringLiteral("Lösenord (ange för att spara eller ändra)"), this);
  layout->addWidget(ghost_password_heading);
  ghost_password_entry = new QLineEdit(this);
  ghost_password_heading->setBuddy(ghost_password_entry);
  ghost_password_entry->setAccessibleName(ghost_password_heading->text());
  ghost_password_entry->setObjectName(QStringLiteral("ghost_password"));
  ghost_password_entry->setEchoMode(QLineEdit::Password);
  ghost_password_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
  ghost_password_entry->setFixedWidth(field_width(*ghost_password_entry, 44));
  layout->addWidget(ghost_password_entry, 0, Qt::AlignLeft);
  auto* protection = wrapping_label(QStringLiteral("Skyddas av Windows för din användare på denna dator.\n"
                                                   "Inloggningen följer inte med inspelningsfilen."),
                                    440, this);
  layout->addWidget(protection);

  layout->addSpacing(10);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  buttons->addStretch(1);
  save_button = new QPushButton(QStringLiteral("Spara konto"), this);
  save_button->setDefault(true);  // Enter in a field saves
  close_button = new QPushButton(QStringLiteral("Stäng"), this);
  buttons->addWidget(save_button);
  buttons->addWidget(close_button);
  layout->addLayout(buttons);
  // The dialog keeps to the size its layout asks for: the user cannot resize it, and it adapts
  // when a label's content changes.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Any stored mode other than kGhostModePersonal selects the shared option, so one button is
  // checked from the start.
  const std::string mode = ghost_mode_of(state.settings);
  (mode == kGhostModePersonal ? personal_option : shared_option)->setChecked(true);
  // The toggled signals are not connected yet, so the setChecked() above triggers nothing and the
  // entries need this explicit first fill.
  show_ghost();

  // A switch makes both buttons emit toggled. Going from shared to personal sends false from
  // `shared_option` and true from `personal_option`; acting on true alone runs show_ghost() once
  // per switch.
  connect(shared_option, &QRadioButton::toggled, this, [this](bool on) {
    if (on) window_.guarded([this] { show_ghost(); });
  });
  connect(personal_option, &QRadioButton::toggled, this, [this](bool on) {
    if (on) window_.guarded([this] { show_ghost(); });
  });
  connect(zwift_button, &QPushButton::clicked, this,
          [this] { window_.guarded([this] { window_.zwift_dialog(this); }); });
  connect(folder_button, &QPushButton::clicked, this,
          [this] { window_.guarded([this] { choose_recording_folder(); }); });
  connect(save_button, &QPushButton::clicked, this,
          [this] { window_.guarded([this] { save_ghost(); }); });
  connect(close_button, &QPushButton::clicked, this, [this] { close(); });
}

std::string AccountDialog::chosen_mode() const {
  return personal_option->isChecked() ? kGhostModePersonal : kGhostModeShared;
}

// Reloads the login for the selected mode. Text typed but not saved is dropped, so a password
// entered for one mode cannot be saved under the other. The mode is set before the form loads, and
// the user name is read back afterwards.
void AccountDialog::show_ghost() {
  form_.mode = chosen_mode();
  form_.show_ghost(window_.state().user_email.value_or(""));
  ghost_password_entry->clear();
  ghost_user_entry->setText(qt_text(form_.user));
}

// Copies the entries into the form and lets it save. The window's state changes only after
// form_.save() has returned new settings.
void AccountDialog::save_ghost() {
  RecorderState& state = window_.state();
  form_.mode = chosen_mode();
  form_.user = utf8(ghost_user_entry->text());
  form_.password = utf8(ghost_password_entry->text());
  const auto saved = form_.save(state.user_email.value_or(""), state.settings, state.target);
  // Wiped before the result is checked, so the form's copy of the password is cleared on the
  // failure path too.
  wipe(form_.password);
  if (!saved) {
    window_.interaction().error("Kunde inte spara",
                                "Ange giltig ghost-inloggning eller välj ett redan sparat konto.",
                                this);
    // The dialog stays open with both entries as typed, so the user can correct them and try
    // again.
    return;
  }
  state.settings = *saved;
  ghost_password_entry->clear();
  // With WA_DeleteOnClose, close() defers the deletion to the event loop, so `window_` can still
  // be used below. `state` belongs to the window and is not affected.
  close();
  state.account_ready = true;
  window_.recorder().refresh();
  state.status = "Kontot sparat. Du kan nu starta inspelningen.";
  window_.show_texts();
  // The deferred call captures the window, not `this`, because the dialog may already be deleted
  // when it runs.
  RecorderWindow* window = &window_;
  window_.call_soon([window] { window->recorder().arm_if_ready(); });
}

// Saves the new folder first and updates the state and label only on success, so a failure leaves
// the old folder in use everywhere. Does nothing while the recorder is busy or when the chooser is
// cancelled.
void AccountDialog::choose_recording_folder() {
  RecorderState& state = window_.state();
  if (state.busy) return;
  const auto chosen = window_.interaction().choose_folder("Välj inspelningsmapp", state.store, this);
  if (!chosen) return;
  const auto stored = store_recording_folder(state.user_email.value_or(""), state.settings, *chosen);
  if (!stored) {
    window_.interaction().error(
        "Kunde inte spara mapp",
        "Kontrollera att mappen går att skriva till och att inställningarna kan sparas.", this);
    return;
  }
  // The returned settings replace the ones in memory, so a later save_ghost() starts from settings
  // that include this folder.
  state.settings = *stored;
  state.store = *chosen;
  folder_label->set_path(qt_path(state.store));
}

}  // namespace vantor::app::gui
