#include "app/base/os_info.h"

#include <sys/utsname.h>

namespace vantor::app {

OsInfo os_info() noexcept {
  OsInfo info;
  try {
    struct utsname name {};
    if (::uname(&name) == 0) {
      info.system = name.sysname;
      info.release = name.release;
    }
  } catch (...) {
  }
  return info;
}

}  // namespace vantor::app
