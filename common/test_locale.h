// For tests: runs code under a decimal-comma locale (sv_SE.UTF-8), the
// number locale a window program takes from a Swedish user's environment.
//
// When the system has no such locale, it is generated once (localedef, from
// the `locales` package's sources) into a folder of the temporary directory
// that LOCPATH then names; no root rights are needed. Only when that is
// impossible does the test skip, saying why.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vantor::common::testing {

class ScopedDecimalCommaLocale {
 public:
  static constexpr const char* kName = "sv_SE.UTF-8";

  ScopedDecimalCommaLocale() {
    const char* current = std::setlocale(LC_ALL, nullptr);
    previous_ = current ? current : "C";
#ifdef _WIN32
    // The C runtime of Windows names its locales after the system's own
    // (language tag, or language_country.codepage).
    if (std::setlocale(LC_ALL, "sv-SE") == nullptr && std::setlocale(LC_ALL, "Swedish_Sweden.1252") == nullptr) {
      why_ = "the C runtime has no Swedish locale (sv-SE) here";
    }
#else
    if (std::setlocale(LC_ALL, kName) == nullptr) {
      namespace fs = std::filesystem;
      const fs::path root = fs::temp_directory_path() / ("vantor-test-locales-" + std::to_string(::getuid()));
      const fs::path target = root / kName;
      std::error_code ec;
      if (!fs::exists(target / "LC_NUMERIC", ec)) {
        // Generated beside, then renamed into place: test processes that run
        // at the same time never see half a locale.
        const fs::path partial = root / ("partial-" + std::to_string(::getpid()));
        fs::create_directories(partial, ec);
        const std::string command = "localedef -i sv_SE -f UTF-8 '" + (partial / kName).string() + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (status != 0 && !fs::exists(partial / kName / "LC_NUMERIC", ec)) {
          why_ = "the decimal-comma locale sv_SE.UTF-8 is not installed and localedef could not generate it "
                 "(the `locales` package from scripts/setup.sh provides its sources)";
        } else {
          fs::rename(partial / kName, target, ec);  // another process may have won; either is whole
        }
        fs::remove_all(partial, ec);
      }
      if (why_.empty()) {
        ::setenv("LOCPATH", root.c_str(), 1);
        if (std::setlocale(LC_ALL, kName) == nullptr) why_ = "sv_SE.UTF-8 was generated but cannot be used";
      }
    }
#endif
    if (why_.empty()) {
      const std::lconv* conv = std::localeconv();
      if (conv == nullptr || std::string(conv->decimal_point) != ",") why_ = "sv_SE.UTF-8 has no decimal comma here";
    }
  }
  ~ScopedDecimalCommaLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  ScopedDecimalCommaLocale(const ScopedDecimalCommaLocale&) = delete;
  ScopedDecimalCommaLocale& operator=(const ScopedDecimalCommaLocale&) = delete;

  // Empty when the locale is in force; otherwise why it is not.
  const std::string& unavailable_reason() const { return why_; }

 private:
  std::string previous_;
  std::string why_;
};

}  // namespace vantor::common::testing

// Puts the decimal-comma locale in force for the rest of the scope, or skips
// the test with the reason.
#define VANTOR_UNDER_DECIMAL_COMMA_LOCALE()                                      \
  ::vantor::common::testing::ScopedDecimalCommaLocale vantor_decimal_comma_;     \
  if (!vantor_decimal_comma_.unavailable_reason().empty())                       \
  GTEST_SKIP() << vantor_decimal_comma_.unavailable_reason()
