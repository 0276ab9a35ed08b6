// "Exportera FIT…" in the recorder window's "⋯" menu: the menu entry, the
// rider choice dialog, and the FitExportAction (app/session/fit_export_action.h) that
// does the work on workers. The entry is enabled whenever the menu opens
// with a saved package at hand and nothing else writing it.
#pragma once

#include <QDialog>
#include <QListWidget>
#include <QObject>
#include <QPushButton>

#include <memory>
#include <optional>

#include "app/session/fit_export_action.h"

class QAction;

namespace vantor::app::gui {

class RecorderWindow;

// Chooses one rider of a recording: a list with the target first, then the
// others by name and id; the target is selected at the start. Modal over
// its parent.
class RiderChoiceDialog : public QDialog {
  Q_OBJECT

 public:
  RiderChoiceDialog(const capture::RecordingRiders& riders, QWidget* parent);

  // The chosen row, after exec() accepted.
  std::optional<std::size_t> chosen() const;

  QListWidget* list = nullptr;
  QPushButton* export_button = nullptr;
  QPushButton* cancel_button = nullptr;
};

// Owned by the window (a child QObject).
class FitExportWindow : public QObject {
  Q_OBJECT

 public:
  explicit FitExportWindow(RecorderWindow& window);

  FitExportAction& action() { return *action_; }
  QAction* menu_action() const { return menu_action_; }
  // The dialog while it is open (for tests and screenshots), else null.
  RiderChoiceDialog* open_dialog() const { return dialog_; }

 private:
  QAction* menu_action_ = nullptr;
  RiderChoiceDialog* dialog_ = nullptr;
  std::unique_ptr<FitExportAction> action_;
};

// Adds the menu entry to `window` (called once, by its constructor).
void install_fit_export(RecorderWindow& window);
// The FIT export of `window`; null before install_fit_export().
FitExportWindow* fit_export_of(RecorderWindow& window);

}  // namespace vantor::app::gui
