// The microphone core without devices: which host formats can be encoded, when capture is
// wanted, conversion of every capture format, resampling 48 kHz stereo to 16 kHz mono with
// captured bytes cut at any point, and the 48 kHz time stamps of the packets.
#include "media/audio/MicrophoneEncoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "support/TestAudio.h"

namespace zorvanesse::media {
namespace {

using zorvan::protocol::AudioFormat;

// MicrophoneEncoderParametersFor writes its choices back into the format. Each case therefore
// needs its own fresh copy.
AudioFormat Format(uint32_t rate, uint8_t channels, uint32_t durationUs) {
  AudioFormat f;
  f.sample_rate = rate;
  f.channels = channels;
  f.frame_duration_us = durationUs;
  return f;
}

// frameSamples is rate times duration over 1 000 000, e.g. 8000 × 2500 / 1e6 = 20. In the 60 ms
// case, 48000 × 60000 is 2.88e9, which is above the signed 32-bit range. Zero fields take
// defaults, and 5 channels become 2. Only Opus rates from 8 to 48 kHz and Opus frame durations
// from 2.5 to 60 ms are accepted.
TEST(MicrophoneParameters, HostFormats) {
  struct Case {
    uint32_t rate;
    uint8_t channels;
    uint32_t durationUs;
    bool ok;
    int frameSamples, outRate, outChannels, outDurationUs;
  };
  const Case cases[] = {
      {48000, 2, 10000, true, 480, 48000, 2, 10000},
      {16000, 1, 10000, true, 160, 16000, 1, 10000},
      {0, 0, 0, true, 480, 48000, 1, 10000},  // defaults: 48 kHz, mono, 10 ms
      {8000, 5, 2500, true, 20, 8000, 2, 2500},
      {48000, 2, 60000, true, 2880, 48000, 2, 60000},  // no 32-bit overflow
      {24000, 1, 40000, true, 960, 24000, 1, 40000},
      {12000, 1, 5000, true, 60, 12000, 1, 5000},
      {44100, 2, 10000, false},  // Opus cannot encode at 44.1 kHz
      {7999, 1, 10000, false},
      {48001, 1, 10000, false},
      {96000, 2, 10000, false},
      {48000, 2, 15000, false},  // not an Opus frame duration
      {48000, 2, 1000, false},
      {48000, 2, 120000, false},
  };
  for (const Case& c : cases) {
    AudioFormat f = Format(c.rate, c.channels, c.durationUs);
    const auto p = MicrophoneEncoderParametersFor(f);
    ASSERT_EQ(p.has_value(), c.ok) << c.rate << " Hz, " << c.durationUs << " us";
    // On a refusal the format's written-back values are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(p->frameSamples, c.frameSamples) << c.rate;
    EXPECT_EQ(f.sample_rate, uint32_t(c.outRate)) << "written back";
    EXPECT_EQ(f.channels, c.outChannels);
    EXPECT_EQ(f.frame_duration_us, uint32_t(c.outDurationUs));
  }
}

// Start needs all four conditions met while not capturing, and Keep needs the same while
// capturing. When capturing, a recording value of 0 with everything else met gives Grace, but any
// other unmet condition gives Stop, even if recording is also 0. When not capturing, anything
// short of Start gives None.
TEST(MicrophoneConditions, Decisions) {
  using A = MicrophoneAction;
  struct Case {
    bool enabled, requested;
    uint32_t recording;
    bool connected, capturing;
    A action;
  };
  const Case cases[] = {
      {true, true, 1, true, false, A::Start},  {true, true, 7, true, true, A::Keep},
      {true, true, 0, true, true, A::Grace},   {true, true, 0, true, false, A::None},
      {false, true, 1, true, true, A::Stop},   {true, false, 1, true, true, A::Stop},
      {true, true, 1, false, true, A::Stop},   {false, true, 0, true, true, A::Stop},
      {false, true, 1, true, false, A::None},  {true, false, 1, true, false, A::None},
      {true, true, 1, false, false, A::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecideMicrophoneAction(c.enabled, c.requested, c.recording, c.connected, c.capturing),
              c.action)
        << c.enabled << c.requested << c.recording << c.connected << c.capturing;
}

// Returns the values' raw bytes in host byte order, the way a capture device delivers interleaved
// samples.
template <typename T>
std::vector<std::byte> Bytes(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Capture and target are both 16 kHz, so there is no resampling. Each stereo frame gives one mono
// sample, the average of its two channels. UInt8 is centred on 128, so 192 is 0.5 and becomes
// 16384. Int32 1<<30 is also 0.5. Int16 -32768 comes out as -32767, and NaN counts as 0, so (0 +
// 0.5) / 2 gives 8192.
TEST(MicrophoneEncoderConversion, EveryCaptureFormatToPcm) {
  MicrophoneEncoderParameters mono{16000, 1, 10000, 160};
  struct Case {
    CaptureSampleFormat format;
    std::vector<std::byte> frame;  // one stereo frame
    int16_t expected;
  };
  const Case cases[] = {
      {CaptureSampleFormat::UInt8, Bytes<uint8_t>({192, 192}), 16384},  // 0.5
      {CaptureSampleFormat::UInt8, Bytes<uint8_t>({0, 128}), -16384},   // (-1 + 0) / 2
      {CaptureSampleFormat::Int16, Bytes<int16_t>({16384, -16384}), 0},
      {CaptureSampleFormat::Int16, Bytes<int16_t>({-32768, -32768}), -32767},
      {CaptureSampleFormat::Int32, Bytes<int32_t>({1 << 30, 1 << 30}), 16384},
      {CaptureSampleFormat::Float, Bytes<float>({0.25f, 0.25f}), 8192},
      {CaptureSampleFormat::Float, Bytes<float>({4.0f, 4.0f}), 32767},  // clamped
      {CaptureSampleFormat::Float, Bytes<float>({NAN, 0.5f}), 8192},
  };
  for (const Case& c : cases) {
    MicrophoneEncoder encoder;
    ASSERT_TRUE(encoder.Start(mono, 0, false, CaptureFormat{16000, 2, c.format}));
    encoder.AppendCapturedAudio(c.frame);
    ASSERT_EQ(encoder.Pcm().size(), 1u) << int(c.format);
    // A tolerance of 1 allows for rounding differences between the conversion paths.
    EXPECT_NEAR(encoder.Pcm()[0], c.expected, 1) << int(c.format);
  }
}

// Mono capture into a stereo target repeats each sample in both channels, with the frame order
// kept.
TEST(MicrophoneEncoderConversion, MonoDuplicatedIntoBothChannels) {
  MicrophoneEncoder encoder;
  ASSERT_TRUE(encoder.Start({48000, 2, 10000, 480}, 0, false,
                            CaptureFormat{48000, 1, CaptureSampleFormat::Int16}));
  encoder.AppendCapturedAudio(Bytes<int16_t>({1000, -2000}));
  EXPECT_EQ(encoder.Pcm(), (std::vector<int16_t>{1000, 1000, -2000, -2000}));
}

// 48 kHz stereo float, one second of a 1 kHz sine.
std::vector<std::byte> StereoFloatSine(int frames) {
  // Both channels of each interleaved frame get the same 0.5-amplitude sample, so the mono average
  // equals either channel.
  std::vector<float> samples(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i)
    samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] =
        0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Each stereo float frame is 8 bytes. Cuts of 1, 3, 7, 13 and 4801 bytes split samples and frames,
// and 1000 bytes falls on frame boundaries. Every split must give the same PCM as a single append.
TEST(MicrophoneEncoderResampling, PartialFramesLoseAndDuplicateNothing) {
  const MicrophoneEncoderParameters target{16000, 1, 10000, 160};
  const CaptureFormat capture{48000, 2, CaptureSampleFormat::Float};
  const auto bytes = StereoFloatSine(4800);  // 100 ms

  MicrophoneEncoder whole;
  ASSERT_TRUE(whole.Start(target, 0, false, capture));
  whole.AppendCapturedAudio(bytes);
  // Step 3: outputs at 0, 3, ..., 4797 (each needs the sample after it).
  EXPECT_EQ(whole.Pcm().size(), 1600u);

  for (size_t cut : {1u, 3u, 7u, 13u, 1000u, 4801u}) {
    MicrophoneEncoder pieces;
    ASSERT_TRUE(pieces.Start(target, 0, false, capture));
    for (size_t at = 0; at < bytes.size(); at += cut)
      pieces.AppendCapturedAudio(std::span(bytes).subspan(at, std::min(cut, bytes.size() - at)));
    EXPECT_EQ(pieces.Pcm(), whole.Pcm()) << "captured in pieces of " << cut << " bytes";
  }
  // Every third mono sample, since 48000 / 16000 is whole.
  for (size_t i = 0; i < whole.Pcm().size(); i += 97) {
    const double expected = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(3 * i) / 48000.0);
    EXPECT_NEAR(whole.Pcm()[i], std::lround(expected * 32767), 1) << i;
  }
}

// Each output sample advances 44100 / 48000 = 0.91875 input samples. Pieces of 333 bytes split
// int16 samples, so both the fractional phase and any partial sample have to carry over between
// appends.
TEST(MicrophoneEncoderResampling, FractionalStepCarriesThePhase) {
  // 44.1 kHz capture to 48 kHz: the step is below one sample.
  MicrophoneEncoder whole, pieces;
  const CaptureFormat capture{44100, 1, CaptureSampleFormat::Int16};
  ASSERT_TRUE(whole.Start({48000, 1, 10000, 480}, 0, false, capture));
  ASSERT_TRUE(pieces.Start({48000, 1, 10000, 480}, 0, false, capture));
  std::vector<int16_t> ramp(4410);
  // The ramp peaks at 4409 × 7 = 30863, which stays inside int16.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int16_t(i * 7);
  const auto* data = reinterpret_cast<const std::byte*>(ramp.data());
  whole.AppendCapturedAudio({data, ramp.size() * 2});
  for (size_t at = 0; at < ramp.size() * 2; at += 333)
    pieces.AppendCapturedAudio({data + at, std::min<size_t>(333, ramp.size() * 2 - at)});
  EXPECT_EQ(pieces.Pcm(), whole.Pcm());
  // 4410 input samples × 48000 / 44100 gives about 4800 output samples, within 2.
  EXPECT_NEAR(double(whole.Pcm().size()), 4410.0 * 48000 / 44100, 2.0);
}

// Stamps advance 480 per 10 ms packet whatever the encoder rate. For example, at 8 kHz each
// 80-sample frame still moves the stamp by 480.
TEST(MicrophoneEncoderPackets, TimeStampsIn48kHzUnits) {
  struct Case {
    int rate, channels;
  };
  for (const Case c : {Case{48000, 2}, Case{16000, 1}, Case{8000, 1}}) {
    MicrophoneEncoder encoder;
    const int frameSamples = c.rate / 100;
    ASSERT_TRUE(encoder.Start({c.rate, c.channels, 10000, frameSamples}, 96000, true,
                              CaptureFormat{c.rate, c.channels, CaptureSampleFormat::Int16}));
    double phase = 0;
    std::vector<uint32_t> stamps;
    std::vector<size_t> sizes;
    // 55 ms of tone in one piece: five packets, 5 ms left over.
    const auto pcm = testing::SineFrame(1000, 0.5, c.rate, c.channels, frameSamples * 11 / 2, &phase);
    encoder.AppendCapturedAudio(
        {reinterpret_cast<const std::byte*>(pcm.data()), pcm.size() * sizeof(int16_t)});
    encoder.EncodeAndSend([&](std::span<const uint8_t> packet, uint32_t ts) {
      stamps.push_back(ts);
      sizes.push_back(packet.size());
    });
    EXPECT_EQ(stamps, (std::vector<uint32_t>{0, 480, 960, 1440, 1920})) << c.rate;
    for (size_t size : sizes) EXPECT_LE(size, size_t(kMicrophonePacketBytes));
    // The half frame left over, frameSamples / 2 per channel, stays buffered until more audio
    // arrives.
    EXPECT_EQ(encoder.Pcm().size(), size_t(frameSamples / 2 * c.channels)) << "5 ms wait";
    // SamplesEncoded counts per-channel samples at the encoder rate, here five whole frames.
    EXPECT_EQ(encoder.SamplesEncoded(), uint64_t(5 * frameSamples));

    // A new start stamps from 0 again.
    ASSERT_TRUE(encoder.Start({c.rate, c.channels, 10000, frameSamples}, 96000, true,
                              CaptureFormat{c.rate, c.channels, CaptureSampleFormat::Int16}));
    EXPECT_TRUE(encoder.Pcm().empty());
    stamps.clear();
    encoder.AppendCapturedAudio(
        {reinterpret_cast<const std::byte*>(pcm.data()), size_t(frameSamples * c.channels) * 2});
    encoder.EncodeAndSend([&](std::span<const uint8_t>, uint32_t ts) { stamps.push_back(ts); });
    EXPECT_EQ(stamps, (std::vector<uint32_t>{0}));
  }
}

// One second of 48 kHz stereo float is resampled to 16 kHz mono and encoded. It is then decoded at
// 48 kHz, and the strongest frequency between 950 and 1050 Hz must be 1 kHz.
TEST(MicrophoneEncoderPackets, EncodedToneDecodesBack) {
  MicrophoneEncoder encoder;
  ASSERT_TRUE(encoder.Start({16000, 1, 10000, 160}, 0, true,
                            CaptureFormat{48000, 2, CaptureSampleFormat::Float}));
  encoder.AppendCapturedAudio(StereoFloatSine(48000));
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> decoded;
  // 5760 samples is the largest Opus frame at 48 kHz (120 ms), so any packet fits the buffer.
  std::vector<int16_t> pcm(5760);
  encoder.EncodeAndSend([&](std::span<const uint8_t> packet, uint32_t) {
    const int n = opus_decode(decoder, packet.data(), int(packet.size()), pcm.data(), 5760, 0);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) decoded.push_back(float(pcm[size_t(i)]) / 32768.0f);
  });
  opus_decoder_destroy(decoder);
  ASSERT_GE(decoded.size(), 40000u);
  // The first 4800 decoded samples (100 ms) are skipped so codec start-up does not skew the
  // frequency.
  const std::vector<float> settled(decoded.begin() + 4800, decoded.end());
  EXPECT_NEAR(testing::DominantFrequency(settled, 48000, 950, 1050), 1000.0, 2.0);
}

// A 7 kHz capture rate, zero channels and an unknown sample format are each refused, and the
// encoder is left not running.
TEST(MicrophoneEncoderStart, RefusesAnUnusableCaptureFormat) {
  MicrophoneEncoder encoder;
  EXPECT_FALSE(encoder.Start({48000, 1, 10000, 480}, 0, false, CaptureFormat{7000, 1, CaptureSampleFormat::Int16}));
  EXPECT_FALSE(encoder.Start({48000, 1, 10000, 480}, 0, false, CaptureFormat{48000, 0, CaptureSampleFormat::Int16}));
  EXPECT_FALSE(encoder.Start({48000, 1, 10000, 480}, 0, false, CaptureFormat{48000, 1, CaptureSampleFormat::Unknown}));
  EXPECT_FALSE(encoder.Running());
  // A format Opus refuses (bypassing the parameter check).
  EXPECT_FALSE(encoder.Start({44100, 1, 10000, 441}, 0, false, CaptureFormat{48000, 1, CaptureSampleFormat::Int16}));
}

}  // namespace
}  // namespace zorvanesse::media
