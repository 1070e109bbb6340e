// Wire facts of the protocol messages that peers rely on: tags, zigzag, presence,
// open enums, unknown fields, packed arrays and UTF-8 rules.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/records/PacketFraming.h"
#include "common/records/ProtobufLog.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace zorvan::protocol {
namespace {

namespace pb = zorvanesse::protocol::v1;

// Renders each byte as two uppercase hex digits separated by spaces, so a failed comparison prints
// readable dumps; "\x82\x11" becomes "82 11". Iterating as unsigned char keeps bytes above 0x7F
// from sign-extending.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Lets tests spell wire bytes as ints; values above 127 narrow to char with their low 8 bits kept.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(RecordMessagesTest, ExactWireBytes) {
  pb::Record monitor;
  monitor.mutable_create_monitor();
  pb::Record status;
  status.mutable_session_status();
  pb::Record rail;
  // Rail control sits in the payload oneof, so setting it to an empty string still marks it
  // present.
  rail.set_rail_control("");
  pb::EncoderControlEvent encoder;
  encoder.add_value_20(1);
  encoder.add_value_20(300);
  pb::RelativePointerSync wheel;
  wheel.set_wheel_y(-1);
  pb::AbsolutePointerInput origin;
  origin.set_x(0);
  origin.set_y(0);
  origin.set_timestamp_us(5);
  pb::MonitorConfiguration left;
  left.set_desktop_x(-2);
  left.set_desktop_y(2);
  pb::Packet version_zero;
  pb::Fragment empty_data;
  empty_data.set_message_id(1);
  pb::InputMetricsEvent negative_enum;
  negative_enum.set_input_type(static_cast<pb::MessageType>(-1));

  const struct {
    const char* name;
    std::string serialized;
    std::string expected;
  } cases[] = {
      {"payload 272", monitor.SerializeAsString(), Bytes({0x82, 0x11, 0x00})},
      {"payload 1296", status.SerializeAsString(), Bytes({0x82, 0x51, 0x00})},
      {"empty rail control is still written", rail.SerializeAsString(), Bytes({0x82, 0x71, 0x00})},
      {"packed field 20", encoder.SerializeAsString(), Bytes({0xA2, 0x01, 0x03, 0x01, 0xAC, 0x02})},
      {"zigzag -1", wheel.SerializeAsString(), Bytes({0x28, 0x01})},
      {"zeros vanish", origin.SerializeAsString(), Bytes({0x40, 0x05})},
      {"zigzag -2 and 2", left.SerializeAsString(), Bytes({0x28, 0x03, 0x30, 0x04})},
      {"empty packet", version_zero.SerializeAsString(), ""},
      {"empty fragment data", empty_data.SerializeAsString(), Bytes({0x08, 0x01})},
      {"negative enum takes ten bytes", negative_enum.SerializeAsString(),
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.serialized), Hex(c.expected));
  }

  pb::Record parsed_rail;
  ASSERT_TRUE(parsed_rail.ParseFromString(Bytes({0x82, 0x71, 0x00})));
  EXPECT_EQ(parsed_rail.payload_case(), pb::Record::kRailControl);
  EXPECT_TRUE(parsed_rail.rail_control().empty());
}

TEST(RecordMessagesTest, ParsingKeepsWhatItDoesNotUnderstand) {
  // Open enums: EncoderControlReason 12 and SessionStatusKind 9 survive.
  pb::Record record;
  ASSERT_TRUE(record.ParseFromString(Bytes({0xA2, 0x31, 0x02, 0x20, 0x0C})));  // 788: reason 12
  EXPECT_EQ(record.encoder_control().reason(), 12);
  EXPECT_EQ(Hex(record.SerializeAsString()), "A2 31 02 20 0C");
  // Open enums keep an unrecognised number in the field itself, so re-serializing reproduces the
  // input byte for byte.
  ASSERT_TRUE(record.ParseFromString(Bytes({0x82, 0x51, 0x02, 0x08, 0x09})));  // 1296: kind 9
  EXPECT_EQ(record.session_status().kind(), 9);
  EXPECT_EQ(Hex(record.SerializeAsString()), "82 51 02 08 09");

  // Field 531 is unknown: no payload, written back after the known fields.
  const std::string with_531 = Bytes({0x9A, 0x21, 0x01, 0x07, 0x08, 0x05});
  // 0x9A 0x21 is 4250, field 531 wire type 2; ParseFromString clears the record first, so the
  // earlier session status does not linger.
  ASSERT_TRUE(record.ParseFromString(with_531));
  EXPECT_EQ(record.payload_case(), pb::Record::PAYLOAD_NOT_SET);
  EXPECT_EQ(record.sequence(), 5u);
  EXPECT_EQ(Hex(record.SerializeAsString()), "08 05 9A 21 01 07");

  // Field 20 unpacked on input, packed on output.
  pb::EncoderControlEvent encoder;
  // 0xA0 0x01 is field 20 with wire type 0, one element per tag, and the parser accepts it
  // alongside the packed form.
  ASSERT_TRUE(encoder.ParseFromString(Bytes({0xA0, 0x01, 0x01, 0xA0, 0x01, 0x02})));
  ASSERT_EQ(encoder.value_20_size(), 2);
  EXPECT_EQ(Hex(encoder.SerializeAsString()), "A2 01 02 01 02");

  // Two payload members: the last one wins.
  ASSERT_TRUE(record.ParseFromString(Bytes({0x82, 0x11, 0x00, 0x82, 0x51, 0x00})));
  EXPECT_EQ(record.payload_case(), pb::Record::kSessionStatus);
}

