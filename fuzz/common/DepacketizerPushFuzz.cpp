// A sequence of packets and clock ticks for one native depacketizer. Input layout:
//   byte 0: options (bit 0: application key-frame recovery; bit 1: no unit callback, so the
//           release queue is used; bit 2: small tables: 4 streams, 4 units per stream)
//   then items: a tag byte below 0x80 followed by a 16-bit little-endian length and that
//   many packet bytes (cut short at the end of the input), or a tag of 0x80 and above that
//   advances the clock by (tag - 0x80) milliseconds and runs the expiry until it is idle.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>

#include "common/video/NativeVideoDepacketizer.h"

using namespace zorvan::protocol;

namespace {

constexpr size_t kBudget = size_t{16} << 20;

struct Run {
  int64_t now = 1'000'000'000;
  // Last released (generation, frame number) per (kind, stream id).
  std::map<std::pair<int, uint32_t>, std::pair<uint32_t, uint64_t>> released;
};

void Check(Run& run, const CompletedAccessUnit* unit) {
  if (unit->bytes.size() < 64 || unit->payloadOffset < 64 ||
      unit->payloadOffset >= unit->bytes.size()) {
    __builtin_trap();
  }
  const std::pair<uint32_t, uint64_t> position{unit->generation, unit->frameNumber};
  auto [it, inserted] =
      run.released.try_emplace({static_cast<int>(unit->kind), unit->streamId}, position);
  if (!inserted) {
    if (!(it->second < position)) __builtin_trap();  // units leave in order
    it->second = position;
  }
}

void CheckResult(const PushResult& result) {
  if (static_cast<uint8_t>(result.kind) > static_cast<uint8_t>(PushResultKind::Overflow)) {
    __builtin_trap();
  }
  if (result.loss.lostByReason[0] != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  DepacketizerConfig config;
  if (options & 4) {
    config.maxStreams = 4;
    config.maxFramesPerStream = 4;
    config.releaseQueueCapacity = 2;
  }
  Run run;
  NativeVideoDepacketizer* dp = NativeVideoDepacketizer::Create(
      config, [&run] { return run.now; }, kBudget);
  if (dp == nullptr) return 0;

  DepacketizerCallbacks callbacks;
  callbacks.userData = &run;
  if (!(options & 2)) {
    callbacks.onUnit = [](void* user, CompletedAccessUnit* unit) {
      Check(*static_cast<Run*>(user), unit);
    };
  }
  callbacks.onMissingReference = [](void* user, CompletedAccessUnit* unit) {
    Check(*static_cast<Run*>(user), unit);
  };
  callbacks.appKeyframeRecovery = options & 1;

  size_t at = 1;
  while (at < size) {
    const uint8_t tag = data[at++];
    if (tag >= 0x80) {
      run.now += int64_t{tag - 0x80} * 1'000'000;
      for (int i = 0; i < 64; ++i) {
        const auto result = NativeVideoDepacketizer::Expire(dp, callbacks);
        if (!result) break;
        CheckResult(*result);
      }
      NativeVideoDepacketizer::NextDeadline(dp);
      continue;
    }
    if (size - at < 2) break;
    size_t length = data[at] | size_t{data[at + 1]} << 8;
    at += 2;
    if (length > size - at) length = size - at;
    const std::span<const std::byte> record(reinterpret_cast<const std::byte*>(data + at), length);
    at += length;
    CheckResult(NativeVideoDepacketizer::Push(dp, record, callbacks));
    if (NativeVideoDepacketizer::BufferedBytes(dp) > kBudget) __builtin_trap();
  }
  NativeVideoDepacketizer::Destroy(dp);
  return 0;
}
