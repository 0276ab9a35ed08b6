// Export of one rider's race from a saved recording as a FIT activity file.
//
// The rider's states are read only through the read-only recording access:
// every "states" raw event of the session, in storing order, and of those the
// player states whose athleteId is the rider. Each second of UTC reception
// time (the capture's own receivedAt) with at least one new state becomes one
// FIT record holding the latest new state of that second; a state whose
// worldTime is not later than that of the last state taken repeats old data
// and is left out. Nothing is interpolated or filled in: where the rider was
// not seen for more than kFitGapSeconds the timer stops (a timer stop_all
// event before the gap, a start after it), so the timer time and every
// average exclude the gap.
//
// The file holds: file id (activity, manufacturer "development", the rider
// id as serial, the recording's start as time created), a timer start event,
// the records (timestamp, distance from the first state, speed, power,
// cadence and heart rate where the states carry them, altitude where the
// course gives it), timer events at gaps and at the end, one lap, one
// session and the activity message.
//
// Memory stays flat in the race length: records are streamed to a temporary
// file beside the output, and the finished file is published under its name
// only when it is whole.
#pragma once

#include "capture/progress.h"
#include "recording/access.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantor::capture {

// A pause longer than this between two records of a rider stops the timer.
inline constexpr std::int64_t kFitGapSeconds = 10;

// One player state of a rider, in the units of the capture.
struct RiderState {
  std::int64_t received_ms = 0;           // receivedAt of its states record, POSIX milliseconds
  std::optional<double> world_time_ms;    // worldTime
  std::optional<double> distance_m;       // eventDistance, else distance
  std::optional<double> speed_kph;        // speed
  std::optional<double> power_w;          // power
  std::optional<double> cadence_rpm;      // cadence
  std::optional<double> heart_rate_bpm;   // heartrate
  std::optional<double> altitude_m;       // altitude
};

// Calls `each` for every player state of `rider_id` in `session`, in storing
// order, inside an open read-only scope. Non-finite or non-numeric values
// count as absent. `share`, when given, is told the share of the session's
// raw events read. Throws common::ValidationError "Recording holds an
// unreadable states record" for a raw text that is not JSON, and the
// database's errors.
void read_rider_states(recording::Connection& db, const recording::SessionRow& session, std::int64_t rider_id,
                       const std::function<void(const RiderState&)>& each, const ShareCallback& share = {});

// The recording database of a package folder (its recording.sqlite3), or
// `package_or_recording` itself when that is not a folder.
std::filesystem::path recording_file(const std::filesystem::path& package_or_recording);

struct RecordingRider {
  std::int64_t id = 0;
  std::optional<std::string> name;  // from the rider's profile
  bool target = false;
};

struct RecordingRiders {
  std::string name;                   // the recording's name (session label)
  std::optional<std::int64_t> target; // the rider the capture followed
  // The target first (also without a profile), then the riders with a
  // profile by name (byte order of the UTF-8 text, ASCII letters without
  // regard to case) and id.
  std::vector<RecordingRider> riders;
};

// The riders a recording knows by profile, and its target. Reads through the
// read-only access (no state is read, so this is quick); throws its errors.
RecordingRiders recording_riders(const std::filesystem::path& package_or_recording);

struct FitExportSummary {
  std::int64_t rider_id = 0;
  std::optional<std::string> rider_name;
  std::string recording_name;
  std::uint64_t records = 0;
  std::uint64_t gaps = 0;
  std::int64_t first_unix_s = 0;  // timestamp of the first record
  std::int64_t last_unix_s = 0;   // timestamp of the last record
  double elapsed_s = 0;
  double timer_s = 0;             // elapsed time without the gaps
  double distance_m = 0;
  std::optional<double> average_power_w;
  std::optional<double> max_power_w;
  std::optional<double> average_speed_mps;
  std::optional<double> max_speed_mps;
  std::uint64_t file_bytes = 0;
};

// Writes the FIT file of `rider_id` (default: the recording's target) in the
// recording of `package_or_recording` (a package folder or a recording
// database) to `out`.
//
// `out` is never overwritten: when it exists the export fails at once with
// the file-exists common::IoError, before anything is read, and a file that
// appears meanwhile makes the final no-replace rename fail the same way. The
// file is built as temporary files beside `out` and appears under its name
// only complete; on any failure no output and no temporary file is left.
//
// Failures: a recording without a target and no `rider_id`:
// common::ValidationError "The recording names no target rider"; a rider with
// no state in the recording: "Rider <id> is not in the recording" (neither
// profile nor target) or "Rider <id> has no states in the recording"; the
// read-only access's own errors; I/O errors of the output.
//
// `share`, when given, is told the share of the work done. Blocking; call
// from any thread (one export per call).
FitExportSummary export_rider_fit(const std::filesystem::path& package_or_recording,
                                  std::optional<std::int64_t> rider_id, const std::filesystem::path& out,
                                  const ShareCallback& share = {});

}  // namespace vantor::capture
