/*
 * Defines the on-wire record layouts as packed structures whose bytes are the record's bytes,
 * along with tables that tie each MessageType to its fixed size and its protobuf payload field.
 * RecordFixedSize is the single source of sizes: IsRecordType, MakeRecordHeader and the
 * compile-time kLayoutMatchesType checks all derive from it. Adding a type therefore needs an enum
 * value, a size case and a matching packed struct. Writers build a header with MakeRecordHeader
 * and copy a whole struct out with StoreRecord. Readers first pass ReadRecordHeader, then copy the
 * body in with LoadRecord once its bytes are known to be present. The static_asserts pin every
 * size and key offset, so an edit that shifts a field fails to compile.
 */
#pragma once
// Binary "VNTR" records: the envelope, the flag bits, the record types and the
// packed little-endian body of every type.
//
// A record is a 24-byte RecordHeader, a fixed body and an optional trailing part.
// Every structure below is packed (no alignment gaps) so that its bytes are the
// record's bytes. Records inside a stream are not aligned: read them by copying
// into a structure (LoadRecord) and write them by copying out (StoreRecord), never
// by casting a byte pointer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace zorvan::protocol {

// LoadRecord and StoreRecord copy bytes straight into native integers with no byte swapping. On a
// big-endian host every multi-byte field would read reversed, so the build stops here instead.
static_assert(std::endian::native == std::endian::little,
              "record layouts are little-endian and mapped directly onto memory");

// ReadRecordHeader compares this as a native uint32 against the first four bytes of a record, so
// with the little-endian layout the stream holds its low byte first.
inline constexpr std::uint32_t kRecordMagic = 0x52544E56;  // "VNTR"
// ReadRecordHeader rejects any other version, and MakeRecordHeader always writes this one.
inline constexpr std::uint16_t kRecordVersion = 1;
// Equals sizeof(RecordHeader), as checked below; ReadRecordHeader needs at least this many bytes
// before it reads anything.
inline constexpr std::size_t kRecordHeaderSize = 24;
// Length of the trailer that input records gain when RecordFlags::InputTimestamps is set; it
// equals sizeof(InputTimestampTelemetry).
inline constexpr std::size_t kInputTimestampTelemetrySize = 16;
// Largest allowed flags value, with all four low bits set: 0x01 | 0x02 | 0x04 | 0x08 = 15.
inline constexpr std::uint16_t kMaxRecordFlags = 15;
// Upper bound on the data bytes that follow one clipboard record's fixed part, 32 KiB.
inline constexpr std::size_t kMaxClipboardDataBytes = 32768;
inline constexpr std::size_t kMaxRailControlBytes = 262144;
inline constexpr std::size_t kMaxRecordStreamBytes = 4194304;
// Length of EncoderControlEvent::value_20: 13 eight-byte values, 104 bytes, which take that record
// from offset 92 to its fixed size of 196.
inline constexpr std::size_t kEncoderControlValueCount = 13;

// Bits of RecordHeader::flags. Only the low four bits may be set; bit 0x04 has no
// meaning and is carried unchanged.
struct RecordFlags {
  // The record answers the peer's record of the same type (clipboard hello).
  static constexpr std::uint16_t Answer = 0x01;
  // Set on every record this client writes; exactly this value on rail control.
  static constexpr std::uint16_t Standard = 0x02;
  // A 16-byte InputTimestampTelemetry trailer follows the fixed part (input types).
  static constexpr std::uint16_t InputTimestamps = 0x08;
};

// Record types. The protobuf Record carries the body of type T in its payload
// member number T + 16.
enum MessageType : std::uint16_t {
  // Values 0, 1, 2 and TEXT have no case in RecordFixedSize, so they are valid MessageType values
  // but never binary records.
  MESSAGE_TYPE_UNKNOWN = 0,
  MESSAGE_TYPE_HELLO = 1,
  MESSAGE_TYPE_HELLO_ACK = 2,
  // The high byte groups the types in contiguous blocks, and the range tests in
  // IsMessageTypeValue, IsInputRecordType and IsClipboardRecordType rely on each block having no
  // gaps.
  MESSAGE_TYPE_CREATE_MONITOR = 0x100,
  MESSAGE_TYPE_CREATE_MONITOR_RESULT = 0x101,
  MESSAGE_TYPE_REMOVE_MONITOR = 0x102,
  MESSAGE_TYPE_RECONFIGURE_MONITOR = 0x103,
  MESSAGE_TYPE_MONITOR_RESULT = 0x104,
  // The three types from here to KEYBOARD form IsInputRecordType's range; INPUT_STREAM_HELLO and
  // INPUT_METRICS fall outside it.
  MESSAGE_TYPE_RELATIVE_POINTER_SYNC = 0x200,
  MESSAGE_TYPE_ABSOLUTE_POINTER = 0x201,
  MESSAGE_TYPE_KEYBOARD = 0x202,
  // TEXT lies inside the 0x200 block but has no fixed size, so IsRecordType is false for it.
  MESSAGE_TYPE_TEXT = 0x203,
  MESSAGE_TYPE_INPUT_STREAM_HELLO = 0x204,
  MESSAGE_TYPE_INPUT_METRICS = 0x205,
  MESSAGE_TYPE_CURSOR_STATE = 0x300,
  MESSAGE_TYPE_REQUEST_IDR = 0x301,
  MESSAGE_TYPE_STREAM_CONFIGURATION = 0x302,
  MESSAGE_TYPE_QUALITY_REPORT = 0x303,
  MESSAGE_TYPE_ENCODER_CONTROL = 0x304,
  MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES = 0x305,
  MESSAGE_TYPE_AUDIO_CONTROL = 0x400,
  MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION = 0x401,
  MESSAGE_TYPE_MICROPHONE_STATE = 0x402,
  MESSAGE_TYPE_AUDIO_QUALITY_REPORT = 0x403,
  MESSAGE_TYPE_SESSION_STATUS = 0x500,
  // The four clipboard types are contiguous and share the 44-byte ClipboardRecord layout.
  MESSAGE_TYPE_CLIPBOARD_HELLO = 0x600,
  MESSAGE_TYPE_CLIPBOARD_CHUNK = 0x601,
  MESSAGE_TYPE_CLIPBOARD_ACK = 0x602,
  MESSAGE_TYPE_CLIPBOARD_STATUS = 0x603,
  // Fixed size 24: the fixed part of a rail control record is the header alone.
  MESSAGE_TYPE_RAIL_CONTROL = 0x700,
};

