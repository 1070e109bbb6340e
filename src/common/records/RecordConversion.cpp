/*
 * Converts one record at a time between its binary form and a pb::Record; the binary form is a
 * header-led fixed part plus an optional trailing part. EncodeRecord checks the header against
 * RecordFixedSize for its type. EncodeRecordBody then copies the fixed part into the matching
 * payload member, and turns the trailing part into shape, clipboard data, rail control bytes or
 * input telemetry. DecodeRecord checks flags and telemetry. DecodeRecordBody range-checks each
 * value the binary layout holds in fewer bits, fills the layout struct and passes it to
 * AppendRecord. A payload's oneof field number is its message type plus 16.
 */
#include "common/records/RecordConversion.h"

#include <cstring>
#include <limits>
#include <new>

#include "common/records/RecordLayouts.h"
#include "zorvanesse_protocol_v1.pb.h"

#if ZV_HAVE_RAIL_CONTROL
#include "common/rail/RailControl.h"
#endif

namespace zorvan::protocol {
namespace {

namespace pb = zorvanesse::protocol::v1;
using Bytes = std::span<const std::uint8_t>;

// The decode direction checks values with these before narrowing casts, because the message
// carries them in 32 bits while the layout holds 8 or 16. For example, 255 passes FitsU8 and 256
// is refused instead of wrapping to 0.
constexpr bool FitsU8(std::uint32_t v) {
  return v <= std::numeric_limits<std::uint8_t>::max();
}
constexpr bool FitsU16(std::uint32_t v) {
  return v <= std::numeric_limits<std::uint16_t>::max();
}
// Accepts -32768 to 32767. A wheel value of 40000 is refused here, where the cast would otherwise
// silently turn it negative.
constexpr bool FitsI16(std::int32_t v) {
  return v >= std::numeric_limits<std::int16_t>::min() &&
         v <= std::numeric_limits<std::int16_t>::max();
}
// Enum fields are open int32 values; a negative value is out of any range.
constexpr bool EnumAtMost(int v, int max) {
  // Treats the enum as running contiguously from 0 to `max`. So max + 1 and every negative value
  // are refused, and only values the narrowing cast can hold reach the layout.
  return v >= 0 && v <= max;
}

// A rail control record has no body: the header is its whole fixed part.
struct RailControlFixedPart {
  // Left zeroed here; AppendRecord fills every header field when the record is written.
  RecordHeader header{};
};
// Guarantees that this struct adds nothing after the header, so the fixed part written for a rail
// control record is exactly the header.
static_assert(sizeof(RailControlFixedPart) == kRecordHeaderSize);

bool HasTelemetryFlag(std::uint32_t flags) {
  // Only this bit decides whether a telemetry trailer is expected. Other flag bits do not affect
  // the trailer rule.
  return (flags & RecordFlags::InputTimestamps) != 0;
}

// The payload of a rail control record must be one acceptable serialized control
// message. Without the rail codec in the build no such record is accepted.
bool RailControlBytesAcceptable(Bytes bytes) {
#if ZV_HAVE_RAIL_CONTROL
  // Every rail control record in either direction passes through this check, so its verdict
  // decides which payloads cross the codec.
  return rail::ValidateControlBytes(bytes);
#else
  (void)bytes;
  // Without the rail codec, every rail control record fails to encode and to decode.
  return false;
#endif
}

// A view of the string's bytes, with no copy made. It is valid only while the string is alive and
// unchanged.
Bytes AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void SetBytes(std::string* field, Bytes bytes) {
  // Replaces the field's whole content with a copy of `bytes`. An empty span leaves the field
  // empty.
  field->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The four clipboard types share one message type, each in its own payload member.
pb::ClipboardRecord* MutableClipboardMember(pb::Record& record, std::uint16_t type) {
  // Only reached for the four clipboard types, so the default case stands for the status type. The
  // member that is set carries the type, and ClipboardMember reads it back.
  switch (type) {
    case MESSAGE_TYPE_CLIPBOARD_HELLO:
      return record.mutable_clipboard_hello();
    case MESSAGE_TYPE_CLIPBOARD_CHUNK:
      return record.mutable_clipboard_chunk();
    case MESSAGE_TYPE_CLIPBOARD_ACK:
      return record.mutable_clipboard_ack();
    default:
      return record.mutable_clipboard_status();
  }
}

// The clipboard member that is set, or null when the payload is of another type.
const pb::ClipboardRecord* ClipboardMember(const pb::Record& record) {
  // Returns null for every non-clipboard payload. Its callers only use it where the payload case
  // is one of the four clipboard members, so they dereference it without a check.
  switch (record.payload_case()) {
    case pb::Record::kClipboardHello:
      return &record.clipboard_hello();
    case pb::Record::kClipboardChunk:
      return &record.clipboard_chunk();
    case pb::Record::kClipboardAck:
      return &record.clipboard_ack();
    case pb::Record::kClipboardStatus:
      return &record.clipboard_status();
    default:
      return nullptr;
  }
}

// ---- Binary to protobuf ----------------------------------------------------------

// Trailer rule of every type without a trailing part of its own: nothing follows
// the fixed part, except the 16-byte telemetry on the three input types when the
// header carries RecordFlags::InputTimestamps.
bool EncodeRecordTrailer(const RecordHeader& header, Bytes rest, pb::Record& out) {
  // Without the flag, any trailing byte at all fails the record. A keyboard record carrying 16
  // trailing bytes but no flag is refused.
  if (!HasTelemetryFlag(header.flags)) return rest.empty();
  // With the flag, the type must be one of the input types and the trailer exactly
  // kInputTimestampTelemetrySize bytes long. One byte more or less fails.
  if (!IsInputRecordType(header.type) || rest.size() != kInputTimestampTelemetrySize) {
    return false;
  }
  const auto telemetry = LoadRecord<InputTimestampTelemetry>(rest.data());
  // Setting these fields creates the input_timestamps member. DecodeRecord relies on that presence
  // to restore both the flag and the trailer.
  auto* m = out.mutable_input_timestamps();
  m->set_enqueued_us(telemetry.enqueued_us);
  m->set_sent_us(telemetry.sent_us);
  return true;
}

// No range checks are needed in this direction: each binary value goes into the message as it is.
// DecodeMonitorConfiguration checks the fields that the layout holds in 8 or 16 bits on the way
// back. The layout's padding is not carried.
void EncodeMonitorConfiguration(const MonitorConfiguration& b, pb::MonitorConfiguration& m) {
  m.set_width(b.width);
  m.set_height(b.height);
  m.set_frame_rate_numerator(b.frame_rate_numerator);
  m.set_frame_rate_denominator(b.frame_rate_denominator);
  m.set_desktop_x(b.desktop_x);
  m.set_desktop_y(b.desktop_y);
  m.set_value_7(b.value_7);
  m.set_bitrate_bps(b.bitrate_bps);
  m.set_sdr_white_level_nits(b.sdr_white_level_nits);
  m.set_codec(b.codec);
  m.set_chroma(b.chroma);
  m.set_bit_depth(b.bit_depth);
  m.set_hdr(b.hdr);
  m.set_value_14(b.value_14);
  m.set_quality(b.quality);
  m.set_value_16(b.value_16);
  m.set_value_17(b.value_17);
}

void EncodeAudioFormat(const AudioFormat& b, pb::AudioFormat& m) {
  m.set_sample_rate(b.sample_rate);
  m.set_bitrate(b.bitrate);
  m.set_frame_duration_us(b.frame_duration_us);
  m.set_value_4(b.value_4);
  m.set_channels(b.channels);
  m.set_bits_per_sample(b.bits_per_sample);
  m.set_value_7(b.value_7);
  m.set_value_8(b.value_8);
  m.set_value_9(b.value_9);
}

// The mutable_ calls always create both format sub-messages. That matters because the decode side
// refuses an AudioControlRequest that lacks either one.
void EncodeAudioControlRequest(const AudioControlRequest& r, pb::AudioControlRequest& m) {
  m.set_request_id(r.request_id);
  m.set_flags(r.flags);
  m.set_value_3(r.value_3);
  EncodeAudioFormat(r.playback_format, *m.mutable_playback_format());
  EncodeAudioFormat(r.microphone_format, *m.mutable_microphone_format());
}

void EncodeAudioStreamConfiguration(const AudioStreamConfigurationEvent& r,
                                    pb::AudioStreamConfigurationEvent& m) {
  m.set_value_1(r.value_1);
  m.set_value_2(r.value_2);
  m.set_value_3(r.value_3);
  m.set_value_4(r.value_4);
  m.set_value_5(r.value_5);
  m.set_flags(r.flags);
  m.set_value_7(r.value_7);
  m.set_value_8(r.value_8);
  EncodeAudioFormat(r.playback_format, *m.mutable_playback_format());
  EncodeAudioFormat(r.microphone_format, *m.mutable_microphone_format());
}

void EncodeEncoderControlEvent(const EncoderControlEvent& r, pb::EncoderControlEvent& m) {
  m.set_stream_id(r.stream_id);
  m.set_value_2(r.value_2);
  // The stored byte is passed through without a check. Decoding refuses values above
  // ENCODER_PATH_STATE_CLEAN, and above ENCODER_CONTROL_REASON_PARITY_RELAXED for the reason.
  m.set_path_state(static_cast<pb::EncoderPathState>(r.path_state));
  m.set_reason(static_cast<pb::EncoderControlReason>(r.reason));
  m.set_protected_loss_percent(r.protected_loss_percent);
  m.set_flags(r.flags);
  m.set_shard_loss_permille(r.shard_loss_permille);
  m.set_path_loss_permille(r.path_loss_permille);
  m.set_delay_above_floor_us(r.delay_above_floor_us);
  m.set_delay_gradient_us(r.delay_gradient_us);
  m.set_rtt_gradient_us(r.rtt_gradient_us);
  m.set_minimum_rtt_us(r.minimum_rtt_us);
  m.set_delivered_bps(r.delivered_bps);
  m.set_shadow_bps(r.shadow_bps);
  m.set_shadow_maximum_frame_bytes(r.shadow_maximum_frame_bytes);
  m.set_units_lost(r.units_lost);
  m.set_outage_max_us(r.outage_max_us);
  m.set_value_18(r.value_18);
  m.set_target_bps(r.target_bps);
  // Entries 0 to the last non-zero one; nothing when all are zero.
  std::size_t count = kEncoderControlValueCount;
  while (count > 0 && r.value_20[count - 1] == 0) --count;
  // Zero entries at the end are trimmed, and zeros before the last non-zero entry stay. For
  // example, {5, 0, 7, 0, ..., 0} gives count 3 and sends 5, 0, 7. Reserve sizes the repeated
  // field once, so each AddAlreadyReserved appends without growing it.
  auto* values = m.mutable_value_20();
  values->Reserve(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t value = r.value_20[i];  // a copy: packed members do not bind to references
    values->AddAlreadyReserved(value);
  }
}

// `record` is the whole record and `p` the start of its fixed part; EncodeRecord has already
// checked that the fixed part is there. Types without a trailing part of their own break out to
// EncodeRecordTrailer. The cursor, clipboard and rail control cases own their trailing part,
// return directly, and refuse the telemetry flag themselves.
bool EncodeRecordBody(const RecordHeader& header, Bytes record, Bytes rest, pb::Record& out) {
  const std::uint8_t* p = record.data();
  switch (header.type) {
    case MESSAGE_TYPE_CREATE_MONITOR: {
      const auto r = LoadRecord<CreateMonitorRequest>(p);
      auto* m = out.mutable_create_monitor();
      m->set_request_id(r.request_id);
      EncodeMonitorConfiguration(r.configuration, *m->mutable_configuration());
      break;
    }
    case MESSAGE_TYPE_CREATE_MONITOR_RESULT: {
      const auto r = LoadRecord<CreateMonitorResult>(p);
      auto* m = out.mutable_create_monitor_result();
      m->set_request_id(r.request_id);
      m->set_status(r.status);
      m->set_stream_id(r.stream_id);
      m->set_value_4(r.value_4);
      break;
    }
    case MESSAGE_TYPE_REMOVE_MONITOR: {
      const auto r = LoadRecord<RemoveMonitorRequest>(p);
      auto* m = out.mutable_remove_monitor();
      m->set_request_id(r.request_id);
      m->set_stream_id(r.stream_id);
      break;
    }
    case MESSAGE_TYPE_RECONFIGURE_MONITOR: {
      const auto r = LoadRecord<ReconfigureMonitorRequest>(p);
      auto* m = out.mutable_reconfigure_monitor();
      m->set_request_id(r.request_id);
      m->set_stream_id(r.stream_id);
      m->set_change_mask(r.change_mask);
      EncodeMonitorConfiguration(r.configuration, *m->mutable_configuration());
      break;
    }
    case MESSAGE_TYPE_MONITOR_RESULT: {
      const auto r = LoadRecord<MonitorResult>(p);
      auto* m = out.mutable_monitor_result();
      m->set_request_id(r.request_id);
      m->set_status(r.status);
      m->set_stream_id(r.stream_id);
      m->set_value_4(r.value_4);
      m->set_value_5(r.value_5);
      break;
    }
    case MESSAGE_TYPE_RELATIVE_POINTER_SYNC: {
      const auto r = LoadRecord<RelativePointerSync>(p);
      auto* m = out.mutable_relative_pointer_sync();
      m->set_mode_epoch(r.mode_epoch);
      m->set_sequence(r.sequence);
      m->set_total_dx(r.total_dx);
      m->set_total_dy(r.total_dy);
      m->set_wheel_y(r.wheel_y);
      m->set_wheel_x(r.wheel_x);
      m->set_buttons(r.buttons);
      m->set_changed_buttons(r.changed_buttons);
      break;
    }
    case MESSAGE_TYPE_ABSOLUTE_POINTER: {
      const auto r = LoadRecord<AbsolutePointerInput>(p);
      auto* m = out.mutable_absolute_pointer();
      m->set_stream_id(r.stream_id);
      m->set_x(r.x);
      m->set_y(r.y);
      m->set_wheel_y(r.wheel_y);
      m->set_wheel_x(r.wheel_x);
      m->set_buttons(r.buttons);
      m->set_changed_buttons(r.changed_buttons);
      m->set_timestamp_us(r.timestamp_us);
      break;
    }
    case MESSAGE_TYPE_KEYBOARD: {
      const auto r = LoadRecord<KeyboardInput>(p);
      auto* m = out.mutable_keyboard();
      m->set_scan_code(r.scan_code);
      m->set_virtual_key(r.virtual_key);
      m->set_modifiers(r.modifiers);
      m->set_pressed(r.pressed);
      m->set_extended(r.extended);
      m->set_timestamp_us(r.timestamp_us);
      break;
    }
    case MESSAGE_TYPE_INPUT_STREAM_HELLO: {
      const auto r = LoadRecord<InputStreamHello>(p);
      // The kind is passed through unchecked; decoding accepts only values up to
      // INPUT_STREAM_KIND_CLIPBOARD.
      out.mutable_input_stream_hello()->set_kind(static_cast<pb::InputStreamKind>(r.kind));
      break;
    }
    case MESSAGE_TYPE_INPUT_METRICS: {
      const auto r = LoadRecord<InputMetricsEvent>(p);
      auto* m = out.mutable_input_metrics();
      m->set_input_type(static_cast<pb::MessageType>(r.input_type));
      m->set_status(r.status);
      m->set_sequence(r.sequence);
      m->set_client_enqueued_us(r.client_enqueued_us);
      m->set_client_sent_us(r.client_sent_us);
      m->set_host_received_us(r.host_received_us);
      m->set_host_ioctl_us(r.host_ioctl_us);
      m->set_host_completed_us(r.host_completed_us);
      break;
    }
    case MESSAGE_TYPE_CURSOR_STATE: {
      const auto r = LoadRecord<CursorStateEvent>(p);
      // The trailing part is the cursor shape, so telemetry cannot share it. The length stored in
      // the fixed part must equal the trailing bytes, so shape_size 4096 with 4000 trailing bytes
      // is refused.
      if (HasTelemetryFlag(header.flags) || r.shape_size != rest.size()) return false;
      auto* m = out.mutable_cursor_state();
      m->set_stream_id(r.stream_id);
      m->set_generation(r.generation);
      m->set_sequence(r.sequence);
      m->set_x(r.x);
      m->set_y(r.y);
      m->set_value_6(r.value_6);
      m->set_value_7(r.value_7);
      m->set_width(r.width);
      m->set_height(r.height);
      m->set_pitch(r.pitch);
      m->set_hotspot_x(r.hotspot_x);
      m->set_hotspot_y(r.hotspot_y);
      m->set_value_13(r.value_13);
      m->set_shape_type(static_cast<pb::CursorShapeType>(r.shape_type));
      m->set_visible(r.visible);
      m->set_position_valid(r.position_valid);
      // The shape is copied whole, so a cursor record encodes to a message at least as large as
      // its shape.
      SetBytes(m->mutable_shape(), rest);
      // Returns without the trailer rule, which would refuse the non-empty shape.
      return true;
    }
    case MESSAGE_TYPE_REQUEST_IDR: {
      const auto r = LoadRecord<RequestIdrFrame>(p);
      auto* m = out.mutable_request_idr();
      m->set_stream_id(r.stream_id);
      m->set_generation(r.generation);
      m->set_frame_number(r.frame_number);
      m->set_reason(r.reason);
      break;
    }
    case MESSAGE_TYPE_STREAM_CONFIGURATION: {
      const auto r = LoadRecord<StreamConfigurationEvent>(p);
      auto* m = out.mutable_stream_configuration();
      m->set_stream_id(r.stream_id);
      m->set_generation(r.generation);
      EncodeMonitorConfiguration(r.configuration, *m->mutable_configuration());
      break;
    }
    case MESSAGE_TYPE_QUALITY_REPORT: {
      const auto r = LoadRecord<QualityReport>(p);
      auto* m = out.mutable_quality_report();
      m->set_stream_id(r.stream_id);
      m->set_generation(r.generation);
      m->set_value_3(r.value_3);
      m->set_value_4(r.value_4);
      m->set_value_5(r.value_5);
      m->set_value_6(r.value_6);
      m->set_value_7(r.value_7);
      m->set_value_8(r.value_8);
      m->set_value_9(r.value_9);
      m->set_value_10(r.value_10);
      m->set_value_11(r.value_11);
      m->set_value_12(r.value_12);
      m->set_value_13(r.value_13);
      m->set_value_14(r.value_14);
      m->set_value_15(r.value_15);
      m->set_value_16(r.value_16);
      m->set_value_17(r.value_17);
      m->set_value_18(r.value_18);
      m->set_value_19(r.value_19);
      m->set_value_20(r.value_20);
      m->set_value_21(r.value_21);
      m->set_value_22(r.value_22);
      m->set_value_23(r.value_23);
      m->set_value_24(r.value_24);
      break;
    }
    case MESSAGE_TYPE_ENCODER_CONTROL:
      EncodeEncoderControlEvent(LoadRecord<EncoderControlEvent>(p), *out.mutable_encoder_control());
      break;
    case MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES: {
      const auto r = LoadRecord<InvalidateReferenceFramesRequest>(p);
      auto* m = out.mutable_invalidate_reference_frames();
      m->set_stream_id(r.stream_id);
      m->set_generation(r.generation);
      m->set_first_frame(r.first_frame);
      m->set_last_frame(r.last_frame);
      break;
    }
    case MESSAGE_TYPE_AUDIO_CONTROL:
      EncodeAudioControlRequest(LoadRecord<AudioControlRequest>(p), *out.mutable_audio_control());
      break;
    case MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION:
      EncodeAudioStreamConfiguration(LoadRecord<AudioStreamConfigurationEvent>(p),
                                     *out.mutable_audio_stream_configuration());
      break;
    case MESSAGE_TYPE_MICROPHONE_STATE: {
      const auto r = LoadRecord<MicrophoneStateEvent>(p);
      auto* m = out.mutable_microphone_state();
      m->set_value_1(r.value_1);
      m->set_value_2(r.value_2);
      m->set_value_3(r.value_3);
      m->set_value_4(r.value_4);
      EncodeAudioFormat(r.format, *m->mutable_format());
      break;
    }
    case MESSAGE_TYPE_AUDIO_QUALITY_REPORT: {
      const auto r = LoadRecord<AudioQualityReport>(p);
      auto* m = out.mutable_audio_quality_report();
      m->set_value_1(r.value_1);
      m->set_value_2(r.value_2);
      m->set_value_3(r.value_3);
      m->set_value_4(r.value_4);
      m->set_value_5(r.value_5);
      m->set_value_6(r.value_6);
      m->set_value_7(r.value_7);
      m->set_value_8(r.value_8);
      m->set_value_9(r.value_9);
      m->set_value_10(r.value_10);
      m->set_value_11(r.value_11);
      break;
    }
    case MESSAGE_TYPE_SESSION_STATUS: {
      const auto r = LoadRecord<SessionStatusEvent>(p);
      auto* m = out.mutable_session_status();
      m->set_kind(static_cast<pb::SessionStatusKind>(r.kind));
      m->set_detail(r.detail);
      m->set_error_code(r.error_code);
      break;
    }
    case MESSAGE_TYPE_CLIPBOARD_HELLO:
    case MESSAGE_TYPE_CLIPBOARD_CHUNK:
    case MESSAGE_TYPE_CLIPBOARD_ACK:
    case MESSAGE_TYPE_CLIPBOARD_STATUS: {
      // Clipboard data longer than kMaxClipboardDataBytes is refused before anything is written.
      // The decode side applies the same cap.
      if (HasTelemetryFlag(header.flags) || rest.size() > kMaxClipboardDataBytes) return false;
      const auto r = LoadRecord<ClipboardRecord>(p);
      // The member is chosen from the header's type. Decoding recovers that type from the set
      // member's field number.
      pb::ClipboardRecord* m = MutableClipboardMember(out, header.type);
      m->set_transfer_id(r.transfer_id);
      m->set_total_size(r.total_size);
      m->set_offset(r.offset);
      m->set_format_or_status(r.format_or_status);
      SetBytes(m->mutable_data(), rest);
      return true;
    }
    case MESSAGE_TYPE_RAIL_CONTROL:
      // Only exactly RecordFlags::Standard is accepted, so the telemetry bit and any other bit
      // fail the record.
      if (header.flags != RecordFlags::Standard) return false;
      if (!RailControlBytesAcceptable(rest)) return false;
      // The control bytes are copied as they are, after the check above.
      SetBytes(out.mutable_rail_control(), rest);
      return true;
    default:
      // EncodeRecord already refuses types without a known fixed size. This case catches any sized
      // type that has no conversion here.
      return false;
  }
  // Reached from every case that breaks rather than returns, so that telemetry is accepted only
  // where EncodeRecordTrailer allows it.
  return EncodeRecordTrailer(header, rest, out);
}

// ---- Protobuf to binary ----------------------------------------------------------

bool DecodeMonitorConfiguration(const pb::MonitorConfiguration& m, MonitorConfiguration& b) {
  // All checks run before any write, so `b` is untouched on failure. A codec value of 300 fails
  // FitsU8 and refuses the whole record.
  if (!FitsU16(m.sdr_white_level_nits()) || !FitsU8(m.codec()) || !FitsU8(m.chroma()) ||
      !FitsU8(m.bit_depth()) || !FitsU8(m.hdr()) || !FitsU8(m.value_14()) || !FitsU8(m.quality()) ||
      !FitsU8(m.value_16())) {
    return false;
  }
  b.width = m.width();
  b.height = m.height();
  b.frame_rate_numerator = m.frame_rate_numerator();
  b.frame_rate_denominator = m.frame_rate_denominator();
  b.desktop_x = m.desktop_x();
  b.desktop_y = m.desktop_y();
  b.value_7 = m.value_7();
  b.bitrate_bps = m.bitrate_bps();
  b.sdr_white_level_nits = static_cast<std::uint16_t>(m.sdr_white_level_nits());
  b.codec = static_cast<std::uint8_t>(m.codec());
  b.chroma = static_cast<std::uint8_t>(m.chroma());
  b.bit_depth = static_cast<std::uint8_t>(m.bit_depth());
  b.hdr = static_cast<std::uint8_t>(m.hdr());
  b.value_14 = static_cast<std::uint8_t>(m.value_14());
  b.quality = static_cast<std::uint8_t>(m.quality());
  b.value_16 = static_cast<std::uint8_t>(m.value_16());
  // The padding is zeroed so that the stored bytes depend only on the field values.
  std::memset(b.padding, 0, sizeof(b.padding));
  b.value_17 = m.value_17();
  return true;
}

// As with DecodeMonitorConfiguration: the 8-bit fields are checked first, then all fields are
// copied, and the padding is zeroed.
bool DecodeAudioFormat(const pb::AudioFormat& m, AudioFormat& b) {
  if (!FitsU8(m.channels()) || !FitsU8(m.bits_per_sample()) || !FitsU8(m.value_7()) ||
      !FitsU8(m.value_8()) || !FitsU8(m.value_9())) {
    return false;
  }
  b.sample_rate = m.sample_rate();
  b.bitrate = m.bitrate();
  b.frame_duration_us = m.frame_duration_us();
  b.value_4 = m.value_4();
  b.channels = static_cast<std::uint8_t>(m.channels());
  b.bits_per_sample = static_cast<std::uint8_t>(m.bits_per_sample());
  b.value_7 = static_cast<std::uint8_t>(m.value_7());
  b.value_8 = static_cast<std::uint8_t>(m.value_8());
  b.value_9 = static_cast<std::uint8_t>(m.value_9());
  std::memset(b.padding, 0, sizeof(b.padding));
  return true;
}

// Appends a fixed part (whose header is filled here) and up to one trailing part.
// The stream never grows beyond kMaxRecordStreamBytes.
template <typename T>
bool AppendRecord(std::vector<std::uint8_t>& stream, T& body, std::uint16_t type,
                  std::uint16_t flags, std::uint64_t sequence, Bytes trailing) {
  // Makes sure that the fixed size fits the header's 16-bit fixed_size field.
  static_assert(sizeof(T) <= std::numeric_limits<std::uint16_t>::max());
  const std::size_t old_size = stream.size();
  // Each size is compared with the room left, by subtraction, so no sum can overflow. With
  // old_size 100 below the limit, a 90-byte trailer passes, and a 16-byte T then fails because
  // only 10 bytes remain.
  if (old_size > kMaxRecordStreamBytes || trailing.size() > kMaxRecordStreamBytes - old_size ||
      sizeof(T) > kMaxRecordStreamBytes - old_size - trailing.size()) {
    return false;
  }
  // The header sits inside the body and is filled completely here. Callers therefore set only the
  // body fields, and fixed_size always equals sizeof(T).
  RecordHeader& h = body.header;
  h.magic = kRecordMagic;
  h.version = kRecordVersion;
  h.type = type;
  h.fixed_size = static_cast<std::uint16_t>(sizeof(T));
  h.flags = flags;
  h.trailing_size = static_cast<std::uint32_t>(trailing.size());
  h.sequence = sequence;
  stream.resize(old_size + sizeof(T) + trailing.size());  // may throw; the stream is unchanged
  // Writes the fixed part, header included, at the old end of the stream. The trailing bytes
  // follow it directly.
  StoreRecord(body, stream.data() + old_size);
  if (!trailing.empty()) {
    std::memcpy(stream.data() + old_size + sizeof(T), trailing.data(), trailing.size());
  }
  return true;
}

// Input records: the telemetry trailer exactly when the flag is set (checked by
// the caller).
template <typename T>
bool AppendInputRecord(std::vector<std::uint8_t>& stream, T& body, const pb::Record& record) {
  // DecodeRecord has already limited the flags to kMaxRecordFlags before this narrowing.
  const auto flags = static_cast<std::uint16_t>(record.flags());
  // `trailing` points into this local. AppendRecord copies it before returning, so the view never
  // outlives it.
  InputTimestampTelemetry telemetry{};
  Bytes trailing;
  // DecodeRecord has already made the telemetry field appear exactly when the flag is set. So the
  // trailer here agrees with the header's flags.
  if (record.has_input_timestamps()) {
    telemetry.enqueued_us = record.input_timestamps().enqueued_us();
    telemetry.sent_us = record.input_timestamps().sent_us();
    trailing = {reinterpret_cast<const std::uint8_t*>(&telemetry), sizeof(telemetry)};
  }
  return AppendRecord(stream, body, T::kType, flags, record.sequence(), trailing);
}

template <typename T>
bool AppendPlainRecord(std::vector<std::uint8_t>& stream, T& body, const pb::Record& record) {
  // No trailing part. DecodeRecord refuses the telemetry flag on these types, because they are not
  // input types.
  return AppendRecord(stream, body, T::kType, static_cast<std::uint16_t>(record.flags()),
                      record.sequence(), {});
}

// `m` is the clipboard member of `record`, which names the type.
bool AppendClipboardRecord(std::vector<std::uint8_t>& stream, const pb::ClipboardRecord& m,
                           const pb::Record& record) {
  // Checked before the body is built, so an oversized transfer fails without touching the stream.
  if (m.data().size() > kMaxClipboardDataBytes) return false;
  // The set member's field number minus 16 is the binary type, the same offset that DecodeRecord
  // and DecodedRecordSize use.
  const auto type = static_cast<std::uint16_t>(record.payload_case() - 16);
  ClipboardRecord body;
  body.transfer_id = m.transfer_id();
  body.total_size = m.total_size();
  body.offset = m.offset();
  body.format_or_status = m.format_or_status();
  return AppendRecord(stream, body, type, static_cast<std::uint16_t>(record.flags()),
                      record.sequence(), AsBytes(m.data()));
}

// Each case refuses out-of-range values or missing sub-messages before AppendRecord runs.
// AppendRecord itself fails without writing, so `stream` is unchanged whenever false is returned.
// A payload that is not set, or that is not listed, returns false.
bool DecodeRecordBody(const pb::Record& record, std::vector<std::uint8_t>& stream) {
  switch (record.payload_case()) {
    case pb::Record::kCreateMonitor: {
      const auto& m = record.create_monitor();
      CreateMonitorRequest r;
      // The configuration must be present. An unset sub-message would otherwise read as all
      // default values and produce a zeroed configuration.
      if (!m.has_configuration() ||
          !DecodeMonitorConfiguration(m.configuration(), r.configuration)) {
        return false;
      }
      r.request_id = m.request_id();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kCreateMonitorResult: {
      const auto& m = record.create_monitor_result();
      CreateMonitorResult r;
      r.request_id = m.request_id();
      r.status = m.status();
      r.stream_id = m.stream_id();
      r.value_4 = m.value_4();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kRemoveMonitor: {
      const auto& m = record.remove_monitor();
      RemoveMonitorRequest r;
      r.request_id = m.request_id();
      r.stream_id = m.stream_id();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kReconfigureMonitor: {
      const auto& m = record.reconfigure_monitor();
      ReconfigureMonitorRequest r;
      if (!m.has_configuration() ||
          !DecodeMonitorConfiguration(m.configuration(), r.configuration)) {
        return false;
      }
      r.request_id = m.request_id();
      r.stream_id = m.stream_id();
      r.change_mask = m.change_mask();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kMonitorResult: {
      const auto& m = record.monitor_result();
      MonitorResult r;
      r.request_id = m.request_id();
      r.status = m.status();
      r.stream_id = m.stream_id();
      r.value_4 = m.value_4();
      r.value_5 = m.value_5();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kRelativePointerSync: {
      const auto& m = record.relative_pointer_sync();
      // The wheel deltas are signed 16-bit and the button masks unsigned 16-bit in the layout, so
      // each is checked before its cast.
      if (!FitsI16(m.wheel_y()) || !FitsI16(m.wheel_x()) || !FitsU16(m.buttons()) ||
          !FitsU16(m.changed_buttons())) {
        return false;
      }
      RelativePointerSync r;
      r.mode_epoch = m.mode_epoch();
      r.sequence = m.sequence();
      r.total_dx = m.total_dx();
      r.total_dy = m.total_dy();
      r.wheel_y = static_cast<std::int16_t>(m.wheel_y());
      r.wheel_x = static_cast<std::int16_t>(m.wheel_x());
      r.buttons = static_cast<std::uint16_t>(m.buttons());
      r.changed_buttons = static_cast<std::uint16_t>(m.changed_buttons());
      return AppendInputRecord(stream, r, record);
    }
    case pb::Record::kAbsolutePointer: {
      const auto& m = record.absolute_pointer();
      // Coordinates fit 0 to 65535. An x of 70000 is refused rather than wrapped.
      if (!FitsU16(m.x()) || !FitsU16(m.y()) || !FitsI16(m.wheel_y()) || !FitsI16(m.wheel_x()) ||
          !FitsU16(m.buttons()) || !FitsU16(m.changed_buttons())) {
        return false;
      }
      AbsolutePointerInput r;
      r.stream_id = m.stream_id();
      r.x = static_cast<std::uint16_t>(m.x());
      r.y = static_cast<std::uint16_t>(m.y());
      r.wheel_y = static_cast<std::int16_t>(m.wheel_y());
      r.wheel_x = static_cast<std::int16_t>(m.wheel_x());
      r.buttons = static_cast<std::uint16_t>(m.buttons());
      r.changed_buttons = static_cast<std::uint16_t>(m.changed_buttons());
      r.timestamp_us = m.timestamp_us();
      return AppendInputRecord(stream, r, record);
    }
    case pb::Record::kKeyboard: {
      const auto& m = record.keyboard();
      if (!FitsU16(m.scan_code()) || !FitsU16(m.virtual_key()) || !FitsU16(m.modifiers()) ||
          !FitsU8(m.pressed()) || !FitsU8(m.extended())) {
        return false;
      }
      KeyboardInput r;
      r.scan_code = static_cast<std::uint16_t>(m.scan_code());
      r.virtual_key = static_cast<std::uint16_t>(m.virtual_key());
      r.modifiers = static_cast<std::uint16_t>(m.modifiers());
      r.pressed = static_cast<std::uint8_t>(m.pressed());
      r.extended = static_cast<std::uint8_t>(m.extended());
      r.timestamp_us = m.timestamp_us();
      return AppendInputRecord(stream, r, record);
    }
    case pb::Record::kInputStreamHello: {
      const auto& m = record.input_stream_hello();
      // Refuses negative kinds and kinds above INPUT_STREAM_KIND_CLIPBOARD.
      if (!EnumAtMost(m.kind(), pb::INPUT_STREAM_KIND_CLIPBOARD)) return false;
      InputStreamHello r;
      r.kind = static_cast<std::uint16_t>(m.kind());
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kInputMetrics: {
      const auto& m = record.input_metrics();
      const int input_type = m.input_type();
      // A negative value is refused before the unsigned cast, which would turn -1 into 4294967295.
      if (input_type < 0 || !IsMessageTypeValue(static_cast<std::uint32_t>(input_type))) {
        return false;
      }
      InputMetricsEvent r;
      r.input_type = static_cast<std::uint16_t>(input_type);
      r.status = m.status();
      r.sequence = m.sequence();
      r.client_enqueued_us = m.client_enqueued_us();
      r.client_sent_us = m.client_sent_us();
      r.host_received_us = m.host_received_us();
      r.host_ioctl_us = m.host_ioctl_us();
      r.host_completed_us = m.host_completed_us();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kCursorState: {
      const auto& m = record.cursor_state();
      if (!FitsU16(m.width()) || !FitsU16(m.height()) || !FitsU16(m.pitch()) ||
          !FitsU16(m.hotspot_x()) || !FitsU16(m.hotspot_y()) || !FitsU16(m.value_13()) ||
          !EnumAtMost(m.shape_type(), pb::CURSOR_SHAPE_TYPE_MASKED_COLOR) || !FitsU8(m.visible()) ||
          !FitsU8(m.position_valid()) ||
          m.shape().size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
      }
      CursorStateEvent r;
      r.stream_id = m.stream_id();
      r.generation = m.generation();
      r.sequence = m.sequence();
      r.x = m.x();
      r.y = m.y();
      r.value_6 = m.value_6();
      r.value_7 = m.value_7();
      r.shape_size = static_cast<std::uint32_t>(m.shape().size());
      r.width = static_cast<std::uint16_t>(m.width());
      r.height = static_cast<std::uint16_t>(m.height());
      r.pitch = static_cast<std::uint16_t>(m.pitch());
      r.hotspot_x = static_cast<std::uint16_t>(m.hotspot_x());
      r.hotspot_y = static_cast<std::uint16_t>(m.hotspot_y());
      r.value_13 = static_cast<std::uint16_t>(m.value_13());
      r.shape_type = static_cast<std::uint8_t>(m.shape_type());
      r.visible = static_cast<std::uint8_t>(m.visible());
      r.position_valid = static_cast<std::uint8_t>(m.position_valid());
      // The shape becomes the trailing part, and its length is the shape_size set above, so
      // EncodeRecordBody's equality check holds on the way back.
      return AppendRecord(stream, r, CursorStateEvent::kType,
                          static_cast<std::uint16_t>(record.flags()), record.sequence(),
                          AsBytes(m.shape()));
    }
    case pb::Record::kRequestIdr: {
      const auto& m = record.request_idr();
      RequestIdrFrame r;
      r.stream_id = m.stream_id();
      r.generation = m.generation();
      r.frame_number = m.frame_number();
      r.reason = m.reason();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kStreamConfiguration: {
      const auto& m = record.stream_configuration();
      StreamConfigurationEvent r;
      if (!m.has_configuration() ||
          !DecodeMonitorConfiguration(m.configuration(), r.configuration)) {
        return false;
      }
      r.stream_id = m.stream_id();
      r.generation = m.generation();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kQualityReport: {
      const auto& m = record.quality_report();
      QualityReport r;
      r.stream_id = m.stream_id();
      r.generation = m.generation();
      r.value_3 = m.value_3();
      r.value_4 = m.value_4();
      r.value_5 = m.value_5();
      r.value_6 = m.value_6();
      r.value_7 = m.value_7();
      r.value_8 = m.value_8();
      r.value_9 = m.value_9();
      r.value_10 = m.value_10();
      r.value_11 = m.value_11();
      r.value_12 = m.value_12();
      r.value_13 = m.value_13();
      r.value_14 = m.value_14();
      r.value_15 = m.value_15();
      r.value_16 = m.value_16();
      r.value_17 = m.value_17();
      r.value_18 = m.value_18();
      r.value_19 = m.value_19();
      r.value_20 = m.value_20();
      r.value_21 = m.value_21();
      r.value_22 = m.value_22();
      r.value_23 = m.value_23();
      r.value_24 = m.value_24();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kEncoderControl: {
      const auto& m = record.encoder_control();
      if (!EnumAtMost(m.path_state(), pb::ENCODER_PATH_STATE_CLEAN) ||
          !EnumAtMost(m.reason(), pb::ENCODER_CONTROL_REASON_PARITY_RELAXED) ||
          !FitsU8(m.protected_loss_percent()) || !FitsU8(m.flags()) ||
          static_cast<std::size_t>(m.value_20_size()) > kEncoderControlValueCount) {
        return false;
      }
      EncoderControlEvent r;
      r.stream_id = m.stream_id();
      r.value_2 = m.value_2();
      r.path_state = static_cast<std::uint8_t>(m.path_state());
      r.reason = static_cast<std::uint8_t>(m.reason());
      r.protected_loss_percent = static_cast<std::uint8_t>(m.protected_loss_percent());
      r.flags = static_cast<std::uint8_t>(m.flags());
      r.shard_loss_permille = m.shard_loss_permille();
      r.path_loss_permille = m.path_loss_permille();
      r.delay_above_floor_us = m.delay_above_floor_us();
      r.delay_gradient_us = m.delay_gradient_us();
      r.rtt_gradient_us = m.rtt_gradient_us();
      r.minimum_rtt_us = m.minimum_rtt_us();
      r.delivered_bps = m.delivered_bps();
      r.shadow_bps = m.shadow_bps();
      r.shadow_maximum_frame_bytes = m.shadow_maximum_frame_bytes();
      r.units_lost = m.units_lost();
      r.outage_max_us = m.outage_max_us();
      r.value_18 = m.value_18();
      r.target_bps = m.target_bps();
      // Copies only the entries that were sent. The encoder trims trailing zeros, so fewer than
      // kEncoderControlValueCount entries is the usual case.
      for (int i = 0; i < m.value_20_size(); ++i) r.value_20[i] = m.value_20(i);
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kInvalidateReferenceFrames: {
      const auto& m = record.invalidate_reference_frames();
      InvalidateReferenceFramesRequest r;
      r.stream_id = m.stream_id();
      r.generation = m.generation();
      r.first_frame = m.first_frame();
      r.last_frame = m.last_frame();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kAudioControl: {
      const auto& m = record.audio_control();
      AudioControlRequest r;
      // Both formats must be present and pass DecodeAudioFormat's 8-bit checks.
      if (!m.has_playback_format() || !m.has_microphone_format() ||
          !DecodeAudioFormat(m.playback_format(), r.playback_format) ||
          !DecodeAudioFormat(m.microphone_format(), r.microphone_format)) {
        return false;
      }
      r.request_id = m.request_id();
      r.flags = m.flags();
      r.value_3 = m.value_3();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kAudioStreamConfiguration: {
      const auto& m = record.audio_stream_configuration();
      AudioStreamConfigurationEvent r;
      if (!m.has_playback_format() || !m.has_microphone_format() ||
          !DecodeAudioFormat(m.playback_format(), r.playback_format) ||
          !DecodeAudioFormat(m.microphone_format(), r.microphone_format)) {
        return false;
      }
      r.value_1 = m.value_1();
      r.value_2 = m.value_2();
      r.value_3 = m.value_3();
      r.value_4 = m.value_4();
      r.value_5 = m.value_5();
      r.flags = m.flags();
      r.value_7 = m.value_7();
      r.value_8 = m.value_8();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kMicrophoneState: {
      const auto& m = record.microphone_state();
      MicrophoneStateEvent r;
      // The single format is required, like the two in the audio control cases.
      if (!m.has_format() || !DecodeAudioFormat(m.format(), r.format)) return false;
      r.value_1 = m.value_1();
      r.value_2 = m.value_2();
      r.value_3 = m.value_3();
      r.value_4 = m.value_4();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kAudioQualityReport: {
      const auto& m = record.audio_quality_report();
      AudioQualityReport r;
      r.value_1 = m.value_1();
      r.value_2 = m.value_2();
      r.value_3 = m.value_3();
      r.value_4 = m.value_4();
      r.value_5 = m.value_5();
      r.value_6 = m.value_6();
      r.value_7 = m.value_7();
      r.value_8 = m.value_8();
      r.value_9 = m.value_9();
      r.value_10 = m.value_10();
      r.value_11 = m.value_11();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kSessionStatus: {
      const auto& m = record.session_status();
      // Refuses negative kinds and kinds above SESSION_STATUS_KIND_MEDIA_FAILURE.
      if (!EnumAtMost(m.kind(), pb::SESSION_STATUS_KIND_MEDIA_FAILURE)) return false;
      SessionStatusEvent r;
      r.kind = static_cast<std::uint16_t>(m.kind());
      r.detail = m.detail();
      r.error_code = m.error_code();
      return AppendPlainRecord(stream, r, record);
    }
    case pb::Record::kClipboardHello:
    case pb::Record::kClipboardChunk:
    case pb::Record::kClipboardAck:
    case pb::Record::kClipboardStatus:
      // ClipboardMember cannot be null here, because the payload case is one of its four members.
      return AppendClipboardRecord(stream, *ClipboardMember(record), record);
    case pb::Record::kRailControl: {
      const Bytes control = AsBytes(record.rail_control());
      // Mirrors the encode side: only Standard flags, no telemetry, and control bytes that pass
      // RailControlBytesAcceptable.
      if (record.flags() != RecordFlags::Standard || record.has_input_timestamps() ||
          !RailControlBytesAcceptable(control)) {
        return false;
      }
      // The fixed part is only the header, which AppendRecord fills; the control bytes become the
      // trailing part.
      RailControlFixedPart fixed;
      return AppendRecord(stream, fixed, MESSAGE_TYPE_RAIL_CONTROL, RecordFlags::Standard,
                          record.sequence(), control);
    }
    // An unset payload ends in false below.
    case pb::Record::PAYLOAD_NOT_SET:
      break;
  }
  return false;
}

}  // namespace

// `record` must span exactly one record, fixed part and trailing part with nothing after. The
// sequence and flags are set before validation, so on failure `out` may hold them and part of a
// payload.
bool EncodeRecord(std::span<const std::uint8_t> record, pb::Record& out) noexcept {
  try {
    if (record.size() < kRecordHeaderSize) return false;
    const auto header = LoadRecord<RecordHeader>(record.data());
    out.set_sequence(header.sequence);
    out.set_flags(header.flags);
    // A zero size means the type has no known layout. The header's fixed_size must match the
    // type's exactly, so a keyboard record claiming a longer fixed part is refused.
    const std::uint16_t fixed_size = RecordFixedSize(header.type);
    if (fixed_size == 0 || header.fixed_size != fixed_size || record.size() < fixed_size) {
      return false;
    }
    const Bytes rest = record.subspan(fixed_size);
    // The span is the whole record: its trailing part is what the header says.
    if (rest.size() != header.trailing_size) return false;
    // From here the trailing part's length is known to match the header, and the fixed part lies
    // within `record`.
    return EncodeRecordBody(header, record, rest, out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DecodeRecord(const pb::Record& record, std::vector<std::uint8_t>& stream) noexcept {
  // Flags above kMaxRecordFlags cannot be represented in the binary header and are refused.
  if (record.flags() > kMaxRecordFlags) return false;
  // The telemetry flag and field 3 come together, and only on the input types.
  const bool telemetry = HasTelemetryFlag(record.flags());
  // The flag without field 3, and field 3 without the flag, are both refused.
  if (telemetry != record.has_input_timestamps()) return false;
  if (telemetry && !IsInputRecordType(record.payload_case() - 16)) return false;
  try {
    return DecodeRecordBody(record, stream);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Predicts the bytes DecodeRecord would append: the type's fixed size plus the trailing bytes each
// case writes. It returns 0 when the payload is unset or the type has no known size.
// AppendRecordBatch sums these to reserve the stream once.
std::size_t DecodedRecordSize(const pb::Record& record) noexcept {
  const auto field = static_cast<std::uint32_t>(record.payload_case());
  // No payload member has a number below 16; an unset payload reports 0.
  if (field < 16) return 0;
  const std::size_t fixed = RecordFixedSize(field - 16);
  if (fixed == 0) return 0;
  switch (record.payload_case()) {
    case pb::Record::kRelativePointerSync:
    case pb::Record::kAbsolutePointer:
    case pb::Record::kKeyboard:
      // Input types add kInputTimestampTelemetrySize only when the telemetry field is present, as
      // AppendInputRecord does.
      return fixed + (record.has_input_timestamps() ? kInputTimestampTelemetrySize : 0);
    case pb::Record::kCursorState:
      return fixed + record.cursor_state().shape().size();
    case pb::Record::kClipboardHello:
    case pb::Record::kClipboardChunk:
    case pb::Record::kClipboardAck:
    case pb::Record::kClipboardStatus:
      // The trailing part is the clipboard data. The caps and failures of the real decode are not
      // applied to the estimate.
      return fixed + ClipboardMember(record)->data().size();
    case pb::Record::kRailControl:
      return fixed + record.rail_control().size();
    default:
      // All other types have no trailing part.
      return fixed;
  }
}

}  // namespace zorvan::protocol
