#pragma once
// The access unit and the push result: the two plain value types that leave the native
// depacketizer and travel through the client. Other producers (the transport's H.264/H.265
// and audio paths, remote-window pixel frames) fill the same members from their own sources
// and reuse PushResult for their own reordering.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zorvan::protocol {

// Kind of media a unit or packet carries.
enum class MediaKind : uint8_t {
  Video = 1,
  Audio = 2,
};

// Bits of CompletedAccessUnit::flags. Only the bits of kCarriedMask survive reassembly;
// 0x20, 0x40 and 0x80 are carried without meaning here.
struct AccessUnitFlags {
  static constexpr uint16_t Key = 0x10;        // key unit
  static constexpr uint16_t Recovery = 0x100;  // restarts the reference chain after an
                                               // invalidation of reference frames
  static constexpr uint16_t KeyOrRecovery = Key | Recovery;
  static constexpr uint16_t kCarriedMask = 0x1F0;
};

// Why units were given up.
enum class AssemblyLossReason : uint8_t {
  None = 0,
  Expired = 1,          // incomplete beyond its hold time
  SequenceGap = 2,      // frame numbers that never arrived within the hold time
  SupersededByKey = 3,  // an older unit discarded when a key or recovery unit completed
  WindowOverflow = 4,   // the oldest unit, with too many units under reassembly
};
inline constexpr size_t kAssemblyLossReasonCount = 5;

// Text of a loss reason as diagnostics print it.
constexpr const char* AssemblyLossReasonName(AssemblyLossReason reason) {
  switch (reason) {
    case AssemblyLossReason::None:
      return "none";
    case AssemblyLossReason::Expired:
      return "expired";
    case AssemblyLossReason::SequenceGap:
      return "sequence-gap";
    case AssemblyLossReason::SupersededByKey:
      return "superseded-by-key";
    case AssemblyLossReason::WindowOverflow:
      return "window-overflow";
  }
  return "none";
}

// What one push (or one expiry tick) did.
enum class PushResultKind : uint8_t {
  Accepted = 0,       // the shard was stored; nothing released or lost
  Duplicate = 1,      // the shard was already present
  Invalid = 2,        // packet, unit or call refused (also: no depacketizer, stream table full)
  Stale = 3,          // older generation, or a unit at or before the last one released
  Delivered = 4,      // one or more units were taken out in order
  Lost = 5,           // units were given up; `loss` describes them
  NewGeneration = 6,  // the packet started a new generation of its stream
  Overflow = 7,       // the release queue was full, or memory ran out
};

// Shard counts of one unit over its present blocks.
struct ShardTally {
  uint16_t dataShards = 0;
  uint16_t dataShardsReceived = 0;
  uint16_t parityShards = 0;
  uint16_t parityShardsReceived = 0;
  uint8_t blocksRepaired = 0;
};

// One reassembled access unit with its description, timing, repair figures and bytes.
struct CompletedAccessUnit {
  MediaKind kind = MediaKind::Video;
  uint8_t codec = 0;   // video: 1 H.264, 2 H.265, 3 AV1; audio: 16 to 19 (16 Opus)
  uint16_t flags = 0;  // AccessUnitFlags, masked with AccessUnitFlags::kCarriedMask
  uint32_t streamId = 0;
  uint32_t generation = 0;
  uint64_t frameNumber = 0;
  uint64_t pts = 0;
  uint64_t mediaTimeUs = 0;
  uint32_t hostTimeUs = 0;
  uint64_t metadata12 = 0;
  uint64_t metadata13 = 0;
  uint8_t encoderBackend = 0;
  uint8_t conversionPath = 0;
  uint32_t videoMetadata3 = 0;
  uint16_t videoMetadata4 = 0;
  uint8_t videoMetadata5 = 0;
  uint8_t videoMetadata6 = 0;
  // Repair figures.
  bool fecRepaired = false;  // at least one block was rebuilt with parity
  uint16_t dataShards = 0;
  uint16_t dataShardsReceived = 0;
  uint16_t parityShards = 0;
  uint16_t parityShardsReceived = 0;
  uint8_t blocksRepaired = 0;
  uint32_t payloadOffset = 0;    // the payload starts here within `bytes`
  std::vector<std::byte> bytes;  // the whole unit: unit header and payload

