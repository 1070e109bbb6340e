// Two peer connections of the layer on loopback:
//   - round-trip time of a 64-byte message echoed by the peer (p50, p99),
//   - goodput of 1200-byte and 64 KiB messages on a reliable ordered channel, with the
//     sender kept under 1 MiB of buffered data by the buffered-amount-low callback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/PeerConnection.h"

namespace {

using Clock = std::chrono::steady_clock;
using rtc::DataChannel;
using rtc::PeerConnection;

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

rtc::Configuration Loopback() {
  rtc::Configuration config;
  config.bindAddress = "127.0.0.1";
  return config;
}

struct Pair {
  PeerConnection offerer{Loopback()};
  PeerConnection answerer{Loopback()};
  std::mutex mutex;
  std::vector<std::shared_ptr<DataChannel>> remote;

  bool connect() {
    answerer.onDataChannel([this](std::shared_ptr<DataChannel> channel) {
      std::lock_guard lock(mutex);
      remote.push_back(std::move(channel));
    });
    offerer.setLocalDescription();
    if (!WaitFor(
            [&] { return offerer.gatheringState() == PeerConnection::GatheringState::Complete; },
            std::chrono::seconds(10)))
      return false;
    answerer.setRemoteDescription(
        rtc::Description(offerer.localDescription()->generateSdp(), "offer"));
    if (!WaitFor(
            [&] { return answerer.gatheringState() == PeerConnection::GatheringState::Complete; },
            std::chrono::seconds(10)))
      return false;
    offerer.setRemoteDescription(
        rtc::Description(answerer.localDescription()->generateSdp(), "answer"));
    return true;
  }
  std::shared_ptr<DataChannel> remoteAt(size_t i) {
    std::lock_guard lock(mutex);
    return i < remote.size() ? remote[i] : nullptr;
  }
};

void RoundTrip(Pair& pair, const std::shared_ptr<DataChannel>& local,
               const std::shared_ptr<DataChannel>& remote) {
  remote->onMessage([remote](rtc::message_variant message) { remote->send(std::move(message)); });
  std::mutex mutex;
  std::condition_variable condition;
  bool echoed = false;
  local->onMessage([&](rtc::message_variant) {
    std::lock_guard lock(mutex);
    echoed = true;
    condition.notify_one();
  });
  rtc::binary message(64, std::byte{0x5a});
  std::vector<double> samples;
  constexpr int kWarmup = 200, kCount = 5000;
  for (int i = 0; i < kWarmup + kCount; ++i) {
    auto start = Clock::now();
    {
      std::unique_lock lock(mutex);
      echoed = false;
    }
    local->send(message);
    std::unique_lock lock(mutex);
    condition.wait(lock, [&] { return echoed; });
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= kWarmup) samples.push_back(us);
  }
  std::sort(samples.begin(), samples.end());
  std::printf("round trip, 64-byte message: p50 %.0f us, p99 %.0f us (%d samples)\n",
              samples[samples.size() / 2], samples[samples.size() * 99 / 100], kCount);
  local->onMessage(nullptr);
  remote->onMessage(nullptr);
  (void)pair;
}

void Goodput(const std::shared_ptr<DataChannel>& local, const std::shared_ptr<DataChannel>& remote,
             size_t messageSize, size_t totalBytes) {
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  Clock::time_point end;
  size_t count = totalBytes / messageSize;
  remote->onMessage([&](rtc::message_variant message) {
    size_t size = std::get<rtc::binary>(message).size();
    if (received.fetch_add(size) + size == count * messageSize) {
      end = Clock::now();
      done = true;
    }
  });
  std::mutex mutex;
  std::condition_variable condition;
  constexpr size_t kHigh = 1024 * 1024;
  local->setBufferedAmountLowThreshold(kHigh / 4);
  local->onBufferedAmountLow([&] {
    std::lock_guard lock(mutex);
    condition.notify_one();
  });
  rtc::binary message(messageSize, std::byte{0x33});
  auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (local->bufferedAmount() > kHigh) {
      std::unique_lock lock(mutex);
      condition.wait_for(lock, std::chrono::milliseconds(5),
                         [&] { return local->bufferedAmount() <= kHigh / 4; });
      --i;
      continue;
    }
    local->send(message);
  }
  WaitFor([&] { return done.load(); }, std::chrono::seconds(120));
  double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("goodput, %zu-byte messages: %.1f MB/s (%zu MB in %.2f s)\n", messageSize,
              double(received) / seconds / 1e6, received.load() / 1000000, seconds);
  remote->onMessage(nullptr);
  local->onBufferedAmountLow(nullptr);
}

}  // namespace

int main() {
  Pair pair;
  auto rtt = pair.offerer.createDataChannel("rtt");
  auto bulk = pair.offerer.createDataChannel("bulk");
  if (!pair.connect() ||
      !WaitFor([&] { return rtt->isOpen() && bulk->isOpen() && pair.remoteAt(1); },
               std::chrono::seconds(10))) {
    std::fprintf(stderr, "connection failed\n");
    return 1;
  }
  auto remoteRtt = pair.remoteAt(0)->label() == "rtt" ? pair.remoteAt(0) : pair.remoteAt(1);
  auto remoteBulk = pair.remoteAt(0)->label() == "rtt" ? pair.remoteAt(1) : pair.remoteAt(0);
  RoundTrip(pair, rtt, remoteRtt);
  Goodput(bulk, remoteBulk, 1200, 200u * 1000 * 1000);
  Goodput(bulk, remoteBulk, 65536, 400u * 1000 * 1000);
  pair.offerer.close();
  pair.answerer.close();
  return 0;
}
