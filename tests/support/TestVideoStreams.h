#pragma once
// Encoded video made at test time with FFmpeg's encoders (libx264, libx265, libaom-av1),
// coded with a chosen matrix and range. Frames are numbered from 1; pts are microseconds at
// the chosen rate. Two pictures:
// - bars: four colour bars over a grey background with a per-frame moving square, so tests
//   can check decoded sizes, order and colours; all but one macroblock row repeat the
//   previous frame, which makes decoding nearly free;
// - scrolling: a page of dark glyph-like marks on white that scrolls up a few rows a frame
//   under a coloured window moving across it, as a document being read: every macroblock
//   changes every frame, the costly case for a decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvanesse::testing {

enum class TestCodec { H264 = 1, H265 = 2, AV1 = 3 };
enum class TestMatrix { Bt709, Bt601, Bt2020 };
enum class TestPattern { Bars, Scrolling };
// How the pictures are sampled when coded: drawn in 8-bit 4:2:0, then upsampled or widened
// by libswscale for the others.
enum class TestSampling { Yuv420, Yuv444, Yuv420Ten };

struct TestStreamOptions {
  TestCodec codec = TestCodec::H264;
  int width = 320;
  int height = 240;
  int frames = 30;
  int fps = 30;
  int gop = 0;  // frames between key frames; 0: only the first
  bool fullRange = false;
  TestMatrix matrix = TestMatrix::Bt709;
  bool pqTransfer = false;  // HDR10's PQ transfer instead of the matrix's SDR one
  bool slicedThreads = false;  // x264: one slice per thread, as low-latency hosts send
  TestPattern pattern = TestPattern::Bars;
  TestSampling sampling = TestSampling::Yuv420;
  // Pixels the parameter sets crop off the coded picture's right and bottom (H.264 and
  // H.265, rewritten by FFmpeg's metadata bitstream filters): the picture is coded at
  // width x height and shows (width - cropRight) x (height - cropBottom).
  int cropRight = 0;
  int cropBottom = 0;
  int references = 0;  // H.264: the reference frames the stream keeps; 0: the preset's
};

struct TestAccessUnit {
  std::vector<std::byte> bytes;
  bool key = false;
  uint64_t frame = 0;  // 1, 2, ...
  uint64_t ptsUs = 0;
};

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// Colours of the four bars, left to right, each a quarter of the width.
inline constexpr std::array<Rgb, 4> kTestBars = {
    Rgb{200, 40, 40}, Rgb{40, 200, 40}, Rgb{40, 40, 200}, Rgb{190, 190, 60}};

// Encodes the pattern; on failure returns no units and sets `error`.
std::vector<TestAccessUnit> EncodeTestStream(const TestStreamOptions& options,
                                             std::string* error);

}  // namespace zorvanesse::testing
