// The transport's media and input paths:
//   - one video access unit (1080p60 at 20 Mbit/s: about 41.7 KB) from the session
//     library's callback through the SEI scan and the reorder buffer to the unit sink:
//     p50/p99 of the delivery latency and of the time the media thread is held, without
//     loss (units back to back) and with 3 % of the units missing (paced at 60 per second,
//     units behind a gap wait for the hold window and leave through the flush timer);
//   - pointer records per second through RtcInputSender with coalescing, the drain on
//     its own thread and a transmission that takes 20 µs.
#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "common/records/PacketFraming.h"
#include "support/FrameMetadataSei.h"
#include "support/InputRecords.h"
#include "support/SessionHandshake.h"
#include "transport/FakeSession.h"
#include "transport/RtcInputSender.h"
#include "transport/RtcTransport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zorvanesse::transport;
using Kind = zorvan::Session::EventKind;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(p * double(v.size() - 1))];
}

// Polls up to 20000 times with 1 ms sleeps, pumping the main thread's events each time so queued
// signals such as Connected reach their lambdas; returns the predicate's final value.
template <typename Predicate>
bool Wait(Predicate done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

void MediaPath(bool loss) {
  QThread thread;
  thread.setObjectName(kTransportThreadName);
  std::shared_ptr<test::FakeSession> session;
  std::mutex sessionMutex;
  // The transport calls this factory on its own thread; the mutex publishes the session to the
  // main thread's polling.
  auto* transport = new RtcTransport([&](SessionEventCallback onEvent) {
    auto s = std::make_shared<test::FakeSession>(std::move(onEvent));
    std::lock_guard lock(sessionMutex);
    session = s;
    return std::shared_ptr<SessionPort>(s);
  });
  // Moved before start, so the transport's queued work runs on that thread.
  transport->moveToThread(&thread);
  thread.start();

  constexpr int kUnits = 1200;
  // Indexed by frame number 1..kUnits; slot 0 is unused.
  std::vector<Clock::time_point> delivered(kUnits + 1);
  std::atomic<int> deliveredCount{0};
  transport->SetMediaSinks(
      [&](std::shared_ptr<CompletedAccessUnit> unit) {
        delivered[unit->frameNumber] = Clock::now();
        deliveredCount.fetch_add(1);
      },
      [](PushResult) {}, [](const CompletedAccessUnit&) {});
  std::atomic<bool> connected{false};
  QObject::connect(transport, &RtcTransport::Connected, [&] { connected = true; });
  transport->Prepare(QJsonObject{});
  Wait([&] {
    std::lock_guard lock(sessionMutex);
    return session && session->LastCall() == "CreateOffer";
  });
  transport->ApplyAnswer(
      QJsonObject{{"webrtc", QJsonObject{{"answer", QJsonObject{{"type", "answer"},
                                                                 {"sdp", "x-zorvan-scream:1 zorvan-media/90000"}}}}}},
      "bench", "bench");
  Wait([&] { return session->LastCall() == "SetRemote"; });
  // Every channel opens, then the init channel's hello acknowledgement leads to Connected.
  for (const char* label : {labels::kInit, labels::kMouse, labels::kKeyboard, labels::kControl,
                            labels::kAudioControl, labels::kClipboard})
    session->Emit(Kind::ChannelOpen, label);
  session->Emit(Kind::ChannelMessage, labels::kInit, zorvan::testing::EncodeHelloAck(0, ""));
  Wait([&] { return connected.load(); });
  // The host announces stream 0 before its units: the transport takes units of announced
  // streams only.
  std::vector<std::vector<uint8_t>> announcement;
  zorvan::protocol::EncodePacket(zorvan::testing::RecordHeader(0x302, 92, 0, 0, 1), announcement);
  session->Emit(Kind::ChannelMessage, labels::kServerControl, announcement.front());
  // This empty blocking call returns only after the work queued to the transport's thread before
  // it has run.
  QMetaObject::invokeMethod(transport, [] {}, Qt::BlockingQueuedConnection);

  // Units of about 41.7 KB, a key unit every 60.
  std::vector<std::vector<uint8_t>> units(kUnits + 1);
  for (int f = 1; f <= kUnits; ++f) {
    zorvan::testing::SeiFrame meta;
    meta.frameNumber = uint64_t(f);
    // Frames 1, 61, 121, ... carry the key flag.
    meta.flags = f % 60 == 1 ? 0x10 : 0;
    // 20000000 / 8 / 60 = 41666 bytes per unit.
    units[f] = zorvan::testing::SyntheticH264Unit(meta, 20000000 / 8 / 60);
  }
  // A fixed seed gives the same drop pattern on every run.
  std::mt19937 rng(7);
  std::vector<bool> dropped(kUnits + 1, false);
  int expected = 0;
  for (int f = 1; f <= kUnits; ++f) {
    // Key units are never dropped; expected is the count deliveredCount must reach.
    dropped[f] = loss && f % 60 != 1 && std::uniform_real_distribution<double>(0, 1)(rng) < 0.03;
    expected += dropped[f] ? 0 : 1;
  }
  const auto config = session->Config();
  std::vector<Clock::time_point> called(kUnits + 1);
  std::vector<double> heldUs;
  // Stands in for the session library's media thread. With loss it paces against absolute targets
  // 16667 us apart, so sleep overruns do not add up.
  std::thread media([&] {
    auto next = Clock::now();
    for (int f = 1; f <= kUnits; ++f) {
      if (loss) {
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
      if (dropped[f]) continue;
      zorvan::ZrtcAccessUnit au{};
      au.data = units[f].data();
      au.size = units[f].size();
      au.codec = 1;
      called[f] = Clock::now();
      config.onVideoAccessUnit(config.userData, &au);
      // The time spent inside the callback is how long the media thread is held.
      heldUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - called[f]).count());
    }
  });
  media.join();
  Wait([&] { return deliveredCount.load() >= expected; });
  std::vector<double> latency;
  std::vector<double> latencyInOrder;
  for (int f = 1; f <= kUnits; ++f) {
    // A default time_point means the unit never arrived.
    if (dropped[f] || delivered[f] == Clock::time_point{}) continue;
    const double us = std::chrono::duration<double, std::micro>(delivered[f] - called[f]).count();
    latency.push_back(us);
    if (!dropped[f - 1 > 0 ? f - 1 : 1] || f == 1) latencyInOrder.push_back(us);
  }
  std::printf("video unit %s: %d of %d delivered; latency p50 %.1f us, p99 %.1f us, max %.1f us; "
              "media thread held p50 %.1f us, p99 %.1f us, max %.1f us\n",
              loss ? "with 3 % units lost (paced 60/s)" : "without loss (back to back)",
              deliveredCount.load(), expected, Percentile(latency, 0.5), Percentile(latency, 0.99),
              Percentile(latency, 1.0), Percentile(heldUs, 0.5), Percentile(heldUs, 0.99),
              Percentile(heldUs, 1.0));
  // Stopped and deleted on its own thread, blocking, before that thread is quit.
  QMetaObject::invokeMethod(transport, [transport] {
    transport->Stop();
    delete transport;
  }, Qt::BlockingQueuedConnection);
  thread.quit();
  thread.wait();
}

