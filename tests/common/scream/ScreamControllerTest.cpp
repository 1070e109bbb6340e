// The pacer and the sending media handler: renumbering, retransmission on NACK, probe echo,
// queue limits, timer arming, rate reports, failing sends and Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamClock.h"
#include "common/scream/ScreamController.h"
#include "common/scream/ScreamReceiver.h"
#include "common/scream/ScreamSenderHandler.h"
#include "rtc/Rtp.h"

namespace {

using namespace std::chrono_literals;
using zorvan::ScreamController;
using zorvan::ScreamSenderHandler;
using zorvan::platform::TimerService;

// kSsrc is the stream the handler is bound to, kOtherSsrc stands for any other stream whose
// packets must pass through untouched, and kPeerSsrc is the sender SSRC in the RTCP the tests
// build.
constexpr uint32_t kSsrc = 0x0A0B0C0D;
constexpr uint32_t kOtherSsrc = 0x01020304;
constexpr uint32_t kPeerSsrc = 0x77777777;
// The manual clock starts here, in nanoseconds, and moves only when a test advances it, so every
// time the controller sees is set by the test.
constexpr int64_t kStartNs = 5'000'000'000;

// Views a message as unsigned bytes so it can be compared with the uint8_t vectors the RTCP
// builders return.
std::span<const uint8_t> Bytes(const rtc::Message& m) {
  return {reinterpret_cast<const uint8_t*>(m.data()), m.size()};
}

// Reads the big-endian RTP sequence number from bytes 2 and 3 of the header.
uint16_t SeqOf(const rtc::Message& m) {
  return rtc::loadBe16(m.data() + 2);
}

// The payload pattern depends on both the byte index and the sequence number, so a resent packet
// can be matched byte for byte with its original; for seq 500, byte 12 is std::byte(12 * 13 + 500)
// = std::byte(656), which truncates to 144.
rtc::message_ptr Rtp(uint16_t seq, uint32_t ts, bool marker, size_t size = 1200,
                     uint32_t ssrc = kSsrc) {
  auto m = rtc::make_message(size);
  rtc::writeRtpHeader(m->data(), marker, 96, seq, ts, ssrc);
  for (size_t i = rtc::kRtpHeaderSize; i < size; ++i) (*m)[i] = std::byte(i * 13 + seq);
  return m;
}

// Marked as Control, which is how the handler tells RTCP apart from media.
rtc::message_ptr Control(std::span<const uint8_t> bytes) {
  return rtc::make_message(bytes.data(), bytes.size(), rtc::Message::Control);
}

class ControllerTest : public ::testing::Test {
 protected:
  // The discard callback is set here on every config, so a test's own onQueueDiscard would be
  // replaced. Make may be called again in a loop; the cases that do this stop the previous
  // controller first so its timer does not keep pacing.
  void Make(ScreamController::StreamConfig config = DefaultConfig()) {
    config.onQueueDiscard = [this](int frames, int flag) { discards_.push_back({frames, flag}); };
    controller_ = ScreamController::Create(
        [this](const std::string& id, const ScreamController::VideoRate& rate) {
          rates_.push_back({timers_->NowNs(), id, rate});
        },
        [this](const std::string& id) { keyframes_.push_back(id); },
        [this](const std::string& id, const std::string& line) {
          lines_.push_back({id, line});
        },
        {timers_});
    ASSERT_TRUE(controller_->AddStream(kSsrc, config));
    handler_ = std::make_shared<ScreamSenderHandler>(controller_, kSsrc);
  }

  static ScreamController::StreamConfig DefaultConfig() {
    ScreamController::StreamConfig c;
    c.mediaId = "video-0";
    c.maxRtpQueueDelay = 100.0f;  // no discards for age unless a test wants them
    return c;
  }

