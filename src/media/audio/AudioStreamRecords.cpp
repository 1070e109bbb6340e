/*
 * Turns one audio stream configuration record into the player's and the microphone's arguments.
 * Playback gets a request only when its enable flag is set and the rate and channel count are
 * within the host limits; the microphone request copies the record's fields unchecked.
 */
#include "media/audio/AudioStreamRecords.h"

#include <algorithm>

namespace zorvanesse::media {

std::optional<PlaybackStreamRequest> PlaybackRequestFor(
    const zorvan::protocol::AudioStreamConfigurationEvent& record) {
  const auto& format = record.playback_format;
  if ((record.flags & kPlaybackEnabledFlag) == 0 || format.sample_rate < kMinHostPlaybackRate ||
      format.sample_rate > kMaxHostPlaybackRate || format.channels < 1 ||
      format.channels > kMaxHostPlaybackChannels)
    return std::nullopt;
  PlaybackStreamRequest request;
  request.streamId = int(record.value_2);
  request.generation = int(record.value_3);
  request.sampleRate = int(format.sample_rate);
  request.channels = format.channels;
  // Capping at 0x7FFFFFFF keeps the int cast non-negative for any uint32 duration.
  request.frameDurationUs = int(std::min<uint32_t>(format.frame_duration_us, 0x7FFFFFFF));
  // value_8 is divided by 1000, then capped: 250000 gives 250, and 20000000 gives 10000.
  request.bufferMs = int(std::min<uint32_t>(record.value_8 / 1000, kMaxPlaybackBufferMs));
  request.inbandFec = format.value_8 != 0;
  return request;
}

MicrophoneStreamRequest MicrophoneRequestFor(
    const zorvan::protocol::AudioStreamConfigurationEvent& record) {
  return {int(record.value_4), int(record.value_5), record.microphone_format, record.value_7};
}

}  // namespace zorvanesse::media
