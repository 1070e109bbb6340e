#include "rtc/PliHandler.h"

#include "rtc/Rtcp.h"

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli) : onPli_(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
  for (const auto& message : messages) {
    if (!message || message->type != Message::Control) continue;
    bool asked = false;
    forEachRtcpPacket(message->data(), message->size(), [&](const RtcpPacket& p) {
      if (p.type == kRtcpPsfb && (p.count == 1 || p.count == 4)) asked = true;
    });
    // One call per message: a compound packet with several requests is one request.
    if (asked && onPli_) onPli_();
  }
}

}  // namespace rtc
