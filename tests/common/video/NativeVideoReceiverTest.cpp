#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "common/video/NativeVideoReceiverHandler.h"
#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamClock.h"
#include "rtc/Rtp.h"
#include "support/NativePacketizer.h"
#include "support/ReceiverEnvironment.h"

namespace {

using namespace std::chrono_literals;
using zorvan::NativeVideoReceiverHandler;
using zorvan::ReceiverEnvironment;
using zorvan::platform::TimerService;
using zorvan::protocol::AccessUnitFlags;
using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::DepacketizerBudget;
using zorvan::testing::NativePacket;
using zorvan::testing::NativePacketizer;
using zorvan::testing::NativeUnit;
using zorvan::testing::NativeUnitAddress;

constexpr uint8_t kPt = 120;
constexpr uint32_t kSsrc = 0x5A520001;
constexpr int64_t kStartNs = 10'000'000'000;  // the fixture's clock starts at 10 s

std::span<const uint8_t> Bytes(const rtc::Message& m) {
  return {reinterpret_cast<const uint8_t*>(m.data()), m.size()};
}

enum class Kind { Nack, Probe, Pli, Feedback, Other };

Kind Classify(const rtc::Message& m) {
  const auto b = Bytes(m);
  if (zorvan::rtcp::ParseNack(b)) return Kind::Nack;
  if (auto p = zorvan::rtcp::ParseProbe(b); p && !p->echo) return Kind::Probe;
  if (zorvan::rtcp::ParsePli(b)) return Kind::Pli;
  if (zorvan::rtcp::CongestionFeedbackView::Parse(b)) return Kind::Feedback;
  return Kind::Other;
}

struct Sent {
  int64_t timeNs;
  rtc::message_ptr message;
  Kind kind;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void Make(bool appKeyframeRecovery = false, std::shared_ptr<TimerService> timers = nullptr,
            std::shared_ptr<DepacketizerBudget> budget = nullptr) {
    if (!timers) timers = TimerService::CreateManual(kStartNs);
    service_ = timers;
    ReceiverEnvironment env = zorvan::test::ReceiverEnvironmentOn(service_);
    env.depacketizerBudget = std::move(budget);
    handler_ = std::make_shared<NativeVideoReceiverHandler>(
        kPt,
        [this](const CompletedAccessUnit& unit, const uint32_t& ssrc) {
          units_.push_back(unit);
          unitBuffers_.push_back(unit.bytes.data());
          EXPECT_EQ(ssrc, kSsrc);
        },
        [this] { ++keyframeRequests_; }, appKeyframeRecovery, env);
    send_ = [this](rtc::message_ptr m) {
      const Kind kind = Classify(*m);
      EXPECT_NE(kind, Kind::Other);
      EXPECT_LE(m->size(), 1000u);
      EXPECT_EQ(m->type, rtc::Message::Control);
      sent_.push_back({service_->NowNs(), std::move(m), kind});
    };
  }

  std::vector<NativePacket> Unit(uint64_t frame, bool key, size_t payloadBytes = 2500) {
    NativeUnit unit;
    unit.flags = key ? AccessUnitFlags::Key : 0;
    unit.mediaTimeUs = frame * 16'667;
    unit.payload.resize(payloadBytes);
    for (size_t i = 0; i < payloadBytes; ++i) unit.payload[i] = std::byte(i * 7 + frame);
    NativeUnitAddress address;
    address.streamId = 1;
    address.frameNumber = frame;
    return packetizer_.Packetize(unit, address);
  }

