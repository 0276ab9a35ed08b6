/*
 * Checks that a capture ends in an end record, and makes a compressed copy whose restored content
 * is compared with the capture. benchmark() runs its passes in a fixed order, and each pass that
 * reads data does so through a CountingSource, which feeds the caller's progress callback. The
 * caller may supply the first or last digest, and then that pass over the capture is left out. The
 * digests are compared only after the last pass, and a mismatch throws, so a result that is
 * returned has been verified.
 */
#include "capture/compression.h"

#include "capture/zstd_stream.h"
#include "common/counting_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_doc.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::capture {
namespace {

// One message for three refusals in check_capture_end: no line at all, a last line that is not an
// object, and a `kind` other than "end".
[[noreturn]] void throw_no_end(const std::filesystem::path& path) {
  throw common::ValidationError("Capture lacks a final end record: " + common::path_text(path));
}

// The last line of `tail`: LF, CR LF and CR end a line, and a line end at the
// very end does not start another line. Empty optional when there is no line.
std::optional<std::string_view> last_line(std::string_view tail) {
  // Only an empty tail has no line. A lone "\n" gives an empty line instead, which goes on to the
  // parser and fails there.
  if (tail.empty()) return std::nullopt;
  std::size_t end = tail.size();
  // Strips exactly one line end. From "x\r\n" both bytes go, but "x\n\n" keeps its first LF, so
  // the last line found below is empty rather than "x".
  if (tail[end - 1] == '\n') {
    --end;
    if (end > 0 && tail[end - 1] == '\r') --end;
  } else if (tail[end - 1] == '\r') {
    --end;
  }
  std::string_view body = tail.substr(0, end);
  // For the body "a\r\nb" the last break is the LF at index 2, so the line starts at 3 and is "b".
  std::size_t cut = body.find_last_of("\r\n");
  return body.substr(cut == std::string_view::npos ? 0 : cut + 1);
}

// The steady clock keeps the durations right when the system time is adjusted during a run.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The observer that reports one pass's byte count to the run's progress.
common::ByteProgress pass_progress(const BenchmarkOptions& options, CompressionPass pass) {
  // Calling an empty std::function throws, so without a callback no observer is built. The lambda
  // below holds `options` by reference and must not outlive the benchmark() call.
  if (!options.progress) return {};
  return [&options, pass](std::uint64_t bytes_done) { options.progress(pass, bytes_done); };
}

}  // namespace

common::StreamDigest digest(common::ByteSource& stream) { return common::digest_stream(stream); }