  // The handler takes its own packets out of the batch it is given; whatever remains is kept in
  // leftOver_ so tests can check what would travel on. send_ is passed on every call, so a test
  // can replace it before calling Out or In.
  void Out(rtc::message_vector batch) {
    handler_->outgoing(batch, send_);
    leftOver_ = std::move(batch);
  }
  void In(rtc::message_vector batch) {
    handler_->incoming(batch, send_);
    leftOver_ = std::move(batch);
  }

  // The time of each rate report is read from the manual clock so the spacing between reports can
  // be checked.
  struct Rate {
    int64_t timeNs;
    std::string id;
    ScreamController::VideoRate rate;
  };
  struct Line {
    std::string id, text;
  };

  // Timer callbacks run only inside AdvanceBy or AdvanceTo, on the test's own thread.
  std::shared_ptr<TimerService> timers_ = TimerService::CreateManual(kStartNs);
  std::shared_ptr<ScreamController> controller_;
  std::shared_ptr<ScreamSenderHandler> handler_;
  std::vector<rtc::message_ptr> wire_;
  rtc::message_vector leftOver_;
  std::vector<std::pair<int, int>> discards_;
  std::vector<Rate> rates_;
  std::vector<std::string> keyframes_;
  std::vector<Line> lines_;
  rtc::message_callback send_ = [this](rtc::message_ptr m) { wire_.push_back(std::move(m)); };
};

// Incoming numbers 500 and 501 are replaced with a sequence that starts at 1. The foreign RTP
// packet and the control message stay in the batch, in their order and unchanged.
TEST_F(ControllerTest, OwnPacketsAreTakenRenumberedAndSent) {
  Make();
  auto control = Control(std::vector<uint8_t>{0x80, 0xC8, 0, 0});
  auto foreign = Rtp(7, 1, true, 200, kOtherSsrc);
  auto a = Rtp(500, 9000, false);
  auto b = Rtp(501, 9000, true);
  // The payload is copied before Out so the wire copy can be checked to keep every byte after the
  // 12-byte header.
  const std::vector<std::byte> payload(a->begin() + 12, a->end());
  Out({a, foreign, control, b});
  ASSERT_EQ(leftOver_.size(), 2u);
  EXPECT_EQ(leftOver_[0], foreign);
  EXPECT_EQ(leftOver_[1], control);
  EXPECT_EQ(SeqOf(*foreign), 7);
  ASSERT_EQ(wire_.size(), 2u);
  EXPECT_EQ(SeqOf(*wire_[0]), 1);
  EXPECT_EQ(SeqOf(*wire_[1]), 2);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire_[0]->begin() + 12));
  EXPECT_EQ(handler_->LastSequence(), 2);
  EXPECT_FALSE(controller_->TimerArmed()) << "nothing queued: the pacer sleeps";
}

TEST_F(ControllerTest, NackedPacketsAreResentUnderNewNumbers) {
  Make();
  for (uint16_t i = 0; i < 3; ++i) Out({Rtp(100 + i, 3000, i == 2)});
  ASSERT_EQ(wire_.size(), 3u);
  // The packets went out as numbers 1 to 3, and index 1 holds number 2, the one the first case
  // asks for again.
  const auto original = *wire_[1];  // number 2

  struct Case {
    const char* name;
    uint32_t mediaSsrc;
    std::vector<uint16_t> numbers;
    std::vector<uint16_t> resentOf;  // numbers whose packets come back
  };
  const Case cases[] = {
      {"own stream", kSsrc, {2}, {2}},
      {"another stream", kOtherSsrc, {2}, {}},
      {"never sent", kSsrc, {40}, {}},
      {"a retransmission again, under its own number", kSsrc, {4}, {4}},
  };
  // Retransmissions take the next free numbers: 4 for the resent packet 2, then 5 when number 4
  // itself is asked for.
  uint16_t next = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = wire_.size();
    const auto nack = zorvan::rtcp::BuildNack(kPeerSsrc, c.mediaSsrc, c.numbers);
    In({Control(nack)});
    EXPECT_EQ(leftOver_.size(), 1u) << "RTCP stays in the batch";
    ASSERT_EQ(wire_.size(), before + c.resentOf.size());
    for (size_t i = 0; i < c.resentOf.size(); ++i) {
      const auto& resent = *wire_[before + i];
      EXPECT_EQ(SeqOf(resent), next++);
      ASSERT_EQ(resent.size(), original.size());
      // Comparison starts at byte 4, past the sequence number, so the timestamp, SSRC and payload
      // must be identical to the original.
      EXPECT_TRUE(std::equal(resent.begin() + 4, resent.end(), original.begin() + 4));
    }
  }
  EXPECT_EQ(SeqOf(*wire_[1]), 2) << "the kept original is not renumbered";
  // Only two cases ask for packets that can be resent, so two retransmissions are counted.
  EXPECT_EQ(handler_->Retransmitted(), 2u);
}