// True for the 30 values of MessageType (including those that are never records).
constexpr bool IsMessageTypeValue(std::uint32_t value) noexcept {
  // The switch accepts the handshake values and TEXT; every other value must fall in one of the
  // block ranges below.
  switch (value) {
    case MESSAGE_TYPE_UNKNOWN:
    case MESSAGE_TYPE_HELLO:
    case MESSAGE_TYPE_HELLO_ACK:
    case MESSAGE_TYPE_TEXT:
      return true;
    default:
      break;
  }
  // Each range spans one block of the enum. For example, 0x206 fails because the input block ends
  // at 0x205, and 0x501 fails because the session block holds only 0x500.
  return (value >= 0x100 && value <= 0x104) || (value >= 0x200 && value <= 0x205) ||
         (value >= 0x300 && value <= 0x305) || (value >= 0x400 && value <= 0x403) ||
         value == 0x500 || (value >= 0x600 && value <= 0x603) || value == 0x700;
}

// Fixed size (header included) of a record type; 0 for values that are no record
// type (unknown, the two handshake values, text, anything outside the table).
constexpr std::uint16_t RecordFixedSize(std::uint32_t type) noexcept {
  // Every size includes the 24-byte header and must equal sizeof of the matching packed struct,
  // which kLayoutMatchesType checks at compile time.
  switch (type) {
    case MESSAGE_TYPE_CREATE_MONITOR:
      return 92;
    case MESSAGE_TYPE_CREATE_MONITOR_RESULT:
      return 48;
    case MESSAGE_TYPE_REMOVE_MONITOR:
      return 40;
    case MESSAGE_TYPE_RECONFIGURE_MONITOR:
      return 100;
    case MESSAGE_TYPE_MONITOR_RESULT:
      return 48;
    case MESSAGE_TYPE_RELATIVE_POINTER_SYNC:
      return 64;
    case MESSAGE_TYPE_ABSOLUTE_POINTER:
      return 44;
    case MESSAGE_TYPE_KEYBOARD:
      return 36;
    case MESSAGE_TYPE_INPUT_STREAM_HELLO:
      return 28;
    case MESSAGE_TYPE_INPUT_METRICS:
      return 80;
    case MESSAGE_TYPE_CURSOR_STATE:
      return 80;
    case MESSAGE_TYPE_REQUEST_IDR:
      return 48;
    case MESSAGE_TYPE_STREAM_CONFIGURATION:
      return 92;
    case MESSAGE_TYPE_QUALITY_REPORT:
      return 132;
    case MESSAGE_TYPE_ENCODER_CONTROL:
      return 196;
    case MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES:
      return 48;
    case MESSAGE_TYPE_AUDIO_CONTROL:
      return 88;
    case MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION:
      return 112;
    case MESSAGE_TYPE_MICROPHONE_STATE:
      return 64;
    case MESSAGE_TYPE_AUDIO_QUALITY_REPORT:
      return 72;
    case MESSAGE_TYPE_SESSION_STATUS:
      return 40;
    // All four clipboard types share one layout and therefore one size.
    case MESSAGE_TYPE_CLIPBOARD_HELLO:
    case MESSAGE_TYPE_CLIPBOARD_CHUNK:
    case MESSAGE_TYPE_CLIPBOARD_ACK:
    case MESSAGE_TYPE_CLIPBOARD_STATUS:
      return 44;
    case MESSAGE_TYPE_RAIL_CONTROL:
      return 24;
    // Zero marks a value that is no record type; it can never be a real size, because the header
    // alone is 24 bytes.
    default:
      return 0;
  }
}

// A value is a record type exactly when it has a nonzero fixed size, which holds for 26 of the 30
// MessageType values.
constexpr bool IsRecordType(std::uint32_t type) noexcept {
  return RecordFixedSize(type) != 0;
}

// Covers only 0x200, 0x201 and 0x202, the types whose records may carry the
// InputTimestampTelemetry trailer.
constexpr bool IsInputRecordType(std::uint32_t type) noexcept {
  return type >= MESSAGE_TYPE_RELATIVE_POINTER_SYNC && type <= MESSAGE_TYPE_KEYBOARD;
}

// Range test over 0x600 to 0x603, the types that share the ClipboardRecord layout.
constexpr bool IsClipboardRecordType(std::uint32_t type) noexcept {
  return type >= MESSAGE_TYPE_CLIPBOARD_HELLO && type <= MESSAGE_TYPE_CLIPBOARD_STATUS;
}

// Field number of the protobuf Record payload member that carries a record type.
constexpr std::uint32_t RecordPayloadFieldNumber(std::uint32_t type) noexcept {
  // Example: CREATE_MONITOR, 0x100 (256), maps to field 272, and RAIL_CONTROL, 0x700 (1792), maps
  // to 1808. No check is made, so a value that is no record type still yields a number.
  return type + 16;
}

