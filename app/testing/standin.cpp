#include "app/testing/standin.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <string>

namespace vantor::app::testing {

namespace fs = std::filesystem;

std::filesystem::path test_program() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // The return value counts the characters written without the terminator, so this drops the
  // unused zeros; a failed call returns 0 and gives an empty path.
  buffer.resize(n);
  return fs::path(buffer);
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

std::filesystem::path engine_standin_program() {
#ifdef _WIN32
  return test_program().parent_path() / "engine_standin.exe";
#else
  return test_program().parent_path() / "engine_standin";
#endif
}

std::filesystem::path node_runtime_for_tests(const std::filesystem::path& system_node) {
#ifdef _WIN32
  (void)system_node;
  return engine_standin_program();
#else
  return system_node;
#endif
}

bool wine_console_holds_child_input() {
#ifdef _WIN32
  // Wine's own ntdll exports wine_get_version and the one in Windows does not, so the lookup tells
  // them apart.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace vantor::app::testing
