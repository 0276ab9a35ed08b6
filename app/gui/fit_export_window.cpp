#include "app/gui/fit_export_window.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include "app/gui/qt_interaction.h"
#include "app/gui/recorder_window.h"

namespace vantor::app::gui {

RiderChoiceDialog::RiderChoiceDialog(const capture::RecordingRiders& riders, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("rider_choice"));
  setWindowTitle(QStringLiteral("Exportera FIT"));
  setModal(true);
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(18, 16, 18, 16);
  rows->setSpacing(10);
  auto* heading = new QLabel(QStringLiteral("Vems lopp ska sparas som FIT-fil?"), this);
  heading->setObjectName(QStringLiteral("fit_heading"));
  rows->addWidget(heading);
  auto* recording = new QLabel(QStringLiteral("Inspelning: ") + qt_text(riders.name), this);
  recording->setObjectName(QStringLiteral("fit_recording"));
  recording->setWordWrap(true);
  rows->addWidget(recording);
  list = new QListWidget(this);
  list->setObjectName(QStringLiteral("fit_riders"));
  list->setAccessibleName(QStringLiteral("Åkare"));
  for (const capture::RecordingRider& r : riders.riders) list->addItem(qt_text(rider_label(r)));
  if (list->count() > 0) list->setCurrentRow(0);
  list->setMinimumSize(420, 260);
  rows->addWidget(list, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  cancel_button = new QPushButton(QStringLiteral("Avbryt"), this);
  cancel_button->setObjectName(QStringLiteral("fit_cancel"));
  export_button = new QPushButton(QStringLiteral("Exportera…"), this);
  export_button->setObjectName(QStringLiteral("fit_export"));
  export_button->setDefault(true);
  buttons->addWidget(cancel_button);
  buttons->addWidget(export_button);
  rows->addLayout(buttons);
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  connect(export_button, &QPushButton::clicked, this, &QDialog::accept);
  connect(list, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(list, &QListWidget::currentRowChanged, this,
          [this](int row) { export_button->setEnabled(row >= 0); });
}

// The row doubles as an index into the riders given to the constructor, since one item is added
// per rider in that order and the list is not sorted here.
std::optional<std::size_t> RiderChoiceDialog::chosen() const {
  // Acceptance alone is not enough: an empty list has no current row, and casting -1 to size_t
  // would give a huge index.
  if (result() != QDialog::Accepted || list->currentRow() < 0) return std::nullopt;
  return static_cast<std::size_t>(list->currentRow());
}

FitExportWindow::FitExportWindow(RecorderWindow& window) : QObject(&window) {
  setObjectName(QStringLiteral("fit_export"));
  action_ = std::make_unique<FitExportAction>(window.recorder(), [this, &window](const capture::RecordingRiders& r) {
    RiderChoiceDialog dialog(r, &window);
    dialog_ = &dialog;
    centre_over(&dialog, &window);
    dialog.exec();
    dialog_ = nullptr;
    return dialog.chosen();
  });
  menu_action_ = new QAction(QString::fromUtf8(FIT_MENU_TEXT), window.menu);
  menu_action_->setObjectName(QStringLiteral("fit_export_action"));
  // Before "Spara felsökningspaket…", after the other file entries.
  QAction* before = nullptr;
  for (QAction* a : window.menu->actions()) {
    if (a->text() == QStringLiteral("Spara felsökningspaket…")) before = a;
  }
  window.menu->insertAction(before, menu_action_);
  FitExportAction* a = action_.get();
  menu_action_->setEnabled(a->enabled());
  connect(window.menu, &QMenu::aboutToShow, this, [this, a] { menu_action_->setEnabled(a->enabled()); });
  connect(menu_action_, &QAction::triggered, this, [&window, a] { window.guarded([a] { a->start(); }); });
}

void install_fit_export(RecorderWindow& window) {
  // A second call finds the existing child and does nothing. The window owns the new object as its
  // QObject parent.
  if (!fit_export_of(window)) new FitExportWindow(window);
}

FitExportWindow* fit_export_of(RecorderWindow& window) {
  // The dialog's export button carries the same object name, so the type and the direct-child
  // limit both keep it out.
  return window.findChild<FitExportWindow*>(QStringLiteral("fit_export"), Qt::FindDirectChildrenOnly);
}

}  // namespace vantor::app::gui
