/*
 * Chooses between the self-check and the normal start, and runs the window program from setup to
 * shutdown. run_main() reads the options and creates the QApplication, then run_window() sets up
 * the diagnostics log, the local library and the main window in that order. Destroying the window
 * ends the event loop. Shutdown then closes the library before the log, because the library's log
 * callback uses the log through a raw pointer.
 */
#include "app/gui/app_main.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "account/access.h"
#include "app/base/diagnostics.h"
#include "app/desktop/local_library.h"
#include "app/desktop/self_check.h"
#include "app/gui/look.h"
#include "app/gui/recorder_window.h"
#include "app/session/recorder_state.h"
#include "common/errors.h"
#include "settings/settings.h"

namespace vantor::app::gui {

namespace fs = std::filesystem;

AppPaths app_paths(const fs::path& install_folder) {
  AppPaths paths;
  paths.install_folder = install_folder;
  try {
    // Only common::Error leads to the fallback. With the home folder /home/u that gives
    // /home/u/Documents/Vantor/Inspelningar; nothing is created here.
    paths.default_store = settings::documents_dir();
  } catch (const common::Error&) {
    // Without a known Documents folder the recordings go under the home folder.
    paths.default_store = std_path(QDir::homePath()) / "Documents" / "Vantor" / "Inspelningar";
  }
  return paths;
}

namespace {

// Needs an existing QApplication, since applicationDirPath() depends on it.
AppPaths own_paths() { return app_paths(std_path(QCoreApplication::applicationDirPath())); }

int run_self_test(int argc, char** argv, const std::string& report) {
  // Nothing is shown in self-check mode.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt picks its platform plugin in this constructor, so QT_QPA_PLATFORM has to be set before it.
  // A value already in the environment is kept.
  QApplication app(argc, argv);
  install_look(app);
  const AppPaths paths = own_paths();
  try {
    self_test(std_path(QString::fromLocal8Bit(report.c_str())), paths.install_folder,
              [&paths](Diagnostics* diagnostics) {
                auto window = std::make_unique<RecorderWindow>(diagnostics, paths);
                window->hide();
                // Handles the events already queued by the new window before its STOP button is
                // examined.
                QCoreApplication::processEvents();
                if (window->stop->isEnabled())
                  throw common::ValidationError("the STOP button is enabled in a new window");
              });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "self-test failed: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "self-test failed\n");
    return 1;
  }
  return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool smoke = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--self-test") {
      // The next argument is taken as the report path whatever it looks like: `--self-test
      // --smoke-test` writes to a report named "--smoke-test", while `--self-test` in last place
      // returns 2.
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "usage: recorder-app --self-test REPORT\n");
        return 2;
      }
      // Returns before the QApplication below is created, as run_self_test() makes its own and a
      // process may have only one.
      return run_self_test(argc, argv, args[i + 1]);
    }
    if (args[i] == "--smoke-test") smoke = true;
  }

  QApplication app(argc, argv);
  install_look(app);
  return run_window(app, smoke);
}

int run_window(QApplication& app, bool smoke, Interaction* interaction) {
  // Closing or hiding windows does not end the program; the main window's destroyed signal does.
  app.setQuitOnLastWindowClosed(false);

  // The diagnostics log and its hooks; none when it cannot start.
  std::unique_ptr<Diagnostics> diagnostics;
  // An IoError from install_hooks() also drops the log, so a non-null `diagnostics` means both
  // steps succeeded.
  try {
    diagnostics = std::make_unique<Diagnostics>(settings::settings_dir() / "Logs", RECORDER_VERSION);
    diagnostics->install_hooks();
  } catch (const common::IoError&) {
    diagnostics.reset();
  }

  // The local library, the server when the settings name none: its service
  // starts when the account client first needs it and ends with the window.
  const AppPaths paths = own_paths();
  std::shared_ptr<LocalLibrary> library;
  try {
    LocalLibraryOptions options = installed_local_library(paths.install_folder, settings::settings_dir());
    if (Diagnostics* log = diagnostics.get())
      options.log = [log](std::string_view event, const nlohmann::ordered_json& fields) { log->event(event, fields); };
    library = std::make_shared<LocalLibrary>(std::move(options));
    account::set_local_library(library);
  } catch (const common::Error&) {
    // No settings folder: the account client reports the local library as
    // not configured.
  }

  // The main window and its Recorder; the callback guard comes with it.
  auto* window = new RecorderWindow(diagnostics.get(), paths, interaction);
  QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
  window->QWidget::show();

  // The zero timer fires once an event loop runs. With `window` as its context, it is dropped if
  // the window is destroyed first.
  if (!smoke)
    QTimer::singleShot(0, window, [window] { window->guarded([window] { window->open_vantor_dialog(); }); });

  if (!diagnostics)
    window->guarded([window] {
      window->interaction().warning("Felloggen kunde inte startas",
                                    "Recordern kan användas, men fellogg och felsökningspaket är inte "
                                    "tillgängliga. Kontrollera skrivåtkomst och ledigt diskutrymme.");
    });

  // destroy_window() leads to the same quit and shutdown path as a normal run.
  if (smoke) QTimer::singleShot(300, window, [window] { window->destroy_window(); });

  app.exec();
  // The account client is detached first, so it cannot be handed a library that is closing.
  if (library) {
    account::set_local_library(nullptr);
    library->close();
  }
  if (diagnostics) diagnostics->close();
  return 0;
}

}  // namespace vantor::app::gui
