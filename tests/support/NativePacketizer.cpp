/*
 * Turns one native access unit into the packets a host would send. BuildAccessUnit lays out the
 * unit's little-endian header of at least 64 bytes followed by its payload. Packetize cuts those
 * bytes into fixed-size data shards grouped in blocks, adds parity shards per block through a
 * cached codec, and wraps each shard as an MVTM record or as a native record: a length-tagged
 * prefix, an RTP header and a "ZR" header. The packetizer keeps one sequence counter across calls
 * and one codec per pair of data and parity counts, released when it is destroyed.
 */
#include "support/NativePacketizer.h"

#include <algorithm>
#include <cstring>

#include "common/video/ReedSolomonCodec.h"

namespace zorvan::testing {
namespace {

using protocol::MvtmHeader;
using protocol::NativeShardFlags;

void PutBig(std::vector<std::byte>& out, uint64_t value, size_t n) {
  for (size_t i = n; i > 0; --i) out.push_back(static_cast<std::byte>(value >> (8 * (i - 1))));
}

void PutLittle(std::byte* p, uint64_t value, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<std::byte>(value >> (8 * i));
}

uint64_t GetLittle(const std::byte* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = n; i > 0; --i) value = (value << 8) | static_cast<uint8_t>(p[i - 1]);
  return value;
}

// Chooses 1, 2, 4 or 8 bytes so that the value fits below the two top bits the length code takes,
// leaving 6, 14, 30 or 62 bits for it.
size_t ShortestPrefix(uint64_t value) {
  if (value < (uint64_t{1} << 6)) return 1;
  if (value < (uint64_t{1} << 14)) return 2;
  if (value < (uint64_t{1} << 30)) return 4;
  return 8;
}

}  // namespace

// Converts microseconds to a 90 kHz clock, multiplying in 128 bits so the product cannot overflow,
// then keeps the low 32 bits; 1,000,000 µs gives 90,000.
uint32_t NativeRtpTimestamp(uint64_t mediaTimeUs) {
  return static_cast<uint32_t>(static_cast<unsigned __int128>(mediaTimeUs) * 90 / 1000);
}

std::vector<std::byte> BuildAccessUnit(const NativeUnit& unit) {
  // The header is never shorter than 64 bytes, and bytes not written below stay zero. Packetize
  // reads the media time back from offset 24.
  const size_t headerSize = std::max<size_t>(unit.headerSize, 64);
  std::vector<std::byte> bytes(headerSize + unit.payload.size());
  std::byte* p = bytes.data();
  PutLittle(p, protocol::MvauHeader::kMagic, 4);
  PutLittle(p + 4, 1, 2);
  PutLittle(p + 6, headerSize, 2);
  PutLittle(p + 8, static_cast<uint8_t>(unit.kind), 1);
  PutLittle(p + 9, unit.codec, 1);
  PutLittle(p + 10, unit.flags, 2);
  PutLittle(p + 12, unit.payload.size(), 4);
  PutLittle(p + 16, unit.pts, 8);
  PutLittle(p + 24, unit.mediaTimeUs, 8);
  PutLittle(p + 32, unit.hostTimeUs, 4);
  PutLittle(p + 36, unit.encoderBackend, 1);
  PutLittle(p + 37, unit.conversionPath, 1);
  PutLittle(p + 40, unit.videoMetadata3, 4);
  PutLittle(p + 44, unit.videoMetadata4, 2);
  PutLittle(p + 46, unit.videoMetadata5, 1);
  PutLittle(p + 47, unit.videoMetadata6, 1);
  PutLittle(p + 48, unit.metadata12, 8);
  PutLittle(p + 56, unit.metadata13, 8);
  if (!unit.payload.empty()) {
    std::memcpy(p + headerSize, unit.payload.data(), unit.payload.size());
  }
  return bytes;
}

