#pragma once
// Waiting in Qt tests: runs the calling thread's events until a condition holds or a
// generous timeout passes, never a fixed sleep. The thread of the objects the condition
// reads (usually the GUI thread).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace zorvan::test {

inline constexpr int kDefaultEventWaitMs = 20000;

// True as soon as `condition()` holds; false when it still does not after timeoutMs.
template <typename Condition>
bool ProcessEventsUntil(Condition&& condition, int timeoutMs = kDefaultEventWaitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace zorvan::test
