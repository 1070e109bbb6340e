#pragma once
// Builders and readers of the three client input records (KEYBOARD 0x202, 36 bytes;
// ABSOLUTE_POINTER 0x201, 44 bytes; RELATIVE_POINTER_SYNC 0x200, 64 bytes), each written
// into a fixed byte array without allocating. Pure functions; any thread.
#include <array>
#include <cstdint>
#include <span>

#include "common/records/RecordLayouts.h"

namespace zorvanesse::input {

inline constexpr std::size_t kKeyboardRecordSize = sizeof(zorvan::protocol::KeyboardInput);
inline constexpr std::size_t kAbsolutePointerRecordSize = sizeof(zorvan::protocol::AbsolutePointerInput);
inline constexpr std::size_t kRelativePointerRecordSize = sizeof(zorvan::protocol::RelativePointerSync);
inline constexpr std::size_t kMaxPointerRecordSize = kRelativePointerRecordSize;
static_assert(kKeyboardRecordSize == 36 && kAbsolutePointerRecordSize == 44 && kRelativePointerRecordSize == 64);

inline constexpr std::uint16_t kButtonMask = 0x1F;  // left 1, right 2, middle 4, back 8, forward 16
inline constexpr double kAbsoluteScale = 65535.0;

using KeyboardRecord = std::array<std::uint8_t, kKeyboardRecordSize>;
using AbsolutePointerRecord = std::array<std::uint8_t, kAbsolutePointerRecordSize>;
using RelativePointerRecord = std::array<std::uint8_t, kRelativePointerRecordSize>;

// Key id of the keys-down set: extended << 16 | scan code.
constexpr std::uint32_t KeyId(std::uint8_t scanCode, std::uint8_t extended) {
  return (std::uint32_t{extended} << 16) | scanCode;
}

std::int16_t SaturateWheel(std::int64_t delta) noexcept;
// x * 65535 / extent, rounded half away from zero and clamped to 0..65535.
std::uint16_t ScaleAbsolute(double value, double extent) noexcept;

KeyboardRecord BuildKeyboardRecord(std::uint64_t sequence, std::uint8_t scanCode, std::uint16_t virtualKey,
                                   std::uint16_t modifiers, bool pressed, std::uint8_t extended,
                                   std::uint32_t timestampUs) noexcept;

AbsolutePointerRecord BuildAbsolutePointerRecord(std::uint64_t sequence, std::uint32_t streamId, std::uint16_t x,
                                                 std::uint16_t y, std::int16_t wheelY, std::int16_t wheelX,
                                                 std::uint16_t buttons, std::uint16_t changed,
                                                 std::uint32_t timestampUs) noexcept;

RelativePointerRecord BuildRelativePointerRecord(std::uint64_t sequence, std::uint32_t epoch,
                                                 std::uint64_t motionCount, std::int64_t totalDx,
                                                 std::int64_t totalDy, std::int16_t wheelY, std::int16_t wheelX,
                                                 std::uint16_t buttons, std::uint16_t changed) noexcept;

// Record type and length (fixed + trailing size) of the record at the start of `bytes`;
// false when fewer than 24 bytes remain or the length is under 24 or beyond `bytes`.
bool PeekRecord(std::span<const std::uint8_t> bytes, std::uint16_t& type, std::size_t& length) noexcept;

}  // namespace zorvanesse::input
