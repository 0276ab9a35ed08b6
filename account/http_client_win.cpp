// send_request over WinHTTP, the system's own HTTP stack: TLS through
// Schannel with the system's trusted roots, nothing to ship beside the
// program. Same rules as the libcurl client: certificate chain and host name
// always checked (no SECURITY_FLAG_IGNORE_* is ever set), no proxy
// (WINHTTP_ACCESS_TYPE_NO_PROXY), redirects disabled, http and https only,
// time limits, streamed request bodies and a capped reply body.
#include "account/http_client.h"

#include "account/http_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::account {
namespace {

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0);
  if (size <= 0) throw common::ValidationError("A request text is not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                      size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// A short description of a WinHTTP failure (never request data).
std::string describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "Timeout was reached";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host name";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection was reset or closed";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "The server's TLS certificate was not accepted";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "URL rejected";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server's reply could not be read";
    default:
      return "HTTP request failed (WinHTTP error " + std::to_string(code) + ")";
  }
}

[[noreturn]] void fail(DWORD code) { throw NetworkError(describe(code)); }

DWORD limit_ms(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return 0;  // 0: wait without limit
  return static_cast<DWORD>(std::min<long long>(limit.count(), 0x7fffffff));
}

// Watches a running request from a second thread: when the cancel flag is
// set, the whole-exchange limit passes, or no byte has moved for the stall
// limit, it closes the request handle, which makes the blocked WinHTTP call
// return at once. The stall limit is enforced here rather than left to
// WinHttpSetTimeouts alone: not every WinHTTP applies its receive timeout to
// a reply that has started and then stops.
class Watch {
 public:
  Watch(const HttpRequest& request, HINTERNET handle) : request_(request), handle_(handle) {
    if (!request.cancel && request.total_timeout.count() <= 0 && request.stall_timeout.count() <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + request.total_timeout;
    last_move_.store(now.time_since_epoch().count());
    // Checks often enough that a short stall limit is kept to within a fifth.
    tick_ = std::chrono::milliseconds(100);
    if (request.stall_timeout.count() > 0) {
      tick_ = std::clamp(request.stall_timeout / 5, std::chrono::milliseconds(5), tick_);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Watch() { stop(); }

  // Called after every WinHTTP call that moved bytes.
  void moved() { last_move_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool cancelled() const { return cancelled_; }
  bool timed_out() const { return timed_out_; }
  bool stalled() const { return stalled_; }
  // True when the watch closed the handle (the owner must not close it again).
  bool closed() const { return cancelled_ || timed_out_ || stalled_; }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      const std::chrono::steady_clock::time_point last_move{std::chrono::steady_clock::duration(last_move_.load())};
      if (request_.cancel && request_.cancel->is_set()) {
        cancelled_ = true;
      } else if (request_.total_timeout.count() > 0 && now >= deadline_) {
        timed_out_ = true;
      } else if (request_.stall_timeout.count() > 0 && now - last_move > request_.stall_timeout) {
        stalled_ = true;
      }
      if (closed()) {
        WinHttpCloseHandle(handle_);
        return;
      }
      cv_.wait_for(lock, tick_);
    }
  }

  const HttpRequest& request_;
  HINTERNET handle_;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::milliseconds tick_{100};
  std::atomic<std::chrono::steady_clock::rep> last_move_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

std::wstring query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

}  // namespace

HttpReply send_request(const HttpRequest& request) {
  if (request.cancel && request.cancel->is_set()) throw common::Interrupted(kInterruptedWait);
  if (request.method != "GET" && request.method != "POST") {
    throw common::ValidationError("Unsupported request method");
  }
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    // A line break would smuggle a header of its own into the request.
    if (has_line_break(name) || has_line_break(value)) {
      throw common::ValidationError("A request header holds a line break");
    }
    headers += widen(name + ": " + value) + L"\r\n";
  }

  std::wstring url = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) fail(GetLastError());
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // An IPv6 literal comes with its brackets, which WinHttpConnect does not want.
  if (host.size() > 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // No proxy, whatever the system or the environment says.
  Handle session(WinHttpOpen(L"Vantor-Recorder", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) fail(GetLastError());
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    // Systems without TLS 1.3 in WinHTTP refuse the flag: TLS 1.2 alone then.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  // Connecting and every wait in which no byte moves; the whole exchange is
  // watched by Watch below.
  const DWORD stall = limit_ms(request.stall_timeout.count() > 0 ? request.stall_timeout : request.total_timeout);
  if (!WinHttpSetTimeouts(session.h, static_cast<int>(stall), static_cast<int>(stall), static_cast<int>(stall),
                          static_cast<int>(stall))) {
    fail(GetLastError());
  }

  Handle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) fail(GetLastError());
  const std::wstring verb = widen(request.method);
  HINTERNET raw = WinHttpOpenRequest(connection.h, verb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!raw) fail(GetLastError());

  Watch watch(request, raw);
  // From here the watch may close `raw`; it is closed here only otherwise.
  struct CloseUnlessWatched {
    Watch& watch;
    HINTERNET h;
    ~CloseUnlessWatched() {
      watch.stop();
      if (!watch.closed()) WinHttpCloseHandle(h);
    }
  } close_request{watch, raw};

  auto failed = [&](DWORD code) -> void {
    if (watch.cancelled()) throw common::Interrupted(kInterruptedWait);
    if (watch.timed_out()) throw NetworkError("Timeout was reached");
    if (watch.stalled()) throw NetworkError("Timeout was reached: no data moved in time");
    fail(code);
  };

  // Redirects are returned, never followed. Each request has a session of
  // its own, so a kept-alive connection could never be used again: it is
  // closed with the request instead of lingering in WinHTTP's pool.
  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  if (!WinHttpSetOption(raw, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) failed(GetLastError());

  const bool post = request.method == "POST";
  const std::uint64_t body_size = !post ? 0 : request.body_file ? request.body_size : request.body.size();
  // WinHTTP announces up to 4 GiB - 1 itself; a larger body gets its
  // Content-Length header here.
  DWORD total = 0;
  if (body_size > 0xfffffffeULL) {
    headers += L"Content-Length: " + std::to_wstring(body_size) + L"\r\n";
    total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  } else {
    total = static_cast<DWORD>(body_size);
  }
  // The in-memory body goes with the request itself; a file body is streamed.
  LPVOID inline_body = WINHTTP_NO_REQUEST_DATA;
  DWORD inline_size = 0;
  if (post && !request.body_file && !request.body.empty() && total != WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH) {
    inline_body = const_cast<char*>(request.body.data());
    inline_size = static_cast<DWORD>(request.body.size());
  }
  if (!WinHttpSendRequest(raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), inline_body, inline_size, total, 0)) {
    failed(GetLastError());
  }
  watch.moved();

  auto write = [&](const char* data, std::size_t size) {
    while (size > 0) {
      DWORD done = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 16));
      if (!WinHttpWriteData(raw, data, chunk, &done)) failed(GetLastError());
      watch.moved();
      data += done;
      size -= done;
    }
  };
  if (post && request.body_file) {
    std::vector<char> buffer(1u << 16);
    std::uint64_t left = request.body_size;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
      std::size_t got = request.body_file->read(buffer.data(), want);
      if (got == 0) throw NetworkError("The request body ended before its announced length");
      write(buffer.data(), got);
      left -= got;
    }
  } else if (post && inline_body == WINHTTP_NO_REQUEST_DATA && !request.body.empty()) {
    write(request.body.data(), request.body.size());
  }

  if (!WinHttpReceiveResponse(raw, nullptr)) failed(GetLastError());
  watch.moved();

  HttpReply reply;
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    failed(GetLastError());
  }
  reply.status = static_cast<int>(status);
  reply.content_type = media_type(narrow(query_text(raw, WINHTTP_QUERY_CONTENT_TYPE)));

  const std::size_t limit =
      (reply.status >= 200 && reply.status < 300) ? request.body_limit : request.error_body_limit;
  std::vector<char> buffer(1u << 16);
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(raw, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) failed(GetLastError());
    if (got == 0) break;
    watch.moved();
    std::size_t room = limit > reply.body.size() ? limit - reply.body.size() : 0;
    if (got > room) {
      reply.body.append(buffer.data(), room);
      reply.body_cut = true;
      break;  // the transfer is cut here; closing the request drops the rest
    }
    reply.body.append(buffer.data(), got);
  }
  if (watch.cancelled()) throw common::Interrupted(kInterruptedWait);
  return reply;
}

}  // namespace vantor::account
