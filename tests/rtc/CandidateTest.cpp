/*
 * Checks that rtc::Candidate parses ICE candidate lines in the forms browsers and hosts write,
 * with or without "a=" and a trailing CRLF. Each parsed candidate is written back and re-parsed,
 * and must come out the same, while malformed lines must throw std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rtc/Candidate.h"

namespace {

using rtc::Candidate;

TEST(CandidateTest, ParsesTheUsualForms) {
  struct Case {
    const char* text;
    Candidate::Type type;
    const char* address;
    uint16_t port;
    Candidate::TransportType transport;
  };
  // The cases cover host, srflx, relay and prflx types; IPv4, IPv6 and mDNS .local addresses; UDP
  // and active TCP; and upper- and lower-case transport names.
  const Case cases[] = {
      {"candidate:1 1 UDP 2122260223 192.168.1.2 50000 typ host", Candidate::Type::Host,
       "192.168.1.2", 50000, Candidate::TransportType::Udp},
      {"a=candidate:2 1 udp 1686052607 203.0.113.5 61000 typ srflx raddr 10.0.0.2 rport 50000",
       Candidate::Type::ServerReflexive, "203.0.113.5", 61000, Candidate::TransportType::Udp},
      // Chromium writes relay candidates with an unspecified related address.
      {"candidate:3 1 udp 41885439 127.0.0.1 49170 typ relay raddr 0.0.0.0 rport 0 generation 0 "
       "ufrag abcd network-cost 999",
       Candidate::Type::Relayed, "127.0.0.1", 49170, Candidate::TransportType::Udp},
      {"candidate:4 1 UDP 2122262783 2001:db8::1 9 typ host", Candidate::Type::Host, "2001:db8::1",
       9, Candidate::TransportType::Udp},
      {"candidate:5 1 udp 2113937151 0a1b2c3d-1111-2222-3333-444455556666.local 54321 typ host",
       Candidate::Type::Host, "0a1b2c3d-1111-2222-3333-444455556666.local", 54321,
       Candidate::TransportType::Udp},
      {"candidate:6 1 TCP 1518280447 10.0.0.1 9 typ host tcptype active", Candidate::Type::Host,
       "10.0.0.1", 9, Candidate::TransportType::TcpActive},
      {"candidate:7 1 udp 1 10.0.0.1 1 typ prflx\r\n", Candidate::Type::PeerReflexive, "10.0.0.1",
       1, Candidate::TransportType::Udp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument is the mid, read back below.
    Candidate candidate(c.text, "0");
    EXPECT_EQ(candidate.type(), c.type);
    EXPECT_EQ(candidate.address(), c.address);
    EXPECT_EQ(candidate.port(), c.port);
    EXPECT_EQ(candidate.transportType(), c.transport);
    EXPECT_EQ(candidate.mid(), "0");
    // The written form parses back to the same candidate with the same text.
    Candidate again(candidate.candidate());
    EXPECT_EQ(again, candidate);
    EXPECT_EQ(again.candidate(), candidate.candidate());
    // The string conversion gives the SDP attribute form, which is the written text with "a=" in
    // front.
    EXPECT_EQ(static_cast<std::string>(candidate), "a=" + candidate.candidate());
  }
  Candidate relay(cases[2].text);
  // The unspecified related address and port 0 on the relay candidate are kept as given, not
  // rejected.
  EXPECT_EQ(relay.relatedAddress(), "0.0.0.0");
  EXPECT_EQ(relay.relatedPort(), 0);
  EXPECT_EQ(relay.family(), Candidate::Family::Ipv4);
  EXPECT_EQ(Candidate(cases[3].text).family(), Candidate::Family::Ipv6);
  // A .local host name is not a literal address, so its family stays Unresolved.
  EXPECT_EQ(Candidate(cases[4].text).family(), Candidate::Family::Unresolved);
}

TEST(CandidateTest, RejectsMalformedText) {
  // Each entry breaks one rule: a wrong prefix or keyword; a component outside 1–256; a priority
  // outside 32 bits; a port above 65535 or not a number; an extension without a value; a bad
  // foundation character; a foundation longer than 32 characters; an embedded line break; or a
  // control character.
  const char* bad[] = {
      "",
      "candidate:",
      "cand:1 1 UDP 1 1.2.3.4 5 typ host",
      "candidate:1 1 UDP 1 1.2.3.4 5 type host",
      "candidate:1 0 UDP 1 1.2.3.4 5 typ host",           // component 0
      "candidate:1 257 UDP 1 1.2.3.4 5 typ host",         // component too large
      "candidate:1 1 UDP 4294967296 1.2.3.4 5 typ host",  // priority over 32 bits
      "candidate:1 1 UDP -1 1.2.3.4 5 typ host",
      "candidate:1 1 UDP 1 1.2.3.4 65536 typ host",
      "candidate:1 1 UDP 1 1.2.3.4 port typ host",
      "candidate:1 1 UDP 1 1.2.3.4 5 typ host raddr",  // extension without value
      "candidate:1 1 UDP 1 1.2.3.4 5 typ relay raddr 1.2.3.4 rport 99999",
      "candidate:f*o 1 UDP 1 1.2.3.4 5 typ host",  // bad foundation character
      "candidate:123456789012345678901234567890123 1 UDP 1 1.2.3.4 5 typ host",
      "candidate:1 1 UDP 1 1.2.3.4 5 typ host generation 0\r\na=inject 1",  // a line break inside
      "candidate:1 1 UDP 1 1.2.3.4 5 typ host ufrag \x01",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Candidate{text}, std::invalid_argument);
  }
}

}  // namespace
