#pragma once
// Calls a function when the peer asks for a key frame: a Picture Loss Indication or a
// Full Intra Request (RFC 4585, RFC 5104) in an incoming RTCP message. Messages pass
// unchanged.
#include <functional>

#include "rtc/MediaHandler.h"

namespace rtc {

class PliHandler final : public MediaHandler {
 public:
  explicit PliHandler(std::function<void()> onPli);
  void incoming(message_vector& messages, const message_callback& send) override;

 private:
  const std::function<void()> onPli_;
};

}  // namespace rtc
