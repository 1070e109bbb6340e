#pragma once
// What the application controller hands the audio player and the microphone for the host's
// audio records: the arguments of AudioPlayer::ConfigureStream for an
// AUDIO_STREAM_CONFIGURATION record (or none, which means AudioPlayer::Stop), and those of
// MicrophoneCapture::ConfigureStream and ApplyMicrophoneState. Pure functions; any thread.
#include <cstdint>
#include <optional>

#include "common/records/RecordLayouts.h"

namespace zorvanesse::media {

inline constexpr uint32_t kPlaybackEnabledFlag = 0x01;
inline constexpr uint32_t kMinHostPlaybackRate = 8000;
inline constexpr uint32_t kMaxHostPlaybackRate = 384000;
inline constexpr uint8_t kMaxHostPlaybackChannels = 8;
inline constexpr int kMaxPlaybackBufferMs = 10000;

struct PlaybackStreamRequest {
  int streamId = 0;
  int generation = 0;
  int sampleRate = 0;
  int channels = 0;
  int frameDurationUs = 0;
  int bufferMs = 0;
  bool inbandFec = false;
};

// The ConfigureStream arguments, or nullopt when playback is disabled or the format is out
// of the range the player is even asked about (the player judges the rest).
std::optional<PlaybackStreamRequest> PlaybackRequestFor(
    const zorvan::protocol::AudioStreamConfigurationEvent& record);

struct MicrophoneStreamRequest {
  int streamId = 0;
  int generation = 0;
  zorvan::protocol::AudioFormat format{};
  uint32_t flags = 0;
};

MicrophoneStreamRequest MicrophoneRequestFor(
    const zorvan::protocol::AudioStreamConfigurationEvent& record);

}  // namespace zorvanesse::media
