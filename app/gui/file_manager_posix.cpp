#include "app/gui/file_manager.h"

#include <QDesktopServices>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#ifdef VANTOR_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#endif

#include "app/base/path_text.h"

namespace vantor::app::gui {

namespace {

QUrl file_url(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(utf8_text(path)));
}

void open_folder_of(const std::filesystem::path& file, const std::function<void()>& failed) {
  if (!QDesktopServices::openUrl(file_url(file.parent_path())) && failed) failed();
}

}  // namespace

void show_in_file_manager(const std::filesystem::path& file, QObject* context, std::function<void()> failed) {
  QPointer<QObject> alive(context);
  auto report = [alive, has_context = context != nullptr, failed = std::move(failed)] {
    if (failed && (!has_context || alive)) failed();
  };
#ifdef VANTOR_HAVE_QTDBUS
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{file_url(file).toString()} << QString();
    // Asynchronous, so the window never waits on the bus; a bus without a
    // file manager service answers with an error, and the folder is opened
    // the plain way.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [file, report](QDBusPendingCallWatcher* w) {
      if (w->isError()) open_folder_of(file, report);
      w->deleteLater();
    });
    return;
  }
#endif
  open_folder_of(file, report);
}

}  // namespace vantor::app::gui
