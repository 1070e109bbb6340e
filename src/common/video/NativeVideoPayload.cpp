/*
 * Converts native media packets between their wire forms and the in-memory MvtmHeader. ParsePacket
 * decodes a prefixed record (a variable-length big-endian stream prefix, an inner RTP header and a
 * "ZR" shard header) into an MvtmHeader plus the RTP fields. ReadMvtmRecord and WriteMvtmHeader
 * read and write the fixed 56-byte little-endian MvtmHeader form. Both readers end in
 * ValidatePacketHeader, so a header from either path obeys the same shard-geometry rules against
 * its record size. ReadMvauHeader and CheckMvauHeader decode and check the 64-byte header that
 * opens a reassembled unit, and every reader leaves its output untouched when it answers false.
 */
#include "common/video/NativeVideoPayload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zorvan::protocol {
namespace {

inline uint8_t U8(const std::byte* p) {
  return static_cast<uint8_t>(*p);
}

// Folds n bytes with the most significant first: bytes 01 02 give 0x0102, and an n of 0 gives 0.
inline uint64_t BigEndian(const std::byte* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = (value << 8) | U8(p + i);
  return value;
}

// Fixed-size big-endian fields: one load and one byte swap each (packets are read at
// millions a second).
inline uint16_t Be16(const std::byte* p) {
  uint16_t value;
  std::memcpy(&value, p, sizeof value);
  // memcpy reads the bytes without needing p to be aligned for uint16_t; the swap runs only on
  // little-endian hosts.
  return std::endian::native == std::endian::little ? __builtin_bswap16(value) : value;
}
inline uint32_t Be32(const std::byte* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return std::endian::native == std::endian::little ? __builtin_bswap32(value) : value;
}
inline uint64_t Be64(const std::byte* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
}

// Walks from the last byte to the first, so byte 0 ends up least significant: bytes 01 02 give
// 0x0201.
inline uint64_t LittleEndian(const std::byte* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = n; i > 0; --i) value = (value << 8) | U8(p + i - 1);
  return value;
}

// Writes only the low n bytes of value and drops higher bits: value 0x1234 with n 1 writes 0x34.
inline void PutLittleEndian(std::byte* p, uint64_t value, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<std::byte>(value >> (8 * i));
}

// Any kind other than video is checked against the audio range 111..114.
bool IsDataPayloadType(uint8_t pt, uint8_t kind) {
  if (kind == kMediaKindVideo) {
    for (uint8_t video : kVideoPayloadTypes) {
      if (pt == video) return true;
    }
    return false;
  }
  return pt >= kAudioPayloadTypeFirst && pt <= kAudioPayloadTypeLast;
}

}  // namespace

