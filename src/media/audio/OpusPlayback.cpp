/*
 * Implements the three playback pieces declared in the header. AudioPacketQueue takes units from
 * the delivering thread under its mutex, sizes each from its 48 kHz sample count and drops the
 * oldest on overflow. On each Take it first feeds the queued level to PlaybackCatchUp, which may
 * let it drop more of the oldest audio, then hands out the oldest packet. OpusPlaybackDecoder, on
 * the playback thread, decodes that packet after choosing normal, FEC, concealment or reset from
 * the sequence gap, and appends the PCM to its workspace, which the caller drains through Pending
 * and Consume. Decode produces nothing until AllocateWorkspace has sized the workspace after
 * Create.
 */
#include "media/audio/OpusPlayback.h"

#include <opus.h>

#include <algorithm>
#include <new>

namespace zorvanesse::media {

// ------------------------------------------------------------------ PlaybackCatchUp

void PlaybackCatchUp::Reset(int64_t targetUs) {
  targetUs_ = targetUs;
  windowRunning_ = false;
}

// Example with a target of 10000: queued 30000 at t=0 starts a window with excess 20000 and
// returns 0. Queued 25000 at t=300000 lowers the minimum to 15000. Queued 40000 at t=500000 closes
// the window and returns min(15000, 20000) = 15000.
int64_t PlaybackCatchUp::Observe(int64_t queuedUs, int64_t nowUs) {
  const int64_t excessUs = queuedUs - targetUs_;
  if (excessUs <= 0) {
    windowRunning_ = false;  // the queue came down to the target: nothing persists
    return 0;
  }
  // The first excess only opens a window, so a single burst never trims at once.
  if (!windowRunning_) {
    windowRunning_ = true;
    windowStartUs_ = nowUs;
    minExcessUs_ = excessUs;
    return 0;
  }
  // The minimum is the least excess seen in this window, and the current excess is at least that,
  // so trimming it cannot take the level below the target now.
  minExcessUs_ = std::min(minExcessUs_, excessUs);
  if (nowUs - windowStartUs_ < kCatchUpWindowUs) return 0;
  // Closing the window on a trim means the next excess opens a new one, so there is at most one
  // trim per window.
  windowRunning_ = false;
  return std::min(minExcessUs_, kMaxCatchUpTrimUs);
}

// ------------------------------------------------------------------ AudioPacketQueue

bool AudioPacketQueue::Enqueue(std::shared_ptr<const CompletedAccessUnit> unit, bool& postPump) {
  // Cleared first so every refusal leaves the caller with nothing to post.
  postPump = false;
  // Null units and units with no payload after the offset are refused.
  if (!unit || unit->payloadOffset >= unit->bytes.size()) return false;
  std::lock_guard lock(mutex_);
  // Units of an earlier Activate are refused, as is everything after StopAccepting or Deactivate.
  if (!accepting_ || unit->streamId != streamId_ || unit->generation != generation_) return false;
  int64_t durationUs = 0;
  const uint16_t samples48k = UnitSampleCount48k(*unit);
  // Example: 960 samples at 48 kHz give 960 * 1000000 / 48000 = 20000 us.
  if (sampleRate_ > 0 && samples48k != 0) {
    // The count is at 48 kHz whatever the playback rate, so the duration is too.
    durationUs = int64_t(samples48k) * 1000000 / kAudioUnitClockRate;
  } else {
    durationUs = std::clamp(frameDurationUs_, kMinFrameDurationUs, kMaxFrameDurationUs);
  }
  // A unit longer than the whole 80 ms capacity could never fit and is refused.
  if (durationUs < 1 || durationUs > kMaxQueuedAudioUs) return false;
  // Example: four 20 ms packets queued (80000) and a new 20 ms unit: one packet is popped. The
  // flag makes the next Take report a discontinuity so the decoder resets.
  while (!queue_.empty() && queuedUs_ + durationUs > kMaxQueuedAudioUs) {
    queuedUs_ -= queue_.front().durationUs;
    queue_.pop_front();
    discontinuity_ = true;
  }
  queue_.push_back(Packet{std::move(unit), durationUs});
  queuedUs_ += durationUs;
  // Only the enqueue that finds no pump pending asks for one; Take clears the flag when it finds
  // nothing, so one pump drains the whole queue.
  if (!pumpPending_) {
    pumpPending_ = true;
    postPump = true;
  }
  return true;
}

bool AudioPacketQueue::Take(Packet& packet, bool& discontinuity, int64_t playingNowUs) {
  std::lock_guard lock(mutex_);
  // While the device is not playing, the window stops and restarts once playback resumes.
  if (playingNowUs == kDeviceNotPlaying || !accepting_) {
    catchUp_.Pause();
  } else {
    // Whole packets only, and never below the target: the budget is at most the smallest
    // excess of the window, which the level now still has.
    int64_t budgetUs = catchUp_.Observe(queuedUs_, playingNowUs);
    // With a budget of 15000 and 10 ms packets, one packet goes and the next (10000 > 5000) stays.
    while (!queue_.empty() && queue_.front().durationUs <= budgetUs) {
      budgetUs -= queue_.front().durationUs;
      queuedUs_ -= queue_.front().durationUs;
      catchUpDroppedUs_ += queue_.front().durationUs;
      ++catchUpDroppedPackets_;
      queue_.pop_front();
      discontinuity_ = true;
    }
  }
  // Clearing the flag here makes the next Enqueue post a new pump.
  if (!accepting_ || queue_.empty()) {
    pumpPending_ = false;
    return false;
  }
  packet = std::move(queue_.front());
  queue_.pop_front();
  queuedUs_ -= packet.durationUs;
  // Reported once for all overflow and catch-up drops since the previous take, then cleared.
  discontinuity = discontinuity_;
  discontinuity_ = false;
  return true;
}

void AudioPacketQueue::Activate(uint32_t streamId, uint32_t generation, int sampleRate,
                                int frameDurationUs) {
  std::lock_guard lock(mutex_);
  streamId_ = streamId;
  generation_ = generation;
  sampleRate_ = sampleRate;
  frameDurationUs_ = frameDurationUs;
  // The target is one frame duration clamped to 2.5..60 ms; Reset also drops any running window.
  catchUp_.Reset(std::clamp(frameDurationUs, kMinFrameDurationUs, kMaxFrameDurationUs));
  accepting_ = true;
}

void AudioPacketQueue::StopAccepting() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  queue_.clear();
  queuedUs_ = 0;
  pumpPending_ = false;
}

