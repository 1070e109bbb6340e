// The pacer on its real high-resolution timer thread while transport threads queue
// packets, answer NACKs and probes and feed congestion feedback, and Stop arrives from two
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/scream/RtcpFeedback.h"
#include "common/scream/ScreamController.h"
#include "common/scream/ScreamReceiver.h"
#include "common/scream/ScreamSenderHandler.h"
#include "rtc/Rtp.h"

namespace {

using namespace std::chrono_literals;
using zorvan::ScreamController;
using zorvan::ScreamSenderHandler;

// The one video stream the controller paces; the producer stamps it into every RTP header and the
// peer's NACKs, probes and feedback name it.
constexpr uint32_t kSsrc = 0x31415926;

TEST(ScreamConcurrencyTest, PacingFeedbackRetransmissionAndStopOnManyThreads) {
  auto timers = zorvan::platform::TimerService::Create(
      {.threadName = "zv-pacer-test", .highResolution = true});
  // Atomics because the controller's rate and log callbacks and the send callback are called from
  // threads other than the test's.
  std::atomic<int> rates{0}, lines{0};
  auto controller = ScreamController::Create(
      [&](const std::string&, const ScreamController::VideoRate&) { ++rates; }, nullptr,
      [&](const std::string&, const std::string&) { ++lines; }, {timers});
  ScreamController::StreamConfig config;
  config.mediaId = "video";
  ASSERT_TRUE(controller->AddStream(kSsrc, config));
  auto handler = std::make_shared<ScreamSenderHandler>(controller, kSsrc);

  // What left towards the network, for the feedback thread.
  std::mutex wireMutex;
  std::vector<uint16_t> sentNumbers;
  std::atomic<uint64_t> sends{0};
  // Counts every message that leaves; for media it records the RTP sequence number from bytes 2
  // and 3 under wireMutex, because the pacer and the handler both call it from their own threads.
  rtc::message_callback send = [&](rtc::message_ptr m) {
    ++sends;
    if (m->type == rtc::Message::Control) return;
    std::lock_guard lock(wireMutex);
    sentNumbers.push_back(rtc::loadBe16(m->data() + 2));
  };

  std::atomic<bool> done{false};
  std::thread producer([&] {
    uint16_t seq = 0;
    // Frames of eight 1000-byte packets with the marker on the last; seq is 16-bit and wraps on
    // its own, and done ends the loop early.
    for (int frame = 0; frame < 100'000 && !done; ++frame) {
      rtc::message_vector batch;
      for (int i = 0; i < 8; ++i) {
        auto m = rtc::make_message(1000);
        rtc::writeRtpHeader(m->data(), i == 7, 96, seq++, frame * 1500, kSsrc);
        batch.push_back(std::move(m));
      }
      handler->outgoing(batch, send);
      std::this_thread::sleep_for(300us);
    }
  });
  std::thread peer([&] {
    // Plays the remote peer: feeds each newly sent number to a ScreamReceiver, advances its clock
    // 64 ticks per round, and returns forced feedback, a NACK for the first fresh number, and a
    // probe through handler->incoming.
    zorvan::ScreamReceiver receiver(0x1234, 2, 32);
    size_t seen = 0;
    uint32_t now = 1;
    while (!done) {
      std::vector<uint16_t> fresh;
      {
        std::lock_guard lock(wireMutex);
        // seen marks how far sentNumbers has been consumed, so each number reaches the receiver
        // once; copying under the lock keeps Receive outside it.
        fresh.assign(sentNumbers.begin() + seen, sentNumbers.end());
        seen = sentNumbers.size();
      }
      now += 64;
      for (uint16_t s : fresh) receiver.Receive(now, kSsrc, 1000, s, 0, false, 0);
      rtc::message_vector batch;
      std::vector<uint8_t> buffer(zorvan::ScreamReceiver::kBufferSize);
      int size = 0;
      if (receiver.WriteFeedback(now, true, buffer, size)) {
        batch.push_back(rtc::make_message(buffer.data(), size, rtc::Message::Control));
      }
      if (!fresh.empty()) {
        const uint16_t lost[] = {fresh.front()};
        const auto nack = zorvan::rtcp::BuildNack(0x1234, kSsrc, lost);
        batch.push_back(rtc::make_message(nack.data(), nack.size(), rtc::Message::Control));
      }
      const auto probe = zorvan::rtcp::BuildProbe(0x1234, kSsrc, now);
      batch.push_back(rtc::make_message(probe.data(), probe.size(), rtc::Message::Control));
      handler->incoming(batch, send);
      std::this_thread::sleep_for(500us);
    }
  });

  // Let all of it run together for a while (longer on a slow machine).
  std::this_thread::sleep_for(100ms);
  // Waits up to 500 more rounds of 10 ms until at least 200 sends and one retransmission have
  // happened, so the assertions below have something to count.
  for (int i = 0; i < 500 && (sends < 200 || handler->Retransmitted() == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Stop runs on two threads at once; both calls must return and leave the timer disarmed.
  std::thread stopper([&] { controller->Stop(); });
  controller->Stop();
  stopper.join();
  // Snapshots taken right after Stop; producer and peer keep running for another 20 ms, so any
  // media the pacer still sent would grow sentNumbers past mediaAtStop.
  const uint64_t afterStop = sends.load();
  size_t mediaAtStop = 0;
  {
    std::lock_guard lock(wireMutex);
    mediaAtStop = sentNumbers.size();
  }
  std::this_thread::sleep_for(20ms);
  // done is set only after that window, then both threads are joined before the callbacks'
  // captured state goes out of scope.
  done = true;
  producer.join();
  peer.join();

  EXPECT_GT(afterStop, 100u);
  EXPECT_GT(handler->Retransmitted(), 0u);
  EXPECT_GT(rates.load(), 0);
  EXPECT_GT(lines.load(), 0);
  EXPECT_FALSE(controller->TimerArmed());
  // After Stop only probe echoes (sent at once by the handler) leave, no media.
  EXPECT_EQ(sentNumbers.size(), mediaAtStop);
}

}  // namespace