bool ParsePacket(std::span<const std::byte> record, ParsedNativePacket& out) noexcept {
  const size_t size = record.size();
  if (size == 0) return false;
  const std::byte* r = record.data();
  // The top two bits of the first byte choose a prefix length of 1, 2, 4 or 8 bytes: a first byte
  // of 0x41 gives 1 << 1 = 2.
  const size_t prefixLength = size_t{1} << (U8(r) >> 6);
  if (size < prefixLength) return false;
  // The first byte's low six bits are the most significant bits of the prefix. For example, 0x41
  // 0x05 gives (0x01 << 8) | 0x05 = 0x105: the low bit 1 marks audio and the stream id is 0x105 >>
  // 1 = 0x82.
  const uint64_t prefix =
      ((uint64_t{U8(r)} & 0x3F) << (8 * (prefixLength - 1))) | BigEndian(r + 1, prefixLength - 1);
  // With a 2-byte prefix this is 2 + 12 + 34 = 48 bytes before the shard bytes.
  const size_t headerSize = prefixLength + kInnerRtpHeaderSize + kNativePayloadHeaderSize;
  if (size < headerSize) return false;
  const std::byte* rtp = r + prefixLength;
  // 0x80 is RTP version 2 with no padding, extension or CSRCs, so the inner RTP header is exactly
  // kInnerRtpHeaderSize bytes.
  if (U8(rtp) != 0x80) return false;
  // Only an 8-byte prefix can carry a stream id above 32 bits, and such a record is refused here
  // rather than truncated when stream_id is filled.
  if ((prefix >> 1) > 0xFFFFFFFFull) return false;
  const std::byte* zr = rtp + kInnerRtpHeaderSize;
  if (U8(zr) != 'Z' || U8(zr + 1) != 'R' || U8(zr + 2) != kNativePayloadVersion ||
      U8(zr + 33) != 0) {
    return false;
  }

  // The header is synthesized: magic and version are fixed so ValidatePacketHeader's version check
  // passes, and header_size spans the prefix and both inner headers. The remaining fields come
  // from fixed offsets in the "ZR" header, except sequence, which is the 16-bit RTP sequence
  // number.
  MvtmHeader h{};
  h.magic = MvtmHeader::kMagic;
  h.version = 1;
  h.header_size = static_cast<uint16_t>(headerSize);
  h.kind = (prefix & 1) ? kMediaKindAudio : kMediaKindVideo;
  h.reserved = 0;
  h.flags = U8(zr + 3);
  h.stream_id = static_cast<uint32_t>(prefix >> 1);
  h.generation = Be32(zr + 4);
  h.frame_number = Be64(zr + 8);
  h.sequence = Be16(rtp + 2);
  h.unit_size = Be32(zr + 16);
  h.block_offset = Be32(zr + 20);
  h.shard_size = Be16(zr + 24);
  h.payload_size = Be16(zr + 26);
  h.data_shards = U8(zr + 28);
  h.parity_shards = U8(zr + 29);
  h.shard_index = U8(zr + 30);
  h.block_index = U8(zr + 31);
  h.block_count = U8(zr + 32);

  // Parity shards must carry payload type 127 and data shards one of their kind's types. A flags
  // byte with both or neither shard bit takes the data path here and is refused later by
  // ValidatePacketHeader.
  const uint8_t pt = U8(rtp + 1) & 0x7F;
  if (h.flags & NativeShardFlags::ParityShard) {
    if (pt != kParityPayloadType) return false;
  } else if (!IsDataPayloadType(pt, h.kind)) {
    return false;
  }
  // The marker must be set on exactly the last shard of the last block. With block_count 3, 4 data
  // and 2 parity shards, only block_index 2 with shard_index 5 may carry it.
  const bool marker = (U8(rtp + 1) & 0x80) != 0;
  const bool lastShardOfUnit = h.block_count != 0 && h.block_index + 1 == h.block_count &&
                               h.shard_index + 1 == h.data_shards + h.parity_shards;
  if (marker != lastShardOfUnit) return false;
  // Passing the record size makes header_size + payload_size cover the record exactly, so no
  // trailing bytes are accepted.
  if (!ValidatePacketHeader(h, size)) return false;

  out.header = h;
  out.valid = true;
  out.header_size = static_cast<uint16_t>(headerSize);
  out.payload_type = pt;
  out.sequence = static_cast<uint16_t>(h.sequence);
  out.timestamp = Be32(rtp + 4);
  out.ssrc = Be32(rtp + 8);
  out.prefix = prefix;
  return true;
}

