// The session's owner thread and data-channel path:
//   - round trip of an operation called from another thread (Invoke), p50 and p99,
//   - events per second from Emit to the event callback,
//   - goodput of Send (pointer form, copying) and Send (vector form, taking the bytes) with
//     64 KiB messages between two connected sessions, backing off on LimitReached,
//   - a peer's burst of 1000 small messages sent back to back: how long the session takes
//     to deliver them, its event queue's peak and the longest wait of an event (the
//     receive window keeps the peak at its count). The last two parts need the network
//     namespace of scripts/with-test-services (ZV_TEST_ADDR_A).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/session/ZorvanRtcSession.h"
#include "rtc/PeerConnection.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorvan::Session;
using zorvan::ZrtcResult;
using Kind = Session::EventKind;

// Takes the vector by value so sorting leaves the caller's samples alone, then picks the element
// at index floor(p * (n - 1)) with no interpolation. For 200000 samples, p = 0.5 gives index 99999
// and p = 0.99 gives index 197999. The values must not be empty.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

// The session is built without an event callback because this part needs no events. Each sample
// times one Invoke call as the calling thread sees it.
void InvokeRoundTrip() {
  auto session = std::make_shared<Session>(nullptr);
  constexpr int kCalls = 200000;
  std::vector<double> ns;
  ns.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    // The lambda does no work, so each sample is the cost of the call path alone.
    session->Invoke([] { return 0; });
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::printf("invoke round trip: p50 %.0f ns, p99 %.0f ns (%d calls)\n", Percentile(ns, 0.5),
              Percentile(ns, 0.99), kCalls);
  // Percentiles are printed before Stop, so shutdown time is not in any sample.
  session->Stop();
}

void EmitThroughput() {
  std::atomic<uint64_t> delivered{0};
  // The counter is atomic because the loop below reads it while the callback increments it.
  auto session = std::make_shared<Session>([&](Session::Event) { ++delivered; });
  constexpr uint64_t kEvents = 2000000;
  auto start = Clock::now();
  uint64_t emitted = 0;
  while (emitted < kEvents) {
    // Stay under the queue bound so nothing is shed.
    if (emitted - delivered.load() >= 200) {
      std::this_thread::yield();
      continue;
    }
    // Every event carries the same channel name and 16-byte payload, so payload size does not vary
    // between samples.
    session->Emit(Kind::ChannelMessage, "zorvanesse/mouse/1", "0123456789abcdef", true);
    ++emitted;
  }
  while (delivered.load() < kEvents) std::this_thread::yield();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The stats are read after every event has been delivered, so the longest wait covers all
  // 2000000 events.
  auto stats = session->QueueStats();
  std::printf("emit to callback: %.2f M events/s, longest wait %llu us\n", kEvents / seconds / 1e6,
              static_cast<unsigned long long>(stats.longestEventWaitUs));
  session->Stop();
}

// Channel messages are only added to a byte counter, without taking the lock, so bulk traffic
// neither contends on the mutex nor grows the vector. All other events are stored under the mutex,
// and waiters are woken.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Session::Event> events;
  std::atomic<uint64_t> messageBytes{0};

  std::function<void(Session::Event)> Callback() {
    return [this](Session::Event event) {
      if (event.kind == Kind::ChannelMessage) {
        messageBytes += event.data.size();
        return;
      }
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      changed.notify_all();
    };
  }
  // Returns true with the first stored event of that kind, copied into out when out is non-null.
  // Returns false if no such event arrives within 20 s. Events are never removed, so one that
  // arrived before the call is still found.
  bool Wait(Kind kind, Session::Event* out) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : events) {
        if (e.kind == kind) {
          if (out) *out = e;
          return true;
        }
      }
      return false;
    });
  }
};

