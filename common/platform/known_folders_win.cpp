#include "common/platform/known_folders.h"

#include "common/errors.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <string>
#include <system_error>
#include <vector>


namespace vantor::common {

std::filesystem::path local_app_data_dir() {
  // The first call returns the size needed, terminating null included.
  DWORD needed = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (needed > 1) {
    std::wstring value(needed, L'\0');
    DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), needed);
    if (length > 0 && length < needed) {
      value.resize(length);
      return std::filesystem::path(value);
    }
  }
  throw IoError("Kunde inte hitta mappen för programdata.",
                std::make_error_code(std::errc::no_such_file_or_directory));
}

std::filesystem::path user_documents_dir() {
  // No owner window, the current (possibly redirected) Documents folder, no
  // access token. Only S_OK counts: S_FALSE (folder does not exist) and every
  // error fail alike.
  std::vector<wchar_t> buffer(32768, L'\0');
  HRESULT result =
      ::SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, buffer.data());
  if (result != S_OK) {
    throw IoError("Kunde inte hitta Dokument.",
                  std::error_code(static_cast<int>(result), std::system_category()));
  }
  buffer.back() = L'\0';
  return std::filesystem::path(std::wstring(buffer.data()));
}

}  // namespace vantor::common
