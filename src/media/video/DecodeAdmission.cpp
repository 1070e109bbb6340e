/*
 * Decides whether another unit may go to a decoder, and keeps a table of stream generations under
 * a mutex. A caller asks TryAdmit before decoding, giving the current time. When the unit is done
 * it passes that same admission time to Release. Admission times sit in a ring of kMaxUnits slots
 * that starts at head_. Outside startup mode, a hold around a key unit or the catch-up window
 * after it, a unit is refused once the oldest unit in flight is overdue, and each refusal counts
 * as an expiry.
 */
#include "media/video/DecodeAdmission.h"

#include <algorithm>

namespace zorvanesse::app {

DecodeAdmissionBudget::DecodeAdmissionBudget(uint32_t frameRate) {
  // For example, 60 fps gives 4,000,000 / 60 = 66,666 µs before clamping; a rate of 0 is treated
  // as 1.
  const uint64_t rate = std::max<uint32_t>(frameRate, 1);
  deadlineUs_ = std::clamp<uint64_t>(4'000'000 / rate, kMinDeadlineUs, kMaxDeadlineUs);
}

bool DecodeAdmissionBudget::StartupSettled(uint64_t nowUs) const {
  // Also false when the clock reads earlier than the oldest admission.
  return inFlightUnits_ == 0 ||
         (nowUs >= oldestAdmittedUs_ && nowUs - oldestAdmittedUs_ < deadlineUs_);
}

bool DecodeAdmissionBudget::CatchingUp(uint64_t nowUs) const {
  return holding_ || nowUs < catchUpUntilUs_;
}

bool DecodeAdmissionBudget::TryAdmit(uint64_t nowUs, uint64_t bytes, bool keyUnit) {
  bool starting = startupMode_;
  // While starting, the first unit opens the admission window. Once a frame has been delivered,
  // the mode ends as soon as the work in flight is within a deadline.
  if (startupMode_) {
    if (delivered_) {
      if (StartupSettled(nowUs)) {
        startupMode_ = false;
        starting = false;
      } else if (startupWindowEndUs_ == 0) {
        startupWindowEndUs_ = nowUs + kStartupWindowUs;
      }
    } else {
      // Before any delivery, a key unit that arrives with nothing in flight after the window has
      // closed opens a fresh window.
      if (inFlightUnits_ == 0 && keyUnit && startupWindowEndUs_ != 0 &&
          nowUs >= startupWindowEndUs_) {
        startupWindowEndUs_ = nowUs + kStartupWindowUs;
      }
      if (startupWindowEndUs_ == 0) startupWindowEndUs_ = nowUs + kStartupWindowUs;
    }
  }
  bool admit;
  // The hard caps apply in every mode; the byte check is a subtraction so that the sum cannot
  // overflow.
  if (inFlightUnits_ >= kMaxUnits || bytes > kMaxBytes - inFlightBytes_) {
    admit = false;
  } else if (CatchingUp(nowUs)) {
    // Behind a key unit that decodes or just did: a wait, not a backlog.
    admit = true;
  } else if (starting) {
    admit = nowUs < startupWindowEndUs_;
  } else {
    // Outside startup an idle decoder always takes the unit; otherwise the oldest unit in flight
    // must not be overdue.
    admit = inFlightUnits_ == 0 || !IsOverdue(oldestAdmittedUs_, nowUs);
  }
  if (!admit) {
    // Each refusal advances epoch_ and drops the completion and grace marks.
    Expire();
    return false;
  }
  if (inFlightUnits_ == 0) oldestAdmittedUs_ = nowUs;
  // Appends at the ring's tail; the count cap above keeps the tail from reaching head_.
  admittedAtUs_[(head_ + inFlightUnits_) % kMaxUnits] = nowUs;
  ++inFlightUnits_;
  inFlightBytes_ += bytes;
  return true;
}

// Not const: it may end startup mode and start a grace period.
bool DecodeAdmissionBudget::IsOverdue(uint64_t admittedAtUs, uint64_t nowUs) {
  if (CatchingUp(nowUs)) return false;
  if (startupMode_) {
    if (delivered_ && StartupSettled(nowUs)) {
      startupMode_ = false;
    } else if (startupWindowEndUs_ != 0) {
      return nowUs >= startupWindowEndUs_;
    }
  }
  if (nowUs < admittedAtUs || nowUs - admittedAtUs < deadlineUs_) return false;
  // The unit is overdue at once when no unit has completed in the last half deadline.
  if (lastCompletionUs_ == 0 || nowUs < lastCompletionUs_ ||
      nowUs - lastCompletionUs_ >= deadlineUs_ / 2) {
    return true;
  }
  // The decoder finished a unit within the last half deadline: allow it a grace period.
  if (graceUntilUs_ == 0) graceUntilUs_ = nowUs + 2 * deadlineUs_;
  return nowUs >= graceUntilUs_;
}

void DecodeAdmissionBudget::Expire() {
  ++epoch_;
  lastCompletionUs_ = 0;
  graceUntilUs_ = 0;
}

void DecodeAdmissionBudget::Release(uint64_t admittedAtUs, uint64_t bytes,
                                    uint64_t completedUs) {
  if (inFlightUnits_ == 0) return;
  uint32_t index = 0;
  // Finds the unit by its admission time and ignores a time that is not in flight; among equal
  // times the earliest slot is taken.
  while (index < inFlightUnits_ && admittedAtUs_[(head_ + index) % kMaxUnits] != admittedAtUs) {
    ++index;
  }
  if (index == inFlightUnits_) return;
  if (index == 0) {
    head_ = (head_ + 1) % kMaxUnits;
  } else {
    // A unit released out of order closes its gap by shifting the later times down one slot, which
    // keeps the ring contiguous from head_.
    for (uint32_t i = index; i + 1 < inFlightUnits_; ++i) {
      admittedAtUs_[(head_ + i) % kMaxUnits] = admittedAtUs_[(head_ + i + 1) % kMaxUnits];
    }
  }
  --inFlightUnits_;
  // Clamped so that a mismatched byte count cannot wrap the total below zero.
  inFlightBytes_ -= std::min(bytes, inFlightBytes_);
  if (inFlightUnits_ == 0 && delivered_) startupMode_ = false;
  oldestAdmittedUs_ = inFlightUnits_ == 0 ? 0 : admittedAtUs_[head_];
  if (completedUs != 0) lastCompletionUs_ = completedUs;
  // Grace ends when nothing is in flight, or when the completion came within a deadline of the new
  // oldest unit.
  if (inFlightUnits_ == 0 ||
      (completedUs >= oldestAdmittedUs_ && completedUs - oldestAdmittedUs_ < deadlineUs_)) {
    graceUntilUs_ = 0;
  }
  if (inFlightUnits_ == 0) lastCompletionUs_ = 0;
}

bool DecodeAdmissionBudget::BeginHold(uint64_t admittedAtUs, uint64_t nowUs) {
  // A key unit taken up late is part of a backlog: behind it the decoder stays behind.
  if (holding_ || nowUs < admittedAtUs || nowUs - admittedAtUs >= deadlineUs_) return false;
  holding_ = true;
  holdStartUs_ = nowUs;
  return true;
}

void DecodeAdmissionBudget::EndHold(uint64_t nowUs) {
  if (!holding_) return;
  holding_ = false;
  // What came meanwhile is a backlog as long as the hold: it may take as long again, and a
  // deadline, to be caught up with. Asking for a key frame instead would only bring
  // another such wait.
  const uint64_t heldUs = nowUs > holdStartUs_ ? nowUs - holdStartUs_ : 0;
  // Example: a 200,000 µs hold with a 66,666 µs deadline keeps CatchingUp true until now +
  // 266,666.
  catchUpUntilUs_ = nowUs + heldUs + deadlineUs_;
}

StreamGenerationTable::StreamGenerationEntry* StreamGenerationTable::FindLocked(
    uint32_t streamId) {
  for (auto& entry : entries_) {
    if (entry.used && entry.streamId == streamId) return &entry;
  }
  return nullptr;
}

// Rebinding a stream to a new generation restarts its highest frame at 0. Returns false when the
// stream is new and every slot is in use.
bool StreamGenerationTable::Bind(uint32_t streamId, uint32_t generation) {
  std::lock_guard lock(mutex_);
  if (auto* entry = FindLocked(streamId)) {
    if (entry->generation != generation) entry->highestFrame = 0;
    entry->generation = generation;
    return true;
  }
  for (auto& entry : entries_) {
    if (!entry.used) {
      entry = StreamGenerationEntry{streamId, generation, true, 0};
      return true;
    }
  }
  return false;
}

bool StreamGenerationTable::IsCurrent(uint32_t streamId, uint32_t generation) {
  std::lock_guard lock(mutex_);
  const auto* entry = FindLocked(streamId);
  return entry && entry->generation == generation;
}

void StreamGenerationTable::NoteFrame(uint32_t streamId, uint32_t generation, uint64_t frame) {
  std::lock_guard lock(mutex_);
  auto* entry = FindLocked(streamId);
  // Frames of another generation, and frames not above the highest, are ignored, so the value only
  // rises within a generation.
  if (entry && entry->generation == generation && frame > entry->highestFrame) {
    entry->highestFrame = frame;
  }
}

uint64_t StreamGenerationTable::HighestFrame(uint32_t streamId, uint32_t generation) {
  std::lock_guard lock(mutex_);
  const auto* entry = FindLocked(streamId);
  // Returns 0 for an unknown stream or a stale generation.
  return entry && entry->generation == generation ? entry->highestFrame : 0;
}

void StreamGenerationTable::Remove(uint32_t streamId) {
  std::lock_guard lock(mutex_);
  // Resetting the entry marks its slot unused for the next Bind.
  if (auto* entry = FindLocked(streamId)) *entry = StreamGenerationEntry{};
}

void StreamGenerationTable::Clear() {
  std::lock_guard lock(mutex_);
  entries_.fill(StreamGenerationEntry{});
}

}  // namespace zorvanesse::app
