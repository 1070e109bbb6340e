#include "rtc/impl/NetworkThread.h"

#include <malloc.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/impl/Internal.h"

namespace rtc::impl {

struct NetworkThread::Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  GMainContext* context = nullptr;
};

namespace {
thread_local bool tIsNetworkThread = false;

// Free memory glibc keeps at the top of each heap (bytes). The network thread churns
// through SCTP's 2 KiB chunk buffers, whole received messages and queued sends: with
// glibc's default of 128 KiB nearly every free of a 64 KiB message returned memory to the
// system, and each return is a madvise that flushes the TLBs of every core running the
// process; the next message then faulted the pages back in. A megabyte holds a full send
// buffer and a window of messages. MALLOC_TOP_PAD_ in the environment still wins.
constexpr int kHeapTopPadBytes = 1024 * 1024;

void KeepHeapTop() {
  if (std::getenv("MALLOC_TOP_PAD_")) return;
  mallopt(M_TOP_PAD, kHeapTopPadBytes);
}
}  // namespace

void ReportEscapedException(const char* what) {
  try {
    throw;
  } catch (const std::exception& error) {
    Log(LogLevel::Error, std::string("network thread ") + what + " failed: " + error.what());
  } catch (...) {
    Log(LogLevel::Error, std::string("network thread ") + what + " failed");
  }
}

NetworkThread& NetworkThread::Instance() {
  // Never destroyed: callbacks of libraries may still reach it while the process exits.
  static NetworkThread* instance = new NetworkThread();
  return *instance;
}

NetworkThread::NetworkThread() : context_(g_main_context_new()), queue_(std::make_shared<Queue>()) {
  queue_->context = context_;
  KeepHeapTop();
  // libnice's own warnings go to the layer's logging instead of standard error; its
  // debug output (which may carry ICE credentials) stays off.
  g_log_set_handler(
      "libnice",
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                  G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
        Log((level & G_LOG_LEVEL_WARNING) ? LogLevel::Warning : LogLevel::Error,
            std::string("libnice: ") + (message ? message : ""));
      },
      nullptr);
  std::promise<void> started;
  auto ready = started.get_future();
  std::thread([this, &started] {
    tIsNetworkThread = true;
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    started.set_value();
    g_main_loop_run(loop);  // runs for the life of the process
  }).detach();
  ready.wait();
}

bool NetworkThread::isCurrent() const {
  return tIsNetworkThread;
}

gboolean NetworkThread::Dispatch(gpointer data) {
  auto* queue = static_cast<Queue*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(queue->mutex);
    tasks.swap(queue->tasks);
    queue->scheduled = false;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {
      ReportEscapedException("task");
    }
  }
  return G_SOURCE_REMOVE;
}

void NetworkThread::post(std::function<void()> task) {
  std::lock_guard lock(queue_->mutex);
  queue_->tasks.push_back(std::move(task));
  if (queue_->scheduled) return;
  queue_->scheduled = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &NetworkThread::Dispatch, queue_.get(), nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void NetworkThread::invoke(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  post([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  future.get();
}

void Timer::start(std::chrono::milliseconds delay, std::function<bool()> callback) {
  cancel();
  callback_ = std::move(callback);
  source_ = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delay.count())));
  g_source_set_callback(source_, &Timer::Fire, this, nullptr);
  g_source_attach(source_, NetworkThread::Instance().context());
}

void Timer::cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

gboolean Timer::Fire(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  // The callback may cancel, re-arm or destroy the timer: keep what we need locally.
  GSource* current = timer->source_;
  auto callback = timer->callback_;
  bool again = false;
  try {
    again = callback && callback();
  } catch (...) {
    ReportEscapedException("timer");
  }
  if (again && !g_source_is_destroyed(current)) return G_SOURCE_CONTINUE;
  // A destroyed source means the callback cancelled, re-armed or destroyed the timer;
  // only otherwise is the timer still ours to update.
  if (!g_source_is_destroyed(current) && timer->source_ == current) {
    g_source_unref(current);
    timer->source_ = nullptr;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace rtc::impl

#if defined(__SANITIZE_THREAD__)
// usrsctp is uninstrumented and, without its own threads, runs only on the network
// thread; ThreadSanitizer still sees its internal locks taken in changing order inside
// one call and reports a lock-order inversion that cannot happen.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libusrsctp.so\n"; }
#endif
