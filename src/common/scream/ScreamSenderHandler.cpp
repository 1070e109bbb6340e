/*
 * Steers one SSRC's packets through the pacer. Outgoing RTP of that SSRC leaves the batch for the
 * controller's Enqueue, while other messages keep their order. Incoming compound RTCP is walked
 * packet by packet. NACKs for the SSRC go through the responder and back into Enqueue as
 * retransmissions, valid congestion feedback goes to the controller, and probes are answered with
 * echoes.
 */
#include "common/scream/ScreamSenderHandler.h"

#include <algorithm>

#include "common/scream/RtcpFeedback.h"
#include "rtc/Rtp.h"

namespace zorvan {

ScreamSenderHandler::ScreamSenderHandler(std::shared_ptr<ScreamController> controller,
                                         uint32_t ssrc)
    : nackResponder_(std::make_shared<rtc::RtcpNackResponder>(kRetransmissionPackets)),
      controller_(std::move(controller)),
      ssrc_(ssrc) {}

ScreamSenderHandler::~ScreamSenderHandler() = default;

uint16_t ScreamSenderHandler::LastSequence() const {
  std::lock_guard lock(mutex_);
  return nextSequence_;
}

void ScreamSenderHandler::outgoing(rtc::message_vector& messages,
                                   const rtc::message_callback& send) {
  // A message is the handler's own only when it is not a control message, parses as RTP and
  // carries this SSRC. Null entries and anything else stay in the batch.
  auto mine = [&](const rtc::message_ptr& message) {
    if (!message || message->type == rtc::Message::Control) return false;
    const auto header = rtc::parseRtp(message->data(), message->size());
    return header && header->ssrc == ssrc_;
  };
  // Compacts in place: kept trails the loop, so the messages that stay keep their order, and the
  // leftover tail is erased afterwards.
  auto kept = messages.begin();
  for (auto& message : messages) {
    if (mine(message)) {
      if (controller_) controller_->Enqueue(*this, message, send, false);
    } else {
      *kept++ = std::move(message);
    }
  }
  messages.erase(kept, messages.end());
}

void ScreamSenderHandler::incoming(rtc::message_vector& messages,
                                   const rtc::message_callback& send) {
  for (const auto& message : messages) {
    if (!message || message->type != rtc::Message::Control) continue;
    const std::span<const uint8_t> compound(reinterpret_cast<const uint8_t*>(message->data()),
                                            message->size());
    rtcp::ForEachPacket(compound, [&](std::span<const uint8_t> packet) {
      const uint8_t fmt = packet[0] & 0x1F;
      const uint8_t type = packet[1];
      if (type == rtcp::kTypeTransportFeedback && fmt == 1) {
        const auto nack = rtcp::ParseNack(packet);
        if (nack && nack->mediaSsrc == ssrc_) {
          rtc::message_vector request{
              rtc::make_message(packet.data(), packet.size(), rtc::Message::Control)};
          // The resend callback holds the controller weakly, so resends are dropped once it is
          // gone. It holds the handler strongly, so the handler outlives any pending resend.
          std::weak_ptr<ScreamController> controller = controller_;
          auto self = std::static_pointer_cast<ScreamSenderHandler>(shared_from_this());
          nackResponder_->incoming(request, [controller, self, send](rtc::message_ptr resend) {
            if (auto c = controller.lock()) c->Enqueue(*self, std::move(resend), send, true);
          });
        }
      } else if (type == rtcp::kTypeTransportFeedback && fmt == 11) {
        if (rtcp::CongestionFeedbackView::Parse(packet) && controller_) {
          controller_->OnFeedback(packet);
        }
      } else if (type == rtcp::kTypePayloadFeedback && packet.size() == rtcp::kProbeSize) {
        const auto probe = rtcp::ParseProbe(packet);
        // An echo is never echoed back, and a probe for another SSRC or one arriving without a
        // send callback is ignored.
        if (probe && !probe->echo && probe->mediaSsrc == ssrc_ && send) {
          rtcp::Probe bytes;
          std::copy(packet.begin(), packet.end(), bytes.begin());
          const auto echo = rtcp::BuildProbeEcho(bytes);
          send(rtc::make_message(echo.data(), echo.size(), rtc::Message::Control));
        }
      }
      return true;
    });
  }
}

}  // namespace zorvan
