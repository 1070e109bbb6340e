#include "common/scream/ScreamClock.h"

#include <atomic>
#include <chrono>

namespace zorvan {
namespace {

uint64_t Epoch() {
  static const uint64_t epoch = SteadyMicros();  // set once, thread-safe
  return epoch;
}

// The draw counter's value when the process starts; every draw advances it by the golden
// ratio step and mixes the new value.
constexpr uint32_t kSsrcCounterStart = 0x7F4A7C15u;
constexpr uint32_t kSsrcCounterStep = 0x9E3779B9u;

std::atomic<uint32_t> g_ssrcCounter{kSsrcCounterStart};

uint32_t LowBias32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

}  // namespace

uint64_t SteadyMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint32_t ScreamClockQ16At(uint64_t steadyUs) {
  const uint64_t epoch = Epoch();
  return Q16FromMicros(steadyUs > epoch ? steadyUs - epoch : 0);
}

uint32_t ScreamClockQ16() {
  return ScreamClockQ16At(SteadyMicros());
}

uint32_t NextSsrc() {
  const uint32_t draw =
      g_ssrcCounter.fetch_add(kSsrcCounterStep, std::memory_order_relaxed) + kSsrcCounterStep;
  const uint32_t ssrc = LowBias32(draw);
  return ssrc != 0 ? ssrc : 1;
}

}  // namespace zorvan
