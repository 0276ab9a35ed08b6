// The sign-in dialog ("Vantor-konto"): sign in to the account service, have
// sign-ins remembered, set the server address, sign out. With the local
// library empty, the sign-in makes its account (the password typed twice).
//
// The widgets only show a SignInForm (app/forms/sign_in_form.h) and hand it the
// user's actions; every action runs through the main window's callback
// guard. Sign-in and sign-out wait for the account service with the windows
// still painted, input blocked and the busy cursor showing (painted_wait.h).
// Application-modal, deleted when closed. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>

#include "account/access.h"
#include "app/forms/sign_in_form.h"

namespace vantor::app::gui {

class RecorderWindow;

class VantorDialog : public QDialog {
  Q_OBJECT

 public:
  // Builds the dialog over `window` with the fields a SignInForm opens with.
  // `request_timeout` is the time limit of each account-service call.
  explicit VantorDialog(RecorderWindow& window,
                        std::chrono::milliseconds request_timeout = account::kRequestTimeout);

  SignInForm& form() { return form_; }

  // The controls, for tests.
  QComboBox* email_box = nullptr;
  QLineEdit* password_entry = nullptr;
  // The first sign-in to an empty local library: its note and the password
  // typed again (hidden otherwise).
  QLabel* new_library_label = nullptr;
  QLabel* password_again_heading = nullptr;
  QLineEdit* password_again_entry = nullptr;
  QCheckBox* remember_check = nullptr;
  QLabel* feedback_label = nullptr;
  QLineEdit* address_entry = nullptr;
  QPushButton* save_address_button = nullptr;
  QPushButton* sign_in_button = nullptr;
  QPushButton* sign_out_button = nullptr;

 private:
  void build();
  void take_fields();
  void show_fields();
  void show_users();
  void show_remember(bool remember);
  void show_library();
  void select_user();
  void remember_changed();
  void save_address();
  void sign_in();
  void sign_out();

  RecorderWindow& window_;
  SignInForm form_;
};

// Width of a field that holds `characters` characters of the dialog's font.
int field_width(const QWidget& widget, int characters);

// A label whose text wraps at `wrap` pixels; plain text only.
QLabel* wrapping_label(const QString& text, int wrap, QWidget* parent);

// Text as a label shows it when it must wrap inside long words too (paths):
// a zero-width break opportunity after every folder separator.
QString breakable(const QString& text);

}  // namespace vantor::app::gui
