/*
 * Builds exact byte inputs for the pixel-frame decoders: little-endian tile headers,
 * length-prefixed "ZVB1" batches, "ZVZ1" containers with a declared size before a zlib stream, and
 * QOI or JPEG images. EncodeQoi keeps the same colour index the decoder keeps, so its output
 * decodes back to the input. TestPicture lays out 8-row bands so that every QOI chunk kind turns
 * up. Overloads that take a count or declared size let callers write headers that disagree with
 * their contents.
 */
#pragma once
// Builders for window pixel frames: a small QOI encoder, JPEGs made with
// TurboJPEG, tiles, batches and zlib containers. Shared by the tests, the
// benchmark and the fuzz seed maker.
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zorvan::testing::pixels {

using Bytes = std::vector<std::uint8_t>;

inline void PutLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutLe64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Big-endian, most significant byte first, used only for the QOI width and height. Tile and batch
// fields use PutLe32 and PutLe64.
inline void PutBe32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void Append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline Bytes QoiHeader(std::uint32_t width, std::uint32_t height, std::uint8_t channels = 4,
                       std::uint8_t colorspace = 0) {
  // 14 bytes in all: the four magic bytes, width and height as big-endian 32-bit values, then
  // channels and colorspace.
  Bytes out = {'q', 'o', 'i', 'f'};
  PutBe32(out, width);
  PutBe32(out, height);
  out.push_back(channels);
  out.push_back(colorspace);
  return out;
}

inline const Bytes& QoiEndMarker() {
  // A function-local static gives RawQoi's default argument a reference that stays valid for the
  // whole program.
  static const Bytes marker = {0, 0, 0, 0, 0, 0, 0, 1};
  return marker;
}

// A QOI image from hand-written chunks.
inline Bytes RawQoi(std::uint32_t width, std::uint32_t height, const Bytes& chunks,
                    const Bytes& end = QoiEndMarker()) {
  Bytes out = QoiHeader(width, height);
  Append(out, chunks);
  Append(out, end);
  return out;
}

// Encodes RGBA pixels as QOI, using every chunk kind where it fits. The colour
// index is updated after every chunk, as the decoder does.
inline Bytes EncodeQoi(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  struct Px {
    std::uint8_t r, g, b, a;
    bool operator==(const Px&) const = default;
  };
  // The int arithmetic masked with 63 gives an index slot from 0 to 63.
  auto hash = [](const Px& p) { return (p.r * 3 + p.g * 5 + p.b * 7 + p.a * 11) & 63; };
  Bytes out = QoiHeader(width, height);
  Px index[64] = {};
  // The index starts all zero and the previous pixel starts as opaque black, the state the decoder
  // starts from.
  Px prev{0, 0, 0, 255};
  std::uint32_t run = 0;
  const std::size_t count = std::size_t{width} * height;
  for (std::size_t i = 0; i < count; ++i) {
    const Px px{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
    if (px == prev) {
      ++run;
      // A run is written out when it reaches 62 or at the last pixel. It is coded as run−1, so 62
      // gives 0xFD and never reaches the 0xFE and 0xFF tags.
      if (run == 62 || i + 1 == count) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1)));
        index[hash(prev)] = prev;
        run = 0;
      }
      continue;
    }
    // A run still open when a different pixel arrives must be written before that pixel's chunk.
    if (run > 0) {
      out.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1)));
      index[hash(prev)] = prev;
      run = 0;
    }
    const int slot = hash(px);
    if (index[slot] == px) {
      out.push_back(static_cast<std::uint8_t>(slot));
    } else if (px.a == prev.a) {
      // Casting to int8_t wraps the difference, so going from 255 to 0 counts as +1 and can still
      // use a small-difference chunk.
      const int dr = static_cast<std::int8_t>(px.r - prev.r);
      const int dg = static_cast<std::int8_t>(px.g - prev.g);
      const int db = static_cast<std::int8_t>(px.b - prev.b);
      const int drg = dr - dg, dbg = db - dg;
      if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
        // Each difference from −2 to 1 is biased by 2 into two bits. For example dr=−1, dg=0, db=1
        // gives 0x40|0x10|0x08|0x03 = 0x5B.
        out.push_back(static_cast<std::uint8_t>(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
      } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
        // Green from −32 to 31 is biased by 32 into six bits. Red and blue relative to green, each
        // from −8 to 7, are biased by 8 into the two nibbles of the second byte.
        out.push_back(static_cast<std::uint8_t>(0x80 | (dg + 32)));
        out.push_back(static_cast<std::uint8_t>((drg + 8) << 4 | (dbg + 8)));
      } else {
        out.insert(out.end(), {0xFE, px.r, px.g, px.b});
      }
    } else {
      out.insert(out.end(), {0xFF, px.r, px.g, px.b, px.a});
    }
    // Index hits store the pixel again too, keeping the table in step with a decoder that updates
    // after every chunk.
    index[slot] = px;
    prev = px;
  }
  Append(out, QoiEndMarker());
  return out;
}

