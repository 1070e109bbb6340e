// Fuzzes the RTP and RTCP parsers and the RTCP-reading handlers with peer bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/PliHandler.h"
#include "rtc/Rtcp.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/Rtp.h"
#include "rtc/RtpDepacketizer.h"

using namespace rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);

  if (auto header = parseRtp(bytes, size)) {
    // A parsed header must account for every input byte: header, payload and padding add up to the
    // size.
    if (header->payloadOffset + header->payloadSize + header->paddingSize != size) abort();
    // The extension, when present, must end before the payload begins.
    if (header->hasExtension &&
        header->extensionOffset + header->extensionSize > header->payloadOffset)
      abort();
  }

  std::vector<uint32_t> ssrcs;
  collectRtcpSsrcs(bytes, size, ssrcs);
  forEachRtcpPacket(bytes, size, [&](const RtcpPacket& packet) {
    // Each packet the walk hands back must lie within the input.
    if (packet.data + packet.size > bytes + size) abort();
    for (uint16_t seq : parseGenericNack(packet)) (void)seq;
  });

  // The handlers that read RTCP and RTP from the peer.
  static auto responder = [] {
    // Built once and kept across inputs: the responder is given 64 outgoing RTP packets, sequence
    // numbers 0 to 63, for NACKs in the input to name.
    auto r = std::make_shared<RtcpNackResponder>(64);
    message_vector sent;
    for (uint16_t seq = 0; seq < 64; ++seq) {
      auto packet = make_message(12 + 4);
      writeRtpHeader(packet->data(), false, 111, seq, 0, 0x01020304);
      sent.push_back(packet);
    }
    r->outgoing(sent, nullptr);
    return r;
  }();
  auto session = std::make_shared<RtcpReceivingSession>(48000);
  auto depacketizer = std::make_shared<RtpDepacketizer>(48000);
  depacketizer->addToChain(session);
  depacketizer->addToChain(std::make_shared<PliHandler>([] {}));
  depacketizer->addToChain(responder);
  // Counts every message the handlers send back toward the peer.
  size_t resent = 0;
  message_callback send = [&](message_ptr) { ++resent; };
  // The same bytes go through the chain twice, once as a control message and once as binary.
  message_vector batch = {make_message(bytes, size, Message::Control),
                          make_message(bytes, size, Message::Binary)};
  depacketizer->incomingChain(batch, send);
  if (resent > 64 + 1) abort();  // each stored packet at most once, plus one report
  return 0;
}
