#pragma once
// Sending side of the native media track, for tests, fuzz seeds, benchmarks and the local
// test host: builds "MVAU" access units, cuts them into blocks of data shards, adds
// Reed-Solomon parity shards and writes the packet records a host sends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/video/AccessUnit.h"
#include "common/video/NativeVideoPayload.h"

namespace zorvan {
struct ReedSolomonCodec;
}

namespace zorvan::testing {

// Description of one access unit; BuildAccessUnit turns it into unit bytes.
struct NativeUnit {
  protocol::MediaKind kind = protocol::MediaKind::Video;
  uint8_t codec = 1;         // video 1 to 3, audio 16 to 19
  uint16_t flags = 0;        // protocol::AccessUnitFlags
  uint16_t headerSize = 64;  // bytes past 64 are written as zero
  uint64_t pts = 0;
  uint64_t mediaTimeUs = 0;
  uint32_t hostTimeUs = 0;
  uint8_t encoderBackend = 0;
  uint8_t conversionPath = 0;
  uint32_t videoMetadata3 = 0;
  uint16_t videoMetadata4 = 0;
  uint8_t videoMetadata5 = 0;
  uint8_t videoMetadata6 = 0;
  uint64_t metadata12 = 0;
  uint64_t metadata13 = 0;
  std::vector<std::byte> payload;
};

// The unit header (little-endian) followed by the payload.
std::vector<std::byte> BuildAccessUnit(const NativeUnit& unit);

// Where a unit goes.
struct NativeUnitAddress {
  protocol::MediaKind kind = protocol::MediaKind::Video;
  uint32_t streamId = 0;
  uint32_t generation = 1;
  uint64_t frameNumber = 1;
  uint8_t unitFlags = 0;  // bits 4 to 7 of every packet's flags (0x10: key unit)
};

struct NativePacketizerConfig {
  uint16_t shardSize = 1200;
  uint8_t dataShardsPerBlock = 10;  // the last block may have fewer
  uint8_t parityShardsPerBlock = 1;
  uint8_t videoPayloadType = 96;
  uint8_t audioPayloadType = 111;
  uint32_t ssrc = 0x5A520001;
  uint8_t prefixLength = 0;  // 1, 2, 4 or 8; 0 picks the shortest
  bool mvtmForm = false;     // write records that start with an MvtmHeader instead
  // A unit that needs more blocks than this (1 to 255) gets as many more data shards in
  // each block as make it fit in this many; 0: none, and no packets past 255 blocks.
  uint8_t widenPastBlocks = 0;
};

// The 90 kHz RTP timestamp of a unit: every outer RTP packet of the unit carries it.
uint32_t NativeRtpTimestamp(uint64_t mediaTimeUs);

struct NativePacket {
  std::vector<std::byte> bytes;  // one outer RTP payload
  uint32_t rtpTimestamp = 0;     // for the outer RTP header (also in the inner one)
  uint8_t blockIndex = 0;
  uint8_t shardIndex = 0;
  bool parity = false;
};

// Writes one record in the prefixed form from `header` (kind, stream_id and every "ZR"
// field; header_size is ignored). `marker` and `payloadType` go to the inner RTP header.
// `prefixLength` 0 picks the shortest prefix.
std::vector<std::byte> WriteNativeRecord(const protocol::MvtmHeader& header, uint8_t payloadType,
                                         bool marker, uint32_t timestamp, uint32_t ssrc,
                                         std::span<const std::byte> shard,
                                         uint8_t prefixLength = 0);

// Writes one record in the MvtmHeader form (header_size taken from `header`, the bytes
// between 56 and header_size zero).
std::vector<std::byte> WriteMvtmRecord(const protocol::MvtmHeader& header,
                                       std::span<const std::byte> shard);

class NativePacketizer {
 public:
  explicit NativePacketizer(const NativePacketizerConfig& config = {});
  ~NativePacketizer();
  NativePacketizer(const NativePacketizer&) = delete;
  NativePacketizer& operator=(const NativePacketizer&) = delete;

  // Cuts `unit` (unit header and payload) into its packets: block by block, data shards
  // then parity shards; the marker is on the last one. Empty when the unit needs more than
  // 255 blocks (and the configuration widens none) or is 64 bytes or smaller.
  std::vector<NativePacket> Packetize(std::span<const std::byte> unit,
                                      const NativeUnitAddress& address);
  // Builds `unit` and packetizes it, with the key-unit packet flag from its flags.
  std::vector<NativePacket> Packetize(const NativeUnit& unit, NativeUnitAddress address);

  const NativePacketizerConfig& config() const { return config_; }

 private:
  ReedSolomonCodec* CodecFor(int dataShards, int parityShards);

  NativePacketizerConfig config_;
  std::unordered_map<uint32_t, ReedSolomonCodec*> codecs_;
  uint16_t sequence_ = 0;
};

}  // namespace zorvan::testing
