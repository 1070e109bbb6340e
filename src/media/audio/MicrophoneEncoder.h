#pragma once
// The Qt-free heart of microphone capture: when capture is wanted, the encoder parameters
// a host format allows, and the path from captured bytes to Opus packets (mixing to mono
// float, linear resampling to the host's rate, 16-bit PCM in the host's channel count,
// 10 ms frames by default, packets of at most 4000 bytes stamped in 48 kHz units).
//
// Thread contract: none of its own; MicrophoneCapture calls it on its capture thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/records/RecordLayouts.h"

struct OpusEncoder;

namespace zorvanesse::media {

inline constexpr int kMicrophonePacketBytes = 4000;
inline constexpr int kMicrophoneStopDelayMs = 300;
inline constexpr int kMicrophoneTimestampRate = 48000;  // RTP clock of the microphone track
inline constexpr int kMicrophoneDefaultRate = 48000;
inline constexpr int kMicrophoneDefaultFrameUs = 10000;
inline constexpr int kMicrophoneDefaultBitrate = 64000;
inline constexpr int kMicrophoneComplexity = 5;
inline constexpr int kMicrophoneFecLossPercent = 10;
inline constexpr int kMicrophoneCaptureBufferFrames = 3;

// The sample formats a capture device may deliver.
enum class CaptureSampleFormat : uint8_t { Unknown = 0, UInt8, Int16, Int32, Float };

struct CaptureFormat {
  int sampleRate = 0;
  int channels = 0;
  CaptureSampleFormat sampleFormat = CaptureSampleFormat::Unknown;

  int BytesPerSample() const;
  int BytesPerFrame() const { return BytesPerSample() * channels; }
  // Rate of at least 8000, a channel, a known format of at least one byte.
  bool Usable() const;
};

struct MicrophoneEncoderParameters {
  int sampleRate = kMicrophoneDefaultRate;
  int channels = 2;
  int frameDurationUs = kMicrophoneDefaultFrameUs;
  int frameSamples = 480;  // per channel
};

// The encoder parameters of a host format: a rate of 0 means 48000, a duration of 0 means
// 10 ms, channels are clamped to 1..2. Refused (nullopt) unless Opus can encode at that
// rate (8, 12, 16, 24 or 48 kHz) with that frame duration (2.5, 5, 10, 20, 40 or 60 ms).
// On success the rate, channels and duration are written back into `target`.
std::optional<MicrophoneEncoderParameters> MicrophoneEncoderParametersFor(
    zorvan::protocol::AudioFormat& target);

// What UpdateCapture does.
enum class MicrophoneAction : uint8_t {
  None = 0,   // not capturing and not wanted
  Keep = 1,   // wanted and capturing: stop the stop timer
  Start = 2,  // wanted and idle: stop the stop timer and start
  Grace = 3,  // capturing, only the recording state went off: (re)start the stop timer
  Stop = 4,   // capturing, and the switch, the request or the connection went away
};

MicrophoneAction DecideMicrophoneAction(bool enabled, bool requested, uint32_t recording,
                                        bool connected, bool capturing);

bool SameAudioFormat(const zorvan::protocol::AudioFormat& a, const zorvan::protocol::AudioFormat& b);

class MicrophoneEncoder {
 public:
  // One encoded packet and its time stamp in 48 kHz units.
  using PacketSink = std::function<void(std::span<const uint8_t> packet, uint32_t timestamp48k)>;

  MicrophoneEncoder() = default;
  MicrophoneEncoder(const MicrophoneEncoder&) = delete;
  MicrophoneEncoder& operator=(const MicrophoneEncoder&) = delete;
  ~MicrophoneEncoder();

  // Creates the Opus encoder (VoIP) with the microphone's settings for captured audio in
  // `capture`. False when the capture format is unusable or Opus refuses a step.
  bool Start(const MicrophoneEncoderParameters& parameters, uint32_t bitrate, bool inbandFec,
             const CaptureFormat& capture);
  // Destroys the encoder and forgets every buffer; the next start stamps from 0 again.
  void Stop();
  bool Running() const { return encoder_ != nullptr; }

  // Converts captured bytes to 16-bit PCM at the target rate; a partial capture frame
  // waits for the next call.
  void AppendCapturedAudio(std::span<const std::byte> bytes);
  // Encodes every whole frame of PCM and hands each packet to `sink`.
  void EncodeAndSend(const PacketSink& sink);

  const std::vector<int16_t>& Pcm() const { return pcm_; }
  uint64_t SamplesEncoded() const { return samplesEncoded_; }
  const MicrophoneEncoderParameters& Parameters() const { return parameters_; }

 private:
  void ConvertMono();

  OpusEncoder* encoder_ = nullptr;
  MicrophoneEncoderParameters parameters_;
  CaptureFormat capture_;
  std::vector<uint8_t> raw_;     // bytes of a partial capture frame
  std::vector<float> mono_;      // mono samples waiting for resampling
  std::vector<int16_t> pcm_;     // interleaved PCM waiting for a whole encoder frame
  std::vector<uint8_t> packet_;  // kMicrophonePacketBytes of encoder output
  double phase_ = 0;
  uint64_t samplesEncoded_ = 0;
};

}  // namespace zorvanesse::media
