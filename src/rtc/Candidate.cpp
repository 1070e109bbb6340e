/*
 * Parses one ICE candidate attribute into validated fields and throws std::invalid_argument
 * through Fail on the first bad field. Unknown transports and candidate types are kept as text.
 * raddr and rport are stored apart, and all other name/value pairs are kept in order as
 * extensions. candidate() writes the line again from these fields. operator== and identity() both
 * use only the foundation, component, transport, address, port and type.
 */
#include "rtc/Candidate.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include "rtc/impl/Text.h"

namespace rtc {
namespace {

using impl::EqualsNoCase;
using impl::IsIceChar;
using impl::SplitFields;

template <typename T>
bool ParseUnsigned(std::string_view text, T& out, uint64_t max) {
  // More than 10 digits is rejected before parsing. The largest allowed value, 4294967295, has
  // exactly 10.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits and within `max`. `out` is written only on success.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return false;
  out = static_cast<T>(value);
  return true;
}

// An IP literal or a host name made of printable, non-space characters.
bool IsAddressText(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::invalid_argument("Invalid ICE candidate: " + what);
}

}  // namespace

Candidate::Candidate(std::string_view text, std::string mid) : mid_(std::move(mid)) {
  if (text.size() > kMaxBytes) Fail("longer than " + std::to_string(kMaxBytes) + " bytes");
  // Trailing CR, LF and spaces are trimmed, and the "a=" prefix is optional, so both a bare
  // attribute and a full SDP line are accepted.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  // Printable ASCII only: the text goes back into SDP lines.
  for (char c : text) {
    if ((c < ' ' && c != '\t') || static_cast<unsigned char>(c) >= 0x7F) Fail("bad character");
  }
  if (!text.starts_with("candidate:")) Fail("missing \"candidate:\" prefix");
  text.remove_prefix(10);

  auto tokens = SplitFields(text);
  // The first 8 fields are foundation, component, transport, priority, address, port, the literal
  // "typ" and the type.
  if (tokens.size() < 8) Fail("too few fields");
  foundation_ = std::string(tokens[0]);
  if (foundation_.size() > 32) Fail("foundation too long");
  for (char c : foundation_) {
    if (!IsIceChar(c)) Fail("bad character in foundation");
  }
  // The component must be in 1..256.
  if (!ParseUnsigned(tokens[1], component_, 256) || component_ == 0) Fail("bad component id");
  transport_ = std::string(tokens[2]);
  // The transport is matched without regard to case. tcp stays TcpUnknown unless a tcptype pair
  // refines it later.
  if (EqualsNoCase(transport_, "udp")) {
    transportType_ = TransportType::Udp;
  } else if (EqualsNoCase(transport_, "tcp")) {
    transportType_ = TransportType::TcpUnknown;
  } else if (transport_.empty() || transport_.size() > 32) {
    Fail("bad transport");
  } else {
    transportType_ = TransportType::Unknown;
  }
  if (!ParseUnsigned(tokens[3], priority_, 0xFFFFFFFFull)) Fail("bad priority");
  if (!IsAddressText(tokens[4])) Fail("bad connection address");
  address_ = std::string(tokens[4]);
  if (!ParseUnsigned(tokens[5], port_, 65535)) Fail("bad port");
  if (tokens[6] != "typ") Fail("missing \"typ\"");
  typeText_ = std::string(tokens[7]);
  if (typeText_ == "host") {
    type_ = Type::Host;
  } else if (typeText_ == "srflx") {
    type_ = Type::ServerReflexive;
  } else if (typeText_ == "prflx") {
    type_ = Type::PeerReflexive;
  } else if (typeText_ == "relay") {
    type_ = Type::Relayed;
  } else if (typeText_.empty() || typeText_.size() > 32) {
    Fail("bad candidate type");
  } else {
    type_ = Type::Unknown;
  }

  // Extras come in name/value pairs after the type.
  size_t i = 8;
  for (; i + 1 < tokens.size(); i += 2) {
    std::string_view name = tokens[i], value = tokens[i + 1];
    if (name == "raddr") {
      if (!IsAddressText(value)) Fail("bad related address");
      relatedAddress_ = std::string(value);
    } else if (name == "rport") {
      uint16_t port = 0;
      if (!ParseUnsigned(value, port, 65535)) Fail("bad related port");
      relatedPort_ = port;
    } else {
      // A tcptype pair refines only a tcp transport, and it is still appended to the extensions,
      // so candidate() writes it out again.
      if (name == "tcptype" && transportType_ == TransportType::TcpUnknown) {
        if (value == "active")
          transportType_ = TransportType::TcpActive;
        else if (value == "passive")
          transportType_ = TransportType::TcpPassive;
        else if (value == "so")
          transportType_ = TransportType::TcpSo;
      }
      if (!extensions_.empty()) extensions_ += ' ';
      extensions_.append(name);
      extensions_ += ' ';
      extensions_.append(value);
    }
  }
  // An odd number of extras leaves a name with no value. Example: 11 tokens end the loop at i=10,
  // not 11, so parsing fails.
  if (i != tokens.size()) Fail("extension without value");
}

Candidate::Family Candidate::family() const {
  unsigned char buffer[16];
  // An address that parses as neither IPv4 nor IPv6 is treated as a host name and reported
  // Unresolved.
  if (inet_pton(AF_INET, address_.c_str(), buffer) == 1) return Family::Ipv4;
  if (inet_pton(AF_INET6, address_.c_str(), buffer) == 1) return Family::Ipv6;
  return Family::Unresolved;
}

std::string Candidate::candidate() const {
  std::string out = "candidate:";
  out += foundation_;
  out += ' ' + std::to_string(component_) + ' ' + transport_ + ' ' + std::to_string(priority_) +
         ' ' + address_ + ' ' + std::to_string(port_) + " typ " + typeText_;
  // raddr and rport are always written right after the type and before the extensions, whatever
  // their position in the input.
  if (relatedAddress_) out += " raddr " + *relatedAddress_;
  if (relatedPort_) out += " rport " + std::to_string(*relatedPort_);
  if (!extensions_.empty()) out += ' ' + extensions_;
  return out;
}

bool Candidate::operator==(const Candidate& other) const {
  // Priority, related address and port, and extensions are ignored, so two candidates of Unknown
  // type with different type text compare equal.
  return foundation_ == other.foundation_ && component_ == other.component_ &&
         EqualsNoCase(transport_, other.transport_) && address_ == other.address_ &&
         port_ == other.port_ && type_ == other.type_;
}

std::string Candidate::identity() const {
  std::string out = foundation_;
  // The transport is lower-cased and the type is written as its enum value, so candidates equal
  // under operator== produce the same string.
  out += ' ' + std::to_string(component_) + ' ' + impl::Lower(transport_) + ' ' + address_ + ' ' +
         std::to_string(port_) + ' ' + std::to_string(static_cast<int>(type_));
  return out;
}

const char* Candidate::typeName(Type type) {
  switch (type) {
    case Type::Host:
      return "host";
    case Type::ServerReflexive:
      return "srflx";
    case Type::PeerReflexive:
      return "prflx";
    case Type::Relayed:
      return "relay";
    // Unknown reports "unknown"; the original type text stays in typeText_.
    default:
      return "unknown";
  }
}

}  // namespace rtc
