// Two peer connections of the layer on loopback:
//   - round-trip time of a 64-byte message echoed by the peer (p50, p99),
//   - goodput of 1200-byte and 64 KiB messages on a reliable ordered channel, with the
//     sender kept under 1 MiB of buffered data by the buffered-amount-low callback, with
//     the process's CPU time per megabyte (both peers; steadier than goodput on a busy host).
// A connection that fails or closes midway ends the run with a message and exit status 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtc/PeerConnection.h"

namespace {

using Clock = std::chrono::steady_clock;
using rtc::DataChannel;
using rtc::PeerConnection;

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
  // The clock counts CPU time of every thread in the process, so the figure includes both peers
  // and their network threads.
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Polls the condition every millisecond on the calling thread, so the condition should only read
// atomics or thread-safe getters; returns false once the deadline has passed with the condition
// still false.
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

// Why a measurement could not finish.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// remote is filled from the answerer's data-channel callback on another thread, so it is read only
// under mutex, through remoteAt.
struct Pair {
  PeerConnection offerer{Loopback()};
  PeerConnection answerer{Loopback()};
  std::mutex mutex;
  std::vector<std::shared_ptr<DataChannel>> remote;
  std::atomic<bool> lost{false};  // either side failed, closed or disconnected

  // The callbacks are installed before the offer is made so that no state change or incoming
  // channel is missed; each description is handed over only after its side finished gathering, so
  // the candidates travel inside the SDP. A true result means only that both descriptions were
  // applied; main then waits for the channels to open.
  bool connect() {
    for (PeerConnection* peer : {&offerer, &answerer}) {
      peer->onStateChange([this](PeerConnection::State state) {
        if (state == PeerConnection::State::Failed || state == PeerConnection::State::Closed ||
            state == PeerConnection::State::Disconnected)
          lost = true;
      });
    }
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
  // Returns nullptr while fewer than i + 1 channels have arrived, which lets main use remoteAt(1)
  // as the sign that both channels arrived.
  std::shared_ptr<DataChannel> remoteAt(size_t i) {
    std::lock_guard lock(mutex);
    return i < remote.size() ? remote[i] : nullptr;
  }
  // Called inside the waits so that a lost connection turns into a Failure instead of an endless
  // wait.
  void check() const {
    if (lost) throw Failure("the peer connection failed or closed");
  }
};

// Clears a measurement's callbacks however it ends: they refer to its locals.
struct ResetCallbacks {
  // The callbacks capture locals of RoundTrip and Goodput by reference; this object is declared
  // after those locals, so it is destroyed first, on return or on a thrown Failure.
  std::shared_ptr<DataChannel> local, remote;
  ~ResetCallbacks() {
    local->onMessage(nullptr);
    local->onBufferedAmountLow(nullptr);
    remote->onMessage(nullptr);
  }
};

// Turns any exception from send into a Failure, which main catches and reports.
void Send(const std::shared_ptr<DataChannel>& channel, rtc::message_variant message) {
  try {
    channel->send(std::move(message));
  } catch (const std::exception& e) {
    throw Failure(std::string("send failed: ") + e.what());
  }
}

void RoundTrip(Pair& pair, const std::shared_ptr<DataChannel>& local,
               const std::shared_ptr<DataChannel>& remote) {
  // The remote side sends each message straight back.
  remote->onMessage([remote](rtc::message_variant message) {
    try {
      remote->send(std::move(message));
    } catch (const std::exception&) {
      // the channel closed: the sender's wait below notices the lost connection
    }
  });
  std::mutex mutex;
  std::condition_variable condition;
  bool echoed = false;
  local->onMessage([&](rtc::message_variant) {
    std::lock_guard lock(mutex);
    echoed = true;
    condition.notify_one();
  });
  ResetCallbacks reset{local, remote};
  rtc::binary message(64, std::byte{0x5a});
  std::vector<double> samples;
  constexpr int kWarmup = 200, kCount = 5000;
  for (int i = 0; i < kWarmup + kCount; ++i) {
    auto start = Clock::now();
    {
      std::unique_lock lock(mutex);
      echoed = false;
    }
    Send(local, message);
    std::unique_lock lock(mutex);
    // Waits in 100 ms slices and checks the connection between them; only a lost connection ends
    // the wait without an echo.
    while (!condition.wait_for(lock, std::chrono::milliseconds(100), [&] { return echoed; }))
      pair.check();
    auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // The first 200 round trips are discarded as warm-up.
    if (i >= kWarmup) samples.push_back(us);
  }
  std::sort(samples.begin(), samples.end());
  // With 5000 samples, p50 is sample 2500 and p99 is sample 4950 of the sorted list.
  std::printf("round trip, 64-byte message: p50 %.0f us, p99 %.0f us (%d samples)\n",
              samples[samples.size() / 2], samples[samples.size() * 99 / 100], kCount);
}

void Goodput(Pair& pair, const std::shared_ptr<DataChannel>& local,
             const std::shared_ptr<DataChannel>& remote, size_t messageSize, size_t totalBytes) {
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  Clock::time_point end;
  // 200,000,000 / 1200 gives 166666 messages (199,999,200 bytes); 400,000,000 / 65536 gives 6103.
  // Completion is tested against count * messageSize, not against totalBytes.
  size_t count = totalBytes / messageSize;
  remote->onMessage([&](rtc::message_variant message) {
    size_t size = std::get<rtc::binary>(message).size();
    // fetch_add returns the previous total, so only the message that brings the total to exactly
    // the expected amount records the end time.
    if (received.fetch_add(size) + size == count * messageSize) {
      end = Clock::now();
      done = true;
    }
  });
  std::mutex mutex;
  std::condition_variable condition;
  ResetCallbacks reset{local, remote};
  // The sender pauses above 1 MiB buffered and is woken when the buffer falls to 256 KiB.
  constexpr size_t kHigh = 1024 * 1024;
  local->setBufferedAmountLowThreshold(kHigh / 4);
  local->onBufferedAmountLow([&] {
    std::lock_guard lock(mutex);
    condition.notify_one();
  });
  rtc::binary message(messageSize, std::byte{0x33});
  auto start = Clock::now();
  double cpuStart = ProcessCpuSeconds();
  for (size_t i = 0; i < count; ++i) {
    if (local->bufferedAmount() > kHigh) {
      pair.check();
      std::unique_lock lock(mutex);
      condition.wait_for(lock, std::chrono::milliseconds(5),
                         [&] { return local->bufferedAmount() <= kHigh / 4; });
      // Retries the same index after the wait; at i == 0, the unsigned decrement wraps and the
      // loop increment brings it back to 0.
      --i;
      continue;
    }
    Send(local, message);
  }
  // Returns early on a lost connection too; the check below then throws.
  if (!WaitFor([&] { return done.load() || pair.lost.load(); }, std::chrono::seconds(120)))
    throw Failure("not every message arrived within 120 s");
  double cpu = ProcessCpuSeconds() - cpuStart;
  pair.check();
  // Goodput runs from the first send to the arrival of the last byte on the receiving side.
  double seconds = std::chrono::duration<double>(end - start).count();
  std::printf("goodput, %zu-byte messages: %.1f MB/s (%zu MB in %.2f s), CPU %.1f ms per MB\n",
              messageSize, double(received) / seconds / 1e6, received.load() / 1000000, seconds,
              cpu * 1e3 / (double(received) / 1e6));
}

}  // namespace

int main() {
  Pair pair;
  // Both channels are created before connect, so the offer carries them.
  auto rtt = pair.offerer.createDataChannel("rtt");
  auto bulk = pair.offerer.createDataChannel("bulk");
  if (!pair.connect() ||
      !WaitFor([&] { return rtt->isOpen() && bulk->isOpen() && pair.remoteAt(1); },
               std::chrono::seconds(10))) {
    std::fprintf(stderr, "connection failed\n");
    return 1;
  }
  // The answerer may report the channels in either order, so the labels decide which remote
  // channel is which.
  auto remoteRtt = pair.remoteAt(0)->label() == "rtt" ? pair.remoteAt(0) : pair.remoteAt(1);
  auto remoteBulk = pair.remoteAt(0)->label() == "rtt" ? pair.remoteAt(1) : pair.remoteAt(0);
  int status = 0;
  try {
    RoundTrip(pair, rtt, remoteRtt);
    Goodput(pair, bulk, remoteBulk, 1200, 200u * 1000 * 1000);
    Goodput(pair, bulk, remoteBulk, 65536, 400u * 1000 * 1000);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "benchmark failed: %s\n", failure.what());
    status = 1;
  }
  pair.offerer.close();
  pair.answerer.close();
  return status;
}