  static uint32_t Timestamp(uint64_t frame) {
    return static_cast<uint32_t>(frame * 16'667 * 90 / 1000);
  }

  rtc::message_ptr Rtp(const NativePacket& p, uint16_t seq, uint32_t ts, bool marker,
                       uint8_t pt = kPt) {
    auto m = rtc::make_message(rtc::kRtpHeaderSize + p.bytes.size());
    rtc::writeRtpHeader(m->data(), marker, pt, seq, ts, kSsrc);
    std::copy(p.bytes.begin(), p.bytes.end(), m->data() + rtc::kRtpHeaderSize);
    return m;
  }

  // Sends the packets of a frame, each with the next sequence number; the ones in `drop`
  // are lost (their sequence numbers are used up).
  void SendFrame(uint64_t frame, const std::vector<NativePacket>& packets,
                 std::set<size_t> drop = {}) {
    for (size_t i = 0; i < packets.size(); ++i) {
      const uint16_t seq = nextSeq_++;
      if (drop.count(i)) continue;
      Feed({Rtp(packets[i], seq, Timestamp(frame), i + 1 == packets.size())});
      CheckTimerFloor();
    }
  }

  void Feed(rtc::message_vector messages) { handler_->incoming(messages, send_); }

  void Advance(std::chrono::microseconds d) { service_->AdvanceBy(d); }

  // Right after an accepted packet: the timer is never armed closer than 1 ms.
  void CheckTimerFloor() {
    if (!service_->Manual()) return;
    if (auto due = service_->NextDueNs()) EXPECT_GE(*due - service_->NowNs(), 1'000'000);
  }

  std::vector<Sent> OfKind(Kind kind) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }

  rtc::message_ptr Echo(const rtc::Message& probe, uint32_t mediaSsrc = 0) {
    zorvan::rtcp::Probe bytes;
    std::copy_n(Bytes(probe).begin(), bytes.size(), bytes.begin());
    auto echo = zorvan::rtcp::BuildProbeEcho(bytes);
    if (mediaSsrc != 0) zorvan::rtcp::WriteU32(&echo[8], mediaSsrc);
    // A receiver report in front: the echo is read from inside a compound packet.
    std::vector<uint8_t> compound{0x80, 0xC9, 0x00, 0x01, 1, 2, 3, 4};
    compound.insert(compound.end(), echo.begin(), echo.end());
    return rtc::make_message(compound.data(), compound.size(), rtc::Message::Control);
  }

  std::shared_ptr<TimerService> service_;
  std::shared_ptr<NativeVideoReceiverHandler> handler_;
  rtc::message_callback send_;
  NativePacketizer packetizer_;
  std::vector<Sent> sent_;
  std::vector<CompletedAccessUnit> units_;
  std::vector<const std::byte*> unitBuffers_;  // where each delivered unit's bytes lay
  int keyframeRequests_ = 0;
  uint16_t nextSeq_ = 1;
};

TEST_F(ReceiverTest, IdleUntilTheFirstAcceptedPacket) {
  Make();
  const auto packets = Unit(1, true);
  auto probe = rtc::make_message(24, rtc::Message::Control);
  const auto bytes = zorvan::rtcp::BuildProbe(1, 0, 0);
  std::copy_n(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), probe->data());
  rtc::message_vector messages{Echo(*probe), Rtp(packets[0], 1, 0, false, 96), nullptr};
  handler_->incoming(messages, send_);
  EXPECT_EQ(messages.size(), 3u);  // nothing taken
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(service_->NextDueNs());
  EXPECT_EQ(handler_->RoundTripTime(), 0u);
  EXPECT_EQ(handler_->MediaSsrc(), 0u);
}

