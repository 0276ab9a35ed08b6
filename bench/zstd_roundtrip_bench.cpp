// One compression round trip of a capture, timed as a whole process.
//
// usage: zstd_roundtrip_bench CAPTURE WORK_DIR [WORKERS]
//
// Runs the same benchmark() as the save and the benchmark_jsonl_zstd tool
// (end check, digest, level 6 compression with the content checksum,
// decompression with SHA-256, digest again) into a new file in WORK_DIR,
// prints the compression result and the process's peak resident memory as
// one JSON line, then removes the compressed file. WORKERS is the number of
// zstd worker threads (default: what benchmark() uses by default).
//
// To compare against the fastest standalone passes, time the whole process
// beside the sum of: `zstd -6 --check` on the capture, a decompress-and-SHA-256
// pass over its copy and two SHA-256 passes over the capture (OpenSSL), on
// the same machine in the same run. Run it twice on captures of different
// sizes (for example 1 GiB and 4 GiB) to see that peak memory does not grow.
#include "capture/compression.h"
#include "common/json_doc.h"
#include "common/json_writer.h"
#include "common/uuid.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: zstd_roundtrip_bench CAPTURE WORK_DIR [WORKERS]\n";
    return 2;
  }
  namespace fs = std::filesystem;
  using namespace vantor;
  const fs::path capture_path = argv[1];
  const fs::path destination =
      fs::path(argv[2]) / ("roundtrip-" + common::random_uuid_hex().substr(0, 12) + ".zst");
  capture::BenchmarkOptions options;
  if (argc == 4) options.workers = std::atoi(argv[3]);
  try {
    nlohmann::ordered_json result = capture::benchmark(capture_path, destination, true, options);
    fs::remove(destination);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    result["workers"] = options.workers;
    result["peak_rss_kib"] = usage.ru_maxrss;
    std::cout << common::to_json_text(result, common::json_form::kSpacedAscii) << "\n";
  } catch (const std::exception& e) {
    std::error_code ignored;
    if (fs::exists(destination, ignored)) fs::remove(destination, ignored);
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
