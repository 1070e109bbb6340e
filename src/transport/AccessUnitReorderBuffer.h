#pragma once
// AccessUnitReorderBuffer: holds one video stream's completed access units for a few
// milliseconds so that they leave in frame-number order. A unit that is next in sequence
// (or a key unit at the start of a generation) leaves at once together with everything in
// sequence behind it; a gap is waited for at most the hold window (12..35 ms, measured
// from the oldest held unit) and is given up at once when more than 32 units or more than
// 8 MiB are held. Each released unit carries a PushResult:
//   Delivered      released in order, nothing else set; or, with keyFrameNeeded, streamId
//                  and generation set, the first unit of a generation is not a key unit
//                  (the video pipeline asks for a key for it; no loss is reported);
//   Lost           released after a gap: loss.unit is the first missing frame number,
//                  loss.reason SequenceGap (hold window expired) or WindowOverflow (forced),
//                  loss.unitsLost the missing count (at most 65535) and loss.unitsIncomplete
//                  the same count when the gap was waited out and the unit is not a key.
// A unit whose frame number lies far ahead stalls the stream until the generation
// changes: later units are not above the last released one and are dropped.
//
// Thread contract: none of its own; the transport calls Push (media thread) and Expire
// (transport thread) under its media mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/video/AccessUnit.h"

namespace zorvanesse::transport {

using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::PushResult;

class AccessUnitReorderBuffer {
 public:
  static constexpr uint64_t kMinHoldUs = 12000;
  static constexpr uint64_t kMaxHoldUs = 35000;
  static constexpr size_t kMaxHeldUnits = 32;
  static constexpr uint64_t kMaxHeldBytes = 8388608;
  static constexpr uint64_t kMaxReportedMissing = 65535;

  using Release = std::pair<std::shared_ptr<CompletedAccessUnit>, PushResult>;
  using Releases = std::vector<Release>;

  // Takes a unit that arrived at `nowUs`; `holdUs` is clamped to 12..35 ms. Returns the
  // units released by it, in order (nothing for a late, duplicate or older-generation unit).
  Releases Push(std::shared_ptr<CompletedAccessUnit> unit, uint64_t nowUs, uint64_t holdUs);
  // The release step alone, for the flush timer.
  Releases Expire(uint64_t nowUs);

  bool HoldsUnits() const { return !held_.empty(); }
  size_t HeldUnits() const { return held_.size(); }
  uint64_t HeldBytes() const { return heldBytes_; }
  uint64_t HoldWindowUs() const { return holdUs_; }
  uint32_t Generation() const { return generation_; }
  uint64_t LastReleased() const { return lastReleased_; }

 private:
  struct Held {
    std::shared_ptr<CompletedAccessUnit> unit;
    uint64_t arrivalUs = 0;
  };

  void Reset(uint32_t generation);
  void ReleaseStep(uint64_t nowUs, Releases& out);

  uint64_t holdUs_ = kMinHoldUs;
  uint32_t generation_ = 0;
  uint64_t lastReleased_ = 0;
  uint64_t heldBytes_ = 0;
  std::map<uint64_t, Held> held_;
  // Arrival times of the held units, smallest first (a unit's entry leaves with it).
  std::multimap<uint64_t, uint64_t> arrivals_;
};

}  // namespace zorvanesse::transport
