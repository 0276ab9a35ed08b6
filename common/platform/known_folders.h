// Per-user folders of the platform.
//
// Windows: LOCALAPPDATA and SHGetFolderPathW(CSIDL_PERSONAL).
// Linux: LOCALAPPDATA when set, else $XDG_DATA_HOME or ~/.local/share; the
// Documents folder from XDG_DOCUMENTS_DIR in the user's user-dirs.dirs, else
// ~/Documents.
//
// Neither function touches anything but the environment and, on Linux, the
// user-dirs.dirs file; nothing is created. Safe to call from any thread as
// long as no thread changes the environment at the same time.
#pragma once

#include <filesystem>

namespace vantor::common {

// The per-user local application data folder (absolute on Linux).
// Throws IoError (code no_such_file_or_directory) when it cannot be
// determined.
std::filesystem::path local_app_data_dir();

// The user's Documents folder (possibly redirected on Windows).
// Throws IoError with the message "Kunde inte hitta Dokument." when the
// platform cannot name it.
std::filesystem::path user_documents_dir();

}  // namespace vantor::common