// Shared between CaptureSink and the test body; the mutex guards every access to g_lines.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void CaptureSink(log::Level level, const char* category, std::string_view message) {
  // Keeping only warnings and above in the network category stops unrelated log lines from
  // changing the counts the test checks.
  if (level < log::Level::Warning || std::string_view(category) != log::kNet) return;
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(message);
}

TEST(RecordMessagesTest, StringFieldsMustBeUtf8) {
  const std::string invalid = "ab\xC3\x28";  // a broken two-byte sequence
  // Builds a version-1 packet with exactly one SessionHello string set to the bad bytes, so each
  // case expects a single log line naming that field.
  auto hello_with = [&](int field) {
    pb::Packet packet;
    packet.set_version(1);
    auto* hello = packet.mutable_session_hello();
    switch (field) {
      case 1:
        hello->set_username(invalid);
        break;
      case 2:
        hello->set_password(invalid);
        break;
      case 3:
        hello->set_ticket(invalid);
        break;
      case 4:
        hello->set_client_name(invalid);
        break;
    }
    return packet;
  };
  pb::Packet ack;
  ack.set_version(1);
  ack.mutable_session_hello_ack()->set_message(invalid);
  pb::Packet fragment;
  fragment.set_version(1);
  fragment.mutable_fragment()->set_data(invalid);
  pb::ClipboardRecord clipboard;
  clipboard.set_data(invalid);

  // The sink is installed before RouteProtobufLogging so the UTF-8 complaints expected below are
  // captured from the first case on.
  log::SetSink(&CaptureSink);
  RouteProtobufLogging();
  const struct {
    const char* field;
    pb::Packet packet;
  } strings[] = {
      {"zorvanesse.protocol.v1.SessionHello.username", hello_with(1)},
      {"zorvanesse.protocol.v1.SessionHello.password", hello_with(2)},
      {"zorvanesse.protocol.v1.SessionHello.ticket", hello_with(3)},
      {"zorvanesse.protocol.v1.SessionHello.client_name", hello_with(4)},
      {"zorvanesse.protocol.v1.SessionHelloAck.message", ack},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.field);
    {
      std::lock_guard lock(g_lines_mutex);
      // Cleared for each case so the counts below refer to this packet alone.
      g_lines.clear();
    }
    // Serializing writes the bytes anyway and says so in the network log.
    const std::string wire = c.packet.SerializeAsString();
    EXPECT_NE(wire.find(invalid), std::string::npos);
    {
      std::lock_guard lock(g_lines_mutex);
      ASSERT_EQ(g_lines.size(), 1u);
      EXPECT_NE(g_lines[0].find(c.field), std::string::npos) << g_lines[0];
    }
    // The codec refuses the whole packet before the parser sees it: a peer's bytes never
    // make it write to the log.
    pb::Packet parsed;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wire.data()),
                                              wire.size());
    EXPECT_FALSE(ParseWirePacket(bytes, parsed));
    PacketDecoder decoder;
    std::vector<std::uint8_t> records;
    EXPECT_EQ(decoder.Decode(bytes, records, true), PacketDecoder::kInvalid);
    {
      std::lock_guard lock(g_lines_mutex);
      // Still one line: neither ParseWirePacket nor the decoder added a log entry when rejecting
      // the peer bytes.
      EXPECT_EQ(g_lines.size(), 1u);
    }
    // The parser alone refuses it too, with a line.
    EXPECT_FALSE(parsed.ParseFromString(wire));
  }
  // Removing the sink keeps later tests from writing into g_lines.
  log::SetSink(nullptr);

  // Bytes fields carry anything.
  pb::Packet parsed;
  // The same invalid bytes in a bytes field round-trip unchanged, since no UTF-8 check applies
  // there.
  EXPECT_TRUE(parsed.ParseFromString(fragment.SerializeAsString()));
  EXPECT_EQ(parsed.fragment().data(), invalid);
  pb::ClipboardRecord parsed_clipboard;
  EXPECT_TRUE(parsed_clipboard.ParseFromString(clipboard.SerializeAsString()));
  EXPECT_EQ(parsed_clipboard.data(), invalid);
}

}  // namespace
}  // namespace zorvan::protocol