#pragma pack(push, 1)

// Copied whole from a record's first 24 bytes; the packing keeps sequence at offset 16 with no gap
// after trailing_size.
struct RecordHeader {
  std::uint32_t magic;          // kRecordMagic
  std::uint16_t version;        // kRecordVersion
  std::uint16_t type;           // a MessageType
  // Example: a KeyboardInput record has fixed_size 36, so its body is bytes 24 to 35 and any
  // trailer begins at byte 36.
  std::uint16_t fixed_size;     // header plus fixed body
  std::uint16_t flags;          // RecordFlags bits, at most 15
  // Total record length is fixed_size + trailing_size. A keyboard record with timestamps, for
  // example, is 36 + 16 = 52 bytes. Depending on type, the trailer is a cursor image, clipboard
  // data or the 16-byte timestamps.
  std::uint32_t trailing_size;  // bytes after the fixed part
  // MakeRecordHeader takes this from its caller; nothing in this header checks or advances it.
  std::uint64_t sequence;       // the writer's record counter
};

// The 16-byte trailer of input records that carry RecordFlags::InputTimestamps.
struct InputTimestampTelemetry {
  std::uint64_t enqueued_us;  // steady-clock microseconds when queued for sending
  std::uint64_t sent_us;      // steady-clock microseconds when handed to the channel
};

// Mode of one display or video stream. A new block holds the defaults below.
struct MonitorConfiguration {
  // With these default member initializers, a new block is a 1920x1080 mode at 60/1 frames per
  // second. The struct stays trivially copyable, which LoadRecord and StoreRecord require.
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t frame_rate_numerator = 60;
  // The frame rate is the fraction numerator over denominator, so the defaults give 60 / 1 = 60.
  std::uint32_t frame_rate_denominator = 1;
  std::int32_t desktop_x = 0;
  std::int32_t desktop_y = 0;
  std::uint32_t value_7 = 100;
  // In bits per second; the default of 20,000,000 is 20 Mbit/s.
  std::uint32_t bitrate_bps = 20000000;
  std::uint16_t sdr_white_level_nits = 203;
  std::uint8_t codec = 1;   // 1 H.264, 2 H.265, 3 AV1, 4 pixel frames
  std::uint8_t chroma = 0;  // 0 4:2:0, 1 4:4:4
  std::uint8_t bit_depth = 8;
  std::uint8_t hdr = 0;
  std::uint8_t value_14 = 0;
  std::uint8_t quality = 0;  // 0 speed, 1 balanced, 2 quality
  std::uint8_t value_16 = 1;
  // Fills offsets 41 to 43 so that value_17 sits at 44. StoreRecord copies these bytes as they
  // are, so the {} initializer is what keeps them zero.
  std::uint8_t padding[3] = {};
  std::uint32_t value_17 = 0;
};

// One audio stream format. A new block holds the defaults below.
struct AudioFormat {
  // In Hz. With the default frame duration of 10000 microseconds, one frame spans 48000 * 0.01 =
  // 480 samples.
  std::uint32_t sample_rate = 48000;
  std::uint32_t bitrate = 96000;
  std::uint32_t frame_duration_us = 10000;
  std::uint32_t value_4 = 0;
  std::uint8_t channels = 2;
  std::uint8_t bits_per_sample = 16;
  std::uint8_t value_7 = 2;
  std::uint8_t value_8 = 1;
  std::uint8_t value_9 = 0;
  // Rounds AudioFormat up to 24 bytes, so the two formats in AudioControlRequest start at offsets
  // 40 and 64.
  std::uint8_t padding[3] = {};
};

// 0x100
struct CreateMonitorRequest {
  static constexpr MessageType kType = MESSAGE_TYPE_CREATE_MONITOR;
  // MakeRecordHeader(kType, sequence) fills this with fixed_size 92, the sizeof this struct.
  RecordHeader header{};
  std::uint64_t request_id = 0;
  MonitorConfiguration configuration{};
  std::uint8_t local[12] = {};  // the client's display bookkeeping; never sent
};

// 0x101
struct CreateMonitorResult {
  static constexpr MessageType kType = MESSAGE_TYPE_CREATE_MONITOR_RESULT;
  RecordHeader header{};
  std::uint64_t request_id = 0;
  std::uint32_t status = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t value_4 = 0;
  // Four bytes kept out of the protobuf form; per RecordConversion.h, DecodeRecord writes local
  // bytes as zero.
  std::uint32_t local = 0;
};

// 0x102
struct RemoveMonitorRequest {
  static constexpr MessageType kType = MESSAGE_TYPE_REMOVE_MONITOR;
  RecordHeader header{};
  std::uint64_t request_id = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t local = 0;
};

// 0x103
struct ReconfigureMonitorRequest {
  static constexpr MessageType kType = MESSAGE_TYPE_RECONFIGURE_MONITOR;
  RecordHeader header{};
  std::uint64_t request_id = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t change_mask = 0;  // 0x04 position, 0x40 bitrate
  MonitorConfiguration configuration{};
  std::uint8_t local[12] = {};
};

// 0x104
struct MonitorResult {
  static constexpr MessageType kType = MESSAGE_TYPE_MONITOR_RESULT;
  RecordHeader header{};
  std::uint64_t request_id = 0;
  std::uint32_t status = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t value_4 = 0;
  std::uint32_t value_5 = 0;
};

