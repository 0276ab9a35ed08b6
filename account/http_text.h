// Texts shared by the HTTP client's implementations (libcurl, WinHTTP).
#pragma once

#include <string>
#include <string_view>

namespace vantor::account {

// Message of common::Interrupted when a request's cancel flag is set.
inline constexpr const char* kInterruptedWait = "Avbruten väntan";

// True when `text` holds CR, LF or NUL (which would smuggle a header line).
bool has_line_break(std::string_view text);

// The media type of a Content-Type value: parameters dropped, trimmed,
// lower-cased ("" for an empty value).
std::string media_type(std::string_view content_type);

}  // namespace vantor::account
