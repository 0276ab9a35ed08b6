// Streaming line splitter over bytes.
//
// LF, CR LF and a lone CR each end a line; the last line may lack its line
// end, and a final line end does not start another line. Lines are handed out
// as views into an internal buffer that always has kJsonPadding readable
// bytes after each line, so they can be parsed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::common {

class ByteSource;

class LineReader {
 public:
  explicit LineReader(ByteSource& source, std::size_t chunk_size = 4u << 20);

  // Sets `line` to the next line without its line end and returns true;
  // returns false at the end. The view stays valid until the next call.
  bool next(std::string_view& line);
  // 1-based number of the line last returned.
  std::uint64_t line_number() const { return line_number_; }

 private:
  bool fill();

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t chunk_size_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  std::uint64_t line_number_ = 0;
};

}  // namespace vantor::common
