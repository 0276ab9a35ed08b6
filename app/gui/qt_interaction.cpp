/*
 * Turns requests made with standard strings and paths into modal Qt dialogs and converts the
 * answers back. Each call picks its owner window through owner(), and the three choosers share
 * choose(), differing only in mode, accept role and filter. The dialogs block their caller until
 * the user has answered.
 */
#include "app/gui/qt_interaction.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>

namespace vantor::app::gui {

// The explicit length keeps embedded null characters, which a conversion from a bare char pointer
// would stop at.
QString qt_text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Follows the native form of a path: wide characters on Windows, bytes in the local 8-bit encoding
// elsewhere. std_path() is the reverse and has to use the same encodings, or a chosen file would
// not be found again.
QString qt_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.wstring());
#else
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

// An explicit parent wins over the main window. It has to originate from a QWidget pointer, since
// static_cast checks nothing at run time.
QWidget* QtInteraction::owner(Parent parent) const {
  if (parent) return static_cast<QWidget*>(parent);
  return main_window_.data();
}

void QtInteraction::error(const std::string& title, const std::string& text, Parent parent) {
  QMessageBox::critical(owner(parent), qt_text(title), qt_text(text));
}

void QtInteraction::warning(const std::string& title, const std::string& text, Parent parent) {
  QMessageBox::warning(owner(parent), qt_text(title), qt_text(text));
}

void QtInteraction::information(const std::string& title, const std::string& text, Parent parent) {
  QMessageBox::information(owner(parent), qt_text(title), qt_text(text));
}

// Only "Ja" gives true. Escape or closing the box counts as No, the one button with a rejecting
// role.
bool QtInteraction::ask_yes_no(const std::string& title, const std::string& text, Parent parent) {
  QMessageBox box(QMessageBox::Question, qt_text(title), qt_text(text), QMessageBox::Yes | QMessageBox::No,
                  owner(parent));
  // Set by hand, so the buttons are Swedish even where Qt's translation is not installed.
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Ja"));
  box.button(QMessageBox::No)->setText(QStringLiteral("Nej"));
  // Pressing Enter straight away therefore declines.
  box.setDefaultButton(QMessageBox::No);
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
  // Saving is tested first, then the folder mode, so "Öppna" is left for opening a file.
  chooser.setLabelText(QFileDialog::Accept, accept == QFileDialog::AcceptSave ? QStringLiteral("Spara")
                                            : mode == QFileDialog::Directory  ? QStringLiteral("Välj mapp")
                                                                              : QStringLiteral("Öppna"));
  chooser.setLabelText(QFileDialog::Reject, QStringLiteral("Avbryt"));
  // Cancelling and an empty selection both come back as nullopt, so callers have a single case for
  // "nothing chosen".
  if (chooser.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = chooser.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
  // The modes passed in below allow one selection each, so the first entry is the whole answer.
  return std_path(chosen.front());
}

}  // namespace

std::optional<std::filesystem::path> QtInteraction::choose_open_file(const std::string& title,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& filter, Parent parent) {
  // ExistingFile makes the chooser accept only a file that is already there.
  return choose(owner(parent), title, qt_path(folder), filter, QFileDialog::ExistingFile, QFileDialog::AcceptOpen);
}

std::optional<std::filesystem::path> QtInteraction::choose_save_file(const std::string& title,
                                                                     const std::filesystem::path& initial,
                                                                     const std::string& filter, Parent parent) {
  // AnyFile also accepts a name that does not exist yet. With AcceptSave and default options Qt
  // asks before an existing file is chosen for overwriting.
  return choose(owner(parent), title, qt_path(initial), filter, QFileDialog::AnyFile, QFileDialog::AcceptSave);
}

std::optional<std::filesystem::path> QtInteraction::choose_folder(const std::string& title,
                                                                  const std::filesystem::path& folder,
                                                                  Parent parent) {
  // No name filter applies to folders, and AcceptOpen together with Directory selects the "Välj
  // mapp" label.
  return choose(owner(parent), title, qt_path(folder), "", QFileDialog::Directory, QFileDialog::AcceptOpen);
}

}  // namespace vantor::app::gui
