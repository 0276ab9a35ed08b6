#include "app/base/os_info.h"

#include <windows.h>

#include <string>

namespace vantor::app {

namespace {
using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
}

OsInfo os_info() noexcept {
  OsInfo info;
  try {
    info.system = "Windows";
    // GetVersionEx reports what the manifest allows; RtlGetVersion the truth.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get_version =
        ntdll ? reinterpret_cast<RtlGetVersionFn>(
                        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
              : nullptr;
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (get_version != nullptr && get_version(&version) == 0) {
      if (version.dwMajorVersion == 10 && version.dwBuildNumber >= 22000) {
        info.release = "11";
      } else if (version.dwMajorVersion == 10) {
        info.release = "10";
      } else {
        info.release =
            std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion);
      }
    }
  } catch (...) {
  }
  return info;
}

}  // namespace vantor::app
