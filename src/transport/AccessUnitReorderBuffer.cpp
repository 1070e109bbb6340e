/*
 * Puts one stream's completed units back into frame-number order. Push files a unit twice: in
 * held_, keyed by frame number, and in arrivals_, keyed by arrival time. It then runs the release
 * step shared with Expire. That step pops the front of held_ while the front continues the
 * sequence, or while a gap has been waited out or the unit and byte limits force it out. A unit of
 * a new generation clears all state before it is filed.
 */
#include "transport/AccessUnitReorderBuffer.h"

#include <algorithm>

namespace zorvanesse::transport {

using zorvan::protocol::AssemblyLossReason;
using zorvan::protocol::PushResultKind;

void AccessUnitReorderBuffer::Reset(uint32_t generation) {
  holdUs_ = kMinHoldUs;
  lastReleased_ = 0;
  heldBytes_ = 0;
  held_.clear();
  arrivals_.clear();
  generation_ = generation;
}

AccessUnitReorderBuffer::Releases AccessUnitReorderBuffer::Push(
    std::shared_ptr<CompletedAccessUnit> unit, uint64_t nowUs, uint64_t holdUs) {
  Releases out;
  if (!unit) return out;
  // When no generation is set yet, any unit is taken. Otherwise an older generation is dropped,
  // and any other change of generation resets the buffer.
  if (generation_ != 0 && unit->generation < generation_) return out;
  if (unit->generation != generation_) Reset(unit->generation);
  holdUs_ = std::clamp(holdUs, kMinHoldUs, kMaxHoldUs);
  const uint64_t frame = unit->frameNumber;
  // A frame number at or below the last released one is late, and one already held is a duplicate.
  // Either is dropped, though the hold window has already been updated by this push.
  if (frame <= lastReleased_ || held_.count(frame) != 0) return out;
  heldBytes_ += unit->bytes.size();
  held_.emplace(frame, Held{std::move(unit), nowUs});
  arrivals_.emplace(nowUs, frame);
  ReleaseStep(nowUs, out);
  return out;
}

AccessUnitReorderBuffer::Releases AccessUnitReorderBuffer::Expire(uint64_t nowUs) {
  Releases out;
  ReleaseStep(nowUs, out);
  return out;
}

void AccessUnitReorderBuffer::ReleaseStep(uint64_t nowUs, Releases& out) {
  while (!held_.empty()) {
    auto first = held_.begin();
    const uint64_t frame = first->first;
    const CompletedAccessUnit& unit = *first->second.unit;
    const bool key = unit.IsKey();
    // Before anything is released in a generation (lastReleased_ 0), only a key unit counts as in
    // sequence. Afterwards the front must be exactly lastReleased_ + 1: last released 7 with front
    // 9 is a gap.
    const bool gap = lastReleased_ != 0 ? frame > lastReleased_ + 1 : !key;
    const bool forced = held_.size() > kMaxHeldUnits || heldBytes_ > kMaxHeldBytes;
    const uint64_t oldest = arrivals_.begin()->first;
    // The hold is measured from the oldest arrival among all held units, not from the front unit.
    // An arrival time later than nowUs also keeps the gap waiting.
    if (gap && !forced && (nowUs < oldest || nowUs - oldest < holdUs_)) return;

    PushResult result;
    result.kind = PushResultKind::Delivered;
    if (gap) {
      result.streamId = unit.streamId;
      result.generation = generation_;
      result.keyFrameNeeded = !key;
      if (lastReleased_ != 0) {
        // Example: last released 7 and front 10 give a loss starting at frame 8 with 2 missing.
        // The count is capped so that it fits the 16-bit unitsLost field.
        const uint64_t missing = std::min(frame - lastReleased_ - 1, kMaxReportedMissing);
        result.kind = PushResultKind::Lost;
        result.loss.unit = lastReleased_ + 1;
        result.loss.reason =
            forced ? AssemblyLossReason::WindowOverflow : AssemblyLossReason::SequenceGap;
        result.loss.unitsLost = static_cast<uint16_t>(missing);
        result.loss.unitsIncomplete = (!forced && !key) ? static_cast<uint32_t>(missing) : 0;
      } else {
        // The pipeline takes a Delivered result with keyFrameNeeded as a start without a
        // key unit: it asks for one without journaling a broken reference chain.
        result.kind = PushResultKind::Delivered;
      }
    }
    lastReleased_ = frame;
    heldBytes_ -= unit.bytes.size();
    // Remove this unit's arrival entry.
    auto range = arrivals_.equal_range(first->second.arrivalUs);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == frame) {
        arrivals_.erase(it);
        break;
      }
    }
    // The unit is moved out before held_.erase(first), while the entry is still valid.
    out.emplace_back(std::move(first->second.unit), result);
    held_.erase(first);
  }
}

}  // namespace zorvanesse::transport
