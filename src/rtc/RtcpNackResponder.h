#pragma once
// Keeps the latest outgoing RTP packets by sequence number and sends them again when
// the peer asks with a generic NACK (RFC 4585 6.2.1). Both hooks may be called directly
// and from different threads.
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "rtc/MediaHandler.h"

namespace rtc {

class RtcpNackResponder final : public MediaHandler {
 public:
  static constexpr size_t kDefaultMaxSize = 512;
  explicit RtcpNackResponder(size_t maxSize = kDefaultMaxSize);

  // Stores every outgoing RTP packet (control messages are ignored). The batch passes
  // unchanged.
  void outgoing(message_vector& messages, const message_callback& send) override;
  // Answers each generic NACK in the batch by passing the stored packets it names (of
  // the NACK's media SSRC, each at most once per RTCP message) to `send`. The batch passes
  // unchanged.
  void incoming(message_vector& messages, const message_callback& send) override;

  size_t storedPackets() const;
  uint64_t retransmitted() const;

 private:
  void store(const message_ptr& packet);

  const size_t maxSize_;
  mutable std::mutex mutex_;
  std::unordered_map<uint16_t, message_ptr> packets_;
  std::deque<uint16_t> order_;  // oldest first
  uint64_t retransmitted_ = 0;
};

}  // namespace rtc
