// The UTF-8 scan that runs before the parser: its rule is the parser's, it accepts every
// message the parser accepts, and a message it passes never makes the parser write a line.
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "common/records/WireStrings.h"
#include "support/ProtobufWire.h"
#include "zorvanesse_protocol_v1.pb.h"
#include "zorvanesse_rtc_v1.pb.h"

namespace zorvan::protocol {
namespace {

namespace pb = zorvanesse::protocol::v1;

// Global because SetLogHandler takes a plain function pointer, so the count cannot live inside a
// ProtobufLines object.
std::atomic<int> g_protobufLines{0};
void CountLine(google::protobuf::LogLevel, const char*, int, const std::string&) {
  ++g_protobufLines;
}

// Counts what the protobuf library logs while it is alive.
struct ProtobufLines {
  // The handler installed before, returned by SetLogHandler and put back by the destructor, so
  // each scope leaves the library's logging as it found it.
  google::protobuf::LogHandler* previous;
  // Resets the shared counter on construction, so count() reports only lines logged since this
  // object was made; two alive at once would share and reset the same counter.
  ProtobufLines() : previous(google::protobuf::SetLogHandler(&CountLine)) { g_protobufLines = 0; }
  ~ProtobufLines() { google::protobuf::SetLogHandler(previous); }
  int count() const { return g_protobufLines; }
};

using Wire = ::zorvan::test::ProtobufWire;

// `depth` groups nested in each other, the innermost holding `inner`.
std::string Groups(int depth, const std::string& inner = Wire().Tag(1, 0).Varint(5).bytes) {
  // Start tags (wire type 3) are appended and end tags (wire type 4) prepended, so they nest in
  // matching order: depth 2 gives start 100, start 101, inner, end 101, end 100.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += Wire().Tag(100 + i, 3).bytes;
    close = Wire().Tag(100 + i, 4).bytes + close;
  }
  return open + inner + close;
}

// Views the string's bytes as unsigned without copying; the string must outlive the span.
std::span<const std::uint8_t> Span(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Tables for StringsOnWireAreUtf8: a null entry marks a field whose text is checked, a pointer
// names the table of a submessage to descend into. Packet field 4 holds the hello with strings 1
// to 4, field 5 the ack with string 2, and Description lists its field 2.
constexpr StringField kHelloFields[] = {{1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}};
constexpr StringFields kHelloStrings{kHelloFields};
constexpr StringField kAckFields[] = {{2, nullptr}};
constexpr StringFields kAckStrings{kAckFields};
constexpr StringField kPacketFields[] = {{4, &kHelloStrings}, {5, &kAckStrings}};
constexpr StringFields kPacketStrings{kPacketFields};
constexpr StringField kDescriptionFields[] = {{2, nullptr}};
constexpr StringFields kDescriptionStrings{kDescriptionFields};

// IsUtf8 is compared with the protobuf library's own check on every 1- and 2-byte string, on
// 3-byte strings, then on random strings of 4 to 9 bytes.
TEST(WireStringsTest, Utf8RuleIsTheParsers) {
  auto same = [](const std::string& text) {
    return IsUtf8(text) ==
           google::protobuf::internal::IsStructurallyValidUTF8(text.data(), int(text.size()));
  };
  std::string text(1, '\0');
  for (int a = 0; a < 256; ++a) {
    text[0] = char(a);
    ASSERT_TRUE(same(text)) << a;
  }
  text.assign(2, '\0');
  for (int a = 0; a < 65536; ++a) {
    text[0] = char(a >> 8);
    text[1] = char(a);
    ASSERT_TRUE(same(text)) << a;
  }
  text.assign(3, '\0');
  // Only first bytes 0xC0 and above, which keeps the loop to 0x400000 cases instead of 0x1000000.
  for (int a = 0xC0 << 16; a < (1 << 24); ++a) {
    text[0] = char(a >> 16);
    text[1] = char(a >> 8);
    text[2] = char(a);
    ASSERT_TRUE(same(text)) << a;
  }
  // The fixed seed makes the random part repeatable; lengths are 4 + 0..5.
  std::mt19937 random(17);
  const std::string alphabet = "a\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF";
  for (int i = 0; i < 200000; ++i) {
    text.resize(4 + random() % 6);
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_TRUE(same(text)) << i;
  }
}

TEST(WireStringsTest, AgreesWithTheParserOnGroupsDepthAndUnknownFields) {
  const std::string valid = Wire().Field(1, "alice").Field(4, "Zorvanesse Desktop").bytes;
  auto packet = [](const std::string& hello) { return Wire().Tag(1, 0).Varint(1).Field(4, hello).bytes; };
  struct Case {
    const char* name;
    std::string packet;
    bool accepted;
  };
  // Expected verdicts are the parser's: a string field number sent as a varint and bad text inside
  // a group, an unknown field, are both accepted, the second hello is checked like the first, and
  // the 99/100 pair fixes the scan's nesting cutoff at exactly the parser's.
  const Case cases[] = {
      {"valid hello", packet(valid), true},
      {"username not UTF-8", packet(Wire().Field(1, "ab\xC3").bytes), false},
      {"ack message not UTF-8", Wire().Field(5, Wire().Field(2, "\xED\xA0\x80").bytes).bytes,
       false},
      {"second hello not UTF-8", packet(valid) + Wire().Field(4, Wire().Field(3, "\xFF").bytes).bytes,
       false},
      {"string number as varint", packet(Wire().Tag(1, 0).Varint(7).bytes), true},
      {"group in the hello", packet(valid + Groups(1)), true},
      {"not UTF-8 inside a group", packet(valid + Groups(2, Wire().Field(1, "\xC3").bytes)), true},
      {"98 groups below the hello", packet(valid + Groups(98)), true},
      {"99 groups below the hello", packet(valid + Groups(99)), true},
      {"100 groups below the hello", packet(valid + Groups(100)), false},
      {"stray end of group", packet(valid + Wire().Tag(7, 4).bytes), false},
      {"group closed by another number", packet(Wire().Tag(7, 3).Tag(8, 4).bytes), false},
      {"group never closed", packet(Wire().Tag(7, 3).Tag(1, 0).Varint(1).bytes), false},
      {"field number 0", packet(Wire().Tag(0, 0).Varint(1).bytes), false},
      {"truncated string", Wire().Tag(4, 2).Varint(4).Tag(1, 2).Varint(9).Raw("ab").bytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter per case, so the count covers only this case's scan and parse.
    ProtobufLines lines;
    const bool scanned = StringsOnWireAreUtf8(Span(c.packet), kPacketStrings);
    EXPECT_EQ(scanned, c.accepted);
    pb::Packet parsed;
    EXPECT_EQ(parsed.ParseFromString(c.packet), c.accepted);
    // Only a passed scan demands a silent parse; refused inputs may make the parser log.
    if (scanned) EXPECT_EQ(lines.count(), 0);
  }

  // The signaling message: its SDP is a string, and groups at any level up to the parser's
  // limit are unknown fields.
  for (int depth : {1, 99, 100, 101}) {
    SCOPED_TRACE(depth);
    // The SDP string is followed by groups at and beyond the depth the parser accepts, and the
    // scan must give the parser's verdict at each.
    const std::string description = Wire().Field(2, "v=0\r\n").bytes + Groups(depth);
    zorvanesse::rtc::v1::Description parsed;
    EXPECT_EQ(StringsOnWireAreUtf8(Span(description), kDescriptionStrings),
              parsed.ParseFromString(description));
  }
}

// Random damage to valid messages: the scan never refuses what the parser accepts, and the
// parser never writes a line for what the scan passed.
TEST(WireStringsTest, ScanNeverRefusesWhatTheParserAcceptsNorPassesWhatItLogs) {
  pb::Packet hello;
  hello.set_version(1);
  // Every checked string holds multi-byte UTF-8, so edits that split a character produce invalid
  // text for the scan to find.
  hello.mutable_session_hello()->set_username("\xC3\xA9lise");
  hello.mutable_session_hello()->set_ticket("t\xE2\x82\xAC");
  hello.mutable_session_hello()->mutable_negotiation()->set_version(1);
  pb::Packet ack;
  ack.set_version(1);
  ack.mutable_session_hello_ack()->set_message("Logon \xF0\x9F\x94\x92 failed");
  const std::string seeds[] = {hello.SerializeAsString(), ack.SerializeAsString(),
                               hello.SerializeAsString() + Groups(3)};
  std::mt19937 random(5);
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string bytes = seeds[i % 3];
    // Each iteration makes 1 to 3 edits: overwrite, insert or erase one byte at a random position.
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      const size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = char(random());
          break;
        case 1:
          bytes.insert(at, 1, char(random()));
          break;
        default:
          bytes.erase(at, 1);
          break;
      }
      // An erase can empty the string, and random() % bytes.size() on the next edit would then
      // divide by zero, so it is refilled with one byte.
      if (bytes.empty()) bytes = "x";
    }
    ProtobufLines lines;
    const bool scanned = StringsOnWireAreUtf8(Span(bytes), kPacketStrings);
    pb::Packet parsed;
    const bool parses = parsed.ParseFromString(bytes);
    // The two checks are one-sided: a parse requires a pass, and a pass requires a silent parse; a
    // pass whose parse fails is allowed.
    if (parses) EXPECT_TRUE(scanned) << i;
    if (scanned) EXPECT_EQ(lines.count(), 0) << i;
    accepted += parses;
  }
  EXPECT_GT(accepted, 1000);  // the damage leaves enough messages for the first rule to bite
}

}  // namespace
}  // namespace zorvan::protocol