// 0x200
struct RelativePointerSync {
  static constexpr MessageType kType = MESSAGE_TYPE_RELATIVE_POINTER_SYNC;
  RecordHeader header{};
  std::uint32_t mode_epoch = 0;
  std::uint32_t local = 0;
  // A body field at offset 32, separate from header.sequence at offset 16.
  std::uint64_t sequence = 0;
  std::int64_t total_dx = 0;
  std::int64_t total_dy = 0;
  // In this struct and in AbsolutePointerInput, wheel_y comes before wheel_x; the offset checks
  // below pin that order (56, then 58).
  std::int16_t wheel_y = 0;
  std::int16_t wheel_x = 0;
  std::uint16_t buttons = 0;
  std::uint16_t changed_buttons = 0;
};

// 0x201
struct AbsolutePointerInput {
  static constexpr MessageType kType = MESSAGE_TYPE_ABSOLUTE_POINTER;
  RecordHeader header{};
  std::uint32_t stream_id = 0;
  // Unsigned 16-bit, so each coordinate ranges from 0 to 65535.
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::int16_t wheel_y = 0;
  std::int16_t wheel_x = 0;
  std::uint16_t buttons = 0;
  std::uint16_t changed_buttons = 0;
  // A 32-bit microsecond count wraps after 2^32 microseconds, about 71.6 minutes.
  std::uint32_t timestamp_us = 0;
};

// 0x202
struct KeyboardInput {
  static constexpr MessageType kType = MESSAGE_TYPE_KEYBOARD;
  RecordHeader header{};
  std::uint16_t scan_code = 0;
  std::uint16_t virtual_key = 0;
  std::uint16_t modifiers = 0;
  // pressed and extended are single bytes at offsets 30 and 31, so the 4-byte timestamp starts at
  // 32 and the record ends at 36.
  std::uint8_t pressed = 0;
  std::uint8_t extended = 0;
  std::uint32_t timestamp_us = 0;
};

// 0x204
struct InputStreamHello {
  static constexpr MessageType kType = MESSAGE_TYPE_INPUT_STREAM_HELLO;
  RecordHeader header{};
  std::uint16_t kind = 0;  // 0 unknown, 1 mouse, 2 keyboard, 3 control, 4 audio, 5 clipboard
  // Pads the record from 26 to its fixed size of 28.
  std::uint16_t local = 0;
};

// 0x205
struct InputMetricsEvent {
  static constexpr MessageType kType = MESSAGE_TYPE_INPUT_METRICS;
  RecordHeader header{};
  std::uint16_t input_type = 0;  // a MessageType
  std::uint16_t local = 0;
  std::uint32_t status = 0;
  std::uint64_t sequence = 0;
  // The five 64-bit times fill offsets 40 to 79 and end exactly at the fixed size of 80.
  std::uint64_t client_enqueued_us = 0;
  std::uint64_t client_sent_us = 0;
  std::uint64_t host_received_us = 0;
  std::uint64_t host_ioctl_us = 0;
  std::uint64_t host_completed_us = 0;
};

// 0x300, followed by shape_size bytes of cursor image.
struct CursorStateEvent {
  static constexpr MessageType kType = MESSAGE_TYPE_CURSOR_STATE;
  RecordHeader header{};
  std::uint32_t stream_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t sequence = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t value_6 = 0;
  // An 8-byte field at offset 52, not a multiple of 8; only the 1-byte packing lets it sit there
  // without a gap.
  std::uint64_t value_7 = 0;
  std::uint32_t shape_size = 0;  // equals header.trailing_size
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t pitch = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  std::uint16_t value_13 = 0;
  std::uint8_t shape_type = 0;  // 0 none, 1 BGRA premultiplied, 2 masked colour
  std::uint8_t visible = 0;
  std::uint8_t position_valid = 0;
  std::uint8_t local = 0;
};

// 0x301
struct RequestIdrFrame {
  static constexpr MessageType kType = MESSAGE_TYPE_REQUEST_IDR;
  RecordHeader header{};
  std::uint32_t stream_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t frame_number = 0;
  std::uint32_t reason = 0;
  std::uint32_t local = 0;
};

// 0x302
struct StreamConfigurationEvent {
  static constexpr MessageType kType = MESSAGE_TYPE_STREAM_CONFIGURATION;
  RecordHeader header{};
  std::uint32_t stream_id = 0;  // monitors 0 to 3, application windows 4 to 31
  std::uint32_t generation = 0;
  MonitorConfiguration configuration{};
  std::uint8_t local[12] = {};
};

// 0x303: per-stream receive, loss and timing counters.
struct QualityReport {
  static constexpr MessageType kType = MESSAGE_TYPE_QUALITY_REPORT;
  RecordHeader header{};
  std::uint32_t stream_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t value_3 = 0;
  std::uint64_t value_4 = 0;
  std::uint32_t value_5 = 0;
  std::uint32_t value_6 = 0;
  std::uint32_t value_7 = 0;
  std::uint32_t value_8 = 0;
  std::uint32_t value_9 = 0;
  std::uint32_t value_10 = 0;
  std::uint32_t value_11 = 0;
  std::uint32_t value_12 = 0;
  std::uint64_t value_13 = 0;
  std::uint32_t value_14 = 0;
  std::uint32_t value_15 = 0;
  std::uint32_t value_16 = 0;
  std::int32_t value_17 = 0;
  std::uint32_t value_18 = 0;
  std::uint32_t value_19 = 0;
  std::uint32_t value_20 = 0;
  std::uint32_t value_21 = 0;
  std::uint32_t value_22 = 0;
  std::uint32_t value_23 = 0;
  std::uint32_t value_24 = 0;
};

