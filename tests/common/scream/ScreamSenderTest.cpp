// Rules of the SCReAM congestion control: window bounds, reactions to loss, ECN-CE and
// queuing delay, loss detection, stale feedback, stream scheduling with credit, and the
// statistics line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamSender.h"

namespace {

using zorvan::ScreamRtpQueue;
using zorvan::ScreamSender;

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kReceiverOffset = 5'000'000;  // receiver clock ahead of the sender's
constexpr uint32_t kOwd = 655;                   // 10 ms base one-way delay

// A plain queue of packet sizes, as the pacer keeps them.
class FakeQueue : public ScreamRtpQueue {
 public:
  struct Packet {
    int size;
    uint16_t seq;
    uint32_t queuedT;
  };
  int Clear() override {
    const int n = static_cast<int>(packets.size());
    packets.clear();
    ++clears;
    return n;
  }
  int SizeOfNextRtp() const override { return packets.empty() ? -1 : packets.front().size; }
  int SeqNrOfNextRtp() const override { return packets.empty() ? -1 : packets.front().seq; }
  int SeqNrOfLastRtp() const override { return packets.empty() ? -1 : packets.back().seq; }
  int BytesInQueue() const override {
    int b = 0;
    for (const auto& p : packets) b += p.size;
    return b;
  }
  int SizeOfQueue() const override { return static_cast<int>(packets.size()); }
  float GetDelay(uint32_t now) const override {
    return packets.empty() ? 0 : static_cast<int32_t>(now - packets.front().queuedT) / 65536.0f;
  }
  std::deque<Packet> packets;
  int clears = 0;
};

struct Ack {
  uint16_t seq;
  bool received = true;
  uint8_t ecn = 0;
  uint32_t extraDelay = 0;  // queuing delay in ticks
};

// RFC 8888 feedback with one report block.
std::vector<uint8_t> Feedback(uint32_t ssrc, uint16_t begin, const std::vector<uint16_t>& metrics,
                              uint32_t reportTime) {
  const size_t count = metrics.size();
  const size_t block = 8 + 2 * ((count + 1) & ~size_t{1});
  std::vector<uint8_t> out(8 + block + 4, 0);
  out[0] = 0x8B;
  out[1] = 0xCD;
  zorvan::rtcp::WriteU16(&out[2], static_cast<uint16_t>((8 + block) / 4));
  zorvan::rtcp::WriteU32(&out[4], 0xFEEDF00D);
  zorvan::rtcp::WriteU32(&out[8], ssrc);
  zorvan::rtcp::WriteU16(&out[12], begin);
  zorvan::rtcp::WriteU16(&out[14], static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) zorvan::rtcp::WriteU16(&out[16 + 2 * i], metrics[i]);
  zorvan::rtcp::WriteU32(&out[8 + block], reportTime);
  return out;
}

// One sender with one stream, a fake queue, and the ticks of the sender's clock.
class Harness {
 public:
  explicit Harness(ScreamSender::StreamParameters p = {}) {
    sender.SetCwndMinLowerBound(ScreamSender::kCwndMinLowerBound);
    EXPECT_TRUE(sender.RegisterStream(kSsrc, &queue, p));
  }

  // Queues and sends `n` packets at the current time; returns the first sequence number.
  uint16_t Send(int n, int size = 1200, bool markLast = true, std::optional<uint32_t> ts = {}) {
    const uint16_t first = seq;
    const uint32_t timestamp = ts ? *ts : static_cast<uint32_t>(uint64_t{t} * 90000 / 65536);
    for (int i = 0; i < n; ++i) {
      const bool marker = markLast && i + 1 == n;
      queue.packets.push_back({size, seq, t});
      sender.OnMediaPacket(t, kSsrc, size, marker);
      if (!queue.packets.empty()) queue.packets.pop_front();
      sender.OnPacketSent(t, kSsrc, size, seq, marker, 0.0f, timestamp);
      sent[seq] = t;
      ++seq;
    }
    return first;
  }

