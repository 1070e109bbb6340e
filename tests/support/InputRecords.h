#pragma once
// Builders of the client's input records (absolute pointer, relative pointer sync,
// keyboard) as raw little-endian bytes, for tests, benchmarks and the local test host.
#include <cstdint>
#include <cstring>
#include <vector>

namespace zorvan::testing {

inline void PutLe(std::vector<uint8_t>& r, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) r[offset + i] = uint8_t(value >> (8 * i));
}

inline std::vector<uint8_t> RecordHeader(uint16_t type, uint16_t fixedSize, uint16_t flags,
                                         uint32_t trailing, uint64_t sequence) {
  std::vector<uint8_t> r(size_t(fixedSize) + trailing, 0);
  std::memcpy(r.data(), "VNTR", 4);
  PutLe(r, 4, 1, 2);
  PutLe(r, 6, type, 2);
  PutLe(r, 8, fixedSize, 2);
  PutLe(r, 10, flags, 2);
  PutLe(r, 12, trailing, 4);
  PutLe(r, 16, sequence, 8);
  return r;
}

// MESSAGE_TYPE_ABSOLUTE_POINTER (0x201, fixed 44); `timestamps` adds the 16-byte trailer.
inline std::vector<uint8_t> AbsolutePointer(uint32_t stream, uint64_t sequence, uint16_t x,
                                            uint16_t buttons = 0, uint16_t changed = 0,
                                            int16_t wheelY = 0, bool timestamps = false) {
  auto r = RecordHeader(0x201, 44, timestamps ? 0x0A : 0x02, timestamps ? 16 : 0, sequence);
  PutLe(r, 24, stream, 4);
  PutLe(r, 28, x, 2);
  PutLe(r, 30, x, 2);
  PutLe(r, 32, uint16_t(wheelY), 2);
  PutLe(r, 36, buttons, 2);
  PutLe(r, 38, changed, 2);
  return r;
}

// MESSAGE_TYPE_RELATIVE_POINTER_SYNC (0x200, fixed 64) with the motion count `motion`.
inline std::vector<uint8_t> RelativePointerSync(uint32_t stream, uint64_t motion,
                                                int64_t dx = 0, int64_t dy = 0) {
  auto r = RecordHeader(0x200, 64, 0x02, 0, motion);
  PutLe(r, 24, stream, 4);
  PutLe(r, 32, motion, 8);
  PutLe(r, 40, uint64_t(dx), 8);
  PutLe(r, 48, uint64_t(dy), 8);
  return r;
}

// MESSAGE_TYPE_KEYBOARD (0x202, fixed 36).
inline std::vector<uint8_t> Keyboard(uint16_t scanCode, bool pressed, uint64_t sequence) {
  auto r = RecordHeader(0x202, 36, 0x02, 0, sequence);
  PutLe(r, 24, scanCode, 2);
  r[30] = pressed ? 1 : 0;
  return r;
}

}  // namespace zorvan::testing
