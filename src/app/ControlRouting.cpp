/*
 * Checks a host record's envelope, knows the fixed-part length of each record type the controller
 * reads, and routes each record through a ControlRecordSink in a fixed order: the rail-control
 * answer, then the clipboard, then the display reply, then a typed copy for that type's handler.
 * The static_asserts keep each minimum equal to its structure's size, so a copy never reads past
 * the span. No state is kept here; every decision past the checks belongs to the sink.
 */
#include "app/ControlRouting.h"

namespace zorvanesse::app {

using namespace zorvan::protocol;

namespace {

// Copies sizeof(T) bytes from the front of the span; every caller first proves the span is at
// least that long, either with the header-size check or with the type's minimum.
template <typename T>
T Read(ControlBytes record) {
  return LoadRecord<T>(record.data());
}

}  // namespace

std::optional<RecordHeader> CheckEnvelope(ControlBytes record) {
  // The header must be present before any of its fields can be read.
  if (record.size() < kRecordHeaderSize) return std::nullopt;
  const auto header = Read<RecordHeader>(record);
  if (header.magic != kRecordMagic || header.version != kRecordVersion) return std::nullopt;
  // A fixed part smaller than the header could not contain the header it starts with.
  if (header.fixed_size < kRecordHeaderSize) return std::nullopt;
  // The sum is widened to 64 bits before the addition; for example, a fixed part of 80 and a
  // trailing part of 1024 must come to exactly 1104 bytes.
  if (std::uint64_t(header.fixed_size) + header.trailing_size != std::uint64_t(record.size()))
    return std::nullopt;
  return header;
}

int MinimumRecordLength(std::uint16_t type) {
  switch (type) {
    case MESSAGE_TYPE_CREATE_MONITOR_RESULT: return 48;
    case MESSAGE_TYPE_MONITOR_RESULT: return 48;
    case MESSAGE_TYPE_INPUT_METRICS: return 80;
    case MESSAGE_TYPE_CURSOR_STATE: return 80;
    case MESSAGE_TYPE_STREAM_CONFIGURATION: return 92;
    case MESSAGE_TYPE_ENCODER_CONTROL: return 196;
    case MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION: return 112;
    case MESSAGE_TYPE_MICROPHONE_STATE: return 64;
    case MESSAGE_TYPE_SESSION_STATUS: return 40;
    // A 0 here makes RouteControlRecord report Unhandled before any length check.
    default: return 0;
  }
}
// Each minimum is the record's whole fixed part, so the typed copy never reads past it.
static_assert(sizeof(CreateMonitorResult) == 48 && sizeof(MonitorResult) == 48);
static_assert(sizeof(InputMetricsEvent) == 80 && sizeof(CursorStateEvent) == 80);
static_assert(sizeof(StreamConfigurationEvent) == 92 && sizeof(EncoderControlEvent) == 196);
static_assert(sizeof(AudioStreamConfigurationEvent) == 112 && sizeof(MicrophoneStateEvent) == 64);
static_assert(sizeof(SessionStatusEvent) == 40);

ControlRoute RouteControlRecord(ControlBytes record, ControlRecordSink& sink) {
  const auto header = CheckEnvelope(record);
  if (!header) return ControlRoute::BadEnvelope;
  const std::uint16_t type = header->type;
  // A rail-control record the sink does not take goes on through the later steps; it has no
  // minimum, so unless it is a display reply it ends as Unhandled.
  if (type == MESSAGE_TYPE_RAIL_CONTROL && sink.TakeRailControl(record)) return ControlRoute::RailControl;
  if (IsClipboardRecordType(type)) {
    sink.ClipboardRecord(record);
    return ControlRoute::Clipboard;
  }
  // This step runs before the length check, so the mirror sees a display reply even when it is
  // shorter than its type's minimum.
  if (sink.TakeDisplayReply(record, type)) return ControlRoute::DisplayReply;
  const int minimum = MinimumRecordLength(type);
  if (minimum == 0) return ControlRoute::Unhandled;
  if (record.size() < static_cast<size_t>(minimum)) return ControlRoute::TooShort;
  switch (type) {
    case MESSAGE_TYPE_CREATE_MONITOR_RESULT: sink.CreateMonitorResult(Read<CreateMonitorResult>(record)); break;
    case MESSAGE_TYPE_MONITOR_RESULT: sink.MonitorResult(Read<MonitorResult>(record)); break;
    case MESSAGE_TYPE_INPUT_METRICS: sink.InputMetrics(Read<InputMetricsEvent>(record)); break;
    case MESSAGE_TYPE_CURSOR_STATE:
      // Because the envelope check made fixed_size plus trailing_size equal the record's length,
      // this subspan holds exactly trailing_size bytes.
      sink.CursorState(Read<CursorStateEvent>(record), *header, record.subspan(header->fixed_size));
      break;
    case MESSAGE_TYPE_STREAM_CONFIGURATION:
      sink.StreamConfiguration(Read<StreamConfigurationEvent>(record));
      break;
    // The handler also gets the whole record, not only the typed copy.
    case MESSAGE_TYPE_ENCODER_CONTROL: sink.EncoderControl(Read<EncoderControlEvent>(record), record); break;
    case MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION:
      sink.AudioStreamConfiguration(Read<AudioStreamConfigurationEvent>(record));
      break;
    case MESSAGE_TYPE_MICROPHONE_STATE: sink.MicrophoneState(Read<MicrophoneStateEvent>(record)); break;
    case MESSAGE_TYPE_SESSION_STATUS: sink.SessionStatus(Read<SessionStatusEvent>(record)); break;
    default: return ControlRoute::Unhandled;
  }
  return ControlRoute::Handled;
}

}  // namespace zorvanesse::app
