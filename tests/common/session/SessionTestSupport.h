#pragma once
// Helpers for session tests: an event recorder that can wait for events, and a task that
// holds a session's owner thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/session/ZorvanRtcSession.h"

namespace zorvan::test {

using Kind = Session::EventKind;

inline std::string Text(const std::vector<std::byte>& data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

inline std::vector<std::byte> Bytes(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(begin, begin + text.size());
}

// Keeps every event a session delivers; tests wait on it from their own thread. A kept
// message lets go of its receive credit: the recorder handles it by keeping it.
class EventRecorder {
 public:
  // The callback to give to the session. `extra` runs first, on the owner thread.
  std::function<void(Session::Event)> Callback(
      std::function<void(const Session::Event&)> extra = nullptr) {
    return [this, extra = std::move(extra)](Session::Event event) {
      if (extra) extra(event);
      event.credit.reset();
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }

  // Waits until some event matches; returns a copy of the first match.
  bool WaitFor(const std::function<bool(const Session::Event&)>& match,
               Session::Event* out = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    bool found = changed_.wait_for(lock, timeout, [&] {
      for (const auto& event : events_) {
        if (match(event)) {
          if (out) *out = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool WaitForKind(Kind kind, Session::Event* out = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([kind](const Session::Event& e) { return e.kind == kind; }, out, timeout);
  }

  // Waits until `count` events match.
  bool WaitForCount(const std::function<bool(const Session::Event&)>& match, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(match) >= count; });
  }

  size_t Count(const std::function<bool(const Session::Event&)>& match) {
    std::lock_guard lock(mutex_);
    return CountLocked(match);
  }

  std::vector<Session::Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  size_t CountLocked(const std::function<bool(const Session::Event&)>& match) const {
    size_t n = 0;
    for (const auto& event : events_) n += match(event) ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Session::Event> events_;
};

// Holds the owner thread of `session` inside one task from construction until Release() or
// destruction. Once Posted() is true, the owner thread is inside the task. If the session
// refused the task, nothing is held; callers check with ASSERT_TRUE(block.Posted()).
class OwnerBlock {
 public:
  explicit OwnerBlock(Session& session) : state_(std::make_shared<State>()) {
    posted_ = session.Post([state = state_] {
      std::unique_lock lock(state->mutex);
      state->started = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
    if (!posted_) return;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->started; });
  }
  ~OwnerBlock() { Release(); }
  OwnerBlock(const OwnerBlock&) = delete;
  OwnerBlock& operator=(const OwnerBlock&) = delete;

  bool Posted() const { return posted_; }

  void Release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
  };
  // Shared with the task, which may outlive this object on a stopping session.
  std::shared_ptr<State> state_;
  bool posted_ = false;
};

inline ZrtcSessionConfig DefaultConfig() {
  ZrtcSessionConfig config{};
  config.structSize = kZrtcSessionConfigSize;
  config.videoCodecs = 3;
  config.reserved = 1;
  config.appKeyframeRecovery = 1;
  return config;
}

// The client's media sections as the transport adds them: video "screen/0" and audio
// "playback" received, audio "microphone" sent. False when the session refuses one.
inline bool AddClientMedia(Session& session) {
  return session.AddVideo("screen/0", false) == ZrtcResult::Ok &&
         session.AddAudio("playback", false) == ZrtcResult::Ok &&
         session.AddAudio("microphone", true) == ZrtcResult::Ok;
}

}  // namespace zorvan::test
