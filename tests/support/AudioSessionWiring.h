#pragma once
// For audio tests and benchmarks without the application controller: the host's audio
// records handed to the player and the microphone as the controller hands them
// (AudioStreamRecords), and a microphone whose packets go out through a transport. Owner's
// thread.
#include <QByteArray>

#include "media/audio/AudioPlayer.h"
#include "media/audio/AudioStreamRecords.h"
#include "media/audio/MicrophoneCapture.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::testing {

inline media::MicrophoneTransport MicrophoneThrough(transport::RtcTransport* transport) {
  return media::MicrophoneTransport{[transport] { return transport->IsConnected(); },
                                    [transport](const QByteArray& packet, quint32 timestamp) {
                                      return transport->SendMicrophone(packet, timestamp);
                                    }};
}

// Hands one control record to `player` and `microphone` (either may be null) when it is an
// AUDIO_STREAM_CONFIGURATION or a MICROPHONE_STATE record; ignores every other record.
inline void RouteAudioRecord(const QByteArray& record, media::AudioPlayer* player,
                             media::MicrophoneCapture* microphone) {
  using namespace zorvan::protocol;
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.constData());
  if (record.size() < qsizetype(sizeof(RecordHeader))) return;
  const auto header = LoadRecord<RecordHeader>(bytes);
  if (header.type == MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION &&
      record.size() >= qsizetype(sizeof(AudioStreamConfigurationEvent))) {
    const auto event = LoadRecord<AudioStreamConfigurationEvent>(bytes);
    if (player) {
      if (const auto request = media::PlaybackRequestFor(event))
        player->ConfigureStream(request->streamId, request->generation, request->sampleRate,
                                request->channels, request->frameDurationUs, request->bufferMs,
                                request->inbandFec);
      else
        player->Stop();
    }
    if (microphone) {
      const auto request = media::MicrophoneRequestFor(event);
      microphone->ConfigureStream(request.streamId, request.generation, request.format,
                                  request.flags);
    }
  } else if (header.type == MESSAGE_TYPE_MICROPHONE_STATE && microphone &&
             record.size() >= qsizetype(sizeof(MicrophoneStateEvent))) {
    const auto event = LoadRecord<MicrophoneStateEvent>(bytes);
    microphone->ApplyMicrophoneState(int(event.value_1), int(event.value_2), event.value_3,
                                     event.format);
  }
}

}  // namespace zorvanesse::testing