TEST_F(ReceiverTest, CompletesUnitsAndAnswersWithProbeAndFeedback) {
  Make();
  const auto packets = Unit(1, true);
  ASSERT_EQ(packets.size(), 4u);  // three data shards and one parity shard
  rtc::message_vector messages;
  for (size_t i = 0; i < packets.size(); ++i) {
    messages.push_back(Rtp(packets[i], nextSeq_++, Timestamp(1), i == 3));
  }
  auto other = rtc::make_message(5);  // not RTP: passed on
  messages.push_back(other);
  handler_->incoming(messages, send_);
  ASSERT_EQ(messages.size(), 1u);  // the accepted packets were taken off
  EXPECT_EQ(messages[0], other);
  rtc::message_vector again{Rtp(packets[0], 100, 0, false, 97), other};
  handler_->incoming(again, send_);
  EXPECT_EQ(again.size(), 2u);

  ASSERT_EQ(units_.size(), 1u);
  EXPECT_TRUE(units_[0].IsKey());
  EXPECT_EQ(units_[0].frameNumber, 1u);
  NativeUnit expected;
  expected.flags = AccessUnitFlags::Key;
  expected.mediaTimeUs = 16'667;
  expected.payload.resize(2500);
  for (size_t i = 0; i < 2500; ++i) expected.payload[i] = std::byte(i * 7 + 1);
  EXPECT_EQ(units_[0].bytes, zorvan::testing::BuildAccessUnit(expected));

  const auto probes = OfKind(Kind::Probe);
  ASSERT_EQ(probes.size(), 1u);
  const auto probe = *zorvan::rtcp::ParseProbe(Bytes(*probes[0].message));
  EXPECT_EQ(probe.senderSsrc, handler_->LocalSsrc());
  EXPECT_EQ(probe.mediaSsrc, kSsrc);
  EXPECT_EQ(probe.sendTimeUs, static_cast<uint64_t>(kStartNs / 1000));
  EXPECT_TRUE(OfKind(Kind::Nack).empty());
  EXPECT_TRUE(OfKind(Kind::Pli).empty());
  const auto feedback = OfKind(Kind::Feedback);
  ASSERT_FALSE(feedback.empty());
  auto view = zorvan::rtcp::CongestionFeedbackView::Parse(Bytes(*feedback.back().message));
  EXPECT_EQ(view->SenderSsrc(), handler_->FeedbackSsrc());
  EXPECT_NE(handler_->FeedbackSsrc(), handler_->LocalSsrc());
  EXPECT_TRUE(service_->NextDueNs());
}

// Packets the depacketizer refuses (a stream id past the host's range, a unit of more blocks
// than it takes) are counted and the first is logged; the track goes on.
TEST_F(ReceiverTest, RefusedPacketsAreCountedAndTheFirstLogged) {
  static std::vector<std::string> lines;
  lines.clear();
  zorvan::log::SetSink([](zorvan::log::Level, const char*, std::string_view line) { lines.emplace_back(line); });
  Make();
  NativeUnit unit;
  unit.payload.resize(64 * 10 * 1200);  // 65 blocks of ten 1200-byte shards
  NativeUnitAddress address;
  address.streamId = 1;
  const auto tooManyBlocks = packetizer_.Packetize(unit, address);
  ASSERT_GT(tooManyBlocks.size(), 650u);
  unit.payload.resize(100);
  address.streamId = 40;
  const auto unknownStream = packetizer_.Packetize(unit, address);
  SendFrame(1, {tooManyBlocks.front()});
  SendFrame(1, unknownStream);
  EXPECT_EQ(handler_->RefusedPackets(), 1 + unknownStream.size());
  SendFrame(1, Unit(1, true));
  EXPECT_EQ(units_.size(), 1u);
  EXPECT_EQ(handler_->RefusedPackets(), 1 + unknownStream.size());
  handler_.reset();
  zorvan::log::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("refused a packet (stream id 1 in its header)"), std::string::npos) << lines[0];
  const std::string total = "refused " + std::to_string(1 + unknownStream.size()) + " packets of the track";
  EXPECT_NE(lines[1].find(total), std::string::npos) << lines[1];
}

