// The sending handler and pacer against the native video receiver across a simulated
// bottleneck (rate, tail-drop queue, propagation delay, random loss), in virtual time: an
// encoder follows the reported rate, the receiver answers with congestion feedback, NACKs
// and probes. Checks that the rate converges near the link rate with a bounded queue,
// and backs off when the link rate halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "common/video/NativeVideoReceiverHandler.h"
#include "common/scream/ScreamClock.h"
#include "common/scream/ScreamController.h"
#include "common/scream/ScreamSenderHandler.h"
#include "rtc/Rtp.h"
#include "support/NativePacketizer.h"
#include "support/ReceiverEnvironment.h"

namespace {

using zorvan::NativeVideoReceiverHandler;
using zorvan::ScreamController;
using zorvan::ScreamSenderHandler;
using zorvan::platform::TimerService;

constexpr uint8_t kPt = 120;
constexpr uint32_t kSsrc = 0x5A520001;
constexpr int64_t kStartNs = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int kFps = 60;

struct LinkSettings {
  double rateBps = 20e6;
  int64_t oneWayDelayNs = 12'500'000;  // 25 ms round trip
  int64_t queueLimitBytes = 500'000;   // 200 ms at 20 Mbit/s
  double lossRate = 0.0;
};

// Units of one size at a fixed interval in place of an encoder that follows the reported
// rate, as the session tests' host role sends them: the pacer starts at a rate that carries
// them and never drops its queue for lateness.
struct FixedUnits {
  size_t bytes = 6000;
  int64_t intervalNs = 5 * kMs;
  uint64_t count = 120;
};

// Figures over one measuring window.
struct Window {
  int64_t fromNs = 0, toNs = 0;
  int64_t deliveredBytes = 0;
  std::vector<double> queueDelaysMs;             // per packet that entered the bottleneck
  std::vector<double> reportedRates;             // bit/s of all streams, one per 100-ms sample
  std::vector<std::vector<double>> streamRates;  // per stream, same samples
  double Utilisation(double rateBps) const {
    return deliveredBytes * 8.0 / (rateBps * (toNs - fromNs) / 1e9);
  }
  double Percentile(double p) const {
    if (queueDelaysMs.empty()) return 0;
    auto v = queueDelaysMs;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
  }
  double MeanDelay() const {
    double s = 0;
    for (double d : queueDelaysMs) s += d;
    return queueDelaysMs.empty() ? 0 : s / queueDelaysMs.size();
  }
  double MeanRate() const {
    double s = 0;
    for (double r : reportedRates) s += r;
    return reportedRates.empty() ? 0 : s / reportedRates.size();
  }
  double MeanStreamRate(size_t stream) const {
    double s = 0;
    for (const auto& rates : streamRates) s += rates[stream];
    return streamRates.empty() ? 0 : s / streamRates.size();
  }
};

class Simulation {
 public:
  // One sending stream per priority, each with its own receiver at the far end.
  explicit Simulation(LinkSettings link, std::vector<float> priorities = {1.0f},
                      std::optional<FixedUnits> fixed = std::nullopt)
      : link_(link), fixed_(fixed) {
    controller_ = ScreamController::Create(
        [this](const std::string& id, const ScreamController::VideoRate& rate) {
          sides_[std::stoul(id)]->encoderRate = rate.bitrate;
        },
        nullptr, nullptr, {timers_});
    const zorvan::ReceiverEnvironment env = zorvan::test::ReceiverEnvironmentOn(timers_);
    toNetwork_ = [this](rtc::message_ptr m) { Forward(std::move(m)); };

    for (size_t i = 0; i < priorities.size(); ++i) {
      auto side = std::make_unique<Side>();
      side->ssrc = kSsrc + static_cast<uint32_t>(i);
      zorvan::testing::NativePacketizerConfig pc;
      pc.shardSize = 1100;
      side->packetizer = std::make_unique<zorvan::testing::NativePacketizer>(pc);
      ScreamController::StreamConfig config;
      config.mediaId = std::to_string(i);
      config.minBitrate = 500'000;
      config.maxBitrate = 100'000'000;
      config.initialBitrate = fixed_ ? 20e6f : side->encoderRate;
      config.maxRtpQueueDelay = fixed_ ? 30.0f : 0.3f;
      config.priority = priorities[i];
      EXPECT_TRUE(controller_->AddStream(side->ssrc, config));
      side->sender = std::make_shared<ScreamSenderHandler>(controller_, side->ssrc);
      Side* raw = side.get();
      side->receiver = std::make_shared<NativeVideoReceiverHandler>(
          kPt,
          [raw](const zorvan::protocol::CompletedAccessUnit& unit, const uint32_t&) {
            ++raw->units;
            raw->frames.push_back(unit.frameNumber);
            // Every payload byte is the unit's frame index (see SendFrame).
            const auto payload = std::span(unit.bytes).subspan(unit.payloadOffset);
            if (std::any_of(payload.begin(), payload.end(), [&](std::byte b) {
                  return b != std::byte(unit.frameNumber - 1);
                }))
              ++raw->corrupt;
          },
          [] {}, true, env);
      side->toSender = [this, raw](rtc::message_ptr m) {
        At(Now() + link_.oneWayDelayNs, [this, raw, m] {
          rtc::message_vector batch{m};
          raw->sender->incoming(batch, toNetwork_);
        });
      };
      sides_.push_back(std::move(side));
      ScheduleFrame(i, 0);
    }
    ScheduleSample();
  }

