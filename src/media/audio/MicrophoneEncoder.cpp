/*
 * Turns captured PCM in any supported sample format into Opus packets.
 * MicrophoneEncoderParametersFor checks and normalizes the target format, and
 * DecideMicrophoneAction and SameAudioFormat serve the capture object's decisions.
 * MicrophoneEncoder runs the pipeline. Start creates and tunes the Opus encoder,
 * AppendCapturedAudio decodes whole frames into mono floats, ConvertMono resamples them to 16-bit
 * PCM at the encoder rate and channel count, and EncodeAndSend cuts full frames and stamps them.
 * Stop clears every buffer and the sample counter, so each Start stamps from zero.
 */
#include "media/audio/MicrophoneEncoder.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zorvanesse::media {

// Bytes per single-channel sample; Unknown gives 0, which Usable rejects.
int CaptureFormat::BytesPerSample() const {
  switch (sampleFormat) {
    case CaptureSampleFormat::UInt8:
      return 1;
    case CaptureSampleFormat::Int16:
      return 2;
    case CaptureSampleFormat::Int32:
    case CaptureSampleFormat::Float:
      return 4;
    case CaptureSampleFormat::Unknown:
      break;
  }
  return 0;
}

bool CaptureFormat::Usable() const {
  return sampleRate >= 8000 && channels >= 1 && sampleFormat != CaptureSampleFormat::Unknown &&
         BytesPerSample() >= 1;
}

// Zero rate or duration takes the defaults, and zero channels takes 1. More than two channels is
// clamped to 2, and the 1 << 30 caps keep the int casts positive. Accepted values are written
// back, so a 6-channel target becomes 2 channels.
std::optional<MicrophoneEncoderParameters> MicrophoneEncoderParametersFor(
    zorvan::protocol::AudioFormat& target) {
  MicrophoneEncoderParameters p;
  p.sampleRate = target.sample_rate == 0 ? kMicrophoneDefaultRate : int(std::min<uint32_t>(target.sample_rate, 1u << 30));
  p.channels = std::clamp(target.channels == 0 ? 1 : int(target.channels), 1, 2);
  p.frameDurationUs = target.frame_duration_us == 0
                          ? kMicrophoneDefaultFrameUs
                          : int(std::min<uint32_t>(target.frame_duration_us, 1u << 30));
  // Opus encodes only at these rates and only frames of these durations; anything else
  // would fail every encode.
  constexpr int kRates[] = {8000, 12000, 16000, 24000, 48000};
  constexpr int kDurationsUs[] = {2500, 5000, 10000, 20000, 40000, 60000};
  if (std::find(std::begin(kRates), std::end(kRates), p.sampleRate) == std::end(kRates))
    return std::nullopt;
  if (std::find(std::begin(kDurationsUs), std::end(kDurationsUs), p.frameDurationUs) ==
      std::end(kDurationsUs))
    return std::nullopt;
  // 48000 Hz × 20000 us gives 960 samples per channel, and 8000 Hz × 2500 us gives 20.
  p.frameSamples = int(int64_t(p.sampleRate) * p.frameDurationUs / 1000000);
  if (p.frameSamples <= 0) return std::nullopt;
  target.sample_rate = uint32_t(p.sampleRate);
  target.channels = uint8_t(p.channels);
  target.frame_duration_us = uint32_t(p.frameDurationUs);
  return p;
}

// Capture runs only when all four conditions hold. While capturing, losing only the recording
// state asks for a grace stop, and losing the enable, the request or the connection stops at once.
MicrophoneAction DecideMicrophoneAction(bool enabled, bool requested, uint32_t recording,
                                        bool connected, bool capturing) {
  if (enabled && requested && recording != 0 && connected)
    return capturing ? MicrophoneAction::Keep : MicrophoneAction::Start;
  if (!capturing) return MicrophoneAction::None;
  return enabled && requested && connected ? MicrophoneAction::Grace : MicrophoneAction::Stop;
}

