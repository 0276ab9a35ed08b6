// One HTTP(S) request through libcurl, with the account service's safety
// rules built in:
//   - HTTPS checks the server's certificate chain and host name against the
//     system's trusted roots (Linux: or the roots of the PEM file named by
//     VANTOR_ACCOUNT_CA_FILE, for a team server with its own authority);
//     there is no way to turn the checks off;
//   - no proxy, whatever the environment says (http_proxy, HTTPS_PROXY, ...);
//   - redirects are never followed: a 3xx reply is returned as it is, and the
//     callers treat it as a failed status;
//   - only http and https;
//   - the reply body is read only up to a limit and the transfer is cut there.
//
// Every call is independent (no shared connection state) and may run on any
// thread; a request object is only read.
#pragma once

#include "account/cancel_flag.h"
#include "common/byte_source.h"
#include "common/errors.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantor::account {

// The server could not be reached or the exchange broke off: no route, name
// lookup, TLS (an untrusted certificate included), a time limit, a body that
// could not be sent. The message is libcurl's description; it never holds
// request headers or bodies.
class NetworkError : public common::Error {
 public:
  using common::Error::Error;
};

// A reply whose status is outside 2xx (a refused redirect included).
// Message: "HTTP Error <status>".
class HttpError : public common::Error {
 public:
  explicit HttpError(int status);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" (no body) or "POST"
  std::string url;
  // Sent as given, in order. A POST body's length is always announced with
  // Content-Length, so the body is never sent in chunks.
  std::vector<std::pair<std::string, std::string>> headers;
  // POST body held in memory; used when `body_file` is null.
  std::string body;
  // POST body streamed from this file, `body_size` bytes from its current
  // position; never read into memory as a whole. Not owned. A file that ends
  // before `body_size` bytes fails the request with NetworkError.
  common::ByteSource* body_file = nullptr;
  std::uint64_t body_size = 0;

  // Limit for the whole exchange (0: none).
  std::chrono::milliseconds total_timeout{0};
  // Limit for connecting and for each wait in which no byte moves (0: none).
  std::chrono::milliseconds stall_timeout{0};

  // Reply bytes kept for a 2xx status, and for any other status; the
  // transfer is cut after that many bytes (HttpReply::body_cut).
  std::size_t body_limit = 0;
  std::size_t error_body_limit = 0;

  // When set while the request runs, the transfer is abandoned within about a
  // second and send_request throws common::Interrupted("Avbruten väntan").
  // Not owned.
  const CancelFlag* cancel = nullptr;
};

struct HttpReply {
  int status = 0;
  // The media type of Content-Type without parameters, lower-cased and
  // trimmed ("" when absent).
  std::string content_type;
  std::string body;       // at most the limit that applies to `status`
  bool body_cut = false;  // the server sent more than the limit
};

// The function that sends one request and returns its reply. Tests hand in
// their own; the default is send_request.
using Opener = std::function<HttpReply(const HttpRequest&)>;

// Sends `request` and returns the reply, whatever its status.
// Throws NetworkError (see above), common::Interrupted when `cancel` is set
// during the transfer, and common::IoError when `body_file` fails to read.
HttpReply send_request(const HttpRequest& request);

}  // namespace vantor::account
