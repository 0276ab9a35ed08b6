// The operating system as the platform reports it, for diagnostics exports.
#pragma once

#include <string>

namespace vantor::app {

struct OsInfo {
  std::string system;   // the system's name: "Linux", "Windows"
  std::string release;  // its release: the kernel release on Linux, "10" or "11" on Windows
};

// Never fails: a part that cannot be read is empty.
OsInfo os_info() noexcept;

}  // namespace vantor::app
