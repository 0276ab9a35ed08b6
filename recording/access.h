// Scoped, strictly read-only access to one finished session of a recording
// database, and the file digest used to prove it did not change meanwhile.
//
// Nothing here ever writes, checkpoints or rolls back a recording database.
// Functions may be called from any thread; one scope belongs to the thread
// that entered it.
#pragma once

#include "recording/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantor::recording {

// SHA-256 of the file's whole content, read as a stream, as 64 lower-case
// hexadecimal digits. Throws common::IoError when the file is missing or
// cannot be read.
std::string fingerprint(const std::filesystem::path& path);

// Refuses a database whose companions show an unfinished write. In order:
// a "-journal" companion of non-zero size throws common::ValidationError
// "Recording has an unfinished rollback journal"; a "-wal" companion of
// non-zero size throws "Non-empty recording WAL: use an already finalized
// recording; no checkpoint is performed". Absent or empty companions pass.
void check_sidecars(const std::filesystem::path& path);

// The selected session: every column of recording_sessions by name.
using SessionRow = Row;

// What the caller does inside the scope. The connection is read-only and
// must not be used (or kept) after the callback returns.
using RecordingReader = std::function<void(Connection& connection, const SessionRow& session,
                                           const std::string& digest)>;

// Runs `reader` inside the read-only scope of the database at `path`.
//
// Entry: resolve `path` (absolute, links resolved; a missing file throws
// common::IoError with the not-found code); check_sidecars; take the
// fingerprint; open the file read-only as the URI
// file:<percent-encoded path>?mode=ro&immutable=1. Failures here throw
// directly. Then, guarded: user_version must be 1 ("Unsupported recording
// format"); no session may be active ("Recording contains an active
// session"); without `session_id` there must be exactly one session
// ("Specify --session-id when the recording does not contain exactly one
// session"); the session must exist ("Recording session not found") and be
// ended with status complete, cancelled or failed ("Recording session is
// still active"); PRAGMA quick_check must say "ok" ("Recording integrity
// check failed"). Then `reader` is called with the connection, the session
// and the entry digest.
//
// Exit, on every path once the connection is open: the connection is
// closed, check_sidecars runs again and the fingerprint is taken again; a
// different digest throws "Input recording changed during analysis". A
// failure at exit replaces whatever the scope was going to throw or return;
// when exit passes, an earlier failure (of the checks or of `reader`)
// reaches the caller unchanged. All check failures are
// common::ValidationError; SQLite failures are common::DatabaseError.
void recording(const std::filesystem::path& path, std::optional<std::int64_t> session_id,
               const RecordingReader& reader);

// The URI the scope opens: "file://" + the absolute path percent-encoded
// (every byte except A-Z a-z 0-9 - . _ ~ and /) + "?mode=ro&immutable=1".
std::string read_only_uri(const std::filesystem::path& absolute_path);

}  // namespace vantor::recording
