// Capture quality inspection: one streaming pass over a capture that
// measures how long it ran, how it ended, how well the target rider was
// observed and what else was seen, and lists concerns for a person to review.
// Content never fails the inspection: unreadable lines are counted.
#pragma once

#include "common/counting_source.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::capture {

inline constexpr const char* QUALITY_CAVEAT =
    "Other-rider observation gaps may mean leaving visibility; they do not prove packet loss. "
    "No whole-race coverage or official results are implied. Status thresholds are experimental.";

// Reads the capture at `path` (read-only, never changed) and returns the
// quality report with its fixed member order. Seconds are written as reals.
// Throws common::IoError when the file cannot be opened or read and
// common::DecodeError when its bytes are not valid UTF-8; no report then.
// `progress`, when given, is told the bytes read so far after every chunk,
// on the calling thread.
nlohmann::ordered_json inspect_capture(const std::filesystem::path& path, const common::ByteProgress& progress = {});

// What the inspection has measured so far, for following a capture while it
// is written. Clocks are capture clocks in seconds.
struct LiveFigures {
  bool any_line = false;  // a readable line was met
  double first_clock = 0.0;
  double last_clock = 0.0;  // of the last readable line in file order
  double duration_seconds = 0.0;
  std::uint64_t bytes = 0;  // every byte fed, an incomplete last line included
  std::int64_t malformed_lines = 0;
  std::int64_t riders = 0;        // distinct riders observed
  std::int64_t observations = 0;  // over all riders
  // A "states" record was read, and the clock of the latest one.
  bool any_states = false;
  double last_states_clock = 0.0;
  // The target rider: observed at all, its observations, the clock of its
  // latest one and its largest arrival gap so far.
  bool target_seen = false;
  std::int64_t target_observations = 0;
  double target_last = 0.0;
  double target_max_gap_seconds = 0.0;
  // The concerns the quality report would list if the capture ended here.
  std::vector<std::string> concerns;
};

// The inspection fed piece by piece: the bytes of a capture in order, in
// pieces cut anywhere (inside a line, inside a multi-byte character). Every
// complete line is inspected as soon as its line end arrives; an incomplete
// last line waits for the rest, or for finish(). Nothing is read twice, and
// after finish() report() equals inspect_capture() of the whole file.
// One thread at a time.
class CaptureInspection {
 public:
  // `max_line_bytes`: lines longer than this are skipped and counted as
  // malformed (as inspect_capture does with common::kMaxLineBytes).
  explicit CaptureInspection(std::size_t max_line_bytes = 0);
  ~CaptureInspection();
  CaptureInspection(const CaptureInspection&) = delete;
  CaptureInspection& operator=(const CaptureInspection&) = delete;

  // Inspects the complete lines of `bytes` (after what was fed before).
  // Throws common::DecodeError for a line that is not valid UTF-8; the
  // inspection is then unusable.
  void feed(std::string_view bytes);
  // Reads from `source` until it returns 0 (its end for now: a file that is
  // still written may grow later) and inspects the complete lines; returns
  // the bytes read. Errors of the source propagate.
  std::uint64_t read_available(common::ByteSource& source);
  // The last line, if it lacks its line end, is inspected as it stands.
  // Nothing may be fed afterwards.
  void finish();

  // Bytes fed so far.
  std::uint64_t bytes() const noexcept;
  // The figures so far (complete lines only until finish()).
  LiveFigures live() const;
  // Distinct riders whose latest observation is at `clock` or later.
  std::int64_t riders_seen_since(double clock) const;
  // The quality report of what was inspected, `file` being `path` resolved.
  nlohmann::ordered_json report(const std::filesystem::path& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantor::capture
