// Helpers of the widget tests.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace vantor::app::gui::testing {

// Handles events until `done` holds; false after `limit`.
inline bool process_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents() returns at once when nothing is pending; without the pause the loop would
    // spin at full CPU.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The condition never holds, so the whole time passes and the false result is expected.
inline void process_for(std::chrono::milliseconds time) {
  process_until([] { return false; }, time);
}

// The visible notices, newest last.
inline QList<QWidget*> notices() {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("notice") && w->isVisible()) out.push_back(w);
  return out;
}

// Gives lower-case "#rrggbb", the form the tests compare with. The coordinates are pixels of the
// image.
inline QString colour_at(const QImage& image, int x, int y) {
  return QColor(image.pixel(x, y)).name();
}

}  // namespace vantor::app::gui::testing
