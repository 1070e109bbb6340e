// Reading frame metadata from the SEI of an access unit, moving the delimiter to the
// front, and numbering audio frames.
#include <gtest/gtest.h>

#include "support/FrameMetadataSei.h"
#include "transport/MediaUnits.h"

namespace zorvanesse::transport {
namespace {

using zorvan::testing::SeiFrame;

// Builds a byte vector from int literals so cases can be written as plain numbers.
std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

// The stream, generation, frame number, flags and pts come back from the synthetic unit's SEI, and
// bytes holds the whole unit. Flags 0x10 is what IsKey reports as key.
TEST(MediaUnits, FrameMetadataIsReadFromTheSei) {
  SeiFrame f;
  f.streamId = 3;
  f.generation = 2;
  f.frameNumber = 77;
  f.flags = 0x10;
  f.pts = 1234;
  const auto unit = zorvan::testing::SyntheticH264Unit(f, 300);
  auto parsed = ParseFrameMetadata(unit, 1);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->streamId, 3u);
  EXPECT_EQ(parsed->generation, 2u);
  EXPECT_EQ(parsed->frameNumber, 77u);
  EXPECT_TRUE(parsed->IsKey());
  EXPECT_EQ(parsed->pts, 1234u);
  EXPECT_EQ(parsed->bytes.size(), unit.size());
  EXPECT_FALSE(ParseFrameMetadata(unit, 2));  // metadata of the other codec
}

TEST(MediaUnits, EscapedSeiPayloadAndNoSei) {
  SeiFrame f;
  f.frameNumber = 0x30000;  // its varint holds zero bytes that need escaping nearby
  f.pts = 0;
  const auto unit = zorvan::testing::SyntheticH264Unit(f, 10);
  EXPECT_TRUE(ParseFrameMetadata(unit, 1));
  // A start code followed by a 0x65 NAL and no SEI yields nothing, and so does a unit that ends
  // right after an SEI header byte 6.
  const std::vector<uint8_t> plain = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5};
  EXPECT_FALSE(ParseFrameMetadata(plain, 1));
  EXPECT_FALSE(ParseFrameMetadata(std::vector<uint8_t>{0, 0, 1, 6}, 1));
}

TEST(MediaUnits, DelimiterMovesToTheFront) {
  struct Case {
    const char* name;
    std::vector<std::byte> in;
    std::vector<std::byte> out;
  };
  // The 0x09 delimiter moves before SPS and PPS, taking its own 3-byte start code, while SPS keeps
  // its 4-byte one. A unit that already starts with the delimiter is unchanged, and so is one
  // whose delimiter follows the slice.
  const Case cases[] = {
      {"sps pps aud slice", B({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 9}),
       B({0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 9})},
      {"aud first", B({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 9}),
       B({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 9})},
      {"aud after slice", B({0, 0, 1, 0x65, 9, 0, 0, 1, 0x09, 0xF0}),
       B({0, 0, 1, 0x65, 9, 0, 0, 1, 0x09, 0xF0})},
  };
  for (const Case& c : cases) {
    auto bytes = c.in;
    MoveAccessUnitDelimiterToFront(bytes, 1);
    EXPECT_EQ(bytes, c.out) << c.name;
  }
}

// Numbers follow timestamps in units of the frame duration: 960 gives 1, 1920 gives 2, and a step
// of 2880 (three durations) gives 5. A repeated timestamp is refused. Byte 36 of the configuration
// is the generation, and any change to it, even back to an earlier value, restarts numbering at 1
// from the next timestamp.
TEST(MediaUnits, AudioNumbering) {
  AudioNumbering n;
  zorvan::protocol::CompletedAccessUnit unit;
  EXPECT_FALSE(n.Stamp(960, 960, unit));  // no configuration yet
  std::vector<uint8_t> config(112, 0);
  config[36] = 4;
  n.Configure(config);
  EXPECT_TRUE(n.Stamp(960, 960, unit));
  EXPECT_EQ(unit.frameNumber, 1u);
  EXPECT_TRUE(n.Stamp(1920, 960, unit));
  EXPECT_EQ(unit.frameNumber, 2u);
  EXPECT_TRUE(n.Stamp(1920 + 2880, 960, unit));
  EXPECT_EQ(unit.frameNumber, 5u);
  EXPECT_FALSE(n.Stamp(1920 + 2880, 960, unit));  // repeated timestamp
  config[36] = 5;  // new generation restarts at 1
  n.Configure(config);
  EXPECT_TRUE(n.Stamp(99999, 960, unit));
  EXPECT_EQ(unit.frameNumber, 1u);
  EXPECT_TRUE(n.Stamp(99999 + 960, 960, unit));
  config[36] = 4;  // a return to an earlier generation is a new stream as well
  n.Configure(config);
  EXPECT_TRUE(n.Stamp(99999 + 1920, 960, unit));
  EXPECT_EQ(unit.frameNumber, 1u);
  EXPECT_EQ(unit.generation, 4u);
}

}  // namespace
}  // namespace zorvanesse::transport