std::vector<std::byte> WriteNativeRecord(const MvtmHeader& h, uint8_t payloadType, bool marker,
                                         uint32_t timestamp, uint32_t ssrc,
                                         std::span<const std::byte> shard, uint8_t prefixLength) {
  // The stream id is shifted left one bit with the audio flag in bit 0. Stream 5 video gives 10,
  // one byte 0x0A. Stream 40 audio gives 81, which is at least 64, so two bytes 0x4051.
  const uint64_t prefix =
      (uint64_t{h.stream_id} << 1) | (h.kind == protocol::kMediaKindAudio ? 1u : 0u);
  const size_t length = prefixLength != 0 ? prefixLength : ShortestPrefix(prefix);
  const uint8_t lengthBits = length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : 3;
  // 46 is the 12-byte RTP header plus the 34-byte "ZR" header written below.
  std::vector<std::byte> out;
  out.reserve(length + 46 + shard.size());
  // The length code 0 to 3 goes into the two top bits of the first byte written.
  PutBig(out, prefix | (uint64_t{lengthBits} << (8 * length - 2)), length);
  // Inner RTP header.
  out.push_back(std::byte{0x80});
  out.push_back(static_cast<std::byte>((marker ? 0x80 : 0) | (payloadType & 0x7F)));
  // Only the low 16 bits of the running sequence fit the RTP field, so it wraps every 65,536
  // packets.
  PutBig(out, static_cast<uint16_t>(h.sequence), 2);
  PutBig(out, timestamp, 4);
  PutBig(out, ssrc, 4);
  // "ZR" header.
  out.push_back(std::byte{'Z'});
  out.push_back(std::byte{'R'});
  out.push_back(std::byte{protocol::kNativePayloadVersion});
  out.push_back(static_cast<std::byte>(h.flags));
  PutBig(out, h.generation, 4);
  PutBig(out, h.frame_number, 8);
  PutBig(out, h.unit_size, 4);
  PutBig(out, h.block_offset, 4);
  PutBig(out, h.shard_size, 2);
  PutBig(out, h.payload_size, 2);
  PutBig(out, h.data_shards, 1);
  PutBig(out, h.parity_shards, 1);
  PutBig(out, h.shard_index, 1);
  PutBig(out, h.block_index, 1);
  PutBig(out, h.block_count, 1);
  out.push_back(std::byte{0});
  out.insert(out.end(), shard.begin(), shard.end());
  return out;
}

std::vector<std::byte> WriteMvtmRecord(const MvtmHeader& header, std::span<const std::byte> shard) {
  // Any header bytes past MvtmHeader::kSize stay zero, and the shard starts after the announced
  // header size.
  const size_t headerSize = std::max<size_t>(header.header_size, MvtmHeader::kSize);
  std::vector<std::byte> out(headerSize + shard.size());
  protocol::WriteMvtmHeader(header,
                            std::span<std::byte, MvtmHeader::kSize>(out.data(), MvtmHeader::kSize));
  if (!shard.empty()) std::memcpy(out.data() + headerSize, shard.data(), shard.size());
  return out;
}

NativePacketizer::NativePacketizer(const NativePacketizerConfig& config) : config_(config) {}

NativePacketizer::~NativePacketizer() {
  // Each codec created by CodecFor is owned here and released exactly once.
  for (auto& [key, codec] : codecs_) ReedSolomonCodec::Release(codec);
}

ReedSolomonCodec* NativePacketizer::CodecFor(int dataShards, int parityShards) {
  // The data count fills the high 16 bits and the parity count the low 16 bits, so (10, 2) gives
  // key 0x000A0002.
  const uint32_t key =
      static_cast<uint32_t>(dataShards) << 16 | static_cast<uint32_t>(parityShards);
  auto it = codecs_.find(key);
  if (it != codecs_.end()) return it->second;
  ReedSolomonCodec* codec = ReedSolomonCodec::Create(dataShards, parityShards);
  // A failed creation is not cached, so the next call with the same counts tries again.
  if (codec != nullptr) codecs_.emplace(key, codec);
  return codec;
}

