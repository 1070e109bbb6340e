/*
 * Builds the client's hello Packet and reads the host's SessionHelloAck, keeping the credential
 * copies short-lived. EncodeSessionHello checks the strings and mode with CheckHello and fills a
 * protobuf Packet held in a WipedHelloPacket. It then serializes that Packet and swaps the bytes
 * into the caller's vector. The Packet's password and ticket are wiped when the wrapper is
 * destroyed, whether the function returns normally or by exception. DecodeSessionHelloAck parses
 * one message, checks its body kind, message length and mode, and writes the answer only at the
 * end.
 */
#include "common/wire/SessionHello.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <string_view>
#include <utility>

#include "common/records/PacketFraming.h"
#include "common/records/WireStrings.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace zorvan::protocol {
namespace {

namespace pb = zorvanesse::protocol::v1;
namespace rail_pb = zorvanesse::protocol::rail::v1;

// explicit_bzero keeps the zeroing even though the bytes are never read again, which a plain
// memset before clear does not promise.
void Wipe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

void Wipe(std::vector<std::uint8_t>& v) noexcept {
  if (!v.empty()) explicit_bzero(v.data(), v.size());
  v.clear();
}

// Within the size limits, no NUL, and valid UTF-8: the host refuses a hello whose strings
// are not, and the serializer would complain in the log (with the field's name) first.
bool FitsLimit(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && s.find('\0') == std::string_view::npos &&
         IsUtf8(s);
}

bool CheckHello(const SessionHello& hello) {
  // Modes above 1 are refused, and applications mode also requires protocol version 1; desktop
  // mode accepts any version.
  if (hello.mode > kSessionModeApplications) return false;
  if (hello.mode == kSessionModeApplications && hello.version != 1) return false;
  // Only the username must be non-empty; the password, ticket and client name may be empty.
  return FitsLimit(hello.username, 1, kMaxHelloUsernameBytes) &&
         FitsLimit(hello.password, 0, kMaxHelloPasswordBytes) &&
         FitsLimit(hello.ticket, 0, kMaxHelloTicketBytes) &&
         FitsLimit(hello.client_name, 0, kMaxHelloClientNameBytes);
}

// Wipes the credentials held by the packet when it goes out of scope, on every path.
class WipedHelloPacket {
 public:
  ~WipedHelloPacket() {
    // Only the password and the ticket are wiped; the username and client name are left as they
    // are.
    if (packet_.has_session_hello()) {
      pb::SessionHello* hello = packet_.mutable_session_hello();
      Wipe(*hello->mutable_password());
      Wipe(*hello->mutable_ticket());
    }
  }
  pb::Packet& get() { return packet_; }

 private:
  pb::Packet packet_;
};

}  // namespace

bool EncodeSessionHello(const SessionHello& hello, std::vector<std::uint8_t>& packet) {
  if (!CheckHello(hello)) return false;
  try {
    WipedHelloPacket wire;
    wire.get().set_version(kPacketVersion);
    pb::SessionHello* body = wire.get().mutable_session_hello();
    body->set_username(hello.username);
    body->set_password(hello.password);
    body->set_ticket(hello.ticket);
    body->set_client_name(hello.client_name);
    // The default hello (desktop mode, version 0) is serialized without a negotiation.
    if (hello.mode != 0 || hello.version != 0) {
      rail_pb::Negotiation* negotiation = body->mutable_negotiation();
      negotiation->set_mode(static_cast<rail_pb::SessionMode>(hello.mode));
      negotiation->set_version(hello.version);
    }
    std::vector<std::uint8_t> bytes;
    if (!SerializePacket(wire.get(), bytes)) {
      Wipe(bytes);
      return false;
    }
    packet.swap(bytes);
    Wipe(bytes);  // whatever `packet` held before
    return true;
  } catch (...) {  // out of memory
    return false;
  }
}

bool DecodeSessionHelloAck(std::span<const std::uint8_t> message, SessionHelloAck& ack) {
  try {
    pb::Packet packet;
    if (!ParseWirePacket(message, packet)) return false;
    if (packet.body_case() != pb::Packet::kSessionHelloAck) return false;
    const pb::SessionHelloAck& body = packet.session_hello_ack();
    if (body.message().size() > kMaxHelloAckMessageBytes) return false;
    // An ack without a negotiation is read as desktop mode, version 0.
    std::uint32_t mode = 0, version = 0;
    if (body.has_negotiation()) {
      mode = static_cast<std::uint32_t>(body.negotiation().mode());
      version = body.negotiation().version();
    }
    // An unknown mode from the host fails the decode instead of reaching the caller.
    if (mode > kSessionModeApplications) return false;
    // Built in a local and moved in last, so `ack` is untouched on every failure path.
    SessionHelloAck decoded;
    decoded.status = body.status();
    decoded.message = body.message();
    decoded.mode = mode;
    decoded.version = version;
    ack = std::move(decoded);
    return true;
  } catch (...) {  // out of memory
    return false;
  }
}

void ClearSessionHello(SessionHello& hello) noexcept {
  Wipe(hello.username);
  Wipe(hello.password);
  Wipe(hello.ticket);
  Wipe(hello.client_name);
  hello.mode = 0;
  hello.version = 0;
}

void ClearSessionHelloPacket(std::vector<std::uint8_t>& packet) noexcept {
  Wipe(packet);
}

}  // namespace zorvan::protocol
