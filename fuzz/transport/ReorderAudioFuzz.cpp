// The transport's per-stream reorder buffer and its audio numbering, driven by a host's
// choice of frame numbers, generations, key flags, sizes and timestamps. The input is a
// sequence of operations: [op][fields...]. op % 4: 0 pushes a unit (generation byte, 16-bit
// frame step with its sign in bit 15, key byte, 16-bit size in KiB, arrival step in 100 us),
// 1 expires after a time step, 2 configures the audio numbering with the next 112 bytes,
// 3 stamps an audio frame (32-bit timestamp, 16-bit samples). Checked: the buffer holds at
// most its unit and byte bounds after every step, releases each generation's units in
// rising frame order and never one below the last released; every stamped frame carries the
// configured generation, and its number rises until a configuration changes the generation
// (any change, a return to an earlier one too, starts a new stream whose numbering restarts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "transport/AccessUnitReorderBuffer.h"
#include "transport/MediaUnits.h"

using zorvanesse::transport::AccessUnitReorderBuffer;
using zorvanesse::transport::AudioNumbering;
using zorvan::protocol::CompletedAccessUnit;

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Has(size_t n) const { return size - at >= n; }
  uint64_t Take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(data[at + i]) << (8 * i);
    at += n;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AccessUnitReorderBuffer buffer;
  AudioNumbering audio;
  Reader in{data, size};
  uint64_t now = 1'000'000;
  uint64_t frame = 1;
  uint32_t releasedGeneration = 0;
  uint64_t lastReleased = 0;
  uint64_t lastStamped = 0;
  auto check = [&](const AccessUnitReorderBuffer::Releases& released) {
    for (const auto& [unit, result] : released) {
      if (!unit) std::abort();
      if (unit->generation != releasedGeneration) {
        releasedGeneration = unit->generation;
        lastReleased = 0;
      }
      if (unit->frameNumber <= lastReleased) std::abort();
      lastReleased = unit->frameNumber;
    }
    if (buffer.HeldUnits() > AccessUnitReorderBuffer::kMaxHeldUnits) std::abort();
    if (buffer.HeldBytes() > AccessUnitReorderBuffer::kMaxHeldBytes) std::abort();
  };
  while (in.Has(1)) {
    switch (in.Take(1) % 4) {
      case 0: {
        if (!in.Has(8)) return 0;
        const uint32_t generation = uint32_t(in.Take(1));
        const uint64_t step = in.Take(2);
        frame = (step & 0x8000) ? (frame > (step & 0x7FFF) ? frame - (step & 0x7FFF) : 0) : frame + step;
        const bool key = in.Take(1) & 1;
        const size_t bytes = size_t(in.Take(2) % 2049) * 1024;
        now += in.Take(2) * 100;
        auto unit = std::make_shared<CompletedAccessUnit>();
        unit->kind = zorvan::protocol::MediaKind::Video;
        unit->generation = generation;
        unit->frameNumber = frame;
        unit->flags = key ? zorvan::protocol::AccessUnitFlags::Key : 0;
        unit->bytes.resize(bytes);
        check(buffer.Push(std::move(unit), now, 24000));
        break;
      }
      case 1:
        if (!in.Has(2)) return 0;
        now += in.Take(2) * 100;
        check(buffer.Expire(now));
        break;
      case 2: {
        if (!in.Has(AudioNumbering::kConfigurationBytes)) return 0;
        const uint32_t generation = audio.Generation();
        audio.Configure(std::span<const uint8_t>(data + in.at, AudioNumbering::kConfigurationBytes));
        in.at += AudioNumbering::kConfigurationBytes;
        if (audio.Generation() != generation) lastStamped = 0;
        break;
      }
      case 3: {
        if (!in.Has(6)) return 0;
        const uint32_t timestamp = uint32_t(in.Take(4));
        const int samples = int(in.Take(2));
        CompletedAccessUnit unit;
        if (audio.Stamp(timestamp, samples, unit)) {
          if (unit.generation != audio.Generation()) std::abort();
          if (unit.frameNumber <= lastStamped) std::abort();
          lastStamped = unit.frameNumber;
        }
        break;
      }
    }
  }
  return 0;
}
