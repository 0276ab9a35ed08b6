#include "common/platform/data_protection.h"

#include "common/errors.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstring>
#include <limits>
#include <system_error>
#include <vector>


namespace vantor::common {

namespace {

enum class Direction { Protect, Unprotect };

// Releases an output blob's buffer, which belongs to the system's local heap,
// on every path out of run().
struct LocalBuffer {
  BYTE* data = nullptr;
  ~LocalBuffer() {
    if (data != nullptr) ::LocalFree(data);
  }
};

std::string run(std::string_view input, Direction direction) {
  if (input.size() > std::numeric_limits<DWORD>::max()) {
    throw IoError("data protection: data too large",
                  std::make_error_code(std::errc::value_too_large));
  }
  // The API takes a non-const pointer: hand it a private copy of the bytes.
  std::vector<BYTE> copy(input.begin(), input.end());
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(copy.size());
  // Never a null pointer, not even for no bytes: some implementations refuse it.
  BYTE none = 0;
  in.pbData = copy.empty() ? &none : copy.data();
  DATA_BLOB out{};
  // No description, no extra entropy, nothing reserved, no prompt, never any
  // user interface; no CRYPTPROTECT_LOCAL_MACHINE, so only this Windows user
  // can unprotect.
  BOOL ok = direction == Direction::Protect
                ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN, &out)
                : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &out);
  DWORD error = ok ? 0 : ::GetLastError();
  LocalBuffer release{out.pbData};
  if (!ok) {
    SecureZeroMemory(copy.data(), copy.size());
    throw IoError("data protection: the system refused",
                  std::error_code(static_cast<int>(error), std::system_category()));
  }
  std::string result = out.pbData == nullptr
                           ? std::string()
                           : std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr && direction == Direction::Unprotect) {
    SecureZeroMemory(out.pbData, out.cbData);
  }
  SecureZeroMemory(copy.data(), copy.size());
  return result;
}

}  // namespace

std::string protect_for_user(std::string_view plain) { return run(plain, Direction::Protect); }

std::string unprotect_for_user(std::string_view blob) { return run(blob, Direction::Unprotect); }

}  // namespace vantor::common
