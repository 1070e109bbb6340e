#include "common/wire/WindowPixels.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

namespace zorvan::protocol::rail {
namespace {

constexpr std::size_t kQoiHeaderBytes = 14;
constexpr std::size_t kQoiEndMarkerBytes = 8;
constexpr std::size_t kMinQoiBytes = kQoiHeaderBytes + kQoiEndMarkerBytes;
constexpr std::uint8_t kQoiEndMarker[kQoiEndMarkerBytes] = {0, 0, 0, 0, 0, 0, 0, 1};
// Deflate cannot expand one input byte to more than 1032 output bytes (two bits
// per 258-byte match). A container declaring more than that is refused before
// its buffer is allocated; zlib would refuse it anyway.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint64_t Le64(const std::uint8_t* p) {
  return Le32(p) | std::uint64_t{Le32(p + 4)} << 32;
}

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

bool HasMagic(std::span<const std::uint8_t> bytes, const char (&magic)[5]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// The header fields of a tile are those of the decoded tile; `pixels` stays empty
// until the image is decoded.
struct TileHeader : PixelTile {
  bool jpeg = false;
  std::span<const std::uint8_t> image;

  std::uint64_t Area() const { return std::uint64_t{width} * height; }
};

bool ParseTileHeader(std::span<const std::uint8_t> bytes, TileHeader& h) {
  if (bytes.size() < kMinPixelTileBytes || bytes.size() > kMaxPixelFrameBytes) return false;
  if (HasMagic(bytes, "ZVJ1")) {
    h.jpeg = true;
  } else if (HasMagic(bytes, "ZVQ1")) {
    h.jpeg = false;
  } else {
    return false;
  }
  const std::uint8_t* p = bytes.data();
  h.frame_width = Le32(p + 4);
  h.frame_height = Le32(p + 8);
  h.x = Le32(p + 12);
  h.y = Le32(p + 16);
  h.width = Le32(p + 20);
  h.height = Le32(p + 24);
  h.frame_number = Le64(p + 28);
  h.reference_frame = Le64(p + 36);
  h.image = bytes.subspan(kPixelTileHeaderBytes);

  if (h.frame_number == 0 || h.reference_frame >= h.frame_number) return false;
  if (h.frame_width == 0 || h.frame_height == 0 || h.frame_width > kMaxPixelFrameSide ||
      h.frame_height > kMaxPixelFrameSide ||
      std::uint64_t{h.frame_width} * h.frame_height > kMaxPixelFrameArea) {
    return false;
  }
  if (h.x >= h.frame_width || h.y >= h.frame_height) return false;
  if (h.width == 0 || h.height == 0 || h.width > h.frame_width - h.x ||
      h.height > h.frame_height - h.y) {
    return false;
  }
  if (h.reference_frame == 0 &&
      (h.x != 0 || h.y != 0 || h.width != h.frame_width || h.height != h.frame_height)) {
    return false;
  }
  return true;
}

// ---- QOI ------------------------------------------------------------------

// Header against the tile, end marker, and a walk over every chunk: the stream
// must describe exactly `pixels` pixels and end where the end marker begins.
bool PrescanQoi(std::span<const std::uint8_t> img, std::uint32_t width, std::uint32_t height) {
  if (img.size() < kMinQoiBytes) return false;
  const std::uint8_t* p = img.data();
  if (std::memcmp(p, "qoif", 4) != 0 || Be32(p + 4) != width || Be32(p + 8) != height ||
      p[12] != 4 || p[13] > 1) {
    return false;
  }
  const std::size_t chunk_end = img.size() - kQoiEndMarkerBytes;
  if (std::memcmp(p + chunk_end, kQoiEndMarker, kQoiEndMarkerBytes) != 0) return false;

  const std::uint64_t pixels = std::uint64_t{width} * height;
  std::uint64_t count = 0;
  std::size_t pos = kQoiHeaderBytes;
  while (pos < chunk_end) {
    const std::uint8_t b = p[pos];
    std::size_t size = 1;
    std::uint32_t covered = 1;
    if (b == 0xFE) {
      size = 4;
    } else if (b == 0xFF) {
      size = 5;
    } else if (b >= 0xC0) {
      covered = (b & 0x3F) + 1u;
    } else if (b >= 0x80) {
      size = 2;
    }
    if (size > chunk_end - pos) return false;
    pos += size;
    count += covered;
    if (count > pixels) return false;
  }
  return count == pixels;
}

// Decodes a stream that PrescanQoi accepted into `pixels` RGBA pixels.
void DecodeQoi(const std::uint8_t* p, std::uint8_t* out, std::uint64_t pixels) {
  std::uint8_t index[64][4] = {};
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  std::uint8_t* o = out;
  std::uint8_t* const end = out + pixels * 4;
  std::size_t pos = kQoiHeaderBytes;
  while (o < end) {
    const std::uint8_t c = p[pos++];
    std::uint32_t run = 1;
    if (c == 0xFE) {
      r = p[pos];
      g = p[pos + 1];
      b = p[pos + 2];
      pos += 3;
    } else if (c == 0xFF) {
      r = p[pos];
      g = p[pos + 1];
      b = p[pos + 2];
      a = p[pos + 3];
      pos += 4;
    } else {
      switch (c >> 6) {
        case 0: {
          const std::uint8_t* e = index[c];
          r = e[0];
          g = e[1];
          b = e[2];
          a = e[3];
          break;
        }
        case 1:
          r = static_cast<std::uint8_t>(r + ((c >> 4) & 3) - 2);
          g = static_cast<std::uint8_t>(g + ((c >> 2) & 3) - 2);
          b = static_cast<std::uint8_t>(b + (c & 3) - 2);
          break;
        case 2: {
          const int dg = (c & 0x3F) - 32;
          const std::uint8_t n = p[pos++];
          r = static_cast<std::uint8_t>(r + dg - 8 + (n >> 4));
          g = static_cast<std::uint8_t>(g + dg);
          b = static_cast<std::uint8_t>(b + dg - 8 + (n & 0x0F));
          break;
        }
        default:
          run = (c & 0x3F) + 1u;
          break;
      }
    }
    std::uint8_t* e = index[(r * 3 + g * 5 + b * 7 + a * 11) & 63];
    e[0] = r;
    e[1] = g;
    e[2] = b;
    e[3] = a;
    const std::uint8_t px[4] = {r, g, b, a};
    for (std::uint32_t i = 0; i < run; ++i, o += 4) std::memcpy(o, px, 4);
  }
}

// ---- JPEG -----------------------------------------------------------------

// One decompressor per thread, created on the thread's first JPEG tile and
// destroyed when the thread ends. A failed creation is not retried.
//
// TurboJPEG 2.1 leaves a decompressor unusable after a failed header read (every
// later header read fails with the same error), so a decompressor that refused an
// image is replaced by a fresh one at the thread's next JPEG tile.
class ThreadJpegDecompressor {
 public:
  ~ThreadJpegDecompressor() { Discard(); }
  tjhandle Get() {
    if (handle_ == nullptr && !creation_failed_) {
      handle_ = tjInitDecompress();
      creation_failed_ = handle_ == nullptr;
    }
    return handle_;
  }
  void Discard() {
    if (handle_ != nullptr) tjDestroy(handle_);
    handle_ = nullptr;
  }

 private:
  bool creation_failed_ = false;
  tjhandle handle_ = nullptr;
};

thread_local ThreadJpegDecompressor t_jpeg;

// Finds the frame header (SOFn) by walking the marker segments in front of it and
// checks what the decompressor's header query does not report: 8-bit samples and
// a lossy process. The walk ends at the frame header, before any entropy data.
bool JpegFrameIsLossy8Bit(std::span<const std::uint8_t> img) {
  const std::uint8_t* p = img.data();
  const std::size_t n = img.size();
  std::size_t pos = 2;  // after SOI
  for (;;) {
    if (pos >= n || p[pos] != 0xFF) return false;
    while (pos < n && p[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= n) return false;
    const std::uint8_t m = p[pos++];
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (n - pos < 3) return false;
      const bool lossless = (m & 0x03) == 0x03;  // SOF3, SOF7, SOF11, SOF15
      return p[pos + 2] == 8 && !lossless;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // stand-alone markers
    if (m == 0x00 || m == 0xD8 || m == 0xD9 || m == 0xDA) return false;
    if (n - pos < 2) return false;
    const std::size_t length = std::size_t{p[pos]} << 8 | p[pos + 1];
    if (length < 2 || length > n - pos) return false;
    pos += length;
  }
}

bool CheckJpeg(std::span<const std::uint8_t> img, std::uint32_t width, std::uint32_t height,
               tjhandle& handle) {
  const std::size_t n = img.size();
  if (n < 4 || img[0] != 0xFF || img[1] != 0xD8 || img[n - 2] != 0xFF || img[n - 1] != 0xD9) {
    return false;
  }
  handle = t_jpeg.Get();
  if (handle == nullptr) return false;
  // A truncated image can come back as success with only a warning and the
  // out-values untouched; start them at values that never match a tile.
  int w = 0, h = 0, subsampling = -1, colorspace = -1;
  if (tjDecompressHeader3(handle, img.data(), static_cast<unsigned long>(n), &w, &h, &subsampling,
                          &colorspace) != 0) {
    t_jpeg.Discard();
    return false;
  }
  if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) != width ||
      static_cast<std::uint32_t>(h) != height || subsampling != TJSAMP_444) {
    return false;
  }
  return JpegFrameIsLossy8Bit(img);
}

bool DecompressJpeg(tjhandle handle, std::span<const std::uint8_t> img, std::uint32_t width,
                    std::uint32_t height, std::uint8_t* out) {
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(handle, img.data(), static_cast<unsigned long>(img.size()), out,
                    static_cast<int>(width), static_cast<int>(width * 4), static_cast<int>(height),
                    TJPF_RGBA, flags) != 0) {
    t_jpeg.Discard();
    return false;
  }
  return true;
}

