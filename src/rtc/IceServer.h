#pragma once
// An ICE server (STUN or TURN) given by its URL (RFC 7064, RFC 7065):
//   stun:host[:port]   stuns:host[:port]
//   turn:[user:pass@]host[:port][?transport=udp|tcp]   turns:...[?transport=tcp|tls]
// Scheme and transport are read without regard to case; IPv6 literals go in brackets;
// the default port is 3478 (5349 for stuns/turns).
#include <cstdint>
#include <string>
#include <string_view>

namespace rtc {

struct IceServer {
  enum class Type { Stun, Turn };
  enum class RelayType { TurnUdp, TurnTcp, TurnTls };

  // Throws std::invalid_argument with a description of the problem for a malformed URL.
  explicit IceServer(std::string_view url);
  IceServer(std::string hostname, uint16_t port);
  IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
            RelayType relayType = RelayType::TurnUdp);

  std::string hostname;
  uint16_t port = 3478;
  Type type = Type::Stun;
  std::string username;
  std::string password;
  RelayType relayType = RelayType::TurnUdp;
};

}  // namespace rtc
