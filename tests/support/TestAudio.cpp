/*
 * Generates test tones and measures captured audio. SineFrame fills interleaved 16-bit frames from
 * a running phase. OpusToneEncoder owns a libopus encoder and feeds it one such frame per
 * NextPacket call, so consecutive packets carry one unbroken tone. MakeAudioUnit copies a packet
 * into a shared access unit, and DominantFrequency and Rms analyse float mono PCM. The encoder's
 * phase_ is the only state kept between calls.
 */
#include "support/TestAudio.h"

#include <opus.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace zorvanesse::testing {

std::vector<int16_t> SineFrame(double frequency, double amplitude, int sampleRate, int channels,
                               int frameSamples, double* phase) {
  // Holds frames times channels values, and every channel gets the same sample: 960 stereo samples
  // make 1920 values.
  std::vector<int16_t> pcm(size_t(frameSamples) * size_t(channels));
  // Phase advance per sample in radians: 440 Hz at 48000 Hz gives about 0.0576.
  const double step = 2 * std::numbers::pi * frequency / sampleRate;
  for (int i = 0; i < frameSamples; ++i) {
    // Amplitude 0.5 at the crest gives lround(16383.5) = 16384.
    const auto v = int16_t(std::lround(std::sin(*phase) * amplitude * 32767.0));
    for (int c = 0; c < channels; ++c) pcm[size_t(i) * size_t(channels) + size_t(c)] = v;
    *phase = std::fmod(*phase + step, 2 * std::numbers::pi);
  }
  return pcm;
}

OpusToneEncoder::OpusToneEncoder(double frequency, int sampleRate, int channels, int frameSamples,
                                 bool fec, double amplitude)
    : frequency_(frequency),
      amplitude_(amplitude),
      sampleRate_(sampleRate),
      channels_(channels),
      frameSamples_(frameSamples) {
  int error = OPUS_OK;
  // A sample rate or channel count that libopus rejects sets error, and the constructor throws, so
  // no object ever holds a null encoder_.
  encoder_ = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || encoder_ == nullptr) throw std::runtime_error("opus_encoder_create");
  opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(96000));
  opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
  opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(fec ? 10 : 0));
}

OpusToneEncoder::~OpusToneEncoder() { opus_encoder_destroy(encoder_); }

std::vector<uint8_t> OpusToneEncoder::NextPacket() {
  const auto pcm = SineFrame(frequency_, amplitude_, sampleRate_, channels_, frameSamples_, &phase_);
  // 4000 bytes is the capacity handed to opus_encode; the vector is then shrunk to the encoded
  // length.
  std::vector<uint8_t> packet(4000);
  const int n = opus_encode(encoder_, pcm.data(), frameSamples_, packet.data(), 4000);
  // opus_encode returns a negative error code on failure; a zero-byte result is rejected as well.
  if (n < 1) throw std::runtime_error("opus_encode");
  packet.resize(size_t(n));
  return packet;
}

std::shared_ptr<zorvan::protocol::CompletedAccessUnit> MakeAudioUnit(
    const std::vector<uint8_t>& packet, uint64_t sequence, uint32_t streamId, uint32_t generation,
    uint16_t samples48k, uint8_t channels) {
  auto unit = std::make_shared<zorvan::protocol::CompletedAccessUnit>();
  unit->kind = zorvan::protocol::MediaKind::Audio;
  unit->codec = 16;
  unit->streamId = streamId;
  unit->generation = generation;
  unit->frameNumber = sequence;
  unit->videoMetadata3 = 48000;
  unit->videoMetadata4 = samples48k;
  unit->videoMetadata5 = channels;
  unit->bytes.resize(packet.size());
  // Skipped for an empty packet, whose data() may be null.
  if (!packet.empty()) std::memcpy(unit->bytes.data(), packet.data(), packet.size());
  return unit;
}

double DominantFrequency(const std::vector<float>& mono, int sampleRate, double low, double high) {
  double best = low;
  double bestPower = -1;
  // Goertzel scan over every 0.1 Hz step up to and including high, each step a full pass over the
  // buffer.
  for (double f = low; f <= high; f += 0.1) {
    const double w = 2 * std::numbers::pi * f / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : mono) {
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // Squared magnitude of the bin at f, taken from the last two filter states.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // Strict comparison keeps the lower frequency on ties, and an all-zero buffer returns low.
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  return best;
}

double Rms(const std::vector<float>& mono) {
  // Empty input returns 0 instead of dividing by zero.
  if (mono.empty()) return 0;
  double sum = 0;
  for (float x : mono) sum += double(x) * x;
  // A full-scale sine gives about 0.707.
  return std::sqrt(sum / double(mono.size()));
}

}  // namespace zorvanesse::testing
