// Counting the bytes that flow through a ByteSource, for progress reports on
// long reads (a capture inspected, imported or compressed; a package sent).
#pragma once

#include "common/byte_source.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace vantor::common {

// Told the running total of bytes read so far, after every read that
// returned data. Called on the thread that reads.
using ByteProgress = std::function<void(std::uint64_t bytes_done)>;

// Reads through `inner` and counts what it returns. The observer (may be
// empty) is called after each non-empty read with the total so far; errors of
// `inner` and of the observer propagate unchanged. `inner` is not owned and
// must outlive this object. Not thread-safe: one reader at a time.
class CountingSource : public ByteSource {
 public:
  CountingSource(ByteSource& inner, ByteProgress observer = {}) : inner_(inner), observer_(std::move(observer)) {}
  CountingSource(const CountingSource&) = delete;
  CountingSource& operator=(const CountingSource&) = delete;

  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t n = inner_.read(buffer, size);
    if (n > 0) {
      count_ += n;
      if (observer_) observer_(count_);
    }
    return n;
  }

  // Bytes read through this object so far.
  std::uint64_t count() const noexcept { return count_; }

 private:
  ByteSource& inner_;
  ByteProgress observer_;
  std::uint64_t count_ = 0;
};

}  // namespace vantor::common