  // Feedback at the current time for the given packets (one block from the first to the
  // last number).
  void Acknowledge(const std::vector<Ack>& acks) {
    const uint16_t begin = acks.front().seq;
    const uint16_t end = acks.back().seq;
    std::map<uint16_t, Ack> bySeq;
    for (const auto& a : acks) bySeq[a.seq] = a;
    const uint32_t report = t + kReceiverOffset;
    std::vector<uint16_t> metrics;
    for (uint16_t s = begin;; ++s) {
      auto it = bySeq.find(s);
      if (it == bySeq.end() || !it->second.received) {
        metrics.push_back(0);
      } else {
        const uint32_t arrival = sent[s] + kReceiverOffset + kOwd + it->second.extraDelay;
        const uint32_t ato = std::min<uint32_t>((report - arrival) >> 6, 0x1FFE);
        metrics.push_back(zorvan::rtcp::EncodeMetric(it->second.ecn, static_cast<uint16_t>(ato)));
      }
      if (s == end) break;
    }
    const auto packet = Feedback(kSsrc, begin, metrics, report);
    sender.OnFeedback(t, packet);
  }

  // A round: send n packets, wait a round trip, acknowledge them all (minus `lost`).
  void Round(int n, std::set<int> lost = {}, uint8_t ecn = 0, uint32_t extraDelay = 0,
             int size = 1200) {
    const uint16_t first = Send(n, size);
    t += 2 * kOwd + extraDelay;
    std::vector<Ack> acks;
    for (int i = 0; i < n; ++i) {
      acks.push_back({static_cast<uint16_t>(first + i), !lost.count(i), ecn, extraDelay});
    }
    Acknowledge(acks);
    t += 655;  // 10 ms to the next round
  }

