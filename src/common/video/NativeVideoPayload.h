#pragma once
// Wire formats of the native media track: the packet record (stream prefix, inner RTP
// header, "ZR" shard header, shard bytes), the per-packet header MvtmHeader that parsing
// produces, and the "MVAU" header that opens every reassembled access unit.
//
// Byte order: the stream prefix, the inner RTP header and the "ZR" header are big-endian;
// MvtmHeader and MvauHeader are little-endian.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/video/AccessUnit.h"

namespace zorvan::protocol {

// Inner RTP payload types.
inline constexpr uint8_t kParityPayloadType = 127;
inline constexpr uint8_t kVideoPayloadTypes[] = {96, 98, 100};
inline constexpr uint8_t kAudioPayloadTypeFirst = 111;
inline constexpr uint8_t kAudioPayloadTypeLast = 114;

inline constexpr size_t kInnerRtpHeaderSize = 12;
inline constexpr size_t kNativePayloadHeaderSize = 34;  // the "ZR" header
inline constexpr uint8_t kNativePayloadVersion = 1;

// Bits of the "ZR" header's flags byte (and of MvtmHeader::flags).
struct NativeShardFlags {
  static constexpr uint16_t DataShard = 0x01;
  static constexpr uint16_t ParityShard = 0x02;
  static constexpr uint16_t KeyUnit = 0x10;
  // Unit flags: the same in every packet of a unit.
  static constexpr uint16_t kUnitMask = 0x1F0;
};

// Wire value of a media kind (MvtmHeader::kind, MvauHeader::kind).
inline constexpr uint8_t kMediaKindVideo = static_cast<uint8_t>(MediaKind::Video);
inline constexpr uint8_t kMediaKindAudio = static_cast<uint8_t>(MediaKind::Audio);

#pragma pack(push, 1)
// The header of one packet in memory, filled by parsing; a record may also start with it.
struct MvtmHeader {
  static constexpr uint32_t kMagic = 0x4D54564D;  // "MVTM"
  static constexpr size_t kSize = 56;

  uint32_t magic;
  uint16_t version;
  uint16_t header_size;  // bytes before the shard bytes
  uint8_t kind;          // 1 video, 2 audio
  uint8_t reserved;
  uint16_t flags;  // NativeShardFlags
  uint32_t stream_id;
  uint32_t generation;
  uint64_t frame_number;
  uint64_t sequence;
  uint32_t unit_size;
  uint32_t block_offset;
  uint16_t shard_size;
  uint16_t payload_size;
  uint16_t data_shards;
  uint16_t parity_shards;
  uint16_t shard_index;
  uint8_t block_index;
  uint8_t block_count;
};

// The header at offset 0 of every reassembled access unit.
struct MvauHeader {
  static constexpr uint32_t kMagic = 0x5541564D;  // "MVAU"
  static constexpr size_t kSize = 64;             // fixed part; header_size may be larger

  uint32_t magic;
  uint16_t version;
  uint16_t header_size;  // the payload starts here
  uint8_t kind;
  uint8_t codec;
  uint16_t flags;  // AccessUnitFlags
  uint32_t payload_size;
  uint64_t pts;
  uint64_t media_time_us;
  uint32_t host_time_us;
  uint8_t encoder_backend;
  uint8_t conversion_path;
  uint8_t spare[2];
  uint32_t video_metadata3;
  uint16_t video_metadata4;
  uint8_t video_metadata5;
  uint8_t video_metadata6;
  uint64_t metadata12;
  uint64_t metadata13;
};
#pragma pack(pop)

static_assert(sizeof(MvtmHeader) == MvtmHeader::kSize);
static_assert(offsetof(MvtmHeader, frame_number) == 20);
static_assert(offsetof(MvtmHeader, sequence) == 28);
static_assert(offsetof(MvtmHeader, shard_index) == 52);
static_assert(offsetof(MvtmHeader, block_count) == 55);
static_assert(sizeof(MvauHeader) == MvauHeader::kSize);
static_assert(offsetof(MvauHeader, pts) == 16);
static_assert(offsetof(MvauHeader, host_time_us) == 32);
static_assert(offsetof(MvauHeader, video_metadata3) == 40);
static_assert(offsetof(MvauHeader, metadata12) == 48);
static_assert(offsetof(MvauHeader, metadata13) == 56);

// The result of parsing one packet record.
struct ParsedNativePacket {
  MvtmHeader header{};
  bool valid = false;
  uint16_t header_size = 0;  // prefix length + 46
  uint8_t payload_type = 0;  // inner RTP payload type
  uint16_t sequence = 0;     // inner RTP sequence number
  uint32_t timestamp = 0;    // inner RTP timestamp
  uint32_t ssrc = 0;         // inner RTP SSRC
  uint64_t prefix = 0;       // raw value of the stream prefix
};

// Parses one packet record in the prefixed form. On success fills `out` completely and
// answers true; otherwise answers false and leaves `out` untouched. Never throws.
bool ParsePacket(std::span<const std::byte> record, ParsedNativePacket& out) noexcept;

// Consistency checks of one packet header against the size of its record.
bool ValidatePacketHeader(const MvtmHeader& header, size_t recordSize) noexcept;

// Reads a record in the MvtmHeader form: at least 56 bytes starting with "MVTM", a
// header_size of at least 56 and a header that passes ValidatePacketHeader. The shard bytes
// are then the payload_size bytes at header_size. Answers false and leaves `out` untouched
// otherwise.
bool ReadMvtmRecord(std::span<const std::byte> record, MvtmHeader& out) noexcept;

// Writes `header` little-endian into the first 56 bytes of `out` (which must hold them).
void WriteMvtmHeader(const MvtmHeader& header,
                     std::span<std::byte, MvtmHeader::kSize> out) noexcept;

// Reads the fixed 64 bytes of an MvauHeader (little-endian). `unit` must hold 64 bytes.
MvauHeader ReadMvauHeader(std::span<const std::byte, MvauHeader::kSize> unit) noexcept;

// The checks of a reassembled unit's header: `unit` is the whole unit (its size is the
// packets' unit_size), `kind` the kind of its packets.
bool CheckMvauHeader(std::span<const std::byte> unit, uint8_t kind, uint32_t maxUnitPayload,
                     MvauHeader* header = nullptr) noexcept;

}  // namespace zorvan::protocol
