// The widget tests run under a QApplication on the offscreen platform.
#include <QApplication>

#include <gtest/gtest.h>

#include "app/gui/look.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  vantor::app::gui::install_look(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
