// The save of one capture: the whole save, or one of its steps alone, with
// the time and the process's peak resident memory.
//
// usage: save_bench CAPTURE NEW_PACKAGE_FOLDER
//          the whole save; prints the progress texts with the seconds since
//          the start, then one JSON line with the total and the peak memory
//        save_bench step STEP CAPTURE NEW_WORK_FOLDER
//          one step as the save runs it, STEP being inspect (the inspection),
//          import (the import into a new recording database), compress (the
//          compression round trip with its digests) or save (the whole save);
//          prints one JSON line: step, seconds, peak_kib
//
// Run each step as its own process (the peak is the process's), over
// captures of different sizes: a step whose peak grows with the capture
// shows it here. bench/save_steps.sh runs every step over several captures
// and prints a table. Removing the folders afterwards is up to the caller.
#include "capture/compression.h"
#include "capture/import.h"
#include "capture/inspect.h"
#include "capture/save.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace {

// Peak resident memory of this process so far, in KiB.
long long peak_kib() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long long>(counters.PeakWorkingSetSize / 1024);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
#endif
}

int run_step(const std::string& step, const std::filesystem::path& capture, const std::filesystem::path& work) {
  namespace cap = vantor::capture;
  auto t0 = std::chrono::steady_clock::now();
  if (step == "inspect") {
    cap::inspect_capture(capture);
  } else if (step == "import") {
    std::filesystem::create_directories(work);
    cap::prepare_collector(capture, work / "recording.sqlite3", "Benchmark");
  } else if (step == "compress") {
    std::filesystem::create_directories(work);
    // As the save runs it: on one thread, without zstd's workers.
    cap::BenchmarkOptions options;
    options.workers = 0;
    cap::benchmark(capture, work / cap::PARTIAL_PACKAGE_NAME, true, options);
  } else if (step == "save") {
    cap::save_capture(capture, work, "Benchmark");
  } else {
    std::fprintf(stderr, "unknown step: %s\n", step.c_str());
    return 2;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"step\":\"%s\",\"seconds\":%.3f,\"peak_kib\":%lld}\n", step.c_str(), seconds, peak_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "step") == 0) return run_step(argv[2], argv[3], argv[4]);
    if (argc != 3) {
      std::fprintf(stderr, "usage: %s CAPTURE NEW_PACKAGE_FOLDER\n       %s step inspect|import|compress|save CAPTURE NEW_WORK_FOLDER\n",
                   argv[0], argv[0]);
      return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    auto manifest = vantor::capture::save_capture(argv[1], argv[2], "Benchmark", [&](const std::string& text) {
      std::fprintf(stderr, "%8.3f s  %s\n", since(), text.c_str());
    });
    std::printf("{\"seconds\":%.3f,\"compression_seconds\":%.3f,\"decompression_and_sha256_seconds\":%.3f,"
                "\"observations\":%lld,\"peak_kib\":%lld}\n",
                since(), manifest["compression"]["compression_seconds"].get<double>(),
                manifest["compression"]["decompression_and_sha256_seconds"].get<double>(),
                static_cast<long long>(manifest["analysisInput"]["observations"].get<std::int64_t>()), peak_kib());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
