#include "app/ThreadShutdown.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include "diagnostics/Logging.h"

namespace zorvanesse::app {

bool StopWorkerThread(QThread& thread, QObject* worker, std::function<void()> lastStep,
                      int timeoutMs) {
  if (!thread.isRunning()) return true;
  QThread* target = &thread;
  auto step = [target, lastStep = std::move(lastStep)] {
    if (lastStep) lastStep();
    target->quit();
  };
  // Queued behind every task already posted to the worker, so they all run first.
  if (!worker || !QMetaObject::invokeMethod(worker, step, Qt::QueuedConnection)) thread.quit();
  if (thread.wait(QDeadlineTimer(timeoutMs))) return true;
  qCWarning(diagnostics::AppLogCategory).noquote()
      << "Thread" << thread.objectName() << "did not stop within" << timeoutMs
      << "ms; leaving it behind";
  return false;
}

}  // namespace zorvanesse::app