  ~Simulation() {
    controller_->Stop();
    for (auto& side : sides_) side->receiver->Stop();
  }

  void SetLinkRate(double bps) { link_.rateBps = bps; }
  void Measure(Window* window) { window_ = window; }

  void RunUntil(int64_t endNs) {
    while (true) {
      int64_t next = events_.empty() ? endNs : std::min(events_.top().timeNs, endNs);
      if (auto due = timers_->NextDueNs()) next = std::min(next, *due);
      timers_->AdvanceTo(next);
      if (next >= endNs && (events_.empty() || events_.top().timeNs >= endNs)) break;
      if (!events_.empty() && events_.top().timeNs <= next) {
        auto run = events_.top().run;
        events_.pop();
        run();
      }
    }
  }

  int64_t Now() const { return timers_->NowNs(); }
  uint64_t Units() const {
    uint64_t n = 0;
    for (const auto& side : sides_) n += side->units;
    return n;
  }
  // The frame numbers of the units a stream's receiver delivered, in delivery order, and
  // how many of them did not carry the bytes sent.
  const std::vector<uint64_t>& Frames(size_t stream) const { return sides_[stream]->frames; }
  uint64_t CorruptUnits(size_t stream) const { return sides_[stream]->corrupt; }
  uint64_t LinkDrops() const { return drops_; }
  uint64_t Retransmitted() const {
    uint64_t n = 0;
    for (const auto& side : sides_) n += side->sender->Retransmitted();
    return n;
  }
  // Seconds from `fromNs` until the reported rate (all streams) first satisfies `reached`;
  // -1 if never.
  template <typename Pred>
  double SecondsUntil(int64_t fromNs, Pred reached) const {
    for (const auto& [t, rate] : trace_)
      if (t >= fromNs && reached(rate)) return (t - fromNs) / 1e9;
    return -1;
  }

 private:
  struct Side {
    uint32_t ssrc = 0;
    std::unique_ptr<zorvan::testing::NativePacketizer> packetizer;
    std::shared_ptr<ScreamSenderHandler> sender;
    std::shared_ptr<NativeVideoReceiverHandler> receiver;
    rtc::message_callback toSender;
    uint32_t encoderRate = 2'000'000;
    uint16_t rtpSeq = 0;
    uint64_t units = 0;
    std::vector<uint64_t> frames;
    uint64_t corrupt = 0;
  };

  struct Event {
    int64_t timeNs;
    uint64_t order;
    std::function<void()> run;
    bool operator>(const Event& o) const {
      return timeNs != o.timeNs ? timeNs > o.timeNs : order > o.order;
    }
  };

