// The one wrapper of the platform's data protection for the current user.
#pragma once

#include <string>
#include <string_view>

namespace vantor::settings {

enum class CryptDirection { Protect, Unprotect };

// Protects (or unprotects) `data` for the current user of this machine.
// Fails with common::IoError whose message is
// "Windows kunde inte läsa eller skydda inloggningen." when the platform
// refuses, or when protected bytes were made elsewhere or were changed.
// Keeps no state; may be called from any thread.
std::string crypt(std::string_view data, CryptDirection direction = CryptDirection::Protect);

}  // namespace vantor::settings
