/*
 * Checks the data-channel open message that MakeOpenMessage writes and ParseOpenMessage reads. It
 * covers the reliability-to-wire mapping for each channel type, refusal of truncated or
 * inconsistent messages, and PeerConnection's refusal of limits the message cannot carry.
 */
#include <gtest/gtest.h>

#include "rtc/PeerConnection.h"
#include "rtc/impl/DataChannelProtocol.h"

namespace {

using rtc::impl::MakeOpenMessage;
using rtc::impl::ParseOpenMessage;

// Narrows each int to a byte, so test messages can be written as short lists.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

TEST(DataChannelProtocolTest, OpenMessagesRoundTrip) {
  struct Case {
    const char* name;
    rtc::Reliability reliability;
    uint8_t type;
    uint32_t parameter;
  };
  // Exactly one reliability setting per channel type, plus the unordered flag.
  rtc::Reliability reliable, unordered, rexmit, lossy, timed, longest;
  unordered.unordered = true;
  rexmit.maxRetransmits = 65535;
  lossy.unordered = true;
  lossy.maxRetransmits = 0;
  timed.maxPacketLifeTime = std::chrono::milliseconds(1500);
  longest.unordered = true;
  longest.maxPacketLifeTime = rtc::Reliability::kMaxPacketLifeTime;
  const Case cases[] = {
      {"reliable", reliable, 0x00, 0},
      {"unordered", unordered, 0x80, 0},
      {"rexmit", rexmit, 0x01, 65535},
      {"unordered rexmit 0", lossy, 0x81, 0},
      {"timed", timed, 0x02, 1500},
      {"longest lifetime", longest, 0x82, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = MakeOpenMessage(c.reliability, "zorvanesse/mouse/1", "p");
    // A 12-byte header, then the 18-byte label and the 1-byte protocol.
    ASSERT_EQ(bytes.size(), 12u + 18u + 1u);
    EXPECT_EQ(uint8_t(bytes[0]), 0x03);
    // The channel-type byte comes from the table. 0x80 marks unordered, and 0x01 and 0x02 select
    // retransmit and lifetime limits.
    EXPECT_EQ(uint8_t(bytes[1]), c.type);
    // Bytes 4–7 hold the limit, big-endian. The longest lifetime fills all 32 bits as 0xFFFFFFFF.
    uint32_t parameter = (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) |
                         (uint32_t(bytes[6]) << 8) | uint32_t(bytes[7]);
    EXPECT_EQ(parameter, c.parameter);
    // Parsing the builder's output returns every reliability field unchanged.
    auto parsed = ParseOpenMessage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->label, "zorvanesse/mouse/1");
    EXPECT_EQ(parsed->protocol, "p");
    EXPECT_EQ(parsed->reliability.unordered, c.reliability.unordered);
    EXPECT_EQ(parsed->reliability.maxRetransmits, c.reliability.maxRetransmits);
    EXPECT_EQ(parsed->reliability.maxPacketLifeTime, c.reliability.maxPacketLifeTime);
  }
}

TEST(DataChannelProtocolTest, RefusesMalformedOpenMessages) {
  // Each entry breaks one rule: fewer than 12 header bytes; a type other than open; label and
  // protocol lengths that do not add up to the bytes present; a channel type not in the table; or
  // a retransmit count of 0x00010000, which is 65536.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty", {}},
      {"short header", Bytes({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"ack, not open", Bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label longer than the message", Bytes({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a'})},
      {"trailing bytes", Bytes({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'})},
      {"unknown channel type", Bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"retransmits over 65535", Bytes({0x03, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParseOpenMessage(bytes.data(), bytes.size()));
  }
}


// A channel's limits are checked before it is made: a lifetime the open message cannot
// carry is refused instead of being cut to its low 32 bits.
TEST(DataChannelProtocolTest, ChannelLimitsOutsideTheWireRangeAreRefused) {
  rtc::PeerConnection connection;
  auto make = [&](std::optional<std::chrono::milliseconds> lifetime,
                  std::optional<unsigned> retransmits) {
    rtc::DataChannelInit init;
    init.reliability.maxPacketLifeTime = lifetime;
    init.reliability.maxRetransmits = retransmits;
    return connection.createDataChannel("limits", init);
  };
  using std::chrono::milliseconds;
  // A negative lifetime cannot be written, so it is refused.
  EXPECT_THROW(make(milliseconds(-1), std::nullopt), std::invalid_argument);
  // 2^32 ms is one past the largest lifetime that fits the 32-bit field.
  EXPECT_THROW(make(milliseconds(0x100000000ll), std::nullopt), std::invalid_argument);
  // 65536 is one past the largest retransmit count accepted.
  EXPECT_THROW(make(std::nullopt, 65536u), std::invalid_argument);
  // A lifetime and a retransmit limit on the same channel are refused together.
  EXPECT_THROW(make(milliseconds(10), 1u), std::invalid_argument);
  // The largest lifetime is accepted and kept unchanged on the channel.
  auto longest = make(rtc::Reliability::kMaxPacketLifeTime, std::nullopt);
  EXPECT_EQ(longest->reliability().maxPacketLifeTime, rtc::Reliability::kMaxPacketLifeTime);
  // A lifetime of 0 ms is accepted and stays 0, not treated as unset.
  EXPECT_EQ(make(milliseconds(0), std::nullopt)->reliability().maxPacketLifeTime, milliseconds(0));
  connection.close();
}

}  // namespace
