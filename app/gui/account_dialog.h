// The settings dialog ("Inställningar") of the signed-in account: the Zwift
// settings, the recordings folder and the ghost-account login.
//
// The widgets show a GhostForm (app/forms/settings_form.h) and hand it the user's
// actions through the main window's callback guard. Application-modal,
// deleted when closed. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "app/forms/settings_form.h"
#include "app/gui/path_label.h"

namespace vantor::app::gui {

class RecorderWindow;

inline constexpr const char* GHOST_HELP =
    "Ett ghost-konto är ett separat Zwift-konto som recordern använder för att titta på "
    "målåkaren (Fan View). Det behövs eftersom Zwift inte tillåter åkaren och recordern att "
    "ansluta med samma inloggning samtidigt.\n\n"
    "För närvarande behövs ingen betald Zwift-prenumeration för detta konto: det är bara "
    "observatör och cyklar inte en enda meter. Skapa ett separat konto hos Zwift och ange dess "
    "inloggning här.";

class AccountDialog : public QDialog {
  Q_OBJECT

 public:
  // Builds the dialog over `window` for the signed-in user (the window's
  // `user_email` must be set) and shows the ghost login of the profile's mode.
  explicit AccountDialog(RecorderWindow& window);

  // The controls, for tests.
  QLabel* email_label = nullptr;
  QPushButton* zwift_button = nullptr;
  PathLabel* folder_label = nullptr;
  QPushButton* folder_button = nullptr;
  QRadioButton* shared_option = nullptr;
  QRadioButton* personal_option = nullptr;
  QLineEdit* ghost_user_entry = nullptr;
  QLineEdit* ghost_password_entry = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* close_button = nullptr;

  // The recordings-folder choice ("Ändra inspelningsmapp…").
  void choose_recording_folder();

 private:
  void build();
  void show_ghost();
  void save_ghost();
  std::string chosen_mode() const;

  RecorderWindow& window_;
  GhostForm form_;
};

}  // namespace vantor::app::gui
