// The playback queue between the media-delivery thread and the playback thread: a producer
// pushes while a consumer takes whenever a pump was posted, as AudioPlayer::PushPacket and
// AudioPlaybackWorker::Pump do, every other take as if the device played (a clock fast
// enough for catch-up windows to end while the producer pushes). Every packet is either
// taken or dropped at the bound or by the catch-up, the bound holds throughout, and no
// posted pump is lost (the queue ends empty).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/audio/OpusPlayback.h"
#include "support/TestAudio.h"

namespace zorvanesse::media {
namespace {

TEST(AudioQueueConcurrency, ProducerAndPumpAgree) {
  constexpr int kUnits = 20000;
  AudioPacketQueue queue;
  queue.Activate(3, 1, 48000, 20000);
  std::mutex mutex;
  std::condition_variable wake;
  int pumpsPosted = 0;
  bool done = false;
  std::atomic<int> taken{0};
  std::atomic<bool> boundHeld{true};
  std::atomic<uint64_t> lastTaken{0};
  std::atomic<bool> ordered{true};
  int64_t takes = 0;  // pump thread only

  std::thread pump([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return pumpsPosted > 0 || done; });
      if (pumpsPosted == 0 && done) return;
      --pumpsPosted;
      lock.unlock();
      AudioPacketQueue::Packet packet;
      bool discontinuity = false;
      // A pump takes until the queue is empty, which ends the pending pump.
      while (queue.Take(packet, discontinuity,
                        ++takes % 2 ? takes * 100000 : AudioPacketQueue::kDeviceNotPlaying)) {
        if (packet.unit->frameNumber <= lastTaken.load()) ordered = false;
        lastTaken = packet.unit->frameNumber;
        ++taken;
      }
      lock.lock();
    }
  });
  const auto payload = std::vector<uint8_t>{0xF8, 0xFF, 0xFE};
  int queued = 0;
  for (int i = 1; i <= kUnits; ++i) {
    bool post = false;
    const uint16_t samples = uint16_t(120 * (1 + i % 8));  // 2.5 to 20 ms
    if (queue.Enqueue(testing::MakeAudioUnit(payload, uint64_t(i), 3, 1, samples), post)) ++queued;
    if (queue.QueuedUs() > kMaxQueuedAudioUs) boundHeld = false;
    if (post) {
      std::lock_guard lock(mutex);
      ++pumpsPosted;
      wake.notify_one();
    }
  }
  {
    std::lock_guard lock(mutex);
    done = true;
    wake.notify_one();
  }
  pump.join();
  EXPECT_TRUE(boundHeld.load());
  EXPECT_TRUE(ordered.load()) << "packets leave in the order they came";
  EXPECT_EQ(queued, kUnits);
  EXPECT_EQ(queue.Size(), 0u) << "a packet was left behind without a pump";
  EXPECT_EQ(queue.QueuedUs(), 0);
  EXPECT_LE(taken.load() + int64_t(queue.CatchUpDroppedPackets()), kUnits);
}

}  // namespace
}  // namespace zorvanesse::media
