#pragma once
// The record work of the application controller that needs no controller state: the
// texts of the host's session-status reports and the records the controller builds
// itself (audio control, display create / reconfigure / remove). The checks and routing
// of records from the host are in ControlRouting.h.
//
// Thread contract: pure functions; any thread.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/ControlRouting.h"
#include "common/records/RecordLayouts.h"

namespace zorvanesse::app {

// Every record the controller or the client displays build carries these header flags.
inline constexpr std::uint16_t kBuiltRecordFlags = 0x02;

// The envelope check of a record held in a QByteArray (ControlRouting.h has the rules).
std::optional<zorvan::protocol::RecordHeader> CheckEnvelope(const QByteArray& record);

// Copies the first sizeof(T) bytes of a record already checked to be long enough.
template <typename T>
T ReadRecordAs(const QByteArray& record) {
  return zorvan::protocol::LoadRecord<T>(reinterpret_cast<const std::uint8_t*>(record.constData()));
}

// The name of a Remote Desktop disconnect reason, "RDSH error #n (NAME)" or empty for
// the ordinary ones (0, 1, 2, 11, 12).
QString RdshReasonText(std::uint32_t reason);
// The message of a session-ended report chosen by its error code when the host gave no
// reason; empty for codes without a text.
QString SessionEndedText(std::uint32_t errorCode);
// "%1 (Error 0x%2)" for an initialization failure.
QString InitializationFailureText(std::uint32_t detail, std::uint32_t errorCode);
// "%1 Reconnect to the host. (Stream %2, error 0x%3)" for a media failure.
QString MediaFailureText(std::uint32_t stream, std::uint32_t errorCode);

// The 88-byte audio-control record with the given header sequence and request id.
QByteArray BuildAudioControl(std::uint64_t sequence, std::uint64_t requestId, bool microphoneEnabled);

// The arguments of a display request as the user or the automatic resolution gave them.
struct DisplayRequestArguments {
  int width = 0;
  int height = 0;
  int fps = 0;
  int codec = 1;
  int quality = 0;
  int chroma = 0;
  bool hdr = false;
  int networkMbps = 0;
};

// The normalised monitor configuration of a display request (sizes, rates and choices
// clamped to what the host accepts; bit rate 0 for "host's choice").
zorvan::protocol::MonitorConfiguration NormalisedConfiguration(const DisplayRequestArguments& args);
// MESSAGE_TYPE_CREATE_MONITOR (92 bytes), placed at desktop_x.
QByteArray BuildCreateMonitor(std::uint64_t sequence, std::uint64_t requestId,
                              const DisplayRequestArguments& args, std::int32_t desktopX);
// MESSAGE_TYPE_RECONFIGURE_MONITOR (100 bytes); change mask 0xDD3 with a bit rate, 0xD93
// when networkMbps is negative.
QByteArray BuildReconfigureMonitor(std::uint64_t sequence, std::uint64_t requestId,
                                   std::uint32_t streamId, const DisplayRequestArguments& args);
// MESSAGE_TYPE_RECONFIGURE_MONITOR moving a stored configuration (change mask 4).
QByteArray BuildMoveMonitor(std::uint64_t sequence, std::uint64_t requestId,
                            const zorvan::protocol::StreamConfigurationEvent& stored,
                            std::int32_t desktopX, std::int32_t desktopY);
// MESSAGE_TYPE_REMOVE_MONITOR (40 bytes).
QByteArray BuildRemoveMonitor(std::uint64_t sequence, std::uint64_t requestId, std::uint32_t streamId);

// The host's monitors are the streams 0 to 3; an applications session adds one stream per
// remote application window, 4 to 31 (rail::kMinWindowStreamId..kMaxWindowStreamId).
inline constexpr std::uint32_t kMonitorStreamCount = 4;

// A stream configuration the controller accepts: a monitor stream (0 to 3), or in an
// applications session a window stream (up to 31); 64..16384 pixels each way, 1..1000
// frames per second, codec 1 to 3, or 4 for an application window (stream 4 and up) of
// an applications session.
bool IsValidStreamConfiguration(const zorvan::protocol::StreamConfigurationEvent& event,
                                bool applicationsSession);

// The codec label of a monitor row.
QString CodecLabel(std::uint8_t codec);

}  // namespace zorvanesse::app
