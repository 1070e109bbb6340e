#pragma once
// The Qt-free heart of audio playback: the bounded queue of Opus units between the thread
// that delivers media and the playback thread, the Opus decoder with its repair modes
// (normal, in-band FEC for one lost packet, concealment for up to three, reset past that)
// writing into a workspace sized once per open, the catch-up rule that trims latency the
// queue keeps for ever, and the small rules of the device buffer and the retry back-off.
//
// Thread contract: AudioPacketQueue is safe from any thread (one mutex guards the queue,
// its flags, the catch-up state and the active stream). OpusPlaybackDecoder belongs to the
// playback thread; PlaybackCatchUp to whoever owns it (the queue, under its mutex).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/video/AccessUnit.h"

struct OpusDecoder;

namespace zorvanesse::media {

using zorvan::protocol::CompletedAccessUnit;

inline constexpr int64_t kMaxQueuedAudioUs = 80000;
// Audio units carry their sample count at this rate, whatever rate playback runs at.
inline constexpr int kAudioUnitClockRate = 48000;
inline constexpr int kMaxOpusFrameSamples = 5760;  // 120 ms at 48 kHz
// Four frames of the largest size, 16-bit: three concealed frames and one decoded frame.
inline constexpr int kDecodeWorkspaceBytesPerChannel = 4 * kMaxOpusFrameSamples * 2;
inline constexpr int kMinPlaybackRate = 8000;
inline constexpr int kMaxPlaybackRate = 48000;
inline constexpr int kMinFrameDurationUs = 2500;
inline constexpr int kMaxFrameDurationUs = 60000;
inline constexpr int kMinDeviceBufferMs = 20;
inline constexpr int kMaxDeviceBufferMs = 80;
inline constexpr int kMinSinkBufferBytes = 4096;
inline constexpr int kFullDevicePollMs = 2;
inline constexpr int kOutputsPollMs = 1000;
inline constexpr int kMaxConcealedFrames = 3;
inline constexpr std::array<int, 5> kPlaybackRetryBackoffMs = {250, 500, 1000, 2000, 5000};

// Catch-up: the queue fills while the device starts and nothing else ever drains it, so
// once the device plays, Opus queued beyond one packet (the one about to be decoded) for
// the whole window is dropped, oldest first, at most one step per window, as a
// discontinuity. The window is the jitter allowance: a late packet brings the level down
// to one packet and restarts it, so a stream that needs spare audio keeps it.
inline constexpr int64_t kCatchUpWindowUs = 500000;
inline constexpr int64_t kMaxCatchUpTrimUs = 20000;

constexpr int ClampDeviceBufferMs(int bufferMs) {
  return bufferMs < kMinDeviceBufferMs   ? kMinDeviceBufferMs
         : bufferMs > kMaxDeviceBufferMs ? kMaxDeviceBufferMs
                                         : bufferMs;
}

// Bytes asked of the sink for `bufferMs` of 16-bit PCM (bufferMs already clamped).
constexpr int SinkBufferBytes(int channels, int sampleRate, int bufferMs) {
  const int64_t bytes = int64_t(2) * channels * sampleRate * bufferMs / 1000;
  return bytes < kMinSinkBufferBytes ? kMinSinkBufferBytes : int(bytes);
}

// Delay before the next open after `attempts` failed opens.
constexpr int PlaybackRetryDelayMs(uint32_t attempts) {
  return kPlaybackRetryBackoffMs[attempts < 4 ? attempts : 4];
}

constexpr bool PlaybackConfigurationValid(int streamId, int generation, int sampleRate,
                                          int channels, int frameDurationUs) {
  return streamId != 0 && generation != 0 && sampleRate >= kMinPlaybackRate &&
         sampleRate <= kMaxPlaybackRate && (channels == 1 || channels == 2) &&
         frameDurationUs >= kMinFrameDurationUs && frameDurationUs <= kMaxFrameDurationUs;
}

// The sample count at 48 kHz that an audio unit carries.
inline uint16_t UnitSampleCount48k(const CompletedAccessUnit& unit) { return unit.videoMetadata4; }

// Samples per channel of one unit at the configured rate: the unit's 48 kHz count scaled
// to the rate, or the configured frame duration when the unit carries no count.
constexpr int64_t UnitFrameSamples(uint16_t samples48k, int sampleRate, int frameDurationUs) {
  if (samples48k != 0) return int64_t(samples48k) * sampleRate / kAudioUnitClockRate;
  return int64_t(frameDurationUs) * sampleRate / 1000000;
}

// How the decoder handled one unit.
enum class AudioDecodeMode : uint8_t {
  Dropped = 0,  // late or repeated sequence: not decoded
  Normal = 1,
  Fec = 2,      // the lost packet rebuilt from this packet's in-band FEC
  Conceal = 3,  // lost packets concealed, then this one decoded
  Reset = 4,    // discontinuity or too many lost: decoder reset, then this one decoded
};

struct AudioDecodeOutcome {
  AudioDecodeMode mode = AudioDecodeMode::Dropped;
  int repairedFrames = 0;  // frames rebuilt by FEC or concealment that decoded
  bool decoded = false;    // the packet itself decoded
};

// Decides when queued audio is latency to drop: fed the queued level before each take while
// the device plays, it answers how much of the oldest audio may go now. Excess is the level
// above the target; only an excess that never vanished for a whole window counts, and at
// most kMaxCatchUpTrimUs of it per window, so jitter and start-up are left alone and speech
// loses one short piece at a time.
class PlaybackCatchUp {
 public:
  // Forgets the window and sets the level kept queued (one packet).
  void Reset(int64_t targetUs);
  // The device is not playing: no window runs.
  void Pause() { windowRunning_ = false; }
  // The queued level at `nowUs` (microseconds on a steady clock). Returns the most audio,
  // in microseconds, to drop from the oldest end now (0: none); a trim starts a new window.
  int64_t Observe(int64_t queuedUs, int64_t nowUs);

