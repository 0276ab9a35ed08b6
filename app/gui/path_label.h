// A label that shows a file-system path and wraps it inside long folder
// names too. What it shows carries a zero-width break opportunity after every
// folder separator; what it tells assistive technology (its accessible name)
// and what it copies to the clipboard is the path itself, unchanged.
//
// The text can be selected with the mouse and the keyboard (so it is in the
// tab order and a keyboard user can copy it). GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace vantor::app::gui {

class PathLabel : public QLabel {
  Q_OBJECT

 public:
  // A plain-text label that wraps at `wrap` pixels.
  PathLabel(const QString& path, int wrap, QWidget* parent);

  void set_path(const QString& path);
  const QString& path() const { return path_; }

  // What a copy puts on the clipboard: the selected part of the path, or the
  // whole path when nothing is selected; never a break opportunity.
  QString copy_text() const;
  void copy();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QString path_;
};

}  // namespace vantor::app::gui
