// The collector import: turns one capture into a new recording database,
// losslessly (every line becomes a raw event holding the whole record; every
// profile entry a rider), finalizes it as a single file and proves it readable
// through the read-only recording access.
#pragma once

#include "common/counting_source.h"
#include "common/sha256.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vantor::capture {

// The adapter name written into the database and the summary.
inline constexpr const char* COLLECTOR_ADAPTER = "collector-jsonl-v1";

// Imports the capture at `source` (a name ending in ".zst" is read through a
// zstd decompressor) into a new recording database at `destination`, whose
// missing parent folders are created, with `name` as the session label.
//
// Returns the analysis-input summary: file (the database's file name),
// adapter, state_frames, observations, source_sha256 (of the source file as
// stored), in that order.
//
// Fails at the first record that breaks the capture format, with the
// messages of the import ("Data after collector end record", "Unsupported
// collector format or missing start", "Multiple collector sessions",
// "Invalid collector states", "Invalid collector profile", "Capture is
// unfinished or has no observations", "Capture changed during preparation",
// "Could not finalize imported recording: SQLite WAL checkpoint is busy") as
// common::ValidationError, or with the parser's, decoder's, zstd library's,
// SQLite's or the read-only access's own error. An existing destination fails
// with the file-exists common::IoError before the source is read. The source
// is only ever read. After a failure the destination is not removed: it holds
// what was written up to the failure (its session, when created, is still
// "recording").
//
// `progress`, when given, is told how many bytes of the source (as read,
// decompressed for ".zst") have been written into the database, after every
// batch of lines, on the calling thread.
//
// Blocking. Runs its own helper threads (digest, parsing) and joins them
// before it returns or throws; the database connection is used only on the
// calling thread.
nlohmann::ordered_json prepare_collector(const std::filesystem::path& source,
                                         const std::filesystem::path& destination, const std::string& name,
                                         const common::ByteProgress& progress = {});

struct ImportOptions {
  // As above: bytes of the source written into the database so far. An
  // error it throws ends the import as a failure (with that error), as any
  // other failure of the lines would.
  common::ByteProgress progress;
  // The SHA-256 of the source file as stored, taken by the caller just before
  // this call over the same file (the save digests the capture while it
  // inspects it). Given, it is the source digest and the import does not read
  // the file for it again; the digest after the lines is still taken and
  // compared with it.
  std::optional<std::string> source_sha256;
  // Called with the source's digest taken after its lines were imported
  // (the one compared with the source digest), once it matched.
  std::function<void(const common::StreamDigest&)> digest_after;
  // Called on the calling thread once every line is in the database (and
  // the parsing thread has ended), before the source is digested again: from
  // here on the import runs on the calling thread alone. An error it throws
  // ends the import as a failure.
  std::function<void()> lines_done;
};

// prepare_collector with the options above.
nlohmann::ordered_json prepare_collector(const std::filesystem::path& source,
                                         const std::filesystem::path& destination, const std::string& name,
                                         const ImportOptions& options);

}  // namespace vantor::capture
