#pragma once
// Bounded shutdown of a worker thread: its last step runs on the thread after every task
// queued before it, then the thread's event loop ends and the caller waits at most a
// given time. A thread that does not stop in time (a keyring call waiting on an unlock
// prompt, a transport that never returns) is logged and reported, so that the owner can
// leave it and what it uses alive instead of hanging the process at exit.
//
// Thread contract: called on the thread that owns `thread` (the GUI thread).
#include <QThread>
#include <functional>

namespace zorvanesse::app {

// How long the controller waits for each of its worker threads at exit.
inline constexpr int kThreadJoinTimeoutMs = 5000;

// Queues `lastStep` (may be empty) on `worker`'s thread, then quits that thread and waits
// up to timeoutMs for it to finish. True when the thread finished; false (and a warning
// naming the thread) when it did not. A thread that is not running counts as finished.
bool StopWorkerThread(QThread& thread, QObject* worker, std::function<void()> lastStep,
                      int timeoutMs);

}  // namespace zorvanesse::app
