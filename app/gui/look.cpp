#include "app/gui/look.h"

#include <QApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>
#include <QTranslator>
#include <QStyleFactory>

#include <algorithm>

namespace vantor::app::gui {

QString style_sheet() {
  return QStringLiteral(R"QSS(
* {
  font-family: "Segoe UI";
  font-size: 11pt;
  background-color: #1d252e;
  color: #e8eef5;
}
QWidget#recorder_window { background-color: #14191f; }
QFrame#panel { background-color: #1d252e; }
QFrame, QWidget#header { background-color: #1d252e; }
QLabel { background-color: #1d252e; color: #e8eef5; }
QLabel[look="muted"] { color: #aab8c7; }
/* The bold line's descenders (p, g, y) reach below the height Qt gives it:
   a little room keeps them whole above the progress bar. */
QLabel[look="status"] { color: #8dc2ff; font-size: 12pt; font-weight: bold; padding-bottom: 3px; }
QLabel[look="status"][warning="true"] { color: #f7bb68; }
QLabel#brand { font-size: 19pt; font-weight: bold; }
QLabel#heading { font-size: 22pt; font-weight: bold; }
QLabel#account_label[ready="true"] { color: #aab8c7; }
QLabel#account_label[ready="false"] { color: #f7bb68; }
QLabel#health_mark { border-radius: 5px; }
QLabel#health_mark[level="neutral"] { background-color: #6f8aa3; }
QLabel#health_mark[level="amber"] { background-color: #f7bb68; }
QLabel#health_text[level="neutral"] { color: #aab8c7; }
QLabel#health_text[level="amber"] { color: #f7bb68; }

QLineEdit {
  background-color: #142330;
  color: #e8eef5;
  border: 1px solid #405369;
  padding: 9px;
  selection-background-color: #35495e;
  selection-color: #ffffff;
}
QLineEdit:disabled { background-color: #202b36; color: #8997a7; }

QPushButton, QToolButton {
  padding: 10px 16px;
  background-color: #273442;
  color: #e8eef5;
  border: 1px solid #405369;
}
QPushButton:hover, QToolButton:hover { background-color: #35495e; }
QPushButton:disabled, QToolButton:disabled { background-color: #202830; color: #7b8a9a; }
QToolButton::menu-indicator { image: none; width: 0px; }
/* Qt's own file chooser (Linux): its icon buttons and its button column keep
   their natural size. */
QFileDialog QToolButton { padding: 3px; }
QFileDialog QPushButton { padding: 6px 12px; }

QPushButton#rec { font-weight: bold; }
/* The button of the user's next step (REC when ready, STOP while recording,
   Spara after STOP, the upload button after a save). */
QPushButton[next="true"] { background-color: #8dc2ff; color: #142330; }
QPushButton[next="true"]:hover { background-color: #b2d6ff; color: #142330; }
QPushButton[next="true"]:disabled { background-color: #202830; color: #7b8a9a; }

QCheckBox { background-color: #1d252e; color: #e8eef5; }
QCheckBox:disabled { color: #aab8c7; }
QCheckBox:hover { background-color: #35495e; color: #e8eef5; }
/* The check boxes' and the menu's check indicators are drawn by LookStyle
   (a tick on the filled box). */

QRadioButton { background-color: #1d252e; color: #e8eef5; }
QRadioButton:disabled { background-color: #1d252e; color: #aab8c7; }
QRadioButton:hover { background-color: #35495e; color: #e8eef5; }

QComboBox {
  background-color: #142330;
  color: #e8eef5;
  border: 1px solid #405369;
  padding: 6px 9px;
}
QComboBox::drop-down { background-color: #273442; border: none; width: 22px; }
QComboBox::down-arrow {
  width: 0px; height: 0px;
  border-left: 5px solid #273442; border-right: 5px solid #273442;
  border-top: 6px solid #e8eef5;
}
QComboBox QAbstractItemView {
  background-color: #142330;
  color: #e8eef5;
  selection-background-color: #35495e;
  selection-color: #ffffff;
}

QMenu { background-color: #1d252e; color: #e8eef5; border: 1px solid #405369; }
QMenu::item { padding: 6px 18px 6px 24px; }
QMenu::item:selected { background-color: #35495e; }

QWidget#notice[kind="plain"], QWidget#notice[kind="plain"] QLabel { background-color: #173b51; }
QWidget#notice[kind="warning"], QWidget#notice[kind="warning"] QLabel { background-color: #633d20; }
QLabel#notice_text { color: #ffffff; font-size: 15pt; font-weight: bold; padding: 18px 24px; }
)QSS");
}

namespace {

// The look's check indicator in `box`: #142330 inside a #405369 border when
// not ticked (#202b36 when disabled); ticked, a #142330 tick on #8dc2ff
// (#5a7da3 when disabled).
void draw_check_indicator(QPainter& painter, const QRect& box, bool checked, bool enabled) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF outer = QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill(QStringLiteral("#142330")), border(QStringLiteral("#405369"));
  if (checked) {
    // A setting that cannot be changed now still shows whether it is on.
    fill = border = QColor(enabled ? QStringLiteral("#8dc2ff") : QStringLiteral("#5a7da3"));
  } else if (!enabled) {
    fill = QColor(QStringLiteral("#202b36"));
  }
  painter.setPen(QPen(border, 1.0));
  painter.setBrush(fill);
  painter.drawRect(outer);
  if (checked) {
    const qreal w = outer.width(), h = outer.height();
    QPainterPath tick;
    tick.moveTo(outer.left() + 0.22 * w, outer.top() + 0.52 * h);
    tick.lineTo(outer.left() + 0.42 * w, outer.top() + 0.72 * h);
    tick.lineTo(outer.left() + 0.78 * w, outer.top() + 0.28 * h);
    painter.setPen(QPen(QColor(QStringLiteral("#142330")), std::max<qreal>(1.6, w / 6.0), Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(tick);
  }
  painter.restore();
}

// The plain widget theme with the look's check indicators: a tick on the
// filled box, so that a ticked box reads as ticked (a filled square alone
// does not), the same on every platform.
class LookStyle : public QProxyStyle {
 public:
  explicit LookStyle(QStyle* base) : QProxyStyle(base) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_IndicatorCheckBox || element == PE_IndicatorMenuCheckMark) {
      const bool checked = option->state & (State_On | State_NoChange);
      const bool enabled = option->state & State_Enabled;
      const int side = std::min(option->rect.width(), option->rect.height());
      QRect box(0, 0, side, side);
      box.moveCenter(option->rect.center());
      draw_check_indicator(*painter, box, checked, enabled);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) return 14;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

}  // namespace

void install_look(QApplication& app) {
  // "Segoe UI" first; where it is missing (Linux) a metric-close face stands in.
  QFont::insertSubstitutions(QStringLiteral("Segoe UI"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                              QStringLiteral("DejaVu Sans")});
  if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(new LookStyle(fusion));
  QFont font(QStringLiteral("Segoe UI"));
  font.setPointSize(11);
  app.setFont(font);
  app.setStyleSheet(style_sheet());
  // The program speaks Swedish whatever the system's language: Qt's own texts
  // (the file choosers' labels and buttons) too, where its translation is
  // installed.
  auto* qt_texts = new QTranslator(&app);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  const QLocale swedish(QLocale::Swedish, QLocale::Sweden);
  if (qt_texts->load(swedish, QStringLiteral("qtbase"), QStringLiteral("_"), folder) ||
      qt_texts->load(swedish, QStringLiteral("qt"), QStringLiteral("_"), folder))
    app.installTranslator(qt_texts);
  else
    delete qt_texts;
}

// Plain subsampling without averaging: the top left pixel of each n by n block is kept. A 256
// pixel wide icon gives n = 8 and a logo 32 wide; one 100 wide gives n = 3 and a logo 34 wide.
QImage reduce_logo(const QImage& icon) {
  if (icon.isNull()) return {};
  // The lower bound of 1 matters below 32 pixels, where the division gives 0 and the sizes below
  // would divide by zero.
  const int n = std::max(1, icon.width() / 32);
  // Widths up to 63 end here, since 63 / 32 is 1; such an icon is returned in its own size and
  // pixel format.
  if (n == 1) return icon;
  const QImage source = icon.convertToFormat(QImage::Format_ARGB32);
  // Rounded up, so that a partial last block still yields a pixel, and x * n stays inside the
  // source: for width 100 and n = 3 the last column is 33 * 3 = 99.
  const int width = (source.width() + n - 1) / n;
  const int height = (source.height() + n - 1) / n;
  QImage logo(width, height, QImage::Format_ARGB32);
  // A new QImage has undefined contents, so the loops have to write every pixel.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) logo.setPixel(x, y, source.pixel(x * n, y * n));
  return logo;
}

}  // namespace vantor::app::gui
