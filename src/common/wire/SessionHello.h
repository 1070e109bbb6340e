#pragma once
// The session handshake on the "zorvanesse/init/1" channel: the client's hello with
// the Windows credentials and the requested session mode, and the host's answer.
//
// The hello carries the user's password: never log a SessionHello or the bytes of
// its packet. Once the packet is sent, wipe both with ClearSessionHello and
// ClearSessionHelloPacket. The functions never throw and never log.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorvan::protocol {

inline constexpr std::size_t kMaxHelloUsernameBytes = 2048;
inline constexpr std::size_t kMaxHelloPasswordBytes = 4096;
inline constexpr std::size_t kMaxHelloTicketBytes = 32768;
inline constexpr std::size_t kMaxHelloClientNameBytes = 256;
inline constexpr std::size_t kMaxHelloAckMessageBytes = 4096;
inline constexpr std::uint32_t kSessionModeDesktop = 0;
inline constexpr std::uint32_t kSessionModeApplications = 1;

struct SessionHello {
  std::string username;                      // 1 to 2048 bytes
  std::string password;                      // at most 4096 bytes
  std::string ticket;                        // at most 32768 bytes
  std::string client_name;                   // at most 256 bytes
  std::uint32_t mode = kSessionModeDesktop;  // 0 desktop, 1 applications
  std::uint32_t version = 0;                 // applications protocol version (1 for mode 1)
};

struct SessionHelloAck {
  std::uint32_t status = 0;  // 0 accepted; anything else refuses the session
  std::string message;
  std::uint32_t mode = 0;
  std::uint32_t version = 0;
};

// Builds the serialized Packet carrying the hello, to be sent as one data-channel
// message. The strings must be valid UTF-8 without a NUL byte. The library's own copies of
// the credentials are wiped before returning; `packet` is replaced only on success.
bool EncodeSessionHello(const SessionHello& hello, std::vector<std::uint8_t>& packet);

// Decodes the host's answer (one received message). `ack` is written only on
// success; what the status and mode mean is the caller's decision.
bool DecodeSessionHelloAck(std::span<const std::uint8_t> message, SessionHelloAck& ack);

// Overwrites the password and the ticket with zeros and empties all strings.
void ClearSessionHello(SessionHello& hello) noexcept;
// Overwrites a sent hello packet with zeros and empties it.
void ClearSessionHelloPacket(std::vector<std::uint8_t>& packet) noexcept;

}  // namespace zorvan::protocol
