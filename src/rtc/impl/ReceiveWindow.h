#pragma once
// The receive window of one SCTP association: how many received data-channel messages,
// and how many of their bytes, the application holds at one time. Each message the
// association hands to a channel takes a credit, which the application holds while it
// handles the message. While the window has no room for one more message of the largest
// size, the association takes nothing more from usrsctp: the data waits in usrsctp's
// receive buffer, whose advertised window holds the peer back (RFC 9260 section 6.2).
// Once the held messages and bytes fall to half the window, `reopen` runs and reading
// resumes; a half-window gap keeps a throttled peer from waking the reader per message.
//
// Thread contract: HasRoom and Take on the network thread; a credit may be dropped on any
// thread, also after the association is gone; `reopen` then runs on the dropping thread
// with no lock held and must only hand work to the network thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/Common.h"

namespace rtc::impl {

class ReceiveWindow : public std::enable_shared_from_this<ReceiveWindow> {
 public:
  // `messages` >= 1 and `bytes` >= `largestMessage`, the largest message a credit is
  // taken for.
  ReceiveWindow(size_t messages, size_t bytes, size_t largestMessage, std::function<void()> reopen);

  // True while one more message of the largest size fits. False marks the window as
  // holding the association back: `reopen` runs once enough credits have returned.
  bool HasRoom();
  // The credit of one message of `bytes` bytes.
  ReceiveCredit Take(size_t bytes);

  struct Stats {
    size_t messages = 0;  // credits held now
    size_t bytes = 0;
    uint64_t holds = 0;  // times the window held the association back
  };
  Stats Snapshot();

 private:
  class Credit;
  void Give(size_t bytes) noexcept;

  const size_t maxMessages_;
  const size_t maxBytes_;
  const size_t largestMessage_;
  const std::function<void()> reopen_;
  std::mutex mutex_;
  size_t messages_ = 0;
  size_t bytes_ = 0;
  bool holding_ = false;
  uint64_t holds_ = 0;
};

}  // namespace rtc::impl
