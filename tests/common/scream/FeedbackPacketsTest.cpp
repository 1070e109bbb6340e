/*
 * Checks the RTCP feedback builders and parsers against fixed byte sequences: probe and probe
 * echo, PLI, generic NACK, the walk over a compound packet, and congestion feedback read block by
 * block. Each parser is also given one-byte corruptions of a good packet and must refuse them,
 * which fixes which header bits, lengths, tags and counts it checks. Lengths throughout follow the
 * RTCP rule that the 16-bit length field counts 32-bit words minus one, so 0x0005 means (5 + 1) *
 * 4 = 24 bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/scream/RtcpFeedback.h"

namespace {

using namespace zorvan::rtcp;
using Bytes = std::vector<uint8_t>;

// Probe and Pli are fixed-size byte arrays; copying them into vectors lets them be compared with
// the expected bytes and corrupted in place.
template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(FeedbackPackets, ProbeEchoAndPliGoldenBytes) {
  const Probe probe = BuildProbe(0x11223344, 0xAABBCCDD, 0x0102030405060708ull);
  EXPECT_EQ(ToBytes(probe),
            (Bytes{0x8F, 0xCE, 0x00, 0x05, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD,
                   'Z',  'V',  'P',  'Q',  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  // Byte 15 is the last of the four tag bytes at 12..15; the echo keeps both SSRCs and the send
  // time of the probe it answers.
  Bytes echo = ToBytes(probe);
  echo[15] = 'R';  // only the last tag byte changes
  EXPECT_EQ(ToBytes(BuildProbeEcho(probe)), echo);

  auto parsed = ParseProbe(echo);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->echo);
  EXPECT_EQ(parsed->senderSsrc, 0x11223344u);
  EXPECT_EQ(parsed->mediaSsrc, 0xAABBCCDDu);
  EXPECT_EQ(parsed->sendTimeUs, 0x0102030405060708ull);
  // ParseProbe accepts both the probe and its echo and reports which one through the echo flag.
  EXPECT_FALSE(ParseProbe(ToBytes(probe))->echo);

  EXPECT_EQ(ToBytes(BuildPli(0x01020304, 0x05060708)),
            (Bytes{0x81, 0xCE, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  // The second SSRC passed to BuildPli comes back as mediaSsrc.
  auto pli = ParsePli(ToBytes(BuildPli(7, 9)));
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->mediaSsrc, 9u);
}

// Each case changes one byte of a good 24-byte probe; every one must make ParseProbe return
// nothing.
TEST(FeedbackPackets, MalformedProbesAreRefused) {
  const Bytes good = ToBytes(BuildProbe(1, 2, 3));
  struct Case {
    const char* name;
    size_t index;
    uint8_t value;
  };
  for (const Case& c :
       {Case{"first byte", 0, 0x8E}, Case{"packet type", 1, 0xCD}, Case{"length", 3, 0x04},
        Case{"tag", 12, 'X'}, Case{"last tag byte", 15, 'S'}}) {
    Bytes bad = good;
    bad[c.index] = c.value;
    EXPECT_FALSE(ParseProbe(bad)) << c.name;
  }
  // 23 bytes is one short of what the length field claims, and the longer copy is one past it: the
  // probe parser requires the exact size, unlike congestion feedback below, which ignores trailing
  // bytes.
  EXPECT_FALSE(ParseProbe(std::span(good).first(23)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ParseProbe(longer));
}

TEST(FeedbackPackets, NackGoldenBytesAndCap) {
  const uint16_t seqs[] = {1, 0xFFFF};
  // Each lost number gets its own 4-byte FCI with a zero bitmask, so two numbers give 12 + 2 * 4 =
  // 20 bytes and a length field of 20 / 4 - 1 = 4.
  EXPECT_EQ(BuildNack(0x0A0B0C0D, 0x01020304, seqs),
            (Bytes{0x81, 0xCD, 0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02,
                   0x03, 0x04, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
  // With no lost numbers the builder writes nothing rather than a NACK with no FCI.
  EXPECT_TRUE(BuildNack(1, 2, {}).empty());

  std::vector<uint16_t> many(40);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(100 + i);
  // Forty consecutive numbers still get one FCI each, and only the first 32 are kept: 12 + 32 * 4
  // = 140 bytes, length field 140 / 4 - 1 = 34, numbers 132..139 dropped.
  const Bytes full = BuildNack(1, 2, many);
  ASSERT_EQ(full.size(), 140u);
  EXPECT_EQ(ReadU16(&full[2]), 34);
  auto view = ParseNack(full);
  ASSERT_TRUE(view);
  std::vector<uint16_t> named;
  view->ForEachLost([&](uint16_t s) { named.push_back(s); });
  EXPECT_EQ(named, std::vector<uint16_t>(many.begin(), many.begin() + 32));
}

TEST(FeedbackPackets, NackParsingExpandsBitmaskAndChecksShape) {
  // PID 0xFFFE with BLP bits 0 and 2: 0xFFFE, 0xFFFF, 0x0001 (wraps).
  Bytes nack{0x81, 0xCD, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFE, 0x00, 0x05};
  auto view = ParseNack(nack);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->senderSsrc, 1u);
  EXPECT_EQ(view->mediaSsrc, 2u);
  std::vector<uint16_t> named;
  view->ForEachLost([&](uint16_t s) { named.push_back(s); });
  EXPECT_EQ(named, (std::vector<uint16_t>{0xFFFE, 0xFFFF, 0x0001}));

  // Shapes that must be refused: FMT 2 instead of 1, a length one word longer than the bytes, a
  // packet with no FCI, and 33 FCIs, one past the builder's cap.
  Bytes wrongFmt = nack;
  wrongFmt[0] = 0x82;
  Bytes wrongLength = nack;
  wrongLength[3] = 0x04;
  Bytes tooShort(nack.begin(), nack.begin() + 12);
  // The length is set to 2 to match the 12 bytes left, so the refusal comes from the missing FCI
  // and not from a size mismatch.
  tooShort[3] = 0x02;
  std::vector<uint16_t> thirtyThree(33, 7);
  Bytes tooLong = BuildNack(1, 2, thirtyThree);  // 140 bytes: one more FCI makes 144
  tooLong.insert(tooLong.end(), {0, 7, 0, 0});
  // 35 words is (35 + 1) * 4 = 144 bytes, equal to the real size, so only the FCI count can cause
  // the refusal.
  tooLong[3] = 35;
  for (const Bytes& bad : {wrongFmt, wrongLength, tooShort, tooLong}) {
    EXPECT_FALSE(ParseNack(bad));
  }
}

// ForEachPacket steps by each header's length; after the 24-byte probe and 12-byte PLI only 20
// bytes remain, fewer than the 40 the third header claims, so the walk stops there and the packets
// already passed are still delivered.
TEST(FeedbackPackets, CompoundWalkStopsAtAnOverlongPacket) {
  Bytes compound = ToBytes(BuildProbe(1, 2, 3));
  const Pli pli = BuildPli(4, 5);
  compound.insert(compound.end(), pli.begin(), pli.end());
  compound.insert(compound.end(), {0x81, 0xCE, 0x00, 0x09, 0, 0, 0, 0});  // claims 40 bytes
  compound.insert(compound.end(), pli.begin(), pli.end());                // never reached
  std::vector<size_t> sizes;
  ForEachPacket(compound, [&](std::span<const uint8_t> packet) {
    sizes.push_back(packet.size());
    return true;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{24, 12}));
}

// One block with two reports (no padding), one with one report (padding), timestamp.
Bytes TwoBlockFeedback() {
  // 36 bytes, matching the length field (8 + 1) * 4: the first block's two 2-byte metrics fill one
  // word, the second block's single metric is followed by two zero bytes to reach the word
  // boundary.
  return Bytes{0x8B, 0xCD, 0x00, 0x08, 0xDE, 0xAD, 0xBE, 0xEF,  // header, A = 32
               0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x02,  // ssrc 7, begin 65535, 2
               0xBF, 0xFE, 0x00, 0x00,                          // R ECN 1 ATO 0x1FFE; lost
               0x00, 0x00, 0x00, 0x08, 0x00, 0x10, 0x00, 0x01,  // ssrc 8, begin 16, 1
               0x80, 0x05, 0x00, 0x00,                          // R ATO 5; padding
               0x12, 0x34, 0x56, 0x78};                         // report timestamp
}

// The first block begins at 65535 with count 2, so its two metrics cover 65535 and 0; Metric(k)
// returns the raw 16-bit word that DecodeMetric splits.
TEST(FeedbackPackets, CongestionFeedbackIsReadBlockByBlock) {
  const Bytes packet = TwoBlockFeedback();
  auto view = CongestionFeedbackView::Parse(packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->SenderSsrc(), 0xDEADBEEFu);
  EXPECT_EQ(view->ReportTimestamp(), 0x12345678u);
  EXPECT_EQ(view->Size(), packet.size());
  std::vector<FeedbackReportBlock> blocks;
  view->ForEachBlock([&](const FeedbackReportBlock& b) { blocks.push_back(b); });
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].mediaSsrc, 7u);
  EXPECT_EQ(blocks[0].beginSeq, 0xFFFF);
  EXPECT_EQ(blocks[0].count, 2);
  const FeedbackMetric m = DecodeMetric(blocks[0].Metric(0));
  EXPECT_TRUE(m.received);
  EXPECT_EQ(m.ecn, 1);
  EXPECT_EQ(m.arrivalOffset, 0x1FFE);
  EXPECT_FALSE(DecodeMetric(blocks[0].Metric(1)).received);
  EXPECT_EQ(blocks[1].beginSeq, 16);
  EXPECT_EQ(DecodeMetric(blocks[1].Metric(0)).arrivalOffset, 5);
  // EncodeMetric is the inverse of DecodeMetric for a received packet: ECN 1 and offset 0x1FFE
  // give back the first metric of the first block.
  EXPECT_EQ(EncodeMetric(1, 0x1FFE), 0xBFFE);
}

TEST(FeedbackPackets, CongestionFeedbackAcceptanceRules) {
  const Bytes good = TwoBlockFeedback();
  struct Case {
    const char* name;
    size_t index;
    uint8_t value;
  };
  // Byte 3 is the low byte of the length, byte 15 the low byte of the first block's report count;
  // a count of 4 needs eight metric bytes where the body leaves room for fewer.
  for (const Case& c : {
           Case{"FMT", 0, 0x8A},
           Case{"padding bit", 0, 0xAB},
           Case{"packet type", 1, 0xCE},
           Case{"body shorter than blocks", 3, 0x07},
           Case{"body longer than blocks", 3, 0x09},
           Case{"body below header", 3, 0x01},
           Case{"zero reports", 15, 0x00},
           Case{"block runs past body", 15, 0x04},
       }) {
    Bytes bad = good;
    bad[c.index] = c.value;
    EXPECT_FALSE(CongestionFeedbackView::Parse(bad)) << c.name;
  }
  // The timestamp must be there; bytes after it are not looked at.
  EXPECT_FALSE(CongestionFeedbackView::Parse(std::span(good).first(good.size() - 1)));
  Bytes trailing = good;
  trailing.push_back(0x55);
  EXPECT_TRUE(CongestionFeedbackView::Parse(trailing));

  // Only a header and a timestamp: A = 8 is accepted with no block; A = 4096 is not.
  Bytes empty{0x8B, 0xCD, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 9};
  EXPECT_TRUE(CongestionFeedbackView::Parse(empty));
  // Length 1024 gives (1024 + 1) * 4 = 4100 bytes, exactly the buffer size, so the refusal is for
  // size alone.
  Bytes huge(4100, 0);
  huge[0] = 0x8B;
  huge[1] = 0xCD;
  WriteU16(&huge[2], 1024);
  EXPECT_FALSE(CongestionFeedbackView::Parse(huge));
}

}  // namespace
