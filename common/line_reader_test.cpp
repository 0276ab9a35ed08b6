#include "common/byte_source.h"
#include "common/json_doc.h"
#include "common/line_end.h"
#include "common/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantor::common {
namespace {

// Hands out its text in pieces of at most `step` bytes, to put line ends at
// every possible place relative to a read.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  // Returns 0 once the text is used up, which the reader takes as the end of input. A step of 0
  // would therefore end it at once.
  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

std::vector<std::string> split(const std::string& text, std::size_t step, std::size_t chunk = 8) {
  PieceSource source(text, step);
  LineReader reader(source, chunk);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) {
    // Copied here because the view is valid only until the following next().
    lines.emplace_back(line);
    EXPECT_EQ(reader.line_number(), lines.size());
  }
  return lines;
}

// The line-end search against a byte-by-byte one, with the span starting at
// every alignment and the line end (LF, CR, or both, in either order) at every
// place up to past the 64-byte stride, and bytes just beside '\n' and '\r'
// ('\t', '\v', '\f', 0x8A, 0x8D) that must not stop it.
TEST(LineReader, LineEndSearchFindsTheFirstLfOrCrAnywhere) {
  const std::string filler = "\t\v\f\x8a\x8d{\"a\":1}";
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t size = 0; size <= 150; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        for (const char* ends : {"\n", "\r", "\r\n", "\n\r"}) {
          std::string buffer(offset + size + 16, '\n');  // line ends outside the span are never reached
          for (std::size_t i = 0; i < size; ++i) buffer[offset + i] = filler[(i * 7) % filler.size()];
          for (std::size_t k = 0; ends[k] != 0 && at + k < size; ++k) buffer[offset + at + k] = ends[k];
          const char* begin = buffer.data() + offset;
          const char* end = begin + size;
          const char* expected = std::find_if(begin, end, [](char c) { return c == '\n' || c == '\r'; });
          ASSERT_EQ(find_line_end(begin, end), expected) << "offset " << offset << " size " << size << " at " << at;
        }
      }
    }
  }
}

TEST(LineReader, SplitsOnEveryKindOfLineEnd) {
  using V = std::vector<std::string>;
  // Two CRs in a row are two line ends with an empty line between them, while CR LF is one.
  const std::pair<std::string, V> cases[] = {
      {"", V{}},
      {"a", V{"a"}},
      {"a\n", V{"a"}},
      {"a\nb", V{"a", "b"}},
      {"a\r\nb\r\n", V{"a", "b"}},
      {"a\rb\r", V{"a", "b"}},
      {"a\r\rb", V{"a", "", "b"}},
      {"a\n\nb\n", V{"a", "", "b"}},
      {"\n", V{""}},
      {"\r\n", V{""}},
      {"\r", V{""}},
      {"a\n\r\nb", V{"a", "", "b"}},
      {"a long line that is longer than the chunk\r\nshort", V{"a long line that is longer than the chunk", "short"}},
  };
  for (const auto& [text, expected] : cases) {
    // A step of 1 always delivers CR and LF in separate reads; at 64 the free room in the buffer
    // sets the size instead.
    for (std::size_t step : {1u, 2u, 3u, 5u, 64u}) {
      EXPECT_EQ(split(text, step), expected) << "step " << step << " text " << text;
    }
  }
}

TEST(LineReader, LinesCanBeParsedInPlace) {
  // Each line is followed by readable padding, so the parser reads it where it lies.
  PieceSource source("{\"a\":1}\r\n{\"a\":22}\r{\"a\":333}", 3);
  // Every record is longer than this chunk of 4 bytes, so the buffer has to grow and move unread
  // bytes while lines are handed out.
  LineReader reader(source, 4);
  JsonParser parser;
  std::vector<std::int64_t> values;
  std::string_view line;
  while (reader.next(line)) values.push_back(parser.parse(line.data(), line.size(), true).find("a")->get_int64());
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 22, 333}));
}

// Lines as read with a limit of `max` bytes; an over-long line shows as "<too long>".
std::vector<std::string> split_limited(const std::string& text, std::size_t step, std::size_t chunk, std::size_t max) {
  PieceSource source(text, step);
  LineReader reader(source, chunk, max);
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) {
    // An over-long line also arrives as an empty view, so only too_long() tells it from a truly
    // empty line.
    if (reader.too_long()) {
      EXPECT_TRUE(line.empty());
      lines.emplace_back("<too long>");
    } else {
      EXPECT_LE(line.size(), max);
      lines.emplace_back(line);
    }
    // A skipped line still takes one line number, so later numbers match the input.
    EXPECT_EQ(reader.line_number(), lines.size());
  }
  return lines;
}

TEST(LineReader, LineLimitHoldsOnBothSidesWithEveryLineEnd) {
  using V = std::vector<std::string>;
  // The limit does not count the line end. Ten bytes and a CR at the end of the buffer make 11
  // pending bytes, but the reader leaves the CR out, gets 10 and keeps the line.
  const std::string at(10, 'a');     // exactly the limit
  const std::string over(11, 'b');   // one byte over
  const std::string far(1000, 'c');  // far over, across many chunks
  const std::pair<std::string, V> cases[] = {
      {at, V{at}},
      {over, V{"<too long>"}},
      {at + "\n" + over + "\nx", V{at, "<too long>", "x"}},
      {over + "\r\nx\r\n", V{"<too long>", "x"}},
      {over + "\rx", V{"<too long>", "x"}},
      {at + "\r" + over + "\r", V{at, "<too long>"}},
      {far + "\n" + at + "\n", V{"<too long>", at}},
      {far + "\r\n\r\n" + far, V{"<too long>", "", "<too long>"}},
      {"x\n" + far, V{"x", "<too long>"}},
  };
  for (const auto& [text, expected] : cases) {
    // Small steps let the limit be passed before the line end is read; larger ones can bring both
    // in together. The skip must then stop after exactly one line end, or the empty line in the CR
    // LF CR LF case would be lost.
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4096u}) {
      for (std::size_t chunk : {4u, 8u, 64u}) {
        EXPECT_EQ(split_limited(text, step, chunk, 10), expected)
            << "step " << step << " chunk " << chunk << " text " << text.substr(0, 20);
      }
    }
  }
}

TEST(LineReader, OverLongLineIsNeverHeld) {
  // 64 MiB without a line end, then a short line: the buffer never grows
  // much beyond the limit.
  class Endless : public ByteSource {
   public:
    std::size_t read(char* buffer, std::size_t size) override {
      if (left_ == 0) {
        if (tail_done_) return 0;
        // The LF ends the long line and "ok" follows without a line end; the next read returns 0.
        tail_done_ = true;
        std::copy_n("\nok", 3, buffer);
        return std::min<std::size_t>(size, 3);
      }
      std::size_t n = std::min(size, left_);
      std::fill_n(buffer, n, 'x');
      left_ -= n;
      return n;
    }
    std::size_t left_ = std::size_t{64} << 20;
    bool tail_done_ = false;
  } source;
  // Chunks of 64 KiB and a limit of 1 MiB, so the first line is 64 times the limit.
  LineReader reader(source, 1u << 16, 1u << 20);
  std::string_view line;
  ASSERT_TRUE(reader.next(line));
  EXPECT_TRUE(reader.too_long());
  ASSERT_TRUE(reader.next(line));
  EXPECT_FALSE(reader.too_long());
  EXPECT_EQ(line, "ok");
  EXPECT_FALSE(reader.next(line));
  // Pins the default limit, which the reader above does not use.
  EXPECT_EQ(kMaxLineBytes, std::size_t{16} << 20);
}

}  // namespace
}  // namespace vantor::common
