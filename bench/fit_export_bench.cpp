// FIT export of one rider against reading that rider's states through the
// read-only recording access alone (the same scope: digests, integrity
// check, every states record parsed), with peak memory.
//
// usage: fit_export_bench read RECORDING_OR_PACKAGE [RIDER]
//        fit_export_bench export RECORDING_OR_PACKAGE NEW_FIT_FILE [RIDER]
// RIDER defaults to the recording's target. Prints one JSON line: mode,
// seconds, states (read) or records (export), peak resident memory in KiB.
// Run the two modes as separate processes, alternating, so that each peak
// is its own; removing the FIT file is up to the caller.
#include "capture/fit_export.h"
#include "common/errors.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::optional<std::int64_t> target_of(const vantor::recording::SessionRow& session) {
  auto config = nlohmann::json::parse(session.text("config_json"), nullptr, false);
  if (config.is_object() && config.contains("collectorTarget") && config["collectorTarget"].is_number_integer())
    return config["collectorTarget"].get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "read" && (argc == 3 || argc == 4)) || (mode == "export" && (argc == 4 || argc == 5)))) {
    std::fprintf(stderr, "usage: %s read RECORDING_OR_PACKAGE [RIDER]\n       %s export RECORDING_OR_PACKAGE NEW_FIT_FILE [RIDER]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  try {
    if (mode == "read") {
      std::optional<std::int64_t> rider;
      if (argc == 4) rider = std::atoll(argv[3]);
      std::uint64_t states = 0;
      double power = 0;
      vantor::recording::recording(
          vantor::capture::recording_file(argv[2]), std::nullopt,
          [&](vantor::recording::Connection& db, const vantor::recording::SessionRow& session, const std::string&) {
            if (!rider) rider = target_of(session);
            if (!rider) throw vantor::common::ValidationError("The recording names no target rider");
            vantor::capture::read_rider_states(db, session, *rider, [&](const vantor::capture::RiderState& s) {
              ++states;
              power += s.power_w.value_or(0);  // keep the values used
            });
          });
      std::printf("{\"mode\":\"read\",\"seconds\":%.3f,\"states\":%llu,\"power_sum\":%.0f,\"peak_kib\":%ld}\n", since(),
                  static_cast<unsigned long long>(states), power, peak_kib());
    } else {
      std::optional<std::int64_t> rider;
      if (argc == 5) rider = std::atoll(argv[4]);
      auto s = vantor::capture::export_rider_fit(argv[2], rider, argv[3]);
      std::printf("{\"mode\":\"export\",\"seconds\":%.3f,\"records\":%llu,\"file_bytes\":%llu,\"peak_kib\":%ld}\n",
                  since(), static_cast<unsigned long long>(s.records), static_cast<unsigned long long>(s.file_bytes),
                  peak_kib());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
