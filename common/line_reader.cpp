#include "common/line_reader.h"

#include "common/byte_source.h"
#include "common/json_doc.h"
#include "common/line_end.h"

#include <cstring>

namespace vantor::common {

LineReader::LineReader(ByteSource& source, std::size_t chunk_size, std::size_t max_line_bytes)
    : source_(source), buffer_(chunk_size + kJsonPadding), chunk_size_(chunk_size), max_line_(max_line_bytes) {}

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

void LineReader::skip_rest_of_line() {
  for (;;) {
    const char* base = buffer_.data();
    const char* stop = find_line_end(base + begin_, base + end_);
    if (stop != base + end_) {
      begin_ = static_cast<std::size_t>(stop - base) + 1;
      if (*stop == '\r') {
        // CR LF: the LF may still be unread.
        if (begin_ == end_ && !fill()) return;
        if (begin_ < end_ && buffer_[begin_] == '\n') ++begin_;
      }
      return;
    }
    begin_ = end_ = 0;  // nothing of the line is kept
    if (!fill()) return;
  }
}

bool LineReader::next(std::string_view& line) {
  too_long_ = false;
  std::size_t scan_from = begin_;
  for (;;) {
    const char* base = buffer_.data();
    const char* stop = find_line_end(base + scan_from, base + end_);
    const bool found = stop != base + end_;
    const char* cr = found && *stop == '\r' ? stop : nullptr;
    const char* lf = found && *stop == '\n' ? stop : nullptr;
    if (cr) {
      std::size_t pos = static_cast<std::size_t>(cr - base);
      if (pos + 1 < end_ || eof_) {
        line = std::string_view(base + begin_, pos - begin_);
        if (line.size() > max_line_) {
          too_long_ = true;
          line = {};
        }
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
      if (line.size() > max_line_) {
        too_long_ = true;
        line = {};
      }
      begin_ = pos + 1;
      ++line_number_;
      return true;
    }
    std::size_t consumed_scan = end_ - begin_;
    // No line end yet: a line already longer than the limit is dropped and
    // the rest of it skipped. (A CR at the very end may still be its end.)
    const std::size_t pending = consumed_scan - (consumed_scan > 0 && buffer_[end_ - 1] == '\r' ? 1 : 0);
    if (pending > max_line_) {
      if (pending < consumed_scan) {
        begin_ = end_ - 1;  // the CR that ends the line, and an LF after it
      } else {
        begin_ = end_ = 0;
      }
      skip_rest_of_line();
      too_long_ = true;
      line = {};
      ++line_number_;
      return true;
    }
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
        if (line.size() > max_line_) {
          too_long_ = true;
          line = {};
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
