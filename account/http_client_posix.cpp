/*
 * Carries out one HTTP exchange on a fresh libcurl easy handle and turns the outcome into a reply
 * or an exception. send_request sets every option first, then blocks in curl_easy_perform, during
 * which libcurl calls on_body_read, on_body_data and on_progress on the same thread. These
 * callbacks share one Transfer on the caller's stack and stop the exchange by recording a reason
 * there and returning an abort value. Once libcurl has returned, send_request reads those reasons
 * before the result code, because the code alone cannot tell them apart.
 */
#include "account/http_client.h"

#include "account/http_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace vantor::account {
namespace {

// If the initialisation throws, call_once leaves the flag unset, so the next request tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw NetworkError("The HTTP library could not be initialised");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one request, handed to the callbacks as their user pointer. It borrows the request
// and the handle.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpReply reply;
  // Body upload.
  std::uint64_t sent = 0;
  bool body_short = false;
  // An exception must not unwind through libcurl's C frames, so it is parked here and rethrown
  // after the transfer.
  std::exception_ptr body_error;
  // Reply.
  bool cut = false;
  // Progress watch.
  bool cancelled = false;
  bool stalled = false;
  // Starts at -1, which no byte total can equal, so the first progress call always starts the
  // stall clock afresh.
  curl_off_t last_moved = -1;
  std::chrono::steady_clock::time_point last_move_time = std::chrono::steady_clock::now();
};

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The status line precedes the body, so the status is already known here and picks the limit.
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  std::size_t limit =
      (status >= 200 && status < 300) ? t->request->body_limit : t->request->error_body_limit;
  // With a limit of 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept and the
  // transfer is cut. A body of exactly 10 bytes fits and is not marked as cut.
  std::size_t room = limit > t->reply.body.size() ? limit - t->reply.body.size() : 0;
  if (n <= room) {
    t->reply.body.append(data, n);
    return n;
  }
  t->reply.body.append(data, room);
  t->cut = true;
  return 0;  // any short count makes libcurl stop the transfer
}

std::size_t on_body_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::uint64_t left = t->request->body_size - t->sent;
  // Returning 0 tells libcurl that the body is complete, which is why a file that ends early must
  // abort instead.
  if (left == 0) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  try {
    std::size_t got = t->request->body_file->read(buffer, want);
    if (got == 0) {
      t->body_short = true;  // the file shrank since its size was announced
      return CURL_READFUNC_ABORT;
    }
    t->sent += got;
    return got;
  } catch (...) {
    t->body_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel && t->request->cancel->is_set()) {
    t->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  // Both counters are running totals, so an unchanged sum means that no byte moved in either
  // direction since the last call.
  curl_off_t moved = dlnow + ulnow;
  if (moved != t->last_moved) {
    t->last_moved = moved;
    t->last_move_time = now;
  } else if (t->request->stall_timeout.count() > 0 &&
             now - t->last_move_time > t->request->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

void check(CURLcode code) {
  if (code != CURLE_OK) throw NetworkError(curl_easy_strerror(code));
}

}  // namespace

HttpReply send_request(const HttpRequest& request) {
  global_init();
  if (request.cancel && request.cancel->is_set()) throw common::Interrupted(kInterruptedWait);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw NetworkError("The HTTP library could not start a request");
  CURL* curl = easy.get();

  Transfer t;
  t.request = &request;
  t.curl = curl;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw NetworkError("Out of memory");
    // Appending to a non-empty list returns the same head, so ownership is released first; reset
    // alone would free the list just extended. On failure the old list is still owned and gets
    // freed.
    headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would smuggle a header of its own into the request.
    if (has_line_break(name) || has_line_break(value)) {
      throw common::ValidationError("A request header holds a line break");
    }
    add_header(name + ": " + value);
  }
  add_header("Expect:");  // send the body at once, without a 100-continue round

  check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text));
  check(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
#else
  check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // No proxy: the empty string overrides every proxy environment variable.
  check(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
  check(curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"));
  // Redirects are returned, never followed.
  check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  // Peer and host checked against the system's trusted roots.
  check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  // This sets the lowest version accepted, not the only one.
  check(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  // A team server whose certificate comes from the club's own authority:
  // VANTOR_ACCOUNT_CA_FILE names the PEM file of the roots to trust instead
  // of the system's. The checks themselves stay on.
  if (const char* roots = std::getenv("VANTOR_ACCOUNT_CA_FILE"); roots && *roots) {
    check(curl_easy_setopt(curl, CURLOPT_CAINFO, roots));
  }
  // Keeps libcurl from using signals for its timeouts, which are process-wide and unsuited to
  // calls from several threads.
  check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));

  if (request.total_timeout.count() > 0) {
    check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(request.total_timeout.count())));
  }
  // The stall limit wins when both are set. With neither, libcurl's own default connect limit
  // stays in force.
  auto connect_limit =
      request.stall_timeout.count() > 0 ? request.stall_timeout : request.total_timeout;
  if (connect_limit.count() > 0) {
    check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(connect_limit.count())));
  }
  // Progress calls are off by default; without this line neither cancelling nor the stall limit
  // would work.
  check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress));
  check(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t));

  if (request.method == "POST") {
    check(curl_easy_setopt(curl, CURLOPT_POST, 1L));
    if (request.body_file) {
      check(curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_body_read));
      check(curl_easy_setopt(curl, CURLOPT_READDATA, &t));
      check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body_size)));
    } else {
      // libcurl keeps only the pointer, so the request's body must stay unchanged until the
      // transfer ends. The explicit size lets it contain zero bytes.
      check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()));
      check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size())));
    }
  } else if (request.method == "GET") {
    check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  } else {
    throw common::ValidationError("Unsupported request method");
  }
  check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data));
  check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t));

  CURLcode result = curl_easy_perform(curl);

  // A cancel takes precedence over any other recorded reason.
  if (t.cancelled) throw common::Interrupted(kInterruptedWait);
  if (t.body_error) std::rethrow_exception(t.body_error);
  if (t.body_short) throw NetworkError("The request body ended before its announced length");
  if (t.stalled) throw NetworkError("Timeout was reached: no data moved in time");
  // A write error with `cut` set is the deliberate stop at the body limit, so it counts as a
  // successful reply.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.cut)) {
    throw NetworkError(error_text[0] ? error_text : curl_easy_strerror(result));
  }

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* content_type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  t.reply.status = static_cast<int>(status);
  // The pointer belongs to the handle and is null without a Content-Type header, so the text is
  // taken over before the handle is freed.
  t.reply.content_type = media_type(content_type ? content_type : "");
  t.reply.body_cut = t.cut;
  return std::move(t.reply);
}

}  // namespace vantor::account
