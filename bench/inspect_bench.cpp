// Whole-file inspection throughput.
//
// usage: inspect_bench CAPTURE
// Prints one JSON line: bytes, seconds, MB/s, and the report's counts (so the
// work cannot be skipped). Compare side by side with a plain simdjson DOM
// parse of every line of the same file, in the same run.
#include "capture/inspect.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CAPTURE\n", argv[0]);
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto report = vantor::capture::inspect_capture(argv[1]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto bytes = std::filesystem::file_size(argv[1]);
  std::printf("{\"bytes\":%llu,\"seconds\":%.3f,\"mb_per_s\":%.1f,\"observations\":%lld,\"riders\":%lld}\n",
              static_cast<unsigned long long>(bytes), secs, bytes / secs / 1e6,
              static_cast<long long>(report["observations"].get<std::int64_t>()),
              static_cast<long long>(report["riderCount"].get<std::int64_t>()));
  return 0;
}
