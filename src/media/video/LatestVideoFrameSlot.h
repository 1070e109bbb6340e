#pragma once
// Hands decoded frames of one stream from the video-decode thread to the render thread:
// the newest frame plus a queue of at most three, never making the render thread wait.
// Frames of an older decoder generation or with an older timestamp are refused, a full
// queue drops its oldest frame, and a backlog of two or more frames held for 500 ms is cut
// back to the newest. Every refusal and drop is counted in the frame-discard counters.
//
// Threads: Publish on the video-decode thread, TakeLatest on the render thread (try-lock,
// never waits), Reset on the GUI thread. Displaced frames are released after the lock.
// Held by std::shared_ptr, shared between the controller's slot table and the surfaces.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media/video/VideoFrame.h"

namespace zorvanesse::media {

class LatestVideoFrameSlot {
 public:
  static constexpr size_t kQueueCapacity = 3;
  static constexpr int64_t kSustainedBacklogNs = 500'000'000;

  struct Taken {
    std::shared_ptr<VideoFrame> frame;
    uint64_t sequence = 0;
    bool ok = false;  // false when the slot was busy
    size_t queued = 0;  // frames still queued after this one
  };

  // Steady-clock nanoseconds; replaceable in tests.
  using Clock = std::function<int64_t()>;

  LatestVideoFrameSlot();
  explicit LatestVideoFrameSlot(Clock clock);

  // Stores `frame`; true when a frame was already held before this call.
  bool Publish(std::shared_ptr<VideoFrame> frame);
  // The oldest queued frame with its publication sequence, or the held frame again with the
  // current sequence when nothing is queued (null and 0 before the first publication).
  Taken TakeLatest();
  // A copy of the held frame (null before the first publication); waits for the lock, so
  // it is for the GUI thread, not the render thread.
  std::shared_ptr<VideoFrame> Latest();
  // Takes out the held and the queued frames for the caller to release after the call.
  std::vector<std::shared_ptr<VideoFrame>> Reset();

 private:
  struct Pending {
    std::shared_ptr<VideoFrame> frame;
    uint64_t sequence = 0;
  };
  void AdvanceSequenceLocked();
  Pending PopOldestLocked();

  Clock clock_;
  std::mutex mutex_;
  std::shared_ptr<VideoFrame> latestFrame_;
  uint64_t sequence_ = 0;
  std::array<Pending, kQueueCapacity> pending_;
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t backlogSinceNs_ = 0;
};

}  // namespace zorvanesse::media
