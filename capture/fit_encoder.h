// A small encoder of FIT files (the binary activity format of cycling
// computers), written from the published FIT protocol: the 14-byte file
// header with its own CRC, definition and data messages with normal headers,
// little-endian base types, and the CRC-16 of the whole file at its end.
//
// It writes only the messages and fields of one table (kFields in the .cpp):
// file id, event, record, lap, session and activity, each field with its
// number, base type, scale and offset. Values are given in the physical units
// of that table (seconds, metres, m/s, watts …) and scaled here; a value that
// is not finite or does not fit the field's base type is left out of the
// message rather than written wrong (a missing field reads as "no data").
//
// Not thread-safe; one encoder belongs to one writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantor::capture::fit {

// Seconds between the POSIX epoch and the FIT epoch (1989-12-31T00:00:00Z).
inline constexpr std::int64_t kFitEpochOffsetSeconds = 631065600;

// Global message numbers of the FIT profile that this encoder writes.
enum class Message : std::uint16_t {
  kFileId = 0,
  kSession = 18,
  kLap = 19,
  kRecord = 20,
  kEvent = 21,
  kActivity = 34,
};

// Every field the encoder can write; each names one row of the field table.
enum class Field : std::uint8_t {
  kFileIdType,
  kFileIdManufacturer,
  kFileIdProduct,
  kFileIdSerialNumber,
  kFileIdTimeCreated,

  kEventTimestamp,
  kEventEvent,
  kEventEventType,
  kEventGroup,

  kRecordTimestamp,
  kRecordDistance,
  kRecordSpeed,
  kRecordPower,
  kRecordCadence,
  kRecordHeartRate,
  kRecordAltitude,

  kLapMessageIndex,
  kLapTimestamp,
  kLapEvent,
  kLapEventType,
  kLapStartTime,
  kLapTotalElapsedTime,
  kLapTotalTimerTime,
  kLapTotalDistance,
  kLapAvgSpeed,
  kLapMaxSpeed,
  kLapAvgHeartRate,
  kLapMaxHeartRate,
  kLapAvgCadence,
  kLapMaxCadence,
  kLapAvgPower,
  kLapMaxPower,
  kLapTrigger,
  kLapSport,
  kLapSubSport,

  kSessionMessageIndex,
  kSessionTimestamp,
  kSessionEvent,
  kSessionEventType,
  kSessionStartTime,
  kSessionSport,
  kSessionSubSport,
  kSessionTotalElapsedTime,
  kSessionTotalTimerTime,
  kSessionTotalDistance,
  kSessionAvgSpeed,
  kSessionMaxSpeed,
  kSessionAvgHeartRate,
  kSessionMaxHeartRate,
  kSessionAvgCadence,
  kSessionMaxCadence,
  kSessionAvgPower,
  kSessionMaxPower,
  kSessionFirstLapIndex,
  kSessionNumLaps,
  kSessionTrigger,

  kActivityTimestamp,
  kActivityTotalTimerTime,
  kActivityNumSessions,
  kActivityType,
  kActivityEvent,
  kActivityEventType,
};

// Values of FIT enum types used by the writer.
namespace value {
inline constexpr double kFileActivity = 4;
inline constexpr double kManufacturerDevelopment = 255;
inline constexpr double kEventTimer = 0;
inline constexpr double kEventSession = 8;
inline constexpr double kEventLap = 9;
inline constexpr double kEventActivity = 26;
inline constexpr double kEventTypeStart = 0;
inline constexpr double kEventTypeStop = 1;
inline constexpr double kEventTypeStopAll = 4;
inline constexpr double kSportCycling = 2;
inline constexpr double kSubSportVirtualActivity = 58;
inline constexpr double kLapTriggerSessionEnd = 7;
inline constexpr double kSessionTriggerActivityEnd = 0;
inline constexpr double kActivityManual = 0;
}  // namespace value

// The message a field belongs to, and its field number in the profile.
Message message_of(Field field) noexcept;
std::uint8_t field_number(Field field) noexcept;

// The stored (scaled, offset) integer of `physical` for `field`:
// round((physical + offset) * scale). nullopt when `physical` is not finite
// or the result lies outside the base type's valid values (the all-ones
// "invalid" value of each type is never produced).
std::optional<std::uint32_t> stored_value(Field field, double physical) noexcept;

// CRC-16 of the FIT protocol (polynomial 0xA001 reflected, initial value 0)
// continued over `bytes` from `crc`.
std::uint16_t crc16(std::uint16_t crc, const void* bytes, std::size_t size) noexcept;

// The 14-byte file header for `data_size` bytes of messages, its CRC included.
std::vector<unsigned char> file_header(std::uint32_t data_size);

// Where the encoder puts its bytes. write() throws on failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const unsigned char* bytes, std::size_t size) = 0;
};

// One field of a message being written: the field and its physical value.
struct FieldValue {
  Field field;
  std::optional<double> value;  // nullopt: the message goes without it
};

// Turns messages into definition and data messages. A definition is written
// whenever a message's set of present fields has not been defined on a local
// message type yet (16 local types, reused in turn).
class Encoder {
 public:
  explicit Encoder(ByteSink& sink) : sink_(sink) {}

  // Writes one data message of `message` with the present fields of
  // `fields`, in their order (preceded by its definition when needed). Every
  // field must belong to `message` (else std::invalid_argument). Throws what
  // the sink throws.
  void write(Message message, const std::vector<FieldValue>& fields);

  // Bytes of messages written so far (what the header's data size counts).
  std::uint64_t data_size() const noexcept { return data_size_; }

 private:
  struct Definition {
    Message message = Message::kFileId;
    std::vector<Field> fields;
    bool used = false;
  };
  void put(const unsigned char* bytes, std::size_t size);

  ByteSink& sink_;
  Definition local_[16];
  int next_local_ = 0;
  std::uint64_t data_size_ = 0;
  std::vector<Field> present_;
  std::vector<std::uint32_t> values_;
  std::vector<unsigned char> buffer_;
};

}  // namespace vantor::capture::fit