void InputPath() {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> transmitted{0};
  auto sender = std::make_shared<RtcInputSender>(
      [&](std::function<void()> fn, int) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(fn));
        cv.notify_one();
      },
      [&](RtcInputSender::Channel, InputRecordBytes) {
        // Busy-waits rather than sleeps, so each transmission occupies the drain thread for the
        // full 20 us.
        const auto until = Clock::now() + std::chrono::microseconds(20);
        while (Clock::now() < until) {
        }
        transmitted.fetch_add(1);
        return RtcInputSender::Result::Sent;
      },
      [](const char*) {});
  std::thread drain([&] {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stop || !posted.empty(); });
        // Reached empty only once stop is set, so posted work is always run before the thread
        // exits.
        if (posted.empty()) return;
        fn = std::move(posted.front());
        posted.pop_front();
      }
      fn();
    }
  });
  constexpr uint64_t kRecords = 2000000;
  std::vector<std::vector<uint8_t>> records;
  for (uint64_t s = 1; s <= 1024; ++s) records.push_back(zorvan::testing::AbsolutePointer(1, s, 1));
  const auto start = Clock::now();
  for (uint64_t s = 1; s <= kRecords; ++s) {
    auto record = records[(s - 1) % 1024];
    // Writes s little-endian into bytes 16..23, so each copy of the 1024 templates differs.
    for (int i = 0; i < 8; ++i) record[16 + i] = uint8_t(s >> (8 * i));
    sender->Enqueue(RtcInputSender::Channel::Mouse, std::move(record), true);
  }
  // Covers only the enqueueing on this thread; the transmissions run concurrently on the drain
  // thread.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Gives the drain thread time to catch up before the statistics are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto stats = sender->Snapshot();
  sender->Stop();
  {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_one();
  }
  drain.join();
  std::printf("input: %.0f pointer records/s accepted (%llu coalesced, %llu transmitted at 20 us each)\n",
              double(kRecords) / seconds, static_cast<unsigned long long>(stats.coalesced),
              static_cast<unsigned long long>(transmitted.load()));
}

}  // namespace

int main(int argc, char** argv) {
  // Wait's processEvents and the queued connections back to this thread need the application
  // object.
  QCoreApplication app(argc, argv);
  MediaPath(false);
  MediaPath(true);
  InputPath();
  return 0;
}