void check_capture_end(common::FileSource& capture, const std::filesystem::path& path) {
  std::uint64_t size = capture.size();
  // The tail, and the one byte before it, which tells whether the tail
  // starts at the beginning of a line.
  const bool has_byte_before = size > kEndCheckBytes;
  // For 65537 bytes this seeks to 0 and reads one byte before the tail; for 65536 or fewer it also
  // starts at 0, but with no such byte. The condition keeps the unsigned subtraction from
  // wrapping.
  capture.seek(has_byte_before ? size - kEndCheckBytes - 1 : 0);
  // Only the tail is read, whatever the file does meanwhile.
  std::string buffer(kEndCheckBytes + (has_byte_before ? 1 : 0), '\0');
  std::size_t filled = 0;
  // A read may return less than asked for, so only a zero count ends the loop. The resize then
  // drops the unfilled zero bytes, which would otherwise count as part of the last line.
  while (filled < buffer.size()) {
    std::size_t n = capture.read(buffer.data() + filled, buffer.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  buffer.resize(filled);
  const bool line_starts_before_tail =
      has_byte_before && !buffer.empty() && buffer[0] != '\n' && buffer[0] != '\r';
  // Drops the extra leading byte. The empty test covers a file that shrank after its size was
  // taken, where substr(1) would throw.
  const std::string_view tail = std::string_view(buffer).substr(has_byte_before && !buffer.empty() ? 1 : 0);

  // Lines are split on the bytes; only the last line is decoded and parsed.
  std::optional<std::string_view> line = last_line(tail);
  if (!line) throw_no_end(path);
  // Both views point into `buffer`, so equal pointers mean that no line break lies between the
  // tail's start and the last line.
  if (line_starts_before_tail && line->data() == tail.data()) {
    // The last line began before the tail: only a fragment of it was read.
    throw common::ParseError("Capture's last line is longer than " + std::to_string(kEndCheckBytes) +
                             " bytes, the most the end check reads: " + common::path_text(path));
  }
  common::JsonParser parser;
  common::JsonRef record = parser.parse(*line);
  if (!record.is_object()) throw_no_end(path);
  std::optional<common::JsonRef> kind = record.find("kind");
  if (!kind || !kind->is_string() || kind->get_string() != "end") throw_no_end(path);
}

void check_capture_end(const std::filesystem::path& path) {
  common::FileSource capture(path);
  check_capture_end(capture, path);
}

nlohmann::ordered_json benchmark(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, bool require_end,
                                 const BenchmarkOptions& options) {
  common::StreamDigest before;
  {
    common::FileSource capture(source);
    if (require_end) {
      check_capture_end(capture, source);
      // The end check leaves the position near the end; without this seek the digest would miss
      // the data before it.
      capture.seek(0);
    }
    if (options.digest_before) {
      before = *options.digest_before;
    } else {
      common::CountingSource counted(capture, pass_progress(options, CompressionPass::kDigestBefore));
      before = digest(counted);
    }
  }

  auto started = std::chrono::steady_clock::now();
  {
    common::FileSource capture(source);
    common::CountingSource counted(capture, pass_progress(options, CompressionPass::kCompress));
    compress_to_new_file(counted, destination, options.workers);
  }
  double compression_seconds = seconds_since(started);

  // Sits between the two timed sections, so the hook's own time is counted in neither.
  if (options.after_compression) options.after_compression();

  started = std::chrono::steady_clock::now();
  common::StreamDigest restored;
  {
    ZstdSource copy(destination);
    common::CountingSource counted(copy, pass_progress(options, CompressionPass::kRestore));
    restored = digest(counted);
  }
  double restore_seconds = seconds_since(started);

  common::StreamDigest after;
  if (options.digest_after) {
    after = options.digest_after();
    if (options.progress) options.progress(CompressionPass::kDigestAfter, after.bytes);
  } else {
    common::FileSource capture(source);
    common::CountingSource counted(capture, pass_progress(options, CompressionPass::kDigestAfter));
    after = digest(counted);
  }

  bool verified = before.sha256 == restored.sha256 && restored.sha256 == after.sha256 &&
                  before.bytes == restored.bytes && restored.bytes == after.bytes;

  std::uint64_t compressed_bytes = std::filesystem::file_size(destination);
  // Guards the division for an empty capture. From 1000 bytes to 250 gives 75.0, and from 1000 to
  // 1200 gives -20.
  double reduction_percent = before.bytes == 0
                                 ? 0.0
                                 : 100.0 * (1.0 - static_cast<double>(compressed_bytes) /
                                                      static_cast<double>(before.bytes));

  nlohmann::ordered_json result;
  result["source"] = common::path_text(common::resolved_path(source));
  result["compressed"] = common::path_text(common::resolved_path(destination));
  result["algorithm"] = kCompressionAlgorithm;
  result["level"] = kZstdLevel;
  result["zstandard_version"] = zstd_version();
  result["original_bytes"] = before.bytes;
  result["compressed_bytes"] = compressed_bytes;
  result["reduction_percent"] = reduction_percent;
  result["compression_seconds"] = compression_seconds;
  result["decompression_and_sha256_seconds"] = restore_seconds;
  result["original_sha256_before"] = before.sha256;
  result["restored_sha256"] = restored.sha256;
  result["original_sha256_after"] = after.sha256;
  result["restored_bytes"] = restored.bytes;
  result["verified"] = verified;
  if (!verified)
    throw common::ValidationError("Round-trip verification failed: " + common::path_text(source));
  return result;
}

}  // namespace vantor::capture
