#pragma once
// Waiting in Qt tests: runs the calling thread's events until a condition holds or a
// generous timeout passes (and the events queued by then have run), never a fixed sleep.
// The thread of the objects the condition reads (usually the GUI thread).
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
    if (timer.elapsed() > timeoutMs) {
      // A loaded machine can hold the thread inside one pass for seconds, past the
      // deadline: what that pass left queued (a queued signal, a posted event) gets one
      // more pass before the wait fails.
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      return condition();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace zorvan::test
