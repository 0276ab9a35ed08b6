// Small captures for tests, written into a temporary folder.
#pragma once

#include "common/files.h"
#include "common/uuid.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vantor::capture::testing {

// The four-line capture: start (target 42), one state, one profile, end by user_stop.
inline std::string four_line_capture() {
  // Raw literals do not interpret escapes, so each newline is a separate ordinary literal that the
  // compiler joins on. Both clocks advance one second per line, and monotonicNs is a string, not a
  // number.
  return R"({"kind":"start","target":42,"format":"experimental-sauce-states-v1","receivedAt":"2026-10-20T00:00:00Z","monotonicNs":"0"})"
         "\n"
         R"({"kind":"states","source":"udp","playerStates":[{"athleteId":42,"worldTime":1000,"power":100}],"receivedAt":"2026-10-20T00:00:01Z","monotonicNs":"1000000000"})"
         "\n"
         R"({"kind":"profiles","profiles":[{"athleteId":42,"name":"Pilot Test"}],"receivedAt":"2026-10-20T00:00:02Z","monotonicNs":"2000000000"})"
         "\n"
         R"({"kind":"end","reason":"user_stop","receivedAt":"2026-10-20T00:00:03Z","monotonicNs":"3000000000"})"
         "\n";
}

// Builds capture lines with a capture clock given in seconds.
class CaptureBuilder {
 public:
  using json = nlohmann::ordered_json;

  // The target is a json value, so a test can also pass something other than a number. Nothing
  // forces this call to come first; records appear in call order.
  CaptureBuilder& start(json target = 42, double at = 0.0) {
    json r = json::object();
    r["kind"] = "start";
    r["target"] = target;
    r["format"] = "experimental-sauce-states-v1";
    return add(std::move(r), at);
  }
  // One "states" record with the given player states.
  CaptureBuilder& states(double at, json player_states, const char* source = "udp") {
    json r = json::object();
    r["kind"] = "states";
    // A null source leaves the key out entirely rather than writing a JSON null.
    if (source) r["source"] = source;
    r["playerStates"] = std::move(player_states);
    return add(std::move(r), at);
  }
  // One target state (athleteId 42) with a world time.
  CaptureBuilder& target_at(double at, json world_time) {
    json s = json::object();
    s["athleteId"] = 42;
    // Passing a null json gives a state without worldTime.
    if (!world_time.is_null()) s["worldTime"] = world_time;
    return states(at, json::array({s}));
  }
  CaptureBuilder& end(double at, const char* reason = "duration_complete") {
    json r = json::object();
    r["kind"] = "end";
    if (reason) r["reason"] = reason;
    return add(std::move(r), at);
  }
  // Stamps both clocks and stores the record as one line. The json type keeps insertion order, so
  // the stamps follow the record's own keys; values already under those keys are replaced.
  // receivedAt is the same for every record, so only monotonicNs reflects the time given.
  CaptureBuilder& add(json record, double at) {
    record["receivedAt"] = "2026-10-20T00:00:00Z";
    // The cast truncates toward zero, so adding half a unit with the sign of the time rounds to
    // the nearest nanosecond: -0.25 s becomes -250000000.5, then -250000000.
    record["monotonicNs"] = std::to_string(static_cast<long long>(at * 1e9 + (at >= 0 ? 0.5 : -0.5)));
    lines_.push_back(record.dump());
    return *this;
  }
  // Stores the line unstamped and unchecked, so malformed input can be tested. text() adds the
  // newline.
  CaptureBuilder& raw(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("vantor-test-" + common::random_uuid_hex())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor,
    // which would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    common::write_new_file(p, content);
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vantor::capture::testing
