/*
 * Builds outgoing control records as fixed-size byte arrays and turns host status and error codes
 * into text for the user. Each builder fills a record whose header comes from BuiltHeader with the
 * record's own size and no trailing bytes, then serialises it with StoreRecord into a buffer of
 * exactly that size. Display create and reconfigure requests share NormalisedConfiguration, which
 * clamps chosen values into fixed ranges, while moves resend the host's stored configuration. A
 * validity check and a codec label serve incoming stream configurations.
 */
#include "app/ControlRecords.h"

#include <QHash>
#include <algorithm>

#include "common/rail/WindowState.h"

namespace zorvanesse::app {

using namespace zorvan::protocol;

namespace {

// fixed_size comes from sizeof(T), so the header describes the struct it is placed in;
// trailing_size 0 means the builders here never append variable data.
template <typename T>
RecordHeader BuiltHeader(MessageType type, std::uint64_t sequence) {
  RecordHeader header{};
  header.magic = kRecordMagic;
  header.version = kRecordVersion;
  header.type = type;
  header.fixed_size = static_cast<std::uint16_t>(sizeof(T));
  header.flags = kBuiltRecordFlags;
  header.trailing_size = 0;
  header.sequence = sequence;
  return header;
}

template <typename T>
QByteArray Bytes(const T& record) {
  // The buffer is sized to the struct and left uninitialised; its contents are whatever
  // StoreRecord writes.
  QByteArray out(static_cast<qsizetype>(sizeof(T)), Qt::Uninitialized);
  StoreRecord(record, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// Eight lowercase hex digits, zero-padded, e.g. 0x52E prints as 0000052e.
QString Hex8(std::uint32_t value) { return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')); }

}  // namespace

// Overload for Qt byte arrays; it views the same bytes as a span and defers to the span version.
std::optional<RecordHeader> CheckEnvelope(const QByteArray& record) {
  return CheckEnvelope(ControlBytes(reinterpret_cast<const std::uint8_t*>(record.constData()),
                                    static_cast<size_t>(record.size())));
}
// Pins the audio request's size, so any change to its layout fails the build.
static_assert(sizeof(AudioControlRequest) == 88);

QString RdshReasonText(std::uint32_t reason) {
  // These reasons produce no text, so HandleSessionStatus keeps any message it stored earlier.
  if (reason == 0 || reason == 1 || reason == 2 || reason == 11 || reason == 12) return {};
  // Function-local static, so the table is built once, on the first call that gets past the early
  // return.
  static const QHash<std::uint32_t, QString> names = [] {
    QHash<std::uint32_t, QString> table;
    const std::pair<std::uint32_t, const char*> entries[] = {
        {1, "RPC_INITIATED_DISCONNECT"}, {2, "RPC_INITIATED_LOGOFF"}, {3, "IDLE_TIMEOUT"},
        {4, "LOGON_TIMEOUT"}, {5, "DISCONNECTED_BY_OTHER_CONNECTION"}, {6, "OUT_OF_MEMORY"},
        {7, "SERVER_DENIED_CONNECTION"}, {9, "SERVER_INSUFFICIENT_PRIVILEGES"},
        {10, "SERVER_FRESH_CREDENTIALS_REQUIRED"}, {11, "RPC_INITIATED_DISCONNECT_BY_USER"},
        {12, "LOGOFF_BY_USER"}, {15, "CLOSE_STACK_ON_DRIVER_NOT_READY"}, {16, "SERVER_DWM_CRASH"},
        {17, "CLOSE_STACK_ON_DRIVER_FAILURE"}, {18, "CLOSE_STACK_ON_DRIVER_IFACE_FAILURE"},
        {23, "SERVER_WINLOGON_CRASH"}, {24, "SERVER_CSRSS_CRASH"}, {256, "LICENSE_INTERNAL"},
        {257, "LICENSE_NO_LICENSE_SERVER"}, {258, "LICENSE_NO_LICENSE"},
        {259, "LICENSE_BAD_CLIENT_MSG"}, {260, "LICENSE_HWID_DOESNT_MATCH_LICENSE"},
        {261, "LICENSE_BAD_CLIENT_LICENSE"}, {262, "LICENSE_CANT_FINISH_PROTOCOL"},
        {263, "LICENSE_CLIENT_ENDED_PROTOCOL"}, {264, "LICENSE_BAD_CLIENT_ENCRYPTION"},
        {265, "LICENSE_CANT_UPGRADE_LICENSE"}, {266, "LICENSE_NO_REMOTE_CONNECTIONS"},
        {4397, "GRAPHICS_MODE_NOT_SUPPORTED"}, {4398, "GRAPHICS_SUBSYSTEM_RESET_FAILED"},
        {4399, "GRAPHICS_SUBSYSTEM_FAILED"}, {4404, "VIRTUAL_DESKTOP_TOO_LARGE"},
        {4405, "MONITOR_GEOMETRY_VALIDATION_FAILED"}, {4406, "INVALID_MONITOR_COUNT"}};
    for (const auto& [code, name] : entries) table.insert(code, QString::fromLatin1(name));
    return table;
  }();
  // Example: reason 3 gives "RDSH error #3 (IDLE_TIMEOUT)", and a code missing from the table,
  // such as 8, gives "RDSH error #8 (UNKNOWN)".
  return QStringLiteral("RDSH error #%1 (%2)")
      .arg(reason)
      .arg(names.value(reason, QStringLiteral("UNKNOWN")));
}

QString SessionEndedText(std::uint32_t errorCode) {
  // Only these three codes have a message; any other code returns an empty string, and the caller
  // then falls back to its own texts.
  switch (errorCode) {
    case 0x80070041u:
      return QStringLiteral(
          "The host could not renew account authorization. Check the host's connection to the "
          "account service, then reconnect. Your remote applications may still be running.");
    case 0x800705B4u:
      return QStringLiteral(
          "The allowed session duration has expired. Reconnect to start a new connection.");
    case 0x80070005u:
      return QStringLiteral(
          "The host ended this connection because its access policy changed. Check your access "
          "with the host administrator.");
    default: return {};
  }
}

QString InitializationFailureText(std::uint32_t detail, std::uint32_t errorCode) {
  QString text;
  // The detail check comes first and wins whatever errorCode holds; the remaining texts are chosen
  // by errorCode alone.
  if (detail == 0x80000001u) {
    text = QStringLiteral(
        "The host could not obtain or renew authorization for its keyboard and mouse driver. "
        "Check the host's connection to the Zorvanesse service and its account authorization, "
        "then reconnect.");
  } else if (errorCode == 0x800701B1u) {
    text = QStringLiteral(
        "The host's input driver did not create the mouse and keyboard devices for this Windows "
        "session.");
  } else if (errorCode == 0x8007052Eu || errorCode == 0xC000006Du) {
    text = QStringLiteral("Windows rejected the username or password.");
  } else if (errorCode == 0x80070569u || errorCode == 0xC000015Bu) {
    text = QStringLiteral(
        "Windows denied remote sign-in for this account. Check the host's Allow/Deny log on "
        "through Remote Desktop Services policy.");
  } else {
    text = QStringLiteral("The host could not initialize the Windows session.");
  }
  // Example: errorCode 0x8007052E gives "Windows rejected the username or password. (Error
  // 0x8007052e)".
  return QStringLiteral("%1 (Error 0x%2)").arg(text, Hex8(errorCode));
}

QString MediaFailureText(std::uint32_t stream, std::uint32_t errorCode) {
  const QString text =
      errorCode == 0x800705B4u
          ? QStringLiteral("The host GPU did not finish copying the window image in time.")
          : QStringLiteral("The host could not capture or encode the window image.");
  // The caller passes the status detail as the stream. Example: stream 5 with error 0x1 gives "The
  // host could not capture or encode the window image. Reconnect to the host. (Stream 5, error
  // 0x00000001)".
  return QStringLiteral("%1 Reconnect to the host. (Stream %2, error 0x%3)")
      .arg(text)
      .arg(stream)
      .arg(Hex8(errorCode));
}

QByteArray BuildAudioControl(std::uint64_t sequence, std::uint64_t requestId, bool microphoneEnabled) {
  AudioControlRequest record{};
  record.header = BuiltHeader<AudioControlRequest>(MESSAGE_TYPE_AUDIO_CONTROL, sequence);
  record.request_id = requestId;
  // The two flag values differ only in bit 0x02, which follows microphoneEnabled.
  record.flags = microphoneEnabled ? 0x0B : 0x09;
  record.value_3 = 40000;
  // Both directions use 48 kHz, 20 ms frames and 16-bit samples; playback is two-channel at 128000
  // bit/s and the microphone one-channel at 64000 bit/s.
  auto format = [](std::uint32_t bitrate, std::uint8_t channels) {
    AudioFormat f{};
    f.sample_rate = 48000;
    f.bitrate = bitrate;
    f.frame_duration_us = 20000;
    f.value_4 = 0;
    f.channels = channels;
    f.bits_per_sample = 16;
    f.value_7 = 1;
    f.value_8 = 1;
    f.value_9 = 0;
    return f;
  };
  record.playback_format = format(128000, 2);
  record.microphone_format = format(64000, 1);
  return Bytes(record);
}

MonitorConfiguration NormalisedConfiguration(const DisplayRequestArguments& args) {
  MonitorConfiguration c{};
  // Out-of-range arguments are pulled to the nearest limit instead of rejected, e.g. width 100
  // becomes 640 and fps 300 becomes 240.
  c.width = static_cast<std::uint32_t>(std::clamp(args.width, 640, 7680));
  c.height = static_cast<std::uint32_t>(std::clamp(args.height, 480, 4320));
  c.frame_rate_numerator = static_cast<std::uint32_t>(std::clamp(args.fps, 24, 240));
  c.frame_rate_denominator = 1;
  c.desktop_x = 0;
  c.desktop_y = 0;
  c.value_7 = 100;
  // A network rate below 1 gives bitrate 0; any other rate is capped at 160 and scaled, so 50
  // becomes 50000000.
  c.bitrate_bps = args.networkMbps < 1 ? 0u : static_cast<std::uint32_t>(std::min(args.networkMbps, 160)) * 1000000u;
  c.sdr_white_level_nits = 203;
  c.codec = static_cast<std::uint8_t>(std::clamp(args.codec, 1, 2));
  c.chroma = static_cast<std::uint8_t>(std::clamp(args.chroma, 0, 1));
  c.bit_depth = args.hdr ? 10 : 8;
  c.hdr = args.hdr ? 1 : 0;
  c.value_14 = 0;
  c.quality = static_cast<std::uint8_t>(std::clamp(args.quality, 0, 2));
  c.value_16 = 1;
  c.value_17 = 1;
  return c;
}

QByteArray BuildCreateMonitor(std::uint64_t sequence, std::uint64_t requestId,
                              const DisplayRequestArguments& args, std::int32_t desktopX) {
  CreateMonitorRequest record{};
  record.header = BuiltHeader<CreateMonitorRequest>(MESSAGE_TYPE_CREATE_MONITOR, sequence);
  record.request_id = requestId;
  record.configuration = NormalisedConfiguration(args);
  // Only the horizontal position comes from the caller; desktop_y stays 0.
  record.configuration.desktop_x = desktopX;
  return Bytes(record);
}

QByteArray BuildReconfigureMonitor(std::uint64_t sequence, std::uint64_t requestId,
                                   std::uint32_t streamId, const DisplayRequestArguments& args) {
  ReconfigureMonitorRequest record{};
  record.header = BuiltHeader<ReconfigureMonitorRequest>(MESSAGE_TYPE_RECONFIGURE_MONITOR, sequence);
  record.request_id = requestId;
  record.stream_id = streamId;
  // The two masks differ only in bit 0x40, which is set when networkMbps is zero or more.
  record.change_mask = args.networkMbps >= 0 ? 0xDD3u : 0xD93u;
  record.configuration = NormalisedConfiguration(args);
  return Bytes(record);
}

QByteArray BuildMoveMonitor(std::uint64_t sequence, std::uint64_t requestId,
                            const StreamConfigurationEvent& stored, std::int32_t desktopX,
                            std::int32_t desktopY) {
  // A move resends the host's own stored configuration and local block and changes only the
  // position, with change mask 0x04.
  ReconfigureMonitorRequest record{};
  record.header = BuiltHeader<ReconfigureMonitorRequest>(MESSAGE_TYPE_RECONFIGURE_MONITOR, sequence);
  record.request_id = requestId;
  record.stream_id = stored.stream_id;
  record.change_mask = 0x04;
  record.configuration = stored.configuration;
  record.configuration.desktop_x = desktopX;
  record.configuration.desktop_y = desktopY;
  static_assert(sizeof(record.local) == sizeof(stored.local));
  std::copy(std::begin(stored.local), std::end(stored.local), std::begin(record.local));
  return Bytes(record);
}

QByteArray BuildRemoveMonitor(std::uint64_t sequence, std::uint64_t requestId, std::uint32_t streamId) {
  RemoveMonitorRequest record{};
  record.header = BuiltHeader<RemoveMonitorRequest>(MESSAGE_TYPE_REMOVE_MONITOR, sequence);
  record.request_id = requestId;
  record.stream_id = streamId;
  return Bytes(record);
}

bool IsValidStreamConfiguration(const StreamConfigurationEvent& event, bool applicationsSession) {
  const auto& c = event.configuration;
  // Window stream ids up to kMaxWindowStreamId are allowed only in applications sessions;
  // otherwise the id must be a monitor index.
  const std::uint32_t lastStream = applicationsSession ? zorvan::protocol::rail::kMaxWindowStreamId : kMonitorStreamCount - 1;
  if (event.stream_id > lastStream) return false;
  if (c.width < 64 || c.width > 16384 || c.height < 64 || c.height > 16384) return false;
  if (c.frame_rate_denominator == 0) return false;
  // The frame rate is checked after integer division, e.g. 60000/1001 gives 59 and passes, while
  // 1/2 gives 0 and fails.
  const std::uint32_t fps = c.frame_rate_numerator / c.frame_rate_denominator;
  if (fps < 1 || fps > 1000) return false;
  // Codecs 1 to 3 are accepted everywhere; codec 4 only for window streams (id 4 and above) in an
  // applications session.
  if (c.codec >= 1 && c.codec <= 3) return true;
  return c.codec == 4 && applicationsSession && event.stream_id >= 4;
}

QString CodecLabel(std::uint8_t codec) {
  // Any value not listed, including 0 and 1, is labelled H.264.
  switch (codec) {
    case 2: return QStringLiteral("H.265");
    case 3: return QStringLiteral("AV1");
    case 4: return QStringLiteral("QOI");
    default: return QStringLiteral("H.264");
  }
}

}  // namespace zorvanesse::app
