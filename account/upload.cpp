/*
 * Uploads a locally verified package to the races API, then polls until the service reports a
 * final status. upload_saved checks the manifest first and the stored access state second, so both
 * can refuse before a request goes out. One RacesClient then carries the same origin, session and
 * cancel flag through the POST and the status GETs that follow. A new receipt and a given one meet
 * in validate_job before the id becomes part of a status URL. Failures leave as exceptions; the
 * return value is the finished page's path.
 */
#include "account/upload.h"

#include "common/byte_source.h"
#include "common/counting_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#ifdef _WIN32
#include <cwctype>
#endif

namespace vantor::account {
namespace {

constexpr const char* kNotVerified = "Paketet är inte verifierat lokalt.";
constexpr const char* kWrongAccount = "Logga in med inspelningens Vantor-konto.";
constexpr const char* kInvalidJob = "Ogiltig uppladdningskvittens.";
constexpr const char* kAnalysisFailed = "Analysen misslyckades. Den lokala filen finns kvar.";
constexpr const char* kInterrupted = "Avbruten väntan";
constexpr const char* kNotReady = "Analysen är inte klar ännu. Försök igen.";

// The id is put unescaped into the request path and the returned page path, so "/", "?", "%" and
// "." must not pass. Lengths 16 and 128 are both accepted. The explicit ranges keep the test
// independent of the C locale.
bool valid_id(const std::string& id) {
  if (id.size() < 16 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

nlohmann::ordered_json parse_json(std::string_view text) {
  common::JsonParser parser;
  return common::to_ordered_json(parser.parse(text));
}

// Whether two paths name the same file once made absolute with links
// resolved. Windows paths compare without regard to letter case.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // auto copies the string, so ra does not depend on the lifetime of the path object returned
  // here.
  auto ra = common::resolved_path(a).native();
  auto rb = common::resolved_path(b).native();
#ifdef _WIN32
  auto lower = [](auto text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
  };
  return lower(ra) == lower(rb);
#else
  return ra == rb;
#endif
}

std::filesystem::path utf8_path(const std::string& text) {
  // Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be
  // taken in the system code page on Windows.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void check_manifest(const std::filesystem::path& path) {
  nlohmann::ordered_json manifest =
      parse_json(common::read_file(path.parent_path() / "manifest.json"));
  if (!manifest.is_object()) throw common::ValidationError(kNotVerified);
  auto status = manifest.find("status");
  if (status == manifest.end() || *status != "locally_verified") {
    throw common::ValidationError(kNotVerified);
  }
  auto compression = manifest.find("compression");
  if (compression == manifest.end() || !compression->is_object()) {
    throw common::ValidationError(kNotVerified);
  }
  auto verified = compression->find("verified");
  // The comparison is between JSON values, so only a real true passes; 1 and "true" are refused.
  if (verified == compression->end() || *verified != true) {
    throw common::ValidationError(kNotVerified);
  }
  auto compressed = compression->find("compressed");
  if (compressed == compression->end()) throw common::MissingKeyError("compressed");
  // The type test must come first, because get<std::string>() throws the JSON library's own
  // exception for another type.
  if (!compressed->is_string() ||
      !same_file_path(utf8_path(compressed->get<std::string>()), path)) {
    throw common::ValidationError(kNotVerified);
  }
}

// Writes *session only on success. The text ends up in the Authorization header, where a CR or LF
// would end the line early, so control characters make it unusable.
bool usable_session(const nlohmann::ordered_json& state, std::string* session) {
  auto it = state.find("session");
  if (it == state.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return false;
  // unsigned char matters: as a signed char, byte 0xC3 would be -61, fall below 0x20 and be
  // refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  *session = text;
  return true;
}

class RacesClient {
 public:
  // The cancel flag is held by reference and must outlive the client.
  RacesClient(std::string origin, std::string session, const CancelFlag& cancel, Opener opener)
      : origin_(std::move(origin)),
        session_(std::move(session)),
        cancel_(cancel),
        opener_(opener ? std::move(opener) : Opener(send_request)) {}

  // Sends one request; a POST with `body` when given, else a GET.
  // `sent` (may be empty) is told the body bytes handed over so far.
  nlohmann::ordered_json send(const std::string& path, common::FileSource* body,
                              const std::function<void(std::uint64_t, std::uint64_t)>& sent = {}) {
    if (cancel_.is_set()) throw common::Interrupted(kInterrupted);
    HttpRequest request;
    request.url = origin_ + path;
    request.headers.emplace_back("Authorization", "Bearer " + session_);
    // Declared outside the if block because request.body_file points into it until opener_
    // returns.
    std::optional<common::CountingSource> counted;
    if (body) {
      request.method = "POST";
      // Read once, so Content-Length and the total given to the progress callback agree.
      request.body_size = body->size();  // the file's size at this moment
      common::ByteProgress observer;
      if (sent) {
        observer = [&sent, total = request.body_size](std::uint64_t done) { sent(done, total); };
      }
      counted.emplace(*body, std::move(observer));
      request.body_file = &*counted;
      request.headers.emplace_back("Content-Type", "application/octet-stream");
      request.headers.emplace_back("Content-Length", std::to_string(request.body_size));
      request.headers.emplace_back("X-Filename", std::string(kUploadFileName));
    }
    request.stall_timeout = kUploadRequestTimeout;
    request.body_limit = kUploadReplyLimit;
    // An error reply is reported by its status alone, so none of its body is wanted.
    request.error_body_limit = 0;
    request.cancel = &cancel_;

    HttpReply reply = opener_(request);
    if (reply.status < 200 || reply.status >= 300) throw HttpError(reply.status);
    nlohmann::ordered_json value = parse_json(reply.body);
    if (!value.is_object()) throw common::ParseError("The reply is not a JSON object");
    return value;
  }

 private:
  std::string origin_;
  std::string session_;
  const CancelFlag& cancel_;
  Opener opener_;
};

}  // namespace

void validate_job(const UploadJob& job, std::string_view base, std::string_view email) {
  if (job.base != base || job.email != settings::normalize_email(email) || !valid_id(job.id)) {
    throw common::ValidationError(kInvalidJob);
  }
}

std::string upload_saved(const std::filesystem::path& path, std::string_view email,
                         const CancelFlag& cancel, const UploadOptions& options) {
  check_manifest(path);

  std::unique_ptr<Access> own_access;
  const Access* access = options.access;
  if (!access) {
    own_access = std::make_unique<Access>();
    access = own_access.get();
  }
  nlohmann::ordered_json state = access->read();

  std::string normalized = settings::normalize_email(email);
  auto stored_email = state.find("email");
  std::string session;
  // The empty test stops an empty address from matching an empty stored one. The end() test must
  // precede the dereference.
  if (normalized.empty() || stored_email == state.end() || *stored_email != normalized ||
      !usable_session(state, &session)) {
    throw common::ValidationError(kWrongAccount);
  }

  RacesClient races(origin_of(access->endpoint()), session, cancel, options.opener);

  UploadJob job;
  if (options.job) {
    job = *options.job;
  } else {
    nlohmann::ordered_json reply;
    {
      common::FileSource file(path);  // closed when this block ends, also on failure
      reply = races.send("/api/races", &file, options.sent);
    }
    auto id = reply.find("id");
    if (id == reply.end() || !id->is_string()) throw common::ValidationError(kInvalidJob);
    job = UploadJob{id->get<std::string>(), access->base(), normalized};
    // Checked before accepted is called, so the caller never receives a receipt that a later call
    // would refuse.
    validate_job(job, access->base(), email);
    if (options.accepted) options.accepted(job);
  }
  // For a given job this is the first check, and it runs before any request.
  validate_job(job, access->base(), email);

  // The clock starts after the upload, so a slow transfer does not use up the analysis time.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The deadline is tested only before a request, and waits are not shortened to fit it. With a
  // timeout of 2500 ms, an interval of 1000 ms and instant replies, requests go out at 0, 1000 and
  // 2000 ms, and TimedOut follows at 3000 ms. A zero timeout sends no status request.
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::ordered_json reply = races.send("/api/races/" + job.id, nullptr);
    auto status = reply.find("status");
    if (status != reply.end() && *status == "complete") return "/races/" + job.id + "/race.html";
    // Anything but the two waiting states counts as failure, including a missing or non-string
    // status; a new intermediate state must be added here or it ends the wait.
    if (status == reply.end() || (*status != "queued" && *status != "processing")) {
      throw common::ValidationError(kAnalysisFailed);
    }
    if (cancel.wait_for(std::min(options.poll_interval, kPollInterval))) {
      throw common::Interrupted(kInterrupted);
    }
  }
  throw common::TimedOut(kNotReady);
}

}  // namespace vantor::account