void AudioPacketQueue::Deactivate() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  streamId_ = 0;
  generation_ = 0;
  queue_.clear();
  queuedUs_ = 0;
  discontinuity_ = false;
  pumpPending_ = false;
}

int64_t AudioPacketQueue::QueuedUs() const {
  std::lock_guard lock(mutex_);
  return queuedUs_;
}

size_t AudioPacketQueue::Size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool AudioPacketQueue::Accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

uint64_t AudioPacketQueue::CatchUpDroppedPackets() const {
  std::lock_guard lock(mutex_);
  return catchUpDroppedPackets_;
}

int64_t AudioPacketQueue::CatchUpDroppedUs() const {
  std::lock_guard lock(mutex_);
  return catchUpDroppedUs_;
}

int64_t AudioPacketQueue::CatchUpTargetUs() const {
  std::lock_guard lock(mutex_);
  return catchUp_.TargetUs();
}

// ------------------------------------------------------------------ OpusPlaybackDecoder

OpusPlaybackDecoder::~OpusPlaybackDecoder() { Close(); }

int OpusPlaybackDecoder::Create(int sampleRate, int channels, int frameDurationUs,
                                bool inbandFec) {
  // Close also empties the workspace, so AllocateWorkspace must follow every Create.
  Close();
  int error = OPUS_OK;
  decoder_ = opus_decoder_create(sampleRate, channels, &error);
  if (error != OPUS_OK || decoder_ == nullptr) {
    if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    // A null decoder with OPUS_OK still reports a failure code.
    return error != OPUS_OK ? error : OPUS_ALLOC_FAIL;
  }
  // The settings change only on success; a failed Create keeps the earlier values.
  sampleRate_ = sampleRate;
  channels_ = channels;
  frameDurationUs_ = frameDurationUs;
  inbandFec_ = inbandFec;
  return OPUS_OK;
}

bool OpusPlaybackDecoder::AllocateWorkspace() {
  try {
    // Example: 2 channels give 2 * 46080 / 2 = 46080 samples, room for four frames of 5760 samples
    // each.
    workspace_.assign(size_t(channels_) * kDecodeWorkspaceBytesPerChannel / sizeof(int16_t), 0);
  } catch (const std::bad_alloc&) {
    workspace_.clear();
    return false;
  }
  return true;
}

// The decoder and its workspace stay; only the sequence and the pending PCM go.
void OpusPlaybackDecoder::Restart() {
  lastSequence_ = 0;
  writeOffset_ = endOffset_ = 0;
}

