#pragma once
// The host's half of the session handshake for tests and the local test host: reads the
// client's hello packet and writes the acknowledgement. Header-only on the generated
// protobuf messages (zv_proto).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvanesse_protocol_rail_v1.pb.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace zorvan::testing {

struct ReceivedHello {
  std::string username, password, ticket, clientName;
  uint32_t mode = 0;
  uint32_t version = 0;
};

inline std::optional<ReceivedHello> DecodeHello(std::span<const uint8_t> bytes) {
  zorvanesse::protocol::v1::Packet packet;
  if (!packet.ParseFromArray(bytes.data(), int(bytes.size())) || !packet.has_session_hello())
    return std::nullopt;
  const auto& h = packet.session_hello();
  ReceivedHello out{h.username(), h.password(), h.ticket(), h.client_name(), 0, 0};
  if (h.has_negotiation()) {
    out.mode = uint32_t(h.negotiation().mode());
    out.version = h.negotiation().version();
  }
  return out;
}

inline std::vector<uint8_t> EncodeHelloAck(uint32_t status, const std::string& message,
                                           uint32_t mode = 0, uint32_t version = 0) {
  zorvanesse::protocol::v1::Packet packet;
  packet.set_version(1);
  auto* ack = packet.mutable_session_hello_ack();
  ack->set_status(status);
  ack->set_message(message);
  if (mode != 0 || version != 0) {
    ack->mutable_negotiation()->set_mode(zorvanesse::protocol::rail::v1::SessionMode(mode));
    ack->mutable_negotiation()->set_version(version);
  }
  const std::string bytes = packet.SerializeAsString();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace zorvan::testing
