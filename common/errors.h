// The error hierarchy shared by every library.
//
// Library failures are exceptions of these types. A message is the exact text
// the user (or the calling program) sees; callers check both type and message.
// Exceptions never cross a thread: workers catch at their top and post an
// event, command-line tools catch in main and map to an exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "common/call_chain.h"

namespace vantor::common {

// Base of every error the project throws itself. Each one records the call
// chain of the place where it is created (call_chain()), for the diagnostics
// log; the chain is symbolised only when it is written.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  const CallChain& call_chain() const noexcept { return call_chain_; }

 private:
  CallChain call_chain_;
};

// A check failed; the message is meant for the user and is shown as it is.
class ValidationError : public Error {
 public:
  using Error::Error;
};

// A file-system or stream operation failed. `code()` carries the system's
// error code (for example std::errc::file_exists or no_such_file_or_directory).
class IoError : public Error {
 public:
  IoError(const std::string& message, std::error_code code) : Error(message), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

  // "[Errno N] <strerror>: '<path>'" built from errno value `err`.
  static IoError from_errno(int err, const std::string& path);

 private:
  std::error_code code_;
};

// SQLite reported a failure; the message is SQLite's own text.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, int sqlite_code = 0)
      : Error(message), sqlite_code_(sqlite_code) {}
  int sqlite_code() const noexcept { return sqlite_code_; }

 private:
  int sqlite_code_;
};

// Text could not be parsed (JSON, a number, a time); the message says where.
// A parse error is a validation error: bad input the user is told about, so
// every handler that catches validation errors catches it too.
class ParseError : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// Bytes that had to be UTF-8 were not.
class DecodeError : public ParseError {
 public:
  using ParseError::ParseError;
};

// A required member of a document was absent; the message names it.
class MissingKeyError : public Error {
 public:
  using Error::Error;
};

// A wait was cancelled on request.
class Interrupted : public Error {
 public:
  using Error::Error;
};

// A wait ran past its deadline.
class TimedOut : public Error {
 public:
  using Error::Error;
};

}  // namespace vantor::common
