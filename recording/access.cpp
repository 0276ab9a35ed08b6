/*
 * Lets a callback read one finished session of a recording database and checks that the file
 * stayed the same meanwhile. The path is resolved, its companions checked and its digest taken
 * before SQLite opens the file; format, session and integrity checks then run on that connection
 * before the callback gets it. On leaving, the connection is closed and companions and digest are
 * checked again. A failure inside is held back until those exit checks have passed.
 */
#include "recording/access.h"

#include "common/files.h"

#include "common/errors.h"
#include "common/sha256.h"
#include "recording/storage.h"

#include <exception>
#include <system_error>
#include <vector>

namespace vantor::recording {

using common::IoError;
using common::ValidationError;

namespace {

IoError io_error(const std::error_code& ec, const std::filesystem::path& path) {
  // Codes of these two categories are passed on as errno values; a code of another category keeps
  // its own message instead.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return IoError::from_errno(ec.value(), common::path_text(path));
  }
  return IoError(ec.message() + ": '" + common::path_text(path) + "'", ec);
}

// True when the companion exists and is not empty. Something that is there
// but has no plain size (a folder, say) counts as not empty.
bool companion_not_empty(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A missing companion is the normal case. Other failures, such as denied access, must throw, or
  // a journal that cannot be examined would pass as absent.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw io_error(ec, path);
  }
  if (!std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_regular_file(status)) return true;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw io_error(ec, path);
  return size != 0;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  std::filesystem::path out = path;
  // += extends the file name itself, giving "rec.sqlite3-wal"; the / operator would name a child
  // of the path.
  out += suffix;
  return out;
}

bool is_final_status(const Value& status) {
  const auto* text = std::get_if<std::string>(&status);
  return text && (*text == "complete" || *text == "cancelled" || *text == "failed");
}

// Steps 5 to 12: the checks inside the guarded part, then the caller.
void read_guarded(Connection& connection, std::optional<std::int64_t> session_id,
                  const std::string& digest, const RecordingReader& reader) {
  const Value version = connection.query_value("PRAGMA user_version");
  const auto* v = std::get_if<std::int64_t>(&version);
  if (!v || *v != RECORDING_FORMAT_VERSION) throw ValidationError("Unsupported recording format");

  // The rows are copied out so that the select is over before the reader runs. `selected` points
  // into this vector, which must therefore outlive the reader call.
  std::vector<Row> sessions;
  {
    Statement select = connection.prepare("SELECT * FROM recording_sessions ORDER BY id");
    Statement::ResetGuard reset(select);
    while (select.step()) sessions.push_back(select.row());
  }
  for (const Row& row : sessions) {
    // One active session refuses the whole file, even when `session_id` names a finished one.
    if (row.is_null("ended_at")) throw ValidationError("Recording contains an active session");
  }
  if (!session_id && sessions.size() != 1) {
    throw ValidationError(
        "Specify --session-id when the recording does not contain exactly one session");
  }
  const Row* selected = nullptr;
  if (!session_id) {
    selected = &sessions.front();
  } else {
    for (const Row& row : sessions) {
      const auto* id = std::get_if<std::int64_t>(&row["id"]);
      if (id && *id == *session_id) {
        selected = &row;
        break;
      }
    }
  }
  if (!selected) throw ValidationError("Recording session not found");
  // Sessions without ended_at were refused above, so the status decides here: an ended session
  // marked "paused" is refused.
  if (selected->is_null("ended_at") || !is_final_status((*selected)["status"])) {
    throw ValidationError("Recording session is still active");
  }

  // A sound database answers with the text "ok"; otherwise the rows describe the damage. This
  // reads through the database, so it follows the cheaper checks.
  const Value check = connection.query_value("PRAGMA quick_check");
  const auto* result = std::get_if<std::string>(&check);
  if (!result || *result != "ok") throw ValidationError("Recording integrity check failed");

  reader(connection, *selected, digest);
}

}  // namespace

std::string fingerprint(const std::filesystem::path& path) {
  return common::digest_file(path).sha256;
}

void check_sidecars(const std::filesystem::path& path) {
  if (companion_not_empty(with_suffix(path, "-journal"))) {
    throw ValidationError("Recording has an unfinished rollback journal");
  }
  if (companion_not_empty(with_suffix(path, "-wal"))) {
    throw ValidationError(
        "Non-empty recording WAL: use an already finalized recording; no checkpoint is performed");
  }
}

std::string read_only_uri(const std::filesystem::path& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto generic = absolute_path.generic_u8string();  // "/" as the separator everywhere
  const std::string path(generic.begin(), generic.end());
  std::string uri = "file://";
  if (path.empty() || path.front() != '/') uri += '/';  // "C:/x" becomes file:///C:/x
  for (unsigned char c : path) {
    // An unescaped ? or # would end the path part of the URI, and % would be read as an escape.
    // Encoding goes byte by byte, so a two-byte UTF-8 character gives two escapes.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  // With immutable=1 SQLite takes no locks and does not look for changes, which is why recording()
  // has to check the companions and compare digests itself.
  uri += "?mode=ro&immutable=1";
  return uri;
}

void recording(const std::filesystem::path& path, std::optional<std::int64_t> session_id,
               const RecordingReader& reader) {
  // Entry: failures here happen before anything is open.
  std::error_code ec;
  // Links are resolved first because the companions lie beside the real file, not beside the link.
  const std::filesystem::path resolved =
      std::filesystem::canonical(std::filesystem::absolute(path), ec);
  if (ec) throw io_error(ec, path);
  check_sidecars(resolved);
  const std::string digest = fingerprint(resolved);
  Connection connection(read_only_uri(resolved), OpenMode::kReadOnlyUri);

  std::exception_ptr failure;
  try {
    read_guarded(connection, session_id, digest, reader);
  } catch (...) {
    // Held rather than thrown on, so that the exit checks below still run.
    failure = std::current_exception();
  }

  // Exit: runs on every path; its own failures replace the outcome above.
  std::exception_ptr close_failure;
  try {
    connection.close();
  } catch (...) {
    close_failure = std::current_exception();
  }
  check_sidecars(resolved);
  if (fingerprint(resolved) != digest)
    throw ValidationError("Input recording changed during analysis");
  // Reached when the exit checks passed; a failed close outranks a failure of the checks or the
  // reader.
  if (close_failure) std::rethrow_exception(close_failure);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vantor::recording
