// The main sequence of the window program.
#pragma once

namespace vantor::app::gui {

// `--self-test REPORT` runs the self-check and nothing else (exit status 0
// when every check passed, 1 when one failed, 2 without a report path);
// otherwise the normal start: diagnostics log, main window, sign-in at the
// first idle moment (not with `--smoke-test`, which closes the window 300 ms
// after start), the warning about a missing log, the main loop, and the log
// closed afterwards. Both options are recognised anywhere on the command
// line; other arguments are ignored.
int run_main(int argc, char** argv);

}  // namespace vantor::app::gui
