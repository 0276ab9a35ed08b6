/*
 * Turns one rider's rows in a recording into a FIT activity file and lists the riders a recording
 * knows. On export, read_rider_states parses the stored JSON and hands over one state at a time;
 * RiderTrack reduces these to one record per second and passes messages to the encoder, whose
 * bytes go through FileSink into a temporary data file. RiderTrack::finish must run before
 * FitFileBuilder::finish, because the closing messages belong to the byte count that the header
 * carries. The builder is finished after the recording scope has returned, so an error raised
 * there leaves nothing under the output name.
 */
#include "capture/fit_export.h"

#include "capture/fit_encoder.h"
#include "common/byte_source.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/running_tally.h"
#include "common/text.h"
#include "common/uuid.h"
#include "recording/utc.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace vantor::capture {
namespace {

namespace fs = std::filesystem;
using fit::Field;
using fit::FieldValue;
using fit::Message;

// A missing key, a value of another type and a non-finite number all end as nullopt, so callers
// need no separate error path. JSON integers are accepted too, since get_double converts them.
std::optional<double> number(simdjson::dom::object state, std::string_view key) {
  double value = 0;
  if (state[key].get_double().get(value) != simdjson::SUCCESS) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// C++ division truncates toward zero, which would put times before 1970 in the wrong second. For
// -1500 and 1000, q starts at -1, the remainder is -500 and the signs differ, so the result is -2;
// 1500 and 1000 give 1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t unix_ms(std::string_view utc_text) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(recording::parse_utc(utc_text).time_since_epoch()).count();
}

// FIT date_time of a POSIX second.
double fit_time(std::int64_t unix_s) { return static_cast<double>(unix_s - fit::kFitEpochOffsetSeconds); }

std::optional<std::int64_t> collector_target(const recording::SessionRow& session) {
  // The last argument turns off exceptions: malformed JSON gives a discarded value, which fails
  // the is_object test below and counts as no target.
  nlohmann::json config = nlohmann::json::parse(session.text("config_json"), nullptr, false);
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("collectorTarget");
  // The value must be written as a JSON integer; a quoted id or one such as 12.0 is treated as
  // absent.
  if (it == config.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A label that is absent or only white space falls back to the name of the folder holding the
// database, so /rides/tuesday/recording.sqlite3 gives "tuesday". Callers pass a resolved path
// because a bare file name has no parent folder to take a name from.
std::string recording_name_of(const recording::SessionRow& session, const fs::path& database) {
  std::string label(common::trim_white_space(session.optional_text("label").value_or("")));
  if (!label.empty()) return label;
  return common::path_text(database.parent_path().filename());
}

// Names of the riders with a profile in the session.
std::vector<RecordingRider> profiled_riders(recording::Connection& db, std::int64_t session_id) {
  std::vector<RecordingRider> out;
  // The query sets no order. recording_riders sorts the result itself, and the export only
  // searches it by id.
  recording::Statement q = db.prepare("SELECT rider_id, name FROM riders WHERE session_id = ?");
  q.bind(1, session_id);
  while (q.step()) {
    RecordingRider r;
    r.id = q.column_int64(0);
    // A NULL name stays nullopt, distinct from an empty one; the sort in recording_riders puts
    // riders without a name last.
    if (!q.is_null(1)) r.name = std::string(q.column_text(1));
    out.push_back(std::move(r));
  }
  return out;
}

using Tally = common::RunningTally;

// An I/O error about a temporary file beside `out`, told about `out`, the
// file that was asked for: the temporary's hidden name means nothing to the
// user.
common::IoError about_output(const common::IoError& e, const fs::path& temporary, const fs::path& out) {
  std::string message = e.what();
  const std::string hidden = common::path_text(temporary);
  // The search restarts from the beginning after each replacement. It ends because the temporary
  // path is longer than `out`, so the inserted text cannot contain it again.
  for (std::size_t at; (at = message.find(hidden)) != std::string::npos;) {
    message.replace(at, hidden.size(), common::path_text(out));
  }
  // The error code is carried over, so a caller that tests the code sees the same cause as before
  // the rewording.
  return common::IoError(message, e.code());
}

// Buffers the encoder's bytes into the data file, a temporary file beside
// `out`.
class FileSink : public fit::ByteSink {
 public:
  // Both the file and this sink's address must outlive their users: file_ is a reference, and the
  // encoder is built on the sink.
  FileSink(common::OutputFile& file, const fs::path& out) : file_(file), out_(out) { buffer_.reserve(kSize); }
  void write(const unsigned char* bytes, std::size_t size) override {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    // The bytes are appended before the size test, so one large write may take the buffer beyond
    // kSize; it then goes out whole in a single file write.
    if (buffer_.size() >= kSize) flush();
  }
  // The sink has no destructor that flushes, so the last partial buffer reaches the file only
  // through an explicit call, which FitFileBuilder::finish makes before closing.
  void flush() {
    try {
      if (!buffer_.empty()) file_.write(buffer_.data(), buffer_.size());
    } catch (const common::IoError& e) {
      throw about_output(e, file_.path(), out_);
    }
    // Reached only when the write succeeded; after a failure the buffer keeps its bytes.
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  common::OutputFile& file_;
  fs::path out_;
  std::vector<unsigned char> buffer_;
};

// A temporary name beside `out`: "<out name>.<random>.<suffix>".
fs::path temporary_beside(const fs::path& out, const char* suffix) {
  fs::path name = out.filename();
  // Twelve random hex digits keep concurrent exports to the same name apart. For "ride.fit" the
  // result looks like "ride.fit.0123456789ab.fit-data".
  name += "." + common::random_uuid_hex().substr(0, 12) + "." + suffix;
  // Staying in the output's own folder lets the final step be a rename within one directory
  // instead of a copy between file systems.
  return out.parent_path() / name;
}

// The FIT file under construction: the messages go into a temporary data
// file while the recording is read; finish() writes the header, the messages
// and the CRC into a second temporary file and renames that to the output
// without replacing anything. Whatever is not finished is removed.
class FitFileBuilder {
 public:
  // Delegation evaluates the random name once and passes it on as a parameter, so the same path
  // serves the members and the error handler of the private constructor.
  explicit FitFileBuilder(const fs::path& out) : FitFileBuilder(out, temporary_beside(out, "fit-data")) {}
  ~FitFileBuilder() {
    std::error_code ignored;
    // The data file is closed before it is removed, since some platforms refuse to delete an open
    // file. Errors are swallowed because a destructor may already be running during another
    // exception.
    if (data_open_) {
      try {
        data_.close();
      } catch (...) {
      }
    }
    fs::remove(data_path_, ignored);
    // whole_path_ is empty until finish() picks a name, and after publishing that name has been
    // renamed away, so there is nothing to remove in either case.
    if (!whole_path_.empty() && !published_) fs::remove(whole_path_, ignored);
  }
  // encoder_ refers to sink_, and sink_ refers to data_, so a copied or moved builder would have
  // members pointing into the old object. Deleting the copy operations also suppresses the
  // implicit moves.
  FitFileBuilder(const FitFileBuilder&) = delete;
  FitFileBuilder& operator=(const FitFileBuilder&) = delete;

  fit::Encoder& encoder() { return encoder_; }

  // Publishes the whole file at `out`; returns its size in bytes.
  std::uint64_t finish() {
    // Flush, then close, then reopen for reading in write_whole: in another order the copy would
    // miss bytes still held in a buffer.
    sink_.flush();
    // Cleared before the close, so that if close() throws, the destructor does not close the file
    // a second time.
    data_open_ = false;
    try {
      data_.close();
    } catch (const common::IoError& e) {
      throw about_output(e, data_path_, out_);
    }
    const std::uint64_t data_size = encoder_.data_size();
    // The header takes the data size as a 32-bit number, so 4294967295 bytes is the largest that
    // fits; a larger value would be cut by the cast in write_whole.
    if (data_size > std::numeric_limits<std::uint32_t>::max()) {
      throw common::ValidationError("The FIT file would exceed its size limit");
    }
    // The member is set before the file is created, so the destructor also removes a partial file
    // left by a failure inside write_whole.
    whole_path_ = temporary_beside(out_, "fit-partial");
    try {
      write_whole(data_size);
    } catch (const common::IoError& e) {
      throw about_output(e, whole_path_, out_);
    }
    common::rename_no_replace(whole_path_, out_);
    published_ = true;
    // The two extra bytes are the trailing CRC: 1000 bytes of messages make a file of 14 + 1000 +
    // 2 = 1016 bytes.
    return header_size + data_size + 2;
  }

 private:
  FitFileBuilder(const fs::path& out, const fs::path& data_path) try
      : out_(out), data_path_(data_path), data_(data_path), sink_(data_, out), encoder_(sink_) {
  } catch (const common::IoError& e) {
    // The handler uses the parameters, not out_ and data_path_, because the members are already
    // destroyed when a constructor's function try block is entered.
    throw about_output(e, data_path, out);
  }

  // The header, the messages of the data file and the CRC into whole_path_.
  void write_whole(std::uint64_t data_size) {
    {
      common::OutputFile whole(whole_path_);
      std::vector<unsigned char> header = fit::file_header(static_cast<std::uint32_t>(data_size));
      // The CRC starts with the header and is then carried through the chunks, so it covers all
      // bytes before itself, in file order.
      std::uint16_t crc = fit::crc16(0, header.data(), header.size());
      whole.write(header.data(), header.size());
      common::FileSource data(data_path_);
      std::vector<char> chunk(1 << 16);
      std::uint64_t copied = 0;
      for (std::size_t n; (n = data.read(chunk.data(), chunk.size())) != 0;) {
        crc = fit::crc16(crc, chunk.data(), n);
        whole.write(chunk.data(), n);
        copied += n;
      }
      // The header already states data_size. A different number of copied bytes would put the CRC
      // where a reader does not look for it, so the copy is given up.
      if (copied != data_size) throw common::IoError("FIT data file changed while it was written", std::make_error_code(std::errc::io_error));
      // Low byte first, as FIT expects: a CRC of 0x1234 is written as 0x34, 0x12.
      const unsigned char tail[2] = {static_cast<unsigned char>(crc & 0xFF), static_cast<unsigned char>(crc >> 8)};
      whole.write(tail, 2);
      // Contents are synced before the caller renames the file, so the final name is not given to
      // data still waiting to be written.
      whole.sync();
      whole.close();
    }
  }

  static constexpr std::uint64_t header_size = 14;
  // Declaration order is initialisation order: data_ needs data_path_, sink_ needs data_, and
  // encoder_ needs sink_. Keep these members in this sequence.
  fs::path out_;
  fs::path data_path_;
  common::OutputFile data_;
  bool data_open_ = true;
  FileSink sink_;
  fit::Encoder encoder_;
  fs::path whole_path_;
  bool published_ = false;
};

// Turns the rider's states into FIT messages as they arrive: one record per
// second with new data, timer events around gaps, and the totals.
class RiderTrack {
 public:
  RiderTrack(fit::Encoder& encoder, std::int64_t rider_id, std::int64_t created_unix_s)
      : encoder_(encoder), rider_id_(rider_id), created_unix_s_(created_unix_s) {}

  void add(const RiderState& state) {
    if (state.world_time_ms) {
      // Equal times are dropped as well as earlier ones. A state without a world time skips this
      // test and leaves last_world_ as it was.
      if (last_world_ && *state.world_time_ms <= *last_world_) return;  // a repeat of old data
      last_world_ = state.world_time_ms;
    }
    // Receptions at 5200 ms and 5900 ms both fall in second 5, so the later replaces the earlier
    // as a whole; fields absent from the later state are not filled from the earlier one.
    std::int64_t second = floor_div(state.received_ms, 1000);
    if (pending_) {
      // A reception clock that stepped back stays on the current second.
      if (second <= pending_second_) {
        *pending_ = state;
        return;
      }
      // A state of a later second proves the pending second complete, so it can be written now.
      // One state is held back at a time, and finish() writes the last of them.
      flush();
    }
    pending_ = state;
    pending_second_ = second;
  }

  // Writes the last record and the closing messages; fills `summary`.
  void finish(FitExportSummary& summary) {
    if (pending_) flush();
    // Without a record nothing has been sent to the encoder, not even the file id. The summary
    // keeps records at 0, which export_rider_fit turns into an error.
    if (records_ == 0) return;
    const double last = fit_time(last_second_);
    const double first = fit_time(first_second_);
    const double elapsed = static_cast<double>(last_second_ - first_second_);
    // With records from second 100 to 105 and from 125 to 131, elapsed is 31, the gap adds 20, and
    // the timer time is 11.
    const double timer = elapsed - static_cast<double>(gap_seconds_);
    // The last distance that was not negative, which need not come from the last record; 0 when no
    // state carried a distance.
    const double distance = last_distance_.value_or(0.0);
    // The timer is stopped at the last record's second, pairing with the latest start event
    // written by flush().
    event(last_second_, fit::value::kEventTypeStopAll);
    encoder_.write(Message::kLap, {
                                      {Field::kLapMessageIndex, 0},
                                      {Field::kLapTimestamp, last},
                                      {Field::kLapEvent, fit::value::kEventLap},
                                      {Field::kLapEventType, fit::value::kEventTypeStop},
                                      {Field::kLapStartTime, first},
                                      {Field::kLapTotalElapsedTime, elapsed},
                                      {Field::kLapTotalTimerTime, timer},
                                      {Field::kLapTotalDistance, distance},
                                      {Field::kLapAvgSpeed, speed_.average()},
                                      {Field::kLapMaxSpeed, speed_.maximum()},
                                      {Field::kLapAvgHeartRate, heart_rate_.average()},
                                      {Field::kLapMaxHeartRate, heart_rate_.maximum()},
                                      {Field::kLapAvgCadence, cadence_.average()},
                                      {Field::kLapMaxCadence, cadence_.maximum()},
                                      {Field::kLapAvgPower, power_.average()},
                                      {Field::kLapMaxPower, power_.maximum()},
                                      {Field::kLapTrigger, fit::value::kLapTriggerSessionEnd},
                                      {Field::kLapSport, fit::value::kSportCycling},
                                      {Field::kLapSubSport, fit::value::kSubSportVirtualActivity},
                                  });
    // There is a single lap, so the session repeats the lap's totals from the same variables; a
    // change to one of the two lists usually belongs in the other.
    encoder_.write(Message::kSession, {
                                          {Field::kSessionMessageIndex, 0},
                                          {Field::kSessionTimestamp, last},
                                          {Field::kSessionEvent, fit::value::kEventSession},
                                          {Field::kSessionEventType, fit::value::kEventTypeStop},
                                          {Field::kSessionStartTime, first},
                                          {Field::kSessionSport, fit::value::kSportCycling},
                                          {Field::kSessionSubSport, fit::value::kSubSportVirtualActivity},
                                          {Field::kSessionTotalElapsedTime, elapsed},
                                          {Field::kSessionTotalTimerTime, timer},
                                          {Field::kSessionTotalDistance, distance},
                                          {Field::kSessionAvgSpeed, speed_.average()},
                                          {Field::kSessionMaxSpeed, speed_.maximum()},
                                          {Field::kSessionAvgHeartRate, heart_rate_.average()},
                                          {Field::kSessionMaxHeartRate, heart_rate_.maximum()},
                                          {Field::kSessionAvgCadence, cadence_.average()},
                                          {Field::kSessionMaxCadence, cadence_.maximum()},
                                          {Field::kSessionAvgPower, power_.average()},
                                          {Field::kSessionMaxPower, power_.maximum()},
                                          {Field::kSessionFirstLapIndex, 0},
                                          {Field::kSessionNumLaps, 1},
                                          {Field::kSessionTrigger, fit::value::kSessionTriggerActivityEnd},
                                      });
    encoder_.write(Message::kActivity, {
                                           {Field::kActivityTimestamp, last},
                                           {Field::kActivityTotalTimerTime, timer},
                                           {Field::kActivityNumSessions, 1},
                                           {Field::kActivityType, fit::value::kActivityManual},
                                           {Field::kActivityEvent, fit::value::kEventActivity},
                                           {Field::kActivityEventType, fit::value::kEventTypeStop},
                                       });
    // Only the fields derived from the track are set here; rider, recording name and file size are
    // filled by export_rider_fit.
    summary.records = records_;
    summary.gaps = gaps_;
    summary.first_unix_s = first_second_;
    summary.last_unix_s = last_second_;
    summary.elapsed_s = elapsed;
    summary.timer_s = timer;
    summary.distance_m = distance;
    summary.average_power_w = power_.average();
    summary.max_power_w = power_.maximum();
    summary.average_speed_mps = speed_.average();
    summary.max_speed_mps = speed_.maximum();
  }

 private:
  void event(std::int64_t second, double type) {
    encoder_.write(Message::kEvent, {
                                        {Field::kEventTimestamp, fit_time(second)},
                                        {Field::kEventEvent, fit::value::kEventTimer},
                                        {Field::kEventEventType, type},
                                        {Field::kEventGroup, 0},
                                    });
  }

  // Requires a pending state. Writes it as one record, preceded by the opening messages for the
  // first record or by timer events after a gap, then updates the totals and empties pending_.
  void flush() {
    const RiderState& s = *pending_;
    const std::int64_t second = pending_second_;
    if (records_ == 0) {
      // The file id has to be the first message of a FIT file, so it is written together with the
      // first record. The serial number holds the low 32 bits of the rider id: 4294967297 becomes
      // 1.
      encoder_.write(Message::kFileId, {
                                           {Field::kFileIdType, fit::value::kFileActivity},
                                           {Field::kFileIdManufacturer, fit::value::kManufacturerDevelopment},
                                           {Field::kFileIdProduct, 0},
                                           {Field::kFileIdSerialNumber, static_cast<double>(rider_id_ & 0xFFFFFFFF)},
                                           {Field::kFileIdTimeCreated, fit_time(created_unix_s_)},
                                       });
      event(second, fit::value::kEventTypeStart);
      first_second_ = second;
    } else if (second - last_second_ > kFitGapSeconds) {
      event(last_second_, fit::value::kEventTypeStopAll);
      event(second, fit::value::kEventTypeStart);
      ++gaps_;
      gap_seconds_ += second - last_second_;
    }
    // Distance counts from the rider's first distance in the recording.
    std::optional<double> distance;
    if (s.distance_m) {
      if (!distance_base_) distance_base_ = s.distance_m;
      // With a base of 1200, a state at 1500 gives 300. A state at 1100 would be negative, so its
      // record carries no distance and last_distance_ stays unchanged.
      double d = *s.distance_m - *distance_base_;
      if (d >= 0) {
        distance = d;
        last_distance_ = d;
      }
    }
    std::optional<double> speed;
    // From km/h to m/s: 36 becomes 10. Negative readings count as absent, while zero is kept, so
    // standing still lowers the average; power and cadence follow the same rule.
    if (s.speed_kph && *s.speed_kph >= 0) speed = *s.speed_kph / 3.6;
    std::optional<double> power = s.power_w && *s.power_w >= 0 ? s.power_w : std::nullopt;
    std::optional<double> cadence = s.cadence_rpm && *s.cadence_rpm >= 0 ? s.cadence_rpm : std::nullopt;
    // A heart rate of 0 means no monitor, not a heart at rest.
    std::optional<double> heart_rate = s.heart_rate_bpm && *s.heart_rate_bpm > 0 ? s.heart_rate_bpm : std::nullopt;
    encoder_.write(Message::kRecord, {
                                         {Field::kRecordTimestamp, fit_time(second)},
                                         {Field::kRecordDistance, distance},
                                         {Field::kRecordSpeed, speed},
                                         {Field::kRecordPower, power},
                                         {Field::kRecordCadence, cadence},
                                         {Field::kRecordHeartRate, heart_rate},
                                         {Field::kRecordAltitude, s.altitude_m},
                                     });
    // The totals take the values as the file stores them (rounded to the
    // field's resolution), so a reader's own averages agree with them.
    if (speed) {
      // The stored speed is in thousandths of a metre per second, hence the division: 10 m/s is
      // stored as 10000 and tallied as 10. A value without a stored form is left out of the
      // totals.
      if (auto v = fit::stored_value(Field::kRecordSpeed, *speed)) speed_.add(*v / 1000.0);
    }
    if (power) {
      if (auto v = fit::stored_value(Field::kRecordPower, *power)) power_.add(*v);
    }
    if (cadence) {
      if (auto v = fit::stored_value(Field::kRecordCadence, *cadence)) cadence_.add(*v);
    }
    if (heart_rate) {
      if (auto v = fit::stored_value(Field::kRecordHeartRate, *heart_rate)) heart_rate_.add(*v);
    }
    ++records_;
    // Later gap tests measure from this record, so it must be set after the gap branch above has
    // used the previous value.
    last_second_ = second;
    pending_.reset();
  }

  fit::Encoder& encoder_;
  std::int64_t rider_id_;
  std::int64_t created_unix_s_;
  std::optional<double> last_world_;
  std::optional<RiderState> pending_;
  std::int64_t pending_second_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t gaps_ = 0;
  // Sum of the whole distances in seconds between the two records around each gap, not just the
  // part beyond kFitGapSeconds.
  std::int64_t gap_seconds_ = 0;
  std::int64_t first_second_ = 0;
  std::int64_t last_second_ = 0;
  std::optional<double> distance_base_;
  std::optional<double> last_distance_;
  Tally speed_, power_, cadence_, heart_rate_;
};

}  // namespace

void read_rider_states(recording::Connection& db, const recording::SessionRow& session, std::int64_t rider_id,
                       const std::function<void(const RiderState&)>& each, const ShareCallback& share) {
  // One state object is reused for the whole read and passed by reference, so a callback that
  // wants to keep a state must copy it, as RiderTrack::add does.
  const std::int64_t session_id = session.integer("id");
  const std::int64_t total = session.optional_integer("raw_event_count").value_or(0);
  std::optional<ShareReporter> reporter;
  if (share) reporter.emplace(share);
  simdjson::dom::parser parser;
  simdjson::padded_string text;
  recording::Statement raw = db.prepare(
      "SELECT sequence_no, received_at, raw_text FROM raw_events WHERE session_id = ? AND event = 'states' "
      "ORDER BY sequence_no");
  raw.bind(1, session_id);
  RiderState state;
  while (raw.step()) {
    std::string_view body = raw.column_text(2);
    // Reuse one padded buffer: parsing needs padding after the text.
    if (text.size() < body.size()) text = simdjson::padded_string(body.size());
    std::memcpy(text.data(), body.data(), body.size());
    simdjson::dom::element record;
    if (parser.parse(text.data(), body.size(), false).get(record) != simdjson::SUCCESS) {
      throw common::ValidationError("Recording holds an unreadable states record");
    }
    // The import keeps a states record's player states as the event's data.
    simdjson::dom::array states;
    // A record whose data is missing or not an array is passed over without an error; only text
    // that fails to parse stops the read.
    if (record["data"].get_array().get(states) == simdjson::SUCCESS) {
      bool have_time = false;
      for (simdjson::dom::element item : states) {
        simdjson::dom::object s;
        std::int64_t id = 0;
        // An athleteId that is absent or not an integer makes the item count as another rider's.
        if (item.get_object().get(s) != simdjson::SUCCESS || s["athleteId"].get_int64().get(id) != simdjson::SUCCESS ||
            id != rider_id) {
          continue;
        }
        // The reception time belongs to the row, so it is parsed once, at the rider's first match,
        // and not at all for rows without the rider.
        if (!have_time) {
          state.received_ms = unix_ms(raw.column_text(1));
          have_time = true;
        }
        state.world_time_ms = number(s, "worldTime");
        state.distance_m = number(s, "eventDistance");
        // The fallback applies per state: a state without a usable eventDistance takes its own
        // distance value, whatever the state before it used.
        if (!state.distance_m) state.distance_m = number(s, "distance");
        state.speed_kph = number(s, "speed");
        state.power_w = number(s, "power");
        state.cadence_rpm = number(s, "cadence");
        state.heart_rate_bpm = number(s, "heartrate");
        state.altitude_m = number(s, "altitude");
        each(state);
      }
    }
    if (reporter && total > 0) {
      // The share uses the sequence number against the count of all raw events, because the query
      // skips other event types. The last states row may therefore fall short of the total, and
      // the closing report of 1.0 completes it.
      reporter->report(static_cast<double>(raw.column_int64(0)) / static_cast<double>(total));
    }
  }
  if (reporter) reporter->report(1.0);
}

fs::path recording_file(const fs::path& package_or_recording) {
  std::error_code ec;
  // The error code overload makes a path that cannot be examined count as not a folder; it is
  // returned unchanged, and opening it reports the problem.
  if (fs::is_directory(package_or_recording, ec)) return package_or_recording / "recording.sqlite3";
  return package_or_recording;
}

RecordingRiders recording_riders(const fs::path& package_or_recording) {
  RecordingRiders out;
  const fs::path database = recording_file(package_or_recording);
  recording::recording(database, std::nullopt,
                       [&](recording::Connection& db, const recording::SessionRow& session, const std::string&) {
                         out.name = recording_name_of(session, common::resolved_path(database));
                         out.target = collector_target(session);
                         std::vector<RecordingRider> riders = profiled_riders(db, session.integer("id"));
                         auto lower = [](const std::optional<std::string>& name) {
                           std::string t = name.value_or("");
                           for (char& c : t) c = common::ascii_lower(c);
                           return t;
                         };
                         std::sort(riders.begin(), riders.end(), [&](const RecordingRider& a, const RecordingRider& b) {
                           // Riders with a name come before those without. Equal names are ordered
                           // by id, so the result does not depend on the order in which the rows
                           // were read.
                           if (a.name.has_value() != b.name.has_value()) return a.name.has_value();
                           std::string la = lower(a.name), lb = lower(b.name);
                           if (la != lb) return la < lb;
                           return a.id < b.id;
                         });
                         if (out.target) {
                           RecordingRider target{*out.target, std::nullopt, true};
                           auto it = std::find_if(riders.begin(), riders.end(),
                                                  [&](const RecordingRider& r) { return r.id == *out.target; });
                           if (it != riders.end()) {
                             // The name is copied before the erase, which invalidates the
                             // iterator. Erasing keeps the target from being listed twice and
                             // leaves the others in sorted order.
                             target.name = it->name;
                             riders.erase(it);
                           }
                           out.riders.push_back(std::move(target));
                         }
                         for (RecordingRider& r : riders) out.riders.push_back(std::move(r));
                       });
  return out;
}

FitExportSummary export_rider_fit(const fs::path& package_or_recording, std::optional<std::int64_t> rider_id,
                                  const fs::path& out, const ShareCallback& share) {
  std::error_code ec;
  // A folder (a name ending in a separator, or one that exists) is no name
  // for the new file.
  if (!out.has_filename() || out.filename() == "." || out.filename() == ".." || fs::is_directory(out, ec)) {
    throw common::ValidationError("'" + common::path_text(out) + "' is a folder: give the name of the new FIT file");
  }
  // symlink_status does not follow links, so a link at `out` counts as existing even when its
  // destination is missing.
  if (fs::exists(fs::symlink_status(out, ec))) throw common::IoError::from_errno(EEXIST, common::path_text(out));
  const fs::path database = recording_file(package_or_recording);
  FitExportSummary summary;
  // Declared outside the callback so that it outlives the recording scope. If an exception leaves
  // this function, its destructor removes the temporary files.
  std::optional<FitFileBuilder> file;
  recording::recording(
      database, std::nullopt, [&](recording::Connection& db, const recording::SessionRow& session, const std::string&) {
        summary.recording_name = recording_name_of(session, common::resolved_path(database));
        std::optional<std::int64_t> target = collector_target(session);
        if (!rider_id && !target) throw common::ValidationError("The recording names no target rider");
        summary.rider_id = rider_id ? *rider_id : *target;
        std::vector<RecordingRider> profiled = profiled_riders(db, session.integer("id"));
        auto known = std::find_if(profiled.begin(), profiled.end(),
                                  [&](const RecordingRider& r) { return r.id == summary.rider_id; });
        if (known != profiled.end()) summary.rider_name = known->name;

        const std::int64_t created = floor_div(unix_ms(session.text("started_at")), 1000);
        // Created after the rider and the start time are settled, so those failures occur before a
        // temporary file exists.
        file.emplace(out);
        RiderTrack track(file->encoder(), summary.rider_id, created);
        read_rider_states(
            db, session, summary.rider_id, [&](const RiderState& s) { track.add(s); }, share);
        track.finish(summary);
        if (summary.records == 0) {
          const std::string id = std::to_string(summary.rider_id);
          // When the recording has no target, comparing the id with the empty optional is true, so
          // the missing profile alone decides which message is given.
          if (known == profiled.end() && summary.rider_id != target) {
            throw common::ValidationError("Rider " + id + " is not in the recording");
          }
          throw common::ValidationError("Rider " + id + " has no states in the recording");
        }
      });
  // Published only after the recording was proven unchanged.
  summary.file_bytes = file->finish();
  return summary;
}

}  // namespace vantor::capture