// The bytes of a delivered unit go back to the depacketizer once the callback returned:
// later units are assembled in the same buffer, exactly, and the kept buffer stays within
// the shared budget, giving way to a larger unit when the budget runs short.
TEST_F(ReceiverTest, DeliveredUnitBuffersAreReusedWithinTheBudget) {
  // Room for one buffer of a 2500-byte unit kept and one in use, or one of 5900 bytes.
  auto budget = std::make_shared<DepacketizerBudget>(8000);
  Make(false, nullptr, budget);
  EXPECT_EQ(handler_->PooledUnitBuffers(), 0u);
  const size_t payloads[] = {2500, 2500, 2500, 5900, 2500, 1000};
  for (uint64_t frame = 1; frame <= std::size(payloads); ++frame) {
    SendFrame(frame, Unit(frame, frame == 1, payloads[frame - 1]));
    ASSERT_EQ(units_.size(), frame);
    EXPECT_EQ(handler_->PooledUnitBuffers(), 1u) << "frame " << frame;
    EXPECT_LE(budget->BytesInUse(), budget->Capacity());
  }
  for (size_t i = 0; i < units_.size(); ++i) {
    NativeUnit expected;
    expected.flags = i == 0 ? AccessUnitFlags::Key : 0;
    expected.mediaTimeUs = (i + 1) * 16'667;
    expected.payload.resize(payloads[i]);
    for (size_t b = 0; b < payloads[i]; ++b) expected.payload[b] = std::byte(b * 7 + i + 1);
    EXPECT_EQ(units_[i].bytes, zorvan::testing::BuildAccessUnit(expected)) << "unit " << i;
  }
  EXPECT_EQ(unitBuffers_[1], unitBuffers_[0]);
  EXPECT_EQ(unitBuffers_[2], unitBuffers_[0]);
  // The larger unit needed the kept buffer's room; the smaller ones after it reuse its.
  EXPECT_EQ(unitBuffers_[4], unitBuffers_[3]);
  EXPECT_EQ(unitBuffers_[5], unitBuffers_[3]);
  const size_t kept = budget->BytesInUse();
  EXPECT_GE(kept, 5900u);
  handler_->Stop();
  handler_.reset();
  EXPECT_EQ(budget->BytesInUse(), 0u);
}

TEST_F(ReceiverTest, MarkerBitForcesFeedback) {
  for (bool marker : {false, true}) {
    Make();
    const auto packets = Unit(1, true);
    SendFrame(1, packets);
    Advance(1ms);
    sent_.clear();
    // One more packet (a repeat, which the depacketizer calls stale): not enough for a
    // report of its own unless it carries the marker.
    Feed({Rtp(packets[0], nextSeq_++, Timestamp(1), marker)});
    EXPECT_EQ(OfKind(Kind::Feedback).size(), marker ? 1u : 0u) << marker;
  }
}

TEST_F(ReceiverTest, FeedbackFollowsWithinTheIntervalWhenNothingForcesIt) {
  Make();
  const auto packets = Unit(1, true);
  SendFrame(1, packets);
  Advance(1ms);
  Feed({Rtp(packets[0], nextSeq_++, Timestamp(1), false)});
  sent_.clear();
  const int64_t reported = kStartNs;  // last report: with the marker at the start
  Advance(40ms);
  const auto feedback = OfKind(Kind::Feedback);
  ASSERT_EQ(feedback.size(), 1u);
  // 1311/65536 s (20.0 ms) after the last report, within the 1 ms rounding of the timer.
  EXPECT_GE(feedback[0].timeNs - reported, 20'000'000);
  EXPECT_LE(feedback[0].timeNs - reported, 21'100'000);
}

TEST_F(ReceiverTest, LateArrivalGetsAReportAtOnce) {
  Make();
  const auto first = Unit(1, true);
  SendFrame(1, first, {1});  // seq 2 lost, repaired from parity
  ASSERT_EQ(units_.size(), 1u);
  for (uint64_t frame = 2; frame <= 3; ++frame) SendFrame(frame, Unit(frame, false));
  Advance(1ms);
  sent_.clear();
  Feed({Rtp(first[1], 2, Timestamp(1), false)});  // seq 2 arrives after all
  EXPECT_EQ(OfKind(Kind::Feedback).size(), 1u);   // the late report
}

TEST_F(ReceiverTest, NackTimingAndRetry) {
  Make();
  SendFrame(1, Unit(1, true));
  const auto second = Unit(2, false);
  SendFrame(2, second, {1, 3});  // seq 6 lost, and the parity: no repair possible
  const int64_t gapSeen = service_->NowNs();
  sent_.clear();
  Advance(200ms);
  const auto nacks = OfKind(Kind::Nack);
  ASSERT_EQ(nacks.size(), 2u);
  EXPECT_EQ(nacks[0].timeNs - gapSeen, 4'000'000);
  EXPECT_EQ(nacks[1].timeNs - nacks[0].timeNs, 20'000'000);  // no RTT measured
  for (const Sent& s : nacks) {
    auto view = zorvan::rtcp::ParseNack(Bytes(*s.message));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->senderSsrc, handler_->LocalSsrc());
    EXPECT_EQ(view->mediaSsrc, kSsrc);
    std::vector<uint16_t> named;
    view->ForEachLost([&](uint16_t seq) { named.push_back(seq); });
    EXPECT_EQ(named, std::vector<uint16_t>{6});
  }
}

