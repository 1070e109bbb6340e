/*
 * Checks the window-pixels decoder through its two entry points: DecodeWindowPixels for a whole
 * frame (bare tile, batch, or zlib container) and DecodePixelTile for one tile. The fixtures build
 * each frame from a TileSpec plus a QOI or JPEG image. The accepting tests compare decoded fields
 * and pixels exactly, except JPEG, which is compared within a tolerance. The refusal tables pair a
 * name with bytes that must fail, so one broken rule points to its case. The last tests cover
 * decoding from several threads and check that a failed decode leaves the caller's output as it
 * was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "common/wire/WindowPixels.h"
#include "common/wire/WindowPixelsFixtures.h"

namespace {

using zorvan::protocol::rail::DecodePixelTile;
using zorvan::protocol::rail::DecodeWindowPixels;
using zorvan::protocol::rail::PixelTile;
using namespace zorvan::testing::pixels;

// The span views the vector's storage without copying, so the vector must outlive every use of the
// span.
std::span<const std::uint8_t> Span(const Bytes& b) {
  return {b.data(), b.size()};
}

// Keeps only accept or refuse; the decoded tiles are thrown away.
bool Decodes(const Bytes& frame) {
  std::vector<PixelTile> tiles;
  return DecodeWindowPixels(Span(frame), tiles);
}

TEST(WindowPixels, CompleteQoiFrameDecodesToExactPixels) {
  const Bytes picture = TestPicture(64, 64);
  const Bytes qoi = EncodeQoi(picture.data(), 64, 64);
  // The encoder must have produced every chunk kind, or this test proves little.
  bool seen[6] = {};
  // Walks the chunk bytes between the 14-byte QOI header and the 8-byte end marker, counting each
  // chunk kind it sees.
  for (std::size_t i = 14; i < qoi.size() - 8; ++i) {
    const std::uint8_t c = qoi[i];
    // 0xFE and 0xFF also have 11 in their top two bits, so they must be matched before the shift
    // would call them runs; other bytes map to 0 index, 1 diff, 2 luma, 3 run.
    const int kind = c == 0xFE ? 4 : c == 0xFF ? 5 : c >> 6;
    seen[kind] = true;
    // Skips the chunk's payload: 3 bytes for RGB, 4 for RGBA and 1 for luma's second byte.
    i += kind == 4 ? 3 : kind == 5 ? 4 : kind == 2 ? 1 : 0;
  }
  for (bool s : seen) ASSERT_TRUE(s);

  std::vector<PixelTile> tiles;
  // The default TileSpec is the 64 x 64 complete frame number 1 with reference 0 that the checks
  // below expect.
  ASSERT_TRUE(DecodeWindowPixels(Span(Tile({}, qoi)), tiles));
  ASSERT_EQ(tiles.size(), 1u);
  const PixelTile& t = tiles[0];
  // 64 * 64 pixels * 4 RGBA bytes = 16384.
  EXPECT_EQ(t.pixels.size(), 16384u);
  EXPECT_EQ(t.pixels, picture);
  EXPECT_EQ(t.frame_width, 64u);
  EXPECT_EQ(t.frame_height, 64u);
  EXPECT_EQ(t.width, 64u);
  EXPECT_EQ(t.height, 64u);
  EXPECT_EQ(t.frame_number, 1u);
  EXPECT_EQ(t.reference_frame, 0u);
}

TEST(WindowPixels, TileHeaderRules) {
  struct Case {
    const char* name;
    std::function<void(TileSpec&)> edit;
    bool ok;
  };
  // Each edit starts from the default complete 64 x 64 frame; a nonzero reference turns it into an
  // update tile.
  const Case cases[] = {
      {"complete frame", [](TileSpec&) {}, true},
      {"complete frame must start at 0,0", [](TileSpec& s) { s.x = 1, s.width = 63; }, false},
      {"update tile", [](TileSpec& s) { s.frame_number = 9, s.reference_frame = 5; }, true},
      {"update tile inside the frame",
       [](TileSpec& s) {
         // 60 + 4 and 62 + 2 both end exactly on the edge at 64, so this is accepted, while 61 + 4
         // = 65 below is refused.
         s.frame_number = 9, s.reference_frame = 5, s.x = 60, s.y = 62, s.width = 4, s.height = 2;
       },
       true},
      {"update tile past the right edge",
       [](TileSpec& s) { s.frame_number = 9, s.reference_frame = 5, s.x = 61, s.width = 4; },
       false},
      {"update tile past the bottom edge",
       [](TileSpec& s) { s.frame_number = 9, s.reference_frame = 5, s.y = 63, s.height = 2; },
       false},
      {"x outside the frame",
       [](TileSpec& s) { s.frame_number = 9, s.reference_frame = 5, s.x = 64, s.width = 1; },
       false},
      {"frame number 0", [](TileSpec& s) { s.frame_number = 0; }, false},
      {"reference equal to frame number",
       [](TileSpec& s) { s.frame_number = 5, s.reference_frame = 5; }, false},
      {"complete tile smaller than frame", [](TileSpec& s) { s.frame_height = 65; }, false},
      {"frame width 0", [](TileSpec& s) { s.frame_width = 0; }, false},
      {"frame side above 8192",
       [](TileSpec& s) { s.frame_width = 8193, s.reference_frame = 1, s.frame_number = 2; }, false},
      {"frame area above 16777216",
       [](TileSpec& s) {
         // 8192 * 2049 = 16785408, just above 2^24 = 16777216, while 8192 * 2048 is exactly 2^24
         // and passes.
         s.frame_width = 8192, s.frame_height = 2049, s.frame_number = 2, s.reference_frame = 1;
       },
       false},
      {"frame area exactly 16777216",
       [](TileSpec& s) {
         s.frame_width = 8192, s.frame_height = 2048, s.frame_number = 2, s.reference_frame = 1;
       },
       true},
      {"width 0", [](TileSpec& s) { s.frame_number = 2, s.reference_frame = 1, s.width = 0; },
       false},
      {"unknown tile magic", [](TileSpec& s) { s.magic = "ZVX1"; }, false},
  };
  for (const Case& c : cases) {
    TileSpec s;
    c.edit(s);
    // The image always matches the tile's own width and height.
    const Bytes tile = QoiTile(s);
    EXPECT_EQ(Decodes(tile), c.ok) << c.name;
    PixelTile single;
    // Both entry points must agree on every single-tile case.
    EXPECT_EQ(DecodePixelTile(Span(tile), single), c.ok) << c.name;
  }
}

TEST(WindowPixels, QoiImageRules) {
  // 2 x 1 tile: chunks must describe exactly two pixels.
  TileSpec s;
  s.frame_width = 2, s.frame_height = 1, s.width = 2, s.height = 1;
  // Two RGB chunks, one per pixel of the 2 x 1 tile.
  const Bytes two_rgb = {0xFE, 1, 2, 3, 0xFE, 4, 5, 6};
  struct Case {
    const char* name;
    Bytes image;
    bool ok;
  };
  Bytes three_channels = RawQoi(2, 1, two_rgb);
  // Byte 12 of a QOI header is the channel count and byte 13 the colour space; only 4 channels and
  // colour space 0 or 1 pass.
  three_channels[12] = 3;
  Bytes colorspace_two = RawQoi(2, 1, two_rgb);
  colorspace_two[13] = 2;
  Bytes linear = RawQoi(2, 1, two_rgb);
  linear[13] = 1;
  Bytes wrong_magic = RawQoi(2, 1, two_rgb);
  wrong_magic[0] = 'Q';
  const Case cases[] = {
      {"two pixels", RawQoi(2, 1, two_rgb), true},
      {"linear colour space", linear, true},
      {"run of two", RawQoi(2, 1, {0xC1}), true},
      {"one pixel too many", RawQoi(2, 1, {0xFE, 1, 2, 3, 0xC1}), false},
      {"one pixel short", RawQoi(2, 1, {0xFE, 1, 2, 3}), false},
      {"end marker ends in 02", RawQoi(2, 1, two_rgb, {0, 0, 0, 0, 0, 0, 0, 2}), false},
      {"chunk reaching into the end marker", RawQoi(2, 1, {0xFE, 1, 2, 3, 0xFF, 4, 5}), false},
      {"bytes after the end marker",
       [&] {
         Bytes b = RawQoi(2, 1, two_rgb);
         b.push_back(0);
         return b;
       }(),
       false},
      {"three channels", three_channels, false},
      {"colour space 2", colorspace_two, false},
      {"header width differs from tile",
       [&] {
         Bytes b = QoiHeader(3, 1);
         Append(b, {0xFE, 1, 2, 3, 0xC1});
         Append(b, QoiEndMarker());
         return b;
       }(),
       false},
      {"wrong magic", wrong_magic, false},
  };
  for (const Case& c : cases) {
    std::vector<PixelTile> tiles;
    const bool ok = DecodeWindowPixels(Span(Tile(s, c.image)), tiles);
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(WindowPixels, QoiChunkArithmeticWraps) {
  // 0xFF rgba, then DIFF -2 on each channel (wraps below 0), LUMA with dg = 31,
  // INDEX of the first colour, RUN of 2.
  TileSpec s;
  s.frame_width = 6, s.frame_height = 1, s.width = 6, s.height = 1;
  // QOI index hash (r*3 + g*5 + b*7 + a*11) % 64: 3 + 0 + 1785 + 77 = 1865, and 1865 & 63 = 9.
  const std::uint8_t first_slot = (1 * 3 + 0 * 5 + 255 * 7 + 7 * 11) & 63;
  // 0x40 is diff with all three fields 0, which the bias of 2 makes -2; 0x80 | 63 is luma with dg
  // = 63 - 32 = 31, and 0x8F gives dr - dg = 8 - 8 = 0 and db - dg = 15 - 8 = 7.
  const Bytes chunks = {0xFF, 1, 0, 255, 7, 0x40, 0x80 | 63, 0x8F, first_slot, 0xC1};
  std::vector<PixelTile> tiles;
  ASSERT_TRUE(DecodeWindowPixels(Span(Tile(s, RawQoi(6, 1, chunks))), tiles));
  // Luma trace: g = 254 + 31 = 285, which wraps to 29; r = 255 + 31 wraps to 30; b = 253 + 31 + 7
  // = 291, which wraps to 35.
  const Bytes expected = {
      1, 0, 255, 7,      // rgba
      255, 254, 253, 7,  // diff -2, -2, -2 wraps
      // luma: dg = 31, r += dg - 8 + 8, b += dg - 8 + 15
      30, 29, 35, 7, 1, 0, 255, 7,  // index back to the first colour
      1, 0, 255, 7, 1, 0, 255, 7,   // run of two
  };
  EXPECT_EQ(tiles[0].pixels, expected);
}

TEST(WindowPixels, JpegTiles) {
  const Bytes picture = SmoothPicture(48, 32);
  const Bytes jpeg444 = EncodeJpeg(picture.data(), 48, 32, TJSAMP_444);
  const Bytes jpeg420 = EncodeJpeg(picture.data(), 48, 32, TJSAMP_420);
  const Bytes gray = EncodeJpeg(picture.data(), 48, 32, TJSAMP_GRAY);
  ASSERT_FALSE(jpeg444.empty());
  ASSERT_FALSE(jpeg420.empty());
  TileSpec s;
  s.magic = "ZVJ1";
  s.frame_width = s.width = 48;
  s.frame_height = s.height = 32;

  std::vector<PixelTile> tiles;
  ASSERT_TRUE(DecodeWindowPixels(Span(Tile(s, jpeg444)), tiles));
  // 48 * 32 * 4 = 6144 RGBA bytes.
  ASSERT_EQ(tiles[0].pixels.size(), 48u * 32 * 4);
  int worst = 0;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const int diff = std::abs(int{tiles[0].pixels[i]} - int{picture[i]});
    worst = std::max(worst, diff);
    // JPEG has no alpha, so every fourth byte must come back as 255.
    if (i % 4 == 3) ASSERT_EQ(tiles[0].pixels[i], 255);
  }
  // JPEG is lossy: no channel may drift more than 12 from the source.
  EXPECT_LE(worst, 12);

  struct Case {
    const char* name;
    Bytes image;
    TileSpec spec;
  };
  TileSpec wider = s;
  wider.frame_width = wider.width = 49;
  TileSpec taller = s;
  taller.frame_height = taller.height = 33;
  // Appends an EOI marker (FF D9) after the cut, so the image fails on truncated content and not
  // just on a missing end marker.
  auto cut_at = [&](std::size_t size) {
    Bytes b(jpeg444.begin(), jpeg444.begin() + size);
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
  };
  std::size_t scan = 0;  // start of the entropy-coded data
  for (std::size_t i = 2; i + 3 < jpeg444.size() && scan == 0; ++i) {
    if (jpeg444[i] == 0xFF && jpeg444[i + 1] == 0xDA) {
      // FF DA starts the scan header; its two-byte big-endian length counts itself but not the
      // marker, so i + 2 + length is the first entropy-coded byte.
      scan = i + 2 + (std::size_t{jpeg444[i + 2]} << 8 | jpeg444[i + 3]);
    }
  }
  ASSERT_GT(scan, 0u);
  // Makes sure the cut at scan + 40 lands inside the entropy data.
  ASSERT_LT(scan + 64, jpeg444.size());
  Bytes no_eoi = jpeg444;
  // The last byte of FF D9 becomes 00, removing the end marker.
  no_eoi.back() = 0x00;
  Bytes no_soi = jpeg444;
  // The second byte of the FF D8 start marker is replaced.
  no_soi[1] = 0xD7;
  Bytes twelve_bit = jpeg444;  // precision byte of the frame header
  for (std::size_t i = 2; i + 4 < twelve_bit.size(); ++i) {
    if (twelve_bit[i] == 0xFF && twelve_bit[i + 1] == 0xC0) {
      // After the FF C0 marker come two length bytes and then the sample precision, at i + 4.
      twelve_bit[i + 4] = 12;
      break;
    }
  }
  Bytes lossless = jpeg444;
  for (std::size_t i = 2; i + 1 < lossless.size(); ++i) {
    if (lossless[i] == 0xFF && lossless[i + 1] == 0xC0) {
      // Relabels the baseline frame header FF C0 as FF C3, the lossless process.
      lossless[i + 1] = 0xC3;
      break;
    }
  }
  const Case refused[] = {
      {"4:2:0 subsampling", jpeg420, s},
      {"grayscale", gray, s},
      {"one pixel narrower than the tile", jpeg444, wider},
      {"one pixel shorter than the tile", jpeg444, taller},
      {"cut inside the tables", cut_at(scan / 2), s},
      {"cut inside the entropy data", cut_at(scan + 40), s},
      {"no end marker", no_eoi, s},
      {"no start marker", no_soi, s},
      {"12-bit samples", twelve_bit, s},
      {"lossless process", lossless, s},
      {"QOI bytes in a JPEG tile", EncodeQoi(picture.data(), 48, 32), s},
  };
  for (const Case& c : refused) {
    std::vector<PixelTile> out;
    EXPECT_FALSE(DecodeWindowPixels(Span(Tile(c.spec, c.image)), out)) << c.name;
    // A refused image must not spoil the thread's decompressor for the next one.
    EXPECT_TRUE(Decodes(Tile(s, jpeg444))) << "after " << c.name;
  }
}

TEST(WindowPixels, JpegDecodesOnSeveralThreadsAtOnce) {
  const Bytes picture = SmoothPicture(32, 32);
  TileSpec s;
  s.magic = "ZVJ1";
  s.frame_width = s.width = s.frame_height = s.height = 32;
  const Bytes frame = Tile(s, EncodeJpeg(picture.data(), 32, 32, TJSAMP_444));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads each decode 20 times, so 80 means no decode failed under contention.
      for (int i = 0; i < 20; ++i) good += Decodes(frame) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

// Update tiles of frame 9 on top of frame 5, 32 x 32, in the given order.
std::vector<Bytes> UpdateTiles(int n) {
  std::vector<Bytes> tiles;
  for (int i = 0; i < n; ++i) {
    TileSpec s;
    s.frame_width = s.frame_height = 32;
    s.frame_number = 9, s.reference_frame = 5;
    s.x = 8u * i, s.y = 0, s.width = 8, s.height = 16;
    tiles.push_back(QoiTile(s, i + 1));
  }
  return tiles;
}

TEST(WindowPixels, BatchesKeepOrderAndCheckEveryTile) {
  std::vector<PixelTile> tiles;
  ASSERT_TRUE(DecodeWindowPixels(Span(Batch(UpdateTiles(4))), tiles));
  ASSERT_EQ(tiles.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tiles[i].x, 8u * i);
    EXPECT_EQ(tiles[i].pixels, TestPicture(8, 16, i + 1));
  }

  // Builds a two-tile batch from the first update tile and a second tile that breaks one rule.
  auto with_second = [](const TileSpec& s) {
    std::vector<Bytes> t = UpdateTiles(1);
    t.push_back(QoiTile(s));
    return Batch(t);
  };
  TileSpec other_frame;
  other_frame.frame_width = other_frame.frame_height = 32;
  other_frame.frame_number = 10, other_frame.reference_frame = 5, other_frame.width = 8;
  other_frame.height = 8;
  TileSpec other_reference = other_frame;
  other_reference.frame_number = 9, other_reference.reference_frame = 4;
  TileSpec other_size = other_frame;
  other_size.frame_number = 9, other_size.frame_width = 40;
  TileSpec complete;  // reference 0
  complete.frame_width = complete.frame_height = complete.width = complete.height = 32;
  complete.frame_number = 9;
  // 32 * 32 = 1024 pixels plus the first tile's 8 * 16 = 128 exceeds the frame's 1024.
  TileSpec full_update = complete;  // together with the first tile: more than the frame
  full_update.reference_frame = 5;

  Bytes trailing = Batch(UpdateTiles(2));
  trailing.push_back(0);
  Bytes short_entry = Batch(UpdateTiles(2));
  // Drops the last byte, so the final entry is shorter than its stated size.
  short_entry.pop_back();
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case refused[] = {
      {"batch of one tile", Batch(UpdateTiles(1))},
      {"count says 3, two entries", Batch(UpdateTiles(2), 3)},
      {"count above 256", Batch(UpdateTiles(2), 257)},
      {"second tile of another frame number", with_second(other_frame)},
      {"second tile with another reference", with_second(other_reference)},
      {"second tile with another frame size", with_second(other_size)},
      {"tile with reference 0", with_second(complete)},
      {"tiles cover more than the frame", with_second(full_update)},
      {"one byte after the last tile", trailing},
      {"last entry cut short", short_entry},
      {"batch inside a batch", Batch({Batch(UpdateTiles(2)), UpdateTiles(1)[0]})},
  };
  for (const Case& c : refused) EXPECT_FALSE(Decodes(c.frame)) << c.name;
}

TEST(WindowPixels, ZlibContainers) {
  const Bytes tile = QoiTile({});
  const Bytes batch = Batch(UpdateTiles(3));
  const Bytes stream = Deflate(tile);

  std::vector<PixelTile> tiles;
  ASSERT_TRUE(DecodeWindowPixels(Span(Container(tile)), tiles));
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].pixels, TestPicture(64, 64));
  ASSERT_TRUE(DecodeWindowPixels(Span(Container(batch)), tiles));
  EXPECT_EQ(tiles.size(), 3u);

  Bytes extra_byte = Container(tile);
  extra_byte.push_back(0);
  Bytes cut = Container(tile);
  cut.pop_back();
  Bytes corrupt = Container(tile);
  // Flips every bit of one byte of the container, corrupting the zlib data it carries.
  corrupt[10] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case refused[] = {
      {"inflates to one byte fewer than declared",
       Container(static_cast<std::uint32_t>(tile.size() + 1), stream)},
      {"inflates to one byte more than declared",
       Container(static_cast<std::uint32_t>(tile.size() - 1), stream)},
      {"bomb: 4 MiB of zeros declared as a 100-byte frame",
       Container(100, Deflate(Bytes(4 << 20, 0)))},
      {"a byte after the zlib stream", extra_byte},
      {"zlib stream cut short", cut},
      {"corrupt zlib stream", corrupt},
      {"container inside a container", Container(Container(tile))},
      {"declared size below the smallest tile", Container(65, Deflate(Bytes(65, 0)))},
      {"declared size above the frame limit", Container(83886209, stream)},
      {"declared size no stream could reach", Container(83886208, stream)},
      {"inflates to an unknown magic", Container(Bytes(100, 'x'))},
      {"no stream at all", Container(100, {})},
  };
  for (const Case& c : refused) EXPECT_FALSE(Decodes(c.frame)) << c.name;
}

TEST(WindowPixels, FrameSizeAndMagic) {
  const Bytes tile = QoiTile({});
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case refused[] = {
      {"empty", {}},
      {"7 bytes", {'Z', 'V', 'Q', '1', 0, 0, 0}},
      {"tile magic, 65 bytes", Bytes(tile.begin(), tile.begin() + 65)},
      {"unknown magic",
       [&] {
         Bytes b = tile;
         // Changes the last character of the tile magic, so it no longer matches a known
         // container.
         b[3] = '2';
         return b;
       }()},
  };
  for (const Case& c : refused) EXPECT_FALSE(Decodes(c.frame)) << c.name;
}

TEST(WindowPixels, FailureLeavesOutputUntouched) {
  std::vector<PixelTile> tiles;
  ASSERT_TRUE(DecodeWindowPixels(Span(Batch(UpdateTiles(2))), tiles));
  Bytes bad = Batch(UpdateTiles(3));
  // Flips the end marker's final byte from 1 to 0, so the third tile fails after the first two
  // have decoded.
  bad.back() ^= 1;  // corrupts the last tile's end marker: fails after two tiles decoded
  EXPECT_FALSE(DecodeWindowPixels(Span(bad), tiles));
  // The two tiles from the earlier successful call remain; the failed call neither appended to
  // them nor cleared them.
  EXPECT_EQ(tiles.size(), 2u);

  PixelTile single;
  single.frame_number = 77;
  // A batch is not a single tile, so it is refused, and the field set beforehand stays at 77.
  EXPECT_FALSE(DecodePixelTile(Span(bad), single));
  EXPECT_EQ(single.frame_number, 77u);
}

}  // namespace