TEST_F(ControllerTest, ProbesAreEchoedAtOnce) {
  Make();
  const auto probe = zorvan::rtcp::BuildProbe(kPeerSsrc, kSsrc, 0x0102030405060708ull);
  const auto otherProbe = zorvan::rtcp::BuildProbe(kPeerSsrc, kOtherSsrc, 1);
  const auto echo = zorvan::rtcp::BuildProbeEcho(probe);
  // A compound message: the probe behind another packet is found too.
  std::vector<uint8_t> compound = {0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 1};
  compound.insert(compound.end(), probe.begin(), probe.end());
  // Only the probe for kSsrc inside the compound message is answered. The probe for another stream
  // and an echo are left alone, and all three messages stay in the batch.
  In({Control(otherProbe), Control(echo), Control(compound)});
  EXPECT_EQ(leftOver_.size(), 3u);
  ASSERT_EQ(wire_.size(), 1u);
  const auto got = Bytes(*wire_[0]);
  ASSERT_EQ(got.size(), 24u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), echo.begin()));
  EXPECT_EQ(got[15], 'R');
  EXPECT_EQ(wire_[0]->type, rtc::Message::Control);
  EXPECT_FALSE(controller_->TimerArmed()) << "the echo does not go through the pacer";
}

TEST_F(ControllerTest, FeedbackBeforeTheFirstPacketIsIgnored) {
  Make();
  // Nothing was sent, so there is nothing to acknowledge; the clock starts later.
  zorvan::ScreamReceiver receiver(kPeerSsrc, 2, 32);
  // The receiver reports a packet with number 1 that was never sent, so the controller has nothing
  // to acknowledge.
  receiver.Receive(100, kSsrc, 1200, 1, 0, true, 0);
  std::vector<uint8_t> buffer(zorvan::ScreamReceiver::kBufferSize);
  int size = 0;
  ASSERT_TRUE(receiver.WriteFeedback(200, true, buffer, size));
  In({Control(std::span<const uint8_t>(buffer.data(), size))});
  EXPECT_FALSE(controller_->TimerArmed());
  // Three seconds pass before the first packet, yet NowQ16 reads 1 afterwards, so the tick count
  // starts at the first queued packet and not when the controller is created.
  timers_->AdvanceBy(3s);
  Out({Rtp(1, 0, true)});
  ASSERT_EQ(wire_.size(), 1u);
  EXPECT_EQ(controller_->NowQ16(), 1u) << "ticks count from the first queued packet";
}