  void At(int64_t t, std::function<void()> run) { events_.push({t, order_++, std::move(run)}); }

  uint32_t Random() {  // xorshift: deterministic on every platform
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    return seed_;
  }

  void ScheduleFrame(size_t stream, uint64_t frame) {
    // Streams are a few milliseconds apart, as independent encoders would be.
    if (fixed_ && frame >= fixed_->count) return;
    const int64_t interval = fixed_ ? fixed_->intervalNs * kFps : 1'000'000'000;
    const int64_t at = kStartNs + static_cast<int64_t>(stream) * 3 * kMs +
                       static_cast<int64_t>(frame) * interval / kFps;
    At(at, [this, stream, frame] {
      SendFrame(*sides_[stream], frame);
      ScheduleFrame(stream, frame + 1);
    });
  }

  void ScheduleSample() {
    At(Now() + 100 * kMs, [this] {
      std::vector<double> rates;
      double total = 0;
      for (const auto& side : sides_) {
        rates.push_back(side->encoderRate);
        total += side->encoderRate;
      }
      if (window_ && Now() > window_->fromNs && Now() <= window_->toNs) {
        window_->reportedRates.push_back(total);
        window_->streamRates.push_back(rates);
      }
      trace_.push_back({Now(), total});
      ScheduleSample();
    });
  }

  void SendFrame(Side& side, uint64_t frame) {
    zorvan::testing::NativeUnit unit;
    unit.flags = frame % (kFps * 4) == 0 ? zorvan::protocol::AccessUnitFlags::Key : 0;
    unit.mediaTimeUs = frame * 1'000'000 / kFps;
    const size_t bytes =
        fixed_ ? fixed_->bytes : std::max<size_t>(side.encoderRate / kFps / 8, 600);
    unit.payload.assign(bytes, std::byte(frame));
    zorvan::testing::NativeUnitAddress address;
    address.streamId = 1;
    address.frameNumber = frame + 1;
    const auto packets = side.packetizer->Packetize(unit, address);
    const uint32_t ts = static_cast<uint32_t>(frame * 90000 / kFps);
    rtc::message_vector batch;
    for (size_t i = 0; i < packets.size(); ++i) {
      auto m = rtc::make_message(rtc::kRtpHeaderSize + packets[i].bytes.size());
      rtc::writeRtpHeader(m->data(), i + 1 == packets.size(), kPt, side.rtpSeq++, ts, side.ssrc);
      std::copy(packets[i].bytes.begin(), packets[i].bytes.end(), m->data() + rtc::kRtpHeaderSize);
      batch.push_back(std::move(m));
    }
    side.sender->outgoing(batch, toNetwork_);
  }

  Side* SideOf(const rtc::Message& m) {
    // RTP carries the SSRC at bytes 8-11; a probe echo carries the media SSRC there too.
    if (m.size() < 12) return nullptr;
    const uint32_t ssrc = rtc::loadBe32(m.data() + 8);
    for (auto& side : sides_)
      if (side->ssrc == ssrc) return side.get();
    return nullptr;
  }

  // The bottleneck, from the sender towards the receivers.
  void Forward(rtc::message_ptr m) {
    // A copy, as a network delivers one; the sender keeps its packet for retransmission.
    auto copy = rtc::make_message(m->begin(), m->end(), m->type);
    Side* side = SideOf(*copy);
    if (!side) return;
    if (copy->type == rtc::Message::Control) {  // probe echoes: not worth a queue model
      Deliver(*side, copy, Now() + link_.oneWayDelayNs);
      return;
    }
    if (link_.lossRate > 0 && Random() % 1'000'000 < link_.lossRate * 1e6) {
      ++drops_;
      return;
    }
    const int64_t size = static_cast<int64_t>(copy->size());
    if (queuedBytes_ + size > link_.queueLimitBytes) {
      ++drops_;
      return;
    }
    const int64_t start = std::max(Now(), linkFreeAt_);
    const int64_t departs = start + static_cast<int64_t>(size * 8 * 1e9 / link_.rateBps);
    linkFreeAt_ = departs;
    queuedBytes_ += size;
    if (window_ && Now() >= window_->fromNs && Now() < window_->toNs) {
      window_->queueDelaysMs.push_back((departs - Now()) / 1e6);
    }
    At(departs, [this, size] {
      queuedBytes_ -= size;
      if (window_ && Now() > window_->fromNs && Now() <= window_->toNs)
        window_->deliveredBytes += size;
    });
    Deliver(*side, copy, departs + link_.oneWayDelayNs);
  }