  int64_t TargetUs() const { return targetUs_; }

 private:
  int64_t targetUs_ = 0;
  int64_t windowStartUs_ = 0;
  int64_t minExcessUs_ = 0;
  bool windowRunning_ = false;
};

// The packet queue of the playback worker: at most 80 ms of Opus, the oldest dropped first
// (which marks a discontinuity), refused unless the worker accepts units of that stream and
// generation; while the device plays, persistent excess is trimmed by PlaybackCatchUp.
class AudioPacketQueue {
 public:
  struct Packet {
    std::shared_ptr<const CompletedAccessUnit> unit;
    int64_t durationUs = 0;
  };
  // Not playing: Take does not apply the catch-up rule (and stops its window).
  static constexpr int64_t kDeviceNotPlaying = -1;

  // Queues a unit. True when queued; then `postPump` tells whether the caller must schedule
  // the pump (it was not pending).
  bool Enqueue(std::shared_ptr<const CompletedAccessUnit> unit, bool& postPump);
  // The oldest packet and the discontinuity flag (cleared). False when not accepting or
  // empty; the pump is then no longer pending. With `playingNowUs` (the steady-clock time
  // while the device plays), the catch-up rule first sees the level and may drop the oldest
  // packets, which marks a discontinuity as an overflow drop does.
  bool Take(Packet& packet, bool& discontinuity, int64_t playingNowUs = kDeviceNotPlaying);
  // Starts accepting units of this stream and generation.
  void Activate(uint32_t streamId, uint32_t generation, int sampleRate, int frameDurationUs);
  // A failure: stops accepting and empties the queue.
  void StopAccepting();
  // A close: as StopAccepting, and forgets the active stream and the discontinuity.
  void Deactivate();

  int64_t QueuedUs() const;
  size_t Size() const;
  bool Accepting() const;
  // Packets and audio dropped by the catch-up rule since the queue was made.
  uint64_t CatchUpDroppedPackets() const;
  int64_t CatchUpDroppedUs() const;
  int64_t CatchUpTargetUs() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Packet> queue_;
  PlaybackCatchUp catchUp_;
  uint64_t catchUpDroppedPackets_ = 0;
  int64_t catchUpDroppedUs_ = 0;
  int64_t queuedUs_ = 0;
  bool discontinuity_ = false;
  bool pumpPending_ = false;
  bool accepting_ = false;
  uint32_t streamId_ = 0;
  uint32_t generation_ = 0;
  int sampleRate_ = 0;
  int frameDurationUs_ = 0;
};

// The Opus decoder of one open output and its PCM workspace.
class OpusPlaybackDecoder {
 public:
  OpusPlaybackDecoder() = default;
  OpusPlaybackDecoder(const OpusPlaybackDecoder&) = delete;
  OpusPlaybackDecoder& operator=(const OpusPlaybackDecoder&) = delete;
  ~OpusPlaybackDecoder();

  // Creates the decoder; returns the Opus error code (OPUS_OK on success).
  int Create(int sampleRate, int channels, int frameDurationUs, bool inbandFec);
  // Sizes the workspace for the worst burst; false when the allocation fails.
  bool AllocateWorkspace();
  // Forgets the last sequence and any PCM waiting: the first unit decodes normally.
  void Restart();
  // Destroys the decoder and empties the workspace.
  void Close();

  AudioDecodeOutcome Decode(const CompletedAccessUnit& unit, bool discontinuity);

  // Decoded PCM not yet written to the device.
  std::span<const std::byte> Pending() const;
  void Consume(size_t bytes);
  void ClearPending() { writeOffset_ = endOffset_ = 0; }

  bool HasDecoder() const { return decoder_ != nullptr; }
  uint64_t LastSequence() const { return lastSequence_; }
  int Channels() const { return channels_; }

 private:
  // One opus_decode call into the workspace; false on failure or without room.
  bool DecodeInto(const unsigned char* data, int32_t size, int frameSamples, int fec);

  OpusDecoder* decoder_ = nullptr;
  std::vector<int16_t> workspace_;
  size_t writeOffset_ = 0;  // bytes
  size_t endOffset_ = 0;    // bytes
  int sampleRate_ = 48000;
  int channels_ = 2;
  int frameDurationUs_ = 20000;
  bool inbandFec_ = true;
  uint64_t lastSequence_ = 0;
};

}  // namespace zorvanesse::media