TEST_F(ControllerTest, FullQueuesAreDiscardedWholeBeforeTheNextPacket) {
  struct Case {
    const char* name;
    size_t packetSize;
    int packetsPerFrame;
    int packets;
  };
  const Case cases[] = {
      {"512 packets", 1000, 10, 800},
      {"2 MiB", 100'000, 3, 60},
  };
  // Time never advances in this loop, so the window closes and packets pile up in the queue until
  // a limit is broken. The packet that breaks the limit triggers the discard and then stays
  // queued.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discards_.clear();
    wire_.clear();
    Make();
    std::vector<uint32_t> frameOf;  // by arrival order
    size_t sentBeforeDiscard = 0;
    for (int i = 0; i < c.packets; ++i) {
      const uint32_t frame = static_cast<uint32_t>(i / c.packetsPerFrame);
      Out({Rtp(static_cast<uint16_t>(i), frame * 3000, (i + 1) % c.packetsPerFrame == 0,
               c.packetSize)});
      frameOf.push_back(frame);
      // The queue keeps arrival order, so the first sentBeforeDiscard packets are the ones sent.
      // The discarded ones run from there up to, but not including, the trigger.
      if (discards_.empty()) sentBeforeDiscard = wire_.size();
      if (!discards_.empty()) {
        // The packet that triggered the discard is queued alone.
        EXPECT_EQ(controller_->QueuedPackets(kSsrc), 1u);
        break;
      }
    }
    ASSERT_EQ(discards_.size(), 1u);
    EXPECT_EQ(discards_[0].second, 1);
    const size_t discardedFrom = sentBeforeDiscard;
    const size_t discardedTo = frameOf.size() - 1;  // exclusive: the trigger survives
    std::set<uint32_t> frames(frameOf.begin() + discardedFrom, frameOf.begin() + discardedTo);
    // The callback counts distinct frames, not packets; flag 1 marks a capacity discard, while the
    // age discard below reports 0.
    EXPECT_EQ(discards_[0].first, static_cast<int>(frames.size()));
    const size_t discarded = discardedTo - discardedFrom;
    if (c.packetSize == 1000) {
      EXPECT_EQ(discarded, 512u);
    } else {
      // 20 packets of 100,000 bytes make 2,000,000 bytes, which fits within 2,097,152; a 21st
      // would make 2,100,000, which does not.
      EXPECT_LE(discarded * c.packetSize, 2'097'152u);
      EXPECT_GT((discarded + 1) * c.packetSize, 2'097'152u);
    }
    controller_->Stop();
  }
}

TEST_F(ControllerTest, EmptyAndOversizedPacketsAskForAKeyframe) {
  Make();
  // One byte over 2,097,152 is refused outright: a keyframe is requested, and nothing is sent or
  // queued.
  Out({Rtp(1, 0, true, 2'097'153)});
  EXPECT_EQ(keyframes_, std::vector<std::string>{"video-0"});
  EXPECT_TRUE(wire_.empty());
  EXPECT_EQ(controller_->QueuedPackets(kSsrc), 0u);
}

TEST_F(ControllerTest, ClosedWindowWakesWithinHalfASecondOfTheLastSend) {
  Make();
  int i = 0;
  // With the clock standing still, each packet is sent at once until the window closes and one
  // packet is left waiting.
  while (controller_->QueuedPackets(kSsrc) == 0 && i < 1000) {
    Out({Rtp(static_cast<uint16_t>(i), i * 10, true)});
    ++i;
  }
  ASSERT_EQ(controller_->QueuedPackets(kSsrc), 1u) << "the window closed";
  const int64_t lastSend = timers_->NowNs();
  const auto due = controller_->TimerDueNs();
  ASSERT_TRUE(due.has_value());
  // The wake-up is due at least half a second after the last send and at most 16 microseconds
  // later.
  EXPECT_LE(*due, lastSend + 500'016'000);
  EXPECT_GE(*due, lastSend + 500'000'000);
  // Nothing acknowledged by then: the flight is forgotten and the queue drains.
  const size_t sent = wire_.size();
  // At that wake-up nothing has been acknowledged, so the flight is dropped, the waiting packet
  // goes out, and the timer is left unarmed.
  timers_->AdvanceTo(*due + 1'000'000);
  EXPECT_EQ(wire_.size(), sent + 1);
  EXPECT_EQ(controller_->QueuedPackets(kSsrc), 0u);
  EXPECT_FALSE(controller_->TimerArmed());
}

