#pragma once
// Turning the session library's media callbacks into CompletedAccessUnits: the frame
// metadata of a video unit is read from its "ZorvanesseRTC" user-data SEI message, the
// access-unit delimiter is moved to the front, and received Opus frames are numbered by
// the packet durations elapsed since the last one.
//
// Thread contract: free functions without state; AudioNumbering is guarded by its caller.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/video/AccessUnit.h"

namespace zorvanesse::transport {

inline constexpr size_t kMaxVideoUnitBytes = 8388608;
inline constexpr size_t kMaxSeiPayloadBytes = 1024;

// Reads the frame metadata of an Annex B access unit of `codec` (1 H.264, 2 H.265). On
// success returns a unit whose head comes from the metadata and whose bytes are a copy of
// the access unit with its delimiter moved to the front; null otherwise.
std::shared_ptr<zorvan::protocol::CompletedAccessUnit> ParseFrameMetadata(
    std::span<const uint8_t> accessUnit, uint32_t codec);

// Moves the first access-unit delimiter found before the first slice to the front.
void MoveAccessUnitDelimiterToFront(std::vector<std::byte>& bytes, uint32_t codec);

// The numbering of received audio frames of one runtime.
struct AudioNumbering {
  static constexpr size_t kConfigurationBytes = 112;
  uint8_t configuration[kConfigurationBytes] = {};
  uint32_t lastTimestamp = 0;
  uint64_t frameNumber = 0;

  uint32_t StreamId() const;
  uint32_t Generation() const;
  uint8_t Channels() const;
  // Takes an AUDIO_STREAM_CONFIGURATION record of exactly 112 bytes; a new generation
  // restarts the numbering.
  void Configure(std::span<const uint8_t> record);
  // Stamps a frame of `samples` samples with `timestamp`; false when it must be dropped
  // (no configuration yet, or a timestamp not after the last one).
  bool Stamp(uint32_t timestamp, int samples, zorvan::protocol::CompletedAccessUnit& unit);
};

}  // namespace zorvanesse::transport