// 0x304
struct EncoderControlEvent {
  static constexpr MessageType kType = MESSAGE_TYPE_ENCODER_CONTROL;
  RecordHeader header{};
  std::uint32_t stream_id = 0;
  std::uint32_t value_2 = 0;
  std::uint8_t path_state = 0;  // EncoderPathState, 0 to 5
  std::uint8_t reason = 0;      // EncoderControlReason, 0 to 11
  std::uint8_t protected_loss_percent = 0;
  std::uint8_t flags = 0;
  // Permille means parts per thousand, so 25 stands for 2.5 percent.
  std::uint32_t shard_loss_permille = 0;
  std::uint32_t path_loss_permille = 0;
  std::uint32_t delay_above_floor_us = 0;
  std::int32_t delay_gradient_us = 0;
  std::int32_t rtt_gradient_us = 0;
  std::uint32_t minimum_rtt_us = 0;
  // Eight bytes at offset 60, directly after minimum_rtt_us; the packing leaves no gap to align
  // it.
  std::uint64_t delivered_bps = 0;
  std::uint32_t shadow_bps = 0;
  std::uint32_t shadow_maximum_frame_bytes = 0;
  std::uint32_t units_lost = 0;
  std::uint32_t outage_max_us = 0;
  std::uint32_t value_18 = 0;
  std::uint32_t target_bps = 0;
  // Thirteen values, 104 bytes, running from offset 92 to the end at 196.
  std::uint64_t value_20[kEncoderControlValueCount] = {};
};

// 0x305
struct InvalidateReferenceFramesRequest {
  static constexpr MessageType kType = MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES;
  RecordHeader header{};
  std::uint32_t stream_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t first_frame = 0;  // first lost frame
  std::uint64_t last_frame = 0;   // newest frame received
};

// 0x400
struct AudioControlRequest {
  static constexpr MessageType kType = MESSAGE_TYPE_AUDIO_CONTROL;
  RecordHeader header{};
  std::uint64_t request_id = 0;
  std::uint32_t flags = 0;  // 0x02 microphone enabled
  std::uint32_t value_3 = 0;
  // Two 24-byte AudioFormat blocks at offsets 40 and 64: 40 + 24 + 24 = 88, the fixed size.
  AudioFormat playback_format{};
  AudioFormat microphone_format{};
};

// 0x401
struct AudioStreamConfigurationEvent {
  static constexpr MessageType kType = MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION;
  RecordHeader header{};
  std::uint64_t value_1 = 0;
  std::uint32_t value_2 = 0;
  std::uint32_t value_3 = 0;
  std::uint32_t value_4 = 0;
  std::uint32_t value_5 = 0;
  std::uint32_t flags = 0;  // bit 0 playback enabled
  std::uint32_t value_7 = 0;
  std::uint32_t value_8 = 0;  // a duration in microseconds
  std::uint32_t local = 0;
  // The two formats begin at 64 and 88 and close the record at 112.
  AudioFormat playback_format{};
  AudioFormat microphone_format{};
};

// 0x402
struct MicrophoneStateEvent {
  static constexpr MessageType kType = MESSAGE_TYPE_MICROPHONE_STATE;
  RecordHeader header{};
  std::uint32_t value_1 = 0;
  std::uint32_t value_2 = 0;
  std::uint32_t value_3 = 0;
  std::uint32_t value_4 = 0;
  // Starts at offset 40, so 40 + 24 = 64 gives the fixed size.
  AudioFormat format{};
};

// 0x403
struct AudioQualityReport {
  static constexpr MessageType kType = MESSAGE_TYPE_AUDIO_QUALITY_REPORT;
  RecordHeader header{};
  std::uint32_t value_1 = 0;
  std::uint32_t value_2 = 0;
  std::uint64_t value_3 = 0;
  std::uint32_t value_4 = 0;
  std::uint32_t value_5 = 0;
  std::uint32_t value_6 = 0;
  std::uint32_t value_7 = 0;
  std::uint32_t value_8 = 0;
  std::uint32_t value_9 = 0;
  std::uint32_t value_10 = 0;
  std::uint32_t value_11 = 0;
};

// 0x500
struct SessionStatusEvent {
  static constexpr MessageType kType = MESSAGE_TYPE_SESSION_STATUS;
  RecordHeader header{};
  std::uint16_t kind = 0;  // 0 unknown, 1 ended, 2 RDS error, 3 init failure, 4 media failure
  std::uint16_t local = 0;
  std::uint32_t detail = 0;
  std::uint32_t error_code = 0;
  std::uint32_t local2 = 0;
};

// 0x600 to 0x603 (which one shows in header.type), followed by 0 to 32768 data bytes.
struct ClipboardRecord {
  // The struct has no kType because it serves all four clipboard types, so header.type is the only
  // thing that tells them apart.
  RecordHeader header{};
  std::uint64_t transfer_id = 0;
  std::uint32_t total_size = 0;
  std::uint32_t offset = 0;
  // These same four bytes hold either a format or a status, and header.type decides which.
  std::uint32_t format_or_status = 0;
};

#pragma pack(pop)

// ---- Layout checks -------------------------------------------------------------

