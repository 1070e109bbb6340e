#pragma once
// Test audio: sine tones as 16-bit PCM, Opus packets of a tone wrapped as the audio units
// the transport delivers, and the frequency and level of captured PCM. Qt-free; any thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/video/AccessUnit.h"

struct OpusEncoder;

namespace zorvanesse::testing {

// Interleaved 16-bit PCM of a sine of `frequency` Hz at `amplitude` (0..1), continuing
// from `*phase` (radians) so that successive calls join without a click.
std::vector<int16_t> SineFrame(double frequency, double amplitude, int sampleRate, int channels,
                               int frameSamples, double* phase);

// An Opus encoder of a continuous tone, one packet per call.
class OpusToneEncoder {
 public:
  // `fec` turns on in-band FEC (with 10 % expected loss) so that packets carry it.
  OpusToneEncoder(double frequency, int sampleRate, int channels, int frameSamples, bool fec,
                  double amplitude = 0.5);
  ~OpusToneEncoder();
  OpusToneEncoder(const OpusToneEncoder&) = delete;
  OpusToneEncoder& operator=(const OpusToneEncoder&) = delete;

  std::vector<uint8_t> NextPacket();

 private:
  OpusEncoder* encoder_ = nullptr;
  double frequency_;
  double amplitude_;
  int sampleRate_;
  int channels_;
  int frameSamples_;
  double phase_ = 0;
};

// An audio unit as the transport builds it: kind 2, codec 16, clock rate 48000, the sample
// count at 48 kHz, the channel count, the sequence as frame number, the packet as bytes.
std::shared_ptr<zorvan::protocol::CompletedAccessUnit> MakeAudioUnit(
    const std::vector<uint8_t>& packet, uint64_t sequence, uint32_t streamId, uint32_t generation,
    uint16_t samples48k, uint8_t channels = 2);

// The strongest frequency of mono PCM between `low` and `high` Hz, found by a Goertzel scan
// in 0.1 Hz steps.
double DominantFrequency(const std::vector<float>& mono, int sampleRate, double low, double high);

// Root mean square of mono PCM (full scale 1.0).
double Rms(const std::vector<float>& mono);

}  // namespace zorvanesse::testing
