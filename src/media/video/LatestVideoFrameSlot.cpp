/*
 * Each accepted frame in Publish becomes the held frame and also goes to the tail of a three-entry
 * ring (head_, count_), tagged with the sequence AdvanceSequenceLocked has just moved on.
 * TakeLatest pops from the head, or repeats the held frame when the ring is empty. Reset empties
 * both and advances the sequence. backlogSinceNs_ marks when the ring first held two or more
 * frames, and is cleared whenever the ring is emptied or cut back.
 */
#include "media/video/LatestVideoFrameSlot.h"

#include <chrono>

#include "common/video/FrameDiscardCounters.h"

namespace zorvanesse::media {

namespace {
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

uint64_t SteadyNowUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

LatestVideoFrameSlot::LatestVideoFrameSlot() : clock_(&SteadyNowNs) {}

LatestVideoFrameSlot::LatestVideoFrameSlot(Clock clock) : clock_(std::move(clock)) {}

void LatestVideoFrameSlot::AdvanceSequenceLocked() {
  // Zero is skipped on wrap, so a sequence of 0 only ever means nothing has been published yet.
  if (++sequence_ == 0) sequence_ = 1;
}

LatestVideoFrameSlot::Pending LatestVideoFrameSlot::PopOldestLocked() {
  // Callers hold mutex_ and have count_ > 0. The moved-from slot is left null, so the ring keeps
  // no extra reference.
  Pending oldest = std::move(pending_[head_]);
  head_ = (head_ + 1) % kQueueCapacity;
  --count_;
  return oldest;
}

bool LatestVideoFrameSlot::Publish(std::shared_ptr<VideoFrame> frame) {
  if (!frame) return false;
  // Frames displaced here are released after the lock, in this order of destruction.
  std::array<std::shared_ptr<VideoFrame>, kQueueCapacity + 1> displaced;
  size_t displacedCount = 0;
  bool hadFrame = false;
  {
    std::lock_guard lock(mutex_);
    if (latestFrame_) {
      const VideoFrame& held = *latestFrame_;
      if (frame->generation < held.generation) {
        zorvan::CountFrameDiscard(zorvan::ClientDecodedObsoleteGeneration, 1);
        return false;
      }
      // A pts of 0 on either side means no timestamp, and then the order check is skipped.
      if (frame->generation == held.generation && frame->pts != 0 && held.pts != 0 &&
          frame->pts <= held.pts) {
        zorvan::CountFrameDiscard(zorvan::ClientDecodedOldTimestamp, 1);
        return false;
      }
      // A newer generation empties the ring, because its frames belong to the old decoder; they
      // are counted as discards and the backlog timer restarts.
      if (frame->generation > held.generation) {
        zorvan::CountFrameDiscard(zorvan::ClientDecodedStreamReset, count_);
        while (count_ > 0) displaced[displacedCount++] = PopOldestLocked().frame;
        backlogSinceNs_ = 0;
      }
      hadFrame = true;
    }
    // This is sized for the worst case. With 3 queued and a newer generation, 3 are popped and the
    // old held frame makes 4, and the capacity pop below cannot then run. With 3 queued in the
    // same generation, only the held frame and one capacity pop are displaced.
    displaced[displacedCount++] = std::exchange(latestFrame_, frame);
    AdvanceSequenceLocked();
    // A full ring drops its oldest frame so the newest always gets in. After the pop, head_ has
    // moved on, so (head_ + count_) below is the freed slot.
    if (count_ == kQueueCapacity) {
      zorvan::CountFrameDiscard(zorvan::ClientDecodedPresentationCapacity, 1);
      displaced[displacedCount++] = PopOldestLocked().frame;
    }
    pending_[(head_ + count_) % kQueueCapacity] = Pending{std::move(frame), sequence_};
    ++count_;
  }
  return hadFrame;
}

LatestVideoFrameSlot::Taken LatestVideoFrameSlot::TakeLatest() {
  std::array<std::shared_ptr<VideoFrame>, kQueueCapacity> dropped;
  size_t droppedCount = 0;
  Taken taken;
  {
    // While Publish or Reset holds the mutex, the render thread gets ok=false at once instead of
    // waiting.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return taken;
    const int64_t nowNs = clock_();
    // Suppose two frames are queued at t=0, which sets backlogSinceNs_. If two or more are still
    // queued at t=500 ms, all but the newest are dropped, and that newest is taken below.
    if (count_ < 2) {
      backlogSinceNs_ = 0;
    } else {
      if (backlogSinceNs_ == 0) backlogSinceNs_ = nowNs;
      if (nowNs - backlogSinceNs_ >= kSustainedBacklogNs) {
        zorvan::CountFrameDiscard(zorvan::ClientDecodedSustainedBacklog, count_ - 1);
        while (count_ > 1) dropped[droppedCount++] = PopOldestLocked().frame;
        backlogSinceNs_ = 0;
      }
    }
    if (count_ > 0) {
      Pending oldest = PopOldestLocked();
      taken.frame = std::move(oldest.frame);
      taken.sequence = oldest.sequence;
      taken.queued = count_;
    } else {
      // The held frame is the one published last, so this sequence equals that of the last frame
      // taken, unless Reset has advanced it since.
      taken.frame = latestFrame_;
      taken.sequence = sequence_;
    }
    taken.ok = true;
  }
  return taken;
}

std::shared_ptr<VideoFrame> LatestVideoFrameSlot::Latest() {
  std::lock_guard lock(mutex_);
  return latestFrame_;
}

std::vector<std::shared_ptr<VideoFrame>> LatestVideoFrameSlot::Reset() {
  std::vector<std::shared_ptr<VideoFrame>> frames;
  frames.reserve(kQueueCapacity + 1);
  std::lock_guard lock(mutex_);
  if (latestFrame_) frames.push_back(std::move(latestFrame_));
  zorvan::CountFrameDiscard(zorvan::ClientDecodedStreamReset, count_);
  while (count_ > 0) frames.push_back(PopOldestLocked().frame);
  backlogSinceNs_ = 0;
  // The sequence advances though no frame is held, so the next TakeLatest returns null with a
  // sequence no earlier take had.
  AdvanceSequenceLocked();
  return frames;
}

}  // namespace zorvanesse::media
