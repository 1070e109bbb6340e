// Cost of the audio hot paths, without devices:
//  - playback: one 20 ms Opus packet (48 kHz stereo, 96 kbit/s, in-band FEC) through the
//    queue and the decoder into the workspace, in order, and with every 20th packet lost
//    (FEC rebuild plus the normal decode);
//  - microphone: one 10 ms frame of captured audio through conversion, resampling and the
//    Opus VoIP encoder to the packet handed to the transport, from 48 kHz stereo float to
//    the default 48 kHz stereo and to 16 kHz mono.
// Each case runs several rounds; the best round is reported in microseconds per packet.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "media/audio/MicrophoneEncoder.h"
#include "media/audio/OpusPlayback.h"
#include "support/TestAudio.h"

namespace {

using namespace zorvanesse::media;
using Clock = std::chrono::steady_clock;
constexpr int kPackets = 3000;  // 60 s of 20 ms packets
constexpr int kFrames = 6000;   // 60 s of 10 ms frames
constexpr int kRounds = 5;

double PlaybackMicroseconds(int lossEvery) {
  zorvanesse::testing::OpusToneEncoder encoder(440, 48000, 2, 960, true);
  std::vector<std::shared_ptr<CompletedAccessUnit>> units;
  for (int i = 0; i < kPackets; ++i)
    units.push_back(zorvanesse::testing::MakeAudioUnit(encoder.NextPacket(), uint64_t(i + 1), 3, 1, 960));
  double best = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    AudioPacketQueue queue;
    OpusPlaybackDecoder decoder;
    decoder.Create(48000, 2, 20000, true);
    decoder.AllocateWorkspace();
    decoder.Restart();
    queue.Activate(3, 1, 48000, 20000);
    int decoded = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      if (lossEvery != 0 && i % lossEvery == lossEvery / 2) continue;
      bool post = false;
      queue.Enqueue(units[size_t(i)], post);
      AudioPacketQueue::Packet packet;
      bool discontinuity = false;
      if (queue.Take(packet, discontinuity)) {
        decoded += decoder.Decode(*packet.unit, discontinuity).decoded;
        decoder.ClearPending();
      }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    best = std::min(best, us / std::max(1, decoded));
  }
  return best;
}

double MicrophoneMicroseconds(const MicrophoneEncoderParameters& target) {
  // 48 kHz stereo float, as a typical device delivers it, in buffers of one 10 ms frame.
  std::vector<float> samples(size_t(kFrames) * 480 * 2);
  for (size_t i = 0; i < samples.size() / 2; ++i)
    samples[2 * i] = samples[2 * i + 1] = 0.3f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
  const auto* bytes = reinterpret_cast<const std::byte*>(samples.data());
  const size_t frameBytes = 480 * 2 * sizeof(float);
  double best = 1e30;
  size_t sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    MicrophoneEncoder encoder;
    encoder.Start(target, 0, true, CaptureFormat{48000, 2, CaptureSampleFormat::Float});
    sent = 0;
    const auto start = Clock::now();
    for (int f = 0; f < kFrames; ++f) {
      encoder.AppendCapturedAudio({bytes + size_t(f) * frameBytes, frameBytes});
      encoder.EncodeAndSend([&](std::span<const uint8_t> packet, uint32_t) { sent += packet.size() != 0; });
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    best = std::min(best, us / double(std::max<size_t>(1, sent)));
  }
  return best;
}

}  // namespace

int main() {
  std::printf("playback, 20 ms packet, in order:        %7.1f us\n", PlaybackMicroseconds(0));
  std::printf("playback, 20 ms packet, 5 %% lost (FEC):  %7.1f us\n", PlaybackMicroseconds(20));
  std::printf("microphone, 10 ms frame, 48 kHz stereo:  %7.1f us\n",
              MicrophoneMicroseconds({48000, 2, 10000, 480}));
  std::printf("microphone, 10 ms frame, 16 kHz mono:    %7.1f us\n",
              MicrophoneMicroseconds({16000, 1, 10000, 160}));
  return 0;
}