// ---- tiles ----------------------------------------------------------------

// Checks the tile's image, then allocates and decodes its pixels.
bool DecodeTileImage(const TileHeader& h, PixelTile& tile) {
  tjhandle jpeg = nullptr;
  if (h.jpeg ? !CheckJpeg(h.image, h.width, h.height, jpeg)
             : !PrescanQoi(h.image, h.width, h.height)) {
    return false;
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(h.Area()) * 4);
  if (h.jpeg) {
    if (!DecompressJpeg(jpeg, h.image, h.width, h.height, pixels.data())) return false;
  } else {
    DecodeQoi(h.image.data(), pixels.data(), h.Area());
  }
  tile = static_cast<const PixelTile&>(h);
  tile.pixels = std::move(pixels);
  return true;
}

// All headers of a batch are read and checked against each other before any
// image is decoded, so a bad batch costs no pixel memory.
bool DecodeBatch(std::span<const std::uint8_t> batch, std::vector<PixelTile>& out) {
  if (batch.size() < 8) return false;
  const std::uint32_t count = Le32(batch.data() + 4);
  if (count < kMinTilesPerBatch || count > kMaxTilesPerBatch) return false;

  std::vector<TileHeader> headers(count);
  std::uint64_t area = 0;
  std::size_t pos = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (batch.size() - pos < 4) return false;
    const std::uint32_t length = Le32(batch.data() + pos);
    pos += 4;
    if (length > batch.size() - pos) return false;
    TileHeader& h = headers[i];
    if (!ParseTileHeader(batch.subspan(pos, length), h)) return false;
    pos += length;
    const TileHeader& first = headers[0];
    if (h.reference_frame == 0 || h.frame_width != first.frame_width ||
        h.frame_height != first.frame_height || h.frame_number != first.frame_number ||
        h.reference_frame != first.reference_frame) {
      return false;
    }
    area += h.Area();
    if (area > std::uint64_t{first.frame_width} * first.frame_height) return false;
  }
  if (pos != batch.size()) return false;

  std::vector<PixelTile> tiles(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!DecodeTileImage(headers[i], tiles[i])) return false;
  }
  out = std::move(tiles);
  return true;
}

