// Streaming line splitter over bytes.
//
// LF, CR LF and a lone CR each end a line; the last line may lack its line
// end, and a final line end does not start another line. Lines are handed out
// as views into an internal buffer that always has kJsonPadding readable
// bytes after each line, so they can be parsed in place.
//
// Memory is bounded: a line longer than the reader's limit (kMaxLineBytes
// unless given) is never held. It is skipped up to its line end and reported
// as an over-long line, so that one huge line (a capture with no line ends)
// cannot exhaust memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::common {

class ByteSource;

// The longest line a capture reader holds, without its line end: 16 MiB.
// A real record is far smaller (a "states" record of 200 riders is about
// 20 KB), so only a damaged or hostile file has a longer line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

class LineReader {
 public:
  explicit LineReader(ByteSource& source, std::size_t chunk_size = 4u << 20,
                      std::size_t max_line_bytes = kMaxLineBytes);

  // Sets `line` to the next line without its line end and returns true;
  // returns false at the end. The view stays valid until the next call.
  // A line longer than the limit is returned as an empty view with
  // too_long() true; its bytes are skipped, never held.
  bool next(std::string_view& line);
  // Whether the line last returned by next() was longer than the limit.
  bool too_long() const { return too_long_; }
  std::size_t max_line_bytes() const { return max_line_; }
  // 1-based number of the line last returned.
  std::uint64_t line_number() const { return line_number_; }

 private:
  bool fill();
  // Discards bytes up to and including the next line end (or the end).
  void skip_rest_of_line();

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t chunk_size_;
  std::size_t max_line_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  bool too_long_ = false;
  std::uint64_t line_number_ = 0;
};

}  // namespace vantor::common
