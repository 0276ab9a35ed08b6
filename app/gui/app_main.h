// The main sequence of the window program.
#pragma once

#include <filesystem>

#include "app/gui/recorder_window.h"

class QApplication;

namespace vantor::app {
class Interaction;
}

namespace vantor::app::gui {

// The paths of a program installed in `install_folder`: the recordings go to
// the user's Documents folder (under the home folder when none is known).
AppPaths app_paths(const std::filesystem::path& install_folder);

// `--self-test REPORT` runs the self-check and nothing else (exit status 0
// when every check passed, 1 when one failed, 2 without a report path);
// otherwise the normal start: diagnostics log, main window, sign-in at the
// first idle moment (not with `--smoke-test`, which closes the window 300 ms
// after start), the warning about a missing log, the main loop, and the log
// closed afterwards. Both options are recognised anywhere on the command
// line; other arguments are ignored.
int run_main(int argc, char** argv);

// The normal start on an existing application object: from the diagnostics
// log to its closing after the main loop. `interaction` answers the boxes
// (Qt's modal boxes over the main window when null).
int run_window(QApplication& app, bool smoke, Interaction* interaction = nullptr);

}  // namespace vantor::app::gui
