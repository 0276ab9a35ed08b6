#include "app/gui/qt_interaction.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>

namespace vantor::app::gui {

QString qt_text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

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

bool QtInteraction::ask_yes_no(const std::string& title, const std::string& text, Parent parent) {
  QMessageBox box(QMessageBox::Question, qt_text(title), qt_text(text), QMessageBox::Yes | QMessageBox::No,
                  owner(parent));
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Ja"));
  box.button(QMessageBox::No)->setText(QStringLiteral("Nej"));
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::optional<std::filesystem::path> QtInteraction::choose_open_file(const std::string& title,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& filter, Parent parent) {
  QString chosen = QFileDialog::getOpenFileName(owner(parent), qt_text(title), qt_path(folder), qt_text(filter));
  if (chosen.isEmpty()) return std::nullopt;
  return std_path(chosen);
}

std::optional<std::filesystem::path> QtInteraction::choose_save_file(const std::string& title,
                                                                     const std::filesystem::path& initial,
                                                                     const std::string& filter, Parent parent) {
  QString chosen = QFileDialog::getSaveFileName(owner(parent), qt_text(title), qt_path(initial), qt_text(filter));
  if (chosen.isEmpty()) return std::nullopt;
  return std_path(chosen);
}

std::optional<std::filesystem::path> QtInteraction::choose_folder(const std::string& title,
                                                                  const std::filesystem::path& folder,
                                                                  Parent parent) {
  QString chosen = QFileDialog::getExistingDirectory(owner(parent), qt_text(title), qt_path(folder));
  if (chosen.isEmpty()) return std::nullopt;
  return std_path(chosen);
}

}  // namespace vantor::app::gui
