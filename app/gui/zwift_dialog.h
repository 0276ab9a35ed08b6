// The Zwift dialog ("Starta Zwift"): whether Zwift is started after the first
// sign-in of a run, and which launcher. Opened from the settings dialog,
// whose input it takes until it is saved or closed.
//
// The widgets show a ZwiftForm (app/forms/zwift_form.h); the actions run through
// the main window's callback guard. Application-modal, deleted when closed.
// GUI thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "app/forms/zwift_form.h"

namespace vantor::app::gui {

class RecorderWindow;

class ZwiftDialog : public QDialog {
  Q_OBJECT

 public:
  // Builds the dialog over `parent` with the stored setting, or the launcher
  // that find_zwift finds. Throws the settings document's read errors.
  ZwiftDialog(RecorderWindow& window, QWidget* parent, ZwiftSystem& system);

  // The controls, for tests.
  QCheckBox* launch_check = nullptr;
  QLineEdit* path_entry = nullptr;
  QPushButton* choose_button = nullptr;
  QPushButton* save_button = nullptr;

 private:
  void choose_file();
  void save();

  RecorderWindow& window_;
};

}  // namespace vantor::app::gui
