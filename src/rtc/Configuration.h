#pragma once
// Settings of one peer connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/IceServer.h"

namespace rtc {

enum class CertificateType { Default, Ecdsa, Rsa };
enum class TransportPolicy { All, Relay };

struct Configuration {
  // At most one STUN server is used (the first); every TURN server over UDP is used.
  std::vector<IceServer> iceServers;
  // When set, host candidates are gathered on this address only. Loopback addresses
  // are gathered only this way.
  std::optional<std::string> bindAddress;
  // The certificate is always ECDSA P-256, self-signed; other types are refused.
  CertificateType certificateType = CertificateType::Default;
  TransportPolicy iceTransportPolicy = TransportPolicy::All;
  // Not supported: must stay false.
  bool enableIceTcp = false;
  bool enableIceUdpMux = false;
  // Without automatic negotiation, a remote offer is not answered by itself: the caller
  // calls setLocalDescription().
  bool disableAutoNegotiation = false;
  bool disableAutoGathering = false;
  // DTLS-SRTP is always offered; the flag is kept for callers that set it.
  bool forceMediaTransport = false;
  uint16_t portRangeBegin = 1024;
  uint16_t portRangeEnd = 65535;
  // Largest IP packet (576..65535, 1200 when unset); DTLS datagrams and SCTP packets are
  // sized so that they fit with IPv6, UDP and TURN headers.
  std::optional<size_t> mtu;
  // Largest data-channel message that this side accepts (a=max-message-size).
  std::optional<size_t> maxMessageSize;
};

}  // namespace rtc
