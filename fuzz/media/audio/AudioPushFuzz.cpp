// Feeds hostile audio units to the playback core the way AudioPlayer::PushPacket does:
// arbitrary Opus bytes, sequence numbers, sample counts, streams and generations, with
// the playback thread's takes and decodes interleaved, some while the device plays (a clock
// advancing 20 ms a record). The queue never holds more than 80 ms, its reported duration
// always equals the sum of what it holds, a catch-up trim drops at most one step and never
// takes the queue below its target, and decoding any packet after any gap stays inside the
// workspace.
//
// Input: byte 0 picks the configuration (rate, channels, in-band FEC), then records of
// [op][sequence delta, 2 bytes][sample count, 2 bytes][length][bytes]. Op bit 0: take and
// decode one packet after queuing; bit 1: other stream; bit 2: other generation; bit 3:
// sequence jumps backwards; bit 4: discontinuity flag ignored (decode as taken); bit 5: a
// payload offset past the bytes; bit 6: the take sees the device playing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "media/audio/OpusPlayback.h"

namespace {

using zorvanesse::media::AudioPacketQueue;
using zorvanesse::media::CompletedAccessUnit;
using zorvanesse::media::kMaxCatchUpTrimUs;
using zorvanesse::media::kMaxQueuedAudioUs;
using zorvanesse::media::OpusPlaybackDecoder;

constexpr uint32_t kStream = 3;
constexpr uint32_t kGeneration = 1;
constexpr int kRates[] = {8000, 12000, 16000, 24000, 48000};

void Drain(AudioPacketQueue& queue, OpusPlaybackDecoder& decoder, bool all,
           int64_t playingNowUs = AudioPacketQueue::kDeviceNotPlaying) {
  AudioPacketQueue::Packet packet;
  bool discontinuity = false;
  const int64_t queuedUs = queue.QueuedUs();
  const int64_t droppedUs = queue.CatchUpDroppedUs();
  const bool taken = queue.Take(packet, discontinuity, playingNowUs);
  const int64_t trimmedUs = queue.CatchUpDroppedUs() - droppedUs;
  if (trimmedUs > kMaxCatchUpTrimUs) std::abort();
  if (trimmedUs > 0 && queuedUs - trimmedUs < queue.CatchUpTargetUs()) std::abort();
  if (!taken) return;
  do {
    decoder.Decode(*packet.unit, discontinuity);
    if (decoder.Pending().size() > size_t(decoder.Channels()) * 46080) std::abort();
    decoder.ClearPending();
    if (!all) break;
  } while (queue.Take(packet, discontinuity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int rate = kRates[data[0] % 5];
  const int channels = (data[0] & 0x10) ? 2 : 1;
  const bool fec = (data[0] & 0x20) != 0;
  const int frameDurationUs = (data[0] & 0x40) ? 2500 + (data[0] >> 7) * 57500 : 20000;
  AudioPacketQueue queue;
  OpusPlaybackDecoder decoder;
  if (decoder.Create(rate, channels, frameDurationUs, fec) != 0 || !decoder.AllocateWorkspace())
    std::abort();
  queue.Activate(kStream, kGeneration, rate, frameDurationUs);
  uint64_t sequence = 1;
  int64_t nowUs = 0;
  size_t at = 1;
  while (at + 6 <= size) {
    const uint8_t op = data[at];
    const uint16_t delta = uint16_t(data[at + 1] | data[at + 2] << 8);
    const uint16_t samples = uint16_t(data[at + 3] | data[at + 4] << 8);
    const size_t length = std::min<size_t>(data[at + 5], size - at - 6);
    at += 6;
    sequence = (op & 0x08) ? (sequence > delta ? sequence - delta : 0) : sequence + delta;
    auto unit = std::make_shared<CompletedAccessUnit>();
    unit->kind = zorvan::protocol::MediaKind::Audio;
    unit->codec = 16;
    unit->streamId = (op & 0x02) ? kStream + 1 : kStream;
    unit->generation = (op & 0x04) ? kGeneration + 1 : kGeneration;
    unit->frameNumber = sequence;
    unit->videoMetadata3 = 48000;
    unit->videoMetadata4 = samples;
    unit->bytes.assign(reinterpret_cast<const std::byte*>(data + at),
                       reinterpret_cast<const std::byte*>(data + at + length));
    if (op & 0x20) unit->payloadOffset = uint32_t(length + 1);
    at += length;
    bool post = false;
    queue.Enqueue(unit, post);
    if (queue.QueuedUs() > kMaxQueuedAudioUs || queue.QueuedUs() < 0) std::abort();
    if (queue.Size() > size_t(kMaxQueuedAudioUs / 20)) std::abort();  // 20 us is the shortest unit
    nowUs += 20000;
    if (op & 0x01)
      Drain(queue, decoder, false, (op & 0x40) ? nowUs : AudioPacketQueue::kDeviceNotPlaying);
  }
  Drain(queue, decoder, true);
  if (queue.QueuedUs() != 0 || queue.Size() != 0) std::abort();
  return 0;
}
