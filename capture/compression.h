// Lossless compression of a capture with a verified round trip.
//
// benchmark() writes a zstd copy of a capture and proves it lossless: the
// copy is decompressed and the SHA-256 digest and byte count of the restored
// data must equal those of the capture, measured once before and once after
// compressing (so a capture that changed meanwhile fails too). The capture is
// only ever opened for reading.
#pragma once

#include "common/byte_source.h"
#include "common/sha256.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>

namespace vantor::capture {

// Bytes at the end of a capture that the end check reads.
inline constexpr std::uint64_t kEndCheckBytes = 65536;

// The value of the result's `algorithm` member.
inline constexpr const char* kCompressionAlgorithm = "zstandard";

// Reads `stream` to its end in 1 MiB chunks (a short read is not the end,
// only an empty one is) and returns its SHA-256 (64 lower-case hexadecimal
// characters) and byte count. Errors of the stream propagate.
common::StreamDigest digest(common::ByteSource& stream);

// Requires the capture's last line to be a JSON object whose `kind` is "end".
// Reads only the last kEndCheckBytes bytes of the file (from
// max(0, size - kEndCheckBytes)), splits them into lines at LF, CR LF and CR
// (a final line end does not start another line) and parses only the last
// line, so a tail that begins inside a multi-byte character is fine.
//
// Throws ValidationError "Capture lacks a final end record: <path>" (`path`
// as passed) when there is no last line (an empty file) or the last line is a
// JSON value other than an object with `kind` "end"; ParseError (DecodeError
// for bytes that are not UTF-8) with the parser's text when the last line is
// not valid JSON, which includes an empty last line and the fragment seen when
// the end line is longer than the tail; IoError when the file cannot be read.
void check_capture_end(const std::filesystem::path& path);

// The same check on an open capture; `path` is used only in the message.
// Leaves the read position anywhere.
void check_capture_end(common::FileSource& capture, const std::filesystem::path& path);

// zstd worker threads that benchmark() uses unless told otherwise. Two
// workers let compression use both cores of a small machine while the calling
// thread reads and writes; memory stays near 60 MiB whatever the capture's
// size, and the output is the same single checksummed frame.
inline constexpr int kDefaultZstdWorkers = 2;

// The passes of benchmark() over the data, in the order they run.
enum class CompressionPass {
  kDigestBefore,  // the capture read for its digest
  kCompress,      // the capture read into the compressor
  kRestore,       // the copy decompressed (bytes restored) and digested
  kDigestAfter,   // the capture read for its digest once more
};

// Told the pass and the bytes of it processed so far (of the capture, or of
// the restored data for kRestore), after every chunk. Called on the thread
// that calls benchmark(); an error it throws ends the run as a failure.
using CompressionProgress = std::function<void(CompressionPass pass, std::uint64_t bytes_done)>;

struct BenchmarkOptions {
  // zstd worker threads (see compress_to_new_file): 0 compresses on the
  // calling thread. The output is one frame with its checksum either way.
  int workers = kDefaultZstdWorkers;
  // Called once the compressed file is complete and closed, before it is
  // verified. For failure injection in tests; empty in normal use.
  std::function<void()> after_compression;
  // Progress through the passes (see CompressionPass); empty: none.
  CompressionProgress progress;
  // The capture's digest and byte count taken by the caller just before
  // this run, over the same file. Given, it stands for step 2 (which is then
  // not run, and reports no progress): the run's first digest. The round trip
  // is still compared with it and with the digest of step 5.
  std::optional<common::StreamDigest> digest_before;
  // Called after step 4, on the calling thread; given, the digest and byte
  // count it returns stand for step 5 (the capture is not read again; the
  // pass is reported done at once). It may block: the save hands over the
  // digest its import takes once it has read the capture for the last time.
  // An error it throws ends the run as a failure.
  std::function<common::StreamDigest()> digest_after;
};

// Compresses the capture at `source` into a new file at `destination` and
// verifies the round trip, in this order:
//   1. when `require_end`, check_capture_end (before anything is created);
//   2. digest the capture (same open file): `original_sha256_before`,
//      `original_bytes`;
//   3. open it again, create `destination` exclusively and compress the
//      capture into it (one zstd frame, level 6, content checksum), timed as
//      `compression_seconds`;
//   4. decompress the destination, verifying its checksum, and digest the
//      restored bytes, timed as `decompression_and_sha256_seconds`;
//   5. digest the capture a third time: `original_sha256_after`.
//
// Returns the compression result, an object with exactly these members in
// this order: source, compressed (absolute paths, links resolved), algorithm
// ("zstandard"), level (6), zstandard_version, original_bytes,
// compressed_bytes, reduction_percent (0 for an empty capture; negative when
// the copy is larger), compression_seconds, decompression_and_sha256_seconds,
// original_sha256_before, restored_sha256, original_sha256_after,
// restored_bytes, verified (always true in a returned result).
//
// Throws: the errors of check_capture_end; IoError when the capture cannot be
// read or the destination exists (code std::errc::file_exists; the existing
// file is untouched) or cannot be written (a partially written destination is
// removed); ZstdError with the zstd library's text when the copy does not
// decompress (damage, checksum mismatch, truncation); ValidationError
// "Round-trip verification failed: <source>" (`source` as passed) when the
// digests or byte counts disagree, in which case the compressed file stays on
// disk for the caller to deal with. The capture is never changed.
//
// Blocking; may be called from any thread, one call per destination.
nlohmann::ordered_json benchmark(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, bool require_end = true,
                                 const BenchmarkOptions& options = {});

}  // namespace vantor::capture
