// The dialog entry points of the main window: sign-in, settings and ghost
// account, Zwift. The dialogs themselves live in their own units.
#include "app/gui/recorder_window.h"

#include "app/forms/account_switch.h"
#include "app/gui/account_dialog.h"
#include "app/gui/painted_wait.h"
#include "app/gui/vantor_dialog.h"
#include "app/gui/zwift_dialog.h"

namespace vantor::app::gui {

ZwiftSystem& RecorderWindow::zwift_system() {
  return dialog_services.zwift ? *dialog_services.zwift : platform_zwift_system();
}

// Opens the sign-in dialog (or raises the open one).
void RecorderWindow::vantor_dialog() {
  RecorderState& s = state();
  if (s.uploading) {
    interaction().information("Uppladdning pågår", "Invänta uppladdningen innan du byter konto.");
    return;
  }
  if (s.busy || s.unsaved) {
    interaction().information("Avsluta inspelningen först", "Stoppa och spara innan du byter användare.");
    return;
  }
  if (login_window && login_window->isVisible()) {
    login_window->show();
    login_window->raise();
    login_window->activateWindow();
    return;
  }
  auto* dialog = new VantorDialog(*this, dialog_services.request_timeout);
  login_window = dialog;
  centre_over(dialog, this);
  dialog->show();
}

// Opens the settings dialog with the ghost account.
void RecorderWindow::account_dialog() {
  if (state().busy) return;
  if (!state().user_email) {
    vantor_dialog();
    return;
  }
  auto* dialog = new AccountDialog(*this);
  centre_over(dialog, this);
  dialog->show();
}

// Opens the Zwift dialog over `parent` (the settings dialog).
void RecorderWindow::zwift_dialog(QWidget* parent) {
  QWidget* over = parent ? parent : this;
  auto* dialog = new ZwiftDialog(*this, over, zwift_system());
  centre_over(dialog, over);
  dialog->show();
}

// Makes `email` the signed-in user: loads the profile into the session.
void RecorderWindow::activate_user(const std::string& email) {
  RecorderState& s = state();
  s.upload_job.reset();
  s.analysis_url.reset();
  s.upload_status.clear();
  ActivatedAccount account = load_account(email, recorder().default_store());
  s.user_email = account.email;
  s.settings = std::move(account.profile);
  s.target = account.target;
  s.store = account.store;
  s.dim_inactive = account.dim_inactive;
  s.source.reset();
  s.saved_folder.reset();
  s.unsaved = false;
  s.name = account.name;
  s.account_ready = account.account_ready;
  s.detail = "Inställningar laddade för inloggad användare.";
  s.status = "Redo att spela in.";
  recorder().refresh();
}

// Starts Zwift once per run, after the first sign-in, unless it runs already.
void RecorderWindow::maybe_start_zwift() {
  RecorderState& s = state();
  if (s.zwift_start_checked) return;
  s.zwift_start_checked = true;
  ZwiftSystem& system = zwift_system();
  ZwiftStart result = ZwiftStart::failed;
  // Taking the process list may take seconds: the window stays painted.
  run_while_painted([&] {
    bool first = false;
    result = app::maybe_start_zwift(first, system);
  });
  if (result == ZwiftStart::failed) {
    interaction().warning("Zwift kunde inte startas",
                          "Välj Zwifts programfil under Inställningar → Starta Zwift. Du kan också "
                          "öppna Zwift själv. Inspelningen startas med REC.");
  }
}

}  // namespace vantor::app::gui