// Negotiation order: the offerer adds the channel and creates an offer, the answerer takes that
// offer with SetRemote(true, ...), and the answerer's LocalAnswer goes back through
// SetRemote(false, ...). Timing starts only once the offerer reports ChannelOpen.
void SendGoodput() {
  if (!std::getenv("ZV_TEST_ADDR_A")) {
    std::printf("send goodput: skipped (run inside scripts/with-test-services)\n");
    return;
  }
  Recorder offererEvents;
  Recorder answererEvents;
  auto offerer = std::make_shared<Session>(offererEvents.Callback());
  auto answerer = std::make_shared<Session>(answererEvents.Callback());
  zorvan::ZrtcSessionConfig config{};
  config.structSize = zorvan::kZrtcSessionConfigSize;
  // The || chain short-circuits, so the first failing step skips the remaining ones.
  if (offerer->Create(config) != ZrtcResult::Ok || answerer->Create(config) != ZrtcResult::Ok ||
      offerer->AddChannel("bulk", true, -1) != ZrtcResult::Ok ||
      offerer->CreateOffer() != ZrtcResult::Ok) {
    std::printf("send goodput: set-up failed\n");
    return;
  }
  Session::Event event;
  if (!offererEvents.Wait(Kind::LocalOffer, &event)) return;
  // The SDP arrives as bytes and is copied into a string so that SetRemote gets a null-terminated
  // text.
  std::string offer(reinterpret_cast<const char*>(event.data.data()), event.data.size());
  answerer->SetRemote(true, offer.c_str());
  if (!answererEvents.Wait(Kind::LocalAnswer, &event)) return;
  std::string answer(reinterpret_cast<const char*>(event.data.data()), event.data.size());
  offerer->SetRemote(false, answer.c_str());
  if (!offererEvents.Wait(Kind::ChannelOpen, nullptr)) return;

  constexpr size_t kMessage = 65536;
  // 256 MiB, which is 268435456 bytes or 4096 messages of 64 KiB for each form.
  constexpr uint64_t kTotal = 256ull << 20;
  for (int form = 0; form < 2; ++form) {
    // messageBytes keeps counting across both forms, so each form measures from its own baseline.
    uint64_t startBytes = answererEvents.messageBytes.load();
    std::vector<std::byte> source(kMessage, std::byte{0x5A});
    std::vector<double> sendNs;
    uint64_t sent = 0;
    auto start = Clock::now();
    while (sent < kTotal) {
      auto callStart = Clock::now();
      ZrtcResult result;
      if (form == 0) {
        result = offerer->Send("bulk", source.data(), source.size(), true);
      } else {
        // A fresh copy is made on every attempt because this Send form takes the bytes. callStart
        // is reset after the copy so that the copy is not timed.
        std::vector<std::byte> message(source);  // the caller's own buffer, handed over
        callStart = Clock::now();
        result = offerer->Send("bulk", message, zorvan::kSessionBufferLimit);
      }
      // A refused send is retried after 100 us with the same data. It is neither timed nor
      // counted, because sent only grows on Ok.
      if (result == ZrtcResult::LimitReached) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      // Any other result ends this form with whatever was sent so far.
      if (result != ZrtcResult::Ok) break;
      sendNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - callStart).count());
      sent += kMessage;
    }
    // The clock keeps running until the answerer has received every byte sent in this form, so the
    // rate is delivered goodput.
    while (answererEvents.messageBytes.load() - startBytes < sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto stats = offerer->ChannelStats("bulk");
    std::printf(
        "send %s form, 64 KiB messages: %.0f MB/s, call p50 %.1f us p99 %.1f us, "
        "buffered peak %llu, refused %llu\n",
        form == 0 ? "pointer" : "vector", sent / seconds / 1e6, Percentile(sendNs, 0.5) / 1e3,
        Percentile(sendNs, 0.99) / 1e3, static_cast<unsigned long long>(stats.bufferedAmountPeak),
        static_cast<unsigned long long>(stats.sendsRefused));
  }
  offerer->Stop();
  answerer->Stop();
}

// A plain PeerConnection plays the host. Auto-negotiation is off, so the offer is made explicitly,
// after the channel exists, so that the offer contains that channel.
void PeerBurst() {
  if (!std::getenv("ZV_TEST_ADDR_A")) {
    std::printf("peer burst: skipped (run inside scripts/with-test-services)\n");
    return;
  }
  Recorder events;
  auto session = std::make_shared<Session>(events.Callback());
  zorvan::ZrtcSessionConfig config{};
  config.structSize = zorvan::kZrtcSessionConfigSize;
  rtc::Configuration settings;
  settings.disableAutoNegotiation = true;
  rtc::PeerConnection host(settings);
  auto channel = host.createDataChannel("zorvanesse/server-control/1");
  if (session->Create(config) != ZrtcResult::Ok) return;
  host.setLocalDescription(rtc::Description::Type::Offer);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // The code waits until gathering is complete so that the SDP handed to the session already lists
  // the candidates. It gives up after 10 s.
  while (host.gatheringState() != rtc::PeerConnection::GatheringState::Complete) {
    if (Clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  session->SetRemote(true, host.localDescription()->generateSdp().c_str());
  Session::Event answer;
  if (!events.Wait(Kind::LocalAnswer, &answer)) return;
  host.setRemoteDescription(rtc::Description(
      std::string(reinterpret_cast<const char*>(answer.data.data()), answer.data.size()), "answer"));
  if (!events.Wait(Kind::ChannelOpen, nullptr)) return;

  constexpr int kBursts = 5;
  constexpr int kMessages = 1000;
  constexpr size_t kSize = 100;  // a small record in its packet
  for (int burst = 0; burst < kBursts; ++burst) {
    const uint64_t before = events.messageBytes.load();
    auto start = Clock::now();
    // std::byte(i) keeps only the low byte of i, so message 300 is filled with 44.
    for (int i = 0; i < kMessages; ++i) channel->send(rtc::binary(kSize, std::byte(i)));
    // Each burst must deliver 1000 × 100 = 100000 payload bytes counted from this burst's
    // baseline.
    while (events.messageBytes.load() - before < kMessages * kSize) {
      if (Clock::now() - start > std::chrono::seconds(20)) {
        std::printf("peer burst: not delivered within 20 s\n");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // kMessages / ms gives thousands of messages per second: 1000 messages in 4 ms prints 250 k/s.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto stats = session->QueueStats();
    std::printf("peer burst %d, %d x %zu-byte messages: delivered in %.1f ms (%.0f k/s), "
                "event queue peak %llu, longest wait %llu us\n",
                burst + 1, kMessages, kSize, ms, kMessages / ms,
                static_cast<unsigned long long>(stats.eventPeak),
                static_cast<unsigned long long>(stats.longestEventWaitUs));
  }
  session->Stop();
  host.close();
}

}  // namespace

// The two network parts print a skip line when ZV_TEST_ADDR_A is unset, and the program returns 0
// either way.
int main() {
  InvokeRoundTrip();
  EmitThroughput();
  SendGoodput();
  PeerBurst();
  return 0;
}