  bool IsKey() const { return (flags & AccessUnitFlags::Key) != 0; }
  bool IsKeyOrRecovery() const { return (flags & AccessUnitFlags::KeyOrRecovery) != 0; }
};

struct PushResult;

// Summary of the units given up in one call.
struct AssemblyLossSummary {
  // Kind Lost: the lowest frame number among the units given up; any other answer to a
  // packet: the packet's frame number.
  uint64_t unit = 0;
  AssemblyLossReason reason = AssemblyLossReason::None;  // of `unit`
  // Shard counts of `unit` (0 for units that never arrived).
  uint16_t dataShards = 0;
  uint16_t dataShardsReceived = 0;
  uint16_t parityShards = 0;
  uint16_t parityShardsReceived = 0;
  uint8_t blocksRepaired = 0;
  uint16_t unitsLost = 0;        // saturates at 65535
  uint32_t unitsIncomplete = 0;  // of these, the units that lacked data; saturates
  std::array<uint64_t, kAssemblyLossReasonCount> lostByReason{};  // entry 0 stays 0

  void Reset() { *this = AssemblyLossSummary{}; }

  // Records `count` units given up for `lossReason`, the lowest of them numbered `unitNumber`
  // with the shard counts `tally`. `completed` tells whether a superseded unit was whole.
  void Add(uint64_t unitNumber, AssemblyLossReason lossReason, const ShardTally& tally,
           uint64_t count, bool completed) {
    const auto index = static_cast<size_t>(lossReason);
    // Frame numbers are 64-bit, so a gap may count nearly 2^64 units: every sum saturates.
    if (index < lostByReason.size()) {
      const uint64_t room = std::numeric_limits<uint64_t>::max() - lostByReason[index];
      lostByReason[index] += std::min(count, room);
    }
    constexpr uint64_t kLostCap = std::numeric_limits<uint16_t>::max();
    unitsLost = static_cast<uint16_t>(std::min(count, kLostCap - unitsLost) + unitsLost);
    const bool lackedData = lossReason == AssemblyLossReason::Expired ||
                            lossReason == AssemblyLossReason::SequenceGap ||
                            (lossReason == AssemblyLossReason::SupersededByKey && !completed &&
                             tally.dataShardsReceived < tally.dataShards);
    if (lackedData) {
      constexpr uint64_t kIncompleteCap = std::numeric_limits<uint32_t>::max();
      const uint64_t sum = uint64_t{unitsIncomplete} + std::min(count, kIncompleteCap);
      unitsIncomplete = static_cast<uint32_t>(std::min(sum, kIncompleteCap));
    }
    if (reason == AssemblyLossReason::None || unitNumber < unit) {
      unit = unitNumber;
      reason = lossReason;
      dataShards = tally.dataShards;
      dataShardsReceived = tally.dataShardsReceived;
      parityShards = tally.parityShards;
      parityShardsReceived = tally.parityShardsReceived;
      blocksRepaired = tally.blocksRepaired;
    }
  }

  // Copies the summary into result.loss (replacing the frame number it held).
  inline void CopyTo(PushResult& result) const;
};

// The answer to one packet or one expiry tick.
struct PushResult {
  PushResultKind kind = PushResultKind::Accepted;
  bool keyFrameNeeded = false;  // the stream needs a key or recovery unit
  uint32_t streamId = 0;
  uint32_t generation = 0;
  AssemblyLossSummary loss;
};

inline void AssemblyLossSummary::CopyTo(PushResult& result) const {
  result.loss = *this;
}

}  // namespace zorvan::protocol
