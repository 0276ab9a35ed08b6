/*
 * Exercises show_notice() with real windows and a running event loop: placement, flags, focus,
 * lifetime, ownership and text wrapping. The fixture supplies a main window whose text field holds
 * the focus, so a notice that steals it can be noticed. Timing is measured against the real clock,
 * which makes the lifetime tests take seconds. On Windows one more test reads the styles back from
 * the native window.
 */
#include "app/gui/notice.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/gui/gui_testing.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace vantor::app::gui {
namespace {

namespace fs = std::filesystem;

using testing::process_until;

class NoticeTest : public ::testing::Test {
 protected:
  // Declared before `field`, which is created as its child and is deleted with it.
  QWidget main;
  QLineEdit* field = new QLineEdit(&main);
  void SetUp() override {
    (new QVBoxLayout(&main))->addWidget(field);
    main.show();
    main.activateWindow();
    field->setFocus();
    // Focus arrives through window events, so the loop runs until it is there, for two seconds at
    // most.
    process_until([&] { return QApplication::focusWidget() == field; }, std::chrono::seconds(2));
  }
  void TearDown() override {
    // Deleted directly, because close() with WA_DeleteOnClose leaves the deletion to the event
    // loop. This runs before `main` is destroyed.
    for (QWidget* n : testing::notices()) delete n;
  }
  // The expected positions agree with show_notice() as long as `main` is on the primary screen,
  // since the notice goes to the main window's screen.
  int screen_width() const { return QGuiApplication::primaryScreen()->geometry().width(); }
};

TEST_F(NoticeTest, APlainNoticeAtTheTopRightThatNeverTakesTheFocus) {
  QWidget* notice = show_notice(&main, QStringLiteral("Inspelning startad"));
  ASSERT_TRUE(notice->isVisible());
  const Qt::WindowFlags flags = notice->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  // Window types share bits, so the whole type field is compared; testFlag(Qt::Tool) would also
  // accept a splash screen.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);  // no taskbar button
  EXPECT_TRUE(notice->testAttribute(Qt::WA_ShowWithoutActivating));
  // On a screen 1920 wide, a notice 250 wide belongs at x = 1920 - 250 - 30 = 1640.
  EXPECT_EQ(notice->geometry().topLeft(), QPoint(std::max(0, screen_width() - notice->width() - 30), 50));
  EXPECT_EQ(notice->parentWidget(), &main);
  EXPECT_EQ(notice->findChild<QPushButton*>(), nullptr);
  // Gives an unwanted activation time to arrive before the focus is checked.
  testing::process_for(std::chrono::milliseconds(100));
  // The offscreen platform activates every window it shows, whatever its
  // flags; a real display keeps the focus where it was.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_NE(QApplication::activeWindow(), notice);
  }
  QLabel* label = notice->findChild<QLabel*>("notice_text");
  // Size, weight and margins come from the #notice_text rule in the style sheet, so they hold only
  // with the look applied to the test application.
  EXPECT_EQ(label->font().pointSize(), 15);
  EXPECT_TRUE(label->font().bold());
  EXPECT_EQ(label->contentsMargins(), QMargins(24, 18, 24, 18));
}

TEST_F(NoticeTest, APlainNoticeClosesItselfAfterFourSeconds) {
  // QPointer turns null when the widget is destroyed, which tells destruction from mere hiding.
  QPointer<QWidget> notice = show_notice(&main, QStringLiteral("Inspelning startad"));
  // Ends 300 ms before the 4000 ms lifetime; the wait below then allows until about 5700 ms.
  testing::process_for(std::chrono::milliseconds(3700));
  ASSERT_FALSE(notice.isNull());
  EXPECT_TRUE(notice->isVisible());
  EXPECT_TRUE(process_until([&] { return notice.isNull(); }, std::chrono::seconds(2)));
}

