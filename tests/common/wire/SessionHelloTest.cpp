/*
 * Tests that turn the client's session hello into a versioned protobuf packet and read back the
 * host's acknowledgement. Hello() gives a valid baseline that each case edits by one field.
 * ParseBack re-reads the encoder's bytes with the generated protobuf type so that each field can
 * be compared. The encode tests cover per-field size limits, NUL and UTF-8 rejection, when the
 * negotiation part is sent, and that a failed encode leaves the output buffer as it was. The
 * decode test serializes acknowledgements built with the generated type and checks that a rejected
 * packet leaves the destination struct unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/wire/SessionHello.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace {

using zorvan::protocol::ClearSessionHello;
using zorvan::protocol::DecodeSessionHelloAck;
using zorvan::protocol::EncodeSessionHello;
using zorvan::protocol::SessionHello;
using zorvan::protocol::SessionHelloAck;
using Bytes = std::vector<std::uint8_t>;
namespace pb = zorvanesse::protocol::v1;

// Every string is non-empty here and mode and version are not touched, so a case that edits one
// field is judged on that field alone.
SessionHello Hello() {
  SessionHello h;
  h.username = "alice";
  h.password = "correct horse battery staple";
  h.ticket = "t-123";
  h.client_name = "Zorvanesse Desktop";
  return h;
}

pb::Packet ParseBack(const Bytes& bytes) {
  pb::Packet p;
  // EXPECT rather than ASSERT records a parse failure but still returns the packet. ParseFromArray
  // takes an int length, hence the cast.
  EXPECT_TRUE(p.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return p;
}

// Pins the exact bytes, so any change to field numbers, field order, or the leaving out of empty
// fields shows up as a byte difference.
TEST(SessionHello, SmallestHelloIsExactOnTheWire) {
  SessionHello h;
  h.username = "u";
  h.password = "p";
  h.client_name = "c";
  Bytes out;
  ASSERT_TRUE(EncodeSessionHello(h, out));
  // Packet{version 1, session_hello (field 4){1:"u", 2:"p", 4:"c"}}; no ticket, no
  // negotiation.
  EXPECT_EQ(out,
            (Bytes{0x08, 0x01, 0x22, 0x09, 0x0A, 0x01, 'u', 0x12, 0x01, 'p', 0x22, 0x01, 'c'}));
}

// Each limit is tested at its edge: username 2048, password 4096, ticket 32768 and client name 256
// bytes are accepted, and one more byte is refused. An empty password is allowed but an empty
// username is not.
TEST(SessionHello, EncodeLimits) {
  struct Case {
    const char* name;
    std::function<void(SessionHello&)> edit;
    bool ok;
  };
  // The explicit length 3 keeps the embedded NUL. Without it the literal would stop at the NUL and
  // give just "a".
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"empty username", [](SessionHello& h) { h.username.clear(); }, false},
      {"username of 2048 bytes", [](SessionHello& h) { h.username.assign(2048, 'u'); }, true},
      {"username of 2049 bytes", [](SessionHello& h) { h.username.assign(2049, 'u'); }, false},
      {"empty password", [](SessionHello& h) { h.password.clear(); }, true},
      {"password of 4096 bytes", [](SessionHello& h) { h.password.assign(4096, 'p'); }, true},
      {"password of 4097 bytes", [](SessionHello& h) { h.password.assign(4097, 'p'); }, false},
      {"ticket of 32768 bytes", [](SessionHello& h) { h.ticket.assign(32768, 't'); }, true},
      {"ticket of 32769 bytes", [](SessionHello& h) { h.ticket.assign(32769, 't'); }, false},
      {"client name of 256 bytes", [](SessionHello& h) { h.client_name.assign(256, 'c'); }, true},
      {"client name of 257 bytes", [](SessionHello& h) { h.client_name.assign(257, 'c'); }, false},
      {"NUL in the username", [&](SessionHello& h) { h.username = nul; }, false},
      {"NUL in the password", [&](SessionHello& h) { h.password = nul; }, false},
      {"NUL in the ticket", [&](SessionHello& h) { h.ticket = nul; }, false},
      {"NUL in the client name", [&](SessionHello& h) { h.client_name = nul; }, false},
      // The host refuses a hello whose strings are not UTF-8: it is not sent.
      {"username not UTF-8", [](SessionHello& h) { h.username = "al\xC3"; }, false},
      {"password not UTF-8", [](SessionHello& h) { h.password = "\xFFpw"; }, false},
      {"ticket not UTF-8", [](SessionHello& h) { h.ticket = "\xED\xA0\x80"; }, false},
      {"client name not UTF-8", [](SessionHello& h) { h.client_name = "\xC0\xAF"; }, false},
      {"UTF-8 in every string",
       [](SessionHello& h) {
         // The comma operator packs two assignments into one statement. These are well-formed
         // multi-byte UTF-8 sequences that must pass the check the bad ones fail.
         h.username = "\xC3\xA9lise", h.password = "p\xE2\x82\xAC";
         h.ticket = "\xF0\x9F\x94\x92", h.client_name = "Zorvanesse \xC3\x9F";
       },
       true},
      {"applications mode, version 1", [](SessionHello& h) { h.mode = 1, h.version = 1; }, true},
      {"applications mode, version 0", [](SessionHello& h) { h.mode = 1, h.version = 0; }, false},
      {"applications mode, version 2", [](SessionHello& h) { h.mode = 1, h.version = 2; }, false},
      {"mode 2", [](SessionHello& h) { h.mode = 2; }, false},
      {"every field at its limit",
       [](SessionHello& h) {
         // All four strings at their limits at once show that the limits apply to each field and
         // are not a combined budget.
         h.username.assign(2048, 'u'), h.password.assign(4096, 'p');
         h.ticket.assign(32768, 't'), h.client_name.assign(256, 'c');
         h.mode = 1, h.version = 1;
       },
       true},
  };
  for (const Case& c : cases) {
    SessionHello h = Hello();
    c.edit(h);
    // The sentinel 1, 2, 3 shows what a failed encode must leave alone. On success ParseBack must
    // succeed, which it could not with those three bytes left in front, so a successful encode
    // replaces the buffer rather than appending to it.
    Bytes out = {1, 2, 3};
    EXPECT_EQ(EncodeSessionHello(h, out), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.name;
      continue;
    }
    const pb::Packet p = ParseBack(out);
    EXPECT_EQ(p.version(), 1u) << c.name;
    ASSERT_EQ(p.body_case(), pb::Packet::kSessionHello) << c.name;
    EXPECT_EQ(p.session_hello().username(), h.username) << c.name;
    EXPECT_EQ(p.session_hello().password(), h.password) << c.name;
    EXPECT_EQ(p.session_hello().ticket(), h.ticket) << c.name;
    EXPECT_EQ(p.session_hello().client_name(), h.client_name) << c.name;
  }
}

// Negotiation is sent when mode or version is non-zero. The {0, 3} case shows that a version alone
// is enough. When negotiation is absent the generated getters return 0, so the checks on mode and
// version below hold in every case.
TEST(SessionHello, NegotiationOnlyWhenModeOrVersionIsSet) {
  struct Case {
    std::uint32_t mode, version;
    bool present;
  };
  for (const Case& c : {Case{0, 0, false}, Case{0, 3, true}, Case{1, 1, true}}) {
    SessionHello h = Hello();
    h.mode = c.mode, h.version = c.version;
    Bytes out;
    ASSERT_TRUE(EncodeSessionHello(h, out));
    const pb::Packet packet = ParseBack(out);
    const pb::SessionHello& wire = packet.session_hello();
    EXPECT_EQ(wire.has_negotiation(), c.present) << c.mode << "/" << c.version;
    // The wire mode is a protobuf enum, so it is cast back to compare with the struct's integer.
    EXPECT_EQ(static_cast<std::uint32_t>(wire.negotiation().mode()), c.mode);
    EXPECT_EQ(wire.negotiation().version(), c.version);
  }
}

// The struct and the encoded packet both hold the password, so each has its own clear function and
// both are checked afterwards.
TEST(SessionHello, ClearEmptiesEverything) {
  SessionHello h = Hello();
  h.mode = 1, h.version = 1;
  Bytes packet;
  ASSERT_TRUE(EncodeSessionHello(h, packet));
  ClearSessionHello(h);
  zorvan::protocol::ClearSessionHelloPacket(packet);
  EXPECT_TRUE(h.username.empty() && h.password.empty() && h.ticket.empty() &&
              h.client_name.empty());
  EXPECT_EQ(h.mode, 0u);
  EXPECT_TRUE(packet.empty());
}

Bytes Serialize(const pb::Packet& p) {
  const std::string s = p.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

pb::Packet Ack(std::uint32_t status, const std::string& message) {
  pb::Packet p;
  p.set_version(1);
  p.mutable_session_hello_ack()->set_status(status);
  p.mutable_session_hello_ack()->set_message(message);
  return p;
}

// Mode is an int so that values outside the enum, such as -1, can be forced into the field through
// the cast.
pb::Packet AckWithNegotiation(int mode, std::uint32_t version) {
  pb::Packet p = Ack(0, "");
  auto* n = p.mutable_session_hello_ack()->mutable_negotiation();
  n->set_mode(static_cast<zorvanesse::protocol::rail::v1::SessionMode>(mode));
  n->set_version(version);
  return p;
}

TEST(SessionHelloAck, Decode) {
  pb::Packet version0 = Ack(0, "");
  version0.set_version(0);
  pb::Packet version2 = Ack(0, "");
  version2.set_version(2);
  pb::Packet hello;
  hello.set_version(1);
  hello.mutable_session_hello()->set_username("x");
  // This relies on the message being the last field serialized. Overwriting its final byte 'b'
  // keeps every length prefix intact but ends the string on a lone lead byte.
  Bytes bad_utf8 = Serialize(Ack(1, "ab"));
  bad_utf8.back() = 0xC3;  // a lead byte without its continuation
  // A 65530-byte message plus the packet headers passes 65536 bytes. The ASSERT below guards this,
  // because the case would mean nothing if the packet stayed under the cap.
  Bytes oversized = Serialize(Ack(0, std::string(65530, 'm')));
  struct Case {
    const char* name;
    Bytes message;
    bool ok;
    SessionHelloAck expected;
  };
  const Case cases[] = {
      {"accepted, no negotiation", Serialize(Ack(0, "")), true, {0, "", 0, 0}},
      {"refused with a message",
       Serialize(Ack(5, "Logon failed")),
       true,
       {5, "Logon failed", 0, 0}},
      {"empty negotiation", Serialize(AckWithNegotiation(0, 0)), true, {0, "", 0, 0}},
      {"applications mode 1 version 7", Serialize(AckWithNegotiation(1, 7)), true, {0, "", 1, 7}},
      {"mode 2", Serialize(AckWithNegotiation(2, 1)), false, {}},
      {"negative mode", Serialize(AckWithNegotiation(-1, 1)), false, {}},
      {"message of 4096 bytes",
       Serialize(Ack(1, std::string(4096, 'm'))),
       true,
       {1, std::string(4096, 'm'), 0, 0}},
      {"message of 4097 bytes", Serialize(Ack(1, std::string(4097, 'm'))), false, {}},
      {"message not UTF-8", bad_utf8, false, {}},
      {"packet version 0", Serialize(version0), false, {}},
      {"packet version 2", Serialize(version2), false, {}},
      {"a hello instead of an answer", Serialize(hello), false, {}},
      {"no body", Bytes{0x08, 0x01}, false, {}},
      {"empty message", {}, false, {}},
      {"more than 65536 bytes", oversized, false, {}},
  };
  ASSERT_GT(oversized.size(), 65536u);
  for (const Case& c : cases) {
    // The sentinel values 9/"kept" mean a failed decode must not touch the struct. A successful
    // one must overwrite every field, setting mode and version to 0 when no negotiation came.
    SessionHelloAck ack{9, "kept", 9, 9};
    EXPECT_EQ(DecodeSessionHelloAck({c.message.data(), c.message.size()}, ack), c.ok) << c.name;
    // On failure the expected values are the sentinels themselves, and each case's expected column
    // is ignored.
    const SessionHelloAck& want = c.ok ? c.expected : SessionHelloAck{9, "kept", 9, 9};
    EXPECT_EQ(ack.status, want.status) << c.name;
    EXPECT_EQ(ack.message, want.message) << c.name;
    EXPECT_EQ(ack.mode, want.mode) << c.name;
    EXPECT_EQ(ack.version, want.version) << c.name;
  }
}

}  // namespace
