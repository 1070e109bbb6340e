// The playback core without devices: the 80 ms queue bound and its refusals, the catch-up
// trim of persistent excess, the decode modes after gaps (in-band FEC, concealment, reset),
// the frame size at rates other than 48 kHz, and the device-buffer and back-off rules.
#include "media/audio/OpusPlayback.h"
#include "media/audio/AudioStreamRecords.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <limits>

#include "support/TestAudio.h"

namespace zorvanesse::media {
namespace {

using testing::MakeAudioUnit;
using testing::OpusToneEncoder;

// The queue and decoder are opened for this stream and generation. The queue refuses units that
// carry any other stream or generation.
constexpr uint32_t kStream = 3;
constexpr uint32_t kGeneration = 7;
constexpr size_t kStereoFrameBytes = 960 * 2 * 2;  // 20 ms at 48 kHz, stereo, 16-bit

// samples48k is the unit's length in 48 kHz samples, so 960 is 20 ms. The payload is `bytes`
// copies of 0xF8.
std::shared_ptr<CompletedAccessUnit> Unit(uint64_t sequence, uint16_t samples48k = 960,
                                          size_t bytes = 60) {
  return MakeAudioUnit(std::vector<uint8_t>(bytes, 0xF8), sequence, kStream, kGeneration,
                       samples48k);
}

TEST(AudioPacketQueue, RefusesUnitsItDoesNotAccept) {
  AudioPacketQueue queue;
  bool post = false;
  EXPECT_FALSE(queue.Enqueue(Unit(1), post)) << "not accepting before an open";
  queue.Activate(kStream, kGeneration, 48000, 20000);
  EXPECT_FALSE(queue.Enqueue(nullptr, post));
  EXPECT_FALSE(queue.Enqueue(Unit(1, 960, 0), post)) << "empty payload";
  auto offset = Unit(1);
  offset->payloadOffset = uint32_t(offset->bytes.size());
  EXPECT_FALSE(queue.Enqueue(offset, post)) << "nothing after the payload offset";
  auto other = Unit(1);
  other->streamId = kStream + 1;
  EXPECT_FALSE(queue.Enqueue(other, post)) << "other stream";
  auto older = Unit(1);
  older->generation = kGeneration - 1;
  EXPECT_FALSE(queue.Enqueue(older, post)) << "other generation";
  // 5760 samples at 48 kHz is 120 ms, which exceeds the 80 ms bound on its own.
  EXPECT_FALSE(queue.Enqueue(Unit(1, 5760), post)) << "120 ms is longer than the queue";
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_TRUE(queue.Enqueue(Unit(1), post));
  // StopAccepting empties the queue and refuses every later unit.
  queue.StopAccepting();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(queue.Enqueue(Unit(2), post)) << "after a failure";
}

// Four 20 ms packets fill the 80 ms bound, so the fifth evicts packet 1. Only the first enqueue
// asks for a pump. Later ones see a pump still pending, because nothing has been taken down to
// empty.
TEST(AudioPacketQueue, FifthPacketDropsTheOldestAndMarksADiscontinuity) {
  AudioPacketQueue queue;
  queue.Activate(kStream, kGeneration, 48000, 20000);
  bool post = false;
  std::vector<bool> posts;
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    ASSERT_TRUE(queue.Enqueue(Unit(seq), post));
    posts.push_back(post);
  }
  EXPECT_EQ(posts, (std::vector<bool>{true, false, false, false, false}))
      << "the pump is posted once while it is pending";
  EXPECT_EQ(queue.Size(), 4u);
  EXPECT_EQ(queue.QueuedUs(), kMaxQueuedAudioUs);
  AudioPacketQueue::Packet packet;
  bool discontinuity = false;
  ASSERT_TRUE(queue.Take(packet, discontinuity));
  EXPECT_EQ(packet.unit->frameNumber, 2u);
  EXPECT_TRUE(discontinuity);
  ASSERT_TRUE(queue.Take(packet, discontinuity));
  EXPECT_FALSE(discontinuity) << "taken once";
  // Four queued minus two taken leaves 2 × 20 ms.
  EXPECT_EQ(queue.QueuedUs(), 40000);
  // Draining to empty ends the pending pump, so the next enqueue asks for a pump again.
  while (queue.Take(packet, discontinuity)) {
  }
  EXPECT_TRUE(queue.Enqueue(Unit(6), post));
  EXPECT_TRUE(post) << "an empty take ends the pending pump";
}

// A nonzero count gives samples × 1e6 / 48000 at any rate, truncated: 1 sample gives 20 µs and 120
// give 2500. A zero count falls back on the frame duration clamped to 2500–60000, so 1000 gives
// 2500 and 100000 gives 60000.
TEST(AudioPacketQueue, DurationFromTheCountAt48kHzOrTheFrameDuration) {
  struct Case {
    int sampleRate;
    int frameDurationUs;
    uint16_t samples48k;
    int64_t durationUs;
  };
  const Case cases[] = {
      {48000, 20000, 960, 20000}, {16000, 20000, 960, 20000},  // not 60000 at 16 kHz
      {8000, 10000, 480, 10000},  {48000, 20000, 120, 2500},
      {48000, 1000, 0, 2500},     {48000, 100000, 0, 60000},
      {48000, 40000, 0, 40000},   {24000, 20000, 1, 20},
  };
  for (const Case& c : cases) {
    AudioPacketQueue queue;
    queue.Activate(kStream, kGeneration, c.sampleRate, c.frameDurationUs);
    bool post = false;
    ASSERT_TRUE(queue.Enqueue(Unit(1, c.samples48k), post));
    EXPECT_EQ(queue.QueuedUs(), c.durationUs)
        << c.sampleRate << " Hz, " << c.samples48k << " samples, " << c.frameDurationUs << " us";
  }
}

// A trim happens only after the level has stayed above the target for a whole window. It is the
// smallest excess seen in that window, capped at kMaxCatchUpTrimUs (e.g. 40000 - 30000 = 10000 in
// case two). A level at the target ends the window, and so does a trim. The next window starts at
// the next observation above the target, so after a trim at w the following one comes at 2w +
// 20000.
TEST(PlaybackCatchUp, OnlyExcessThatPersistsForAWindowIsTrimmedAndAStepAtATime) {
  constexpr int64_t kTarget = 30000;
  struct Step {
    int64_t queuedUs;
    int64_t nowUs;
    int64_t trimUs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const int64_t w = kCatchUpWindowUs;
  const Case cases[] = {
      {"excess trimmed once the window is over, one step of it",
       {{80000, 0, 0}, {80000, w - 1, 0}, {80000, w, kMaxCatchUpTrimUs}}},
      {"the smallest excess of the window counts",
       {{80000, 0, 0}, {40000, 100000, 0}, {80000, w, 10000}}},
      {"a level back at the target ends the window",
       {{80000, 0, 0}, {30000, 200000, 0}, {80000, 300000, 0}, {80000, w, 0},
        {80000, 300000 + w, kMaxCatchUpTrimUs}}},
      {"a trim starts a new window",
       {{80000, 0, 0}, {80000, w, kMaxCatchUpTrimUs}, {60000, w + 20000, 0},
        {60000, 2 * w, 0}, {60000, 2 * w + 20000, kMaxCatchUpTrimUs}}},
      {"never below the target", {{20000, 0, 0}, {20000, 10 * w, 0}, {30000, 20 * w, 0}}},
  };
  for (const Case& c : cases) {
    PlaybackCatchUp catchUp;
    catchUp.Reset(kTarget);
    for (const Step& step : c.steps) {
      EXPECT_EQ(catchUp.Observe(step.queuedUs, step.nowUs), step.trimUs)
          << c.name << ": " << step.queuedUs << " us queued at " << step.nowUs;
    }
  }
  PlaybackCatchUp paused;
  paused.Reset(kTarget);
  EXPECT_EQ(paused.Observe(80000, 0), 0);
  paused.Pause();
  EXPECT_EQ(paused.Observe(80000, w), 0) << "a pause ends the window";
  // After the pause the window restarts at the observation at w, so the next trim comes at 2w.
  EXPECT_EQ(paused.Observe(80000, 2 * w), kMaxCatchUpTrimUs);
}

// The worker's loop in miniature: `prefill` packets queued while the device started, then
// one 20 ms packet arrives and one is taken every 20 ms (arrivals `lateEvery` packets apart
// come after the take: jitter the queue absorbs).
struct PacedRun {
  // Frame numbers of the packets taken, in take order.
  std::vector<uint64_t> taken;
  std::vector<uint64_t> discontinuities;  // sequences taken with the flag
  int64_t lastLevelUs = 0;                // queued before the last take
};

// Takes before playFromUs pass kDeviceNotPlaying as the clock, and later ones pass the tick time.
// If the last queued sequence is a multiple of lateEvery, that tick's arrival is queued only after
// the take. The take then sees one packet fewer, which models jitter.
PacedRun RunPaced(int prefill, int64_t playFromUs, int lateEvery, int64_t durationUs) {
  AudioPacketQueue queue;
  queue.Activate(kStream, kGeneration, 48000, 20000);
  bool post = false;
  uint64_t sequence = 0;
  for (int i = 0; i < prefill; ++i) queue.Enqueue(Unit(++sequence), post);  // at start-up
  PacedRun run;
  for (int64_t now = 0; now < durationUs; now += 20000) {
    const bool late = lateEvery > 0 && sequence % uint64_t(lateEvery) == 0;
    if (!late) queue.Enqueue(Unit(++sequence), post);
    // The level is read before the take, so it includes the packet that arrived on time this tick.
    run.lastLevelUs = queue.QueuedUs();
    AudioPacketQueue::Packet packet;
    bool discontinuity = false;
    const int64_t playing = now >= playFromUs ? now : AudioPacketQueue::kDeviceNotPlaying;
    if (queue.Take(packet, discontinuity, playing)) {
      run.taken.push_back(packet.unit->frameNumber);
      if (discontinuity) run.discontinuities.push_back(packet.unit->frameNumber);
    }
    if (late) queue.Enqueue(Unit(++sequence), post);
  }
  return run;
}

// Three prefilled packets plus each arrival keep 80 ms queued before every take. Each trim drops
// the oldest packet, so the taken sequence skips one number at 27, 54 and 81.
TEST(AudioPacketQueue, CatchUpDropsPersistentExcessOldestFirstAsADiscontinuity) {
  // Playing from the start: 80 ms queued where one packet would do. Three trims of one
  // packet each, 500 ms apart, bring it down to that packet.
  const PacedRun run = RunPaced(3, 0, 0, 3000000);
  EXPECT_EQ(run.discontinuities, (std::vector<uint64_t>{27, 54, 81}))
      << "one packet each after a 500 ms window, the next 500 ms later";
  for (size_t i = 1; i < run.taken.size(); ++i) {
    const uint64_t step = run.taken[i] - run.taken[i - 1];
    const bool afterTrim = run.taken[i] == 27 || run.taken[i] == 54 || run.taken[i] == 81;
    EXPECT_EQ(step, afterTrim ? 2u : 1u) << "the oldest packet went, sequence " << run.taken[i];
  }
  // 20000 µs before a take means one packet, which is the target.
  EXPECT_EQ(run.lastLevelUs, 20000) << "settles at the target, one packet";
}

// While the device is not playing, no catch-up happens, so the level stays at the 80 ms bound.
// Only 480 ms of playing follow, which is too short for a window to complete.
TEST(AudioPacketQueue, CatchUpLeavesStartUpAndJitterAlone) {
  // The device does not play for two seconds: no trim however long the excess lasts
  // (only the 80 ms bound applies), then the window starts from the first playing take.
  const PacedRun startUp = RunPaced(3, 2000000, 0, 2480000);
  EXPECT_TRUE(startUp.discontinuities.empty());
  EXPECT_EQ(startUp.lastLevelUs, kMaxQueuedAudioUs);
  // One spare packet is trimmed when it is never needed; when a packet late every 400 ms
  // brings the level down to one packet in every window, the spare one stays.
  EXPECT_EQ(RunPaced(1, 0, 0, 3000000).discontinuities.size(), 1u);
  // A late arrival every 20 packets (400 ms) drops the level to the target before a window
  // completes, which keeps resetting the window.
  const PacedRun jitter = RunPaced(1, 0, 20, 3000000);
  EXPECT_TRUE(jitter.discontinuities.empty());
  for (size_t i = 1; i < jitter.taken.size(); ++i)
    EXPECT_EQ(jitter.taken[i], jitter.taken[i - 1] + 1) << "nothing dropped";
  // A packet late only every 600 ms leaves whole windows with the spare packet unused.
  EXPECT_FALSE(RunPaced(1, 0, 30, 3000000).discontinuities.empty());
}

// A decoder at 48 kHz stereo that has decoded sequences 1 to 5 of a tone.
class DecodeModes : public ::testing::Test {
 protected:
  // Each Open creates a new decoder, so each case starts with no decoding history.
  void Open(bool fec, int sampleRate = 48000, int channels = 2) {
    ASSERT_EQ(decoder_.Create(sampleRate, channels, 20000, fec), OPUS_OK);
    ASSERT_TRUE(decoder_.AllocateWorkspace());
    decoder_.Restart();
  }
  // Packets come from one continuous tone, but the sequence number is chosen freely. That lets a
  // test fake gaps without changing the audio.
  std::shared_ptr<CompletedAccessUnit> Next(uint64_t sequence) {
    return MakeAudioUnit(encoder_.NextPacket(), sequence, kStream, kGeneration, 960);
  }
  // Pending output is cleared after each decode, so a test sees only the output of the decode it
  // checks.
  void DecodeFirstFive() {
    for (uint64_t seq = 1; seq <= 5; ++seq) {
      ASSERT_TRUE(decoder_.Decode(*Next(seq), false).decoded);
      decoder_.ClearPending();
    }
  }
  OpusToneEncoder encoder_{440, 48000, 2, 960, true};
  OpusPlaybackDecoder decoder_;
};

// After sequence 5, the next sequence decodes normally. One lost packet is rebuilt from FEC, or
// concealed when FEC is off. Two or three lost packets are concealed, while four or more, or a
// queue discontinuity, reset the decoder. Sequences at or below 5 are dropped.
TEST_F(DecodeModes, GapsAfterTheLastSequence) {
  struct Case {
    uint64_t sequence;
    bool fec;
    bool discontinuity;
    AudioDecodeMode mode;
    int repaired;
    bool decoded;
  };
  const Case cases[] = {
      {6, true, false, AudioDecodeMode::Normal, 0, true},
      {7, true, false, AudioDecodeMode::Fec, 1, true},       // one lost: rebuilt from FEC
      {7, false, false, AudioDecodeMode::Conceal, 1, true},  // without FEC: concealed
      {8, true, false, AudioDecodeMode::Conceal, 2, true},
      {9, true, false, AudioDecodeMode::Conceal, 3, true},
      {10, true, false, AudioDecodeMode::Reset, 0, true},  // four lost
      {1000, false, false, AudioDecodeMode::Reset, 0, true},
      {6, true, true, AudioDecodeMode::Reset, 0, true},  // queue overflow
      {5, true, false, AudioDecodeMode::Dropped, 0, false},
      {2, true, false, AudioDecodeMode::Dropped, 0, false},
      {0, true, false, AudioDecodeMode::Dropped, 0, false},
  };
  for (const Case& c : cases) {
    Open(c.fec);
    DecodeFirstFive();
    const auto outcome = decoder_.Decode(*Next(c.sequence), c.discontinuity);
    const std::string where = "sequence " + std::to_string(c.sequence) + (c.fec ? " fec" : "");
    EXPECT_EQ(outcome.mode, c.mode) << where;
    EXPECT_EQ(outcome.repairedFrames, c.repaired) << where;
    EXPECT_EQ(outcome.decoded, c.decoded) << where;
    // Pending holds the packet's own frame plus each repaired frame. For sequence 9 that is 4 ×
    // 3840 bytes.
    const size_t frames = c.decoded ? size_t(1 + c.repaired) : 0;
    EXPECT_EQ(decoder_.Pending().size(), frames * kStereoFrameBytes) << where;
    EXPECT_EQ(decoder_.LastSequence(), c.decoded ? c.sequence : 5u) << where;
  }
}

TEST_F(DecodeModes, ThePacketAfterACatchUpTrimResetsInsteadOfRebuildingTheDroppedOne) {
  Open(true);
  AudioPacketQueue queue;
  queue.Activate(kStream, kGeneration, 48000, 20000);
  bool post = false;
  for (uint64_t seq = 1; seq <= 4; ++seq) queue.Enqueue(Next(seq), post);
  AudioPacketQueue::Packet packet;
  bool discontinuity = false;
  // The first take with a playing clock of 0 opens the catch-up window, with the queue at 80 ms.
  ASSERT_TRUE(queue.Take(packet, discontinuity, 0));
  ASSERT_TRUE(decoder_.Decode(*packet.unit, discontinuity).decoded);
  decoder_.ClearPending();
  queue.Enqueue(Next(5), post);
  // One window later the excess has lasted the whole window, so the oldest packet (sequence 2) is
  // dropped before the take.
  ASSERT_TRUE(queue.Take(packet, discontinuity, kCatchUpWindowUs));
  ASSERT_EQ(packet.unit->frameNumber, 3u) << "sequence 2 was trimmed";
  ASSERT_TRUE(discontinuity);
  EXPECT_EQ(queue.CatchUpDroppedPackets(), 1u);
  EXPECT_EQ(queue.CatchUpDroppedUs(), 20000);
  // FEC would put the dropped 20 ms back; the trim is a discontinuity, as an overflow is.
  const auto afterTrim = decoder_.Decode(*packet.unit, discontinuity);
  EXPECT_EQ(afterTrim.mode, AudioDecodeMode::Reset);
  EXPECT_EQ(afterTrim.repairedFrames, 0);
  // A reset decodes only the packet itself, so exactly one frame is pending.
  EXPECT_EQ(decoder_.Pending().size(), kStereoFrameBytes);
  decoder_.ClearPending();
  ASSERT_TRUE(queue.Take(packet, discontinuity, kCatchUpWindowUs + 20000));
  EXPECT_FALSE(discontinuity);
  EXPECT_EQ(decoder_.Decode(*packet.unit, discontinuity).mode, AudioDecodeMode::Normal);
}

// With no earlier sequence after an open, any sequence number counts as the start.
TEST_F(DecodeModes, FirstUnitAfterAnOpenDecodesNormally) {
  Open(true);
  const auto outcome = decoder_.Decode(*Next(4711), false);
  EXPECT_EQ(outcome.mode, AudioDecodeMode::Normal);
  EXPECT_TRUE(outcome.decoded);
  EXPECT_EQ(decoder_.LastSequence(), 4711u);
}

// The rejected packet does not become the last sequence. Sequence 7 is then judged as one lost
// after 5, and gets FEC.
TEST_F(DecodeModes, ADecodeErrorKeepsTheLastGoodSequence) {
  Open(true);
  DecodeFirstFive();
  // A packet Opus rejects (a code-3 frame count of zero).
  auto bad = MakeAudioUnit({0x03, 0x00}, 6, kStream, kGeneration, 960);
  EXPECT_FALSE(decoder_.Decode(*bad, false).decoded);
  EXPECT_EQ(decoder_.LastSequence(), 5u);
  const auto next = decoder_.Decode(*Next(7), false);
  EXPECT_EQ(next.mode, AudioDecodeMode::Fec) << "judged against the last good packet";
}

// The 48 kHz packets decode to 20 ms at the configured rate. The pending bytes are rate × 0.02 ×
// channels × 2, e.g. 16000 gives 320 × 1 × 2 = 640.
TEST_F(DecodeModes, FrameSizeScalesToTheConfiguredRate) {
  struct Case {
    int sampleRate;
    int channels;
    size_t bytes;
  };
  const Case cases[] = {{48000, 2, 960 * 4}, {16000, 1, 320 * 2}, {24000, 2, 480 * 4}, {8000, 1, 160 * 2}};
  for (const Case& c : cases) {
    Open(true, c.sampleRate, c.channels);
    const auto outcome = decoder_.Decode(*Next(1), false);
    EXPECT_TRUE(outcome.decoded) << c.sampleRate;
    EXPECT_EQ(decoder_.Pending().size(), c.bytes) << c.sampleRate << " Hz";
  }
}

// Consume removes bytes from the front of the pending PCM. Asking for more than remains leaves it
// empty.
TEST_F(DecodeModes, PendingPcmIsConsumedInPieces) {
  Open(true);
  ASSERT_TRUE(decoder_.Decode(*Next(1), false).decoded);
  decoder_.Consume(1000);
  EXPECT_EQ(decoder_.Pending().size(), kStereoFrameBytes - 1000);
  decoder_.Consume(kStereoFrameBytes);
  EXPECT_TRUE(decoder_.Pending().empty());
}

// The buffer length is clamped to 20–80 ms. The byte count is channels × rate × ms / 1000 × 2,
// with at least 4096, so 1 × 8000 × 80 gives 1280, which is raised to 4096.
TEST(PlaybackRules, DeviceBufferAndSinkBytes) {
  EXPECT_EQ(ClampDeviceBufferMs(5), 20);
  EXPECT_EQ(ClampDeviceBufferMs(40), 40);
  EXPECT_EQ(ClampDeviceBufferMs(500), 80);
  struct Case {
    int channels, sampleRate, bufferMs, bytes;
  };
  const Case cases[] = {
      {2, 48000, 20, 4096},   // 3840 raised to the minimum
      {2, 48000, 40, 7680},  {2, 48000, 80, 15360}, {1, 8000, 80, 4096},
      {1, 48000, 80, 7680},  {2, 16000, 20, 4096},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SinkBufferBytes(c.channels, c.sampleRate, c.bufferMs), c.bytes)
        << c.channels << " x " << c.sampleRate << " x " << c.bufferMs;
}

TEST(PlaybackRules, BackOffSequence) {
  std::vector<int> delays;
  for (uint32_t attempts = 0; attempts < 8; ++attempts) delays.push_back(PlaybackRetryDelayMs(attempts));
  EXPECT_EQ(delays, (std::vector<int>{250, 500, 1000, 2000, 5000, 5000, 5000, 5000}));
  // Even the largest attempt count gives the 5000 ms cap.
  EXPECT_EQ(PlaybackRetryDelayMs(std::numeric_limits<uint32_t>::max()), 5000);
}

// Stream and generation must be nonzero. The rate must be 8000–48000, channels 1–2 and the frame
// duration 2500–60000 µs.
TEST(PlaybackRules, ConfigurationRanges) {
  EXPECT_TRUE(PlaybackConfigurationValid(1, 1, 48000, 2, 20000));
  EXPECT_TRUE(PlaybackConfigurationValid(1, 1, 8000, 1, 2500));
  EXPECT_FALSE(PlaybackConfigurationValid(1, 1, 96000, 2, 20000));
  EXPECT_FALSE(PlaybackConfigurationValid(1, 1, 48000, 3, 20000));
  EXPECT_FALSE(PlaybackConfigurationValid(0, 1, 48000, 2, 20000));
  EXPECT_FALSE(PlaybackConfigurationValid(1, 0, 48000, 2, 20000));
  EXPECT_FALSE(PlaybackConfigurationValid(1, 1, 7999, 2, 20000));
  EXPECT_FALSE(PlaybackConfigurationValid(1, 1, 48000, 2, 2499));
  EXPECT_FALSE(PlaybackConfigurationValid(1, 1, 48000, 2, 60001));
}

// A request needs flag bit 0x01, a rate of 8000–384000 and 1–8 channels. bufferMs is value_8 /
// 1000 truncated, so 40999 gives 40 and 20000000 gives 10000. value_2 and value_3 become the
// stream and generation, and a nonzero value_8 in the format turns on in-band FEC.
TEST(AudioStreamRecords, PlaybackArgumentsFromTheHostRecord) {
  struct Case {
    uint32_t flags, rate;
    uint8_t channels, fec;
    uint32_t bufferUs;
    bool configure;
    int bufferMs;
  };
  const Case cases[] = {
      {0x01, 48000, 2, 1, 40000, true, 40},   {0x00, 48000, 2, 1, 40000, false, 0},
      {0x03, 48000, 2, 0, 40999, true, 40},   {0x01, 96000, 2, 1, 40000, true, 40},
      {0x01, 7999, 2, 1, 40000, false, 0},    {0x01, 384001, 2, 1, 40000, false, 0},
      {0x01, 384000, 8, 1, 5000, true, 5},    {0x01, 48000, 0, 1, 40000, false, 0},
      {0x01, 48000, 9, 1, 40000, false, 0},   {0x01, 48000, 1, 1, 20000000, true, 10000},
  };
  for (const Case& c : cases) {
    zorvan::protocol::AudioStreamConfigurationEvent record;
    record.value_2 = 3;
    record.value_3 = 7;
    record.flags = c.flags;
    record.value_8 = c.bufferUs;
    record.playback_format.sample_rate = c.rate;
    record.playback_format.channels = c.channels;
    record.playback_format.frame_duration_us = 20000;
    record.playback_format.value_8 = c.fec;
    const auto request = PlaybackRequestFor(record);
    ASSERT_EQ(request.has_value(), c.configure) << c.flags << " " << c.rate << " " << int(c.channels);
    if (!request) continue;
    EXPECT_EQ(request->streamId, 3);
    EXPECT_EQ(request->generation, 7);
    EXPECT_EQ(request->sampleRate, int(c.rate));
    EXPECT_EQ(request->channels, c.channels);
    EXPECT_EQ(request->frameDurationUs, 20000);
    EXPECT_EQ(request->bufferMs, c.bufferMs);
    EXPECT_EQ(request->inbandFec, c.fec != 0);
  }
  zorvan::protocol::AudioStreamConfigurationEvent record;
  record.value_4 = 5;
  record.value_5 = 6;
  record.value_7 = 0x0A;
  record.microphone_format.sample_rate = 16000;
  // MicrophoneRequestFor copies value_4, value_5, value_7 and the microphone format into the
  // request without checking them.
  const auto microphone = MicrophoneRequestFor(record);
  EXPECT_EQ(microphone.streamId, 5);
  EXPECT_EQ(microphone.generation, 6);
  EXPECT_EQ(microphone.flags, 0x0Au);
  EXPECT_EQ(microphone.format.sample_rate, 16000u);
}

}  // namespace
}  // namespace zorvanesse::media
