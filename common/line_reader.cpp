#include "common/line_reader.h"

#include "common/byte_source.h"
#include "common/json_doc.h"

#include <cstring>

namespace vantor::common {

LineReader::LineReader(ByteSource& source, std::size_t chunk_size)
    : source_(source), buffer_(chunk_size + kJsonPadding), chunk_size_(chunk_size) {}

bool LineReader::fill() {
  if (eof_) return false;
  // Keep the unconsumed tail, then read more behind it.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - kJsonPadding - end_ < chunk_size_ / 2) {
    buffer_.resize((buffer_.size() - kJsonPadding) * 2 + kJsonPadding);
  }
  std::size_t room = buffer_.size() - kJsonPadding - end_;
  std::size_t n = source_.read(buffer_.data() + end_, room);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += n;
  return true;
}

bool LineReader::next(std::string_view& line) {
  std::size_t scan_from = begin_;
  for (;;) {
    const char* base = buffer_.data();
    std::size_t avail = end_ - scan_from;
    const char* lf = static_cast<const char*>(std::memchr(base + scan_from, '\n', avail));
    std::size_t limit = lf ? static_cast<std::size_t>(lf - base) : end_;
    const char* cr = static_cast<const char*>(std::memchr(base + scan_from, '\r', limit - scan_from));
    if (cr) {
      std::size_t pos = static_cast<std::size_t>(cr - base);
      if (pos + 1 < end_ || eof_) {
        line = std::string_view(base + begin_, pos - begin_);
        std::size_t next = pos + 1;
        if (next < end_ && base[next] == '\n') ++next;
        begin_ = next;
        ++line_number_;
        return true;
      }
      // A CR at the very end of the buffer: the next byte decides (CR LF).
    } else if (lf) {
      std::size_t pos = static_cast<std::size_t>(lf - base);
      line = std::string_view(base + begin_, pos - begin_);
      begin_ = pos + 1;
      ++line_number_;
      return true;
    }
    std::size_t consumed_scan = end_ - begin_;
    if (!fill()) {
      if (end_ > begin_) {
        // The CR-at-end case falls here too once the source is exhausted.
        const char* b = buffer_.data();
        std::size_t len = end_ - begin_;
        if (b[begin_ + len - 1] == '\r') {
          line = std::string_view(b + begin_, len - 1);
        } else {
          line = std::string_view(b + begin_, len);
        }
        begin_ = end_;
        ++line_number_;
        return true;
      }
      return false;
    }
    // Resume scanning where the previous scan stopped (after the memmove).
    scan_from = begin_ + consumed_scan;
    if (scan_from > begin_ && buffer_[scan_from - 1] == '\r') --scan_from;
  }
}

}  // namespace vantor::common
