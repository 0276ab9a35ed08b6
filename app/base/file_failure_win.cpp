#include "app/base/file_failure.h"

#include <windows.h>

namespace vantor::app {

// Opening the file for reading while allowing every kind of sharing fails
// with a sharing violation exactly when another program holds it without
// sharing it (or has locked it).
bool held_by_another_program(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  const DWORD code = GetLastError();
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace vantor::app
