#include "settings/crypt.h"

#include "common/errors.h"
#include "common/platform/data_protection.h"

namespace vantor::settings {

namespace {
constexpr const char* kCryptMessage = "Windows kunde inte läsa eller skydda inloggningen.";
}

std::string crypt(std::string_view data, CryptDirection direction) {
  try {
    return direction == CryptDirection::Protect ? common::protect_for_user(data)
                                                : common::unprotect_for_user(data);
  } catch (const common::IoError& error) {
    // The platform's reason stays in the code; the message is the one the
    // user sees. A missing key file must not look like a missing credential
    // file to callers that test for "not found".
    std::error_code code = error.code();
    if (code == std::errc::no_such_file_or_directory) {
      code = std::make_error_code(std::errc::permission_denied);
    }
    throw common::IoError(kCryptMessage, code);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw common::IoError(kCryptMessage, std::make_error_code(std::errc::io_error));
  }
}

}  // namespace vantor::settings
