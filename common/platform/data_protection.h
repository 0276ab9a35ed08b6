// Data protection for the current user of this machine.
//
// Windows: DPAPI (CryptProtectData / CryptUnprotectData) without the
// local-machine flag and with CRYPTPROTECT_UI_FORBIDDEN, so only the same
// Windows user can unprotect.
//
// Linux: AES-256-GCM under a random 256-bit key of the user. The key lives in
// a file readable only by its owner (0600 in a 0700 folder), outside the
// settings folder: $VANTOR_DATA_KEY_DIR when set, else
// $XDG_CONFIG_HOME/vantor-recorder, else ~/.config/vantor-recorder. The key is
// created on the first protect (atomically, so racing processes agree on one
// key) and never replaced. A protected blob is
//   "VDP1" | 12-byte random nonce | cipher text | 16-byte tag
// with the 4-byte header as additional authenticated data. Blobs made under
// another key, changed or cut fail to unprotect.
//
// Neither function keeps state between calls; both may be called from any
// thread. Keys and plain texts are never logged, printed or put into an error
// message.
#pragma once

#include <string>
#include <string_view>

namespace vantor::common {

// Returns `plain` protected for the current user.
// Throws IoError when the platform refuses (on Linux: the key cannot be read
// or created, or is not owner-only).
std::string protect_for_user(std::string_view plain);

// Returns the plain bytes of a blob made by protect_for_user for the current
// user. Throws IoError when the blob was made by another user or key, was
// changed, or the key is missing or unreadable.
std::string unprotect_for_user(std::string_view blob);

}  // namespace vantor::common
