// Showing a file in the desktop's file manager, with the file selected.
#pragma once

#include <QObject>

#include <filesystem>
#include <functional>

namespace vantor::app::gui {

// Opens the folder of `file` in the file manager with `file` selected and
// returns at once; the file manager is not waited for.
// Windows: explorer.exe with the two arguments "/select," and the full path.
// Linux: the desktop's file manager through the freedesktop FileManager1
// interface on the session bus (ShowItems); when there is no such service
// (or no session bus), the folder is opened with the desktop's default
// handler for folders instead. When neither can be started, `failed` runs
// (later, on the GUI thread, unless `context` is gone by then); a file
// manager that starts and then fails is not seen. GUI thread.
void show_in_file_manager(const std::filesystem::path& file, QObject* context = nullptr,
                          std::function<void()> failed = {});

}  // namespace vantor::app::gui
