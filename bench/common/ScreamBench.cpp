// Sending path of native video: nanoseconds per packet through the sending handler and the
// pacer (renumbering, retransmission store, queue, congestion control, send), per RFC 8888
// report processed by the congestion control, and how late the high-resolution pacer
// timer wakes for short waits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "common/scream/ScreamController.h"
#include "common/scream/ScreamReceiver.h"
#include "common/scream/ScreamSenderHandler.h"
#include "rtc/Rtp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSsrc = 0x5A520001;

double Ns(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count();
}

// Packets go through the handler on a manually advanced timer service, so pacer work is driven by
// AdvanceBy inside the timed span. The sent sequence numbers are fed back through a receiver in
// batches of 32 as feedback reports.
void SendingPath() {
  auto timers = zorvan::platform::TimerService::CreateManual(1'000'000'000);
  auto controller = zorvan::ScreamController::Create(nullptr, nullptr, nullptr, {timers});
  zorvan::ScreamController::StreamConfig config;
  config.mediaId = "video";
  config.maxBitrate = 1e9f;
  controller->AddStream(kSsrc, config);
  auto handler = std::make_shared<zorvan::ScreamSenderHandler>(controller, kSsrc);
  zorvan::ScreamReceiver receiver(1, 2, 32);
  std::vector<uint16_t> sent;
  // Records the big-endian RTP sequence number (header bytes 2-3) of each packet the pacer
  // actually sends, for the receiver below.
  rtc::message_callback send = [&](rtc::message_ptr m) {
    sent.push_back(rtc::loadBe16(m->data() + 2));
  };
  std::vector<uint8_t> buffer(zorvan::ScreamReceiver::kBufferSize);

  constexpr int kPackets = 200'000;
  Clock::duration inPath{}, inFeedback{};
  int reports = 0;
  uint16_t seq = 0;
  for (int i = 0; i < kPackets; ++i) {
    rtc::message_vector batch{rtc::make_message(1200)};
    // Marker on every 30th packet, and the timestamp steps by 1500 per 30 packets, so each group
    // of 30 is one frame; e.g. i = 59 sets the marker with timestamp 1500. seq wraps past 65535 as
    // RTP sequence numbers do.
    rtc::writeRtpHeader(batch[0]->data(), i % 30 == 29, 96, seq++, i / 30 * 1500, kSsrc);
    const auto a = Clock::now();
    handler->outgoing(batch, send);
    timers->AdvanceBy(std::chrono::microseconds(100));  // 96 Mbit/s of 1200-byte packets
    const auto b = Clock::now();
    inPath += b - a;
    // Once at least 32 packets are out, all of them are reported as arriving at the controller's
    // current time, then the list is cleared.
    if (sent.size() >= 32) {
      const uint32_t now = controller->NowQ16();
      for (uint16_t s : sent) receiver.Receive(now, kSsrc, 1200, s, 0, false, 0);
      sent.clear();
      int size = 0;
      // Only incoming() on a written report is timed, not the receiver's own work; reports counts
      // just those calls.
      if (receiver.WriteFeedback(now, true, buffer, size)) {
        rtc::message_vector fb{rtc::make_message(buffer.data(), size, rtc::Message::Control)};
        const auto c = Clock::now();
        handler->incoming(fb, send);
        inFeedback += Clock::now() - c;
        ++reports;
      }
    }
  }
  std::printf("sending path: %.0f ns per packet (%d packets, incl. pacer wake-ups)\n",
              Ns(inPath) / kPackets, kPackets);
  // max(reports, 1) keeps the average defined when no report was written.
  std::printf("feedback: %.0f ns per 32-packet report (%d reports), cwnd %d bytes\n",
              Ns(inFeedback) / std::max(reports, 1), reports, controller->Cwnd());
  controller->Stop();
}

// Arms a 200 us wait 2000 times, yielding until the callback stores its fire time; lateness is
// fire time minus arm time minus 200 us.
void TimerLateness() {
  auto timers = zorvan::platform::TimerService::Create(
      {.threadName = "zv-pacer-bench", .highResolution = true});
  std::vector<double> lateUs;
  // Atomic because the timer thread writes it while this loop polls it; zero means not yet fired.
  std::atomic<int64_t> firedNs{0};
  zorvan::platform::ThreadPoolTimer timer(
      [&] { firedNs = Clock::now().time_since_epoch().count(); }, timers);
  for (int i = 0; i < 2000; ++i) {
    firedNs = 0;
    const auto armed = Clock::now();
    timer.Arm(std::chrono::microseconds(200));
    while (firedNs == 0) std::this_thread::yield();
    // E.g. firing 215,000 ns after arming gives 15.0 us late.
    lateUs.push_back((firedNs - armed.time_since_epoch().count()) / 1000.0 - 200);
  }
  std::sort(lateUs.begin(), lateUs.end());
  // With 2000 sorted samples, the median is index 1000 and p99 index 1980.
  std::printf("pacer timer, 200 us waits: late by median %.1f us, p99 %.1f us, max %.1f us\n",
              lateUs[lateUs.size() / 2], lateUs[lateUs.size() * 99 / 100], lateUs.back());
}

}  // namespace

int main() {
  SendingPath();
  TimerLateness();
}
