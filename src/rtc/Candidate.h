#pragma once
// One ICE candidate in its SDP attribute form (RFC 8839 section 5.1):
//   candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
//             [raddr <address>] [rport <port>] *(<extension name> <extension value>)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

class Candidate {
 public:
  // The longest candidate text accepted.
  static constexpr size_t kMaxBytes = 1024;

  enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
  enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };
  enum class Family { Unresolved, Ipv4, Ipv6 };

  Candidate() = default;
  // Parses "candidate:..." with or without a leading "a=". Throws std::invalid_argument
  // with a description of the first problem when the text is not a candidate.
  explicit Candidate(std::string_view candidate, std::string mid = {});

  std::string foundation() const { return foundation_; }
  uint32_t component() const { return component_; }
  uint32_t priority() const { return priority_; }
  Type type() const { return type_; }
  TransportType transportType() const { return transportType_; }
  // The connection address as written (an IP literal or a host name such as "x.local").
  std::string address() const { return address_; }
  uint16_t port() const { return port_; }
  Family family() const;
  std::optional<std::string> relatedAddress() const { return relatedAddress_; }
  std::optional<uint16_t> relatedPort() const { return relatedPort_; }
  std::string mid() const { return mid_; }
  void hintMid(std::string mid) { mid_ = std::move(mid); }

  // "candidate:..." (the form carried by signalling and by RTCIceCandidate).
  std::string candidate() const;
  // "a=candidate:..." (the SDP attribute line without end of line).
  explicit operator std::string() const { return "a=" + candidate(); }

  bool operator==(const Candidate& other) const;
  // Equal for two candidates exactly when operator== holds (for hashing).
  std::string identity() const;

  static const char* typeName(Type type);

 private:
  std::string foundation_;
  uint32_t component_ = 1;
  std::string transport_ = "UDP";
  TransportType transportType_ = TransportType::Unknown;
  uint32_t priority_ = 0;
  std::string address_;
  uint16_t port_ = 0;
  Type type_ = Type::Unknown;
  std::string typeText_;
  std::optional<std::string> relatedAddress_;
  std::optional<uint16_t> relatedPort_;
  std::string extensions_;  // remaining "name value" pairs, space separated
  std::string mid_;
};

}  // namespace rtc