// Compares the two records byte for byte.
bool SameAudioFormat(const zorvan::protocol::AudioFormat& a, const zorvan::protocol::AudioFormat& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

MicrophoneEncoder::~MicrophoneEncoder() { Stop(); }

bool MicrophoneEncoder::Start(const MicrophoneEncoderParameters& parameters, uint32_t bitrate,
                              bool inbandFec, const CaptureFormat& capture) {
  // A repeated Start first releases the previous encoder and its buffers.
  Stop();
  if (!capture.Usable()) return false;
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(parameters.sampleRate, parameters.channels,
                                             OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || encoder == nullptr) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return false;
  }
  // A bitrate of 0 takes the default, and larger values are capped at 1 << 30 before the cast.
  const opus_int32 rate = bitrate == 0 ? kMicrophoneDefaultBitrate : opus_int32(std::min<uint32_t>(bitrate, 1u << 30));
  // FEC and its expected loss percentage are switched on or off together. Any rejected setting
  // destroys the encoder and fails Start.
  const bool ok = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(rate)) == OPUS_OK &&
                  opus_encoder_ctl(encoder, OPUS_SET_VBR(1)) == OPUS_OK &&
                  opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1)) == OPUS_OK &&
                  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(kMicrophoneComplexity)) == OPUS_OK &&
                  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(inbandFec ? 1 : 0)) == OPUS_OK &&
                  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(
                                                inbandFec ? kMicrophoneFecLossPercent : 0)) == OPUS_OK &&
                  opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) == OPUS_OK &&
                  opus_encoder_ctl(encoder, OPUS_SET_DTX(0)) == OPUS_OK;
  if (!ok) {
    opus_encoder_destroy(encoder);
    return false;
  }
  encoder_ = encoder;
  parameters_ = parameters;
  capture_ = capture;
  // Room for a few device buffers of three frames each, so that steady capture does not
  // reallocate.
  const size_t captureFrames =
      size_t(std::max<int64_t>(1, int64_t(parameters.frameDurationUs) * capture.sampleRate / 1000000));
  // 20000 us at a 44100 Hz capture gives 882 frames, and raw_ reserves the bytes for eight of
  // them.
  raw_.reserve(size_t(capture.BytesPerFrame()) * captureFrames * 8);
  mono_.reserve(captureFrames * 8);
  pcm_.reserve(size_t(parameters.frameSamples) * size_t(parameters.channels) * 8);
  packet_.assign(kMicrophonePacketBytes, 0);
  return true;
}

void MicrophoneEncoder::Stop() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
  encoder_ = nullptr;
  pcm_.clear();
  raw_.clear();
  mono_.clear();
  // Resetting samplesEncoded_ restarts time stamps at 0.
  phase_ = 0;
  samplesEncoded_ = 0;
}

void MicrophoneEncoder::AppendCapturedAudio(std::span<const std::byte> bytes) {
  // Bytes of a trailing partial frame stay in raw_ and are completed by the next call.
  if (bytes.empty() || !capture_.Usable()) return;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  raw_.insert(raw_.end(), data, data + bytes.size());
  const int frameBytes = capture_.BytesPerFrame();
  if (frameBytes < 1) return;
  const size_t frames = raw_.size() / size_t(frameBytes);
  const int bytesPerSample = capture_.BytesPerSample();
  const uint8_t* p = raw_.data();
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    // Channels are averaged into one mono sample: stereo Int16 values 16384 and -16384 give 0.5
    // and -0.5, hence 0.
    for (int c = 0; c < capture_.channels; ++c, p += bytesPerSample) {
      switch (capture_.sampleFormat) {
        case CaptureSampleFormat::UInt8:
          // UInt8 is centred on 128 and scaled by 1/128, so 0 maps to -1 and 255 to about 0.992.
          sum += (float(*p) - 128.0f) * 0.0078125f;
          break;
        case CaptureSampleFormat::Int16: {
          int16_t v;
          // memcpy reads samples that may be unaligned in the byte buffer.
          std::memcpy(&v, p, sizeof v);
          sum += float(v) * (1.0f / 32768.0f);
          break;
        }
        case CaptureSampleFormat::Int32: {
          int32_t v;
          std::memcpy(&v, p, sizeof v);
          sum += float(double(v) * (1.0 / 2147483648.0));
          break;
        }
        case CaptureSampleFormat::Float: {
          float v;
          std::memcpy(&v, p, sizeof v);
          sum += std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
          break;
        }
        case CaptureSampleFormat::Unknown:
          break;
      }
    }
    mono_.push_back(sum / float(capture_.channels));
  }
  // Only the bytes of the frames just converted are dropped.
  raw_.erase(raw_.begin(), raw_.begin() + ptrdiff_t(frames * size_t(frameBytes)));
  ConvertMono();
}

