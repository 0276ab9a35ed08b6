// Test support: setting and removing environment variables on Linux and
// Windows alike (Windows has no setenv; _putenv_s changes both the C
// runtime's copy and the process environment that GetEnvironmentVariableW
// reads).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vantor::common::testing {

// Sets `name` to `value`, or removes it with nullopt. On Windows an empty
// value removes the variable too.
inline void set_environment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace vantor::common::testing
