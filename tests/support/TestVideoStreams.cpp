/*
 * Encodes synthetic video into access units for tests. EncodeTestStream sets up libx264, libx265
 * or libaom-av1 from TestStreamOptions. It draws each frame in 8-bit 4:2:0 with DrawPattern or
 * DrawScrolling, converts it with libswscale when the coded sampling differs, and collects every
 * packet with its key flag, frame number and timestamp. Drawing goes through MatrixCoefficients
 * and ToYuv, so the samples match the matrix and range written into the stream. When a crop is
 * asked for, CropUnits then rewrites the parameter sets with a bitstream filter. Any failure
 * returns an empty vector and writes a message to *error.
 */
#include "support/TestVideoStreams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace zorvanesse::testing {

namespace {

struct Coefficients {
  double kr;
  double kb;
};

// Returns the Kr and Kb luma weights; Bt709, or any value the switch does not list, falls through
// to the default after it.
Coefficients MatrixCoefficients(TestMatrix matrix) {
  switch (matrix) {
    case TestMatrix::Bt601:
      return {0.299, 0.114};
    case TestMatrix::Bt2020:
      return {0.2627, 0.0593};
    case TestMatrix::Bt709:
      break;
  }
  return {0.2126, 0.0722};
}

struct Yuv {
  uint8_t y;
  uint8_t u;
  uint8_t v;
};

// Worked example: grey 128,128,128 has r = g = b = 0.502, so y = 0.502 and cb = cr = 0. Limited
// range gives Y = 16 + 0.502 × 219 ≈ 126 and U = V = 128; full range gives Y = 128.
Yuv ToYuv(Rgb rgb, TestMatrix matrix, bool fullRange) {
  const auto [kr, kb] = MatrixCoefficients(matrix);
  const double r = rgb.r / 255.0;
  const double g = rgb.g / 255.0;
  const double b = rgb.b / 255.0;
  // The three weights sum to 1, so equal r, g and b give y equal to them and zero chroma.
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  // Cb and Cr span −0.5 to 0.5, scaled by 224 around 128 in limited range and by 255 in full
  // range.
  const double cb = (b - y) / (2 * (1 - kb));
  const double cr = (r - y) / (2 * (1 - kr));
  auto clamp = [](double value) {
    // The clamp catches rounding past the ends: full-range chroma at +0.5 gives 128 + 127.5 =
    // 255.5, which rounds to 256 and is clamped to 255.
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  if (fullRange) return {clamp(y * 255), clamp(128 + cb * 255), clamp(128 + cr * 255)};
  return {clamp(16 + y * 219), clamp(128 + cb * 224), clamp(128 + cr * 224)};
}

void DrawPattern(AVFrame* frame, int index, TestMatrix matrix, bool fullRange) {
  const int width = frame->width;
  const int height = frame->height;
  const Yuv grey = ToYuv({128, 128, 128}, matrix, fullRange);
  const Yuv square = ToYuv({250, 250, 250}, matrix, fullRange);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Yuv value = grey;
      // The upper half shows four vertical bars: at width 640, x = 480 gives 480 × 4 / 640 = bar
      // 3.
      if (y < height / 2) value = ToYuv(kTestBars[std::min(3, x * 4 / width)], matrix, fullRange);
      // A 16x16 square that moves along the lower half, so every frame differs.
      const int squareX = (index * 8) % std::max(16, width - 16);
      // Example: index 10 at width 640 gives squareX = 80 % 624 = 80; the modulus brings the
      // square back to the left edge once it nears the right.
      if (y >= height * 3 / 4 && y < height * 3 / 4 + 16 && x >= squareX && x < squareX + 16) {
        value = square;
      }
      frame->data[0][y * frame->linesize[0] + x] = value.y;
      // One chroma sample per 2×2 block, taken from its top-left pixel.
      if ((x % 2) == 0 && (y % 2) == 0) {
        frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = value.u;
        frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = value.v;
      }
    }
  }
}