TEST_F(ReceiverTest, NackNamesAtMostThirtyTwoAndLargeJumpsNone) {
  Make();
  const auto packets = Unit(1, true);
  SendFrame(1, packets);
  // A repeat with a chosen number: 4 then 45 leaves 40 missing.
  Feed({Rtp(packets[0], 45, Timestamp(1), false)});
  sent_.clear();
  Advance(10ms);
  auto nacks = OfKind(Kind::Nack);
  ASSERT_EQ(nacks.size(), 2u);
  EXPECT_EQ(nacks[0].message->size(), 140u);
  EXPECT_EQ(zorvan::rtcp::ParseNack(Bytes(*nacks[1].message))->ItemCount(), 8u);
  EXPECT_EQ(nacks[1].timeNs - nacks[0].timeNs, 1'000'000);  // the timer's floor

  Feed({Rtp(packets[0], 45 + 600, Timestamp(1), false)});  // a jump past 512
  sent_.clear();
  Advance(10ms);
  EXPECT_TRUE(OfKind(Kind::Nack).empty());
}

TEST_F(ReceiverTest, FrameCompletedByParityIsNotAskedFor) {
  struct Case {
    std::set<size_t> drop;
    size_t nacks;
  };
  // Data shard 1 lost: parity rebuilds it and the frame completes; with the parity also
  // lost the frame stays open and the gap is requested.
  for (const Case& c : {Case{{1}, 0}, Case{{1, 3}, 2}}) {
    Make();
    nextSeq_ = 1;
    SendFrame(1, Unit(1, true), c.drop);
    Advance(60ms);
    EXPECT_EQ(OfKind(Kind::Nack).size(), c.nacks);
  }
}

