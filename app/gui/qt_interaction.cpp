/*
 * Builds each message box and file chooser on the stack and runs it with exec(), so a call returns
 * only once the user has answered. The interface methods resolve the owner window, then pass their
 * icon, mode and texts to show_box() or choose(), except that ask_yes_no() builds its own box.
 * Each dialog goes through centre_over(), which places it at once and, if it has an owner, again
 * after it has been shown. A cancelled chooser gives an empty optional, and a question closed
 * without a choice counts as No.
 */
#include "app/gui/qt_interaction.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace vantor::app::gui {

// The length is passed along, so a text with a NUL inside is converted whole instead of ending
// there.
QString qt_text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

QString qt_path(const std::filesystem::path& path) {
#ifdef _WIN32
  // Paths are wide strings on Windows, so this route never passes through the narrow code page,
  // which could lose characters.
  return QString::fromStdWString(path.wstring());
#else
  // On other systems a path is a byte string; decoding it here and encoding it in std_path() use
  // the same local encoding, so a name survives the round trip.
  return QString::fromLocal8Bit(path.c_str());
#endif
}

std::filesystem::path std_path(const QString& path) {
#ifdef _WIN32
  return std::filesystem::path(path.toStdWString());
#else
  return std::filesystem::path(path.toLocal8Bit().toStdString());
#endif
}

namespace {

void place_centred(QWidget* dialog, const QWidget* owner);

// Places the dialog once more right after it has been shown: some dialogs
// (message boxes) settle their size only while they are being shown, and the
// window system's frame around it is known only then.
class CentreWhenShown : public QObject {
 public:
  // The dialog is the parent, so the filter is destroyed with it even if the dialog is never
  // shown.
  CentreWhenShown(QWidget* dialog, const QWidget* owner) : QObject(dialog), owner_(owner) {
    dialog->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* dialog = static_cast<QWidget*>(watched);
      // Only the first showing counts: a dialog that is hidden and shown again keeps the place the
      // user gave it.
      dialog->removeEventFilter(this);
      // The zero timer fires from the event loop, after the show event has been dealt with; for a
      // modal dialog that is the loop inside exec(). With the dialog as context, the call is
      // dropped if the dialog is destroyed first, and the QPointer covers an owner that is gone by
      // then.
      QTimer::singleShot(0, dialog, [dialog, owner = owner_] {
        if (owner) place_centred(dialog, owner);
      });
      // Deletion has to wait, because this object's own eventFilter() is still running.
      deleteLater();
    }
    return false;
  }

 private:
  QPointer<const QWidget> owner_;
};

}  // namespace

void centre_over(QWidget* dialog, const QWidget* owner) {
  if (!dialog) return;
  place_centred(dialog, owner);
  // Not a leak: the dialog owns the new object. Without an owner the dialog is placed once only,
  // in the middle of the primary screen.
  if (owner) new CentreWhenShown(dialog, owner);
}

namespace {

void place_centred(QWidget* dialog, const QWidget* owner) {
  // Style and layout must be settled before the size is read, or the dialog would be centred by a
  // size it does not keep.
  dialog->ensurePolished();
  if (QLayout* layout = dialog->layout()) layout->activate();
  // WA_Resized marks a size set with resize(), as choose() does; such a size is kept rather than
  // shrunk to the contents.
  if (!dialog->isVisible() && !dialog->testAttribute(Qt::WA_Resized)) dialog->adjustSize();
  // Once shown, with the window system's frame (title bar) around it: move()
  // places the frame.
  const QSize size = dialog->isVisible() ? dialog->frameGeometry().size() : dialog->size();
  // The owner may be a widget deep inside a window, so its top-level window is what the dialog is
  // centred over.
  const QWidget* over = owner ? owner->window() : nullptr;
  QScreen* screen = over && over->screen() ? over->screen() : QGuiApplication::primaryScreen();
  const QRect free = screen ? screen->availableGeometry() : QRect();
  const QPoint centre = over ? over->frameGeometry().center() : free.center();
  // An owner centred at x = 960 and a dialog 400 wide give x = 760.
  QPoint at(centre.x() - size.width() / 2, centre.y() - size.height() / 2);
  if (!free.isEmpty()) {
    // QRect::right() is the last pixel inside, hence the + 1: an area from 0 to 1919 and a width
    // of 400 give an upper limit of 1520. For a dialog 2000 wide that limit would be -80; max()
    // raises it to 0, because std::clamp needs ordered bounds, and the left edge stays on the
    // screen.
    at.setX(std::clamp(at.x(), free.left(), std::max(free.left(), free.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), free.top(), std::max(free.top(), free.bottom() + 1 - size.height())));
  }
  dialog->move(at);
}

}  // namespace

// The cast is not checked at run time, so a parent passed in must be a QWidget. Once the main
// window has been destroyed the QPointer yields null and the dialog has no owner.
QWidget* QtInteraction::owner(Parent parent) const {
  if (parent) return static_cast<QWidget*>(parent);
  return main_window_.data();
}

