// Native video end to end on loopback: a host role sends 1080p60-sized units at
// 20 Mbit/s (41667 bytes every 16.7 ms) through its SCReAM sender to a client
// session; measured are the time from handing a unit to the host's sender until
// the client's access-unit callback returns it (p50, p99, max), and the CPU the
// whole process (both roles) spends per second of video. Needs the network
// namespace of scripts/with-test-services.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/session/SessionMediaHostRole.h"
#include "common/session/SessionTestSupport.h"
#include "common/session/ZorvanRtcSession.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorvan::Session;
using zorvan::ZrtcAccessUnit;
using zorvan::ZrtcResult;

// Units are numbered 1 to 600 by frameId, and at 60 per second they last 10 s.
constexpr int kUnits = 600;  // 10 s of video
// Integer division: 20000000 / 8 = 2500000, and 2500000 / 60 = 41666 bytes.
constexpr size_t kUnitBytes = 20'000'000 / 8 / 60;
constexpr auto kInterval = std::chrono::microseconds(16'667);

// at has kUnits + 1 entries so that frameIds 1 to 600 index it directly, and entry 0 is never
// used. A default time_point marks a unit that never arrived.
struct Arrivals {
  std::mutex mutex;
  std::vector<Clock::time_point> at = std::vector<Clock::time_point>(kUnits + 1);
  int count = 0;

  // A static function with a user pointer, as the config's callback slot requires. The mutex
  // guards at and count because main reads them under the same lock.
  static void OnUnit(void* user, const ZrtcAccessUnit* unit) {
    auto* self = static_cast<Arrivals*>(user);
    const auto now = Clock::now();
    std::lock_guard lock(self->mutex);
    // A repeated frameId overwrites the earlier arrival time. count still rises for every unit,
    // including ones outside 1 to 600, so count can reach 600 before every id has arrived.
    if (unit->frameId >= 1 && unit->frameId <= kUnits) self->at[unit->frameId] = now;
    ++self->count;
  }
};

// User plus system CPU time of the whole process, so the host and client threads are both counted.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

}  // namespace

int main() {
  if (std::getenv("ZV_TEST_ADDR_A") == nullptr) {
    std::printf(
        "native video end to end: skipped (run inside "
        "scripts/with-test-services)\n");
    return 0;
  }
  Arrivals arrivals;
  zorvan::test::EventRecorder events;
  auto client = std::make_shared<Session>(events.Callback());
  zorvan::ZrtcSessionConfig config = zorvan::test::DefaultConfig();
  config.userData = &arrivals;
  config.onVideoAccessUnit = &Arrivals::OnUnit;
  if (client->Create(config) != ZrtcResult::Ok || !zorvan::test::AddClientMedia(*client) ||
      client->CreateOffer() != ZrtcResult::Ok) {
    std::printf("native video end to end: set-up failed\n");
    return 1;
  }
  Session::Event offer;
  if (!events.WaitForKind(Session::EventKind::LocalOffer, &offer)) return 1;
  zorvan::test::HostRole host(0);
  const std::string answer = host.Answer(zorvan::test::Text(offer.data));
  if (client->SetRemote(false, answer.c_str()) != ZrtcResult::Ok ||
      !zorvan::test::WaitFor([&] { return host.MediaOpen(); })) {
    std::printf("native video end to end: negotiation failed\n");
    return 1;
  }

  std::vector<Clock::time_point> sent(kUnits + 1);
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  // Each send waits for an absolute time, start + (i - 1) × 16667 us, so a late iteration does not
  // push back later sends. Unit 600 is due at about 9.98 s.
  for (int i = 1; i <= kUnits; ++i) {
    std::this_thread::sleep_until(start + kInterval * (i - 1));
    // The send time is taken before SendUnit, so latency includes the host's sender.
    sent[i] = Clock::now();
    host.SendUnit("screen/0", kUnitBytes);
  }
  zorvan::test::WaitFor(
      [&] {
        std::lock_guard lock(arrivals.mutex);
        return arrivals.count >= kUnits;
      },
      std::chrono::seconds(10));
  const double cpu = CpuSeconds() - cpuStart;
  // 600 / 60.0 = 10 s, so the printed figure is cpu / 10 × 1000 ms.
  const double videoSeconds = kUnits / 60.0;

  std::vector<double> latencyUs;
  {
    std::lock_guard lock(arrivals.mutex);
    for (int i = 1; i <= kUnits; ++i) {
      // Units that never arrived are skipped, so latencyUs may hold fewer than 600 samples.
      if (arrivals.at[i] == Clock::time_point{}) continue;
      latencyUs.push_back(
          std::chrono::duration<double, std::micro>(arrivals.at[i] - sent[i]).count());
    }
  }
  client->Stop();
  if (latencyUs.empty()) {
    std::printf("native video end to end: no unit arrived\n");
    return 1;
  }
  std::printf(
      "native video end to end (%zu-byte units, 60/s, %d units): "
      "delivered %zu, latency p50 "
      "%.0f us, p99 %.0f us, max %.0f us; process CPU (host and "
      "client) %.1f ms per second of "
      "video\n",
      kUnitBytes, kUnits, latencyUs.size(), Percentile(latencyUs, 0.5), Percentile(latencyUs, 0.99),
      *std::max_element(latencyUs.begin(), latencyUs.end()), cpu / videoSeconds * 1000);
  return 0;
}
