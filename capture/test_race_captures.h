// A small synthetic race for the FIT export tests: riders whose states are
// known second by second, so the tests can compute what a file must hold
// without the code under test.
//
// Each second s of the race has two "states" records, at s.000 and s.500,
// with a state of every visible rider (world time advancing 500 ms, the
// second one carrying the values of `at(s)`), and a third at s.750 that
// repeats the s.500 state with the same world time and a false power of
// 999 W: an exporter that takes repeated states shows it at once.
#pragma once

#include "common/utc_time.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor::capture::testing {

struct RaceRider {
  std::int64_t id = 0;
  std::string name;             // empty: no profile
  bool power = true;            // states carry power and cadence
  int gap_from = -1;            // first second not seen (-1: no gap)
  int gap_seconds = 0;          // seconds not seen
  int first_second = 0;         // joins the race at this second
};

// What the states of second `s` carry (the s.500 state).
struct RaceValues {
  double distance_m;
  double speed_kph;
  int power_w;
  int cadence_rpm;
  int heart_rate_bpm;
  double altitude_m;
};

inline RaceValues race_values(int s) {
  return {10.0 * s + 5.0, 36.0 + (s % 10) * 0.1, 150 + (s * 7) % 100, 85 + s % 10, 140 + s % 20, 100.0 + (s % 20) * 0.5};
}

inline bool race_visible(const RaceRider& r, int s) {
  if (s < r.first_second) return false;
  return !(r.gap_from >= 0 && s >= r.gap_from && s < r.gap_from + r.gap_seconds);
}

// 2026-10-20T17:00:00Z as POSIX seconds.
inline constexpr std::int64_t kRaceStartUnix = 1792515600;

inline std::string race_time(std::int64_t offset_ms) {
  using namespace std::chrono;
  return common::format_utc(common::SystemTime(milliseconds(kRaceStartUnix * 1000 + offset_ms)), 3, "Z");
}

inline std::string race_capture(std::int64_t target, int seconds, const std::vector<RaceRider>& riders) {
  std::string out;
  std::int64_t mono = 1'000'000'000'000;
  auto line = [&](const std::string& body, std::int64_t offset_ms) {
    out += "{" + body + ",\"receivedAt\":\"" + race_time(offset_ms) + "\",\"monotonicNs\":\"" +
           std::to_string(mono + offset_ms * 1'000'000) + "\"}\n";
  };
  line("\"kind\":\"start\",\"target\":" + std::to_string(target) + ",\"format\":\"experimental-sauce-states-v1\"", 0);
  std::string profiles;
  for (const RaceRider& r : riders) {
    if (r.name.empty()) continue;
    if (!profiles.empty()) profiles += ",";
    profiles += "{\"athleteId\":" + std::to_string(r.id) + ",\"name\":\"" + r.name + "\",\"weight_kg\":70}";
  }
  line("\"kind\":\"profiles\",\"profiles\":[" + profiles + "]", 100);
  auto state = [](const RaceRider& r, int s, int half, bool repeat) {
    RaceValues v = race_values(s);
    const std::int64_t world = 5'000'000 + s * 1000LL + half * 500;
    const double distance = half == 0 ? v.distance_m - 5.0 : v.distance_m;
    std::string t = "{\"athleteId\":" + std::to_string(r.id) + ",\"worldTime\":" + std::to_string(world) +
                    ",\"distance\":" + std::to_string(distance) + ",\"speed\":" + std::to_string(v.speed_kph);
    if (r.power) {
      t += ",\"power\":" + std::to_string(repeat ? 999 : half == 0 ? 1 : v.power_w) +
           ",\"cadence\":" + std::to_string(v.cadence_rpm);
    }
    t += ",\"heartrate\":" + std::to_string(v.heart_rate_bpm) + ",\"altitude\":" + std::to_string(v.altitude_m) + "}";
    return t;
  };
  for (int s = 0; s < seconds; ++s) {
    for (int part = 0; part < 3; ++part) {
      std::string states;
      for (const RaceRider& r : riders) {
        if (!race_visible(r, s)) continue;
        if (!states.empty()) states += ",";
        states += state(r, s, part == 0 ? 0 : 1, part == 2);
      }
      line("\"kind\":\"states\",\"source\":\"udp\",\"playerStates\":[" + states + "]",
           1000 + s * 1000LL + part * 250 + (part > 0 ? 250 : 0));
    }
  }
  line("\"kind\":\"end\",\"reason\":\"user_stop\"", 1000 + seconds * 1000LL + 500);
  return out;
}

// What the FIT file of `r` must hold in a race of `seconds`.
struct RaceExpectation {
  std::uint64_t records = 0;
  std::int64_t first_unix_s = 0;
  std::int64_t last_unix_s = 0;
  double distance_m = 0;
  std::optional<double> average_power_w;
  double timer_s = 0;
  std::uint64_t gaps = 0;
};

inline RaceExpectation race_expectation(const RaceRider& r, int seconds) {
  RaceExpectation e;
  std::optional<int> first, last;
  double power_sum = 0;
  for (int s = 0; s < seconds; ++s) {
    if (!race_visible(r, s)) continue;
    if (last && s - *last > 10) {
      ++e.gaps;
      e.timer_s -= s - *last;
    }
    if (!first) first = s;
    last = s;
    ++e.records;
    power_sum += race_values(s).power_w;
  }
  if (!first) return e;
  // Second s is received at race start + 1 s + s.
  e.first_unix_s = kRaceStartUnix + 1 + *first;
  e.last_unix_s = kRaceStartUnix + 1 + *last;
  e.distance_m = race_values(*last).distance_m - race_values(*first).distance_m;
  e.timer_s += *last - *first;
  if (r.power) e.average_power_w = power_sum / static_cast<double>(e.records);
  return e;
}

}  // namespace vantor::capture::testing
