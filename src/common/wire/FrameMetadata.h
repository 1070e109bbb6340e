#pragma once
// Per-frame metadata that the host places in a user-data-unregistered SEI message
// of every H.264 and H.265 access unit, tagged "ZorvanesseRTC" 00 00 01. The
// transport's SEI scanner hands the bytes after the tag to DecodeFrameMetadata.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/video/AccessUnit.h"

namespace zorvan::protocol {

inline constexpr std::uint8_t kFrameMetadataTag[16] = {'Z', 'o', 'r', 'v', 'a', 'n', 'e', 's',
                                                       's', 'e', 'R', 'T', 'C', 0,   0,   1};
inline constexpr std::size_t kMaxFrameMetadataBytes = 512;

// The decoded metadata. Its members are, with the same names, widths and order, the
// head of CompletedAccessUnit, so that CopyFrameMetadata can fill that head.
struct FrameMetadata {
  std::uint8_t kind = 0;  // 1 (MediaKind::Video) after a successful decode
  std::uint8_t codec = 0;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t generation = 0;
  std::uint64_t frameNumber = 0;
  std::uint64_t pts = 0;
  std::uint64_t mediaTimeUs = 0;
  std::uint32_t hostTimeUs = 0;
  std::uint64_t metadata12 = 0;
  std::uint64_t metadata13 = 0;
  std::uint8_t encoderBackend = 0;
  std::uint8_t conversionPath = 0;
  std::uint32_t videoMetadata3 = 0;
  std::uint16_t videoMetadata4 = 0;
  std::uint8_t videoMetadata5 = 0;
  std::uint8_t videoMetadata6 = 0;
};

// Decodes the metadata message that follows the tag. `access_unit_bytes` is the
// size of the access unit that carries the SEI. `metadata` is meaningful only when
// the result is true (its head may already be written when a later check fails);
// clear it before each call. Never throws, never logs.
bool DecodeFrameMetadata(std::span<const std::uint8_t> payload, FrameMetadata& metadata,
                         std::size_t access_unit_bytes);

// Copies the decoded values into the head of an access unit (its first seventeen
// members); the repair figures, payload offset and bytes are left alone.
void CopyFrameMetadata(const FrameMetadata& metadata, CompletedAccessUnit& unit);

}  // namespace zorvan::protocol
