/*
 * Turns physical values into the bytes of FIT messages. Encoder::write converts each value through
 * its row in kFields, drops those that cannot be stored, finds or writes a definition for the
 * remaining set of fields, and sends the bytes to the sink. The same table row gives the size and
 * type announced in the definition and the width of the data, which keeps the two in step. The
 * encoder emits messages only: the file header and the closing checksum are for the caller to add,
 * with file_header, crc16 and data_size().
 */
#include "capture/fit_encoder.h"

#include <array>
#include <cmath>
#include <stdexcept>

namespace vantor::capture::fit {
namespace {

// FIT base types: the type byte of a definition, the size in bytes and the
// largest valid stored value (the type's "invalid" value is excluded; for
// the z types, 0 is the invalid value instead).
enum class BaseType : std::uint8_t { kEnum = 0x00, kUInt8 = 0x02, kUInt16 = 0x84, kUInt32 = 0x86, kUInt32z = 0x8C };

// Both bounds are inclusive and apply to the stored integer, after offset and scale.
struct TypeInfo {
  std::uint8_t size;
  std::uint32_t min_valid;
  std::uint32_t max_valid;
};

constexpr TypeInfo info(BaseType type) {
  switch (type) {
    case BaseType::kEnum:
    case BaseType::kUInt8: return {1, 0, 0xFE};
    case BaseType::kUInt16: return {2, 0, 0xFFFE};
    case BaseType::kUInt32: return {4, 0, 0xFFFFFFFE};
    case BaseType::kUInt32z: return {4, 1, 0xFFFFFFFF};
  }
  // Reached only for a value outside the enum; the range it returns admits nothing but 0.
  return {1, 0, 0};
}

// The offset is in physical units and is added before scaling: an altitude of 100 m is stored as
// (100 + 500) * 5 = 3000.
struct FieldEntry {
  Field field;
  Message message;
  std::uint8_t number;
  BaseType type;
  double scale;
  double offset;
};

// The one table of what the encoder writes: message, field number, base type,
// scale and offset, as the FIT profile defines them. Times are seconds (FIT
// date_time counts from the FIT epoch), distances metres, speeds m/s,
// power watts, cadence rpm, heart rate bpm, altitude metres.
constexpr FieldEntry kFields[] = {
    {Field::kFileIdType, Message::kFileId, 0, BaseType::kEnum, 1, 0},
    {Field::kFileIdManufacturer, Message::kFileId, 1, BaseType::kUInt16, 1, 0},
    {Field::kFileIdProduct, Message::kFileId, 2, BaseType::kUInt16, 1, 0},
    {Field::kFileIdSerialNumber, Message::kFileId, 3, BaseType::kUInt32z, 1, 0},
    {Field::kFileIdTimeCreated, Message::kFileId, 4, BaseType::kUInt32, 1, 0},

    {Field::kEventTimestamp, Message::kEvent, 253, BaseType::kUInt32, 1, 0},
    {Field::kEventEvent, Message::kEvent, 0, BaseType::kEnum, 1, 0},
    {Field::kEventEventType, Message::kEvent, 1, BaseType::kEnum, 1, 0},
    {Field::kEventGroup, Message::kEvent, 4, BaseType::kUInt8, 1, 0},

    {Field::kRecordTimestamp, Message::kRecord, 253, BaseType::kUInt32, 1, 0},
    {Field::kRecordDistance, Message::kRecord, 5, BaseType::kUInt32, 100, 0},
    {Field::kRecordSpeed, Message::kRecord, 6, BaseType::kUInt16, 1000, 0},
    {Field::kRecordPower, Message::kRecord, 7, BaseType::kUInt16, 1, 0},
    {Field::kRecordCadence, Message::kRecord, 4, BaseType::kUInt8, 1, 0},
    {Field::kRecordHeartRate, Message::kRecord, 3, BaseType::kUInt8, 1, 0},
    {Field::kRecordAltitude, Message::kRecord, 2, BaseType::kUInt16, 5, 500},

    {Field::kLapMessageIndex, Message::kLap, 254, BaseType::kUInt16, 1, 0},
    {Field::kLapTimestamp, Message::kLap, 253, BaseType::kUInt32, 1, 0},
    {Field::kLapEvent, Message::kLap, 0, BaseType::kEnum, 1, 0},
    {Field::kLapEventType, Message::kLap, 1, BaseType::kEnum, 1, 0},
    {Field::kLapStartTime, Message::kLap, 2, BaseType::kUInt32, 1, 0},
    {Field::kLapTotalElapsedTime, Message::kLap, 7, BaseType::kUInt32, 1000, 0},
    {Field::kLapTotalTimerTime, Message::kLap, 8, BaseType::kUInt32, 1000, 0},
    {Field::kLapTotalDistance, Message::kLap, 9, BaseType::kUInt32, 100, 0},
    {Field::kLapAvgSpeed, Message::kLap, 13, BaseType::kUInt16, 1000, 0},
    {Field::kLapMaxSpeed, Message::kLap, 14, BaseType::kUInt16, 1000, 0},
    {Field::kLapAvgHeartRate, Message::kLap, 15, BaseType::kUInt8, 1, 0},
    {Field::kLapMaxHeartRate, Message::kLap, 16, BaseType::kUInt8, 1, 0},
    {Field::kLapAvgCadence, Message::kLap, 17, BaseType::kUInt8, 1, 0},
    {Field::kLapMaxCadence, Message::kLap, 18, BaseType::kUInt8, 1, 0},
    {Field::kLapAvgPower, Message::kLap, 19, BaseType::kUInt16, 1, 0},
    {Field::kLapMaxPower, Message::kLap, 20, BaseType::kUInt16, 1, 0},
    {Field::kLapTrigger, Message::kLap, 24, BaseType::kEnum, 1, 0},
    {Field::kLapSport, Message::kLap, 25, BaseType::kEnum, 1, 0},
    {Field::kLapSubSport, Message::kLap, 39, BaseType::kEnum, 1, 0},

    {Field::kSessionMessageIndex, Message::kSession, 254, BaseType::kUInt16, 1, 0},
    {Field::kSessionTimestamp, Message::kSession, 253, BaseType::kUInt32, 1, 0},
    {Field::kSessionEvent, Message::kSession, 0, BaseType::kEnum, 1, 0},
    {Field::kSessionEventType, Message::kSession, 1, BaseType::kEnum, 1, 0},
    {Field::kSessionStartTime, Message::kSession, 2, BaseType::kUInt32, 1, 0},
    {Field::kSessionSport, Message::kSession, 5, BaseType::kEnum, 1, 0},
    {Field::kSessionSubSport, Message::kSession, 6, BaseType::kEnum, 1, 0},
    {Field::kSessionTotalElapsedTime, Message::kSession, 7, BaseType::kUInt32, 1000, 0},
    {Field::kSessionTotalTimerTime, Message::kSession, 8, BaseType::kUInt32, 1000, 0},
    {Field::kSessionTotalDistance, Message::kSession, 9, BaseType::kUInt32, 100, 0},
    {Field::kSessionAvgSpeed, Message::kSession, 14, BaseType::kUInt16, 1000, 0},
    {Field::kSessionMaxSpeed, Message::kSession, 15, BaseType::kUInt16, 1000, 0},
    {Field::kSessionAvgHeartRate, Message::kSession, 16, BaseType::kUInt8, 1, 0},
    {Field::kSessionMaxHeartRate, Message::kSession, 17, BaseType::kUInt8, 1, 0},
    {Field::kSessionAvgCadence, Message::kSession, 18, BaseType::kUInt8, 1, 0},
    {Field::kSessionMaxCadence, Message::kSession, 19, BaseType::kUInt8, 1, 0},
    {Field::kSessionAvgPower, Message::kSession, 20, BaseType::kUInt16, 1, 0},
    {Field::kSessionMaxPower, Message::kSession, 21, BaseType::kUInt16, 1, 0},
    {Field::kSessionFirstLapIndex, Message::kSession, 25, BaseType::kUInt16, 1, 0},
    {Field::kSessionNumLaps, Message::kSession, 26, BaseType::kUInt16, 1, 0},
    {Field::kSessionTrigger, Message::kSession, 28, BaseType::kEnum, 1, 0},

    {Field::kActivityTimestamp, Message::kActivity, 253, BaseType::kUInt32, 1, 0},
    {Field::kActivityTotalTimerTime, Message::kActivity, 0, BaseType::kUInt32, 1000, 0},
    {Field::kActivityNumSessions, Message::kActivity, 1, BaseType::kUInt16, 1, 0},
    {Field::kActivityType, Message::kActivity, 2, BaseType::kEnum, 1, 0},
    {Field::kActivityEvent, Message::kActivity, 3, BaseType::kEnum, 1, 0},
    {Field::kActivityEventType, Message::kActivity, 4, BaseType::kEnum, 1, 0},
};

// field_entry uses the enum value as an index into kFields, so a row out of place would give a
// field another one's number, type and scale. This check makes that a compile error.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (static_cast<std::size_t>(kFields[i].field) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order(), "kFields rows must follow the order of Field");
// The order check alone would accept a table that stops early. This one names the last enumerator,
// so a field added after kActivityEventType has to be named here instead.
static_assert(std::size(kFields) == static_cast<std::size_t>(Field::kActivityEventType) + 1,
              "every Field has a row in kFields");

// The index is not range-checked: `field` must be a declared enumerator.
const FieldEntry& field_entry(Field field) noexcept { return kFields[static_cast<std::size_t>(field)]; }

// Entry i is the checksum of the single byte i, worked out by eight shift steps, low bit first.
// Entry 1, for example, goes from 0x0001 through 0xA001 and 0xF001 to 0xC0C1.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

// Appends the low `size` bytes of the value, lowest first: 2100 (0x0834) with size 2 becomes 0x34,
// 0x08. Higher bytes are dropped without notice, so the value must already fit.
void put_le(std::vector<unsigned char>& out, std::uint32_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

Message message_of(Field field) noexcept { return field_entry(field).message; }
std::uint8_t field_number(Field field) noexcept { return field_entry(field).number; }

// For example, a speed of 10.5 m/s is stored as 10500, while 65.535 m/s gives 65535, one above the
// largest valid value, and is refused. Rounding comes before the range check, so a power of -0.4 W
// becomes 0 and passes, but -1 W does not.
std::optional<std::uint32_t> stored_value(Field field, double physical) noexcept {
  const FieldEntry& s = field_entry(field);
  if (!std::isfinite(physical)) return std::nullopt;
  const double stored = std::round((physical + s.offset) * s.scale);
  const TypeInfo t = info(s.type);
  // The check is made on doubles because converting one that is out of range to an unsigned
  // integer is undefined. A double holds every 32-bit bound exactly.
  if (!(stored >= static_cast<double>(t.min_valid) && stored <= static_cast<double>(t.max_valid))) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(stored);
}

// Each step handles a whole byte through the table. Passing the result of one call into the next
// gives the same checksum as one call over the joined bytes, so a file can be summed in pieces.
std::uint16_t crc16(std::uint16_t crc, const void* bytes, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFF]);
  }
  return crc;
}