// RGBA test picture with gradients, flat runs, small steps, repeats and varying
// alpha, so that the encoder uses every chunk kind.
inline Bytes TestPicture(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1) {
  // Width times height is computed in size_t, so large sizes do not overflow 32-bit arithmetic.
  Bytes px(std::size_t{width} * height * 4);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
      const std::uint32_t band = (y / 8) % 4;
      // A linear congruential step runs for every pixel in every band, so each row's values depend
      // only on the seed and the pixel's position.
      state = state * 1664525u + 1013904223u;
      if (band == 0) {  // flat: runs
        p[0] = 200, p[1] = 30, p[2] = 60, p[3] = 255;
      } else if (band == 1) {  // smooth gradient: diff and luma
        p[0] = static_cast<std::uint8_t>(x * 3), p[1] = static_cast<std::uint8_t>(x * 3 + y);
        p[2] = static_cast<std::uint8_t>(x * 2), p[3] = 255;
      } else if (band == 2) {  // a few colours: index hits
        static const std::uint8_t palette[4][4] = {
            {0, 0, 0, 255}, {255, 255, 255, 255}, {10, 200, 90, 255}, {90, 10, 200, 128}};
        std::memcpy(p, palette[(state >> 28) & 3], 4);
      } else {  // noise with alpha: rgb and rgba
        p[0] = static_cast<std::uint8_t>(state >> 24),
        p[1] = static_cast<std::uint8_t>(state >> 16);
        p[2] = static_cast<std::uint8_t>(state >> 8);
        // Only every fifth column changes alpha, so the band mixes RGB and RGBA chunks.
        p[3] = (x % 5 == 0) ? static_cast<std::uint8_t>(state) : 255;
      }
    }
  }
  return px;
}

// Solid-colour (or smooth) picture for JPEG fixtures.
inline Bytes SmoothPicture(std::uint32_t width, std::uint32_t height) {
  Bytes px(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
      // Red follows x mod 64 and green follows y mod 64, and blue and alpha stay fixed, which
      // gives smooth gradients.
      p[0] = static_cast<std::uint8_t>(40 + x % 64);
      p[1] = static_cast<std::uint8_t>(120 + y % 64);
      p[2] = 200;
      p[3] = 255;
    }
  }
  return px;
}

// JPEG made with TurboJPEG; `subsampling` is a TJSAMP value.
inline Bytes EncodeJpeg(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                        int subsampling, int quality = 90) {
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  Bytes out;
  if (handle != nullptr && tjCompress2(handle, rgba, static_cast<int>(width),
                                       static_cast<int>(width * 4), static_cast<int>(height),
                                       TJPF_RGBA, &jpeg, &size, subsampling, quality, 0) == 0) {
    out.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  if (handle != nullptr) tjDestroy(handle);
  return out;
}

// The defaults describe one 64×64 tile that covers the whole frame at the origin, frame 1, with
// reference frame 0. magic is a string so tests can substitute a wrong or short one.
struct TileSpec {
  std::string magic = "ZVQ1";
  std::uint32_t frame_width = 64;
  std::uint32_t frame_height = 64;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  std::uint64_t frame_number = 1;
  std::uint64_t reference_frame = 0;
};

inline Bytes Tile(const TileSpec& s, const Bytes& image) {
  // With the default magic the header is 44 bytes: 4 magic bytes, six 32-bit fields and two 64-bit
  // fields, all little-endian, followed by the image.
  Bytes out(s.magic.begin(), s.magic.end());
  PutLe32(out, s.frame_width);
  PutLe32(out, s.frame_height);
  PutLe32(out, s.x);
  PutLe32(out, s.y);
  PutLe32(out, s.width);
  PutLe32(out, s.height);
  PutLe64(out, s.frame_number);
  PutLe64(out, s.reference_frame);
  Append(out, image);
  return out;
}

// A QOI tile of the test picture at the position and size `s` gives.
inline Bytes QoiTile(const TileSpec& s, std::uint32_t seed = 1) {
  // The picture has the tile's width and height, not the frame's.
  const Bytes px = TestPicture(s.width, s.height, seed);
  return Tile(s, EncodeQoi(px.data(), s.width, s.height));
}

// count is written as given, so it can disagree with the number of length-prefixed tiles that
// follow.
inline Bytes Batch(const std::vector<Bytes>& tiles, std::uint32_t count) {
  Bytes out = {'Z', 'V', 'B', '1'};
  PutLe32(out, count);
  for (const Bytes& t : tiles) {
    PutLe32(out, static_cast<std::uint32_t>(t.size()));
    Append(out, t);
  }
  return out;
}
inline Bytes Batch(const std::vector<Bytes>& tiles) {
  return Batch(tiles, static_cast<std::uint32_t>(tiles.size()));
}

inline Bytes Deflate(const Bytes& in, int level = 6) {
  // compressBound gives the largest possible output size. The buffer is then cut to what compress2
  // actually wrote, and any failure returns an empty vector.
  uLongf size = compressBound(in.size());
  Bytes out(size);
  if (compress2(out.data(), &size, in.data(), in.size(), level) != Z_OK) return {};
  out.resize(size);
  return out;
}

// A "ZVZ1" container declaring `declared` bytes around a zlib stream.
inline Bytes Container(std::uint32_t declared, const Bytes& stream) {
  Bytes out = {'Z', 'V', 'Z', '1'};
  PutLe32(out, declared);
  Append(out, stream);
  return out;
}
inline Bytes Container(const Bytes& inner) {
  // This overload declares the uncompressed size of inner, which is the consistent case.
  return Container(static_cast<std::uint32_t>(inner.size()), Deflate(inner));
}

}  // namespace zorvan::testing::pixels
