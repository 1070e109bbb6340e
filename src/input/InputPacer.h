#pragma once
// Pacing of input records by the "input/sendRateHz" setting (0, 125 or 500 Hz). At a rate
// of 0 nothing is held. Otherwise the newest coalescable pointer motion waits until the
// pacing window (1 s / rate after the first record that found the pacer empty) ends, and
// a button, wheel or keyboard record makes everything pending due at once, motion first,
// in arrival order. The pacer only holds bytes and deadlines on the caller's microsecond
// clock; the controller owns the timer and the sending. Holding motion allocates nothing.
// One thread (the GUI thread).
#include <QByteArray>

#include <array>
#include <cstdint>

#include "input/InputRecords.h"

namespace zorvanesse::input {

class InputPacer {
 public:
  static constexpr int kRateImmediate = 0;
  static constexpr int kRateLow = 125;
  static constexpr int kRateHigh = 500;
  static constexpr std::int64_t kMicrosPerSecond = 1000000;

  struct Batches {
    QByteArray pointer;  // pending pointer records, then the pending motion
    bool pointerCoalescable = false;  // only motion was pending
    QByteArray keyboard;
  };

  InputPacer();

  int Rate() const { return rate_; }
  // Accepts 0, 125 and 500 only; false for any other value and for the current rate.
  bool SetRate(int rate, std::int64_t nowUs);

  bool Empty() const { return motionSize_ == 0 && pointer_.isEmpty() && keyboard_.isEmpty(); }
  bool Urgent() const { return urgent_; }
  std::int64_t Deadline() const { return deadline_; }
  // -1 when nothing is pending, else max(0, deadline - now).
  std::int64_t MicrosUntilDue(std::int64_t nowUs) const;

  // A coalescable pointer record: replaces the pending motion; the first record after
  // an empty pacer opens the pacing window.
  void AddMotion(std::span<const std::uint8_t> record, std::int64_t nowUs);
  // A pointer record that must not be dropped: queued after the pending motion, due now.
  void AddPointer(std::span<const std::uint8_t> record, std::int64_t nowUs);
  // A keyboard record: due now, sent after the pending pointer records.
  void AddKeyboard(std::span<const std::uint8_t> record, std::int64_t nowUs);

  // Takes everything pending and empties the pacer.
  Batches Take();
  void Clear();

 private:
  std::int64_t Window() const { return rate_ == 0 ? 0 : kMicrosPerSecond / rate_; }

  int rate_ = kRateImmediate;
  std::int64_t deadline_ = -1;
  bool urgent_ = false;
  QByteArray pointer_;
  QByteArray keyboard_;
  std::array<std::uint8_t, kMaxPointerRecordSize> motion_{};
  std::size_t motionSize_ = 0;
};

}  // namespace zorvanesse::input
