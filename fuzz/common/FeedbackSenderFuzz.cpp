// The sending side under hostile RTCP: a pacer with one stream queues and sends packets in
// virtual time while the peer answers with arbitrary compound RTCP (congestion feedback,
// NACKs, probes) and with congestion feedback that acknowledges what was sent with chosen
// losses and delays. Rate reports must stay finite and within their ranges.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/scream/ScreamClock.h"
#include "common/scream/ScreamController.h"
#include "common/scream/ScreamReceiver.h"
#include "common/scream/ScreamSenderHandler.h"
#include "platform/ThreadPoolTimer.h"
#include "rtc/Rtp.h"

namespace {

using zorvan::ScreamController;

constexpr uint32_t kSsrc = 0x0A0B0C0D;

void CheckRate(const ScreamController::VideoRate& rate) {
  if (!std::isfinite(rate.value8) || !std::isfinite(rate.rateDivisor) ||
      !std::isfinite(rate.lossPercent) || rate.lossPercent < -1.0f || rate.lossPercent > 100.0f) {
    std::abort();
  }
}

// Reads the input front to back; zeros once it is used up.
struct Reader {
  std::span<const uint8_t> bytes;
  uint8_t Byte() {
    if (bytes.empty()) return 0;
    const uint8_t b = bytes[0];
    bytes = bytes.subspan(1);
    return b;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto timers = zorvan::platform::TimerService::CreateManual(1'000'000'000);
  auto controller = ScreamController::Create(
      [](const std::string&, const ScreamController::VideoRate& rate) { CheckRate(rate); }, nullptr,
      nullptr, {timers});
  ScreamController::StreamConfig config;
  config.mediaId = "video-0";
  if (!controller->AddStream(kSsrc, config)) std::abort();
  auto handler = std::make_shared<zorvan::ScreamSenderHandler>(controller, kSsrc);

  std::vector<uint16_t> sent;  // sequence numbers that left, in order
  const rtc::message_callback send = [&](rtc::message_ptr m) {
    if (m && m->type != rtc::Message::Control && m->size() >= rtc::kRtpHeaderSize) {
      sent.push_back(rtc::loadBe16(m->data() + 2));
    }
  };
  auto toQ16 = [&] { return zorvan::Q16FromMicros(static_cast<uint64_t>(timers->NowNs() / 1000)); };

  Reader in{std::span(data, size)};
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  size_t acked = 0;  // entries of `sent` already offered to the feedback receiver
  zorvan::ScreamReceiver peer(0x5EED, 2, 1 + in.Byte() % 64);
  std::vector<uint8_t> report(zorvan::ScreamReceiver::kBufferSize);
  for (int steps = 0; !in.bytes.empty() && steps < 256; ++steps) {
    switch (in.Byte() % 4) {
      case 0: {  // the encoder hands over a frame
        const int packets = 1 + in.Byte() % 8;
        const size_t packetSize = rtc::kRtpHeaderSize + in.Word() % 1400;
        timestamp += 3000;
        rtc::message_vector batch;
        for (int i = 0; i < packets; ++i) {
          auto m = rtc::make_message(packetSize);
          rtc::writeRtpHeader(m->data(), i + 1 == packets, 96, sequence++, timestamp, kSsrc);
          batch.push_back(std::move(m));
        }
        handler->outgoing(batch, send);
        break;
      }
      case 1:  // time passes; the pacer wakes up on the way
        timers->AdvanceBy(std::chrono::microseconds(100 * uint64_t{in.Word()}));
        break;
      case 2: {  // arbitrary RTCP from the peer
        const size_t length = in.Byte() * 4u;
        const auto bytes = in.bytes.first(std::min(length, in.bytes.size()));
        in.bytes = in.bytes.subspan(bytes.size());
        rtc::message_vector batch{
            rtc::make_message(bytes.data(), bytes.size(), rtc::Message::Control)};
        handler->incoming(batch, send);
        break;
      }
      default: {  // the peer reports what arrived: some packets lost, arrivals spread out
        const uint8_t lossMask = in.Byte();
        const uint16_t spread = in.Word();
        for (size_t i = acked; i < sent.size(); ++i) {
          if ((lossMask >> (i % 8)) & 1) continue;
          const uint32_t arrival = toQ16() - static_cast<uint32_t>((sent.size() - i) * spread);
          peer.Receive(arrival, kSsrc, 1200, sent[i], 0, false, 0);
        }
        acked = sent.size();
        int written = 0;
        if (peer.WriteFeedback(toQ16(), true, report, written)) {
          rtc::message_vector batch{rtc::make_message(report.data(), static_cast<size_t>(written),
                                                      rtc::Message::Control)};
          handler->incoming(batch, send);
        }
        break;
      }
    }
    if (controller->Cwnd() < 0 || !std::isfinite(controller->SRtt())) std::abort();
  }
  controller->Stop();
  return 0;
}
