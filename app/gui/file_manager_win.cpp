#include "app/gui/file_manager.h"

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "app/base/path_text.h"

namespace vantor::app::gui {

void show_in_file_manager(const std::filesystem::path& file) {
  const QString path = QDir::toNativeSeparators(QString::fromStdString(utf8_text(std::filesystem::absolute(file))));
  QProcess::startDetached(QStringLiteral("explorer.exe"), QStringList{QStringLiteral("/select,"), path});
}

}  // namespace vantor::app::gui
