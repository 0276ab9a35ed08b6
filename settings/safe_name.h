// File-safe form of a recording name typed by the user.
#pragma once

#include <string>
#include <string_view>

namespace vantor::settings {

// Turns `name` (UTF-8) into text usable as a Windows file or folder name part:
// < > : " / \ | ? * and U+0000..U+001F each become "-"; plain spaces and dots
// are stripped from both ends; the first 100 code points are kept; an empty
// result becomes "Inspelning"; a result whose part before the first dot is a
// reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, any letter case)
// gets "_" in front. Never throws for valid UTF-8; invalid bytes count as one
// character each and are kept. Thread-safe.
std::string safe_name(std::string_view name);

}  // namespace vantor::settings
