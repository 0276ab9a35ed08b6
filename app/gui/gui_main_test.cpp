// The widget tests run under a QApplication on the offscreen platform, unless
// the command line names another (`-platform windows` under Wine, where no
// QT_ variable reaches the program from outside).
#include <QApplication>

#include <gtest/gtest.h>

#include "app/gui/look.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef VANTOR_TEST_FONT_DIR
  // The offscreen platform on Windows reads its fonts from one folder only.
  if (qEnvironmentVariableIsEmpty("QT_QPA_FONTDIR")) qputenv("QT_QPA_FONTDIR", VANTOR_TEST_FONT_DIR);
#endif
  QApplication app(argc, argv);
  vantor::app::gui::install_look(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
