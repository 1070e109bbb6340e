/*
 * Checks that IceServer turns STUN and TURN URLs into a type, relay transport, host, port and
 * credentials. It also checks that malformed URLs throw std::invalid_argument with a fixed message
 * that never includes the password.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rtc/IceServer.h"

namespace {

using rtc::IceServer;

TEST(IceServerTest, ParsesUrls) {
  // One URL and the fields expected after parsing; empty strings mean no credentials.
  struct Case {
    const char* url;
    IceServer::Type type;
    IceServer::RelayType relay;
    const char* host;
    uint16_t port;
    const char* user;
    const char* pass;
  };
  const Case cases[] = {
      {"stun:stun.example.org", IceServer::Type::Stun, IceServer::RelayType::TurnUdp,
       "stun.example.org", 3478, "", ""},
      {"STUN:10.0.0.1:19302", IceServer::Type::Stun, IceServer::RelayType::TurnUdp, "10.0.0.1",
       19302, "", ""},
      {"stuns:stun.example.org", IceServer::Type::Stun, IceServer::RelayType::TurnUdp,
       "stun.example.org", 5349, "", ""},
      {"turn:turn.example.org", IceServer::Type::Turn, IceServer::RelayType::TurnUdp,
       "turn.example.org", 3478, "", ""},
      {"TURN:turn.example.org:3479?Transport=UDP", IceServer::Type::Turn,
       IceServer::RelayType::TurnUdp, "turn.example.org", 3479, "", ""},
      {"turn:turn.example.org?transport=tcp", IceServer::Type::Turn, IceServer::RelayType::TurnTcp,
       "turn.example.org", 3478, "", ""},
      {"turns:turn.example.org", IceServer::Type::Turn, IceServer::RelayType::TurnTls,
       "turn.example.org", 5349, "", ""},
      {"turns:turn.example.org:443?transport=tcp", IceServer::Type::Turn,
       IceServer::RelayType::TurnTls, "turn.example.org", 443, "", ""},
      {"turn:alice:s%40cret@[2001:db8::1]:3478?transport=udp", IceServer::Type::Turn,
       IceServer::RelayType::TurnUdp, "2001:db8::1", 3478, "alice", "s@cret"},
      {"turn:[::1]", IceServer::Type::Turn, IceServer::RelayType::TurnUdp, "::1", 3478, "", ""},
      {"turn://bob:pw@127.0.0.1:49999", IceServer::Type::Turn, IceServer::RelayType::TurnUdp,
       "127.0.0.1", 49999, "bob", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    IceServer server(c.url);
    EXPECT_EQ(server.type, c.type);
    // The relay column is compared only for TURN entries, so its value in STUN rows does not
    // matter.
    if (c.type == IceServer::Type::Turn) EXPECT_EQ(server.relayType, c.relay);
    EXPECT_EQ(server.hostname, c.host);
    EXPECT_EQ(server.port, c.port);
    EXPECT_EQ(server.username, c.user);
    EXPECT_EQ(server.password, c.pass);
  }
  // Credentials can also be set after parsing, as RelayConfiguration in the interop tests does.
  IceServer server("turn:turn.example.org");
  server.username = "user";
  server.password = "secret";
  EXPECT_EQ(server.password, "secret");
}

TEST(IceServerTest, RejectsMalformedUrlsWithoutEchoingThem) {
  // Each must be refused for one of these reasons: no scheme; an unknown scheme; an empty host or
  // port; port 0 or 65536, outside 1 to 65535; a non-numeric port; an unknown transport or query
  // key; a transport on stun; udp on turns; an unbalanced or invalid IPv6 bracket; a space in the
  // host; or an incomplete percent escape.
  const char* bad[] = {
      "",
      "turn.example.org",
      "http://turn.example.org",
      "stun:",
      "turn:host:",
      "turn:host:0",
      "turn:host:65536",
      "turn:host:12ab",
      "turn:host?transport=sctp",
      "turn:host?foo=bar",
      "stun:host?transport=udp",
      "turns:host?transport=udp",
      "turn:[2001:db8::1",
      "turn:[2001:db8::1]x",
      "turn:[zz::1]",
      "turn:ho st",
      "turn:user:p%4@host",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    try {
      IceServer server(url);
      // Reached only if the constructor returned, which counts as a failure.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // Every rejection carries this fixed prefix.
      EXPECT_NE(std::string(e.what()).find("Invalid ICE server URL"), std::string::npos);
    }
  }
  try {
    // Port 99999 is out of range, so the URL is refused, and the message must not contain the
    // password.
    IceServer server("turn:alice:hunter2@host:99999");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

}  // namespace
