/*
 * Checks how DecodeFrameMetadata turns a serialized wire FrameMetadata message into FrameMetadata,
 * and how CopyFrameMetadata moves the result into a CompletedAccessUnit. Every case starts from
 * the message Valid() builds, changes one thing, serializes it and decodes it through the local
 * Decode helper. The cases cover field mapping, range limits, the payload size bound, allocation
 * failure, and which fields are already written when a check fails late.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "common/wire/FrameMetadata.h"
#include "support/Allocations.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace {

using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::CopyFrameMetadata;
using zorvan::protocol::DecodeFrameMetadata;
using zorvan::protocol::FrameMetadata;
using Bytes = std::vector<std::uint8_t>;
using WireMetadata = zorvanesse::protocol::v1::FrameMetadata;

constexpr std::size_t kUnitBytes = 5000;

// Several fields sit at the top of their accepted range (encoder backend 255, video value 4 65535,
// host time 0xFFFFFFFF), so a Limits case only has to add one to push the field out of range.
WireMetadata Valid() {
  WireMetadata m;
  m.set_version(1);
  m.set_stream_id(3);
  m.set_generation(4);
  m.set_frame_number(0x1122334455ull);
  m.set_codec(2);
  m.set_flags(0x110);
  m.set_access_unit_bytes(kUnitBytes);
  m.set_pts(900000);
  m.set_media_time_us(123456789);
  m.set_host_time_us(0xFFFFFFFFu);
  m.set_value_12(0xAAAAAAAAAAAAull);
  m.set_value_13(13);
  auto* v = m.mutable_video();
  v->set_encoder_backend(255);
  v->set_conversion_path(2);
  v->set_value_3(0xFFFFFFFFu);
  v->set_value_4(65535);
  v->set_value_5(5);
  v->set_value_6(6);
  return m;
}

Bytes Serialize(const WireMetadata& m) {
  const std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Pads a valid message to exactly `size` bytes with an unknown bytes field (15).
Bytes PaddedTo(std::size_t size) {
  // The size must be at least the serialized size plus 3, or the unsigned room wraps. The two-byte
  // length handles room below 16384; for example, room 300 is written as 0xAC 0x02.
  Bytes b = Serialize(Valid());
  const std::size_t room = size - b.size() - 3;  // tag + two-byte length
  // 0x7A is field 15 with wire type 2 (15 << 3 | 2), a length-delimited field the message does not
  // define.
  b.push_back(0x7A);
  b.push_back(static_cast<std::uint8_t>(0x80 | (room & 0x7F)));
  b.push_back(static_cast<std::uint8_t>(room >> 7));
  b.insert(b.end(), room, 0x55);
  return b;
}

// Resetting out before each call means out.kind can only be nonzero if this call marked it.
bool Decode(const Bytes& payload, FrameMetadata& out, std::size_t unit = kUnitBytes) {
  out = FrameMetadata{};
  return DecodeFrameMetadata({payload.data(), payload.size()}, out, unit);
}

TEST(FrameMetadata, DecodesEveryFieldIntoTheUnitHead) {
  FrameMetadata m;
  ASSERT_TRUE(Decode(Serialize(Valid()), m));
  EXPECT_EQ(m.kind, 1);
  EXPECT_EQ(m.codec, 2);
  EXPECT_EQ(m.flags, 0x110);
  EXPECT_EQ(m.streamId, 3u);
  EXPECT_EQ(m.generation, 4u);
  EXPECT_EQ(m.frameNumber, 0x1122334455ull);
  EXPECT_EQ(m.pts, 900000u);
  EXPECT_EQ(m.mediaTimeUs, 123456789u);
  EXPECT_EQ(m.hostTimeUs, 0xFFFFFFFFu);
  EXPECT_EQ(m.metadata12, 0xAAAAAAAAAAAAull);
  EXPECT_EQ(m.metadata13, 13u);
  EXPECT_EQ(m.encoderBackend, 255);
  EXPECT_EQ(m.conversionPath, 2);
  EXPECT_EQ(m.videoMetadata3, 0xFFFFFFFFu);
  EXPECT_EQ(m.videoMetadata4, 65535);
  EXPECT_EQ(m.videoMetadata5, 5);
  EXPECT_EQ(m.videoMetadata6, 6);

  // The unit starts as Audio with its own offset and bytes. The checks below show that the copy
  // replaces kind and the metadata fields but leaves payloadOffset and bytes alone.
  CompletedAccessUnit unit;
  unit.kind = zorvan::protocol::MediaKind::Audio;
  unit.payloadOffset = 64;
  unit.bytes.resize(10);
  CopyFrameMetadata(m, unit);
  EXPECT_EQ(unit.kind, zorvan::protocol::MediaKind::Video);
  EXPECT_EQ(unit.frameNumber, 0x1122334455ull);
  EXPECT_EQ(unit.videoMetadata4, 65535);
  EXPECT_EQ(unit.payloadOffset, 64u);
  EXPECT_EQ(unit.bytes.size(), 10u);
}

TEST(FrameMetadata, Limits) {
  struct Case {
    const char* name;
    std::function<void(WireMetadata&)> edit;
    std::size_t unit;
    bool ok;
  };
  // A missing video submessage is refused, but a present, empty one is accepted. The first two
  // cases pin the size rule: access_unit_bytes may equal the unit size but not exceed it.
  const Case cases[] = {
      {"access unit exactly as large as described", [](WireMetadata&) {}, kUnitBytes, true},
      {"describes one byte more than the unit", [](WireMetadata&) {}, kUnitBytes - 1, false},
      {"access unit bytes 0", [](WireMetadata& m) { m.set_access_unit_bytes(0); }, kUnitBytes,
       false},
      {"version 0", [](WireMetadata& m) { m.set_version(0); }, kUnitBytes, false},
      {"version 2", [](WireMetadata& m) { m.set_version(2); }, kUnitBytes, false},
      {"codec H.264", [](WireMetadata& m) { m.set_codec(1); }, kUnitBytes, true},
      {"codec 3", [](WireMetadata& m) { m.set_codec(3); }, kUnitBytes, false},
      {"codec 0", [](WireMetadata& m) { m.set_codec(0); }, kUnitBytes, false},
      {"flags 65536", [](WireMetadata& m) { m.set_flags(65536); }, kUnitBytes, false},
      {"no video", [](WireMetadata& m) { m.clear_video(); }, kUnitBytes, false},
      {"empty video", [](WireMetadata& m) { m.mutable_video()->Clear(); }, kUnitBytes, true},
      {"encoder backend 256", [](WireMetadata& m) { m.mutable_video()->set_encoder_backend(256); },
       kUnitBytes, false},
      {"conversion path 256", [](WireMetadata& m) { m.mutable_video()->set_conversion_path(256); },
       kUnitBytes, false},
      {"video value 4 65536", [](WireMetadata& m) { m.mutable_video()->set_value_4(65536); },
       kUnitBytes, false},
      {"video value 5 256", [](WireMetadata& m) { m.mutable_video()->set_value_5(256); },
       kUnitBytes, false},
      {"video value 6 256", [](WireMetadata& m) { m.mutable_video()->set_value_6(256); },
       kUnitBytes, false},
  };
  for (const Case& c : cases) {
    WireMetadata m = Valid();
    c.edit(m);
    FrameMetadata out;
    EXPECT_EQ(Decode(Serialize(m), out, c.unit), c.ok) << c.name;
    // On success the decoded kind is 1; on refusal it stays at the 0 the reset left.
    EXPECT_EQ(out.kind, c.ok ? 1 : 0) << c.name;
  }
}

TEST(FrameMetadata, PayloadShape) {
  FrameMetadata out;
  // 512 bytes is the largest payload accepted; 513 is refused even though the extra byte is only
  // unknown padding.
  EXPECT_TRUE(Decode(PaddedTo(512), out));
  EXPECT_FALSE(Decode(PaddedTo(513), out));
  EXPECT_FALSE(Decode({}, out));
  Bytes cut = Serialize(Valid());
  cut.pop_back();
  EXPECT_FALSE(Decode(cut, out));
  Bytes end_group = Serialize(Valid());
  end_group.push_back(0x0C);  // an end-group tag stops the parser before the payload ends
  EXPECT_FALSE(Decode(end_group, out));
}

TEST(FrameMetadata, RunningOutOfMemoryIsARefusalNotAnException) {
  const Bytes payload = Serialize(Valid());  // the video message is allocated while parsing
  FrameMetadata out;
  bool decoded = true;
  bool threw = false;
  // Every allocation on this thread fails, including the video submessage parsing needs. Decode
  // must report false rather than let an exception escape. The last check decodes the same payload
  // with allocation restored, so the refusal can only have come from the failed allocation.
  zorvan::test::SetAllocationsFailOnThisThread(true);
  try {
    decoded = DecodeFrameMetadata({payload.data(), payload.size()}, out, kUnitBytes);
  } catch (...) {
    threw = true;
  }
  zorvan::test::SetAllocationsFailOnThisThread(false);
  EXPECT_FALSE(threw);
  EXPECT_FALSE(decoded);
  EXPECT_TRUE(Decode(payload, out));
}

// Video value 4 is checked after the head fields are stored. A refusal here leaves frameNumber and
// codec filled in, but kind is never set.
TEST(FrameMetadata, HeadIsWrittenBeforeALateVideoCheckFails) {
  WireMetadata m = Valid();
  m.mutable_video()->set_value_4(65536);
  FrameMetadata out;
  EXPECT_FALSE(Decode(Serialize(m), out));
  EXPECT_EQ(out.kind, 0);  // never marked as a decoded video unit
  EXPECT_EQ(out.frameNumber, 0x1122334455ull);
  EXPECT_EQ(out.codec, 2);
}

}  // namespace