  ScreamSender sender;
  FakeQueue queue;
  uint32_t t = 1000;
  uint16_t seq = 1;
  std::map<uint16_t, uint32_t> sent;
};

TEST(ScreamSenderTest, WindowStaysWithinItsBounds) {
  struct Case {
    const char* name;
    int packetSize;
    int packetsPerRound;
    int rounds;
    bool lossy;
    bool reachesFloor;
  };
  // Bytes of lost packets also leave the flight as "newly acknowledged", so with large
  // packets the window settles where a cut and the growth of one round balance.
  const Case cases[] = {
      {"heavy loss, small packets", 200, 10, 400, true, true},
      {"heavy loss, large packets", 1400, 10, 400, true, false},
      {"huge clean rounds", 2'000'000, 60, 40, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreamSender::StreamParameters p;
    p.maxBitrate = 1e12f;
    Harness h(p);
    int lowest = INT32_MAX, highest = 0;
    for (int r = 0; r < c.rounds; ++r) {
      std::set<int> lost;
      if (c.lossy)  // all but the last of each round
        for (int i = 0; i + 1 < c.packetsPerRound; ++i) lost.insert(i);
      h.Round(c.packetsPerRound, lost, 0, c.lossy ? 6554 : 0, c.packetSize);
      lowest = std::min(lowest, h.sender.Cwnd());
      highest = std::max(highest, h.sender.Cwnd());
    }
    const int floor = std::max(ScreamSender::kCwndMinLowerBound, 2 * c.packetSize);
    EXPECT_GE(lowest, floor);
    EXPECT_LE(highest, ScreamSender::kMaxCwnd);
    if (c.reachesFloor) {
      EXPECT_LE(lowest, floor + c.packetSize) << "sustained loss should drive it to the floor";
    } else if (c.lossy) {
      EXPECT_LT(lowest, 65536 / 4);
    } else {
      EXPECT_EQ(highest, ScreamSender::kMaxCwnd) << "huge acknowledged flights reach the ceiling";
    }
  }
}

// Clean rounds of ten packets.
void WarmUp(Harness& h, int rounds = 30) {
  for (int r = 0; r < rounds; ++r) h.Round(10);
}

// Clean rounds that keep the whole window in flight.
void Fill(Harness& h, int rounds) {
  for (int r = 0; r < rounds; ++r) h.Round(h.sender.Cwnd() / 1200 + 2);
}

TEST(ScreamSenderTest, SingleLossDoesNotReduceButSustainedLossDoes) {
  Harness h;
  WarmUp(h);
  const int before = h.sender.Cwnd();
  // One lost packet: found when it falls out of the 512-number window.
  h.Round(10, {3});
  for (int r = 0; r < 60; ++r) h.Round(10);
  EXPECT_EQ(h.sender.StreamLostPackets(kSsrc), 1u);
  EXPECT_LT(h.sender.LossRatio(), 0.01f);
  EXPECT_GE(h.sender.Cwnd(), before);

  // Three of ten lost (reports end with a received packet, as the receiver writes them):
  // the smoothed ratio passes 1 % and the window backs off.
  const int peak = h.sender.Cwnd();
  int lowest = peak;
  for (int r = 0; r < 150; ++r) {
    h.Round(10, {0, 3, 6});
    lowest = std::min(lowest, h.sender.Cwnd());
  }
  EXPECT_GT(h.sender.LossRatio(), 0.01f);
  EXPECT_LT(lowest, peak * 0.95);
}

TEST(ScreamSenderTest, LossEventCutsByTheLossFactorOncePerRoundTrip) {
  Harness h;
  WarmUp(h);
  // Losses are found once they leave the 512-number window (about 51 rounds here).
  int round = 0;
  int before = 0;
  for (; round < 80; ++round) {
    before = h.sender.Cwnd();
    h.Round(10, {1, 4, 7});
    if (h.sender.Cwnd() < before) break;
  }
  ASSERT_LT(round, 80);
  // Far less than the window is in flight, so nothing of the cut is given back.
  EXPECT_EQ(h.sender.Cwnd(), static_cast<int>(0.95f * before));
  // More losses within the same round trip do not cut again.
  const int cut = h.sender.Cwnd();
  const uint16_t first = h.Send(10);
  h.t += 100;  // far less than the smoothed RTT since the cut
  std::vector<Ack> acks;
  for (int i = 0; i < 10; ++i) acks.push_back({static_cast<uint16_t>(first + i), i % 3 != 1});
  h.Acknowledge(acks);
  EXPECT_GE(h.sender.Cwnd(), cut);
}

TEST(ScreamSenderTest, EcnCeCutsTheWindowOncePerReactionTime) {
  Harness h;
  WarmUp(h);
  const int before = h.sender.Cwnd();
  h.Round(10, {}, 3);
  const int afterFirst = h.sender.Cwnd();
  EXPECT_EQ(afterFirst, std::max(h.sender.CwndMin(), static_cast<int>(0.9f * before)));
  // A second mark right away (within min(sRTT, 30 ms)) is the same congestion episode.
  const uint16_t first = h.Send(10);
  std::vector<Ack> acks;
  for (int i = 0; i < 10; ++i) acks.push_back({static_cast<uint16_t>(first + i), true, 3, 0});
  h.t += 10;
  h.Acknowledge(acks);
  EXPECT_EQ(h.sender.Cwnd(), afterFirst);
}

TEST(ScreamSenderTest, QueuingDelayAboveTargetReducesAndCleanPathGrows) {
  Harness h;
  WarmUp(h, 10);
  const int clean = h.sender.Cwnd();
  WarmUp(h, 10);
  EXPECT_EQ(h.sender.Cwnd(), clean) << "a window that is not used does not grow";
  Fill(h, 40);
  EXPECT_GT(h.sender.Cwnd(), clean * 1.5) << "acknowledged full flights grow it";
  const int before = h.sender.Cwnd();
  for (int r = 0; r < 100; ++r) h.Round(h.sender.Cwnd() / 1200 + 2, {}, 0, 6554);  // 100 ms queued
  EXPECT_NEAR(h.sender.QueueDelay(), 0.1f, 0.002f);
  EXPECT_LT(h.sender.Cwnd(), before * 0.7);
}

TEST(ScreamSenderTest, LossByReorderingTime) {
  // Packet 0 of a frame is missing; a later packet is acknowledged. Whether 0 counts as lost
  // before it falls out of the 512-number window depends on how much later that packet
  // was sent than the media time between them says.
  struct Case {
    const char* name;
    uint32_t sendGap;   // ticks between the two transmissions
    uint32_t mediaGap;  // RTP ticks (90 kHz) between their timestamps
    bool lost;
  };
  const Case cases[] = {
      {"same frame, sent 40 ms later", 2621, 0, true},
      {"same frame, sent 20 ms later", 1311, 0, false},
      {"next frame 40 ms later, sent 40 ms later", 2621, 3600, false},
      {"next frame 10 ms later, sent 50 ms later", 3277, 900, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    WarmUp(h, 3);
    const uint32_t ts0 = static_cast<uint32_t>(uint64_t{h.t} * 90000 / 65536);
    const uint16_t missing = h.Send(1, 1200, false, ts0);
    h.t += c.sendGap;
    const uint16_t later = h.Send(1, 1200, true, ts0 + c.mediaGap);
    h.t += 2 * kOwd;
    h.Acknowledge({{missing, false}, {later, true}});
    EXPECT_EQ(h.sender.StreamLostPackets(kSsrc), c.lost ? 1u : 0u);
  }
}

TEST(ScreamSenderTest, RepeatedAndStaleFeedbackChangeNothingButDelay) {
  Harness h;
  WarmUp(h);
  const uint16_t first = h.Send(10);
  h.t += 2 * kOwd;
  std::vector<Ack> acks;
  for (int i = 0; i < 10; ++i) acks.push_back({static_cast<uint16_t>(first + i)});
  h.Acknowledge(acks);
  const int cwnd = h.sender.Cwnd();
  const int inFlight = h.sender.BytesInFlight();
  const uint32_t lost = h.sender.StreamLostPackets(kSsrc);
  h.t += 10;
  h.Acknowledge(acks);  // the same numbers again
  EXPECT_EQ(h.sender.BytesInFlight(), inFlight);
  EXPECT_EQ(h.sender.StreamLostPackets(kSsrc), lost);
  EXPECT_GE(h.sender.Cwnd(), cwnd * 0.99);

  // Feedback for an unknown SSRC and a report 520 numbers behind are ignored.
  const auto unknown = Feedback(0x99999999, first, {0x8000, 0x8000}, h.t + kReceiverOffset);
  h.sender.OnFeedback(h.t, unknown);
  const uint16_t staleBegin = static_cast<uint16_t>(first + 9 - 520);
  const auto stale = Feedback(kSsrc, staleBegin, {0x8000, 0x8000}, h.t + kReceiverOffset);
  h.sender.OnFeedback(h.t, stale);
  EXPECT_EQ(h.sender.BytesInFlight(), inFlight);
  EXPECT_EQ(h.sender.StreamLostPackets(kSsrc), lost);
}

TEST(ScreamSenderTest, ClosedWindowAndIdleReset) {
  Harness h;
  // Without feedback the window closes once twice the window plus a packet is in flight.
  h.queue.packets.push_back({1200, 0, h.t});
  int sent = 0;
  while (h.sender.NextTransmitDelay(h.t).delay >= 0 && sent < 1000) {
    h.sender.OnPacketSent(h.t, kSsrc, 1200, h.seq++, false, 0, 0);
    ++sent;
  }
  EXPECT_EQ(h.sender.NextTransmitDelay(h.t).delay, -1.0f);
  EXPECT_LE(h.sender.BytesInFlight(), 2 * h.sender.Cwnd() + 2 * 1200);
  // Half a second without sending forgets the flight.
  h.t += 32769;
  const auto next = h.sender.NextTransmitDelay(h.t);
  EXPECT_EQ(next.delay, 0.0f);
  EXPECT_EQ(next.ssrc, kSsrc);
  EXPECT_EQ(h.sender.BytesInFlight(), 0);
}

// The idle reset forgets every stream's packets along with the bytes in flight: a late
// acknowledgement of a forgotten packet must not take newer packets out of the flight.
TEST(ScreamSenderTest, IdleResetWithSeveralStreamsKeepsTheFlightExact) {
  ScreamSender sender;
  FakeQueue a, b;
  constexpr uint32_t kA = 1, kB = 2;
  constexpr int kSize = 1000;
  ASSERT_TRUE(sender.RegisterStream(kA, &a, {}));
  ASSERT_TRUE(sender.RegisterStream(kB, &b, {}));
  uint32_t t = 100;
  uint16_t seqB = 0;
  std::map<uint16_t, uint32_t> sentB;
  for (uint16_t i = 0; i < 10; ++i) {
    sender.OnPacketSent(t, kA, kSize, i, i == 9, 0, 0);
    sentB[seqB] = t;
    sender.OnPacketSent(t, kB, kSize, seqB++, i == 9, 0, 0);
  }
  ASSERT_EQ(sender.BytesInFlight(), 20 * kSize);

  // Half a second of silence; A is served and the whole flight is forgotten.
  t += ScreamSender::kIdleResetQ16 + 1;
  a.packets.push_back({kSize, 10, t});
  const auto next = sender.NextTransmitDelay(t);
  EXPECT_EQ(next.delay, 0.0f);
  EXPECT_EQ(next.ssrc, kA);
  EXPECT_EQ(sender.BytesInFlight(), 0);

  // B sends five more; then the receiver's report on B's ten old packets comes in late.
  for (int i = 0; i < 5; ++i) {
    sentB[seqB] = t;
    sender.OnPacketSent(t, kB, kSize, seqB++, i == 4, 0, 0);
  }
  ASSERT_EQ(sender.BytesInFlight(), 5 * kSize);
  t += 2 * kOwd;
  const uint32_t report = t + kReceiverOffset;
  std::vector<uint16_t> metrics;
  for (uint16_t s = 0; s < 10; ++s) {
    const uint32_t arrival = sentB[s] + kReceiverOffset + kOwd;
    metrics.push_back(
        zorvan::rtcp::EncodeMetric(0, static_cast<uint16_t>((report - arrival) >> 6)));
  }
  sender.OnFeedback(t, Feedback(kB, 0, metrics, report));
  EXPECT_EQ(sender.BytesInFlight(), 5 * kSize) << "the five new packets are still in flight";
}

TEST(ScreamSenderTest, IdleStreamBanksAtMostTenPacketsOfCredit) {
  ScreamSender sender;
  FakeQueue a, b;
  constexpr uint32_t kA = 1, kB = 2;
  ASSERT_TRUE(sender.RegisterStream(kA, &a, {}));
  ASSERT_TRUE(sender.RegisterStream(kB, &b, {}));
  uint32_t t = 100;
  uint16_t seqA = 0, seqB = 0;
  constexpr int kSize = 500;
  // A sends 100 packets while B has nothing queued.
  for (int i = 0; i < 100; ++i) {
    a.packets.push_back({kSize, seqA, t});
    const auto next = sender.NextTransmitDelay(t);
    ASSERT_EQ(next.delay, 0.0f);
    ASSERT_EQ(next.ssrc, kA);
    a.packets.pop_front();
    sender.OnPacketSent(t, kA, kSize, seqA++, false, 0, 0);
  }
  // B's credit stops at ten of the largest packets; A spent all of its own.
  EXPECT_EQ(sender.StreamCredit(kB), 10 * kSize);
  EXPECT_EQ(sender.StreamCredit(kA), 0);
  // With both queues filled, B (the one with credit) is served next.
  a.packets.push_back({kSize, seqA, t});
  b.packets.push_back({kSize, seqB, t});
  EXPECT_EQ(sender.NextTransmitDelay(t + 1).ssrc, kB);
}

TEST(ScreamSenderTest, HostileFeedbackKeepsTheStateSane) {
  // Well-formed feedback with arbitrary numbers, arrival offsets, ECN bits and report
  // times, mixed with sending: nothing may overflow, and the window keeps its bounds.
  Harness h;
  uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < 3000; ++i) {
    if (next() % 4 == 0) h.Send(1 + next() % 20, 1 + next() % 1500);
    h.t += next() % 3000;
    const uint16_t begin = next() % 3 == 0 ? static_cast<uint16_t>(next())
                                           : static_cast<uint16_t>(h.seq - next() % 600);
    std::vector<uint16_t> metrics(1 + next() % 64);
    for (auto& m : metrics) m = static_cast<uint16_t>(next());
    const auto packet =
        Feedback(kSsrc, begin, metrics, next() % 2 ? next() : h.t + kReceiverOffset);
    h.sender.OnFeedback(h.t, packet);
    h.sender.NextTransmitDelay(h.t);
    h.sender.TargetBitrate(h.t, kSsrc);
    ASSERT_GE(h.sender.Cwnd(), h.sender.CwndMin());
    ASSERT_LE(h.sender.Cwnd(), ScreamSender::kMaxCwnd);
    ASSERT_GE(h.sender.BytesInFlight(), 0);
    ASSERT_GE(h.sender.QueueDelay(), 0.0f);
  }
}

TEST(ScreamSenderTest, StatisticsLineFormat) {
  Harness h;
  WarmUp(h, 5);
  char line[4096];
  const size_t n = h.sender.FormatStatistics(line, kSsrc);
  ASSERT_GT(n, 0u);
  const std::string text(line, n);
  EXPECT_EQ(text.rfind(" Log, ", 0), 0u) << text;  // empty tag
  int fields = 1;
  for (char ch : text) fields += ch == ',';
  EXPECT_EQ(fields, 10 + 16) << text;
  // An unknown SSRC gives the common part only; a tiny buffer is cut, not overrun.
  EXPECT_EQ(std::string(line, h.sender.FormatStatistics(line, 0x5555)).back(), ',');
  char tiny[8];
  EXPECT_EQ(h.sender.FormatStatistics(tiny, kSsrc), 7u);
  EXPECT_EQ(tiny[7], '\0');
  // All streams (SSRC 0): the stream parts are kept apart by a comma.
  FakeQueue second;
  ASSERT_TRUE(h.sender.RegisterStream(kSsrc + 1, &second, {}));
  const std::string all(line, h.sender.FormatStatistics(line, 0));
  fields = 1;
  for (char ch : all) fields += ch == ',';
  EXPECT_EQ(fields, 10 + 2 * 16) << all;
  EXPECT_EQ(all.find(",,"), std::string::npos) << all;
}

TEST(ScreamSenderTest, RegistrationLimitsAndRemoval) {
  ScreamSender sender;
  std::vector<FakeQueue> queues(ScreamSender::kMaxStreams + 1);
  for (size_t i = 0; i < ScreamSender::kMaxStreams; ++i)
    EXPECT_TRUE(sender.RegisterStream(static_cast<uint32_t>(i + 1), &queues[i], {}));
  EXPECT_FALSE(sender.RegisterStream(1000, &queues.back(), {}));
  EXPECT_FALSE(sender.RegisterStream(1, &queues.back(), {}));
  EXPECT_FALSE(sender.RegisterStream(1001, nullptr, {}));
  sender.OnPacketSent(10, 5, 1000, 1, false, 0, 0);
  EXPECT_EQ(sender.BytesInFlight(), 1000);
  sender.RemoveStream(5);
  sender.RemoveStream(5);
  EXPECT_EQ(sender.BytesInFlight(), 0);
  EXPECT_EQ(sender.StreamCount(), ScreamSender::kMaxStreams - 1);
  EXPECT_LT(sender.TargetBitrate(20, 5), 0.0f);
  EXPECT_EQ(sender.StreamRates(5).transmitted, 0.0f);
}

}  // namespace