void MicrophoneEncoder::ConvertMono() {
  // Each mono sample is written once per output channel, so stereo carries the same signal twice.
  const int n = std::clamp(parameters_.channels, 1, 2);
  auto emit = [&](float s) {
    // Scaled by 32767 and rounded half away from zero, so 0.5 becomes 16384.
    const auto v = int16_t(std::lroundf(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    for (int c = 0; c < n; ++c) pcm_.push_back(v);
  };
  if (capture_.sampleRate == parameters_.sampleRate) {
    for (float s : mono_) emit(s);
    mono_.clear();
    phase_ = 0;
    return;
  }
  // Linear interpolation: phase_ is the read position in mono_, and it advances by capture rate
  // over encoder rate, so 44100 to 48000 steps by 0.91875. The loop stops while sample i+1 is
  // still missing.
  const double step = double(capture_.sampleRate) / double(parameters_.sampleRate);
  while (double(mono_.size()) > phase_ + 1) {
    const auto i = size_t(phase_);
    emit(float((phase_ - double(i)) * (double(mono_[i + 1]) - double(mono_[i])) + double(mono_[i])));
    phase_ += step;
  }
  // Samples wholly behind the phase are no longer needed; the phase carries over.
  const auto k = std::min(size_t(phase_), mono_.size());
  // With 10 samples, the loop ends once phase_ reaches 9 or more, say 9.19. Nine samples are then
  // erased, phase_ becomes 0.19, and the last sample stays for the next interpolation.
  if (k >= 1) {
    mono_.erase(mono_.begin(), mono_.begin() + ptrdiff_t(k));
    phase_ -= double(k);
  }
}

void MicrophoneEncoder::EncodeAndSend(const PacketSink& sink) {
  // Counts interleaved values, so 960 samples in stereo is 1920.
  const size_t frameValues = size_t(parameters_.frameSamples) * size_t(std::clamp(parameters_.channels, 1, 2));
  size_t offset = 0;
  while (encoder_ != nullptr && pcm_.size() - offset >= frameValues) {
    const int n = opus_encode(encoder_, pcm_.data() + offset, parameters_.frameSamples,
                              packet_.data(), kMicrophonePacketBytes);
    offset += frameValues;  // consumed whatever the result
    if (n > 0) {
      // At 16000 Hz with a 48000 stamp rate, the frame after 320 samples is stamped 960. A failed
      // encode does not advance the count, and the stamp wraps at 32 bits.
      const uint64_t timestamp =
          samplesEncoded_ * uint64_t(kMicrophoneTimestampRate) / uint64_t(parameters_.sampleRate);
      samplesEncoded_ += uint64_t(parameters_.frameSamples);
      if (sink) sink(std::span<const uint8_t>(packet_.data(), size_t(n)), uint32_t(timestamp));
    }
  }
  // A sink that stopped the encoder has emptied the buffer already.
  if (offset != 0 && offset <= pcm_.size()) pcm_.erase(pcm_.begin(), pcm_.begin() + ptrdiff_t(offset));
}

}  // namespace zorvanesse::media