// The checks run in order and any failure answers false. For a data shard with shard_size 1200,
// block_offset 0 and unit_size 3000, shard_index 2 starts at 2400 and must carry min(1200, 600) =
// 600 bytes, while shard_index 3 would start at 3600 and is refused. Parity shards must always be
// a full shard_size.
bool ValidatePacketHeader(const MvtmHeader& h, size_t recordSize) noexcept {
  // Copies, so that no reference to a packed member is ever formed.
  const uint32_t unitSize = h.unit_size;
  const uint32_t blockOffset = h.block_offset;
  const uint32_t shardSize = h.shard_size;
  const uint32_t payloadSize = h.payload_size;
  const uint32_t dataShards = h.data_shards;
  const uint32_t parityShards = h.parity_shards;
  const uint32_t shardIndex = h.shard_index;
  const uint16_t flags = h.flags;

  if (h.version != 1 || h.header_size > recordSize) return false;
  const bool data = (flags & NativeShardFlags::DataShard) != 0;
  const bool parity = (flags & NativeShardFlags::ParityShard) != 0;
  // Exactly one of the data and parity bits must be set.
  if (data == parity) return false;
  if (h.frame_number == 0 || h.generation == 0 || unitSize <= 64) return false;
  if (shardSize < 64 || payloadSize < 1 || payloadSize > shardSize) return false;
  // The counts are summed in 32 bits, so the 16-bit counts of the MVTM form cannot wrap.
  if (dataShards < 1 || parityShards < 1 || dataShards + parityShards > 255) return false;
  if (h.block_count < 1 || h.block_index >= h.block_count) return false;
  if (shardIndex >= dataShards + parityShards) return false;
  if (blockOffset >= unitSize) return false;
  if (size_t{h.header_size} + payloadSize != recordSize) return false;
  if (h.kind != kMediaKindVideo && h.kind != kMediaKindAudio) return false;
  // Indices below data_shards are data shards and the rest parity, and the flag must agree with
  // the position.
  if (data != (shardIndex < dataShards)) return false;
  if (data) {
    // The product is widened to 64 bits before comparing with unitSize.
    const uint64_t start = uint64_t{shardIndex} * shardSize + blockOffset;
    if (start >= unitSize) return false;
    const uint64_t expected = std::min<uint64_t>(shardSize, unitSize - start);
    if (payloadSize != expected) return false;
  } else if (payloadSize != shardSize) {
    return false;
  }
  return true;
}

// The magic is checked before any other field is read. The field offsets mirror the packed layout
// that the header's static_asserts pin, and WriteMvtmHeader writes the same offsets, so the two
// round-trip.
bool ReadMvtmRecord(std::span<const std::byte> record, MvtmHeader& out) noexcept {
  if (record.size() < MvtmHeader::kSize) return false;
  const std::byte* p = record.data();
  if (LittleEndian(p, 4) != MvtmHeader::kMagic) return false;
  MvtmHeader h{};
  h.magic = MvtmHeader::kMagic;
  h.version = static_cast<uint16_t>(LittleEndian(p + 4, 2));
  h.header_size = static_cast<uint16_t>(LittleEndian(p + 6, 2));
  h.kind = U8(p + 8);
  h.reserved = U8(p + 9);
  h.flags = static_cast<uint16_t>(LittleEndian(p + 10, 2));
  h.stream_id = static_cast<uint32_t>(LittleEndian(p + 12, 4));
  h.generation = static_cast<uint32_t>(LittleEndian(p + 16, 4));
  h.frame_number = LittleEndian(p + 20, 8);
  h.sequence = LittleEndian(p + 28, 8);
  h.unit_size = static_cast<uint32_t>(LittleEndian(p + 36, 4));
  h.block_offset = static_cast<uint32_t>(LittleEndian(p + 40, 4));
  h.shard_size = static_cast<uint16_t>(LittleEndian(p + 44, 2));
  h.payload_size = static_cast<uint16_t>(LittleEndian(p + 46, 2));
  h.data_shards = static_cast<uint16_t>(LittleEndian(p + 48, 2));
  h.parity_shards = static_cast<uint16_t>(LittleEndian(p + 50, 2));
  h.shard_index = static_cast<uint16_t>(LittleEndian(p + 52, 2));
  h.block_index = U8(p + 54);
  h.block_count = U8(p + 55);
  // A header_size below 56 would let the shard bytes overlap the header fields.
  if (h.header_size < MvtmHeader::kSize) return false;
  if (!ValidatePacketHeader(h, record.size())) return false;
  out = h;
  return true;
}