TEST_F(NoticeTest, AWarningStaysUntilStangAndIsDestroyedWithTheMainWindow) {
  QPointer<QWidget> notice = show_notice(&main, QStringLiteral("Inspelningen avbröts."), true);
  auto* close = notice->findChild<QPushButton*>("notice_close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), QStringLiteral("Stäng"));
  EXPECT_EQ(close->focusPolicy(), Qt::NoFocus);
  // The layout has no margins, so the button spans the whole notice.
  EXPECT_EQ(close->width(), notice->width());
  // Longer than a plain notice lives, so a lifetime timer on a warning would show up here.
  testing::process_for(std::chrono::milliseconds(4300));
  ASSERT_FALSE(notice.isNull());
  close->click();
  EXPECT_TRUE(process_until([&] { return notice.isNull(); }, std::chrono::seconds(2)));

  auto* owner = new QWidget;
  QPointer<QWidget> owned = show_notice(owner, QStringLiteral("x"), true);
  // Deleting a parent deletes its children at once, so no event processing is needed before the
  // check.
  delete owner;
  EXPECT_TRUE(owned.isNull());
}

TEST_F(NoticeTest, ALongTextWrapsAt420AndKeepsThirtyPixelsToTheRightEdge) {
  QWidget* short_one = show_notice(&main, QStringLiteral("Kort"));
  const QString long_text =
      QStringLiteral("Inspelningen eller bevakningen avbröts. Kontrollera recordern och anslutningen till "
                     "Zwift innan du försöker igen, och spara det som redan spelats in.");
  QWidget* long_one = show_notice(&main, long_text);
  QLabel* label = long_one->findChild<QLabel*>("notice_text");
  EXPECT_TRUE(label->wordWrap());
  // contentsRect() leaves out the padding: the label itself is 420 + 24 + 24 = 468 wide.
  EXPECT_EQ(label->contentsRect().width(), 420);
  // Both heights include 36 px of vertical padding, so this passes only with more than two lines
  // of text.
  EXPECT_GT(long_one->height(), short_one->height() * 2);
  // QRect::right() is x + width - 1, hence the 1 added.
  EXPECT_EQ(long_one->geometry().right() + 1, screen_width() - 30);
  // The whole text fits: the label is as tall as the wrapped text needs.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

#ifdef _WIN32
// What the window manager itself holds for a notice: the frame's extended
// style, the foreground window and the native position.
TEST_F(NoticeTest, OnWindowsTheFrameIsANonActivatingTopMostToolWindow) {
  // Other platform plugins, such as offscreen, have no native window to inspect.
  if (QGuiApplication::platformName() != QLatin1String("windows"))
    GTEST_SKIP() << "the native window styles are checked on the windows platform";
  // Taken before the notice appears, as the reference for the comparison below.
  const HWND foreground = GetForegroundWindow();
  ASSERT_NE(foreground, nullptr);
  QWidget* notice = show_notice(&main, QStringLiteral("Inspelning startad"));
  testing::process_for(std::chrono::milliseconds(200));
  const HWND frame = reinterpret_cast<HWND>(notice->winId());
  const LONG_PTR ex_style = GetWindowLongPtrW(frame, GWL_EXSTYLE);
  EXPECT_TRUE(ex_style & WS_EX_NOACTIVATE) << std::hex << ex_style;
  EXPECT_TRUE(ex_style & WS_EX_TOOLWINDOW) << std::hex << ex_style;
  EXPECT_TRUE(ex_style & WS_EX_TOPMOST) << std::hex << ex_style;
  EXPECT_TRUE(IsWindowVisible(frame));
  EXPECT_EQ(GetForegroundWindow(), foreground);
  EXPECT_EQ(QApplication::focusWidget(), field);
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(frame, &rect));
  const double scale = notice->devicePixelRatioF();
  // GetWindowRect() reports physical pixels and Qt logical ones: at a scale of 1.5 the top edge is
  // at 75.
  EXPECT_EQ(rect.top, static_cast<LONG>(50 * scale));
  EXPECT_EQ(rect.right, static_cast<LONG>((screen_width() - 30) * scale));
}
#endif

}  // namespace
}  // namespace vantor::app::gui
