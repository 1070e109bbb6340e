#pragma once
// The peer layer's one network thread: a GLib main context that runs the ICE agents,
// DTLS, SCTP and every callback of the layer.
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>

namespace rtc::impl {

class NetworkThread {
 public:
  // The process-wide instance, started on first use; it lives until the process ends.
  static NetworkThread& Instance();

  GMainContext* context() const { return context_; }
  bool isCurrent() const;

  // Runs `task` later on the network thread, never inside this call. Tasks run in the
  // order they were posted.
  void post(std::function<void()> task);

  // Runs `task` on the network thread and waits for it: inline when called there.
  // Exceptions thrown by the task are rethrown to the caller.
  void invoke(const std::function<void()>& task);

 private:
  NetworkThread();
  struct Queue;
  static gboolean Dispatch(gpointer data);

  GMainContext* context_ = nullptr;
  std::shared_ptr<Queue> queue_;
};

// Called inside a catch block around a callback of the network thread's loop (a posted
// task, a timer, a datagram handed up by the ICE agent): logs the exception being
// handled. An exception that reached the loop would end the process; out of memory while
// handling one datagram must lose that datagram, not the process.
void ReportEscapedException(const char* what);

// A one-shot or repeating timer on the network thread. Create, arm and cancel it only on
// the network thread; the callback never runs after cancel() or destruction.
class Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Replaces any armed expiry. The callback returns true to run again after `delay`.
  void start(std::chrono::milliseconds delay, std::function<bool()> callback);
  void cancel();
  bool armed() const { return source_ != nullptr; }

 private:
  static gboolean Fire(gpointer data);
  GSource* source_ = nullptr;
  std::function<bool()> callback_;
};

}  // namespace rtc::impl
