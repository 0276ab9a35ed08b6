// Whole save of one capture, with the time of each step.
//
// usage: save_bench CAPTURE NEW_PACKAGE_FOLDER
// Prints the progress texts with the seconds since the start, then one JSON
// line with the total. Removing the package folder afterwards is up to the
// caller.
#include "capture/save.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CAPTURE NEW_PACKAGE_FOLDER\n", argv[0]);
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  try {
    auto manifest = vantor::capture::save_capture(argv[1], argv[2], "Benchmark", [&](const std::string& text) {
      std::fprintf(stderr, "%8.3f s  %s\n", since(), text.c_str());
    });
    std::printf("{\"seconds\":%.3f,\"compression_seconds\":%.3f,\"decompression_and_sha256_seconds\":%.3f,"
                "\"observations\":%lld}\n",
                since(), manifest["compression"]["compression_seconds"].get<double>(),
                manifest["compression"]["decompression_and_sha256_seconds"].get<double>(),
                static_cast<long long>(manifest["analysisInput"]["observations"].get<std::int64_t>()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
