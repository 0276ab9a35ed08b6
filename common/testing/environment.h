// Test support: setting and removing environment variables on Linux and
// Windows alike (Windows has no setenv; _putenv_s changes both the C
// runtime's copy and the process environment that GetEnvironmentVariableW
// reads).
#pragma once

#include <cstdlib>
#include <map>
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

// Environment variables changed for the life of one object: each is put
// back as it was (set or not) when the object goes away.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() { restore(); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // Sets (or, with nullopt, removes) `name` until the end.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    set_environment(name, value);
  }

  // Puts every changed variable back now.
  void restore() {
    for (const auto& [name, value] : saved_) set_environment(name, value);
    saved_.clear();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantor::common::testing
