// Screenshots of the main window and both notices, kept in the build folder
// (screenshots/*.png) for a person to look at, with their colours checked.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

#include "app/gui/gui_testing.h"
#include "app/gui/notice.h"
#include "app/gui/recorder_window.h"
#include "app/testing/app_env.h"
#include "app/testing/scripted_interaction.h"

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;

using testing::colour_at;

QString screenshot_path(const char* name) {
  QDir().mkpath(QStringLiteral(VANTOR_SCREENSHOT_DIR));
  return QStringLiteral(VANTOR_SCREENSHOT_DIR "/") + QLatin1String(name);
}

// The middle of `child`'s rectangle, `dx` pixels in from its left edge, in
// `top`'s coordinates.
QPoint inside(QWidget* child, QWidget* top, int dx) {
  return child->mapTo(top, QPoint(dx, child->height() / 2));
}

TEST(Screenshot, MainWindowAtItsInitialSize) {
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  fs::path install = env.root / "install";
  fs::create_directories(install);
  fs::copy_file(VANTOR_FAVICON, install / "favicon.png");
  RecorderWindow window(nullptr, AppPaths{install, env.store}, &ui);
  window.state().user_email = "rider@example.com";
  window.state().account_ready = true;
  window.state().target = "123456";
  window.recorder().refresh();
  window.state().status = STATUS_READY;
  window.show_texts();
  window.show();
  testing::process_for(std::chrono::milliseconds(200));
  const QImage shot = window.grab().toImage();
  ASSERT_TRUE(shot.save(screenshot_path("main_window.png")));
  EXPECT_EQ(shot.size(), QSize(760, 850) * shot.devicePixelRatio());
  EXPECT_EQ(colour_at(shot, 5, 5), "#14191f");                       // window background
  EXPECT_EQ(colour_at(shot, 30, 30), "#1d252e");                     // panel
  const QPoint entry = inside(window.target_entry, &window, window.target_entry->width() - 20);
  EXPECT_EQ(colour_at(shot, entry.x(), entry.y()), "#142330");       // entry field
  const QPoint rec = inside(window.rec, &window, 4);
  EXPECT_EQ(colour_at(shot, rec.x(), rec.y()), "#8dc2ff");           // REC button
  const QPoint stop = inside(window.stop, &window, 4);
  EXPECT_EQ(colour_at(shot, stop.x(), stop.y()), "#202830");         // disabled STOP
  // Every text fits its label (no clipped Swedish text).
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (label->text().isEmpty() || label->wordWrap()) continue;
    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
  }
  for (QPushButton* button : window.findChildren<QPushButton*>())
    EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
}

// While a recording runs the pen setting is locked; its box still shows
// whether it is on.
TEST(Screenshot, ALockedCheckBoxStillShowsItsState) {
  app::testing::AppEnv env;
  app::testing::ScriptedInteraction ui;
  RecorderWindow window(nullptr, AppPaths{env.root / "install", env.store}, &ui);
  window.show();
  window.state().busy = true;
  auto indicator = [&](bool on) {
    window.state().auto_pen = on;
    window.recorder().refresh();
    testing::process_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(window.auto_pen_check->isEnabled());
    EXPECT_EQ(window.auto_pen_check->isChecked(), on);
    const QImage shot = window.auto_pen_check->grab().toImage();
    // The box's fill, near its top left corner (away from the tick).
    QStyleOptionButton option;
    option.initFrom(window.auto_pen_check);
    const QRect box = window.auto_pen_check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option,
                                                                     window.auto_pen_check);
    return colour_at(shot, (box.left() + 3) * shot.devicePixelRatio(), (box.top() + 3) * shot.devicePixelRatio());
  };
  EXPECT_EQ(indicator(false), "#202b36");
  EXPECT_EQ(indicator(true), "#5a7da3");
  window.state().busy = false;
}

TEST(Screenshot, BothKindsOfNotice) {
  QWidget owner;
  owner.show();
  QWidget* plain = show_notice(&owner, QStringLiteral("Inspelning startad"));
  QWidget* warning =
      show_notice(&owner, QStringLiteral("Inspelningen eller bevakningen avbröts. Kontrollera recordern."), true);
  testing::process_for(std::chrono::milliseconds(100));
  const QImage plain_shot = plain->grab().toImage();
  const QImage warning_shot = warning->grab().toImage();
  ASSERT_TRUE(plain_shot.save(screenshot_path("notice_plain.png")));
  ASSERT_TRUE(warning_shot.save(screenshot_path("notice_warning.png")));
  EXPECT_EQ(colour_at(plain_shot, 3, 3), "#173b51");
  EXPECT_EQ(colour_at(warning_shot, 3, 3), "#633d20");
  // White text somewhere inside the label.
  auto has_white = [](const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, y)).name() == "#ffffff") return true;
    return false;
  };
  EXPECT_TRUE(has_white(plain_shot));
  EXPECT_TRUE(has_white(warning_shot));
  // The label's text fits the notice.
  for (QWidget* n : {plain, warning}) {
    QLabel* label = n->findChild<QLabel*>("notice_text");
    if (!label->wordWrap()) {
      EXPECT_GE(label->width(), label->sizeHint().width());
    }
  }
  delete plain;
  delete warning;
}

}  // namespace
}  // namespace vantor::app::gui
