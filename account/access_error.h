// The account client's one error type: a code from a fixed table and the
// fixed Swedish message of that code, which callers show as it is.
#pragma once

#include "common/errors.h"

#include <string>
#include <string_view>

namespace vantor::account {

class AccessError : public common::Error {
 public:
  // `code` is one of the table's codes; any other code becomes "protocol".
  // what() is the code's fixed message.
  explicit AccessError(std::string_view code);

  // The code after the replacement above (never an unlisted one).
  const std::string& code() const noexcept { return code_; }

  // The code itself when it is listed, else "protocol".
  static std::string normalize_code(std::string_view code);
  // The fixed message of `code` (an unlisted code gives the protocol message).
  static const char* message_for(std::string_view code);

 private:
  std::string code_;
};

}  // namespace vantor::account
