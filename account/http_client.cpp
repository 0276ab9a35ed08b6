/*
 * Holds the status error's constructor and the text checks that the request senders share.
 */
#include "account/http_client.h"

#include "account/http_text.h"
#include "common/text.h"

#include <algorithm>

namespace vantor::account {

HttpError::HttpError(int status)
    : common::Error("HTTP Error " + std::to_string(status)), status_(status) {}

bool has_line_break(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string media_type(std::string_view content_type) {
  // Without a ';' the whole text is kept; " Text/HTML; charset=utf-8" ends as "text/html".
  std::string text(content_type.substr(0, content_type.find(';')));
  auto not_space = [](char c) { return !common::is_ascii_space(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(), common::ascii_lower);
  return text;
}

}  // namespace vantor::account
