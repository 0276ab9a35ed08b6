// The Zwift dialog's behaviour without its widgets: whether Zwift is started
// after the first sign-in of a run, and which launcher.
//
// Threads: GUI thread only.
#pragma once

#include "app/desktop/zwift.h"

#include <string>

namespace vantor::app {

struct ZwiftForm {
  bool launch = true;  // "Starta Zwift automatiskt efter Vantor-inloggning"
  std::string path;    // the launcher path field (UTF-8)

  // The values the dialog opens with: `launch_zwift` of the settings
  // document (true when absent) and `zwift_executable`, or, when that is
  // absent or empty, the launcher find_zwift finds (possibly empty).
  // Throws the read errors of the settings document (the window's general
  // error report shows them).
  static ZwiftForm load(ZwiftSystem& system);
  static ZwiftForm load();

  enum class Save {
    saved,         // stored; the dialog closes
    path_refused,  // "Välj Zwift": the path is not a usable launcher
    not_saved,     // "Kunde inte spara": the settings document could not be written
  };

  // "Spara": with the flag set or a non-empty path (trimmed), the path must
  // be a usable launcher (usable_zwift_launcher); then `launch_zwift` and
  // `zwift_executable` (the trimmed text, possibly empty) are stored in the
  // settings document.
  Save save() const;
};

}  // namespace vantor::app
