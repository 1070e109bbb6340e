/*
 * Tests the rail control codec. EncodeControl turns a Control into a record: a 24-byte header
 * followed by a protobuf payload. DecodeControl checks the header, validates the payload and fills
 * a Control only on success. ValidateControl checks a parsed pb::Control, ValidateControlBytes
 * checks serialized bytes, and PrecheckControlBytes scans raw wire bytes before any parse. The
 * helpers build valid samples, wrap any payload in a record whose header can be spoiled, and write
 * hand-made wire bytes. The mutation tables break one field of a valid sample and require the
 * message path and the bytes path to agree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/rail/RailSamples.h"
#include "common/records/RecordLayouts.h"
#include "support/Allocations.h"
#include "support/ProtobufWire.h"
#include "zorvanesse_protocol_rail_v1.pb.h"

namespace zorvan::protocol::rail {
namespace {

namespace pb = ::zorvanesse::protocol::rail::v1;
using samples::SampleControl;

// Copies the string's bytes into a byte vector for the codec functions.
std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> Serialize(const pb::Control& message) {
  return Bytes(message.SerializeAsString());
}

// A record around an arbitrary payload, with header fields that tests may spoil.
std::vector<std::uint8_t> Record(const std::vector<std::uint8_t>& payload,
                                 const std::function<void(RecordHeader&)>& spoil = {}) {
  // The header is built for the true payload size before `spoil` runs, so a spoiled trailing_size
  // or type really disagrees with the bytes that follow. Sequence 5 has no meaning: decoding
  // ignores it.
  RecordHeader header =
      MakeRecordHeader(MESSAGE_TYPE_RAIL_CONTROL, 5, static_cast<std::uint32_t>(payload.size()));
  if (spoil) spoil(header);
  // The stored header fills the first kRecordHeaderSize bytes and the payload is appended after
  // it.
  std::vector<std::uint8_t> record(kRecordHeaderSize);
  StoreRecord(header, record.data());
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

// A valid launch payload of exactly `size` bytes, padded with an unknown field 21.
std::vector<std::uint8_t> PaddedPayload(std::size_t size);

// The protobuf form of a sample, for tests that break one field of an otherwise valid message.
pb::Control SampleMessage(ControlKind kind) {
  std::vector<std::uint8_t> record;
  // Goes through the real encoder, so every test starts from bytes the codec itself accepts.
  // EXPECT is used instead of ASSERT because this helper returns a value.
  EXPECT_TRUE(EncodeControl(SampleControl(kind), 1, record));
  pb::Control message;
  // Skips the header and parses only the protobuf payload.
  EXPECT_TRUE(message.ParseFromArray(record.data() + kRecordHeaderSize,
                                     static_cast<int>(record.size() - kRecordHeaderSize)));
  return message;
}

pb::WindowState ValidStateMessage(std::uint64_t id, std::uint64_t owner = 0) {
  pb::WindowState state;
  // Fills every state group. In the snapshot tests an owner of 0 is accepted as having no owner.
  WindowStateToProto(samples::SampleWindow(id, 0, owner), &state, WindowStateMask::All);
  return state;
}

TEST(RailControlCodec, EveryKindRoundTrips) {
  for (ControlKind kind : samples::kAllKinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Control sent = SampleControl(kind);
    std::vector<std::uint8_t> record;
    // Uses a sequence with bits set in every byte, so a truncated or byte-swapped copy would fail
    // the check below.
    ASSERT_TRUE(EncodeControl(sent, 0xABCDEF0123456789ULL, record));

    RecordHeader header{};
    ASSERT_TRUE(ReadRecordHeader(record, header));
    EXPECT_EQ(header.type, MESSAGE_TYPE_RAIL_CONTROL);
    // A control record always has a 24-byte fixed part and flags 2. trailing_size counts only the
    // payload.
    EXPECT_EQ(header.fixed_size, 24);
    EXPECT_EQ(header.flags, 2);
    EXPECT_EQ(header.trailing_size, record.size() - 24);
    EXPECT_EQ(header.sequence, 0xABCDEF0123456789ULL);

    Control received;
    ASSERT_TRUE(DecodeControl(record, received));
    EXPECT_EQ(received, sent);
  }
}

// Fields the wire does not carry decode as zero, so the expected value is the sent one with those
// fields cleared.
TEST(RailControlCodec, RoundTripNormalisesWhatTheWireCannotCarry) {
  Control sent = SampleControl(ControlKind::WindowsDelta);
  sent.changes[0].state.outer_bounds = {1, 2, 10, 0};  // absent: not written
  sent.changes[0].state.maximized = {0, 0, 0, 700};    // limits absent
  // A created change carries every group, so a mask of 0 comes back as All.
  sent.changes[0].changed_mask = 0;                    // created always carries all groups
  sent.changes[1].state.dpi = 96;                      // outside the update's mask
  sent.changes[1].state.bounds = {5, 5, 50, 50};
  // A destroyed change carries only the window id (11), so its title and mask are lost.
  sent.changes[2].state.title = "ignored";  // destroyed carries only the id
  sent.changes[2].changed_mask = WindowStateMask::Title;

  std::vector<std::uint8_t> record;
  ASSERT_TRUE(EncodeControl(sent, 1, record));
  Control received;
  ASSERT_TRUE(DecodeControl(record, received));

  Control expected = sent;
  expected.changes[0].state.outer_bounds = {};
  expected.changes[0].state.maximized = {};
  // The maximized rectangle and the track limits are dropped together here, so all of them come
  // back as zero.
  expected.changes[0].state.min_track_width = expected.changes[0].state.min_track_height = 0;
  expected.changes[0].state.max_track_width = expected.changes[0].state.max_track_height = 0;
  expected.changes[0].changed_mask = WindowStateMask::All;
  expected.changes[1].state.dpi = 0;
  expected.changes[1].state.bounds = {};
  expected.changes[2].state = WindowState{};
  expected.changes[2].state.id = 11;
  expected.changes[2].changed_mask = 0;
  EXPECT_EQ(received, expected);
}

TEST(RailControlCodec, CatalogRequestCarriesSessionIdOnlyWhenKnown) {
  Control request;
  request.kind = ControlKind::CatalogRequest;
  request.request_id = 0x05;
  std::vector<std::uint8_t> record;
  ASSERT_TRUE(EncodeControl(request, 1, record));
  // request_id 5, then field 10 as an empty message.
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 24, record.end()),
            (std::vector<std::uint8_t>{0x08, 0x05, 0x52, 0x00}));
  Control decoded;
  // Set beforehand to prove that decoding an absent id clears the array instead of leaving old
  // bytes.
  decoded.session_id[0] = 0xFF;
  ASSERT_TRUE(DecodeControl(record, decoded));
  EXPECT_EQ(decoded.session_id, (std::array<std::uint8_t, 16>{}));

  request.session_id = samples::kSessionId;
  ASSERT_TRUE(EncodeControl(request, 1, record));
  ASSERT_TRUE(DecodeControl(record, decoded));
  EXPECT_EQ(decoded.session_id, samples::kSessionId);
}

// Session id length and content depend on the kind. A catalog request may omit it or send 16
// bytes, zero or not. A sign-out needs 16 bytes, zero allowed. A launch needs 16 bytes that are
// not all zero. Window requests and snapshots refuse any id, and 17 bytes is refused.
TEST(RailControlCodec, SessionIdRules) {
  const std::string zero(16, '\0');
  const std::string some = std::string(15, '\0') + '\x01';
  struct Case {
    ControlKind kind;
    std::string session_id;
    bool valid;
  };
  const Case cases[] = {
      {ControlKind::CatalogRequest, "", true},
      {ControlKind::CatalogRequest, zero, true},
      {ControlKind::CatalogRequest, some, true},
      {ControlKind::CatalogRequest, std::string(8, '\x01'), false},
      {ControlKind::SignOut, zero, true},
      {ControlKind::SignOut, some, true},
      {ControlKind::SignOut, "", false},
      {ControlKind::Launch, zero, false},
      {ControlKind::Launch, "", false},
      {ControlKind::Launch, some, true},
      {ControlKind::WindowsRequest, zero, false},
      {ControlKind::WindowsSnapshot, zero, false},
      {ControlKind::WindowPixels, std::string(17, '\x01'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.kind) << " id bytes " << c.session_id.size());
    pb::Control message = SampleMessage(c.kind);
    message.set_session_id(c.session_id);
    EXPECT_EQ(ValidateControl(message), c.valid);
    Control decoded;
    // Decoding the same payload inside a record must give the same verdict as validating the
    // message.
    EXPECT_EQ(DecodeControl(Record(Serialize(message)), decoded), c.valid);
  }
  // The encoder refuses what the decoder refuses.
  Control launch = SampleControl(ControlKind::Launch);
  launch.session_id = {};
  // Pre-filled so the test can see that a refused encode clears the output.
  std::vector<std::uint8_t> record{1, 2, 3};
  EXPECT_FALSE(EncodeControl(launch, 1, record));
  EXPECT_TRUE(record.empty());
}

// Snapshot and delta validation allocates, so an allocation failure must turn into a false result.
TEST(RailControlValidation, RunningOutOfMemoryIsARefusalNotAnException) {
  // Snapshots and deltas are checked with the help of a list of their window ids.
  for (ControlKind kind : {ControlKind::WindowsSnapshot, ControlKind::WindowsDelta}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const pb::Control message = SampleMessage(kind);
    bool valid = true;
    bool threw = false;
    // Makes allocations on this thread fail until it is switched off again below.
    zorvan::test::SetAllocationsFailOnThisThread(true);
    try {
      valid = ValidateControl(message);
    } catch (...) {
      threw = true;
    }
    zorvan::test::SetAllocationsFailOnThisThread(false);
    EXPECT_FALSE(threw);
    EXPECT_FALSE(valid);
    // With allocations working again the same message passes, so the earlier false came from the
    // memory failure alone.
    EXPECT_TRUE(ValidateControl(message));
  }
}

TEST(RailControlCodec, ZeroRequestIdIsRefusedBothWays) {
  Control control = SampleControl(ControlKind::WindowsRequest);
  // A request id of 0 is refused by the encoder and, below, by the decoder.
  control.request_id = 0;
  std::vector<std::uint8_t> record;
  EXPECT_FALSE(EncodeControl(control, 1, record));
  pb::Control message = SampleMessage(ControlKind::WindowsRequest);
  message.set_request_id(0);
  Control decoded;
  EXPECT_FALSE(DecodeControl(Record(Serialize(message)), decoded));
}

// Each record breaks one header or length rule. Decoding must fail and leave the output exactly as
// it was.
TEST(RailControlCodec, RecordEnvelopeRules) {
  const std::vector<std::uint8_t> payload = Serialize(SampleMessage(ControlKind::Launch));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
  };
  std::vector<std::uint8_t> longer = Record(payload);
  // One byte more than trailing_size announces.
  longer.push_back(0);
  std::vector<std::uint8_t> shorter = Record(payload);
  shorter.pop_back();
  std::vector<std::uint8_t> truncated = Record(payload);
  // 23 bytes, one short of the header.
  truncated.resize(23);
  const Case cases[] = {
      {"flags 3", Record(payload, [](RecordHeader& h) { h.flags = 3; })},
      {"flags 0", Record(payload, [](RecordHeader& h) { h.flags = 0; })},
      {"fixed size 32", Record(payload, [](RecordHeader& h) { h.fixed_size = 32; })},
      {"fixed size 20", Record(payload, [](RecordHeader& h) { h.fixed_size = 20; })},
      {"magic", Record(payload, [](RecordHeader& h) { h.magic = 0x52544E57; })},
      {"version", Record(payload, [](RecordHeader& h) { h.version = 2; })},
      {"type", Record(payload, [](RecordHeader& h) { h.type = MESSAGE_TYPE_CLIPBOARD_CHUNK; })},
      {"longer than header says", longer},
      {"shorter than header says", shorter},
      {"trailing size near 2^32",
       Record(payload, [](RecordHeader& h) { h.trailing_size = 0xFFFFFFFF; })},
      {"empty payload", Record({})},
      {"payload over the limit", Record(PaddedPayload(kMaxControlBytes + 1))},
      {"header truncated", truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pre-filled with a catalog so that any partial write would show up in the comparison.
    Control out = SampleControl(ControlKind::Catalog);
    EXPECT_FALSE(DecodeControl(c.record, out));
    EXPECT_EQ(out, SampleControl(ControlKind::Catalog));  // untouched
  }
  // The sequence number is ignored on decode; a payload of exactly the limit is accepted.
  Control out;
  EXPECT_TRUE(DecodeControl(Record(payload, [](RecordHeader& h) { h.sequence = 0; }), out));
  // The bound is inclusive: kMaxControlBytes passes, and one byte more fails above.
  EXPECT_TRUE(DecodeControl(Record(PaddedPayload(kMaxControlBytes)), out));
}

// Hand-made wire bytes for the scan tests.
using Wire = ::zorvan::test::ProtobufWire;

// Pads with an unknown field 21 until the payload is exactly `size` bytes. Field 21's tag takes 2
// bytes, so the first try of size - known - 2 filler bytes overshoots by the length varint's size.
// Each smaller filler then shrinks the total by one until it matches. It fails if no filler hits
// the size exactly.
std::vector<std::uint8_t> PaddedPayload(std::size_t size) {
  const std::string known = SampleMessage(ControlKind::Launch).SerializeAsString();
  for (std::size_t filler = size - known.size() - 2; filler > 0; --filler) {
    const std::string bytes = known + Wire().Field(21, std::string(filler, 'x')).bytes;
    if (bytes.size() == size) return Bytes(bytes);
  }
  ADD_FAILURE() << "cannot pad to " << size;
  return {};
}

// Concatenates `count` copies of Wire().Field(field, element), which is how the scan tests build
// repeated sub-messages.
std::string Repeated(std::uint32_t field, const std::string& element, int count) {
  Wire w;
  for (int i = 0; i < count; ++i) w.Field(field, element);
  return w.bytes;
}

// The pre-scan allows exactly one payload field, sent as length-delimited. It refuses groups at
// the levels it scans, zero or malformed tags, truncated fields and wire type 7. It also caps
// repeated counts: 256 catalog entries, 256 snapshot windows, 4 snapshot icons, 512 delta changes,
// 4 delta icons and 4 work areas.
TEST(RailControlPrecheck, ScanRules) {
  const std::string catalog = SampleMessage(ControlKind::Catalog).catalog().SerializeAsString();
  // An icon with id "i" and a 16384-byte image field.
  const std::string icon = Wire().Field(1, "i").Field(2, std::string(16384, 'a')).bytes;
  // Field 1 as a varint holding 7, standing in for the request id.
  const std::string request = Wire().Tag(1, 0).Varint(7).bytes;
  struct Case {
    const char* name;
    std::string payload;
    bool pass;
  };
  const Case cases[] = {
      {"one payload", request + Wire().Field(16, "").bytes, true},
      {"no payload", request, false},
      {"catalog twice", request + Wire().Field(11, catalog).Field(11, catalog).bytes, false},
      {"two different payloads", Wire().Field(10, "").Field(15, "").bytes, false},
      {"payload number as varint", Wire().Tag(16, 0).Varint(0).Tag(10, 2).Varint(0).bytes, false},
      {"unknown field 3 beside payload", Wire().Tag(3, 0).Varint(1).Field(10, "").bytes, true},
      {"unknown field 21 beside payload", Wire().Field(10, "").Field(21, "xyz").bytes, true},
      {"group at top level", Wire().Field(10, "").Tag(5, 3).Tag(5, 4).bytes, false},
      {"group inside catalog", Wire().Field(11, Wire().Tag(7, 3).Tag(7, 4).bytes).bytes, false},
      {"literal zero tag", Wire().Field(10, "").Raw(std::string("\x00\x01", 2)).bytes, false},
      {"malformed tag", Wire().Field(10, "").Raw("\xFF\xFF\xFF\xFF\xFF\xFF").bytes, false},
      {"truncated unknown field", Wire().Field(10, "").Tag(3, 2).Varint(10).Raw("abc").bytes,
       false},
      {"sub-message longer than the rest", Wire().Tag(11, 2).Varint(100).Raw("ab").bytes, false},
      {"wire type 7", Wire().Field(10, "").Tag(4, 7).bytes, false},
      {"256 catalog entries", Wire().Field(11, Repeated(2, "", 256)).bytes, true},
      {"257 catalog entries", Wire().Field(11, Repeated(2, "", 257)).bytes, false},
      {"256 windows and 4 icons",
       Wire().Field(17, Repeated(3, "", 256) + Repeated(4, icon, 4)).bytes, true},
      {"257 windows", Wire().Field(17, Repeated(3, "", 257)).bytes, false},
      {"5 snapshot icons", Wire().Field(17, Repeated(4, "", 5)).bytes, false},
      {"512 changes", Wire().Field(19, Repeated(4, "", 512)).bytes, true},
      {"513 changes", Wire().Field(19, Repeated(4, "", 513)).bytes, false},
      {"5 delta icons", Wire().Field(19, Repeated(5, "", 5)).bytes, false},
      {"4 work areas", Wire().Field(14, Repeated(2, "", 4)).bytes, true},
      {"5 work areas", Wire().Field(14, Repeated(2, "", 5)).bytes, false},
      {"delta icons counted by their own number", Wire().Field(19, Repeated(4, "", 5)).bytes,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrecheckControlBytes(Bytes(c.payload)), c.pass);
  }
  // Both an empty payload and one past kMaxControlBytes are refused before any field is read.
  EXPECT_FALSE(PrecheckControlBytes({}));
  EXPECT_FALSE(PrecheckControlBytes(std::vector<std::uint8_t>(kMaxControlBytes + 1, 0)));
}

// Below the levels the pre-check scans, an unknown group is an unknown field to the parser
// and to the UTF-8 scan alike, even one that holds bytes that are not UTF-8.
TEST(RailControlPrecheck, NestedUnknownGroupsAreAcceptedAsTheParserAcceptsThem) {
  pb::Control message = SampleMessage(ControlKind::WindowsSnapshot);
  ASSERT_GT(message.windows_snapshot().windows_size(), 0);
  pb::WindowState state;
  // A group (99) holding a lone 0xC3 byte and an empty nested group (98).
  const std::string group =
      Wire().Tag(99, 3).Field(3, "\xC3").Tag(98, 3).Tag(98, 4).Tag(99, 4).bytes;
  // Parsing keeps the group as an unknown field, and serializing writes it back. The find below
  // confirms it reaches the payload unchanged.
  ASSERT_TRUE(state.ParseFromString(message.windows_snapshot().windows(0).SerializeAsString() +
                                    group));
  *message.mutable_windows_snapshot()->mutable_windows(0) = state;
  const std::vector<std::uint8_t> payload = Serialize(message);
  ASSERT_NE(std::string(payload.begin(), payload.end()).find(group), std::string::npos);
  EXPECT_TRUE(PrecheckControlBytes(payload));
  EXPECT_TRUE(ValidateControlBytes(payload));
  Control decoded;
  EXPECT_TRUE(DecodeControl(Record(payload), decoded));
}

TEST(RailControlValidation, IdRule) {
  EXPECT_TRUE(IsValidId("a"));
  EXPECT_TRUE(IsValidId("Az09-_"));
  // The accepted ids run from 1 to 64 characters, using letters, digits, '-' and '_'.
  EXPECT_TRUE(IsValidId(std::string(64, 'x')));
  EXPECT_FALSE(IsValidId(""));
  EXPECT_FALSE(IsValidId(std::string(65, 'x')));
  // Refused: space, dot, slash, non-ASCII bytes and newline. The embedded NUL below is refused
  // too.
  for (const char* bad : {"a b", "a.b", "a/b", "\xC3\xA9", "a\n", ".."}) {
    EXPECT_FALSE(IsValidId(bad)) << bad;
  }
  EXPECT_FALSE(IsValidId(std::string_view("a\0b", 3)));

  // A snapshot id is exactly 16 bytes and not all zero.
  EXPECT_TRUE(IsValidSnapshotId(std::string(15, '\0') + '\x01'));
  EXPECT_FALSE(IsValidSnapshotId(std::string(16, '\0')));
  EXPECT_FALSE(IsValidSnapshotId(std::string(15, '\x01')));
  EXPECT_FALSE(IsValidSnapshotId(std::string(17, '\x01')));
}

TEST(RailControlValidation, RectangleRule) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t width, height;
    bool valid;
  };
  // x and y must lie within ±1048576 (2^20), inclusive. Width and height must lie from 1 to 32768
  // (2^15).
  const Case cases[] = {
      {0, 0, 1, 1, true},
      {1048576, -1048576, 32768, 32768, true},
      {1048577, 0, 10, 10, false},
      {-1048577, 0, 10, 10, false},
      {0, 1048577, 10, 10, false},
      {0, 0, 32769, 10, false},
      {0, 0, 10, 32769, false},
      {0, 0, 0, 10, false},
      {0, 0, 10, 0, false},
      {INT32_MIN, INT32_MIN, 10, 10, false},
      {0, 0, UINT32_MAX, 10, false},
  };
  for (const Case& c : cases) {
    pb::WindowRect rect;
    rect.set_x(c.x);
    rect.set_y(c.y);
    rect.set_width(c.width);
    rect.set_height(c.height);
    EXPECT_EQ(IsValidWindowRect(rect), c.valid)
        << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
}

// x = -1 zig-zags to 1. y = 1048576 zig-zags to 2097152 (2^21), which is the varint 80 80 80 01.
// Fields 1 and 2 have tags 0x08 and 0x10.
TEST(RailSchema, ZigZagRectangleOnTheWire) {
  pb::WindowRect rect;
  rect.set_x(-1);
  rect.set_y(1048576);
  EXPECT_EQ(rect.SerializeAsString(), std::string("\x08\x01\x10\x80\x80\x80\x01", 7));
}

// A table of single-field breakages of valid messages. `valid` says what the broken message
// should give.
struct Mutation {
  const char* name;
  // The kind of sample to start from.
  ControlKind kind;
  // Breaks one field of the parsed sample.
  std::function<void(pb::Control&)> apply;
  bool valid;
};

void RunMutations(const std::vector<Mutation>& mutations) {
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    pb::Control message = SampleMessage(m.kind);
    // The untouched sample must pass, so a false after the mutation comes from the mutation alone.
    ASSERT_TRUE(ValidateControl(message));
    m.apply(message);
    EXPECT_EQ(ValidateControl(message), m.valid);
    // The bytes path agrees whenever the message still fits a record.
    if (message.ByteSizeLong() <= kMaxControlBytes) {
      EXPECT_EQ(ValidateControlBytes(Serialize(message)), m.valid);
    }
  }
}

// Replaces the catalog with `count` entries named app0, app1 and so on, each with an icon of
// `icon_bytes` bytes.
void SetEntries(pb::Control& m, int count, std::size_t icon_bytes) {
  m.mutable_catalog()->clear_entries();
  for (int i = 0; i < count; ++i) {
    pb::CatalogEntry* e = m.mutable_catalog()->add_entries();
    e->set_id("app" + std::to_string(i));
    e->set_title("App");
    e->set_icon(std::string(icon_bytes, 'i'));
  }
}

TEST(RailControlValidation, CatalogLaunchAndResult) {
  RunMutations({
      {"twelve 8192-byte icons", ControlKind::Catalog,
       [](pb::Control& m) { SetEntries(m, 12, 8192); }, true},
      {"thirteen 8192-byte icons", ControlKind::Catalog,
       [](pb::Control& m) { SetEntries(m, 13, 8192); }, false},
      {"icon of 8193 bytes", ControlKind::Catalog, [](pb::Control& m) { SetEntries(m, 1, 8193); },
       false},
      {"256 entries", ControlKind::Catalog, [](pb::Control& m) { SetEntries(m, 256, 0); }, true},
      {"257 entries", ControlKind::Catalog, [](pb::Control& m) { SetEntries(m, 257, 0); }, false},
      {"empty icon", ControlKind::Catalog,
       [](pb::Control& m) { m.mutable_catalog()->mutable_entries(1)->clear_icon(); }, true},
      {"duplicate id", ControlKind::Catalog,
       [](pb::Control& m) { m.mutable_catalog()->mutable_entries(1)->set_id("calc"); }, false},
      {"bad id", ControlKind::Catalog,
       [](pb::Control& m) { m.mutable_catalog()->mutable_entries(0)->set_id("calc.exe"); }, false},
      {"empty title", ControlKind::Catalog,
       [](pb::Control& m) { m.mutable_catalog()->mutable_entries(0)->clear_title(); }, false},
      {"title of 512 bytes", ControlKind::Catalog,
       [](pb::Control& m) {
         m.mutable_catalog()->mutable_entries(0)->set_title(std::string(512, 't'));
       },
       true},
      {"title of 513 bytes", ControlKind::Catalog,
       [](pb::Control& m) {
         m.mutable_catalog()->mutable_entries(0)->set_title(std::string(513, 't'));
       },
       false},
      {"title with NUL", ControlKind::Catalog,
       [](pb::Control& m) {
         m.mutable_catalog()->mutable_entries(0)->set_title(std::string("a\0b", 3));
       },
       false},
      {"launch bad app id", ControlKind::Launch,
       [](pb::Control& m) { m.mutable_launch()->set_app_id("a b"); }, false},
      {"launch empty app id", ControlKind::Launch,
       [](pb::Control& m) { m.mutable_launch()->clear_app_id(); }, false},
      {"result message 2048 bytes", ControlKind::LaunchResult,
       [](pb::Control& m) { m.mutable_launch_result()->set_message(std::string(2048, 'm')); },
       true},
      {"result message 2049 bytes", ControlKind::LaunchResult,
       [](pb::Control& m) { m.mutable_launch_result()->set_message(std::string(2049, 'm')); },
       false},
      {"result message with NUL", ControlKind::LaunchResult,
       [](pb::Control& m) { m.mutable_launch_result()->set_message(std::string("\0", 1)); }, false},
      {"no payload", ControlKind::WindowsRequest, [](pb::Control& m) { m.clear_payload(); }, false},
  });
}

TEST(RailControlValidation, SessionOptions) {
  const auto area = [](pb::Control& m) {
    return m.mutable_session_options()->mutable_work_areas(0);
  };
  RunMutations({
      {"video modes 31", ControlKind::SessionOptions,
       [](pb::Control& m) { m.mutable_session_options()->set_video_modes(31); }, true},
      {"video modes 32", ControlKind::SessionOptions,
       [](pb::Control& m) { m.mutable_session_options()->set_video_modes(32); }, false},
      {"four work areas", ControlKind::SessionOptions,
       [](pb::Control& m) {
         // The sample has two work areas, so copying the first one twice gives four, the limit.
         auto* areas = m.mutable_session_options()->mutable_work_areas();
         *areas->Add() = areas->Get(0);
         *areas->Add() = areas->Get(0);
       },
       true},
      {"five work areas", ControlKind::SessionOptions,
       [](pb::Control& m) {
         auto* areas = m.mutable_session_options()->mutable_work_areas();
         for (int i = 0; i < 3; ++i) *areas->Add() = areas->Get(0);
       },
       false},
      {"work area equal to monitor", ControlKind::SessionOptions,
       [&](pb::Control& m) { *area(m)->mutable_work_area() = area(m)->monitor(); }, true},
      {"work area one pixel wider", ControlKind::SessionOptions,
       [&](pb::Control& m) { area(m)->mutable_work_area()->set_width(1921); }, false},
      {"work area one pixel left of monitor", ControlKind::SessionOptions,
       [&](pb::Control& m) { area(m)->mutable_work_area()->set_x(-1); }, false},
      {"work area one pixel too low", ControlKind::SessionOptions,
       [&](pb::Control& m) { area(m)->mutable_work_area()->set_y(41); }, false},
      {"monitor missing", ControlKind::SessionOptions,
       [&](pb::Control& m) { area(m)->clear_monitor(); }, false},
      {"monitor too far right", ControlKind::SessionOptions,
       [&](pb::Control& m) { area(m)->mutable_monitor()->set_x(1048577); }, false},
  });
}

TEST(RailControlValidation, SnapshotAndOwners) {
  const auto windows = [](pb::Control& m) {
    return m.mutable_windows_snapshot()->mutable_windows();
  };
  // Replaces the snapshot with windows 1..n. Window i+1 is owned by owners[i], and 0 means no
  // owner.
  const auto set_owners = [windows](std::vector<std::uint64_t> owners) {
    return [windows, owners](pb::Control& m) {
      auto* list = windows(m);
      list->Clear();
      for (std::size_t i = 0; i < owners.size(); ++i) {
        *list->Add() = ValidStateMessage(i + 1, owners[i]);
      }
    };
  };
  RunMutations({
      {"owner chain 3->2->1", ControlKind::WindowsSnapshot, set_owners({0, 1, 2}), true},
      {"owner missing", ControlKind::WindowsSnapshot, set_owners({0, 7}), false},
      {"two windows own each other", ControlKind::WindowsSnapshot, set_owners({2, 1}), false},
      {"cycle not through the start", ControlKind::WindowsSnapshot, set_owners({2, 3, 2}), false},
      {"owns itself", ControlKind::WindowsSnapshot, set_owners({1}), false},
      {"duplicate window id", ControlKind::WindowsSnapshot,
       [windows](pb::Control& m) { windows(m)->Mutable(2)->set_id(10); }, false},
      {"window id 0", ControlKind::WindowsSnapshot,
       [windows](pb::Control& m) { windows(m)->Mutable(2)->set_id(0); }, false},
      {"window without bounds", ControlKind::WindowsSnapshot,
       [windows](pb::Control& m) { windows(m)->Mutable(2)->clear_bounds(); }, false},
      {"257 windows", ControlKind::WindowsSnapshot,
       [windows](pb::Control& m) {
         windows(m)->Clear();
         for (int i = 1; i <= 257; ++i) *windows(m)->Add() = ValidStateMessage(i);
       },
       false},
      {"256 windows and 4 icons", ControlKind::WindowsSnapshot,
       [windows](pb::Control& m) {
         // The sample already has one icon, so three more reach the cap of four next to the
         // 256-window cap.
         windows(m)->Clear();
         for (int i = 1; i <= 256; ++i) *windows(m)->Add() = ValidStateMessage(i);
         for (const char* id : {"b", "c", "d"}) {
           auto* icon = m.mutable_windows_snapshot()->add_icons();
           icon->set_id(id);
           icon->set_image(std::string(16384, 'p'));
         }
       },
       true},
      {"icon of 16383 bytes", ControlKind::WindowsSnapshot,
       [](pb::Control& m) {
         // Snapshot icon images must be exactly 16384 bytes, so one byte short is refused. The
         // delta case below adds one byte and is refused too.
         m.mutable_windows_snapshot()->mutable_icons(0)->mutable_image()->pop_back();
       },
       false},
      {"duplicate icon id", ControlKind::WindowsSnapshot,
       [](pb::Control& m) {
         *m.mutable_windows_snapshot()->add_icons() = m.windows_snapshot().icons(0);
       },
       false},
      {"icon with bad id", ControlKind::WindowsSnapshot,
       [](pb::Control& m) { m.mutable_windows_snapshot()->mutable_icons(0)->set_id(""); }, false},
      {"version 0", ControlKind::WindowsSnapshot,
       [](pb::Control& m) { m.mutable_windows_snapshot()->set_version(0); }, false},
      {"zero snapshot id", ControlKind::WindowsSnapshot,
       [](pb::Control& m) { m.mutable_windows_snapshot()->set_snapshot_id(std::string(16, '\0')); },
       false},
      {"empty snapshot", ControlKind::WindowsSnapshot,
       [](pb::Control& m) { m.mutable_windows_snapshot()->clear_windows(); }, true},
  });
}

TEST(RailControlValidation, CommandDeltaAndPixels) {
  const auto changes = [](pb::Control& m) { return m.mutable_windows_delta()->mutable_changes(); };
  const auto pixels = [](pb::Control& m) { return m.mutable_window_pixels(); };
  RunMutations({
      {"activate without rect", ControlKind::WindowCommand,
       [](pb::Control& m) {
         m.mutable_window_command()->set_action(pb::ACTIVATE);
         m.mutable_window_command()->clear_rect();
       },
       true},
      {"move with zero-width rect", ControlKind::WindowCommand,
       [](pb::Control& m) { m.mutable_window_command()->mutable_rect()->set_width(0); }, false},
      {"outer move with zero-width rect", ControlKind::WindowCommand,
       [](pb::Control& m) {
         m.mutable_window_command()->set_action(pb::MOVE_RESIZE_OUTER);
         m.mutable_window_command()->mutable_rect()->set_width(0);
       },
       false},
      {"action 7", ControlKind::WindowCommand,
       [](pb::Control& m) {
         m.mutable_window_command()->set_action(static_cast<pb::WindowAction>(7));
       },
       false},
      {"action -1", ControlKind::WindowCommand,
       [](pb::Control& m) {
         m.mutable_window_command()->set_action(static_cast<pb::WindowAction>(-1));
       },
       false},
      {"window id 0", ControlKind::WindowCommand,
       [](pb::Control& m) { m.mutable_window_command()->set_window_id(0); }, false},
      {"base version equals version", ControlKind::WindowsDelta,
       [](pb::Control& m) {
         m.mutable_windows_delta()->set_base_version(m.windows_delta().version());
       },
       false},
      {"base version 0", ControlKind::WindowsDelta,
       [](pb::Control& m) { m.mutable_windows_delta()->set_base_version(0); }, false},
      {"two changes for one window", ControlKind::WindowsDelta,
       [changes](pb::Control& m) {
         // Change 2 is a destroy. Pointing it at window 13 makes a second change for a window
         // another change already names.
         changes(m)->Mutable(2)->mutable_destroyed()->set_window_id(13);
       },
       false},
      {"change with no member", ControlKind::WindowsDelta,
       [changes](pb::Control& m) { changes(m)->Mutable(2)->Clear(); }, false},
      {"destroyed window id 0", ControlKind::WindowsDelta,
       [changes](pb::Control& m) { changes(m)->Mutable(2)->mutable_destroyed()->set_window_id(0); },
       false},
      {"update mask 0", ControlKind::WindowsDelta,
       [changes](pb::Control& m) {
         changes(m)->Mutable(1)->mutable_updated()->set_changed_mask(0);
       },
       false},
      {"update mask 1024", ControlKind::WindowsDelta,
       [changes](pb::Control& m) {
         changes(m)->Mutable(1)->mutable_updated()->set_changed_mask(1024);
       },
       false},
      {"update checks only its groups", ControlKind::WindowsDelta,
       [changes](pb::Control& m) {
         changes(m)->Mutable(1)->mutable_updated()->mutable_state()->set_dpi(1);
       },
       true},
      {"created state invalid", ControlKind::WindowsDelta,
       [changes](pb::Control& m) {
         changes(m)->Mutable(0)->mutable_created()->mutable_state()->set_dpi(1);
       },
       false},
      {"delta icon of 16385 bytes", ControlKind::WindowsDelta,
       [](pb::Control& m) {
         m.mutable_windows_delta()->mutable_icons(0)->mutable_image()->push_back('x');
       },
       false},
      {"piece ends at frame end", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_offset(5000 - 904); }, true},
      {"piece one byte past frame end", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_offset(5000 - 903); }, false},
      {"offset equals total size", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_offset(5000); }, false},
      {"total size 65", ControlKind::WindowPixels,
       [pixels](pb::Control& m) {
         pixels(m)->set_total_size(65);
         pixels(m)->set_offset(0);
         pixels(m)->set_data("x");
       },
       false},
      {"total size 83886209", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_total_size(83886209); }, false},
      {"stream 3", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_stream_id(3); }, false},
      {"stream 31", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_stream_id(31); }, true},
      {"stream 32", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_stream_id(32); }, false},
      {"generation 0", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_generation(0); }, false},
      {"frame number 0", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->set_frame_number(0); }, false},
      {"empty piece", ControlKind::WindowPixels,
       [pixels](pb::Control& m) { pixels(m)->clear_data(); }, false},
      {"piece of 32769 bytes", ControlKind::WindowPixels,
       [pixels](pb::Control& m) {
         pixels(m)->set_offset(0);
         pixels(m)->set_total_size(100000);
         pixels(m)->set_data(std::string(32769, 'd'));
       },
       false},
  });
}

// Each case stays valid up to one broken rule. Encoding must fail and empty the pre-filled output.
TEST(RailControlCodec, EncoderRefusals) {
  struct Case {
    const char* name;
    std::function<void(Control&)> apply;
    ControlKind kind;
  };
  const Case cases[] = {
      {"257 catalog entries",
       [](Control& c) {
         c.entries.assign(257, CatalogEntry{"a", "b", false, {}});
       },
       ControlKind::Catalog},
      {"unknown kind", [](Control& c) { c.kind = static_cast<ControlKind>(11); },
       ControlKind::SignOut},
      {"unknown change kind",
       [](Control& c) { c.changes[0].kind = static_cast<WindowChangeKind>(3); },
       ControlKind::WindowsDelta},
      {"5 icons",
       [](Control& c) {
         const WindowIcon icon = c.icons[0];
         c.icons.assign(5, icon);
       },
       ControlKind::WindowsSnapshot},
      {"title not UTF-8", [](Control& c) { c.windows[0].title = "bad \xC3\x28"; },
       ControlKind::WindowsSnapshot},
      {"surrogate in result message", [](Control& c) { c.message = "\xED\xA0\x80"; },
       ControlKind::LaunchResult},
      {"valid delta larger than a record",
       [](Control& c) {
         // Each change is valid on its own, but the 512 titles alone come to 256000 bytes, more
         // than a record can carry.
         c.changes.clear();
         c.icons.clear();
         for (std::uint64_t id = 1; id <= 512; ++id) {
           WindowChange change;
           change.changed_mask = WindowStateMask::All;
           change.state = samples::SampleWindow(id, 0);
           change.state.title.assign(500, 't');
           c.changes.push_back(change);
         }
       },
       ControlKind::WindowsDelta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control control = SampleControl(c.kind);
    c.apply(control);
    // Pre-filled so a refusal must visibly empty the output.
    std::vector<std::uint8_t> record(10, 0xCC);
    EXPECT_FALSE(EncodeControl(control, 1, record));
    EXPECT_TRUE(record.empty());
  }
}

TEST(RailControlCodec, StringsThatAreNotUtf8AreRefusedSilently) {
  // Each mutation plants the marker in one string field; the bytes are then broken on the
  // wire (the serializer itself would complain about a broken string).
  const std::string marker = "MARK\xC3\xA9";
  struct Case {
    const char* name;
    ControlKind kind;
    std::function<void(pb::Control&, const std::string&)> plant;
  };
  // Returns the state of either a created or an updated change, whichever member is set.
  const auto delta_state = [](pb::Control& m, int change) {
    pb::WindowChange* c = m.mutable_windows_delta()->mutable_changes(change);
    return c->has_created() ? c->mutable_created()->mutable_state()
                            : c->mutable_updated()->mutable_state();
  };
  const Case cases[] = {
      {"catalog title", ControlKind::Catalog,
       [](pb::Control& m, const std::string& s) {
         m.mutable_catalog()->mutable_entries(1)->set_title(s);
       }},
      {"result message", ControlKind::LaunchResult,
       [](pb::Control& m, const std::string& s) { m.mutable_launch_result()->set_message(s); }},
      {"snapshot window title", ControlKind::WindowsSnapshot,
       [](pb::Control& m, const std::string& s) {
         m.mutable_windows_snapshot()->mutable_windows(2)->set_title(s);
       }},
      {"created window title", ControlKind::WindowsDelta,
       [&](pb::Control& m, const std::string& s) { delta_state(m, 0)->set_title(s); }},
      {"updated window title", ControlKind::WindowsDelta,
       [&](pb::Control& m, const std::string& s) { delta_state(m, 1)->set_title(s); }},
      {"launch app id", ControlKind::Launch,
       [](pb::Control& m, const std::string& s) { m.mutable_launch()->set_app_id(s); }},
      {"delta icon id", ControlKind::WindowsDelta,
       [](pb::Control& m, const std::string& s) {
         m.mutable_windows_delta()->mutable_icons(0)->set_id(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Control message = SampleMessage(c.kind);
    c.plant(message, marker);
    std::string bytes = message.SerializeAsString();
    const std::size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The byte count is unchanged, so every length prefix still matches and only the UTF-8 check
    // can refuse the bytes.
    bytes[at + marker.size() - 1] = '\x28';  // a lead byte without its continuation
    // Nothing may reach stderr: the refusal must come from the codec's own check, with no library
    // diagnostic.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ValidateControlBytes(Bytes(bytes)));
    Control out;
    EXPECT_FALSE(DecodeControl(Record(Bytes(bytes)), out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Within a oneof, the member read last wins, whatever order the fields arrive in. Field 5 is
// opaque and field 6 is alpha_rle.
TEST(RailSchema, OneofKeepsTheLastMemberRead) {
  pb::SurfaceFrame frame;
  ASSERT_TRUE(frame.ParseFromString(Wire().Tag(5, 0).Varint(1).Field(6, "rle").bytes));
  EXPECT_EQ(frame.alpha_case(), pb::SurfaceFrame::kAlphaRle);
  ASSERT_TRUE(frame.ParseFromString(Wire().Field(6, "rle").Tag(5, 0).Varint(1).bytes));
  EXPECT_EQ(frame.alpha_case(), pb::SurfaceFrame::kOpaque);
}

TEST(RailSchema, UnknownFieldsAreKept) {
  // Unknown fields survive a parse and are written again behind the known ones.
  pb::Control with_unknown;
  const std::string known = SampleMessage(ControlKind::SignOut).SerializeAsString();
  // Fields 21 and 4 are unknown at the top level of Control. They are placed ahead of the known
  // fields here.
  const std::string unknown = Wire().Tag(21, 0).Varint(3).Tag(4, 0).Varint(9).bytes;
  ASSERT_TRUE(with_unknown.ParseFromString(unknown + known));
  // Unknown fields ahead of the payload do not make the bytes invalid.
  EXPECT_TRUE(ValidateControlBytes(Bytes(unknown + known)));
  EXPECT_EQ(with_unknown.SerializeAsString(), known + unknown);
}

}  // namespace
}  // namespace zorvan::protocol::rail
