// Packet record parsing, packet header checks and unit header checks of the native media
// track.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/video/NativeVideoPayload.h"
#include "support/NativePacketizer.h"

namespace zorvan::protocol {
namespace {

using testing::WriteMvtmRecord;
using testing::WriteNativeRecord;

std::vector<std::byte> Bytes(size_t n, uint8_t fill) {
  return std::vector<std::byte>(n, std::byte{fill});
}

// A packet that passes every rule: the first data shard of a two-block unit of 1000 bytes,
// 64-byte shards, 10 data and 2 parity shards per block (the second block holds 6).
struct PacketDraft {
  // Value-initialized, so fields GoodPacket leaves unset, such as header_size, start at zero.
  MvtmHeader header{};
  uint8_t payloadType = 96;
  bool marker = false;
  uint8_t prefixLength = 0;
  // 64 bytes, matching shard_size and payload_size of the good header.
  std::vector<std::byte> shard = Bytes(64, 0xAB);
};

PacketDraft GoodPacket() {
  PacketDraft p;
  MvtmHeader& h = p.header;
  h.magic = MvtmHeader::kMagic;
  h.version = 1;
  h.kind = kMediaKindVideo;
  h.flags = NativeShardFlags::DataShard;
  h.stream_id = 3;
  h.generation = 7;
  h.frame_number = 42;
  h.sequence = 0x1234;
  h.unit_size = 1000;
  h.block_offset = 0;
  h.shard_size = 64;
  h.payload_size = 64;
  h.data_shards = 10;
  h.parity_shards = 2;
  h.shard_index = 0;
  h.block_index = 0;
  h.block_count = 2;
  return p;
}

// Turns `p` into the last data shard (short) or a parity shard, keeping it valid.
void MakeFinalDataShard(PacketDraft& p) {
  // Block 1 starts after block 0's 10 shards of 64 bytes (640) and needs 6 data shards for the
  // remaining 360 bytes; shard 5 starts at 640 + 5 * 64 = 960.
  p.header.block_offset = 640;
  p.header.data_shards = 6;
  p.header.block_index = 1;
  p.header.shard_index = 5;  // starts at 960: 40 bytes left
  p.header.payload_size = 40;
  p.shard = Bytes(40, 0x11);
}
// Data indices run 0 to 9, so 10 is the first parity index; the shard stays a full 64 bytes as
// parity requires.
void MakeParityShard(PacketDraft& p) {
  p.header.flags = NativeShardFlags::ParityShard;
  p.header.shard_index = 10;
  p.payloadType = kParityPayloadType;
}

// The fixed timestamp and SSRC are checked field by field in ParsesEveryFieldOfAGoodPacket.
std::vector<std::byte> Write(const PacketDraft& p) {
  return WriteNativeRecord(p.header, p.payloadType, p.marker, 0x01020304, 0xA0B0C0D0, p.shard,
                           p.prefixLength);
}

// Only acceptance matters here; the parsed fields are thrown away.
bool Parses(const std::vector<std::byte>& record) {
  ParsedNativePacket out;
  return ParsePacket(record, out);
}

TEST(NativeVideoPayload, ParsesEveryFieldOfAGoodPacket) {
  PacketDraft p = GoodPacket();
  // 0x40 is an unnamed flag bit that must come back unchanged.
  p.header.flags |= NativeShardFlags::KeyUnit | 0x40;
  const auto record = Write(p);
  // One prefix byte, 46 header bytes and the 64-byte shard.
  ASSERT_EQ(record.size(), 1u + 46 + 64);
  ParsedNativePacket out;
  ASSERT_TRUE(ParsePacket(record, out));
  EXPECT_TRUE(out.valid);
  // Unary plus promotes each field, so one-byte fields print as numbers on failure.
  EXPECT_EQ(+out.header_size, 47);
  EXPECT_EQ(+out.payload_type, 96);
  EXPECT_EQ(+out.sequence, 0x1234);
  EXPECT_EQ(+out.timestamp, 0x01020304u);
  EXPECT_EQ(+out.ssrc, 0xA0B0C0D0u);
  // The prefix is stream_id * 2 plus 1 for audio: stream 3 video gives 6.
  EXPECT_EQ(+out.prefix, 6u);
  const MvtmHeader& h = out.header;
  EXPECT_EQ(+h.magic, MvtmHeader::kMagic);
  EXPECT_EQ(+h.version, 1);
  EXPECT_EQ(+h.header_size, 47);
  EXPECT_EQ(+h.kind, kMediaKindVideo);
  EXPECT_EQ(+h.flags, NativeShardFlags::DataShard | NativeShardFlags::KeyUnit | 0x40);
  EXPECT_EQ(+h.stream_id, 3u);
  EXPECT_EQ(+h.generation, 7u);
  EXPECT_EQ(+h.frame_number, 42u);
  EXPECT_EQ(+h.sequence, 0x1234u);
  EXPECT_EQ(+h.unit_size, 1000u);
  EXPECT_EQ(+h.shard_size, 64);
  EXPECT_EQ(+h.payload_size, 64);
  EXPECT_EQ(+h.data_shards, 10);
  EXPECT_EQ(+h.parity_shards, 2);
  EXPECT_EQ(+h.block_count, 2);
}

TEST(NativeVideoPayload, StreamPrefix) {
  struct Case {
    uint8_t length;
    uint32_t streamId;
    uint8_t kind;
    uint64_t prefix;
  };
  // Lengths of 1, 2, 4 and 8 bytes hold the same rule: 70000 * 2 + 1 = 140001 for audio, and
  // stream 0xFFFFFFFF audio gives 0x1FFFFFFFF.
  const Case cases[] = {
      {1, 3, kMediaKindAudio, 7},
      {1, 3, kMediaKindVideo, 6},
      {2, 300, kMediaKindVideo, 600},
      {4, 70000, kMediaKindAudio, 140001},
      {8, 0xFFFFFFFF, kMediaKindAudio, 0x1FFFFFFFFull},  // the largest value allowed
      {8, 1, kMediaKindVideo, 2},                        // a longer prefix than needed is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    PacketDraft p = GoodPacket();
    p.header.kind = c.kind;
    p.header.stream_id = c.streamId;
    p.payloadType = c.kind == kMediaKindAudio ? 111 : 96;
    p.prefixLength = c.length;
    const auto record = Write(p);
    // The record grows by exactly the prefix length.
    ASSERT_EQ(record.size(), c.length + 46u + 64);
    ParsedNativePacket out;
    ASSERT_TRUE(ParsePacket(record, out));
    EXPECT_EQ(+out.prefix, c.prefix);
    EXPECT_EQ(+out.header.stream_id, c.streamId);
    EXPECT_EQ(+out.header.kind, c.kind);
    EXPECT_EQ(+out.header_size, c.length + 46);
  }
}

TEST(NativeVideoPayload, PrefixEdges) {
  // 0xC0 announces an eight-byte prefix.
  EXPECT_FALSE(Parses({std::byte{0xC0}, std::byte{0}, std::byte{0}}));
  // Seven bytes are still one short of the announced eight.
  EXPECT_FALSE(Parses(Bytes(7, 0xC0)));
  EXPECT_FALSE(Parses({}));
  // A value of 2^33 (stream id 2^32) is refused although everything else is right.
  PacketDraft p = GoodPacket();
  p.prefixLength = 8;
  auto record = Write(p);
  // The eight prefix bytes are zeroed first, so only the length mark and the one value byte
  // remain.
  std::fill(record.begin(), record.begin() + 8, std::byte{0});
  record[0] = std::byte{0xC0};
  record[3] = std::byte{0x02};  // bits 32 to 39
  // 0x02 in bits 32 to 39 makes 2^33, one past the largest allowed 0x1FFFFFFFF.
  EXPECT_FALSE(Parses(record));
  // The low bit is 0, so the kind is video and the stream id is 2^32 / 2.
  record[3] = std::byte{0x01};  // 2^32: stream 2^31, video
  ParsedNativePacket out;
  ASSERT_TRUE(ParsePacket(record, out));
  EXPECT_EQ(+out.header.stream_id, 0x80000000u);
}

TEST(NativeVideoPayload, RecordRules) {
  struct Case {
    const char* name;
    std::function<void(PacketDraft&)> change;
    bool accepted;
  };
  // Each case starts from GoodPacket and changes one thing, so a refusal points at that one rule.
  const Case cases[] = {
      {"good", [](PacketDraft&) {}, true},
      {"final data shard is short", MakeFinalDataShard, true},
      {"parity shard", MakeParityShard, true},
      {"audio data shard pt 114",
       [](PacketDraft& p) {
         p.header.kind = kMediaKindAudio;
         p.payloadType = 114;
       },
       true},
      {"video pt 98 and 100", [](PacketDraft& p) { p.payloadType = 100; }, true},
      {"200 data + 55 parity",
       [](PacketDraft& p) {
         // 200 + 55 = 255 shards per block is accepted, while 200 + 56 below is refused.
         p.header.data_shards = 200;
         p.header.parity_shards = 55;
         p.header.block_count = 1;
       },
       true},
      {"marker on the last shard of the last block",
       [](PacketDraft& p) {
         // Block 1 has 6 data and 2 parity shards, indices 0 to 7, so index 7 is the last shard of
         // the unit and must carry the marker.
         MakeParityShard(p);
         p.header.block_index = 1;
         p.header.block_offset = 640;
         p.header.data_shards = 6;
         p.header.shard_index = 7;
         p.marker = true;
       },
       true},
      {"marker missing on the last shard",
       [](PacketDraft& p) {
         MakeParityShard(p);
         p.header.block_index = 1;
         p.header.block_offset = 640;
         p.header.data_shards = 6;
         p.header.shard_index = 7;
       },
       false},
      {"marker on another shard", [](PacketDraft& p) { p.marker = true; }, false},
      {"parity shard with pt 96",
       [](PacketDraft& p) {
         MakeParityShard(p);
         p.payloadType = 96;
       },
       false},
      {"data shard with pt 127", [](PacketDraft& p) { p.payloadType = 127; }, false},
      {"audio data shard with pt 96", [](PacketDraft& p) { p.header.kind = kMediaKindAudio; },
       false},
      {"video data shard with pt 97", [](PacketDraft& p) { p.payloadType = 97; }, false},
      {"parity shard shorter than shard_size",
       [](PacketDraft& p) {
         // Parity shards must hold exactly shard_size bytes.
         MakeParityShard(p);
         p.header.payload_size = 63;
         p.shard.resize(63);
       },
       false},
      {"short data shard that is not the final one",
       [](PacketDraft& p) {
         // Only the final data shard of the unit may be shorter than shard_size.
         p.header.payload_size = 40;
         p.shard.resize(40);
       },
       false},
      {"final data shard too long",
       [](PacketDraft& p) {
         // 1000 - 960 leaves 40 bytes for this shard, so 64 overruns the unit.
         MakeFinalDataShard(p);
         p.header.payload_size = 64;
         p.shard.resize(64);
       },
       false},
      {"200 data + 56 parity",
       [](PacketDraft& p) {
         p.header.data_shards = 200;
         p.header.parity_shards = 56;
         p.header.block_count = 1;
       },
       false},
      {"no shard bytes",
       [](PacketDraft& p) {
         p.header.payload_size = 0;
         p.shard.clear();
       },
       false},
      {"one byte after the shard", [](PacketDraft& p) { p.shard.push_back(std::byte{0}); }, false},
      {"one byte missing", [](PacketDraft& p) { p.shard.pop_back(); }, false},
      {"both shard kinds", [](PacketDraft& p) { p.header.flags |= NativeShardFlags::ParityShard; },
       false},
      {"neither shard kind", [](PacketDraft& p) { p.header.flags = 0x10; }, false},
      {"data flag on a parity index", [](PacketDraft& p) { p.header.shard_index = 10; }, false},
      {"frame number 0", [](PacketDraft& p) { p.header.frame_number = 0; }, false},
      {"generation 0", [](PacketDraft& p) { p.header.generation = 0; }, false},
      {"unit of 64 bytes", [](PacketDraft& p) { p.header.unit_size = 64; }, false},
      {"shard_size 63",
       [](PacketDraft& p) {
         // The shard is resized along with both size fields, so only the 63-byte shard size breaks
         // a rule.
         p.header.shard_size = 63;
         p.header.payload_size = 63;
         p.shard.resize(63);
       },
       false},
      {"no data shards", [](PacketDraft& p) { p.header.data_shards = 0; }, false},
      {"no parity shards", [](PacketDraft& p) { p.header.parity_shards = 0; }, false},
      {"no blocks", [](PacketDraft& p) { p.header.block_count = 0; }, false},
      {"block index past the count", [](PacketDraft& p) { p.header.block_index = 2; }, false},
      {"shard index past the block",
       [](PacketDraft& p) {
         // 10 data plus 2 parity shards give indices 0 to 11.
         MakeParityShard(p);
         p.header.shard_index = 12;
       },
       false},
      {"block offset at the unit end", [](PacketDraft& p) { p.header.block_offset = 1000; }, false},
      {"data shard starting past the unit",
       [](PacketDraft& p) {
         // Shard 6 of this block starts at 640 + 6 * 64 = 1024, past the 1000-byte unit.
         p.header.block_offset = 640;
         p.header.shard_index = 6;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketDraft p = GoodPacket();
    c.change(p);
    EXPECT_EQ(Parses(Write(p)), c.accepted);
  }
}

TEST(NativeVideoPayload, RawByteRules) {
  struct Case {
    const char* name;
    size_t offset;  // from the start of the inner RTP header
    uint8_t value;
  };
  // Offsets count from the inner RTP header. The changes at offset 0 set the extension, CSRC
  // count, padding or version bits, and the others sit inside the shard header.
  const Case cases[] = {
      {"extension bit", 0, 0x90}, {"one CSRC", 0, 0x81}, {"padding bit", 0, 0xA0},
      {"version 1", 0, 0x40},     {"magic", 12, 'z'},    {"format version 2", 14, 2},
      {"reserved byte", 45, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = Write(GoodPacket());
    // Adding 1 skips the one-byte prefix of the good record.
    record[1 + c.offset] = std::byte{c.value};
    EXPECT_FALSE(Parses(record));
  }
  // A record of exactly the headers is refused.
  auto record = Write(GoodPacket());
  // Both headers are present but no shard byte follows.
  record.resize(1 + 46);
  EXPECT_FALSE(Parses(record));
}

TEST(NativeVideoPayload, FailedParseLeavesOutputUntouched) {
  auto record = Write(GoodPacket());
  // The record then ends one byte past its shard, so the parse fails.
  record.back() = std::byte{0};
  record.push_back(std::byte{0});
  ParsedNativePacket out;
  out.sequence = 0x5555;
  out.header.frame_number = 99;
  EXPECT_FALSE(ParsePacket(record, out));
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(+out.sequence, 0x5555);
  EXPECT_EQ(+out.header.frame_number, 99u);
}

TEST(NativeVideoPayload, MvtmForm) {
  PacketDraft p = GoodPacket();
  p.header.header_size = 56;
  // The record holds the 56 header bytes and the 64-byte shard, with no prefix.
  auto record = WriteMvtmRecord(p.header, p.shard);
  ASSERT_EQ(record.size(), 56u + 64);
  MvtmHeader out{};
  ASSERT_TRUE(ReadMvtmRecord(record, out));
  EXPECT_EQ(+out.frame_number, 42u);
  EXPECT_EQ(+out.sequence, 0x1234u);
  EXPECT_EQ(+out.header_size, 56);
  // Bytes between the header and header_size are ignored.
  p.header.header_size = 60;
  record = WriteMvtmRecord(p.header, p.shard);
  // Byte 57 lies in the gap between the 56 header bytes and header_size 60.
  record[57] = std::byte{0xEE};
  EXPECT_TRUE(ReadMvtmRecord(record, out));
  EXPECT_EQ(+out.header_size, 60);

  struct Case {
    const char* name;
    std::function<void(MvtmHeader&)> change;
  };
  const Case refused[] = {
      {"header_size below 56", [](MvtmHeader& h) { h.header_size = 55; }},
      {"version 2", [](MvtmHeader& h) { h.version = 2; }},
      {"kind 3", [](MvtmHeader& h) { h.kind = 3; }},
      {"short data shard", [](MvtmHeader& h) { h.payload_size = 63; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    MvtmHeader h = GoodPacket().header;
    h.header_size = 56;
    c.change(h);
    // The record keeps 56 + 64 bytes so that only the named rule breaks.
    auto bad = WriteMvtmRecord(GoodPacket().header, Bytes(64, 1));
    WriteMvtmHeader(h, std::span<std::byte, MvtmHeader::kSize>(bad.data(), MvtmHeader::kSize));
    EXPECT_FALSE(ReadMvtmRecord(bad, out));
  }
  // 55 bytes cannot hold the 56-byte header.
  EXPECT_FALSE(ReadMvtmRecord(std::span(record).first(55), out));
}

TEST(NativeVideoPayload, UnitHeaderChecks) {
  struct Case {
    const char* name;
    std::function<void(testing::NativeUnit&)> change;
    size_t extraBytes;
    uint8_t packetKind;
    bool accepted;
  };
  // The default unit has a 64-byte header and 1000 payload bytes. The unit must be exactly
  // header_size + payload_size long, its kind must match the packets' kind, and its codec must be
  // known for that kind.
  const Case cases[] = {
      {"header 64, payload 1000, unit 1064", [](testing::NativeUnit&) {}, 0, kMediaKindVideo, true},
      {"unit one byte longer", [](testing::NativeUnit&) {}, 1, kMediaKindVideo, false},
      {"longer header", [](testing::NativeUnit& u) { u.headerSize = 80; }, 0, kMediaKindVideo,
       true},
      {"audio Opus",
       [](testing::NativeUnit& u) {
         u.kind = MediaKind::Audio;
         u.codec = 16;
       },
       0, kMediaKindAudio, true},
      {"kind differs from the packets", [](testing::NativeUnit&) {}, 0, kMediaKindAudio, false},
      {"video codec 4", [](testing::NativeUnit& u) { u.codec = 4; }, 0, kMediaKindVideo, false},
      {"video codec 0", [](testing::NativeUnit& u) { u.codec = 0; }, 0, kMediaKindVideo, false},
      {"audio codec 20",
       [](testing::NativeUnit& u) {
         u.kind = MediaKind::Audio;
         u.codec = 20;
       },
       0, kMediaKindAudio, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::NativeUnit unit;
    unit.payload = Bytes(1000, 7);
    c.change(unit);
    auto bytes = testing::BuildAccessUnit(unit);
    // Extra bytes go after the payload, so the unit is longer than its header says.
    bytes.resize(bytes.size() + c.extraBytes);
    // The third argument caps payload_size; here it is far above 1000, so only the header rules
    // decide.
    EXPECT_EQ(CheckMvauHeader(bytes, c.packetKind, 33554432), c.accepted);
  }

  testing::NativeUnit unit;
  unit.payload = Bytes(1000, 7);
  const auto good = testing::BuildAccessUnit(unit);
  struct Patch {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  const Patch patches[] = {
      {"magic", 0, 'X'},         {"version 2", 4, 2},
      {"header_size 63", 6, 63}, {"header_size past the unit", 7, 0x10},
      {"payload_size 0", 12, 0},
  };
  for (const Patch& patch : patches) {
    SCOPED_TRACE(patch.name);
    auto bytes = good;
    bytes[patch.offset] = std::byte{patch.value};
    // 1000 needs more than one byte, so all four bytes of payload_size are cleared to reach 0.
    if (patch.offset == 12) std::memset(bytes.data() + 12, 0, 4);
    EXPECT_FALSE(CheckMvauHeader(bytes, kMediaKindVideo, 33554432));
  }
  // The cap is inclusive: a payload of 1000 fails against 999 and passes against 1000.
  EXPECT_FALSE(CheckMvauHeader(good, kMediaKindVideo, 999));  // payload above the limit
  EXPECT_TRUE(CheckMvauHeader(good, kMediaKindVideo, 1000));
  // 63 bytes are shorter than the smallest header, 64.
  EXPECT_FALSE(CheckMvauHeader(std::span(good).first(63), kMediaKindVideo, 33554432));

  MvauHeader header{};
  unit.pts = 0x1122334455667788;
  unit.videoMetadata3 = 0xCAFEBABE;
  unit.metadata13 = 0x0102030405060708;
  // When an output header is given, the parsed fields are copied into it on success.
  ASSERT_TRUE(CheckMvauHeader(testing::BuildAccessUnit(unit), kMediaKindVideo, 33554432, &header));
  EXPECT_EQ(+header.pts, 0x1122334455667788u);
  EXPECT_EQ(+header.video_metadata3, 0xCAFEBABEu);
  EXPECT_EQ(+header.metadata13, 0x0102030405060708u);
}

}  // namespace
}  // namespace zorvan::protocol
