// The dialog entry points of the main window: sign-in, settings and ghost
// account, Zwift. The dialogs themselves live in their own units.
#include "app/gui/recorder_window.h"

namespace vantor::app::gui {

// Opens the sign-in dialog (or raises the open one).
void RecorderWindow::vantor_dialog() {}

// Opens the settings dialog with the ghost account.
void RecorderWindow::account_dialog() {}

// Opens the Zwift dialog.
void RecorderWindow::zwift_dialog() {}

// Makes `email` the signed-in user: loads the profile into the session.
void RecorderWindow::activate_user(const std::string& email) {}

// Starts Zwift once per run when it is not running yet.
void RecorderWindow::maybe_start_zwift() {}

}  // namespace vantor::app::gui