// The header is written unchecked; the fixed-extent span makes the 56-byte room a compile-time
// requirement.
void WriteMvtmHeader(const MvtmHeader& h, std::span<std::byte, MvtmHeader::kSize> out) noexcept {
  std::byte* p = out.data();
  PutLittleEndian(p, h.magic, 4);
  PutLittleEndian(p + 4, h.version, 2);
  PutLittleEndian(p + 6, h.header_size, 2);
  PutLittleEndian(p + 8, h.kind, 1);
  PutLittleEndian(p + 9, h.reserved, 1);
  PutLittleEndian(p + 10, h.flags, 2);
  PutLittleEndian(p + 12, h.stream_id, 4);
  PutLittleEndian(p + 16, h.generation, 4);
  PutLittleEndian(p + 20, h.frame_number, 8);
  PutLittleEndian(p + 28, h.sequence, 8);
  PutLittleEndian(p + 36, h.unit_size, 4);
  PutLittleEndian(p + 40, h.block_offset, 4);
  PutLittleEndian(p + 44, h.shard_size, 2);
  PutLittleEndian(p + 46, h.payload_size, 2);
  PutLittleEndian(p + 48, h.data_shards, 2);
  PutLittleEndian(p + 50, h.parity_shards, 2);
  PutLittleEndian(p + 52, h.shard_index, 2);
  PutLittleEndian(p + 54, h.block_index, 1);
  PutLittleEndian(p + 55, h.block_count, 1);
}

// Only decodes the fields; every check is left to CheckMvauHeader.
MvauHeader ReadMvauHeader(std::span<const std::byte, MvauHeader::kSize> unit) noexcept {
  const std::byte* p = unit.data();
  MvauHeader h{};
  h.magic = static_cast<uint32_t>(LittleEndian(p, 4));
  h.version = static_cast<uint16_t>(LittleEndian(p + 4, 2));
  h.header_size = static_cast<uint16_t>(LittleEndian(p + 6, 2));
  h.kind = U8(p + 8);
  h.codec = U8(p + 9);
  h.flags = static_cast<uint16_t>(LittleEndian(p + 10, 2));
  h.payload_size = static_cast<uint32_t>(LittleEndian(p + 12, 4));
  h.pts = LittleEndian(p + 16, 8);
  h.media_time_us = LittleEndian(p + 24, 8);
  h.host_time_us = static_cast<uint32_t>(LittleEndian(p + 32, 4));
  h.encoder_backend = U8(p + 36);
  h.conversion_path = U8(p + 37);
  h.spare[0] = U8(p + 38);
  h.spare[1] = U8(p + 39);
  h.video_metadata3 = static_cast<uint32_t>(LittleEndian(p + 40, 4));
  h.video_metadata4 = static_cast<uint16_t>(LittleEndian(p + 44, 2));
  h.video_metadata5 = U8(p + 46);
  h.video_metadata6 = U8(p + 47);
  h.metadata12 = LittleEndian(p + 48, 8);
  h.metadata13 = LittleEndian(p + 56, 8);
  return h;
}

// header_size may exceed the fixed 64 bytes, and the payload must fill the rest of the unit
// exactly. For a 1000-byte unit with header_size 64, payload_size must be 936. The codec must fall
// in 1..3 for video or 16..19 for any other kind.
bool CheckMvauHeader(std::span<const std::byte> unit, uint8_t kind, uint32_t maxUnitPayload,
                     MvauHeader* header) noexcept {
  if (unit.size() < MvauHeader::kSize) return false;
  const MvauHeader h = ReadMvauHeader(unit.first<MvauHeader::kSize>());
  if (h.magic != MvauHeader::kMagic || h.version != 1) return false;
  if (h.header_size < MvauHeader::kSize || h.header_size > unit.size()) return false;
  if (h.kind != kind) return false;
  // The sum is done in 64 bits so a huge payload_size cannot wrap into a match.
  if (h.payload_size == 0 || uint64_t{h.header_size} + h.payload_size != unit.size()) {
    return false;
  }
  const bool codecOk =
      kind == kMediaKindVideo ? (h.codec >= 1 && h.codec <= 3) : (h.codec >= 16 && h.codec <= 19);
  if (!codecOk) return false;
  if (h.payload_size > maxUnitPayload) return false;
  // header is optional and is written only when every check has passed.
  if (header != nullptr) *header = h;
  return true;
}

}  // namespace zorvan::protocol