// Rows the scrolling page moves up per frame, and the page's height in rows (it wraps).
constexpr int kScrollRowsPerFrame = 4;
// A glyph box is 10 by 14 pixels: 5 dot columns and 7 dot rows, each dot 2 pixels; lines start 22
// rows apart.
constexpr int kGlyphWidth = 10;
constexpr int kGlyphHeight = 14;
constexpr int kLineHeight = 22;

// The scrolling page's luma: white paper (or near-white in limited range) with lines of
// glyph-like marks, each glyph a pseudo-random 5x7 grid of 2x2 dots, short gaps between
// words and a ragged right margin. Made once per stream; frames copy rows out of it.
std::vector<uint8_t> MakePage(int width, int rows, bool fullRange) {
  // Paper is the brightest luma of the range (235 is limited range's white), and ink is a dark
  // level inside it.
  const uint8_t paper = fullRange ? 255 : 235;
  const uint8_t ink = fullRange ? 20 : 36;
  std::vector<uint8_t> page(static_cast<size_t>(width) * rows, paper);
  // A fixed-seed xorshift generator (shifts 13, 17, 5), so the same page and the same stream come
  // out on every run.
  uint32_t seed = 0x2545F491u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  const int margin = width / 16;
  // The first line starts half a line down, and only lines whose full glyph box fits inside rows
  // are drawn.
  for (int top = kLineHeight / 2; top + kGlyphHeight <= rows; top += kLineHeight) {
    // Ragged right edge: at width 640 the margin is 40 and the line ends between 440 and 600.
    const int lineEnd = width - margin - static_cast<int>(next() % (width / 4 + 1));
    for (int left = margin; left + kGlyphWidth <= lineEnd; left += kGlyphWidth + 2) {
      // About one glyph slot in six is left blank.
      if (next() % 6 == 0) continue;  // a space between words
      const uint32_t dots = next();
      // The 32 bits of one random value fill six rows of 5 dots plus two dots of the seventh row.
      for (int dot = 0; dot < 32; ++dot) {
        if (((dots >> dot) & 1) == 0) continue;
        const int x = left + (dot % 5) * 2;
        const int y = top + (dot / 5) * 2;
        // The row bound keeps a dot's second row inside the glyph box.
        for (int row = y; row < y + 2 && row < top + kGlyphHeight; ++row) {
          std::memset(&page[static_cast<size_t>(row) * width + x], ink, 2);
        }
      }
    }
  }
  return page;
}

void DrawScrolling(AVFrame* frame, int index, const std::vector<uint8_t>& page,
                   TestMatrix matrix, bool fullRange) {
  const int width = frame->width;
  const int height = frame->height;
  // EncodeTestStream builds the page three picture heights tall.
  const int pageRows = static_cast<int>(page.size() / static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    // Example: at frame 10 the page has moved 40 rows, so picture row 0 shows page row 40; rows
    // wrap modulo pageRows.
    const int source = (y + index * kScrollRowsPerFrame) % pageRows;
    std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                &page[static_cast<size_t>(source) * width], static_cast<size_t>(width));
  }
  // Chroma is set to neutral 128 in both ranges, so the page itself is grey.
  for (int y = 0; y < height / 2; ++y) {
    std::memset(frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1], 128,
                static_cast<size_t>(width / 2));
    std::memset(frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2], 128,
                static_cast<size_t>(width / 2));
  }
  // A window a quarter of the picture in each direction, moving diagonally and bouncing.
  const int windowWidth = std::max(2, width / 4) & ~1;
  const int windowHeight = std::max(2, height / 4) & ~1;
  // The position runs forward over 2 × span and reflects back. Example: span 480, step 6, index
  // 100 gives 600 % 960 = 600, then 960 − 600 = 360. Clearing the low bit keeps the window on even
  // pixels, aligned with the 4:2:0 chroma.
  auto bounce = [index](int span, int step) {
    if (span <= 0) return 0;
    const int position = (index * step) % (2 * span);
    return (position < span ? position : 2 * span - position) & ~1;
  };
  const int left = bounce(width - windowWidth, 6);
  const int top = bounce(height - windowHeight, 4);
  const Yuv body = ToYuv(kTestBars[2], matrix, fullRange);
  const Yuv title = ToYuv(kTestBars[0], matrix, fullRange);
  for (int y = top; y < top + windowHeight; ++y) {
    // The top eighth of the window takes bar 0's colour as a title strip; the rest takes bar 2's.
    const Yuv value = y < top + windowHeight / 8 ? title : body;
    std::memset(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0] + left, value.y,
                static_cast<size_t>(windowWidth));
    // Chroma is written only on even luma rows, once per 2×2 block.
    if ((y % 2) == 0) {
      const ptrdiff_t row = static_cast<ptrdiff_t>(y / 2);
      std::memset(frame->data[1] + row * frame->linesize[1] + left / 2, value.u,
                  static_cast<size_t>(windowWidth / 2));
      std::memset(frame->data[2] + row * frame->linesize[2] + left / 2, value.v,
                  static_cast<size_t>(windowWidth / 2));
    }
  }
}