std::vector<unsigned char> file_header(std::uint32_t data_size) {
  std::vector<unsigned char> h;
  h.reserve(14);
  h.push_back(14);    // header size
  h.push_back(0x20);  // protocol version 2.0
  put_le(h, 2100, 2); // profile version 21.00
  put_le(h, data_size, 4);
  h.push_back('.');
  h.push_back('F');
  h.push_back('I');
  h.push_back('T');
  // The checksum argument is computed before put_le appends anything, so it covers the first 12
  // bytes and then fills the last two.
  put_le(h, crc16(0, h.data(), h.size()), 2);
  return h;
}

// The count grows only after the sink has returned, so a write that throws is not counted.
void Encoder::put(const unsigned char* bytes, std::size_t size) {
  sink_.write(bytes, size);
  data_size_ += size;
}

// The three scratch vectors are members so that their capacity is reused between messages. A wrong
// field throws in the first loop, before any definition slot changes or any byte goes out.
void Encoder::write(Message message, const std::vector<FieldValue>& fields) {
  present_.clear();
  values_.clear();
  for (const FieldValue& f : fields) {
    // This comes before the test for a value, so a foreign field is rejected even when it is
    // empty.
    if (message_of(f.field) != message) throw std::invalid_argument("FIT field written into another message");
    if (!f.value) continue;
    std::optional<std::uint32_t> stored = stored_value(f.field, *f.value);
    if (!stored) continue;
    // present_ and values_ grow together: index i in both belongs to the same field.
    present_.push_back(f.field);
    values_.push_back(*stored);
  }

  int local = -1;
  for (int i = 0; i < 16; ++i) {
    // The comparison covers the order of the fields too, so the same set in another order needs
    // its own definition. Records with and without a heart rate likewise occupy two slots.
    if (local_[i].used && local_[i].message == message && local_[i].fields == present_) {
      local = i;
      break;
    }
  }
  buffer_.clear();
  if (local < 0) {
    // Slots are taken in turn, so the 17th new definition replaces the one in slot 0. A later
    // message with the replaced layout finds no match and is defined again.
    local = next_local_;
    next_local_ = (next_local_ + 1) % 16;
    local_[local] = Definition{message, present_, true};
    // Definition message: header (bit 6 set), reserved, architecture (0 =
    // little-endian), global message number, field count, then per field
    // its number, size and base type.
    buffer_.push_back(static_cast<unsigned char>(0x40 | local));
    buffer_.push_back(0);
    buffer_.push_back(0);
    put_le(buffer_, static_cast<std::uint16_t>(message), 2);
    // With no field present the count is 0, and the message is still written, as a bare header
    // byte.
    buffer_.push_back(static_cast<unsigned char>(present_.size()));
    for (Field f : present_) {
      const FieldEntry& s = field_entry(f);
      // Record speed, for example, gives the three bytes 0x06, 0x02, 0x84.
      buffer_.push_back(s.number);
      buffer_.push_back(info(s.type).size);
      buffer_.push_back(static_cast<unsigned char>(s.type));
    }
  }
  // The data message header is the bare slot number; bit 6 stays clear, which tells it from a
  // definition.
  buffer_.push_back(static_cast<unsigned char>(local));
  for (std::size_t i = 0; i < present_.size(); ++i) put_le(buffer_, values_[i], info(field_entry(present_[i]).type).size);
  // A new definition and its data message go to the sink in a single write, definition first, as a
  // reader needs the layout before the values.
  put(buffer_.data(), buffer_.size());
}

}  // namespace vantor::capture::fit
