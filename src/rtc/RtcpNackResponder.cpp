/*
 * outgoing stores each packet that parses as RTP under its sequence number in packets_, while
 * order_ keeps the numbers oldest first so the oldest is evicted once maxSize_ is passed. incoming
 * looks up the numbers named by each generic NACK and resends the matches. Both hooks share the
 * map, the order list and the counter under mutex_, and store expects that lock to be held
 * already.
 */
#include "rtc/RtcpNackResponder.h"

#include <algorithm>
#include <unordered_set>

#include "rtc/Rtcp.h"

namespace rtc {

// A size of 0 becomes 1, so the latest packet is always kept.
RtcpNackResponder::RtcpNackResponder(size_t maxSize) : maxSize_(std::max<size_t>(maxSize, 1)) {}

size_t RtcpNackResponder::storedPackets() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

uint64_t RtcpNackResponder::retransmitted() const {
  std::lock_guard lock(mutex_);
  return retransmitted_;
}

void RtcpNackResponder::store(const message_ptr& packet) {
  const auto header = parseRtp(packet->data(), packet->size());
  if (!header) return;
  auto [it, inserted] = packets_.insert_or_assign(header->sequence, packet);
  if (!inserted) {  // the number was reused: keep the order list in step
    order_.erase(std::find(order_.begin(), order_.end(), header->sequence));
  }
  order_.push_back(header->sequence);
  // Keeps order_ and packets_ the same size.
  while (order_.size() > maxSize_) {
    packets_.erase(order_.front());
    order_.pop_front();
  }
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
  std::lock_guard lock(mutex_);
  for (const auto& message : messages)
    if (message && message->type != Message::Control) store(message);
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
  std::vector<message_ptr> resend;
  {
    std::lock_guard lock(mutex_);
    for (const auto& message : messages) {
      if (!message || message->type != Message::Control) continue;
      std::unordered_set<uint16_t> named;  // each packet at most once per message
      forEachRtcpPacket(message->data(), message->size(), [&](const RtcpPacket& packet) {
        if (packet.type != kRtcpRtpfb || packet.count != 1) return;
        const uint32_t mediaSsrc = packet.mediaSsrc();
        for (uint16_t seq : parseGenericNack(packet)) {
          if (!named.insert(seq).second) continue;
          auto it = packets_.find(seq);
          if (it == packets_.end()) continue;
          // Bytes 8-11 of a stored packet are its SSRC; only packets that parsed as RTP were
          // stored, so they are long enough. A NACK for the same number on another stream is
          // skipped.
          if (loadBe32(it->second->data() + 8) != mediaSsrc) continue;
          resend.push_back(it->second);
        }
      });
    }
    // Counted even when there is no send callback.
    retransmitted_ += resend.size();
  }
  // The packets are sent after the lock is released.
  if (!send) return;
  for (auto& packet : resend) send(packet);
}

}  // namespace rtc