std::vector<NativePacket> NativePacketizer::Packetize(std::span<const std::byte> unit,
                                                      const NativeUnitAddress& address) {
  std::vector<NativePacket> packets;
  const size_t shardSize = config_.shardSize;
  size_t perBlock = std::max<size_t>(config_.dataShardsPerBlock, 1);
  const size_t parityCount = std::max<size_t>(config_.parityShardsPerBlock, 1);
  // A unit of 64 bytes or fewer is refused, because the timestamp below is read from bytes 24 to
  // 31 of its header.
  if (unit.size() <= 64 || unit.size() > UINT32_MAX || shardSize == 0) return packets;
  // The data shard count is rounded up. A 3,000-byte unit with 1,000-byte shards gives 3, and
  // 3,001 bytes gives 4.
  const size_t totalData = (unit.size() + shardSize - 1) / shardSize;
  // A nonzero widenPastBlocks caps the block count by enlarging blocks. With 3 shards, 2 per block
  // and a cap of 1, perBlock becomes 3, giving one block.
  if (const size_t most = config_.widenPastBlocks; most != 0) {
    perBlock = std::max(perBlock, (totalData + most - 1) / most);
  }
  const size_t blockCount = (totalData + perBlock - 1) / perBlock;
  // Block and shard indices are written as single bytes, so neither count may exceed 255.
  if (blockCount > 255 || perBlock + parityCount > 255) return packets;

  const bool audio = address.kind == protocol::MediaKind::Audio;
  // Every packet of the unit carries the same RTP timestamp, taken from the media time stored in
  // the unit's header.
  const uint32_t timestamp = NativeRtpTimestamp(GetLittle(unit.data() + 24, 8));
  std::vector<uint8_t> padded(shardSize);
  std::vector<uint8_t> parity;
  packets.reserve(totalData + blockCount * parityCount);

  for (size_t b = 0; b < blockCount; ++b) {
    const size_t blockOffset = b * perBlock * shardSize;
    // The last block takes the leftover shards: 3 shards at 2 per block gives blocks of 2 and 1.
    const size_t dataShards = std::min(perBlock, totalData - b * perBlock);
    ReedSolomonCodec* codec = CodecFor(static_cast<int>(dataShards), static_cast<int>(parityCount));
    // An empty result replaces the packets of earlier blocks, although their sequence numbers are
    // already used.
    if (codec == nullptr) return {};
    // MulAddRegion accumulates into these rows, so they must be zeroed for each block.
    parity.assign(parityCount * shardSize, 0);

    MvtmHeader h{};
    h.magic = MvtmHeader::kMagic;
    h.version = 1;
    h.kind = static_cast<uint8_t>(address.kind);
    h.stream_id = address.streamId;
    h.generation = address.generation;
    h.frame_number = address.frameNumber;
    h.unit_size = static_cast<uint32_t>(unit.size());
    h.block_offset = static_cast<uint32_t>(blockOffset);
    h.shard_size = static_cast<uint16_t>(shardSize);
    h.data_shards = static_cast<uint16_t>(dataShards);
    h.parity_shards = static_cast<uint16_t>(parityCount);
    h.block_index = static_cast<uint8_t>(b);
    h.block_count = static_cast<uint8_t>(blockCount);

    auto emit = [&](size_t index, std::span<const std::byte> shard, bool isParity) {
      // Keeps the high nibble of the unit flags and adds the data or parity shard flag.
      h.flags = static_cast<uint16_t>(
          (address.unitFlags & 0xF0) |
          (isParity ? NativeShardFlags::ParityShard : NativeShardFlags::DataShard));
      h.shard_index = static_cast<uint16_t>(index);
      h.payload_size = static_cast<uint16_t>(shard.size());
      // The sequence continues across units and blocks, because it is a member.
      h.sequence = sequence_++;
      // Only the unit's very last packet is marked: the final parity shard of the final block.
      const bool marker = b + 1 == blockCount && index + 1 == dataShards + parityCount;
      NativePacket packet;
      if (config_.mvtmForm) {
        h.header_size = static_cast<uint16_t>(MvtmHeader::kSize);
        packet.bytes = WriteMvtmRecord(h, shard);
      } else {
        const uint8_t pt = isParity ? protocol::kParityPayloadType
                                    : (audio ? config_.audioPayloadType : config_.videoPayloadType);
        packet.bytes =
            WriteNativeRecord(h, pt, marker, timestamp, config_.ssrc, shard, config_.prefixLength);
      }
      packet.rtpTimestamp = timestamp;
      packet.blockIndex = static_cast<uint8_t>(b);
      packet.shardIndex = static_cast<uint8_t>(index);
      packet.parity = isParity;
      packets.push_back(std::move(packet));
    };

    for (size_t i = 0; i < dataShards; ++i) {
      const size_t start = blockOffset + i * shardSize;
      // The final shard may be shorter than shardSize; it is sent at its real length and padded
      // only for the parity sums.
      const size_t length = std::min(shardSize, unit.size() - start);
      const auto shard = unit.subspan(start, length);
      const auto* source = reinterpret_cast<const uint8_t*>(shard.data());
      if (length < shardSize) {  // the parity sums see the short final shard zero-padded
        std::fill(padded.begin(), padded.end(), 0);
        std::memcpy(padded.data(), shard.data(), length);
        source = padded.data();
      }
      // The matrix is row-major, parity rows by data columns, so entry (j, i) sits at j *
      // dataShards + i.
      const uint8_t* matrix = codec->ParityMatrix();
      for (size_t j = 0; j < parityCount; ++j) {
        codec->MulAddRegion(parity.data() + j * shardSize, source, matrix[j * dataShards + i],
                            shardSize);
      }
      emit(i, shard, false);
    }
    // Parity shards follow the block's data shards, and their indices continue from dataShards.
    for (size_t j = 0; j < parityCount; ++j) {
      emit(dataShards + j,
           std::as_bytes(std::span<const uint8_t>(parity.data() + j * shardSize, shardSize)), true);
    }
  }
  return packets;
}

std::vector<NativePacket> NativePacketizer::Packetize(const NativeUnit& unit,
                                                      NativeUnitAddress address) {
  // The address is taken by value, so the kind and flag merge do not reach the caller's copy.
  address.kind = unit.kind;
  address.unitFlags = static_cast<uint8_t>(address.unitFlags | (unit.flags & 0xF0));
  const std::vector<std::byte> bytes = BuildAccessUnit(unit);
  return Packetize(bytes, address);
}

}  // namespace zorvan::testing
