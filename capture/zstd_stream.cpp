#include "capture/zstd_stream.h"

#include "common/files.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <system_error>

namespace vantor::capture {
namespace {

// Size of the reads from the source and of the writes to the destination.
constexpr std::size_t kChunk = std::size_t{1} << 20;

[[noreturn]] void throw_zstd(ZSTD_ErrorCode code) {
  throw ZstdError(ZSTD_getErrorString(code), static_cast<int>(code));
}

std::size_t check(std::size_t result) {
  if (ZSTD_isError(result)) throw_zstd(ZSTD_getErrorCode(result));
  return result;
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

std::string zstd_version() { return ZSTD_versionString(); }

std::uint64_t compress_to_new_file(common::ByteSource& source,
                                   const std::filesystem::path& destination, int workers) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) throw_zstd(ZSTD_error_memory_allocation);
  check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel));
  check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1));
  if (workers > 0) {
    ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    int allowed = ZSTD_isError(bounds.error) ? 0 : std::min(workers, bounds.upperBound);
    if (allowed > 0) check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, allowed));
  }

  // Created only now, after every setting was accepted.
  common::OutputFile out(destination);
  try {
    std::vector<char> in_buffer(kChunk);
    std::vector<char> out_buffer(kChunk);
    ZSTD_outBuffer output{out_buffer.data(), out_buffer.size(), 0};
    std::uint64_t written = 0;
    auto flush = [&] {
      out.write(out_buffer.data(), output.pos);
      written += output.pos;
      output.pos = 0;
    };
    for (bool last = false; !last;) {
      std::size_t got = source.read(in_buffer.data(), in_buffer.size());
      last = got == 0;
      ZSTD_inBuffer input{in_buffer.data(), got, 0};
      ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
      for (;;) {
        std::size_t remaining = check(ZSTD_compressStream2(cctx.get(), &output, &input, mode));
        // Write in large pieces: only when the buffer is full, or at the end.
        if (output.pos == output.size) flush();
        if (last ? remaining == 0 : input.pos == input.size) break;
      }
    }
    flush();
    out.close();
    return written;
  } catch (...) {
    // Our own incomplete output: never leave a partial frame behind. Closed
    // first: Windows does not remove a file that is still open.
    try {
      out.close();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    throw;
  }
}

struct ZstdSource::Impl {
  common::FileSource file;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx{ZSTD_createDCtx()};
  std::vector<char> in_buffer = std::vector<char>(kChunk);
  ZSTD_inBuffer input{in_buffer.data(), 0, 0};
  bool file_done = false;     // the file returned its end
  std::size_t last_hint = 1;  // last return of ZSTD_decompressStream: 0 at a frame's end
  bool finished = false;

  explicit Impl(const std::filesystem::path& path) : file(path) {
    if (!dctx) throw_zstd(ZSTD_error_memory_allocation);
  }
};

ZstdSource::ZstdSource(const std::filesystem::path& path) : impl_(std::make_unique<Impl>(path)) {}

ZstdSource::~ZstdSource() = default;

std::size_t ZstdSource::read(char* buffer, std::size_t size) {
  Impl& s = *impl_;
  if (s.finished || size == 0) return 0;
  ZSTD_outBuffer output{buffer, size, 0};
  while (output.pos == 0) {
    if (s.input.pos == s.input.size && !s.file_done) {
      std::size_t got = s.file.read(s.in_buffer.data(), s.in_buffer.size());
      s.input = ZSTD_inBuffer{s.in_buffer.data(), got, 0};
      s.file_done = got == 0;
    }
    bool input_used_up = s.input.pos == s.input.size;
    if (input_used_up && s.file_done && s.last_hint == 0) {
      // The last frame ended exactly at the end of the file.
      s.finished = true;
      return 0;
    }
    // With the input used up the call still hands out what the decoder holds.
    s.last_hint = check(ZSTD_decompressStream(s.dctx.get(), &output, &s.input));
    if (output.pos == 0 && input_used_up && s.file_done) {
      // The file ended inside a frame, or held none at all.
      s.finished = true;
      throw_zstd(ZSTD_error_srcSize_wrong);
    }
  }
  return output.pos;
}

}  // namespace vantor::capture
