/*
 * Parses a STUN or TURN URL into the IceServer fields in one pass. It reads the scheme, then an
 * optional "//", the query, the user info, the host and the port, and cuts each part off the
 * remaining text before reading the next. Every malformed part throws std::invalid_argument
 * through Fail, whose message never contains the URL. The other two constructors fill the fields
 * directly and check nothing.
 */
#include "rtc/IceServer.h"

#include <charconv>
#include <stdexcept>

#include "rtc/impl/Text.h"

namespace rtc {
namespace {

using impl::Lower;

[[noreturn]] void Fail(std::string_view url, std::string_view what) {
  // The URL may carry credentials ("user:pass@host"): never echo it.
  (void)url;
  throw std::invalid_argument("Invalid ICE server URL: " + std::string(what));
}

// Decodes %XX escapes of the user-info part.
std::string PercentDecode(std::string_view url, std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the '%': for "a%4" (size 3) at i=1 the check 1+2 >= 3
    // rejects it. from_chars must then read both as hex, so "%4g" fails as well. "us%40er" decodes
    // to "us@er".
    if (i + 2 >= text.size()) Fail(url, "bad percent escape");
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || ptr != text.data() + i + 3) Fail(url, "bad percent escape");
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

IceServer::IceServer(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) Fail(url, "missing scheme");
  std::string scheme = Lower(url.substr(0, colon));
  bool secure = false;
  if (scheme == "stun") {
    type = Type::Stun;
  } else if (scheme == "stuns") {
    type = Type::Stun;
    secure = true;
  } else if (scheme == "turn") {
    type = Type::Turn;
    relayType = RelayType::TurnUdp;
  } else if (scheme == "turns") {
    type = Type::Turn;
    relayType = RelayType::TurnTls;
    secure = true;
  } else {
    // Only the first 16 characters of an unknown scheme go into the message.
    Fail(url, "unknown scheme \"" + scheme.substr(0, 16) + "\"");
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);

  // Query: only "transport=" is known.
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    // The whole query is lowercased, so "transport=UDP" matches. Only this one parameter is read,
    // and the text after "transport=" must be exactly one of the three names.
    std::string query = Lower(rest.substr(question + 1));
    rest = rest.substr(0, question);
    if (type != Type::Turn) Fail(url, "a STUN URL takes no query");
    if (!query.starts_with("transport=")) Fail(url, "unknown query");
    std::string transport = query.substr(10);
    if (transport == "udp") {
      if (secure) Fail(url, "turns: cannot use UDP");
      relayType = RelayType::TurnUdp;
    } else if (transport == "tcp") {
      // A turns URL with transport=tcp still gives TLS, because the scheme asks for a secure link.
      relayType = secure ? RelayType::TurnTls : RelayType::TurnTcp;
    } else if (transport == "tls") {
      relayType = RelayType::TurnTls;
    } else {
      Fail(url, "unknown transport");
    }
  }

  // The last '@' ends the user info, so a raw '@' may appear inside it. The first ':' separates
  // user from password, so the password may contain ':'.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (size_t split = userInfo.find(':'); split != std::string_view::npos) {
      username = PercentDecode(url, userInfo.substr(0, split));
      password = PercentDecode(url, userInfo.substr(split + 1));
    } else {
      username = PercentDecode(url, userInfo);
    }
  }

  std::string_view portText;
  // A bracketed host is an IPv6 literal, so only hex digits, ':' and '.' are allowed inside. "[]"
  // leaves an empty host name, which is rejected below.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) Fail(url, "unterminated IPv6 address");
    hostname = std::string(rest.substr(1, close - 1));
    for (char c : hostname) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                c == ':' || c == '.';
      if (!ok) Fail(url, "bad IPv6 address");
    }
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') Fail(url, "unexpected text after the address");
      portText = after.substr(1);
      if (portText.empty()) Fail(url, "empty port");
    }
  } else {
    size_t split = rest.find(':');
    hostname = std::string(rest.substr(0, split));
    if (split != std::string_view::npos) {
      portText = rest.substr(split + 1);
      if (portText.empty()) Fail(url, "empty port");
    }
    for (char c : hostname) {
      if (!IsHostChar(c)) Fail(url, "bad character in host name");
    }
  }
  if (hostname.empty()) Fail(url, "missing host");
  if (hostname.size() > 253) Fail(url, "host name too long");
  // The default port follows the scheme: 3478, or 5349 for stuns and turns.
  port = secure ? 5349 : 3478;
  if (!portText.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The whole text must be digits, and 0 or anything above 65535 is refused, so both "70000" and
    // "80a" fail.
    if (ec != std::errc() || ptr != portText.data() + portText.size() || value == 0 ||
        value > 65535)
      Fail(url, "bad port");
    port = static_cast<uint16_t>(value);
  }
}

// With only a host and port, type keeps its default, Stun.
IceServer::IceServer(std::string host, uint16_t p) : hostname(std::move(host)), port(p) {}

IceServer::IceServer(std::string host, uint16_t p, std::string user, std::string pass,
                     RelayType relay)
    : hostname(std::move(host)),
      port(p),
      type(Type::Turn),
      username(std::move(user)),
      password(std::move(pass)),
      relayType(relay) {}

}  // namespace rtc
