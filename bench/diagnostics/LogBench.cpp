// Cost of one log call on the calling thread (capturing its facts into the writer's
// ring), while the writer is busy formatting and writing to a file and while it is
// stalled.
#include <QCoreApplication>
#include <QLoggingCategory>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "diagnostics/Logging.h"

using namespace zorvanesse::diagnostics;
using Clock = std::chrono::steady_clock;

namespace {

// Counts are differences taken over one Measure call.
struct Result {
  double meanNs;
  double p99Ns;
  uint64_t dropped;
  uint64_t wakeUps;  // of the writer by the logging thread, each a system call
};

// Counters are read before and after the loop so that only this run's drops and wake-ups are
// reported.
Result Measure(LogWorker& worker, int calls) {
  QMessageLogContext context("bench.cpp", 1, "Measure", "zorvanesse.net");
  const QString message = QStringLiteral("Selected route relay 203.0.113.7:3478 rtt=12.5 ms");
  std::vector<double> samples;
  samples.reserve(calls);
  const uint64_t droppedBefore = worker.DroppedLines();
  const uint64_t wakeUpsBefore = worker.CallerWakeUps();
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    worker.Capture(QtInfoMsg, context, message);
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    // After every 64th call (i = 63, 127, ...) the thread pauses 50 us outside the timed region,
    // so calls arrive in groups of 64.
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  // The samples are sorted, so index calls × 99 / 100, which is 198000 for 200000 calls, is the
  // p99.
  return {sum / calls, samples[calls * 99 / 100], worker.DroppedLines() - droppedBefore,
          worker.CallerWakeUps() - wakeUpsBefore};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qputenv("ZORVANESSE_LOG_STDERR", "0");
  constexpr int kCalls = 200000;

  {
    LogWorker busy;
    // Writing to /dev/null keeps the writer's formatting and write calls without any disk cost.
    busy.SetFilePath(QStringLiteral("/dev/null"));
    busy.Start();
    const Result r = Measure(busy, kCalls);
    std::printf("writer busy (file):  mean %7.0f ns  p99 %7.0f ns  dropped %llu of %d"
                "  wake-ups %llu\n",
                r.meanNs, r.p99Ns, static_cast<unsigned long long>(r.dropped), kCalls,
                static_cast<unsigned long long>(r.wakeUps));
    busy.Stop();
  }
  {
    LogWorker stalled;
    std::atomic<bool> release{false};
    // Every write blocks in this hook until release is set, so the writer stays stuck for the
    // whole measurement.
    stalled.SetWriteHookForTesting([&](const QByteArray&) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    stalled.Start();
    const Result r = Measure(stalled, kCalls);
    std::printf("writer stalled:      mean %7.0f ns  p99 %7.0f ns  dropped %llu of %d"
                "  wake-ups %llu\n",
                r.meanNs, r.p99Ns, static_cast<unsigned long long>(r.dropped), kCalls,
                static_cast<unsigned long long>(r.wakeUps));
    // Released before Stop so that the writer thread is no longer held in the hook when it is
    // stopped.
    release = true;
    stalled.Stop();
  }
  return 0;
}