void OpusPlaybackDecoder::Close() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
  decoder_ = nullptr;
  workspace_.clear();
  workspace_.shrink_to_fit();
  writeOffset_ = endOffset_ = 0;
  lastSequence_ = 0;
}

std::span<const std::byte> OpusPlaybackDecoder::Pending() const {
  const auto* base = reinterpret_cast<const std::byte*>(workspace_.data());
  return {base + writeOffset_, endOffset_ - writeOffset_};
}

void OpusPlaybackDecoder::Consume(size_t bytes) {
  // Clamped so that consuming too much stops at the end. The offsets never rewind here: room comes
  // back only through ClearPending, Restart or Close.
  writeOffset_ = std::min(endOffset_, writeOffset_ + bytes);
}

bool OpusPlaybackDecoder::DecodeInto(const unsigned char* data, int32_t size, int frameSamples,
                                     int fec) {
  // The full frame must fit before opus_decode writes, so its output never runs past the
  // workspace.
  const size_t room = workspace_.size() * sizeof(int16_t) - endOffset_;
  const size_t need = size_t(frameSamples) * size_t(channels_) * sizeof(int16_t);
  if (need > room) return false;
  auto* out = workspace_.data() + endOffset_ / sizeof(int16_t);
  const int decoded = opus_decode(decoder_, data, size, out, frameSamples, fec);
  if (decoded < 0) return false;
  // Advances by the samples actually decoded, which may be fewer than asked.
  endOffset_ += size_t(decoded) * size_t(channels_) * sizeof(int16_t);
  return true;
}

AudioDecodeOutcome OpusPlaybackDecoder::Decode(const CompletedAccessUnit& unit,
                                               bool discontinuity) {
  AudioDecodeOutcome outcome;
  const uint64_t seq = unit.frameNumber;
  // Dropped units leave the mode as Dropped and lastSequence_ unchanged.
  if (seq == 0 || seq <= lastSequence_) return outcome;  // late or repeated
  uint64_t missing = 0;
  if (discontinuity) {
    outcome.mode = AudioDecodeMode::Reset;
  } else if (lastSequence_ == 0 || seq == lastSequence_ + 1) {
    outcome.mode = AudioDecodeMode::Normal;
  } else {
    // Example: last 10 and seq 13 give missing 2, so Conceal. Seq 15 gives 4 > 3, so Reset.
    missing = seq - lastSequence_ - 1;
    if (missing > uint64_t(kMaxConcealedFrames)) {
      outcome.mode = AudioDecodeMode::Reset;
    } else if (missing == 1 && inbandFec_) {
      outcome.mode = AudioDecodeMode::Fec;
    } else {
      outcome.mode = AudioDecodeMode::Conceal;
    }
  }
  // Example: 960 samples at 48 kHz at a 16000 Hz rate give 320 samples per channel.
  const int64_t frameSamples =
      UnitFrameSamples(UnitSampleCount48k(unit), sampleRate_, frameDurationUs_);
  // The mode is already set, but nothing is decoded and lastSequence_ stays.
  if (decoder_ == nullptr || frameSamples < 1 || frameSamples > kMaxOpusFrameSamples)
    return outcome;
  const int n = int(frameSamples);
  const auto* packet = reinterpret_cast<const unsigned char*>(unit.bytes.data()) + unit.payloadOffset;
  // Capped so the length fits opus_decode's int32 size.
  const auto packetBytes = int32_t(std::min<size_t>(unit.bytes.size() - unit.payloadOffset, 0x7FFFFFFF));

  switch (outcome.mode) {
    case AudioDecodeMode::Reset:
      // A reset drops the decoder history; the missing frames are not concealed.
      opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
      break;
    case AudioDecodeMode::Fec:
      // fec=1 rebuilds the lost previous frame from this packet; the packet itself is decoded
      // again below with fec=0.
      if (DecodeInto(packet, packetBytes, n, 1)) {
        outcome.repairedFrames = 1;
        break;
      }
      missing = 1;  // FEC failed: conceal the one frame instead
      [[fallthrough]];
    case AudioDecodeMode::Conceal:
      for (uint64_t i = 0; i < missing; ++i) {
        // A null packet asks Opus to conceal. The loop stops at the first failure, for example
        // when the workspace is full.
        if (!DecodeInto(nullptr, 0, n, 0)) break;
        ++outcome.repairedFrames;
      }
      break;
    default:
      break;
  }
  // lastSequence_ moves only when the packet decodes, so a failed packet counts in the next gap.
  if (DecodeInto(packet, packetBytes, n, 0)) {
    outcome.decoded = true;
    lastSequence_ = seq;
  }
  return outcome;
}

}  // namespace zorvanesse::media
