// Messages of the signaling channel and the answering side's plan for a received offer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "common/session/SessionMediaSignaling.h"

namespace zorvan {
namespace {

// Tests the signaling message codec and the offer-side planning helpers.
// SerializeSignalingDescription writes an offer flag and an SDP string in protobuf wire form, and
// ParseSignalingDescription reads them back. The parser refuses messages over 65536 bytes,
// malformed input and SDP that is not UTF-8. The counter and CountProtobufLine, installed as
// protobuf's log handler, show that refused input produces no protobuf log lines.
// PlanVideoOfferChanges and ActiveVideoMids are checked against track records and a 65-section
// offer.
int g_protobufLines = 0;
void CountProtobufLine(google::protobuf::LogLevel, const char*, int, const std::string&) {
  ++g_protobufLines;
}

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

std::vector<std::byte> Bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::vector<std::byte> Concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SessionMediaSignalingTest, SerializesTheKnownFieldsWithoutPresence) {
  // Field 1 (tag 0x08) holds the offer flag as a varint, and field 2 (tag 0x12) holds the SDP
  // after its length. A false flag or an empty SDP is not written, so an answer with no SDP is
  // zero bytes.
  EXPECT_EQ(SerializeSignalingDescription(true, "v=0"),
            Bytes({0x08, 0x01, 0x12, 0x03, 'v', '=', '0'}));
  EXPECT_EQ(SerializeSignalingDescription(false, "v=0"), Bytes({0x12, 0x03, 'v', '=', '0'}));
  EXPECT_TRUE(SerializeSignalingDescription(false, "").empty());

  // 300 as a varint is 0xAC 0x02: the low seven bits 0x2C with the continuation bit set, then 300
  // >> 7 = 2.
  const std::string sdp(300, 's');  // a two-byte length
  const auto message = SerializeSignalingDescription(true, sdp);
  // Two bytes for the flag field, one tag byte and two length bytes for the SDP, then the SDP
  // itself.
  ASSERT_EQ(message.size(), 2 + 3 + sdp.size());
  EXPECT_EQ(message[3], std::byte{0xAC});
  EXPECT_EQ(message[4], std::byte{0x02});
  const auto parsed = ParseSignalingDescription(message);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->offer);
  EXPECT_EQ(parsed->sdp, sdp);
}

// A message of exactly `size` bytes: an answer whose SDP fills it.
std::vector<std::byte> AnswerOfSize(size_t size) {
  // Lengths from 16384 to 2097151 take three varint bytes. 65536 - 4 = 65532 and 65537 - 4 = 65533
  // both do, so the message size comes out exact.
  const size_t header = 1 + 3;  // tag and a three-byte length for these sizes
  std::string sdp(size - header, 'x');
  auto message = SerializeSignalingDescription(false, sdp);
  EXPECT_EQ(message.size(), size);
  return message;
}

TEST(SessionMediaSignalingTest, ParsingRefusesWhatIsNotOneUsableDescription) {
  struct Case {
    const char* what;
    std::vector<std::byte> message;
    bool parsed;
  };
  // A message needs an SDP, valid wire form, UTF-8 text and at most 65536 bytes. Unknown fields (3
  // and 5 here) are skipped, and for a repeated field the last value wins.
  const Case cases[] = {
      {"exactly 65536 bytes", AnswerOfSize(65536), true},
      {"65537 bytes", AnswerOfSize(65537), false},
      {"empty message", {}, false},
      {"offer without SDP", Bytes({0x08, 0x01}), false},
      {"not protobuf", Bytes({0xFF, 0xFF, 0xFF}), false},
      {"truncated SDP", Bytes({0x12, 0x05, 'v', '='}), false},
      {"SDP not UTF-8", Bytes({0x12, 0x02, 0xC3, 0x28}), false},
      {"wrong wire type for sdp", Bytes({0x10, 0x01}), false},
      {"unknown fields are carried",
       Concat(Bytes({0x18, 0x07, 0x12, 0x01, 'v'}), Bytes({0x2A, 0x00})), true},
      {"a repeated field: the last wins", Bytes({0x12, 0x01, 'a', 0x08, 0x01, 0x12, 0x01, 'b'}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseSignalingDescription(c.message).has_value(), c.parsed);
  }
  // A peer's SDP that is not UTF-8 is refused before the parser, which would log it; unknown
  // groups are carried as the parser carries them.
  g_protobufLines = 0;
  // The handler is swapped in only around these calls and restored before the count is checked.
  auto* previous = google::protobuf::SetLogHandler(&CountProtobufLine);
  EXPECT_FALSE(ParseSignalingDescription(Bytes({0x08, 0x01, 0x12, 0x02, 0xC3, 0x28})));
  EXPECT_FALSE(ParseSignalingDescription(Bytes({0x12, 0x03, 0xED, 0xA0, 0x80})));
  // An unknown group (start 0x1B, end 0x1C for field 3) is skipped even with a non-UTF-8 byte
  // inside.
  EXPECT_TRUE(ParseSignalingDescription(Bytes({0x12, 0x01, 'v', 0x1B, 0x12, 0x01, 0xFF, 0x1C})));
  google::protobuf::SetLogHandler(previous);
  EXPECT_EQ(g_protobufLines, 0);
  const auto last =
      ParseSignalingDescription(Bytes({0x12, 0x01, 'a', 0x08, 0x01, 0x12, 0x01, 'b'}));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->offer);
  EXPECT_EQ(last->sdp, "b");
}

TEST(SessionMediaSignalingTest, OfferChangesRetireVanishedSectionsAndAddNewOnes) {
  // The fourth and fifth fields mark a record bound to a track and the mid of that track.
  const std::vector<TrackRecordView> records{
      {"display/0", false, 1, true, "display/0"},
      {"display/1", false, 2, true, "display/1"},
      {"pending", false, 3, false, ""},  // no track: stays
      {"display/3", false, 4, true, "display/3"},
  };
  struct Case {
    const char* what;
    std::vector<std::string> active;
    std::vector<std::string> retire;
    std::vector<std::string> add;
  };
  // Bound records whose mid has left the active list are retired, and active mids that no record
  // is bound to are added. pending has no track, so it is never retired; when its name is active
  // it is added like any new mid.
  const Case cases[] = {
      {"unchanged", {"display/0", "display/1", "display/3"}, {}, {}},
      {"one goes, one comes",
       {"display/0", "display/4", "display/3"},
       {"display/1"},
       {"display/4"}},
      {"all gone", {}, {"display/0", "display/1", "display/3"}, {}},
      {"a name without a track is not a section",
       {"pending"},
       {"display/0", "display/1", "display/3"},
       {"pending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VideoOfferChanges changes = PlanVideoOfferChanges(records, c.active);
    EXPECT_EQ(changes.retire, c.retire);
    EXPECT_EQ(changes.add, c.add);
  }
}

TEST(SessionMediaSignalingTest, SixtyFiveActiveSectionsAreCountedInOrder) {
  std::string sdp = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < 65; ++i) {
    sdp += "m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=mid:display/" + std::to_string(i) +
           "\r\na=sendonly\r\na=rtpmap:120 zorvan-media/90000\r\n";
  }
  // ActiveVideoMids does not stop at kMaxVideoTracks; it returns all 65 mids in offer order.
  const auto mids = ActiveVideoMids(rtc::Description(sdp, rtc::Description::Type::Offer));
  ASSERT_EQ(mids.size(), kMaxVideoTracks + 1);
  EXPECT_EQ(mids.front(), "display/0");
  EXPECT_EQ(mids.back(), "display/64");
}

}  // namespace
}  // namespace zorvan
