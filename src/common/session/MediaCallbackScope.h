#pragma once
// Marks the calling thread as running one of the application's media callbacks (access
// units, audio frames) for as long as a scope object lives. The session's blocking
// operations test it: a media callback runs while the owner thread may be waiting for it
// to end (a video track being removed, the session stopping), so a media callback that
// waits for the owner thread would never return. Header only; any thread.
namespace zorvan {

class MediaCallbackScope {
 public:
  MediaCallbackScope() noexcept { ++depth_; }
  ~MediaCallbackScope() { --depth_; }
  MediaCallbackScope(const MediaCallbackScope&) = delete;
  MediaCallbackScope& operator=(const MediaCallbackScope&) = delete;

  // Whether the calling thread is inside a media callback.
  static bool Active() noexcept { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

}  // namespace zorvan
