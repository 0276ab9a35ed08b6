/*
 * Fills a small form from the stored launch setting, lets the user browse for the launcher, and
 * writes the result back. The setting is read once, in the constructor; after that the widgets
 * hold the working copy. Browsing changes just the path field, and nothing is stored until the
 * save button builds a fresh form from the widgets, so closing the dialog any other way drops the
 * edits.
 */
#include "app/gui/zwift_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/base/path_text.h"
#include "app/gui/qt_interaction.h"
#include "app/gui/recorder_window.h"
#include "app/gui/vantor_dialog.h"

namespace vantor::app::gui {

ZwiftDialog::ZwiftDialog(RecorderWindow& window, QWidget* parent, ZwiftSystem& system)
    : QDialog(parent), window_(window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::ApplicationModal);
  setWindowTitle(QStringLiteral("Starta Zwift"));
  if (!window.icon().isNull()) setWindowIcon(QPixmap::fromImage(window.icon()));
  // Loaded before the widgets are made, so a read error leaves the constructor before there is a
  // half-filled dialog to show.
  const ZwiftForm form = ZwiftForm::load(system);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 22, 22, 22);
  layout->setSpacing(8);
  launch_check = new QCheckBox(QStringLiteral("Starta Zwift automatiskt efter Vantor-inloggning"), this);
  launch_check->setChecked(form.launch);
  layout->addWidget(launch_check, 0, Qt::AlignLeft);
  auto* note = wrapping_label(
      QStringLiteral("Zwift Launcher (.exe). Vi söker först på vanliga installationsplatser."), 480,
      this);
  layout->addWidget(note);
  path_entry = new QLineEdit(qt_text(form.path), this);
  path_entry->setObjectName(QStringLiteral("zwift_path"));
  note->setBuddy(path_entry);
  path_entry->setAccessibleName(QStringLiteral("Zwift Launcher (.exe)"));
  path_entry->setAccessibleDescription(QStringLiteral("Vi söker först på vanliga installationsplatser."));
  path_entry->setFixedWidth(field_width(*path_entry, 62));
  layout->addWidget(path_entry, 0, Qt::AlignLeft);
  choose_button = new QPushButton(QStringLiteral("Välj fil…"), this);
  layout->addWidget(choose_button, 0, Qt::AlignLeft);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  save_button = new QPushButton(QStringLiteral("Spara"), this);
  save_button->setDefault(true);  // Enter in a field saves
  buttons->addWidget(save_button);
  layout->addSpacing(6);
  layout->addLayout(buttons);
  // Ties the window to the layout's size hint, so the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(choose_button, &QPushButton::clicked, this,
          [this] { window_.guarded([this] { choose_file(); }); });
  connect(save_button, &QPushButton::clicked, this, [this] { window_.guarded([this] { save(); }); });
}

// Starts the chooser in the folder of the typed path: "C:/Zwift/a.exe" gives "C:/Zwift". A bare
// name or an empty field has no parent and is passed on as it stands. On cancel the field keeps
// its text.
void ZwiftDialog::choose_file() {
  const std::filesystem::path current = path_from_utf8(utf8(path_entry->text().trimmed()));
  const std::filesystem::path folder = current.has_parent_path() ? current.parent_path() : current;
  const auto chosen = window_.interaction().choose_open_file("Välj Zwift Launcher", folder,
                                                             "Windows-program (*.exe)", this);
  if (chosen) path_entry->setText(qt_path(*chosen));
}

void ZwiftDialog::save() {
  const ZwiftForm form{launch_check->isChecked(), utf8(path_entry->text())};
  // Both failure cases leave the dialog open with its input, so the user can correct it and try
  // again.
  switch (form.save()) {
    case ZwiftForm::Save::saved:
      // WA_DeleteOnClose defers the deletion to the event loop, so `this` outlives the click
      // handler that is still running.
      close();
      return;
    case ZwiftForm::Save::path_refused:
      window_.interaction().error("Välj Zwift", "Välj en befintlig Zwift-programfil (.exe).", this);
      return;
    case ZwiftForm::Save::not_saved:
      window_.interaction().error("Kunde inte spara", "Inställningen kunde inte sparas.", this);
      return;
  }
}

}  // namespace vantor::app::gui
