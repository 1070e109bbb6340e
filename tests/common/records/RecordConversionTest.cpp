/*
 * Tests the conversion between one binary record and its protobuf Record form; a binary record is
 * a header followed by the type's fixed fields and optional trailing bytes. SampleRecords builds
 * one record of every type, with values at the edges of their widths and signs. RoundTrip runs
 * EncodeRecord, serializes and reparses the message, then runs DecodeRecord, and each sample must
 * come back byte for byte. Other tests list what EncodeRecord refuses in the binary form and what
 * DecodeRecord refuses in the protobuf form. They also check that local and padding bytes return
 * as zeros, and that a refused decode leaves the output untouched while an accepted one appends
 * within kMaxRecordStreamBytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "common/records/RecordConversion.h"
#include "common/records/RecordTestSupport.h"

namespace zorvan::protocol {
namespace {

namespace pb = zorvanesse::protocol::v1;
using record_test::AsSpan;
using record_test::ByteVector;
using record_test::Filled;
using record_test::RailControlRecord;
using record_test::ReadAt;
using record_test::RecordBytes;
using record_test::ValidRailControlBytes;
using record_test::WriteAt;

// Values at the edges of their fields: negative desktop coordinates, a bitrate near the top of 32
// bits, 65535 nits, codec 255 and an all-ones value_17. Any narrowing or sign mistake changes the
// round-tripped bytes.
MonitorConfiguration SampleConfiguration() {
  MonitorConfiguration c;
  c.width = 2560;
  c.height = 1440;
  c.frame_rate_numerator = 120000;
  c.frame_rate_denominator = 1001;
  c.desktop_x = -2560;
  c.desktop_y = -7;
  c.value_7 = 150;
  c.bitrate_bps = 4000000000u;
  c.sdr_white_level_nits = 65535;
  c.codec = 255;
  c.chroma = 1;
  c.bit_depth = 10;
  c.hdr = 1;
  c.value_14 = 9;
  c.quality = 2;
  c.value_16 = 200;
  c.value_17 = 0xFFFFFFFFu;
  return c;
}

// seed shifts sample_rate and value_7, so the two formats of one record differ and a swap between
// them shows; channels and value_9 sit at the top of a byte.
AudioFormat SampleFormat(std::uint8_t seed) {
  AudioFormat f;
  f.sample_rate = 44100u + seed;
  f.bitrate = 128000;
  f.frame_duration_us = 20000;
  f.value_4 = 3;
  f.channels = 255;
  f.bits_per_sample = 24;
  f.value_7 = seed;
  f.value_8 = 0;
  f.value_9 = 254;
  return f;
}

// Two 64-bit values: one with a distinct byte in every position, one all ones.
InputTimestampTelemetry SampleTelemetry() {
  return {0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull};
}

// The 16-byte telemetry trailer as StoreRecord lays it out, appended after a record's fixed part.
ByteVector TelemetryBytes() {
  ByteVector out(16);
  StoreRecord(SampleTelemetry(), out.data());
  return out;
}

// A named binary record; the name goes to SCOPED_TRACE.
struct Sample {
  std::string name;
  ByteVector bytes;
};

// One record of every type, with values that exercise widths and signs.
std::vector<Sample> SampleRecords() {
  std::vector<Sample> samples;
  {
    // A request_id whose sixteen hex digits all differ, so any byte moved or dropped shows.
    CreateMonitorRequest r;
    r.request_id = 0xFEDCBA9876543210ull;
    r.configuration = SampleConfiguration();
    samples.push_back({"create_monitor", RecordBytes(r)});
  }
  {
    CreateMonitorResult r;
    r.request_id = 5;
    // A status with the top bit set, which a signed or narrowed field would change.
    r.status = 0x80004005u;
    r.stream_id = 3;
    r.value_4 = 77;
    samples.push_back({"create_monitor_result", RecordBytes(r)});
  }
  {
    RemoveMonitorRequest r;
    r.request_id = 6;
    r.stream_id = 2;
    // Flags 0x06 instead of the default.
    samples.push_back({"remove_monitor", RecordBytes(r, {}, 0x06)});
  }
  {
    ReconfigureMonitorRequest r;
    r.request_id = 7;
    r.stream_id = 1;
    r.change_mask = 0x44;
    r.configuration = SampleConfiguration();
    // The lowest 32-bit value in a signed field.
    r.configuration.desktop_x = std::numeric_limits<std::int32_t>::min();
    samples.push_back({"reconfigure_monitor", RecordBytes(r)});
  }
  {
    MonitorResult r;
    r.request_id = 8;
    r.status = 1;
    r.stream_id = 0;
    r.value_4 = 4;
    r.value_5 = 5;
    samples.push_back({"monitor_result", RecordBytes(r)});
  }
  {
    RelativePointerSync r;
    r.mode_epoch = 0xFFFFFFFFu;
    r.sequence = 1ull << 40;
    // 64-bit extremes, and 16-bit wheel extremes in both signs.
    r.total_dx = std::numeric_limits<std::int64_t>::min();
    r.total_dy = std::numeric_limits<std::int64_t>::max();
    r.wheel_y = -32768;
    r.wheel_x = 32767;
    r.buttons = 0xFFFF;
    r.changed_buttons = 0x8001;
    samples.push_back({"relative_pointer_sync", RecordBytes(r)});
    // The same record with a 16-byte telemetry trailer and flag bit 0x08 set.
    samples.push_back({"relative_pointer_sync+telemetry",
                       RecordBytes(r, TelemetryBytes(), RecordFlags::Standard | 0x08)});
  }
  {
    AbsolutePointerInput r;
    r.stream_id = 2;
    r.x = 65535;
    r.y = 1;
    r.wheel_y = -120;
    r.wheel_x = 120;
    r.buttons = 1;
    r.changed_buttons = 1;
    r.timestamp_us = 0xDEADBEEFu;
    samples.push_back({"absolute_pointer", RecordBytes(r)});
    // Flags 0x0F also carry the trailer; ValidRecord skips this sample.
    samples.push_back({"absolute_pointer+telemetry", RecordBytes(r, TelemetryBytes(), 0x0F)});
  }
  {
    KeyboardInput r;
    r.scan_code = 0xE05B;
    r.virtual_key = 0x5B;
    r.modifiers = 0xFFFF;
    // pressed 2 and extended 1: byte fields with values other than 0 and 1.
    r.pressed = 2;
    r.extended = 1;
    r.timestamp_us = 99;
    samples.push_back({"keyboard", RecordBytes(r)});
    samples.push_back({"keyboard+telemetry", RecordBytes(r, TelemetryBytes(), 0x0A)});
  }
  {
    InputStreamHello r;
    r.kind = 5;
    samples.push_back({"input_stream_hello", RecordBytes(r, {}, RecordFlags::Standard, 0)});
  }
  {
    InputMetricsEvent r;
    // input_type holds a record type value. The decoder accepts some such values and refuses
    // others, as DecodeChecksEveryNarrowedValue shows.
    r.input_type = MESSAGE_TYPE_RAIL_CONTROL;
    r.status = 0xC0000001u;
    r.sequence = 12;
    r.client_enqueued_us = 1;
    r.client_sent_us = 2;
    r.host_received_us = 3;
    r.host_ioctl_us = 4;
    r.host_completed_us = 0xFFFFFFFFFFFFFFFFull;
    samples.push_back({"input_metrics", RecordBytes(r)});
  }
  {
    CursorStateEvent r;
    r.stream_id = 1;
    r.generation = 2;
    r.sequence = 3;
    r.x = -5;
    r.y = std::numeric_limits<std::int32_t>::min();
    r.value_6 = 6;
    r.value_7 = 0x0123456789ull;
    r.width = 32;
    r.height = 32;
    r.pitch = 128;
    r.hotspot_x = 65535;
    r.hotspot_y = 3;
    r.value_13 = 13;
    r.shape_type = 2;
    r.visible = 1;
    r.position_valid = 255;
    // shape_size matches the 1024 trailing bytes passed below; a shape_size without trailing bytes
    // is refused.
    r.shape_size = 1024;
    samples.push_back({"cursor_state", RecordBytes(r, Filled(1024))});
    r.shape_size = 0;
    // The same event with no shape gives a record of only its fixed part.
    samples.push_back({"cursor_state empty shape", RecordBytes(r)});
  }
  {
    RequestIdrFrame r;
    r.stream_id = 31;
    r.generation = 4;
    r.frame_number = 1ull << 33;
    r.reason = 9;
    samples.push_back({"request_idr", RecordBytes(r)});
  }
  {
    StreamConfigurationEvent r;
    r.stream_id = 30;
    r.generation = 8;
    r.configuration = SampleConfiguration();
    samples.push_back({"stream_configuration", RecordBytes(r)});
  }
  {
    QualityReport r;
    std::uint32_t v = 1;
    // Twenty 4-byte fields each get v * 0x01010101, e.g. 0x01010101 for the first and 0x02020202
    // for the second. Every byte is non-zero, and fields that swapped places would show.
    for (auto* field : {&r.stream_id, &r.generation, &r.value_5,  &r.value_6,  &r.value_7,
                        &r.value_8,   &r.value_9,    &r.value_10, &r.value_11, &r.value_12,
                        &r.value_14,  &r.value_15,   &r.value_16, &r.value_18, &r.value_19,
                        &r.value_20,  &r.value_21,   &r.value_22, &r.value_23, &r.value_24}) {
      std::uint32_t value = v++ * 0x01010101u;
      std::memcpy(field, &value, sizeof(value));
    }
    // The 64-bit fields get alternating bit patterns, and value_17 a negative value.
    r.value_3 = 0xAAAAAAAAAAAAAAAAull;
    r.value_4 = 4;
    r.value_13 = 0x5555555555555555ull;
    r.value_17 = -17;
    samples.push_back({"quality_report", RecordBytes(r)});
  }
  {
    EncoderControlEvent r;
    r.stream_id = 1;
    r.value_2 = 2;
    r.path_state = 5;
    r.reason = 11;
    r.protected_loss_percent = 255;
    r.flags = 0x81;
    r.shard_loss_permille = 7;
    r.path_loss_permille = 8;
    r.delay_above_floor_us = 9;
    r.delay_gradient_us = -10;
    r.rtt_gradient_us = std::numeric_limits<std::int32_t>::min();
    r.minimum_rtt_us = 12;
    r.delivered_bps = 1ull << 50;
    r.shadow_bps = 14;
    r.shadow_maximum_frame_bytes = 15;
    r.units_lost = 16;
    r.outage_max_us = 17;
    r.value_18 = 18;
    r.target_bps = 19;
    // Entries 0 and 5, then an all-ones entry at index 12, with zeros between. The wire drops only
    // zeros after the last non-zero entry, so these inner zeros must be kept.
    r.value_20[0] = 0;
    r.value_20[1] = 5;
    r.value_20[12] = 0xFFFFFFFFFFFFFFFFull;
    samples.push_back({"encoder_control", RecordBytes(r)});
  }
  {
    InvalidateReferenceFramesRequest r;
    r.stream_id = 3;
    r.generation = 4;
    r.first_frame = 100;
    r.last_frame = 0xFFFFFFFFFFFFFFFFull;
    samples.push_back({"invalidate_reference_frames", RecordBytes(r)});
  }
  {
    AudioControlRequest r;
    r.request_id = 10;
    r.flags = 2;
    r.value_3 = 3;
    r.playback_format = SampleFormat(1);
    r.microphone_format = SampleFormat(2);
    samples.push_back({"audio_control", RecordBytes(r)});
  }
  {
    AudioStreamConfigurationEvent r;
    r.value_1 = 1ull << 63;
    r.value_2 = 2;
    r.value_3 = 3;
    r.value_4 = 4;
    r.value_5 = 5;
    r.flags = 1;
    r.value_7 = 7;
    r.value_8 = 8;
    r.playback_format = SampleFormat(3);
    r.microphone_format = SampleFormat(4);
    samples.push_back({"audio_stream_configuration", RecordBytes(r)});
  }
  {
    MicrophoneStateEvent r;
    r.value_1 = 1;
    r.value_2 = 2;
    r.value_3 = 3;
    r.value_4 = 4;
    r.format = SampleFormat(5);
    samples.push_back({"microphone_state", RecordBytes(r)});
  }
  {
    AudioQualityReport r;
    r.value_1 = 1;
    r.value_2 = 2;
    r.value_3 = 1ull << 60;
    r.value_4 = 4;
    r.value_11 = 11;
    samples.push_back({"audio_quality_report", RecordBytes(r)});
  }
  {
    SessionStatusEvent r;
    r.kind = 4;
    r.detail = 5;
    r.error_code = 0x80070005u;
    samples.push_back({"session_status", RecordBytes(r)});
  }
  // One record per clipboard type from HELLO through STATUS, counting up, with the type value as
  // sequence. Chunks carry 32768 data bytes, the most allowed, and the other types carry type % 8.
  // Only HELLO sets the Answer flag.
  for (std::uint16_t type = MESSAGE_TYPE_CLIPBOARD_HELLO; type <= MESSAGE_TYPE_CLIPBOARD_STATUS;
       ++type) {
    ClipboardRecord r;
    const std::size_t data_size = type == MESSAGE_TYPE_CLIPBOARD_CHUNK ? 32768 : type % 8;
    r.header = MakeRecordHeader(static_cast<MessageType>(type), type,
                                static_cast<std::uint32_t>(data_size),
                                type == MESSAGE_TYPE_CLIPBOARD_HELLO ? RecordFlags::Answer : 0);
    r.transfer_id = 0x1122334455667788ull;
    r.total_size = 100000;
    r.offset = 32768;
    r.format_or_status = 13;
    // Stored by hand: the fixed part first, then the data bytes appended after it.
    ByteVector bytes(sizeof(r));
    StoreRecord(r, bytes.data());
    const ByteVector data = Filled(data_size, static_cast<std::uint8_t>(type));
    bytes.insert(bytes.end(), data.begin(), data.end());
    samples.push_back({"clipboard " + std::to_string(type), bytes});
  }
  // A rail control record built from valid rail control bytes.
  samples.push_back({"rail_control", RailControlRecord(ValidRailControlBytes())});
  return samples;
}

// Encode, go through the wire form, decode.
bool RoundTrip(const ByteVector& record, ByteVector& decoded, pb::Record* wire = nullptr) {
  pb::Record encoded;
  // Any failing stage makes the round trip false.
  if (!EncodeRecord(record, encoded)) return false;
  pb::Record parsed;
  // Going through the serialized string makes the decoder see only what the wire form carries.
  if (!parsed.ParseFromString(encoded.SerializeAsString())) return false;
  if (wire != nullptr) *wire = parsed;
  // DecodeRecord appends, so the output is cleared first.
  decoded.clear();
  return DecodeRecord(parsed, decoded);
}

TEST(RecordConversionTest, EveryRecordTypeRoundTripsByteForByte) {
  for (const auto& sample : SampleRecords()) {
    SCOPED_TRACE(sample.name);
    ByteVector decoded;
    pb::Record wire;
    ASSERT_TRUE(RoundTrip(sample.bytes, decoded, &wire));
    EXPECT_EQ(decoded, sample.bytes);
    const auto header = LoadRecord<RecordHeader>(sample.bytes.data());
    // The payload case must equal the field number RecordPayloadFieldNumber gives for the header's
    // type. The telemetry field must be present exactly when the InputTimestamps flag is set.
    EXPECT_EQ(wire.payload_case(), RecordPayloadFieldNumber(header.type));
    EXPECT_EQ(wire.sequence(), header.sequence);
    EXPECT_EQ(wire.flags(), header.flags);
    EXPECT_EQ(wire.has_input_timestamps(), (header.flags & RecordFlags::InputTimestamps) != 0);
  }
}

TEST(RecordConversionTest, CarriesTelemetryCursorShapeAndEncoderArrayAsTheWireExpects) {
  AbsolutePointerInput pointer;
  // An absolute pointer with telemetry is 60 bytes: a 44-byte fixed part, then the trailer's
  // enqueued and sent values at offsets 44 and 52.
  const ByteVector with_telemetry = RecordBytes(pointer, TelemetryBytes(), 0x0A);
  ASSERT_EQ(with_telemetry.size(), 60u);
  pb::Record out;
  ASSERT_TRUE(EncodeRecord(with_telemetry, out));
  EXPECT_EQ(out.input_timestamps().enqueued_us(), ReadAt<std::uint64_t>(with_telemetry, 44));
  EXPECT_EQ(out.input_timestamps().sent_us(), ReadAt<std::uint64_t>(with_telemetry, 52));

  CursorStateEvent cursor;
  cursor.shape_size = 1024;
  const ByteVector shape = Filled(1024, 9);
  ByteVector decoded;
  pb::Record wire;
  ASSERT_TRUE(RoundTrip(RecordBytes(cursor, shape), decoded, &wire));
  // The shape travels as bytes; after decoding, shape_size at offset 60 and the header's trailing
  // size at offset 12 both read 1024.
  EXPECT_EQ(wire.cursor_state().shape(), std::string(shape.begin(), shape.end()));
  EXPECT_EQ(ReadAt<std::uint32_t>(decoded, 60), 1024u);
  EXPECT_EQ(ReadAt<std::uint32_t>(decoded, 12), 1024u);

  cursor.shape_size = 0;
  ASSERT_TRUE(RoundTrip(RecordBytes(cursor), decoded, &wire));
  // An empty shape still yields a cursor_state payload.
  EXPECT_TRUE(wire.has_cursor_state());
  EXPECT_TRUE(wire.cursor_state().shape().empty());

  // Trailing zero entries are not sent; zeros before the last non-zero one are.
  EncoderControlEvent encoder;
  ASSERT_TRUE(RoundTrip(RecordBytes(encoder), decoded, &wire));
  EXPECT_TRUE(wire.has_encoder_control());
  // An all-zero array sends no entries.
  EXPECT_EQ(wire.encoder_control().value_20_size(), 0);
  encoder.value_20[3] = 4;
  ASSERT_TRUE(RoundTrip(RecordBytes(encoder), decoded, &wire));
  // Setting entry 3 sends entries 0 through 3, leading zeros kept, and decoding restores the full
  // array.
  ASSERT_EQ(wire.encoder_control().value_20_size(), 4);
  EXPECT_EQ(wire.encoder_control().value_20(0), 0u);
  EXPECT_EQ(wire.encoder_control().value_20(3), 4u);
  EXPECT_EQ(decoded, RecordBytes(encoder));
}

TEST(RecordConversionTest, LocalBytesAndPaddingAreNotCarried) {
  struct Case {
    std::string name;
    ByteVector record;
    std::vector<std::pair<std::size_t, std::size_t>> local;  // offset, length
  };
  std::vector<Case> cases;
  // For create_monitor, bytes 73 to 75 and 80 to 91 are local or padding.
  cases.push_back({"create_monitor", RecordBytes(CreateMonitorRequest{}), {{73, 3}, {80, 12}}});
  cases.push_back(
      {"reconfigure_monitor", RecordBytes(ReconfigureMonitorRequest{}), {{81, 3}, {88, 12}}});
  cases.push_back(
      {"stream_configuration", RecordBytes(StreamConfigurationEvent{}), {{73, 3}, {80, 12}}});
  cases.push_back({"create_monitor_result", RecordBytes(CreateMonitorResult{}), {{44, 4}}});
  cases.push_back({"remove_monitor", RecordBytes(RemoveMonitorRequest{}), {{36, 4}}});
  cases.push_back({"relative_pointer_sync", RecordBytes(RelativePointerSync{}), {{28, 4}}});
  cases.push_back({"input_stream_hello", RecordBytes(InputStreamHello{}), {{26, 2}}});
  cases.push_back({"input_metrics", RecordBytes(InputMetricsEvent{}), {{26, 2}}});
  cases.push_back({"cursor_state", RecordBytes(CursorStateEvent{}), {{79, 1}}});
  cases.push_back({"request_idr", RecordBytes(RequestIdrFrame{}), {{44, 4}}});
  cases.push_back({"audio_control", RecordBytes(AudioControlRequest{}), {{61, 3}, {85, 3}}});
  cases.push_back({"audio_stream_configuration",
                   RecordBytes(AudioStreamConfigurationEvent{}),
                   {{60, 4}, {85, 3}, {109, 3}}});
  cases.push_back({"microphone_state", RecordBytes(MicrophoneStateEvent{}), {{61, 3}}});
  cases.push_back({"session_status", RecordBytes(SessionStatusEvent{}), {{26, 2}, {36, 4}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each listed byte is set to 0xA5, so the round trip passes only if the encoder does not carry
    // those bytes.
    ByteVector dirty = c.record;
    for (const auto& [offset, length] : c.local) {
      for (std::size_t i = 0; i < length; ++i) dirty[offset + i] = 0xA5;
    }
    ByteVector decoded;
    ASSERT_TRUE(RoundTrip(dirty, decoded));
    EXPECT_EQ(decoded, c.record);  // the clean form: every local byte zero
  }
}

// Takes a copy and resizes it; used here only to cut records short.
ByteVector Truncated(ByteVector bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

TEST(RecordConversionTest, EncodeRefusesRecordsThatBreakTheRules) {
  // Loads the header, lets edit change it and stores it back, so only header fields differ from
  // the valid record.
  auto with_header = [](ByteVector bytes, auto edit) {
    auto header = LoadRecord<RecordHeader>(bytes.data());
    edit(header);
    StoreRecord(header, bytes.data());
    return bytes;
  };
  // shape_size 1, with no trailing bytes passed.
  CursorStateEvent cursor;
  cursor.shape_size = 1;
  ClipboardRecord clip;
  // The header declares 32769 data bytes and the buffer holds them, so the envelope is consistent
  // and only the 32768-byte limit is broken.
  clip.header = MakeRecordHeader(MESSAGE_TYPE_CLIPBOARD_CHUNK, 1, 32769);
  ByteVector big_clip(sizeof(clip) + 32769);
  StoreRecord(clip, big_clip.data());
  // A 24-byte text record whose fixed size at offset 8 reads 24. The envelope alone would pass, so
  // only the type can cause the refusal.
  ByteVector text(24);
  StoreRecord(MakeRecordHeader(MESSAGE_TYPE_TEXT, 1), text.data());
  WriteAt<std::uint16_t>(text, 8, 24);
  const ByteVector rail = ValidRailControlBytes();
  ClipboardRecord ack;
  // An ack with flags 0x0A, bit 0x08 among them, on a type that takes no telemetry.
  ack.header = MakeRecordHeader(MESSAGE_TYPE_CLIPBOARD_ACK, 1, 0, 0x0A);
  const ByteVector clip_with_telemetry = RecordBytes(ack);

  // Keyboard records are 36 bytes. 23 bytes is shorter than a header, 35 is one short of the fixed
  // part, and 44 is another type's fixed size. A telemetry trailer must be exactly 16 bytes and
  // must come with the flag.
  const std::vector<Sample> cases = {
      {"23 bytes", Truncated(RecordBytes(KeyboardInput{}), 23)},
      {"text type with a well-formed envelope", text},
      {"type 0", with_header(RecordBytes(KeyboardInput{}), [](auto& h) { h.type = 0; })},
      {"type 1", with_header(RecordBytes(KeyboardInput{}), [](auto& h) { h.type = 1; })},
      {"type 2", with_header(RecordBytes(KeyboardInput{}), [](auto& h) { h.type = 2; })},
      {"type 0x206", with_header(RecordBytes(KeyboardInput{}), [](auto& h) { h.type = 0x206; })},
      {"fixed size of another type",
       with_header(RecordBytes(KeyboardInput{}), [](auto& h) { h.fixed_size = 44; })},
      {"span shorter than the fixed size", Truncated(RecordBytes(KeyboardInput{}), 35)},
      {"trailing size disagrees with the span",
       with_header(RecordBytes(KeyboardInput{}, TelemetryBytes(), 0x0A),
                   [](auto& h) { h.trailing_size = 0; })},
      {"keyboard telemetry flag without trailer", RecordBytes(KeyboardInput{}, {}, 0x0A)},
      {"absolute pointer trailer without flag",
       RecordBytes(AbsolutePointerInput{}, TelemetryBytes())},
      {"keyboard 15-byte trailer", RecordBytes(KeyboardInput{}, Filled(15), 0x0A)},
      {"telemetry on a monitor record", RecordBytes(MonitorResult{}, TelemetryBytes(), 0x0A)},
      {"telemetry on stream configuration (108 bytes)",
       RecordBytes(StreamConfigurationEvent{}, TelemetryBytes(), 0x0A)},
      {"trailing bytes on a fixed-only type", RecordBytes(RequestIdrFrame{}, Filled(4))},
      {"cursor shape_size 1 without shape", RecordBytes(cursor)},
      {"cursor with telemetry flag", RecordBytes(CursorStateEvent{}, {}, 0x0A)},
      {"clipboard with 32769 data bytes", big_clip},
      {"clipboard with telemetry flag", clip_with_telemetry},
      {"rail control with flags 0x03", RailControlRecord(rail, 0x03)},
      {"rail control with flags 0x0A", RailControlRecord(rail, 0x0A)},
      {"rail control with fixed size 28", RailControlRecord(rail, 0x02, 28)},
      {"rail control without payload", RailControlRecord({})},
      {"rail control with garbage payload", RailControlRecord(Filled(9, 0xFF))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Record out;
    // Every case must be refused.
    EXPECT_FALSE(EncodeRecord(c.bytes, out));
  }
}

TEST(RecordConversionTest, FlagBitFourIsCarriedAndValidRailControlEncodes) {
  ByteVector decoded;
  // Flag bit 0x04 round-trips into the flags field at offset 10.
  const ByteVector record = RecordBytes(RequestIdrFrame{}, {}, 0x04);
  ASSERT_TRUE(RoundTrip(record, decoded));
  EXPECT_EQ(ReadAt<std::uint16_t>(decoded, 10), 0x04);

  pb::Record out;
  EXPECT_TRUE(EncodeRecord(RailControlRecord(ValidRailControlBytes()), out));
}

// Decoding: each case edits a valid Record; the edit must be refused and the
// stream left as it was.
struct DecodeCase {
  std::string name;
  std::function<void(pb::Record&)> edit;
  // Whether DecodeRecord must accept the edited record; a few cases sit just inside a limit to
  // show where it lies.
  bool accepted;
};

pb::Record ValidRecord(std::uint16_t type) {
  for (const auto& sample : SampleRecords()) {
    const auto header = LoadRecord<RecordHeader>(sample.bytes.data());
    // Takes the first sample of the type without a telemetry trailer; flags 0x0F and any flags
    // with bit 0x08 are skipped, so edits start from a plain record.
    if (header.type == type && header.flags != 0x0F && !(header.flags & 0x08)) {
      pb::Record out;
      EXPECT_TRUE(EncodeRecord(sample.bytes, out));
      return out;
    }
  }
  // With no matching sample the test fails, and an empty Record is returned.
  ADD_FAILURE() << "no sample of type " << type;
  return {};
}

TEST(RecordConversionTest, DecodeChecksEveryNarrowedValue) {
  // Cases sit just past each field's width: 65536 for 16-bit fields, 256 for byte fields, -32769
  // and 32768 for signed 16-bit wheels, enum values past the last defined one, and 14 array
  // entries against 13 allowed.
  const std::vector<std::pair<std::uint16_t, DecodeCase>> cases = {
      {MESSAGE_TYPE_KEYBOARD, {"flags 16", [](auto& r) { r.set_flags(16); }, false}},
      {MESSAGE_TYPE_KEYBOARD, {"no payload", [](auto& r) { r.clear_payload(); }, false}},
      {MESSAGE_TYPE_KEYBOARD,
       {"flag 8 without field 3", [](auto& r) { r.set_flags(0x0A); }, false}},
      {MESSAGE_TYPE_KEYBOARD,
       {"field 3 without flag 8", [](auto& r) { r.mutable_input_timestamps(); }, false}},
      {MESSAGE_TYPE_MONITOR_RESULT,
       {"telemetry on a monitor result",
        [](auto& r) {
          r.set_flags(0x0A);
          r.mutable_input_timestamps()->set_sent_us(1);
        },
        false}},
      {MESSAGE_TYPE_CREATE_MONITOR,
       {"codec 256",
        [](auto& r) { r.mutable_create_monitor()->mutable_configuration()->set_codec(256); },
        false}},
      {MESSAGE_TYPE_STREAM_CONFIGURATION,
       {"codec 256",
        [](auto& r) { r.mutable_stream_configuration()->mutable_configuration()->set_codec(256); },
        false}},
      {MESSAGE_TYPE_RECONFIGURE_MONITOR,
       {"sdr white level 65536",
        [](auto& r) {
          r.mutable_reconfigure_monitor()->mutable_configuration()->set_sdr_white_level_nits(65536);
        },
        false}},
      {MESSAGE_TYPE_CREATE_MONITOR,
       {"no configuration", [](auto& r) { r.mutable_create_monitor()->clear_configuration(); },
        false}},
      {MESSAGE_TYPE_RECONFIGURE_MONITOR,
       {"no configuration", [](auto& r) { r.mutable_reconfigure_monitor()->clear_configuration(); },
        false}},
      {MESSAGE_TYPE_STREAM_CONFIGURATION,
       {"no configuration",
        [](auto& r) { r.mutable_stream_configuration()->clear_configuration(); }, false}},
      {MESSAGE_TYPE_RELATIVE_POINTER_SYNC,
       {"wheel_y -32769", [](auto& r) { r.mutable_relative_pointer_sync()->set_wheel_y(-32769); },
        false}},
      {MESSAGE_TYPE_RELATIVE_POINTER_SYNC,
       {"wheel_x 32768", [](auto& r) { r.mutable_relative_pointer_sync()->set_wheel_x(32768); },
        false}},
      {MESSAGE_TYPE_RELATIVE_POINTER_SYNC,
       {"buttons 65536", [](auto& r) { r.mutable_relative_pointer_sync()->set_buttons(65536); },
        false}},
      {MESSAGE_TYPE_ABSOLUTE_POINTER,
       {"x 65536", [](auto& r) { r.mutable_absolute_pointer()->set_x(65536); }, false}},
      {MESSAGE_TYPE_ABSOLUTE_POINTER,
       {"changed_buttons 65536",
        [](auto& r) { r.mutable_absolute_pointer()->set_changed_buttons(65536); }, false}},
      {MESSAGE_TYPE_KEYBOARD,
       {"pressed 256", [](auto& r) { r.mutable_keyboard()->set_pressed(256); }, false}},
      {MESSAGE_TYPE_KEYBOARD,
       {"scan code 65536", [](auto& r) { r.mutable_keyboard()->set_scan_code(65536); }, false}},
      {MESSAGE_TYPE_INPUT_STREAM_HELLO,
       {"kind 6",
        [](auto& r) {
          r.mutable_input_stream_hello()->set_kind(static_cast<pb::InputStreamKind>(6));
        },
        false}},
      {MESSAGE_TYPE_INPUT_STREAM_HELLO,
       {"kind -1",
        [](auto& r) {
          r.mutable_input_stream_hello()->set_kind(static_cast<pb::InputStreamKind>(-1));
        },
        false}},
      {MESSAGE_TYPE_INPUT_METRICS,
       {"input_type 0x206",
        [](auto& r) {
          r.mutable_input_metrics()->set_input_type(static_cast<pb::MessageType>(0x206));
        },
        false}},
      {MESSAGE_TYPE_INPUT_METRICS,
       {"input_type 0x201",
        [](auto& r) {
          // 0x201 and 0x203 are accepted as input types, while 0x206 is refused.
          r.mutable_input_metrics()->set_input_type(static_cast<pb::MessageType>(0x201));
        },
        true}},
      {MESSAGE_TYPE_INPUT_METRICS,
       {"input_type 0x203 (a value, though never a record)",
        [](auto& r) {
          r.mutable_input_metrics()->set_input_type(static_cast<pb::MessageType>(0x203));
        },
        true}},
      {MESSAGE_TYPE_CURSOR_STATE,
       {"shape type 3",
        [](auto& r) {
          r.mutable_cursor_state()->set_shape_type(static_cast<pb::CursorShapeType>(3));
        },
        false}},
      {MESSAGE_TYPE_CURSOR_STATE,
       {"pitch 65536", [](auto& r) { r.mutable_cursor_state()->set_pitch(65536); }, false}},
      {MESSAGE_TYPE_CURSOR_STATE,
       {"visible 256", [](auto& r) { r.mutable_cursor_state()->set_visible(256); }, false}},
      {MESSAGE_TYPE_ENCODER_CONTROL,
       {"path state 6",
        [](auto& r) {
          r.mutable_encoder_control()->set_path_state(static_cast<pb::EncoderPathState>(6));
        },
        false}},
      {MESSAGE_TYPE_ENCODER_CONTROL,
       {"reason 12",
        [](auto& r) {
          r.mutable_encoder_control()->set_reason(static_cast<pb::EncoderControlReason>(12));
        },
        false}},
      {MESSAGE_TYPE_ENCODER_CONTROL,
       {"flags 256", [](auto& r) { r.mutable_encoder_control()->set_flags(256); }, false}},
      {MESSAGE_TYPE_ENCODER_CONTROL,
       {"14 array entries",
        [](auto& r) {
          auto* m = r.mutable_encoder_control();
          // Clears the array first, so the count is exactly the number added.
          m->clear_value_20();
          for (int i = 0; i < 14; ++i) m->add_value_20(i);
        },
        false}},
      {MESSAGE_TYPE_ENCODER_CONTROL,
       {"13 array entries",
        [](auto& r) {
          auto* m = r.mutable_encoder_control();
          m->clear_value_20();
          for (int i = 0; i < 13; ++i) m->add_value_20(i);
        },
        true}},
      {MESSAGE_TYPE_AUDIO_CONTROL,
       {"no microphone format",
        [](auto& r) { r.mutable_audio_control()->clear_microphone_format(); }, false}},
      {MESSAGE_TYPE_AUDIO_CONTROL,
       {"channels 256",
        [](auto& r) { r.mutable_audio_control()->mutable_playback_format()->set_channels(256); },
        false}},
      {MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION,
       {"no playback format",
        [](auto& r) { r.mutable_audio_stream_configuration()->clear_playback_format(); }, false}},
      {MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION,
       {"value_9 256",
        [](auto& r) {
          r.mutable_audio_stream_configuration()->mutable_microphone_format()->set_value_9(256);
        },
        false}},
      {MESSAGE_TYPE_MICROPHONE_STATE,
       {"no format", [](auto& r) { r.mutable_microphone_state()->clear_format(); }, false}},
      {MESSAGE_TYPE_SESSION_STATUS,
       {"kind 5",
        [](auto& r) {
          r.mutable_session_status()->set_kind(static_cast<pb::SessionStatusKind>(5));
        },
        false}},
      {MESSAGE_TYPE_CLIPBOARD_CHUNK,
       {"32769 data bytes",
        [](auto& r) { r.mutable_clipboard_chunk()->mutable_data()->resize(32769); }, false}},
      {MESSAGE_TYPE_CLIPBOARD_CHUNK,
       {"telemetry",
        [](auto& r) {
          // Clipboard chunks refuse telemetry on the decode side too.
          r.set_flags(0x0A);
          r.mutable_input_timestamps();
        },
        false}},
      {MESSAGE_TYPE_QUALITY_REPORT,
       {"flags 15 without field 3 is refused", [](auto& r) { r.set_flags(15); }, false}},
      {MESSAGE_TYPE_QUALITY_REPORT, {"flags 7 carried", [](auto& r) { r.set_flags(7); }, true}},
  };
  // Each case edits a freshly encoded valid record. A refused decode must leave the prefilled
  // stream exactly as it was; for accepted cases only the return value is checked.
  for (const auto& [type, c] : cases) {
    SCOPED_TRACE(c.name);
    pb::Record record = ValidRecord(type);
    c.edit(record);
    ByteVector stream = {1, 2, 3};
    EXPECT_EQ(DecodeRecord(record, stream), c.accepted);
    if (!c.accepted) EXPECT_EQ(stream, (ByteVector{1, 2, 3}));
  }
}

TEST(RecordConversionTest, DecodeWritesNarrowedValuesAtTheirOffsets) {
  pb::Record keyboard;
  // Only flags and one keyboard field are set, and everything else decodes as zero. The result is
  // a 36-byte record with pressed at offset 30.
  keyboard.set_flags(RecordFlags::Standard);
  keyboard.mutable_keyboard()->set_pressed(2);
  ByteVector stream;
  ASSERT_TRUE(DecodeRecord(keyboard, stream));
  ASSERT_EQ(stream.size(), 36u);
  EXPECT_EQ(stream[30], 2);

  pb::Record pointer;
  // -32768 is stored as the 16-bit pattern 0x8000 at offset 56.
  pointer.mutable_relative_pointer_sync()->set_wheel_y(-32768);
  stream.clear();
  ASSERT_TRUE(DecodeRecord(pointer, stream));
  EXPECT_EQ(ReadAt<std::uint16_t>(stream, 56), 0x8000);

  pb::Record with_telemetry;
  with_telemetry.set_flags(0x0A);
  with_telemetry.mutable_keyboard();
  with_telemetry.mutable_input_timestamps()->set_enqueued_us(11);
  with_telemetry.mutable_input_timestamps()->set_sent_us(12);
  stream.clear();
  ASSERT_TRUE(DecodeRecord(with_telemetry, stream));
  // With telemetry the record grows by the 16-byte trailer to 52 bytes. The trailing size at
  // offset 12 reads 16, and the two timestamps follow the 36-byte fixed part at offsets 36 and 44.
  ASSERT_EQ(stream.size(), 52u);
  EXPECT_EQ(ReadAt<std::uint32_t>(stream, 12), 16u);
  EXPECT_EQ(ReadAt<std::uint64_t>(stream, 36), 11u);
  EXPECT_EQ(ReadAt<std::uint64_t>(stream, 44), 12u);

  // A header exactly as writers fill it.
  EXPECT_EQ(ReadAt<std::uint32_t>(stream, 0), 0x52544E56u);
  EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), "VNTR");
  // Version 1 at offset 4, the type at 6 and the fixed size at 8.
  EXPECT_EQ(ReadAt<std::uint16_t>(stream, 4), 1);
  EXPECT_EQ(ReadAt<std::uint16_t>(stream, 6), MESSAGE_TYPE_KEYBOARD);
  EXPECT_EQ(ReadAt<std::uint16_t>(stream, 8), 36);
}

TEST(RecordConversionTest, DecodeKeepsTheStreamWithinFourMebibytes) {
  const pb::Record record = ValidRecord(MESSAGE_TYPE_CREATE_MONITOR);
  for (const auto& [room, accepted] :
       std::vector<std::pair<std::size_t, bool>>{{91, false}, {92, true}, {93, true}}) {
    SCOPED_TRACE(room);
    ByteVector stream(kMaxRecordStreamBytes - room, 0x5A);
    const std::size_t before = stream.size();
    EXPECT_EQ(DecodeRecord(record, stream), accepted);
    EXPECT_EQ(stream.size(), accepted ? before + 92 : before);
    if (accepted) EXPECT_LE(stream.size(), kMaxRecordStreamBytes);
  }
  ByteVector full(kMaxRecordStreamBytes);
  // A stream already at the limit takes nothing.
  EXPECT_TRUE(DecodeRecord(record, full) == false);
}

TEST(RecordConversionTest, RailControlRecordsDecodeOnlyWithStandardFlagsAndValidBytes) {
  const ByteVector control = ValidRailControlBytes();
  pb::Record record;
  record.set_flags(RecordFlags::Standard);
  record.set_sequence(3);
  // Standard flags and valid bytes decode to the same record that RailControlRecord builds.
  record.set_rail_control(std::string(control.begin(), control.end()));
  ByteVector stream;
  ASSERT_TRUE(DecodeRecord(record, stream));
  EXPECT_EQ(stream, RailControlRecord(control));

  // Any other flags, a telemetry field, or an empty or unreadable payload is refused, leaving the
  // output as it was.
  const std::vector<DecodeCase> refused = {
      {"flags 3", [](auto& r) { r.set_flags(3); }, false},
      {"flags 0", [](auto& r) { r.set_flags(0); }, false},
      {"with field 3",
       [](auto& r) {
         r.set_flags(0x0A);
         r.mutable_input_timestamps();
       },
       false},
      {"empty payload", [](auto& r) { r.set_rail_control(""); }, false},
      {"garbage payload", [](auto& r) { r.set_rail_control("\xff\xff\xff"); }, false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    pb::Record edited = record;
    c.edit(edited);
    ByteVector untouched = {9};
    EXPECT_FALSE(DecodeRecord(edited, untouched));
    EXPECT_EQ(untouched, ByteVector{9});
  }
}

TEST(RecordConversionTest, TextRecordsHaveNoProtobufForm) {
  // Field 531 is not defined: it parses as an unknown field and leaves no payload.
  pb::Record record;
  const std::string wire = std::string("\x08\x01\x9a\x21\x00", 5);  // sequence 1, field 531 empty
  ASSERT_TRUE(record.ParseFromString(wire));
  EXPECT_EQ(record.payload_case(), pb::Record::PAYLOAD_NOT_SET);
  ByteVector stream;
  // Without a payload DecodeRecord refuses and appends nothing.
  EXPECT_FALSE(DecodeRecord(record, stream));
  EXPECT_TRUE(stream.empty());
}

}  // namespace
}  // namespace zorvan::protocol