bool DecodeUncompressed(std::span<const std::uint8_t> bytes, std::vector<PixelTile>& out) {
  if (HasMagic(bytes, "ZVQ1") || HasMagic(bytes, "ZVJ1")) {
    std::vector<PixelTile> tiles(1);
    if (!DecodePixelTile(bytes, tiles[0])) return false;
    out = std::move(tiles);
    return true;
  }
  if (HasMagic(bytes, "ZVB1")) return DecodeBatch(bytes, out);
  return false;
}

bool DecodeFrame(std::span<const std::uint8_t> frame, std::vector<PixelTile>& out) {
  if (frame.size() < kMinPixelFrameBytes || frame.size() > kMaxPixelFrameBytes) return false;
  if (!HasMagic(frame, "ZVZ1")) return DecodeUncompressed(frame, out);

  const std::uint32_t inflated_size = Le32(frame.data() + 4);
  const std::span<const std::uint8_t> stream = frame.subspan(8);
  if (inflated_size < kMinPixelTileBytes || inflated_size > kMaxPixelFrameBytes) return false;
  if (stream.size() * kMaxDeflateRatio < inflated_size) return false;

  std::unique_ptr<std::uint8_t[]> inflated(new (std::nothrow) std::uint8_t[inflated_size]);
  if (!inflated) return false;
  uLongf produced = inflated_size;
  uLong consumed = stream.size();
  if (uncompress2(inflated.get(), &produced, stream.data(), &consumed) != Z_OK ||
      produced != inflated_size || consumed != stream.size()) {
    return false;
  }
  const std::span<const std::uint8_t> bytes(inflated.get(), inflated_size);
  if (HasMagic(bytes, "ZVZ1")) return false;  // no container inside a container
  return DecodeUncompressed(bytes, out);
}

}  // namespace

bool DecodePixelTile(std::span<const std::uint8_t> bytes, PixelTile& tile) {
  try {
    TileHeader h;
    if (!ParseTileHeader(bytes, h)) return false;
    PixelTile decoded;
    if (!DecodeTileImage(h, decoded)) return false;
    tile = std::move(decoded);
    return true;
  } catch (...) {  // out of memory: refuse the tile
    return false;
  }
}

bool DecodeWindowPixels(std::span<const std::uint8_t> frame, std::vector<PixelTile>& tiles) {
  try {
    return DecodeFrame(frame, tiles);
  } catch (...) {  // out of memory: refuse the frame
    return false;
  }
}

}  // namespace zorvan::protocol::rail
