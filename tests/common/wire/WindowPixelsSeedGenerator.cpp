// Writes the seed corpus of the window-pixels fuzz target: one frame per file, for every
// container (bare tile, batch, zlib around either) and every tile kind (QOI with each chunk
// kind, JPEG baseline and progressive), with whole-frame and partial tiles, and a few frames
// the decoder refuses at each stage so that the fuzzer starts on both sides of every check.
// Each accepted seed is decoded here first; the program fails if one is refused.
//   window_pixels_seed_generator <corpus dir>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/wire/WindowPixels.h"
#include "common/wire/WindowPixelsFixtures.h"

using namespace zorvan::testing::pixels;
using zorvan::protocol::rail::DecodeWindowPixels;
using zorvan::protocol::rail::PixelTile;

namespace {

// Kept small: the fuzzer mutates every byte, and a large seed slows each run.
constexpr std::uint32_t kSide = 16;

bool Write(const std::string& dir, const std::string& name, const Bytes& frame, bool accepted) {
  std::vector<PixelTile> tiles;
  if (DecodeWindowPixels(frame, tiles) != accepted) {
    std::fprintf(stderr, "%s: the decoder %s it\n", name.c_str(), accepted ? "refuses" : "accepts");
    return false;
  }
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(frame.data()),
            static_cast<std::streamsize>(frame.size()));
  return static_cast<bool>(out);
}

Bytes JpegTile(const TileSpec& spec, int subsampling = TJSAMP_444, int flags = 0) {
  TileSpec s = spec;
  s.magic = "ZVJ1";
  const Bytes px = SmoothPicture(s.width, s.height);
  if (flags == 0) return Tile(s, EncodeJpeg(px.data(), s.width, s.height, subsampling, 80));
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  Bytes image;
  if (tjCompress2(handle, px.data(), static_cast<int>(s.width), static_cast<int>(s.width * 4),
                  static_cast<int>(s.height), TJPF_RGBA, &jpeg, &size, subsampling, 80,
                  flags) == 0) {
    image.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return Tile(s, image);
}

TileSpec Whole() {
  TileSpec s;
  s.frame_width = s.width = kSide;
  s.frame_height = s.height = kSide;
  s.frame_number = 7;
  return s;
}

// The quarter at (qx, qy) of a 2*kSide square frame, updating frame 6 as frame 7.
TileSpec Quarter(std::uint32_t qx, std::uint32_t qy) {
  TileSpec s;
  s.frame_width = s.frame_height = 2 * kSide;
  s.x = qx * kSide;
  s.y = qy * kSide;
  s.width = s.height = kSide;
  s.frame_number = 7;
  s.reference_frame = 6;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  // Single tiles.
  const Bytes qoiWhole = QoiTile(Whole());
  const Bytes jpegWhole = JpegTile(Whole());
  ok &= Write(dir, "qoi-tile", qoiWhole, true);
  ok &= Write(dir, "qoi-partial-tile", QoiTile(Quarter(1, 1), 2), true);
  ok &= Write(dir, "jpeg-tile", jpegWhole, true);
  ok &= Write(dir, "jpeg-partial-tile", JpegTile(Quarter(1, 0)), true);
  ok &=
      Write(dir, "jpeg-progressive-tile", JpegTile(Whole(), TJSAMP_444, TJFLAG_PROGRESSIVE), true);
  {
    // QOI with the colour space byte set to linear (1) and hand-written chunks of every kind:
    // RGB, RGBA, index, diff, luma and run.
    TileSpec s = Whole();
    s.frame_width = s.width = 4;
    s.frame_height = s.height = 2;
    Bytes image = RawQoi(4, 2,
                         {0xFE, 10, 20, 30,            // RGB
                          0xFF, 10, 20, 30, 128,       // RGBA
                          0x40 | 2 << 4 | 3 << 2 | 1,  // diff
                          0x80 | 40, 0x9A,             // luma
                          0xC0 | 1,                    // run of 2
                          static_cast<std::uint8_t>((10 * 3 + 20 * 5 + 30 * 7 + 255 * 11) & 63),
                          0xC0});  // index, run of 1
    image[13] = 1;
    ok &= Write(dir, "qoi-every-chunk", Tile(s, image), true);
  }

  // Batches: QOI, JPEG and both kinds in one frame.
  const Bytes qoiBatch = Batch({QoiTile(Quarter(0, 0), 3), QoiTile(Quarter(1, 1), 4)});
  const Bytes mixedBatch = Batch({QoiTile(Quarter(0, 0), 5), JpegTile(Quarter(1, 0)),
                                  QoiTile(Quarter(0, 1), 6), JpegTile(Quarter(1, 1))});
  ok &= Write(dir, "qoi-batch", qoiBatch, true);
  ok &= Write(dir, "jpeg-batch", Batch({JpegTile(Quarter(0, 1)), JpegTile(Quarter(1, 0))}), true);
  ok &= Write(dir, "mixed-batch", mixedBatch, true);

  // Compressed containers around each.
  ok &= Write(dir, "zlib-qoi-tile", Container(qoiWhole), true);
  ok &= Write(dir, "zlib-jpeg-tile", Container(jpegWhole), true);
  ok &= Write(dir, "zlib-qoi-batch", Container(qoiBatch), true);
  ok &= Write(dir, "zlib-mixed-batch", Container(mixedBatch), true);
  ok &= Write(dir, "zlib-stored",
              Container(static_cast<std::uint32_t>(qoiWhole.size()), Deflate(qoiWhole, 0)), true);

  // Refused at each stage: a 4:2:0 JPEG, a whole-frame tile in a batch, a batch whose
  // tiles cover more than the frame, a container inside a container, a container whose
  // declared size is one byte short, and a QOI stream one pixel short.
  ok &= Write(dir, "jpeg-420-tile", JpegTile(Whole(), TJSAMP_420), false);
  ok &= Write(dir, "batch-whole-tile", Batch({qoiWhole, qoiWhole}), false);
  ok &= Write(dir, "batch-overlap",
              Batch({QoiTile(Quarter(0, 0)), QoiTile(Quarter(0, 0)), QoiTile(Quarter(0, 0)),
                     QoiTile(Quarter(0, 0)), QoiTile(Quarter(0, 0))}),
              false);
  ok &= Write(dir, "zlib-nested", Container(Container(qoiWhole)), false);
  ok &= Write(dir, "zlib-short",
              Container(static_cast<std::uint32_t>(qoiWhole.size() - 1), Deflate(qoiWhole)), false);
  {
    TileSpec s = Whole();
    s.frame_width = s.width = 3;
    s.frame_height = s.height = 1;
    ok &= Write(dir, "qoi-short", Tile(s, RawQoi(3, 1, {0xFE, 1, 2, 3, 0xC0})), false);
  }
  return ok ? 0 : 1;
}
