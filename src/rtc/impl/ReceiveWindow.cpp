/*
 * Counts the messages and bytes the application holds. Take adds to the counters and returns a
 * Credit whose destructor calls Give, and Give calls reopen once a holding window has drained to
 * half. A mutex guards the counters because credits may be released on any thread.
 */
#include "rtc/impl/ReceiveWindow.h"

#include <stdexcept>

namespace rtc::impl {

class ReceiveWindow::Credit {
 public:
  Credit(std::shared_ptr<ReceiveWindow> window, size_t bytes)
      : window_(std::move(window)), bytes_(bytes) {}
  // The credit owns a reference to the window, so Give stays valid after the association lets go
  // of it.
  ~Credit() { window_->Give(bytes_); }
  Credit(const Credit&) = delete;
  Credit& operator=(const Credit&) = delete;

 private:
  const std::shared_ptr<ReceiveWindow> window_;
  const size_t bytes_;
};

ReceiveWindow::ReceiveWindow(size_t messages, size_t bytes, size_t largestMessage,
                             std::function<void()> reopen)
    : maxMessages_(messages),
      maxBytes_(bytes),
      largestMessage_(largestMessage),
      reopen_(std::move(reopen)) {
  if (messages == 0 || bytes < largestMessage)
    throw std::invalid_argument("A receive window must hold one message of the largest size");
}

bool ReceiveWindow::HasRoom() {
  std::lock_guard lock(mutex_);
  // Example: with 1048576 bytes and largestMessage 262144, there is room while at most 786432
  // bytes are held; Give reopens a held window once bytes fall to 393216 and messages to half
  // their limit.
  if (messages_ < maxMessages_ && bytes_ <= maxBytes_ - largestMessage_) return true;
  if (!holding_) {
    holding_ = true;
    ++holds_;
  }
  return false;
}

ReceiveCredit ReceiveWindow::Take(size_t bytes) {
  auto credit = std::make_shared<const Credit>(shared_from_this(), bytes);
  std::lock_guard lock(mutex_);
  ++messages_;
  bytes_ += bytes;
  return credit;
}

void ReceiveWindow::Give(size_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    --messages_;
    bytes_ -= bytes;
    if (!holding_ || messages_ > maxMessages_ / 2 || bytes_ > (maxBytes_ - largestMessage_) / 2)
      return;
    holding_ = false;
  }
  try {
    if (reopen_) reopen_();
  } catch (...) {
    // Out of memory handing the wake-up over: the next credit that returns tries again.
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
}

ReceiveWindow::Stats ReceiveWindow::Snapshot() {
  std::lock_guard lock(mutex_);
  return Stats{messages_, bytes_, holds_};
}

}  // namespace rtc::impl
