/*
 * Encodes the three client input records by filling the protocol layout, stamping its header with
 * type and sequence, and serializing it into a fixed array. It also clamps wheel deltas, maps
 * pointer coordinates onto 0..65535 and reads the header of a record at the start of a byte span.
 */
#include "input/InputRecords.h"

#include <algorithm>
#include <cmath>

namespace zorvanesse::input {

using namespace zorvan::protocol;

std::int16_t SaturateWheel(std::int64_t delta) noexcept {
  // Out-of-range deltas saturate rather than wrap: 40000 becomes 32767 and -40000 becomes -32768.
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(delta, INT16_MIN, INT16_MAX));
}

std::uint16_t ScaleAbsolute(double value, double extent) noexcept {
  // Example: x 960 in a 1920-wide item gives 32767.5, which rounds to 32768.
  const double scaled = std::round(value * kAbsoluteScale / extent);  // half away from zero
  if (!(scaled > 0)) return 0;  // also NaN
  // Points at or past the far edge saturate to 0xFFFF.
  if (scaled >= kAbsoluteScale) return 0xFFFF;
  return static_cast<std::uint16_t>(scaled);
}

KeyboardRecord BuildKeyboardRecord(std::uint64_t sequence, std::uint8_t scanCode, std::uint16_t virtualKey,
                                   std::uint16_t modifiers, bool pressed, std::uint8_t extended,
                                   std::uint32_t timestampUs) noexcept {
  KeyboardInput record;
  record.header = MakeRecordHeader(MESSAGE_TYPE_KEYBOARD, sequence);
  record.scan_code = scanCode;
  record.virtual_key = virtualKey;
  record.modifiers = modifiers;
  // Any true becomes exactly 1 in the record.
  record.pressed = pressed ? 1 : 0;
  record.extended = extended;
  record.timestamp_us = timestampUs;
  KeyboardRecord bytes;
  StoreRecord(record, bytes.data());
  return bytes;
}

AbsolutePointerRecord BuildAbsolutePointerRecord(std::uint64_t sequence, std::uint32_t streamId, std::uint16_t x,
                                                 std::uint16_t y, std::int16_t wheelY, std::int16_t wheelX,
                                                 std::uint16_t buttons, std::uint16_t changed,
                                                 std::uint32_t timestampUs) noexcept {
  AbsolutePointerInput record;
  record.header = MakeRecordHeader(MESSAGE_TYPE_ABSOLUTE_POINTER, sequence);
  record.stream_id = streamId;
  record.x = x;
  record.y = y;
  record.wheel_y = wheelY;
  record.wheel_x = wheelX;
  // Bits above the five defined buttons are dropped, so buttons 0x23 is sent as 0x03.
  record.buttons = buttons & kButtonMask;
  record.changed_buttons = changed & kButtonMask;
  record.timestamp_us = timestampUs;
  AbsolutePointerRecord bytes;
  StoreRecord(record, bytes.data());
  return bytes;
}

RelativePointerRecord BuildRelativePointerRecord(std::uint64_t sequence, std::uint32_t epoch,
                                                 std::uint64_t motionCount, std::int64_t totalDx,
                                                 std::int64_t totalDy, std::int16_t wheelY, std::int16_t wheelX,
                                                 std::uint16_t buttons, std::uint16_t changed) noexcept {
  RelativePointerSync record;
  record.header = MakeRecordHeader(MESSAGE_TYPE_RELATIVE_POINTER_SYNC, sequence);
  // Copies the caller's epoch, motion count and totals unchanged; unlike the other two records,
  // this one carries no timestamp.
  record.mode_epoch = epoch;
  record.sequence = motionCount;
  record.total_dx = totalDx;
  record.total_dy = totalDy;
  record.wheel_y = wheelY;
  record.wheel_x = wheelX;
  record.buttons = buttons & kButtonMask;
  record.changed_buttons = changed & kButtonMask;
  RelativePointerRecord bytes;
  StoreRecord(record, bytes.data());
  return bytes;
}

bool PeekRecord(std::span<const std::uint8_t> bytes, std::uint16_t& type, std::size_t& length) noexcept {
  if (bytes.size() < kRecordHeaderSize) return false;
  const auto header = LoadRecord<RecordHeader>(bytes.data());
  // On a false return, type is untouched, but length may already hold the computed value.
  length = std::size_t{header.fixed_size} + header.trailing_size;
  // Requiring fixed_size of at least a header guarantees a nonzero length, so a caller that steps
  // through a batch by length always advances.
  if (header.fixed_size < kRecordHeaderSize || length > bytes.size()) return false;
  type = header.type;
  return true;
}

}  // namespace zorvanesse::input
