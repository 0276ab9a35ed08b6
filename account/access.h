// The client of the account service's recorder API and keeper of the access
// state (the signed-in account's e-mail and session).
//
// Every failure of this class is an AccessError (see access_error.h), except
// where a function says otherwise. Neither session tokens nor passwords ever
// appear in an error message, a log record or console output.
//
// Threads: an Access object is immutable after construction; any thread may
// call its functions. Sign-in and sign-out block the caller for up to the
// request time limit. The lock file serialises sign-in and sign-out across
// processes and across objects of one process; contention is reported
// (`local_busy`), never waited for.
#pragma once

#include "account/http_client.h"
#include "common/platform/file_lock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::account {

// The path of the recorder API that every base URL must have.
inline constexpr std::string_view kApiPath = "/api/recorder/v1";
// The local library, the base used when nothing else names one: the account
// service on this computer that the window program starts itself (see
// LocalLibraryService). The access state, the remembered sign-ins and the
// upload receipts know it by this name, whatever port it listens on in this
// run; its requests go to the running service's base URL (endpoint()).
inline constexpr std::string_view kLocalLibraryBase = "local-library";
// The environment variable that selects the base URL.
inline constexpr const char* kBaseEnvironmentVariable = "VANTOR_ACCOUNT_API";
// The time limit of one recorder API call.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
// Reply bytes read: a successful reply (16 KiB + 1, so that a reply of more
// than 16 KiB is cut and fails to parse) and an error reply.
inline constexpr std::size_t kReplyLimit = 16385;
inline constexpr std::size_t kErrorReplyLimit = 4096;
// The name of the lock that guards the access state.
inline constexpr std::string_view kAccessStateLock = "account-state";

// Removes every trailing "/" and checks `url` as a base URL: no user
// information, no query, no fragment, the path exactly /api/recorder/v1, a
// host present, and the scheme https, or http with the host exactly
// 127.0.0.1 (optionally with a port). Returns the URL without the slashes;
// throws AccessError("configuration").
std::string validate_base(std::string_view url);

// The origin of a validated base URL: the URL without its final
// /api/recorder/v1 (scheme, host and port).
std::string origin_of(std::string_view base);

// The local library's running service, as the window program provides it.
class LocalLibraryService {
 public:
  virtual ~LocalLibraryService() = default;
  // The running service's base URL (http://127.0.0.1:<port>/api/recorder/v1),
  // starting the service first when it is not running. Any thread. Throws
  // AccessError ("network" when it cannot be started).
  virtual std::string base_url() = 0;
};

// Makes `service` the local library of this process; nullptr: none (a client
// of the local library then fails its requests with "configuration"). Any
// thread; a call in progress keeps the service it took alive.
void set_local_library(std::shared_ptr<LocalLibraryService> service);

class Access {
 public:
  // The base URL is the first non-empty of: `base`; the environment variable
  // VANTOR_ACCOUNT_API; the settings document's `account_api`;
  // kLocalLibraryBase. Any of them may be kLocalLibraryBase itself.
  // Throws AccessError("configuration") when it fails validate_base; a
  // settings document that cannot be read or parsed passes its common::IoError
  // or common::ParseError on unchanged. `request_timeout` is the time limit of
  // each call (tests shorten it).
  explicit Access(std::optional<std::string> base = std::nullopt,
                  std::chrono::milliseconds request_timeout = kRequestTimeout);

  // The validated base URL, without trailing "/", or kLocalLibraryBase.
  const std::string& base() const noexcept { return base_; }
  // Whether this client talks to the local library.
  bool is_local() const noexcept { return base_ == kLocalLibraryBase; }
  // Where the requests go: base(), or for the local library the running
  // service's validated base URL (the service is started when needed).
  // Throws AccessError: "configuration" (no local library in this process, or
  // it gave an invalid URL), the service's own start failure ("network").
  std::string endpoint() const;

  // The file vantor-access.bin in the settings folder.
  static std::filesystem::path state_path();

  // The access state: an empty object when the file does not exist, else the
  // unprotected, parsed object with every key it holds.
  // Throws AccessError "storage" (unreadable, not unprotectable, not JSON, not
  // an object) or "account_mismatch" (its `base` is present and differs from
  // base()). Takes no lock: the file is only ever replaced whole.
  nlohmann::ordered_json read() const;

  // Stores `state` (a JSON object) with `base` set to base(): creates the
  // settings folder, writes the protected text to vantor-access.tmp, forces it
  // to disk and renames it over vantor-access.bin; a rename refused for lack
  // of permission is tried again after 50 ms, 5 attempts in all.
  // Throws AccessError("storage"); the old file then stays as it was.
  void write(const nlohmann::ordered_json& state) const;

  // One call of the recorder API: POST base()/`action` with `data` as a JSON
  // body (a GET without body when `data` is nullopt), Content-Type
  // application/json always, Authorization "Bearer <session>" only when a
  // session is given. Returns the reply object (status 200, application/json,
  // api_version 1). Throws AccessError: the service's error code for a failed
  // status, "network" when the service cannot be reached or answers that it
  // cannot serve for now (502, 503, 504, with or without an error body),
  // "protocol" for anything unexpected.
  nlohmann::ordered_json request(std::string_view action,
                                 const std::optional<nlohmann::ordered_json>& data = std::nullopt,
                                 std::optional<std::string_view> session = std::nullopt) const;

  // Signs in under the lock "account-state" and stores the normalised e-mail
  // and the new session in the access state. A reply without a non-empty
  // `access_token` or with `token_type` other than exactly "Bearer" fails with
  // "protocol" and stores nothing. The password is sent as typed and never
  // stored.
  void login(std::string_view email, std::string_view password) const;

  // The local library only: whether it holds no account yet, so that the
  // first sign-in creates one. GET endpoint()/library, whose reply carries
  // `accounts` (a count). Throws AccessError ("protocol" for a reply without
  // a count, and from any other server).
  bool library_is_empty() const;

  // The local library only: creates its first account and signs in with it,
  // as login() does (same reply, same state written). The service refuses it
  // once the library has an account ("account_exists").
  void create_account(std::string_view email, std::string_view password) const;

  // Signs out under the lock "account-state": calls the service with the
  // stored session (no Authorization header when there is none) and, on
  // success, removes `session` from the access state (`email` stays). A
  // failing call leaves the state as it was.
  void logout() const;

  // Takes the lock `name` (file `name`.lock in the settings folder, created
  // with the folder when missing). The lock is held until the returned object
  // is destroyed or released. Throws AccessError "local_busy" at once when
  // the lock is held elsewhere, "storage" when the lock file cannot be used.
  [[nodiscard]] common::FileLock lock(std::string_view name) const;

 private:
  void sign_in(std::string_view action, std::string_view email, std::string_view password) const;

  std::string base_;
  std::chrono::milliseconds request_timeout_;
};

}  // namespace vantor::account