TEST_F(ReceiverTest, ProbeCadenceAndRoundTripTime) {
  Make();
  const auto packets = Unit(1, true);
  SendFrame(1, packets);
  ASSERT_EQ(OfKind(Kind::Probe).size(), 1u);
  const auto first = OfKind(Kind::Probe)[0].message;

  Advance(30ms);
  Feed({Echo(*first, 0x1234)});  // other media SSRC: ignored
  EXPECT_EQ(handler_->RoundTripTime(), 0u);
  Feed({Echo(*first)});
  EXPECT_EQ(handler_->RoundTripTime(), 30'000u);
  Advance(5ms);
  Feed({Echo(*first)});  // already used
  EXPECT_EQ(handler_->RoundTripTime(), 30'000u);

  Advance(100ms);
  Feed({Rtp(packets[0], nextSeq_++, Timestamp(1), false)});
  EXPECT_EQ(OfKind(Kind::Probe).size(), 1u);  // at most one per 250 ms
  Advance(115ms);                             // 250 ms after the first probe
  auto probes = OfKind(Kind::Probe);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[1].timeNs - probes[0].timeNs, 250'000'000);

  Advance(20ms);
  // The echo of the older probe means nothing once a newer one is out.
  Feed({Echo(*first)});
  Feed({Echo(*probes[1].message)});
  EXPECT_EQ(handler_->RoundTripTime(), 20'000u);

  Advance(2000ms);  // probes go on, unanswered
  EXPECT_EQ(handler_->RoundTripTime(), 20'000u);
  Advance(1ms);  // the measurement is now more than 2 s old
  EXPECT_EQ(handler_->RoundTripTime(), 0u);
  EXPECT_GE(OfKind(Kind::Probe).size(), 9u);
}

TEST_F(ReceiverTest, PliWhileKeyFrameWantedUnlessTheApplicationRecovers) {
  for (bool appRecovery : {false, true}) {
    Make(appRecovery);
    nextSeq_ = 1;
    SendFrame(1, Unit(1, true));
    SendFrame(2, Unit(2, false), {1, 3});  // cannot complete
    Advance(100ms);                        // expires: a key frame is wanted
    EXPECT_GE(keyframeRequests_, 1) << appRecovery;
    Advance(260ms);
    const auto plis = OfKind(Kind::Pli);
    if (appRecovery) {
      EXPECT_TRUE(plis.empty());
      continue;
    }
    ASSERT_GE(plis.size(), 3u);
    for (size_t i = 1; i < plis.size(); ++i) {
      auto q16 = [](int64_t ns) { return zorvan::Q16FromMicros(static_cast<uint64_t>(ns / 1000)); };
      EXPECT_GE(q16(plis[i].timeNs) - q16(plis[i - 1].timeNs), 6554u);  // about 100 ms
      EXPECT_LE(plis[i].timeNs - plis[i - 1].timeNs, 101'100'000);
    }
    auto pli = zorvan::rtcp::ParsePli(Bytes(*plis[0].message));
    EXPECT_EQ(pli->senderSsrc, handler_->LocalSsrc());
    EXPECT_EQ(pli->mediaSsrc, kSsrc);

    SendFrame(3, Unit(3, true));  // the key unit ends the requests
    ASSERT_EQ(units_.back().frameNumber, 3u);
    const size_t before = OfKind(Kind::Pli).size();
    Advance(500ms);
    EXPECT_EQ(OfKind(Kind::Pli).size(), before);
    keyframeRequests_ = 0;
    units_.clear();
    sent_.clear();
  }
}

TEST_F(ReceiverTest, NothingReachesTheCallbacksAfterStop) {
  Make();
  SendFrame(1, Unit(1, true));
  handler_->Stop();
  EXPECT_FALSE(service_->NextDueNs());
  sent_.clear();
  units_.clear();
  const auto packets = Unit(2, true);
  rtc::message_vector messages{Rtp(packets[0], 50, 0, false), Rtp(packets[1], 51, 0, false)};
  handler_->incoming(messages, send_);
  EXPECT_TRUE(messages.empty());  // still taken off the chain, but not processed
  Advance(1s);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(units_.empty());
  handler_->Stop();  // again: nothing happens
}

TEST_F(ReceiverTest, StopFromInsideTheAccessUnitCallback) {
  Make();
  auto token = std::make_shared<int>(0);
  ReceiverEnvironment env;
  env.nowUs = [s = service_] { return static_cast<uint64_t>(s->NowNs() / 1000); };
  env.depacketizerClock = [s = service_] { return s->NowNs(); };
  env.timers = service_;
  std::weak_ptr<NativeVideoReceiverHandler> weak;
  int delivered = 0;
  auto handler = std::make_shared<NativeVideoReceiverHandler>(
      kPt,
      [&, token](const CompletedAccessUnit&, const uint32_t&) {
        ++delivered;
        weak.lock()->Stop();  // the session shuts down from its callback
      },
      nullptr, false, env);
  weak = handler;
  const auto a = Unit(1, true);
  for (size_t i = 0; i < a.size(); ++i) {
    rtc::message_vector v{Rtp(a[i], static_cast<uint16_t>(i + 1), 0, i + 1 == a.size())};
    handler->incoming(v, send_);
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(token.use_count(), 1);  // the callback was dropped once it returned
  const auto b = Unit(2, true);
  for (size_t i = 0; i < b.size(); ++i) {
    rtc::message_vector v{Rtp(b[i], static_cast<uint16_t>(i + 10), 0, false)};
    handler->incoming(v, send_);
  }
  EXPECT_EQ(delivered, 1);
}

// A unit released by the expiry on the timer's thread and a later unit released by a
// packet on the receive thread reach the application one at a time, in release order,
// whichever thread happens to hand them out.
TEST_F(ReceiverTest, UnitsReleasedOnTwoThreadsArriveOneAtATimeInOrder) {
  Make();
  const ReceiverEnvironment env = zorvan::test::ReceiverEnvironmentOn(service_);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint64_t> finished;  // frame numbers, as each callback returns
  int inside = 0;
  int overlaps = 0;
  bool insideUnit3 = false;
  bool unit4Fed = false;
  auto handler = std::make_shared<NativeVideoReceiverHandler>(
      kPt,
      [&](const CompletedAccessUnit& unit, const uint32_t&) {
        std::unique_lock lock(mutex);
        if (++inside > 1) ++overlaps;
        if (unit.frameNumber == 3) {
          // Held until the receive thread has fed unit 4 completely.
          insideUnit3 = true;
          changed.notify_all();
          changed.wait_for(lock, 20s, [&] { return unit4Fed; });
        }
        --inside;
        finished.push_back(unit.frameNumber);
        changed.notify_all();
      },
      nullptr, /*appKeyframeRecovery=*/true, env);
  rtc::message_callback ignore = [](rtc::message_ptr) {};
  auto feed = [&](uint64_t frame, bool key, bool lost) {
    const auto packets = Unit(frame, key);
    for (size_t i = 0; i < packets.size(); ++i) {
      const uint16_t seq = nextSeq_++;
      if (lost) continue;
      rtc::message_vector v{Rtp(packets[i], seq, Timestamp(frame), i + 1 == packets.size())};
      handler->incoming(v, ignore);
    }
  };

  feed(1, true, false);
  feed(2, false, true);   // never arrives
  feed(3, false, false);  // complete, but waits for 2
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(finished, (std::vector<uint64_t>{1}));
  }
  // The timer's thread gives 2 up once 3 has waited its hold and hands 3 out.
  std::thread timer([&] { service_->AdvanceBy(150ms); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return insideUnit3; }))
        << "the expiry did not release unit 3";
  }
  // Meanwhile unit 4 completes on this thread, the receive thread.
  feed(4, false, false);
  {
    std::lock_guard lock(mutex);
    unit4Fed = true;
    changed.notify_all();
  }
  timer.join();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return finished.size() == 3; }));
  EXPECT_EQ(finished, (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(overlaps, 0);
  lock.unlock();
  handler->Stop();
}

// With a real timer thread and a receive thread running: once Stop returns, no callback
// runs any more, and the handler can go away on either thread.
TEST(ReceiverThreads, StopWaitsForRunningCallbacks) {
  auto timers = TimerService::Create({"receiver-test", false});
  std::atomic<int> callbacks{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> afterStop{0};
  auto count = [&] {
    ++callbacks;
    if (stopped) ++afterStop;
    std::this_thread::sleep_for(50us);
  };
  ReceiverEnvironment env;
  env.timers = timers;
  auto handler = std::make_shared<NativeVideoReceiverHandler>(
      kPt, [&](const CompletedAccessUnit&, const uint32_t&) { count(); }, [&] { count(); }, false,
      env);
  rtc::message_callback send = [&](rtc::message_ptr) { count(); };

  std::atomic<bool> run{true};
  std::thread receive([&, weak = std::weak_ptr(handler)] {
    NativePacketizer packetizer;
    uint16_t seq = 0;
    for (uint64_t frame = 1; run; ++frame) {
      NativeUnit unit;
      unit.flags = frame % 8 == 1 ? AccessUnitFlags::Key : 0;
      unit.payload.resize(3000);
      NativeUnitAddress address;
      address.frameNumber = frame;
      const auto packets = packetizer.Packetize(unit, address);
      auto h = weak.lock();
      if (!h) break;
      for (size_t i = 0; i < packets.size(); ++i) {
        seq += (frame % 5 == 0 && i == 0) ? 2 : 1;  // some gaps, for NACKs
        auto m = rtc::make_message(rtc::kRtpHeaderSize + packets[i].bytes.size());
        rtc::writeRtpHeader(m->data(), i + 1 == packets.size(), kPt, seq, 0, kSsrc);
        std::copy(packets[i].bytes.begin(), packets[i].bytes.end(),
                  m->data() + rtc::kRtpHeaderSize);
        rtc::message_vector v{m};
        h->incoming(v, send);
      }
    }
  });
  for (int i = 0; i < 10000 && callbacks < 50; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(callbacks.load(), 50);
  handler->Stop();
  stopped = true;
  std::this_thread::sleep_for(20ms);
  run = false;
  handler.reset();
  receive.join();
  EXPECT_EQ(afterStop.load(), 0);
}

}  // namespace
