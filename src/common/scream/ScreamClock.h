#pragma once
// Clocks and identifiers shared by the session library's media handlers.
#include <cstdint>

namespace zorvan {

// 1/65536-second ticks since the first call in the process, plus 1, so never 0
// (wraps after about 18 hours). Thread-safe.
uint32_t ScreamClockQ16();
// The same tick count for a steady-clock time given in microseconds.
uint32_t ScreamClockQ16At(uint64_t steadyUs);
// Converts microseconds since an epoch into ticks since that epoch, plus 1.
inline uint32_t Q16FromMicros(uint64_t elapsedUs) {
  return static_cast<uint32_t>(elapsedUs * 65536 / 1000000) + 1;
}

// The steady clock in microseconds.
uint64_t SteadyMicros();

// A fresh, well-mixed, non-zero SSRC from a process-wide counter. Thread-safe.
uint32_t NextSsrc();

}  // namespace zorvan