// Deleters that let unique_ptr release FFmpeg objects through their free functions, which take a
// pointer to the pointer.
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerDeleter {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FilterDeleter {
  void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};

// Rewrites the parameter sets of the encoder's units so that they crop the coded picture.
bool CropUnits(const AVCodecContext& encoder, const TestStreamOptions& options,
               std::vector<TestAccessUnit>& units) {
  // Chooses the H.265 or H.264 metadata filter; AV1 is turned away on the next line.
  const AVBitStreamFilter* metadata =
      av_bsf_get_by_name(options.codec == TestCodec::H265 ? "hevc_metadata" : "h264_metadata");
  AVBSFContext* context = nullptr;
  if (!metadata || options.codec == TestCodec::AV1 || av_bsf_alloc(metadata, &context) < 0) {
    return false;
  }
  std::unique_ptr<AVBSFContext, FilterDeleter> filter(context);
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  // par_in is copied from the opened encoder so the filter knows the stream's parameters; the crop
  // amounts are in pixels.
  if (!packet || avcodec_parameters_from_context(filter->par_in, &encoder) < 0 ||
      av_opt_set_int(filter->priv_data, "crop_right", options.cropRight, 0) < 0 ||
      av_opt_set_int(filter->priv_data, "crop_bottom", options.cropBottom, 0) < 0 ||
      av_bsf_init(filter.get()) < 0) {
    return false;
  }
  for (TestAccessUnit& unit : units) {
    // Each unit is sent and its output received at once, so units stay one to one and in order.
    if (av_new_packet(packet.get(), static_cast<int>(unit.bytes.size())) < 0) return false;
    std::memcpy(packet->data, unit.bytes.data(), unit.bytes.size());
    if (av_bsf_send_packet(filter.get(), packet.get()) < 0 ||
        av_bsf_receive_packet(filter.get(), packet.get()) < 0) {
      return false;
    }
    // Rewriting the parameter sets can change the unit's length, so the vector is resized to the
    // filter's output.
    unit.bytes.resize(static_cast<size_t>(packet->size));
    std::memcpy(unit.bytes.data(), packet->data, unit.bytes.size());
    av_packet_unref(packet.get());
  }
  return true;
}

}  // namespace

