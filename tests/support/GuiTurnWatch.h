#pragma once
// What a test measures of the GUI thread and the process while the client works: the GUI
// thread's longest stretch of its own processor time between two turns of its event loop
// (a 5 ms timer measures each gap in wall time and in the thread's processor time; the
// processor time is what the client spent, the rest is the loaded machine's scheduling),
// and the process's peak resident memory (sampled off the GUI thread, so that a stall
// cannot hide a peak).
// Thread contract: construct, read and destroy on the GUI thread.
#include <time.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace zorvan::test {

inline quint64 ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  quint64 size = 0, resident = 0;
  statm >> size >> resident;
  return resident * quint64(sysconf(_SC_PAGESIZE));
}

inline qint64 CpuClockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The calling thread's processor time, and the whole process's.
inline qint64 ThreadCpuNs() { return CpuClockNs(CLOCK_THREAD_CPUTIME_ID); }
inline qint64 ProcessCpuNs() { return CpuClockNs(CLOCK_PROCESS_CPUTIME_ID); }

class GuiTurnWatch {
 public:
  GuiTurnWatch() {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        const quint64 now = ResidentBytes();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    timer_.setInterval(5);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Turn(); });
    wall_.start();
    lastCpuNs_ = ThreadCpuNs();
    timer_.start();
  }
  ~GuiTurnWatch() {
    stop_.store(true);
    sampler_.join();
  }
  void Turn() {
    const qint64 wallNs = wall_.nsecsElapsed(), cpuNs = ThreadCpuNs();
    const qint64 cpuMs = (cpuNs - lastCpuNs_) / 1000000, wallMs = (wallNs - lastWallNs_) / 1000000;
    if (cpuMs > worstCpuMs_) {
      worstCpuMs_ = cpuMs;
      worstCpuWallMs_ = wallMs;
    }
    worstWallMs_ = std::max(worstWallMs_, wallMs);
    lastWallNs_ = wallNs;
    lastCpuNs_ = cpuNs;
  }
  qint64 WorstCpuMs() const { return worstCpuMs_; }
  qint64 WorstCpuWallMs() const { return worstCpuWallMs_; }
  qint64 WorstWallMs() const { return worstWallMs_; }
  quint64 PeakBytes() const { return peak_.load(); }

 private:
  QTimer timer_;
  QElapsedTimer wall_;
  qint64 lastWallNs_ = 0, lastCpuNs_ = 0;
  qint64 worstCpuMs_ = 0, worstCpuWallMs_ = 0, worstWallMs_ = 0;
  std::atomic<quint64> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace zorvan::test