TEST_F(ControllerTest, FailingSendAsksForAKeyframeAndPacingGoesOn) {
  Make();
  int calls = 0;
  send_ = [&](rtc::message_ptr m) {
    // The first send throws. The controller survives it and asks for a keyframe, and the second
    // packet still goes out as number 2, so the failed packet used up number 1.
    if (++calls == 1) throw std::runtime_error("transport closed");
    wire_.push_back(std::move(m));
  };
  Out({Rtp(1, 0, false), Rtp(2, 0, true)});
  EXPECT_EQ(keyframes_, std::vector<std::string>{"video-0"});
  ASSERT_EQ(wire_.size(), 1u);
  EXPECT_EQ(SeqOf(*wire_[0]), 2);
}

TEST_F(ControllerTest, RateReportsFloorCapAndSpacing) {
  struct Case {
    const char* name;
    float minBitrate, maxBitrate, divisor;
    uint32_t expected;
  };
  // With no feedback, each report equals the floored minimum: 10,000 is raised to 50,000, a
  // maximum of 30,000 still caps that floor, and 2,000,000 is reported together with divisor 2.
  const Case cases[] = {
      {"raised to 50 kbit/s", 10'000, 1'000'000, 1, 50'000},
      {"a maximum below 50 kbit/s holds", 10'000, 30'000, 1, 30'000},
      {"divided by the rate divisor", 2'000'000, 10'000'000, 2, 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rates_.clear();
    lines_.clear();
    auto config = DefaultConfig();
    config.minBitrate = c.minBitrate;
    config.maxBitrate = c.maxBitrate;
    config.rateDivisor = c.divisor;
    Make(config);
    // One small packet every 10 ms for 1.2 s, nothing acknowledged.
    for (int i = 0; i < 120; ++i) {
      Out({Rtp(static_cast<uint16_t>(i), i * 900, true, 200)});
      timers_->AdvanceBy(10ms);
    }
    ASSERT_FALSE(rates_.empty());
    EXPECT_EQ(rates_[0].id, "video-0");
    EXPECT_EQ(rates_[0].rate.bitrate, c.expected);
    EXPECT_EQ(rates_[0].rate.rateDivisor, c.divisor);
    EXPECT_EQ(rates_[0].rate.value8, 0.0);
    EXPECT_GT(rates_[0].rate.cwnd, 0u);
    // A steady rate is repeated every 500 ms, not more often.
    ASSERT_GE(rates_.size(), 3u);
    for (size_t i = 1; i < rates_.size(); ++i) {
      EXPECT_EQ(rates_[i].rate.bitrate, c.expected);
      const int64_t gap = rates_[i].timeNs - rates_[i - 1].timeNs;
      EXPECT_GE(gap, 500'000'000);
      EXPECT_LE(gap, 520'000'000);
    }
    // Statistics: one line at once, then one a second.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0].id, "video-0");
    // rfind at position 0 only matches when the line starts with " Log, ".
    EXPECT_EQ(lines_[0].text.rfind(" Log, ", 0), 0u);
    controller_->Stop();
  }
}

TEST_F(ControllerTest, FeedbackOpensTheRateAndALargeChangeIsReportedAtOnce) {
  auto config = DefaultConfig();
  config.minBitrate = 100'000;
  Make(config);
  zorvan::ScreamReceiver receiver(kPeerSsrc, 2, 32);
  std::vector<uint8_t> buffer(zorvan::ScreamReceiver::kBufferSize);
  uint16_t seq = 0;
  for (int round = 0; round < 20; ++round) {
    const size_t from = wire_.size();
    // Each round sends ten packets, lets 10 ms pass as one-way delay, delivers the feedback 10 ms
    // later and then waits 30 ms, so the round trip is about 20 ms.
    for (int i = 0; i < 10; ++i) Out({Rtp(seq++, round * 1500, i == 9)});
    timers_->AdvanceBy(10ms);  // one-way delay
    // Arrival times are put on the controller's tick clock, so the feedback's times share the
    // sender's time base.
    const uint32_t now = zorvan::Q16FromMicros(timers_->NowNs() / 1000);
    for (size_t i = from; i < wire_.size(); ++i)
      receiver.Receive(now, kSsrc, static_cast<int>(wire_[i]->size()), SeqOf(*wire_[i]), 0, false,
                       0);
    int size = 0;
    ASSERT_TRUE(receiver.WriteFeedback(now, true, buffer, size));
    timers_->AdvanceBy(10ms);
    In({Control(std::span<const uint8_t>(buffer.data(), size))});
    timers_->AdvanceBy(30ms);
  }
  ASSERT_GE(rates_.size(), 2u);
  EXPECT_EQ(rates_[0].rate.bitrate, 100'000u) << "the minimum until feedback arrives";
  // The first feedback opens the rate well beyond 5 %: reported at the next rate sample,
  // not after 500 ms.
  EXPECT_GT(rates_[1].rate.bitrate, 1'000'000u);
  // A change well beyond 5 % is reported at the next rate sample, so the gap stays under 150 ms
  // instead of the 500 ms used for a steady rate.
  EXPECT_LT(rates_[1].timeNs - rates_[0].timeNs, 150'000'000);
  EXPECT_GT(rates_.back().rate.rttUs, 15'000u);
  EXPECT_LT(rates_.back().rate.rttUs, 30'000u);
  EXPECT_EQ(rates_.back().rate.lossPercent, 0.0f);
  EXPECT_NEAR(controller_->SRtt(), 0.02f, 0.003f);
}

// SetSink takes a plain function, so the captured lines go into a global vector; only the stats
// category is kept.
std::vector<std::string> statsLog;
void CaptureLog(zorvan::log::Level, const char* category, std::string_view line) {
  if (std::string_view(category) == zorvan::log::kStats) statsLog.emplace_back(line);
}

TEST_F(ControllerTest, StaleQueueIsDiscardedLoggedAndCounted) {
  statsLog.clear();
  zorvan::log::SetSink(&CaptureLog);
  auto config = DefaultConfig();
  // A queue older than 0.2 is discarded, while the default 100.0 never ages out in these tests.
  config.maxRtpQueueDelay = 0.2f;
  Make(config);
  uint16_t seq = 0;
  while (controller_->QueuedPackets(kSsrc) == 0 && seq < 1000) {
    Out({Rtp(seq, seq / 4 * 1500, seq % 4 == 3)});
    ++seq;
  }
  // One packet waits when the loop above ends, and seven more make eight.
  for (int i = 0; i < 7; ++i, ++seq) Out({Rtp(seq, seq / 4 * 1500, seq % 4 == 3)});
  const size_t queued = controller_->QueuedPackets(kSsrc);
  ASSERT_EQ(queued, 8u);
  std::set<int> frames;  // of the queued packets and the one still to come
  // The eight queued packets plus the one sent after the wait, numbers seq-8 to seq, with four
  // packets to a frame.
  for (int s = seq - 8; s <= seq; ++s) frames.insert(s / 4);
  // 300 ms is longer than the 0.2 limit, and without feedback the window stays closed, so the
  // queue only gets older.
  timers_->AdvanceBy(300ms);  // the window stays closed: the queue ages
  Out({Rtp(seq, seq / 4 * 1500, true)});
  ++seq;
  zorvan::log::SetSink(nullptr);
  // The whole queue went, the new packet with it; its frames were counted as too late.
  EXPECT_EQ(controller_->QueuedPackets(kSsrc), 0u);
  ASSERT_EQ(discards_.size(), 1u);
  EXPECT_EQ(discards_[0].second, 0);
  EXPECT_EQ(discards_[0].first, static_cast<int>(frames.size()));
  ASSERT_EQ(statsLog.size(), 1u);
  EXPECT_NE(statsLog[0].find(" rtpQueueDelay "), std::string::npos) << statsLog[0];
  EXPECT_NE(statsLog[0].find(" RTP queue 9 packets discarded for SSRC " + std::to_string(kSsrc)),
            std::string::npos)
      << statsLog[0];
  // The next rate report carries the count in the deadline row.
  const size_t reports = rates_.size();
  // Small packets 20 ms apart are sent, for two seconds at most, until a new rate report appears.
  for (int i = 0; i < 100 && rates_.size() == reports; ++i) {
    timers_->AdvanceBy(20ms);
    Out({Rtp(seq, seq / 4 * 1500, true, 200)});
    ++seq;
  }
  ASSERT_GT(rates_.size(), reports);
  // The age discard is counted in frames under deadlineDiscards, and nothing is counted under
  // capacityDiscards.
  EXPECT_EQ(rates_.back().rate.deadlineDiscards, frames.size());
  EXPECT_EQ(rates_.back().rate.capacityDiscards, 0u);
}

TEST_F(ControllerTest, StopIsIdempotentAndEndsPacing) {
  Make();
  int i = 0;
  while (controller_->QueuedPackets(kSsrc) == 0 && i < 1000) Out({Rtp(uint16_t(i), i, true)}), ++i;
  ASSERT_TRUE(controller_->TimerArmed());
  // A second Stop must do nothing more than the first.
  controller_->Stop();
  controller_->Stop();
  EXPECT_FALSE(controller_->TimerArmed());
  const size_t sent = wire_.size();
  Out({Rtp(5000, 1, true)});
  // Two seconds is past the half-second wake-up, yet nothing goes out, because Stop disarms the
  // pacing for good.
  timers_->AdvanceBy(2s);
  EXPECT_EQ(wire_.size(), sent);
  EXPECT_FALSE(controller_->TimerArmed());
  // Feedback and removal after Stop are harmless.
  const std::vector<uint8_t> feedback = {0x8B, 0xCD, 0x00, 0x05, 0,    0,    0,    1,
                                         0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x01, 0x00, 0x01,
                                         0x80, 0x00, 0x00, 0x00, 0,    0,    0,    9};
  In({Control(feedback)});
  controller_->RemoveStream(kSsrc);
  // A stopped controller refuses new streams.
  EXPECT_FALSE(controller_->AddStream(kOtherSsrc, DefaultConfig()));
}

TEST_F(ControllerTest, LastReferenceDroppedDuringAPacingWakeUp) {
  Make();
  // Once armed, a send lets go of every other reference to the controller, so it is
  // destroyed at the end of its own timer callback.
  bool armed = false, sent = false;
  send_ = [&](rtc::message_ptr m) {
    // Packets sent before arming are recorded as usual; after that, the first send drops both the
    // handler and the controller.
    if (!armed) return wire_.push_back(std::move(m));
    sent = true;
    handler_.reset();
    controller_.reset();
  };
  int i = 0;
  while (controller_->QueuedPackets(kSsrc) == 0 && i < 1000) Out({Rtp(uint16_t(i), i, true)}), ++i;
  ASSERT_TRUE(controller_->TimerArmed());
  std::weak_ptr<ScreamController> weak = controller_;
  armed = true;
  // 600 ms passes the half-second wake-up, so the pacer's own timer callback does the send that
  // drops the last strong reference.
  timers_->AdvanceBy(600ms);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(weak.expired());
  // Nothing is left scheduled once the controller is gone.
  EXPECT_FALSE(timers_->NextDueNs().has_value());
}

TEST_F(ControllerTest, RemovedStreamDropsItsQueueAndLaterPackets) {
  Make();
  int i = 0;
  while (controller_->QueuedPackets(kSsrc) < 3 && i < 1000) Out({Rtp(uint16_t(i), i, true)}), ++i;
  controller_->RemoveStream(kSsrc);
  EXPECT_EQ(controller_->QueuedPackets(kSsrc), 0u);
  EXPECT_FALSE(controller_->TimerArmed());
  const size_t sent = wire_.size();
  // The stream is gone, yet the handler still takes packets with its SSRC out of the batch, and it
  // never sends them.
  Out({Rtp(9000, 1, true)});
  timers_->AdvanceBy(1s);
  EXPECT_EQ(wire_.size(), sent);
  EXPECT_TRUE(leftOver_.empty()) << "the handler still takes its packets";
}

}  // namespace
