#pragma once
// Bounds on the work queued to the video-decode thread.
//
// DecodeAdmissionBudget decides per configured stream whether one more access unit may be
// queued: at most 128 units and 32 MiB in flight, a deadline of about four frame intervals
// per unit, a one-second start-up window for a new decoder, and an epoch that cancels a
// whole batch once one unit has missed its deadline. A key unit that the decoder takes up
// in time holds the budget while it decodes: the decoder is busy with one unit, not behind,
// so the units that come meanwhile are kept (the caps still bound them), and after it they
// have as long as it held, and a deadline, to be caught up with before any unit is
// overdue again. StreamGenerationTable records, for up to 64 streams, the decoder
// generation in force and the highest frame admitted for it.
//
// Threads: the budget has no lock; every call is made under the pipeline's decode mutex.
// The table has its own mutex, always taken after the decode mutex when both are held.
// All times are steady-clock microseconds.
#include <array>
#include <cstdint>
#include <mutex>

namespace zorvanesse::app {

class DecodeAdmissionBudget {
 public:
  static constexpr uint32_t kMaxUnits = 128;
  static constexpr uint64_t kMaxBytes = 33'554'432;
  static constexpr uint64_t kStartupWindowUs = 1'000'000;
  static constexpr uint64_t kMinDeadlineUs = 50'000;
  static constexpr uint64_t kMaxDeadlineUs = 100'000;

  // `frameRate` in frames per second (at least 1 is used).
  explicit DecodeAdmissionBudget(uint32_t frameRate);

  bool TryAdmit(uint64_t nowUs, uint64_t bytes, bool keyUnit);
  bool IsOverdue(uint64_t admittedAtUs, uint64_t nowUs);
  void Expire();
  // `completedUs` is 0 when the unit was not decoded.
  void Release(uint64_t admittedAtUs, uint64_t bytes, uint64_t completedUs);
  void MarkDelivered() { delivered_ = true; }
  // The decode thread takes up a key unit admitted at `admittedAtUs`. When it does so
  // within a deadline of the admission and no other key unit holds, the key unit holds
  // until EndHold, and a catch-up follows that lasts as long as the hold, and a deadline:
  // meanwhile TryAdmit judges no wait and no unit is overdue. True when it holds.
  bool BeginHold(uint64_t admittedAtUs, uint64_t nowUs);
  void EndHold(uint64_t nowUs);

  uint64_t epoch() const { return epoch_; }
  uint32_t inFlightUnits() const { return inFlightUnits_; }
  uint64_t inFlightBytes() const { return inFlightBytes_; }
  uint64_t deadlineUs() const { return deadlineUs_; }
  bool startupMode() const { return startupMode_; }
  uint64_t startupWindowEndUs() const { return startupWindowEndUs_; }
  bool holding() const { return holding_; }
  uint64_t catchUpUntilUs() const { return catchUpUntilUs_; }

 private:
  bool StartupSettled(uint64_t nowUs) const;
  // A key unit holds, or the units that came while it did are being caught up with.
  bool CatchingUp(uint64_t nowUs) const;

  uint64_t epoch_ = 1;
  uint32_t inFlightUnits_ = 0;
  uint64_t inFlightBytes_ = 0;
  uint64_t oldestAdmittedUs_ = 0;
  std::array<uint64_t, kMaxUnits> admittedAtUs_{};
  uint32_t head_ = 0;
  uint64_t deadlineUs_ = kMaxDeadlineUs;
  uint64_t lastCompletionUs_ = 0;
  uint64_t graceUntilUs_ = 0;
  bool startupMode_ = true;
  bool delivered_ = false;
  uint64_t startupWindowEndUs_ = 0;
  bool holding_ = false;
  uint64_t holdStartUs_ = 0;
  uint64_t catchUpUntilUs_ = 0;  // 0: none
};

class StreamGenerationTable {
 public:
  static constexpr size_t kCapacity = 64;

  bool Bind(uint32_t streamId, uint32_t generation);
  bool IsCurrent(uint32_t streamId, uint32_t generation);
  void NoteFrame(uint32_t streamId, uint32_t generation, uint64_t frame);
  uint64_t HighestFrame(uint32_t streamId, uint32_t generation);
  void Remove(uint32_t streamId);
  void Clear();

 private:
  struct StreamGenerationEntry {
    uint32_t streamId = 0;
    uint32_t generation = 0;
    bool used = false;
    uint64_t highestFrame = 0;
  };
  StreamGenerationEntry* FindLocked(uint32_t streamId);

  std::mutex mutex_;
  std::array<StreamGenerationEntry, kCapacity> entries_{};
};

}  // namespace zorvanesse::app
