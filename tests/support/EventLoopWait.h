#pragma once
// Waiting on the GUI thread of a Qt test: the event loop runs between the checks of the
// condition, so that queued calls, timers and signals of other threads arrive meanwhile.
// Like WaitFor (Wait.h), never a fixed sleep and a generous timeout. GUI thread.
#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>

#include "support/Wait.h"

namespace zorvan::test {

// True as soon as `condition()` holds; false when it still does not after `timeout`.
template <typename Condition>
bool WaitProcessingEvents(Condition&& condition,
                          std::chrono::milliseconds timeout = kDefaultWaitTimeout) {
  return WaitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return condition();
      },
      timeout);
}

}  // namespace zorvan::test