  void Deliver(Side& side, rtc::message_ptr m, int64_t at) {
    At(at, [&side, m] {
      rtc::message_vector batch{m};
      side.receiver->incoming(batch, side.toSender);
    });
  }

  LinkSettings link_;
  const std::optional<FixedUnits> fixed_;
  std::shared_ptr<TimerService> timers_ = TimerService::CreateManual(kStartNs);
  std::shared_ptr<ScreamController> controller_;
  std::vector<std::unique_ptr<Side>> sides_;
  rtc::message_callback toNetwork_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  uint64_t order_ = 0;
  uint32_t seed_ = 0x9E3779B9;
  int64_t linkFreeAt_ = 0;
  int64_t queuedBytes_ = 0;
  uint64_t drops_ = 0;
  Window* window_ = nullptr;
  std::vector<std::pair<int64_t, double>> trace_;  // reported rate every 100 ms
};

TEST(ScreamSimulationTest, ConvergesNearTheLinkRateAndBacksOffWhenItHalves) {
  LinkSettings link;
  Simulation sim(link);

  Window full;
  full.fromNs = kStartNs + 6'000 * kMs;
  full.toNs = kStartNs + 14'000 * kMs;
  sim.Measure(&full);
  sim.RunUntil(full.toNs);

  sim.SetLinkRate(10e6);
  sim.Measure(nullptr);
  sim.RunUntil(kStartNs + 18'000 * kMs);
  Window half;
  half.fromNs = kStartNs + 18'000 * kMs;
  half.toNs = kStartNs + 24'000 * kMs;
  sim.Measure(&half);
  sim.RunUntil(half.toNs);

  std::printf(
      "20 Mbit/s, 25 ms RTT: utilisation %.1f %%, reported rate %.2f Mbit/s, queue delay mean "
      "%.1f ms, p95 %.1f ms, max %.1f ms\n",
      full.Utilisation(20e6) * 100, full.MeanRate() / 1e6, full.MeanDelay(), full.Percentile(0.95),
      full.Percentile(1.0));
  std::printf(
      "halved to 10 Mbit/s: utilisation %.1f %%, reported rate %.2f Mbit/s, queue delay mean "
      "%.1f ms, p95 %.1f ms, max %.1f ms\n",
      half.Utilisation(10e6) * 100, half.MeanRate() / 1e6, half.MeanDelay(), half.Percentile(0.95),
      half.Percentile(1.0));
  const double rampUp = sim.SecondsUntil(kStartNs, [](double r) { return r >= 12e6; });
  const double backOff = sim.SecondsUntil(full.toNs, [](double r) { return r <= 0.85 * 10e6; });
  std::printf("from 2 to 12 Mbit/s in %.1f s; below 8.5 Mbit/s %.1f s after the halving\n", rampUp,
              backOff);
  std::printf("link drops %llu, retransmitted %llu, units completed %llu\n",
              static_cast<unsigned long long>(sim.LinkDrops()),
              static_cast<unsigned long long>(sim.Retransmitted()),
              static_cast<unsigned long long>(sim.Units()));

  EXPECT_GT(full.Utilisation(20e6), 0.6);
  EXPECT_GT(full.MeanRate(), 0.55 * 20e6);
  EXPECT_LT(full.MeanRate(), 1.05 * 20e6);
  EXPECT_LT(full.Percentile(0.95), 100.0);

  EXPECT_GE(backOff, 0.0);
  EXPECT_LT(backOff, 2.0);
  EXPECT_LT(half.MeanRate(), 1.05 * 10e6);
  EXPECT_GT(half.MeanRate(), 0.4 * 10e6);
  EXPECT_LT(half.Percentile(0.95), 100.0);
}

}  // namespace

namespace {

TEST(ScreamSimulationTest, RandomLossIsRepairedAndDoesNotStallTheRate) {
  LinkSettings link;
  link.lossRate = 0.005;
  Simulation sim(link);
  Window w;
  w.fromNs = kStartNs + 5'000 * kMs;
  w.toNs = kStartNs + 10'000 * kMs;
  sim.Measure(&w);
  sim.RunUntil(w.toNs);
  std::printf(
      "20 Mbit/s, 0.5 %% random loss: utilisation %.1f %%, reported rate %.2f Mbit/s, queue "
      "delay p95 %.1f ms; link drops %llu, retransmitted %llu, units completed %llu\n",
      w.Utilisation(20e6) * 100, w.MeanRate() / 1e6, w.Percentile(0.95),
      static_cast<unsigned long long>(sim.LinkDrops()),
      static_cast<unsigned long long>(sim.Retransmitted()),
      static_cast<unsigned long long>(sim.Units()));
  EXPECT_GT(sim.Retransmitted(), 0u);
  EXPECT_GT(w.MeanRate(), 2e6);
  EXPECT_LT(w.Percentile(0.95), 100.0);
  EXPECT_GT(sim.Units(), 10u * 60 * 9 / 10);
}

}  // namespace

namespace {

TEST(ScreamSimulationTest, TwoStreamsShareTheLinkByPriority) {
  LinkSettings link;
  Simulation sim(link, {1.0f, 0.5f});
  Window w;
  w.fromNs = kStartNs + 5'000 * kMs;
  w.toNs = kStartNs + 10'000 * kMs;
  sim.Measure(&w);
  sim.RunUntil(w.toNs);
  const double high = w.MeanStreamRate(0), low = w.MeanStreamRate(1);
  std::printf(
      "two streams, priorities 1 and 0.5, 20 Mbit/s: %.2f and %.2f Mbit/s, utilisation %.1f "
      "%%, queue delay p95 %.1f ms\n",
      high / 1e6, low / 1e6, w.Utilisation(20e6) * 100, w.Percentile(0.95));
  EXPECT_GT(w.Utilisation(20e6), 0.6);
  // The window's rate is shared 2:1; the larger frames of the first stream wait longer in
  // its queue, which takes a little of its share back.
  EXPECT_GT(high / low, 1.3);
  EXPECT_LT(high / low, 2.5);
  EXPECT_LT(w.Percentile(0.95), 100.0);
  EXPECT_GT(sim.Units(), 2u * 10 * 60 * 9 / 10);
}

}  // namespace

namespace {

// Five percent of the packets lost, retransmissions too, as in the session end-to-end test
// but in virtual time: with nothing late, parity and NACK bring every unit, whole, in order
// and once.
TEST(ScreamSimulationTest, FivePercentLossIsRepairedUnitForUnit) {
  LinkSettings link;
  link.lossRate = 0.05;
  const FixedUnits units;
  Simulation sim(link, {1.0f}, units);
  sim.RunUntil(kStartNs + 2'000 * kMs);
  std::printf("5 %% random loss, %llu units of %zu bytes every %lld ms: %zu arrived; link drops "
              "%llu, retransmitted %llu\n",
              static_cast<unsigned long long>(units.count), units.bytes,
              static_cast<long long>(units.intervalNs / kMs), sim.Frames(0).size(),
              static_cast<unsigned long long>(sim.LinkDrops()),
              static_cast<unsigned long long>(sim.Retransmitted()));
  std::vector<uint64_t> expected(units.count);
  for (uint64_t i = 0; i < units.count; ++i) expected[i] = i + 1;
  EXPECT_EQ(sim.Frames(0), expected);
  EXPECT_EQ(sim.CorruptUnits(0), 0u);
  EXPECT_GT(sim.LinkDrops(), units.count / 4);
  EXPECT_GT(sim.Retransmitted(), 0u);
}

}  // namespace
