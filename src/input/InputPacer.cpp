/*
 * Holds pending input records: button, wheel and keyboard records append to byte arrays, while
 * coalescable motion sits in one fixed buffer that each new motion overwrites. Every add updates
 * the deadline, and Take returns both batches and empties the pacer.
 */
#include "input/InputPacer.h"

#include <algorithm>
#include <cstring>

namespace zorvanesse::input {

namespace {
void Append(QByteArray& to, std::span<const std::uint8_t> bytes) {
  to.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}
}  // namespace

InputPacer::InputPacer() {
  // Room for four records of each kind, so ordinary bursts append without reallocating.
  pointer_.reserve(static_cast<qsizetype>(4 * kMaxPointerRecordSize));
  keyboard_.reserve(static_cast<qsizetype>(4 * kKeyboardRecordSize));
}

bool InputPacer::SetRate(int rate, std::int64_t nowUs) {
  if (rate != kRateImmediate && rate != kRateLow && rate != kRateHigh) return false;
  if (rate == rate_) return false;
  rate_ = rate;
  if (Empty()) {
    deadline_ = -1;
  } else {
    // A rate change with records pending re-derives the deadline from now: at 125 Hz, pending
    // plain motion becomes due 8000 µs later, while urgent records are due at once.
    deadline_ = nowUs + (urgent_ ? 0 : Window());
  }
  return true;
}

std::int64_t InputPacer::MicrosUntilDue(std::int64_t nowUs) const {
  if (Empty()) return -1;
  return std::max<std::int64_t>(0, deadline_ - nowUs);
}

void InputPacer::AddMotion(std::span<const std::uint8_t> record, std::int64_t nowUs) {
  // An oversized record is queued as one that must not be dropped, rather than cut to fit the
  // motion buffer.
  if (record.size() > motion_.size()) {  // not a pointer record this pacer can hold
    AddPointer(record, nowUs);
    return;
  }
  if (Empty()) deadline_ = nowUs + Window();
  std::memcpy(motion_.data(), record.data(), record.size());
  motionSize_ = record.size();
}

void InputPacer::AddPointer(std::span<const std::uint8_t> record, std::int64_t nowUs) {
  // Pending motion goes in first, so the host sees it before the button or wheel change.
  Append(pointer_, std::span<const std::uint8_t>(motion_.data(), motionSize_));
  motionSize_ = 0;
  Append(pointer_, record);
  deadline_ = nowUs;
  urgent_ = true;
}

void InputPacer::AddKeyboard(std::span<const std::uint8_t> record, std::int64_t nowUs) {
  Append(keyboard_, record);
  deadline_ = nowUs;
  urgent_ = true;
}

InputPacer::Batches InputPacer::Take() {
  Batches batches;
  batches.pointerCoalescable = pointer_.isEmpty() && motionSize_ != 0;
  batches.pointer = pointer_;
  Append(batches.pointer, std::span<const std::uint8_t>(motion_.data(), motionSize_));
  batches.keyboard = keyboard_;
  Clear();
  return batches;
}

void InputPacer::Clear() {
  pointer_.clear();
  keyboard_.clear();
  motionSize_ = 0;
  deadline_ = -1;
  urgent_ = false;
}

}  // namespace zorvanesse::input