namespace {

// A box with an OK button, centred over its owner.
void show_box(QMessageBox::Icon icon, QWidget* owner, const std::string& title, const std::string& text) {
  QMessageBox box(icon, qt_text(title), qt_text(text), QMessageBox::Ok, owner);
  centre_over(&box, owner);
  box.exec();
}

}  // namespace

void QtInteraction::error(const std::string& title, const std::string& text, Parent parent) {
  show_box(QMessageBox::Critical, owner(parent), title, text);
}

void QtInteraction::warning(const std::string& title, const std::string& text, Parent parent) {
  show_box(QMessageBox::Warning, owner(parent), title, text);
}

void QtInteraction::information(const std::string& title, const std::string& text, Parent parent) {
  show_box(QMessageBox::Information, owner(parent), title, text);
}

bool QtInteraction::ask_yes_no(const std::string& title, const std::string& text, Parent parent) {
  QMessageBox box(QMessageBox::Question, qt_text(title), qt_text(text), QMessageBox::Yes | QMessageBox::No,
                  owner(parent));
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Ja"));
  box.button(QMessageBox::No)->setText(QStringLiteral("Nej"));
  // Pressing Enter straight away therefore answers No.
  box.setDefaultButton(QMessageBox::No);
  centre_over(&box, owner(parent));
  return box.exec() == QMessageBox::Yes;
}

namespace {

// A file or folder chooser with Swedish labels (Qt's own chooser on Linux;
// the system's native one, in the system's language, where there is one).
std::optional<std::filesystem::path> choose(QWidget* owner, const std::string& title, const QString& start,
                                            const std::string& filter, QFileDialog::FileMode mode,
                                            QFileDialog::AcceptMode accept) {
  QFileDialog chooser(owner, qt_text(title), start, qt_text(filter));
  chooser.setFileMode(mode);
  chooser.setAcceptMode(accept);
  if (mode == QFileDialog::Directory) chooser.setOption(QFileDialog::ShowDirsOnly);
  chooser.setLabelText(QFileDialog::LookIn, QStringLiteral("Leta i:"));
  chooser.setLabelText(QFileDialog::FileName, mode == QFileDialog::Directory ? QStringLiteral("Mapp:")
                                                                             : QStringLiteral("Filnamn:"));
  chooser.setLabelText(QFileDialog::FileType, QStringLiteral("Filer av typen:"));
  chooser.setLabelText(QFileDialog::Accept, accept == QFileDialog::AcceptSave ? QStringLiteral("Spara")
                                            : mode == QFileDialog::Directory  ? QStringLiteral("Välj mapp")
                                                                              : QStringLiteral("Öppna"));
  chooser.setLabelText(QFileDialog::Reject, QStringLiteral("Avbryt"));
  // Wide enough for its columns (name, size, type, date) side by side.
  const QSize wanted(860, 520);
  // On a free area of 800 x 600 the size becomes 800 x 520. The explicit resize also keeps
  // place_centred() from adjusting it.
  if (const QScreen* screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen())
    chooser.resize(wanted.boundedTo(screen->availableGeometry().size()));
  else
    chooser.resize(wanted);
  // Qt's own chooser (the system's has its own columns): the name takes the
  // room that size, type and date leave, and they show whole.
  if (auto* view = chooser.findChild<QTreeView*>(QStringLiteral("treeView"))) {
    QHeaderView* header = view->header();
    // Otherwise the last column would take the spare room as well and compete with the name
    // column.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Must follow the call for all sections, which would overwrite it.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
  }
  centre_over(&chooser, owner);
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = chooser.selectedFiles();
  // An accepted chooser may still hold no usable name; the caller sees that as a cancel.
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  return std_path(chosen.front());
}

}  // namespace

std::optional<std::filesystem::path> QtInteraction::choose_open_file(const std::string& title,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& filter, Parent parent) {
  return choose(owner(parent), title, qt_path(folder), filter, QFileDialog::ExistingFile, QFileDialog::AcceptOpen);
}

std::optional<std::filesystem::path> QtInteraction::choose_save_file(const std::string& title,
                                                                     const std::filesystem::path& initial,
                                                                     const std::string& filter, Parent parent) {
  // AnyFile admits a name that does not exist yet, and a file name at the end of `initial` is
  // offered as the suggestion.
  return choose(owner(parent), title, qt_path(initial), filter, QFileDialog::AnyFile, QFileDialog::AcceptSave);
}

std::optional<std::filesystem::path> QtInteraction::choose_folder(const std::string& title,
                                                                  const std::filesystem::path& folder,
                                                                  Parent parent) {
  return choose(owner(parent), title, qt_path(folder), "", QFileDialog::Directory, QFileDialog::AcceptOpen);
}

}  // namespace vantor::app::gui
