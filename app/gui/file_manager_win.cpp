#include "app/gui/file_manager.h"

#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "app/base/path_text.h"

namespace vantor::app::gui {

void show_in_file_manager(const std::filesystem::path& file, QObject*, std::function<void()> failed) {
  const QString path = QDir::toNativeSeparators(QString::fromStdString(utf8_text(std::filesystem::absolute(file))));
  if (!QProcess::startDetached(QStringLiteral("explorer.exe"), QStringList{QStringLiteral("/select,"), path}) && failed)
    failed();
}

}  // namespace vantor::app::gui
