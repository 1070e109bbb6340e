// The software video decoder fed access units from a hostile host. Input: one byte
// choosing the codec (1 H.264, 2 H.265, 3 AV1, by value modulo 3), a byte choosing which
// units are key units, then units, each a 16-bit little-endian length and that many
// bytes; every 16th unit is followed by a flush. The decoder is configured for 320 x 240: no
// input may crash it or make it deliver a picture larger than that size allows (the
// codec's alignment), whatever size the stream itself announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include "media/video/SoftwareVideoDecoder.h"

namespace {
constexpr size_t kMaxUnits = 64;
const QSize kConfigured(320, 240);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One decoder thread keeps runs reproducible; libavcodec's complaints about broken input
  // are expected here and would only slow the run down.
  zorvanesse::media::SoftwareVideoDecoder::OverrideThreadCount(1);
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

namespace {

// Every row of every plane is read at its first and last sample, where AddressSanitizer
// sees a plane that is shorter than its description.
bool PlanesAreReadable(const zorvanesse::media::VideoPlanes& planes) {
  using zorvanesse::media::SoftwareVideoDecoder;
  if (planes.width < 1 || planes.height < 1 || planes.width > SoftwareVideoDecoder::kMaxSide ||
      planes.height > SoftwareVideoDecoder::kMaxSide || !planes.owner) {
    return false;
  }
  volatile unsigned sum = 0;
  for (int i = 0; i < zorvanesse::media::VideoPlanes::kCount; ++i) {
    const int rowBytes = planes.PlaneWidth(i) * planes.BytesPerSample();
    if (!planes.data[i] || planes.stride[i] < rowBytes) return false;
    for (int y = 0; y < planes.PlaneHeight(i); ++y) {
      const uint8_t* row = planes.data[i] + static_cast<ptrdiff_t>(planes.stride[i]) * y;
      sum = sum + row[0] + row[rowBytes - 1];
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvanesse::media;
  if (size < 2) return 0;
  const auto codec = static_cast<VideoCodec>(1 + data[0] % 3);
  const uint8_t keyMask = data[1];
  const QSize limit = SoftwareVideoDecoder::PictureLimit(kConfigured);
  SoftwareVideoDecoder decoder(1, [limit](std::shared_ptr<VideoFrame> frame) {
    if (frame && frame->kind == VideoFrameKind::Planes) {
      if (!frame->planes || !PlanesAreReadable(*frame->planes) ||
          QSize(frame->planes->width, frame->planes->height) != frame->contentSize ||
          frame->planes->width > limit.width() || frame->planes->height > limit.height()) {
        std::abort();
      }
      return;
    }
    const bool sane = frame && frame->image && !frame->image->isNull() &&
                      frame->kind == VideoFrameKind::Image &&
                      frame->image->size() == frame->contentSize &&
                      frame->image->width() <= limit.width() &&
                      frame->image->height() <= limit.height();
    if (!sane) std::abort();
  });
  if (!decoder.Configure(codec, kConfigured, 8, 30)) return 0;
  size_t offset = 2;
  for (size_t unit = 0; unit < kMaxUnits && offset + 2 <= size; ++unit) {
    const size_t length = data[offset] | (size_t{data[offset + 1]} << 8);
    offset += 2;
    const size_t take = length < size - offset ? length : size - offset;
    AccessUnitBytes bytes{reinterpret_cast<const std::byte*>(data + offset), take, nullptr};
    decoder.Decode(bytes, unit * 33'333, (keyMask >> (unit % 8)) & 1);
    offset += take;
    if (unit % 16 == 15) decoder.Flush();
  }
  return 0;
}
