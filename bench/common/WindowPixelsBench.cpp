// Decode rate of window pixel frames: a 1920 x 1080 update made of 256 x 256 tiles,
// once as QOI tiles (plain and inside a zlib container) and once as JPEG tiles.
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "common/wire/WindowPixels.h"
#include "common/wire/WindowPixelsFixtures.h"

namespace {

using namespace zorvan::testing::pixels;
using zorvan::protocol::rail::DecodeWindowPixels;
using zorvan::protocol::rail::PixelTile;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kTile = 256;

Bytes Crop(const Bytes& picture, std::uint32_t x, std::uint32_t y, std::uint32_t w,
           std::uint32_t h) {
  Bytes out(std::size_t{w} * h * 4);
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* src = &picture[(std::size_t{y + row} * kWidth + x) * 4];
    std::copy(src, src + std::size_t{w} * 4, &out[std::size_t{row} * w * 4]);
  }
  return out;
}

Bytes MakeFrame(const Bytes& picture, bool jpeg) {
  std::vector<Bytes> tiles;
  for (std::uint32_t y = 0; y < kHeight; y += kTile) {
    for (std::uint32_t x = 0; x < kWidth; x += kTile) {
      TileSpec s;
      s.magic = jpeg ? "ZVJ1" : "ZVQ1";
      s.frame_width = kWidth, s.frame_height = kHeight;
      s.x = x, s.y = y;
      s.width = std::min(kTile, kWidth - x), s.height = std::min(kTile, kHeight - y);
      s.frame_number = 2, s.reference_frame = 1;
      const Bytes px = Crop(picture, x, y, s.width, s.height);
      tiles.push_back(Tile(s, jpeg ? EncodeJpeg(px.data(), s.width, s.height, TJSAMP_444, 85)
                                   : EncodeQoi(px.data(), s.width, s.height)));
    }
  }
  return Batch(tiles);
}

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Rates are given per second of this thread's processor time, so that other load on
// the machine does not distort them; the wall-clock rate is shown beside.
void Measure(const char* name, const Bytes& frame) {
  std::vector<PixelTile> tiles;
  if (!DecodeWindowPixels({frame.data(), frame.size()}, tiles)) {
    std::printf("%-26s decode failed\n", name);
    return;
  }
  using Clock = std::chrono::steady_clock;
  int frames = 0;
  const double cpu_start = ThreadSeconds();
  const auto start = Clock::now();
  auto now = start;
  do {
    DecodeWindowPixels({frame.data(), frame.size()}, tiles);
    ++frames;
    now = Clock::now();
  } while (now - start < std::chrono::seconds(3));
  const double cpu = ThreadSeconds() - cpu_start;
  const double wall = std::chrono::duration<double>(now - start).count();
  const double pixels = double{kWidth} * kHeight * frames;
  std::printf("%-26s %8zu bytes  %6.2f ms/frame  %7.1f Mpixel/s (wall %7.1f)\n", name, frame.size(),
              1e3 * cpu / frames, pixels / cpu / 1e6, pixels / wall / 1e6);
}

}  // namespace

int main() {
  const Bytes picture = TestPicture(kWidth, kHeight, 7);
  const Bytes qoi = MakeFrame(picture, false);
  const Bytes zlib = Container(qoi);
  const Bytes jpeg = MakeFrame(picture, true);
  std::printf("1920 x 1080 frame, %u tiles of at most %u x %u, one thread\n",
              ((kWidth + kTile - 1) / kTile) * ((kHeight + kTile - 1) / kTile), kTile, kTile);
  // Every frame allocates its tiles' pixels anew. With the allocator's defaults the
  // freed pages go back to the system and each frame faults fresh ones in, which
  // costs a lot on some virtual machines; the second pass keeps freed memory in the
  // process and so shows the decoding itself.
  for (const bool keep_pages : {false, true}) {
    if (keep_pages) {
      mallopt(M_MMAP_THRESHOLD, 64 << 20);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    std::printf("-- %s\n", keep_pages ? "allocator keeps freed pages" : "allocator defaults");
    Measure("QOI tiles (ZVB1)", qoi);
    Measure("QOI tiles in zlib (ZVZ1)", zlib);
    Measure("JPEG 4:4:4 tiles (ZVB1)", jpeg);
  }
  return 0;
}