std::vector<TestAccessUnit> EncodeTestStream(const TestStreamOptions& options,
                                             std::string* error) {
  // Failure is signalled by an empty result, with the message written to *error when error is
  // non-null.
  auto fail = [error](const std::string& text) {
    if (error) *error = text;
    return std::vector<TestAccessUnit>{};
  };
  // Any codec other than H265 and AV1 uses libx264.
  const char* encoderName = options.codec == TestCodec::H265 ? "libx265"
                            : options.codec == TestCodec::AV1 ? "libaom-av1"
                                                              : "libx264";
  const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName);
  if (!encoder) return fail(std::string("FFmpeg encoder missing: ") + encoderName);
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(encoder));
  if (!context) return fail("avcodec_alloc_context3 failed");
  context->width = options.width;
  context->height = options.height;
  const AVPixelFormat coded = options.sampling == TestSampling::Yuv444      ? AV_PIX_FMT_YUV444P
                             : options.sampling == TestSampling::Yuv420Ten ? AV_PIX_FMT_YUV420P10LE
                                                                           : AV_PIX_FMT_YUV420P;
  context->pix_fmt = coded;
  context->time_base = AVRational{1, options.fps};
  context->framerate = AVRational{options.fps, 1};
  // With gop 0 or less, the GOP is longer than the stream, so only the first frame is a keyframe.
  context->gop_size = options.gop > 0 ? options.gop : options.frames + 1;
  // With no B-frames, packets leave in presentation order, which keeps the pts-derived frame
  // numbers in sequence.
  context->max_b_frames = 0;
  // Example: 1280×720 at 30 fps gives 6,912,000 bit/s.
  context->bit_rate = static_cast<int64_t>(options.width) * options.height * options.fps / 4;
  context->color_range = options.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  switch (options.matrix) {
    case TestMatrix::Bt709:
      context->colorspace = AVCOL_SPC_BT709;
      context->color_primaries = AVCOL_PRI_BT709;
      context->color_trc = AVCOL_TRC_BT709;
      break;
    case TestMatrix::Bt601:
      context->colorspace = AVCOL_SPC_SMPTE170M;
      context->color_primaries = AVCOL_PRI_SMPTE170M;
      context->color_trc = AVCOL_TRC_SMPTE170M;
      break;
    case TestMatrix::Bt2020:
      context->colorspace = AVCOL_SPC_BT2020_NCL;
      context->color_primaries = AVCOL_PRI_BT2020;
      // Bt2020 keeps the BT.709 transfer unless pqTransfer overrides it below.
      context->color_trc = AVCOL_TRC_BT709;
      break;
  }
  if (options.pqTransfer) context->color_trc = AVCOL_TRC_SMPTE2084;
  // One encoder thread unless H.264 asks for sliced threads, which raises it to 4.
  context->thread_count = 1;
  if (options.codec == TestCodec::H264) {
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    // log=-1 silences x264's own logging; ref=N is appended when references is set.
    std::string params = "log=-1";
    if (options.slicedThreads) {
      context->thread_count = 4;
      params += ":sliced-threads=1";
    }
    if (options.references > 0) params += ":ref=" + std::to_string(options.references);
    av_opt_set(context->priv_data, "x264-params", params.c_str(), 0);
  } else if (options.codec == TestCodec::H265) {
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "x265-params", "log-level=error:pools=none:frame-threads=1",
               0);
  } else {
    // AV1 uses realtime usage, the fastest speed setting and no lag-in-frames lookahead.
    av_opt_set(context->priv_data, "usage", "realtime", 0);
    av_opt_set_int(context->priv_data, "cpu-used", 10, 0);
    av_opt_set_int(context->priv_data, "lag-in-frames", 0, 0);
  }
  if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
    return fail(std::string("cannot open encoder ") + encoderName);
  }
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!frame || !packet) return fail("allocation failed");
  frame->width = options.width;
  frame->height = options.height;
  // The drawing frame is always 8-bit 4:2:0, whatever the coded format.
  frame->format = AV_PIX_FMT_YUV420P;
  frame->color_range = context->color_range;
  frame->colorspace = context->colorspace;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return fail("av_frame_get_buffer failed");
  // Pictures in another sampling are the drawn ones through libswscale (same matrix and
  // range on both sides, so the samples keep their meaning).
  std::unique_ptr<AVFrame, FrameDeleter> resampled;
  std::unique_ptr<SwsContext, ScalerDeleter> scaler;
  // A converted frame and a scaler exist only for 4:4:4 or 10-bit coding.
  if (coded != AV_PIX_FMT_YUV420P) {
    resampled.reset(av_frame_alloc());
    if (!resampled) return fail("allocation failed");
    resampled->width = options.width;
    resampled->height = options.height;
    resampled->format = coded;
    resampled->color_range = context->color_range;
    resampled->colorspace = context->colorspace;
    if (av_frame_get_buffer(resampled.get(), 0) < 0) return fail("av_frame_get_buffer failed");
    scaler.reset(sws_getContext(options.width, options.height, AV_PIX_FMT_YUV420P, options.width,
                                options.height, coded, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) return fail("no scaler to the coded sampling");
  }

  // The page is built once for scrolling streams and is empty otherwise.
  const std::vector<uint8_t> page =
      options.pattern == TestPattern::Scrolling
          ? MakePage(options.width, options.height * 3, options.fullRange)
          : std::vector<uint8_t>{};
  std::vector<TestAccessUnit> units;
  // Integer division: 30 fps gives 33333 µs per frame.
  const uint64_t frameUs = 1'000'000 / static_cast<uint64_t>(options.fps);
  auto drain = [&]() -> bool {
    for (;;) {
      const int result = avcodec_receive_packet(context.get(), packet.get());
      // EAGAIN (more input needed) and EOF (flushed) both end the drain normally.
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
      if (result < 0) return false;
      TestAccessUnit unit;
      unit.bytes.resize(static_cast<size_t>(packet->size));
      std::memcpy(unit.bytes.data(), packet->data, unit.bytes.size());
      unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // Frame numbers start at 1: pts 0 becomes frame 1, with ptsUs 33333 at 30 fps.
      unit.frame = static_cast<uint64_t>(packet->pts) + 1;
      unit.ptsUs = unit.frame * frameUs;
      units.push_back(std::move(unit));
      av_packet_unref(packet.get());
    }
  };
  for (int index = 0; index < options.frames; ++index) {
    // The encoder may still hold a reference to the buffer, so it is made writable before it is
    // drawn over.
    if (av_frame_make_writable(frame.get()) < 0) return fail("frame not writable");
    if (options.pattern == TestPattern::Scrolling) {
      DrawScrolling(frame.get(), index, page, options.matrix, options.fullRange);
    } else {
      DrawPattern(frame.get(), index, options.matrix, options.fullRange);
    }
    frame->pts = index;
    // AV_PICTURE_TYPE_NONE leaves the choice of frame type to the encoder.
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    AVFrame* sent = frame.get();
    if (resampled) {
      if (av_frame_make_writable(resampled.get()) < 0) return fail("frame not writable");
      sws_scale(scaler.get(), frame->data, frame->linesize, 0, options.height, resampled->data,
                resampled->linesize);
      resampled->pts = index;
      resampled->pict_type = AV_PICTURE_TYPE_NONE;
      sent = resampled.get();
    }
    if (avcodec_send_frame(context.get(), sent) < 0 || !drain()) {
      return fail("encoding failed");
    }
  }
  // Sending a null frame flushes the packets the encoder still holds.
  if (avcodec_send_frame(context.get(), nullptr) < 0 || !drain()) return fail("flush failed");
  // Exactly one unit per frame is required; any other count fails.
  if (units.size() != static_cast<size_t>(options.frames)) {
    return fail("encoder returned " + std::to_string(units.size()) + " units for " +
                std::to_string(options.frames) + " frames");
  }
  // Cropping runs after encoding, and only when a crop is asked for.
  if ((options.cropRight > 0 || options.cropBottom > 0) && !CropUnits(*context, options, units)) {
    return fail("cannot crop the coded picture");
  }
  return units;
}

}  // namespace zorvanesse::testing
