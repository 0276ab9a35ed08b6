// The protected credential files in the settings folder: the shared ghost-
// account login (account.bin), the personal ghost-account logins
// (ghost-<profile key>.bin) and the remembered sign-ins
// (remembered-vantor.bin).
//
// Every file holds only the bytes crypt() returned for a JSON plain text
// (non-ASCII written as \u escapes). Writes go through a temporary file and
// one rename; a failed write leaves the old file whole. No secret is ever
// logged or put into an error message. No locks: the window program is the
// only writer and calls these on one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::settings {

// Writes the shared ghost-account login ["user", "password"] to account.bin.
// Throws common::IoError (the crypt message when protection fails).
void store_login(std::string_view user, std::string_view password);

// The array stored in account.bin, returned unchanged (not checked).
// Throws common::IoError with code no_such_file_or_directory when the file
// does not exist, the crypt IoError when it cannot be unprotected, and
// common::ParseError (DecodeError for bad UTF-8) when its plain text is not
// JSON.
nlohmann::ordered_json read_login();

// The ghost-account login of `mode`: "shared" reads account.bin (the address
// is not used and may be empty); "personal" reads the file of the address's
// profile key. Throws common::ValidationError "Logga in först." (empty address,
// personal mode) or "Ogiltigt ghost-val." (any other mode, checked first,
// before any file is touched), else as read_login.
nlohmann::ordered_json read_ghost(std::string_view email, std::string_view mode = "shared");

// Stores the ghost-account login of `mode`, with the same mode rules as
// read_ghost; nothing is written when a check fails.
void store_ghost(std::string_view email, std::string_view mode, std::string_view user,
                 std::string_view password);

// A remembered sign-in: the normalised address and its password.
struct RememberedSignIn {
  std::string email;
  std::string password;
};

// The remembered addresses of server `base` (compared exactly), sorted by
// code point; empty when there are none.
// Throws the crypt IoError, common::ParseError for an unreadable plain text,
// common::MissingKeyError for an older-form file that lacks email, base or
// password.
std::vector<std::string> remembered_vantor_users(std::string_view base);

// The remembered sign-in of `email` (normalised) on server `base`, or of the
// server's `last` address when `email` is nullopt; nullopt when no password is
// stored for the selected address (an empty password counts as stored).
// Throws as remembered_vantor_users.
std::optional<RememberedSignIn> remembered_vantor(
    std::string_view base, std::optional<std::string_view> email = std::nullopt);

// Whether remember_vantor remembers or forgets.
enum class Remember { Forget, Keep };

// Remembers (Keep) `password` for `email` on server `base` and makes it the
// server's `last`, or forgets (Forget) the address: `last` then moves to the
// first address left, a server without addresses is dropped, and the file is
// deleted when no server is left. Throws common::ValidationError "Server and
// email are required" (nothing read or written) when `base` or the normalised
// address is empty; otherwise as remembered_vantor_users plus write errors.
void remember_vantor(std::string_view base, std::string_view email, std::string_view password,
                     Remember enabled);

}  // namespace vantor::settings