#define ZV_RECORD_FIELD(T, field, off) \
  static_assert(offsetof(T, field) == (off), #T "::" #field " offset")

// Each header offset is pinned separately because every record's body starts at byte 24 and every
// reader depends on these positions.
static_assert(sizeof(RecordHeader) == 24);
ZV_RECORD_FIELD(RecordHeader, magic, 0);
ZV_RECORD_FIELD(RecordHeader, version, 4);
ZV_RECORD_FIELD(RecordHeader, type, 6);
ZV_RECORD_FIELD(RecordHeader, fixed_size, 8);
ZV_RECORD_FIELD(RecordHeader, flags, 10);
ZV_RECORD_FIELD(RecordHeader, trailing_size, 12);
ZV_RECORD_FIELD(RecordHeader, sequence, 16);

static_assert(sizeof(InputTimestampTelemetry) == kInputTimestampTelemetrySize);
ZV_RECORD_FIELD(InputTimestampTelemetry, sent_us, 8);

static_assert(sizeof(MonitorConfiguration) == 48);
ZV_RECORD_FIELD(MonitorConfiguration, desktop_x, 16);
ZV_RECORD_FIELD(MonitorConfiguration, value_7, 24);
ZV_RECORD_FIELD(MonitorConfiguration, bitrate_bps, 28);
ZV_RECORD_FIELD(MonitorConfiguration, sdr_white_level_nits, 32);
ZV_RECORD_FIELD(MonitorConfiguration, codec, 34);
ZV_RECORD_FIELD(MonitorConfiguration, chroma, 35);
ZV_RECORD_FIELD(MonitorConfiguration, bit_depth, 36);
ZV_RECORD_FIELD(MonitorConfiguration, hdr, 37);
ZV_RECORD_FIELD(MonitorConfiguration, value_14, 38);
ZV_RECORD_FIELD(MonitorConfiguration, quality, 39);
ZV_RECORD_FIELD(MonitorConfiguration, value_16, 40);
ZV_RECORD_FIELD(MonitorConfiguration, padding, 41);
ZV_RECORD_FIELD(MonitorConfiguration, value_17, 44);

static_assert(sizeof(AudioFormat) == 24);
ZV_RECORD_FIELD(AudioFormat, value_4, 12);
ZV_RECORD_FIELD(AudioFormat, channels, 16);
ZV_RECORD_FIELD(AudioFormat, bits_per_sample, 17);
ZV_RECORD_FIELD(AudioFormat, value_7, 18);
ZV_RECORD_FIELD(AudioFormat, value_8, 19);
ZV_RECORD_FIELD(AudioFormat, value_9, 20);
ZV_RECORD_FIELD(AudioFormat, padding, 21);

// Without pack(1), this struct would round up to 96 bytes, the next multiple of the header's
// 8-byte alignment, and this check against 92 would fail.
static_assert(sizeof(CreateMonitorRequest) == 92);
ZV_RECORD_FIELD(CreateMonitorRequest, request_id, 24);
ZV_RECORD_FIELD(CreateMonitorRequest, configuration, 32);
ZV_RECORD_FIELD(CreateMonitorRequest, local, 80);

static_assert(sizeof(CreateMonitorResult) == 48);
ZV_RECORD_FIELD(CreateMonitorResult, status, 32);
ZV_RECORD_FIELD(CreateMonitorResult, stream_id, 36);
ZV_RECORD_FIELD(CreateMonitorResult, value_4, 40);
ZV_RECORD_FIELD(CreateMonitorResult, local, 44);

static_assert(sizeof(RemoveMonitorRequest) == 40);
ZV_RECORD_FIELD(RemoveMonitorRequest, stream_id, 32);

static_assert(sizeof(ReconfigureMonitorRequest) == 100);
ZV_RECORD_FIELD(ReconfigureMonitorRequest, stream_id, 32);
ZV_RECORD_FIELD(ReconfigureMonitorRequest, change_mask, 36);
ZV_RECORD_FIELD(ReconfigureMonitorRequest, configuration, 40);
ZV_RECORD_FIELD(ReconfigureMonitorRequest, local, 88);

static_assert(sizeof(MonitorResult) == 48);
ZV_RECORD_FIELD(MonitorResult, value_4, 40);
ZV_RECORD_FIELD(MonitorResult, value_5, 44);

static_assert(sizeof(RelativePointerSync) == 64);
ZV_RECORD_FIELD(RelativePointerSync, mode_epoch, 24);
ZV_RECORD_FIELD(RelativePointerSync, sequence, 32);
ZV_RECORD_FIELD(RelativePointerSync, total_dx, 40);
ZV_RECORD_FIELD(RelativePointerSync, total_dy, 48);
ZV_RECORD_FIELD(RelativePointerSync, wheel_y, 56);
ZV_RECORD_FIELD(RelativePointerSync, wheel_x, 58);
ZV_RECORD_FIELD(RelativePointerSync, buttons, 60);
ZV_RECORD_FIELD(RelativePointerSync, changed_buttons, 62);

static_assert(sizeof(AbsolutePointerInput) == 44);
ZV_RECORD_FIELD(AbsolutePointerInput, x, 28);
ZV_RECORD_FIELD(AbsolutePointerInput, y, 30);
ZV_RECORD_FIELD(AbsolutePointerInput, wheel_y, 32);
ZV_RECORD_FIELD(AbsolutePointerInput, wheel_x, 34);
ZV_RECORD_FIELD(AbsolutePointerInput, buttons, 36);
ZV_RECORD_FIELD(AbsolutePointerInput, changed_buttons, 38);
ZV_RECORD_FIELD(AbsolutePointerInput, timestamp_us, 40);

static_assert(sizeof(KeyboardInput) == 36);
ZV_RECORD_FIELD(KeyboardInput, virtual_key, 26);
ZV_RECORD_FIELD(KeyboardInput, modifiers, 28);
ZV_RECORD_FIELD(KeyboardInput, pressed, 30);
ZV_RECORD_FIELD(KeyboardInput, extended, 31);
ZV_RECORD_FIELD(KeyboardInput, timestamp_us, 32);

static_assert(sizeof(InputStreamHello) == 28);
ZV_RECORD_FIELD(InputStreamHello, kind, 24);

static_assert(sizeof(InputMetricsEvent) == 80);
ZV_RECORD_FIELD(InputMetricsEvent, status, 28);
ZV_RECORD_FIELD(InputMetricsEvent, sequence, 32);
ZV_RECORD_FIELD(InputMetricsEvent, client_enqueued_us, 40);
ZV_RECORD_FIELD(InputMetricsEvent, host_completed_us, 72);

static_assert(sizeof(CursorStateEvent) == 80);
ZV_RECORD_FIELD(CursorStateEvent, sequence, 32);
ZV_RECORD_FIELD(CursorStateEvent, x, 40);
ZV_RECORD_FIELD(CursorStateEvent, y, 44);
ZV_RECORD_FIELD(CursorStateEvent, value_6, 48);
ZV_RECORD_FIELD(CursorStateEvent, value_7, 52);
ZV_RECORD_FIELD(CursorStateEvent, shape_size, 60);
ZV_RECORD_FIELD(CursorStateEvent, width, 64);
ZV_RECORD_FIELD(CursorStateEvent, value_13, 74);
ZV_RECORD_FIELD(CursorStateEvent, shape_type, 76);
ZV_RECORD_FIELD(CursorStateEvent, visible, 77);
ZV_RECORD_FIELD(CursorStateEvent, position_valid, 78);
ZV_RECORD_FIELD(CursorStateEvent, local, 79);

static_assert(sizeof(RequestIdrFrame) == 48);
ZV_RECORD_FIELD(RequestIdrFrame, frame_number, 32);
ZV_RECORD_FIELD(RequestIdrFrame, reason, 40);

static_assert(sizeof(StreamConfigurationEvent) == 92);
ZV_RECORD_FIELD(StreamConfigurationEvent, configuration, 32);
ZV_RECORD_FIELD(StreamConfigurationEvent, local, 80);

static_assert(sizeof(QualityReport) == 132);
ZV_RECORD_FIELD(QualityReport, value_3, 32);
ZV_RECORD_FIELD(QualityReport, value_4, 40);
ZV_RECORD_FIELD(QualityReport, value_5, 48);
ZV_RECORD_FIELD(QualityReport, value_12, 76);
ZV_RECORD_FIELD(QualityReport, value_13, 80);
ZV_RECORD_FIELD(QualityReport, value_14, 88);
ZV_RECORD_FIELD(QualityReport, value_17, 100);
ZV_RECORD_FIELD(QualityReport, value_18, 104);
ZV_RECORD_FIELD(QualityReport, value_24, 128);

static_assert(sizeof(EncoderControlEvent) == 196);
ZV_RECORD_FIELD(EncoderControlEvent, path_state, 32);
ZV_RECORD_FIELD(EncoderControlEvent, reason, 33);
ZV_RECORD_FIELD(EncoderControlEvent, protected_loss_percent, 34);
ZV_RECORD_FIELD(EncoderControlEvent, flags, 35);
ZV_RECORD_FIELD(EncoderControlEvent, shard_loss_permille, 36);
ZV_RECORD_FIELD(EncoderControlEvent, delay_gradient_us, 48);
ZV_RECORD_FIELD(EncoderControlEvent, minimum_rtt_us, 56);
ZV_RECORD_FIELD(EncoderControlEvent, delivered_bps, 60);
ZV_RECORD_FIELD(EncoderControlEvent, shadow_bps, 68);
ZV_RECORD_FIELD(EncoderControlEvent, outage_max_us, 80);
ZV_RECORD_FIELD(EncoderControlEvent, value_18, 84);
ZV_RECORD_FIELD(EncoderControlEvent, target_bps, 88);
ZV_RECORD_FIELD(EncoderControlEvent, value_20, 92);

static_assert(sizeof(InvalidateReferenceFramesRequest) == 48);
ZV_RECORD_FIELD(InvalidateReferenceFramesRequest, first_frame, 32);
ZV_RECORD_FIELD(InvalidateReferenceFramesRequest, last_frame, 40);

static_assert(sizeof(AudioControlRequest) == 88);
ZV_RECORD_FIELD(AudioControlRequest, flags, 32);
ZV_RECORD_FIELD(AudioControlRequest, value_3, 36);
ZV_RECORD_FIELD(AudioControlRequest, playback_format, 40);
ZV_RECORD_FIELD(AudioControlRequest, microphone_format, 64);

static_assert(sizeof(AudioStreamConfigurationEvent) == 112);
ZV_RECORD_FIELD(AudioStreamConfigurationEvent, value_2, 32);
ZV_RECORD_FIELD(AudioStreamConfigurationEvent, flags, 48);
ZV_RECORD_FIELD(AudioStreamConfigurationEvent, value_8, 56);
ZV_RECORD_FIELD(AudioStreamConfigurationEvent, local, 60);
ZV_RECORD_FIELD(AudioStreamConfigurationEvent, playback_format, 64);
ZV_RECORD_FIELD(AudioStreamConfigurationEvent, microphone_format, 88);

static_assert(sizeof(MicrophoneStateEvent) == 64);
ZV_RECORD_FIELD(MicrophoneStateEvent, value_4, 36);
ZV_RECORD_FIELD(MicrophoneStateEvent, format, 40);

static_assert(sizeof(AudioQualityReport) == 72);
ZV_RECORD_FIELD(AudioQualityReport, value_3, 32);
ZV_RECORD_FIELD(AudioQualityReport, value_4, 40);
ZV_RECORD_FIELD(AudioQualityReport, value_11, 68);

static_assert(sizeof(SessionStatusEvent) == 40);
ZV_RECORD_FIELD(SessionStatusEvent, detail, 28);
ZV_RECORD_FIELD(SessionStatusEvent, error_code, 32);
ZV_RECORD_FIELD(SessionStatusEvent, local2, 36);

static_assert(sizeof(ClipboardRecord) == 44);
ZV_RECORD_FIELD(ClipboardRecord, transfer_id, 24);
ZV_RECORD_FIELD(ClipboardRecord, total_size, 32);
ZV_RECORD_FIELD(ClipboardRecord, offset, 36);
ZV_RECORD_FIELD(ClipboardRecord, format_or_status, 40);

#undef ZV_RECORD_FIELD

// Only types that have a kType member qualify, which leaves ClipboardRecord out; it is checked
// separately below.
template <typename T>
requires requires {
  T::kType;
}
// Ties each struct's sizeof to RecordFixedSize so the table and the layouts cannot drift apart. A
// new record struct is checked only once it is added to the list below.
constexpr bool kLayoutMatchesType = sizeof(T) == RecordFixedSize(T::kType);
static_assert(kLayoutMatchesType<CreateMonitorRequest> && kLayoutMatchesType<CreateMonitorResult> &&
              kLayoutMatchesType<RemoveMonitorRequest> &&
              kLayoutMatchesType<ReconfigureMonitorRequest> && kLayoutMatchesType<MonitorResult> &&
              kLayoutMatchesType<RelativePointerSync> && kLayoutMatchesType<AbsolutePointerInput> &&
              kLayoutMatchesType<KeyboardInput> && kLayoutMatchesType<InputStreamHello> &&
              kLayoutMatchesType<InputMetricsEvent> && kLayoutMatchesType<CursorStateEvent> &&
              kLayoutMatchesType<RequestIdrFrame> && kLayoutMatchesType<StreamConfigurationEvent> &&
              kLayoutMatchesType<QualityReport> && kLayoutMatchesType<EncoderControlEvent> &&
              kLayoutMatchesType<InvalidateReferenceFramesRequest> &&
              kLayoutMatchesType<AudioControlRequest> &&
              kLayoutMatchesType<AudioStreamConfigurationEvent> &&
              kLayoutMatchesType<MicrophoneStateEvent> && kLayoutMatchesType<AudioQualityReport> &&
              kLayoutMatchesType<SessionStatusEvent>);
// The four clipboard types share one size, so checking against CHUNK also covers HELLO, ACK and
// STATUS.
static_assert(sizeof(ClipboardRecord) == RecordFixedSize(MESSAGE_TYPE_CLIPBOARD_CHUNK));

// ---- Unaligned access ------------------------------------------------------------

// Copies sizeof(T) bytes starting at `bytes` into a T. The caller has checked that
// they are there.
template <typename T>
requires std::is_trivially_copyable_v<T>
inline T LoadRecord(const std::uint8_t* bytes) noexcept {
  // Default-initialized and then fully overwritten by the copy, so T's member initializers have no
  // effect on the result.
  T value;
  // Copying from a byte address of any alignment avoids both unaligned loads and the aliasing
  // problems a pointer cast would bring. No length is passed, so all sizeof(T) bytes must already
  // be known to exist.
  std::memcpy(static_cast<void*>(&value), bytes, sizeof(T));
  return value;
}

// Copies a T into sizeof(T) bytes starting at `bytes`.
template <typename T>
requires std::is_trivially_copyable_v<T>
inline void StoreRecord(const T& value, std::uint8_t* bytes) noexcept {
  // Writes exactly sizeof(T) bytes, padding arrays included, so zeroed padding in `value` becomes
  // zeroed padding in the stream.
  std::memcpy(bytes, static_cast<const void*>(&value), sizeof(T));
}

// A header filled the way this client's writers fill it: magic, version 1, the
// type's fixed size and the given flags (RecordFlags::Standard is always added).
inline RecordHeader MakeRecordHeader(MessageType type, std::uint64_t sequence,
                                     std::uint32_t trailing_size = 0,
                                     std::uint16_t flags = RecordFlags::Standard) noexcept {
  // Starts from all zeros, so no header field is left indeterminate.
  RecordHeader header{};
  header.magic = kRecordMagic;
  header.version = kRecordVersion;
  header.type = type;
  // This is 0 for a value that is no record type, such as MESSAGE_TYPE_TEXT, and the header is
  // still built.
  header.fixed_size = RecordFixedSize(type);
  // Standard is OR-ed into whatever the caller passes: flags 0x08 gives 0x0A, and flags 0 still
  // gives 0x02. Bits above 0x0F are not cleared here.
  header.flags = static_cast<std::uint16_t>(flags | RecordFlags::Standard);
  // Must count whatever follows the fixed part, for example 16 when InputTimestamps is set.
  header.trailing_size = trailing_size;
  header.sequence = sequence;
  return header;
}

// The record's header from the first 24 bytes of `record`; false when fewer are
// there or the magic or version is wrong. Readers check at least this before they
// look at a body.
inline bool ReadRecordHeader(std::span<const std::uint8_t> record, RecordHeader& out) noexcept {
  // A span shorter than 24 bytes fails before any read.
  if (record.size() < kRecordHeaderSize) return false;
  // The span's data may have any alignment, so the header is copied, not cast.
  const auto header = LoadRecord<RecordHeader>(record.data());
  // Only magic and version are checked here; type, fixed_size, flags and trailing_size are left to
  // the reader, and EncodeRecord checks the type, fixed size and flags.
  if (header.magic != kRecordMagic || header.version != kRecordVersion) return false;
  // Assigned only on success, so a failed call leaves `out` unchanged.
  out = header;
  return true;
}

}  // namespace zorvan::protocol
