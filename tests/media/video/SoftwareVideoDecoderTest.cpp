// The software decoder on streams made by FFmpeg's encoders: every codec, frames in order
// and of the right size, colours by matrix and range, refusals, hostile units, and the
// HDR10 conversion.
#include "media/video/SoftwareVideoDecoder.h"

#include <gtest/gtest.h>

#include <QFloat16>
#include <QImage>
#include <QThreadPool>
#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <set>

#include "support/DecodedPicture.h"
#include "support/TestVideoStreams.h"

namespace zorvanesse::media {
namespace {

using testing::DecodedPicture;
using testing::EncodeTestStream;
using testing::kTestBars;
using testing::TestAccessUnit;
using testing::TestCodec;
using testing::TestMatrix;
using testing::TestSampling;
using testing::TestStreamOptions;

struct Collector {
  std::vector<std::shared_ptr<VideoFrame>> frames;
  VideoFrameCallback Callback() {
    return [this](std::shared_ptr<VideoFrame> frame) { frames.push_back(std::move(frame)); };
  }
};

AccessUnitBytes Borrow(const TestAccessUnit& unit) {
  return AccessUnitBytes{unit.bytes.data(), unit.bytes.size(), nullptr};
}

std::vector<TestAccessUnit> MustEncode(const TestStreamOptions& options) {
  std::string error;
  auto units = EncodeTestStream(options, &error);
  EXPECT_FALSE(units.empty()) << "test stream could not be made: " << error;
  return units;
}

struct CodecCase {
  const char* name;
  TestCodec codec;
  VideoCodec configured;
};

class SoftwareDecoderCodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(SoftwareDecoderCodecTest, DecodesEveryUnitInOrder) {
  TestStreamOptions options;
  options.codec = GetParam().codec;
  options.frames = 12;
  options.gop = 6;
  const auto units = MustEncode(options);
  ASSERT_EQ(units.size(), 12u);
  Collector collector;
  SoftwareVideoDecoder decoder(7, collector.Callback());
  ASSERT_TRUE(decoder.Configure(GetParam().configured, QSize(320, 240), 8, 30));
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(decoder.Decode(Borrow(units[i]), units[i].ptsUs, units[i].key)) << i;
    // Low delay: the picture of a unit is decoded within Decode and delivered once converted.
    decoder.WaitForDelivery();
    ASSERT_EQ(collector.frames.size(), i + 1) << "unit " << i;
    const VideoFrame& frame = *collector.frames.back();
    // 8-bit 4:2:0 SDR: the decoder's planes, held, not copied.
    EXPECT_EQ(frame.kind, VideoFrameKind::Planes);
    EXPECT_EQ(frame.pts, units[i].ptsUs);
    EXPECT_EQ(frame.streamId, 7u);
    EXPECT_EQ(frame.textureSize, QSize(320, 240));
    EXPECT_EQ(frame.contentSize, QSize(320, 240));
    EXPECT_FALSE(frame.image);
    ASSERT_TRUE(frame.planes);
    EXPECT_EQ(frame.planes->width, 320);
    EXPECT_EQ(frame.planes->height, 240);
    EXPECT_TRUE(frame.planes->subsampled);
    EXPECT_EQ(frame.planes->bitDepth, 8);
    EXPECT_TRUE(frame.planes->owner);
    EXPECT_FALSE(frame.hdr);
    EXPECT_NE(frame.deliveredAtUs, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SoftwareDecoderCodecTest,
                         ::testing::Values(CodecCase{"H264", TestCodec::H264, VideoCodec::H264},
                                           CodecCase{"H265", TestCodec::H265, VideoCodec::H265},
                                           CodecCase{"AV1", TestCodec::AV1, VideoCodec::AV1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ColourCase {
  const char* name;
  TestCodec codec;
  TestMatrix matrix;
  bool fullRange;
  YuvMatrix described;
  testing::TestSampling sampling = testing::TestSampling::Yuv420;
};

class SoftwareDecoderColourTest : public ::testing::TestWithParam<ColourCase> {};

// Each bar must come out as the colour it was coded from: a decoder that ignored the
// stream's matrix (BT.601 for BT.709) or range (limited for full) misses by far more than
// the tolerance, which only absorbs coding loss and rounding.
TEST_P(SoftwareDecoderColourTest, BarsKeepTheirColours) {
  constexpr int kTolerance = 8;
  TestStreamOptions options;
  options.codec = GetParam().codec;
  options.frames = 3;
  options.matrix = GetParam().matrix;
  options.fullRange = GetParam().fullRange;
  options.sampling = GetParam().sampling;
  const bool ten = options.sampling == testing::TestSampling::Yuv420Ten;
  const auto units = MustEncode(options);
  ASSERT_FALSE(units.empty());
  Collector collector;
  SoftwareVideoDecoder decoder(1, collector.Callback());
  ASSERT_TRUE(decoder.Configure(static_cast<VideoCodec>(options.codec), QSize(320, 240),
                                ten ? 10 : 8, 30));
  for (const auto& unit : units) ASSERT_TRUE(decoder.Decode(Borrow(unit), unit.ptsUs, unit.key));
  decoder.WaitForDelivery();
  ASSERT_FALSE(collector.frames.empty());
  // The planes carry the stream's matrix and range, which presentation converts with.
  const VideoFrame& frame = *collector.frames.back();
  ASSERT_TRUE(frame.planes);
  EXPECT_EQ(frame.planes->matrix, GetParam().described);
  EXPECT_EQ(frame.planes->fullRange, GetParam().fullRange);
  EXPECT_EQ(frame.planes->bitDepth, ten ? 10 : 8);
  EXPECT_EQ(frame.planes->subsampled, options.sampling != testing::TestSampling::Yuv444);
  const QImage image = DecodedPicture(frame);
  ASSERT_FALSE(image.isNull());
  for (int bar = 0; bar < 4; ++bar) {
    const QColor pixel = image.pixelColor(bar * 80 + 40, 60);
    const auto expected = kTestBars[static_cast<size_t>(bar)];
    EXPECT_NEAR(pixel.red(), expected.r, kTolerance) << "bar " << bar;
    EXPECT_NEAR(pixel.green(), expected.g, kTolerance) << "bar " << bar;
    EXPECT_NEAR(pixel.blue(), expected.b, kTolerance) << "bar " << bar;
    EXPECT_EQ(pixel.alpha(), 255);
  }
  // Grey stays grey in every matrix and range.
  const QColor grey = image.pixelColor(20, 140);
  EXPECT_NEAR(grey.red(), 128, kTolerance);
  EXPECT_NEAR(grey.green(), 128, kTolerance);
  EXPECT_NEAR(grey.blue(), 128, kTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, SoftwareDecoderColourTest,
    ::testing::Values(
        ColourCase{"H264Bt709Limited", TestCodec::H264, TestMatrix::Bt709, false, YuvMatrix::Bt709},
        ColourCase{"H264Bt709Full", TestCodec::H264, TestMatrix::Bt709, true, YuvMatrix::Bt709},
        ColourCase{"H264Bt601Limited", TestCodec::H264, TestMatrix::Bt601, false, YuvMatrix::Bt601},
        ColourCase{"H265Bt2020Limited", TestCodec::H265, TestMatrix::Bt2020, false,
                   YuvMatrix::Bt2020},
        ColourCase{"AV1Bt709Full", TestCodec::AV1, TestMatrix::Bt709, true, YuvMatrix::Bt709},
        ColourCase{"H264Bt709Limited444", TestCodec::H264, TestMatrix::Bt709, false,
                   YuvMatrix::Bt709, testing::TestSampling::Yuv444},
        ColourCase{"H265Bt709Limited10Bit", TestCodec::H265, TestMatrix::Bt709, false,
                   YuvMatrix::Bt709, testing::TestSampling::Yuv420Ten}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SoftwareDecoderTest, ConfigureRefusesBadShapes) {
  struct Row {
    QSize size;
    int bitDepth;
    int frameRate;
    bool ok;
  } rows[] = {
      {QSize(320, 240), 8, 30, true},    {QSize(320, 240), 10, 1, true},
      {QSize(320, 240), 8, 0, false},    {QSize(320, 240), 12, 30, false},
      {QSize(16385, 240), 8, 30, false}, {QSize(320, 16385), 8, 30, false},
      {QSize(-1, 240), 8, 30, false},
  };
  for (const Row& row : rows) {
    SoftwareVideoDecoder decoder(1, nullptr);
    EXPECT_EQ(decoder.Configure(VideoCodec::H264, row.size, row.bitDepth, row.frameRate), row.ok)
        << row.size.width() << "x" << row.size.height() << " depth " << row.bitDepth << " fps "
        << row.frameRate;
  }
}

TEST(SoftwareDecoderTest, RefusesUnitsWithoutStateOrWithBadArguments) {
  const std::byte bytes[4] = {};
  SoftwareVideoDecoder unconfigured(1, nullptr);
  EXPECT_FALSE(unconfigured.Decode(AccessUnitBytes{bytes, 4, nullptr}, 0, true));
  SoftwareVideoDecoder decoder(1, nullptr);
  ASSERT_TRUE(decoder.Configure(VideoCodec::H264, QSize(320, 240), 8, 30));
  EXPECT_FALSE(decoder.Decode(AccessUnitBytes{bytes, 0, nullptr}, 0, true));
  EXPECT_FALSE(decoder.Decode(AccessUnitBytes{bytes, 4, nullptr}, uint64_t{1} << 63, true));
}

// Units from a hostile host: random bytes, and real units cut short or bit-flipped, never
// crash the decoder; after a flush the next key unit decodes again.
TEST(SoftwareDecoderTest, SurvivesDamagedUnitsAndRecoversOnKeyUnit) {
  TestStreamOptions options;
  options.frames = 8;
  options.gop = 4;
  const auto units = MustEncode(options);
  ASSERT_EQ(units.size(), 8u);
  Collector collector;
  SoftwareVideoDecoder decoder(1, collector.Callback());
  ASSERT_TRUE(decoder.Configure(VideoCodec::H264, QSize(320, 240), 8, 30));
  std::mt19937 random(1234);
  for (int round = 0; round < 20; ++round) {
    TestAccessUnit damaged = units[static_cast<size_t>(round % 4)];
    if (round % 3 == 0) damaged.bytes.resize(damaged.bytes.size() / 2);
    for (int flip = 0; flip < 8 && !damaged.bytes.empty(); ++flip) {
      damaged.bytes[random() % damaged.bytes.size()] ^= std::byte(1u << (random() % 8));
    }
    decoder.Decode(Borrow(damaged), 1000 + static_cast<uint64_t>(round), round % 4 == 0);
  }
  std::vector<std::byte> noise(4096);
  for (auto& byte : noise) byte = std::byte(random() & 0xFF);
  decoder.Decode(AccessUnitBytes{noise.data(), noise.size(), nullptr}, 5000, true);
  decoder.Flush();
  collector.frames.clear();
  ASSERT_TRUE(units[4].key);
  EXPECT_TRUE(decoder.Decode(Borrow(units[4]), 9'000'000, true));
  decoder.WaitForDelivery();
  ASSERT_EQ(collector.frames.size(), 1u);
  EXPECT_EQ(collector.frames[0]->pts, 9'000'000u);
  EXPECT_EQ(collector.frames[0]->textureSize, QSize(320, 240));
}

// Makes the decoder convert every picture to an RGBA image while it lives, when asked to.
struct RgbaImages {
  explicit RgbaImages(bool force) { SoftwareVideoDecoder::ForceRgbaImages(force); }
  ~RgbaImages() { SoftwareVideoDecoder::ForceRgbaImages(false); }
};

// The buffer that holds a frame's picture (its luma plane or its image).
const void* PictureBuffer(const VideoFrame& frame) {
  if (frame.planes) return frame.planes->data[0];
  return frame.image ? frame.image->constBits() : nullptr;
}

// Every way a picture is handed over: the decoder's own planes, pooled RGBA images, and
// the half-float images of HDR10 pictures.
struct HandOver {
  const char* name;
  bool rgba;  // SDR pictures made RGBA images
  bool hdr;   // an HDR10 stream (10-bit H.265, BT.2020, PQ)
};

void PrintTo(const HandOver& handOver, std::ostream* out) { *out << handOver.name; }

class SoftwareDecoderBufferTest : public ::testing::TestWithParam<HandOver> {
 protected:
  TestStreamOptions Stream(int frames) const {
    TestStreamOptions options;
    options.frames = frames;
    options.gop = frames;
    if (GetParam().hdr) {
      options.codec = TestCodec::H265;
      options.sampling = TestSampling::Yuv420Ten;
      options.matrix = TestMatrix::Bt2020;
      options.pqTransfer = true;
    }
    return options;
  }
  bool Configure(SoftwareVideoDecoder& decoder) const {
    return GetParam().hdr ? decoder.Configure(VideoCodec::H265, QSize(320, 240), 10, 30)
                          : decoder.Configure(VideoCodec::H264, QSize(320, 240), 8, 30);
  }
  const RgbaImages images_{GetParam().rgba};
};

// A frame still held (by the slot or the render thread) keeps its pixels while later
// pictures are decoded, its buffer is never handed out again, and buffers let go are
// reused.
TEST_P(SoftwareDecoderBufferTest, HeldPicturesKeepTheirPixelsAndReleasedBuffersAreReused) {
  const auto units = MustEncode(Stream(10));
  ASSERT_EQ(units.size(), 10u);
  Collector collector;
  SoftwareVideoDecoder decoder(1, collector.Callback());
  ASSERT_TRUE(Configure(decoder));
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(decoder.Decode(Borrow(units[i]), units[i].ptsUs, units[i].key));
  decoder.WaitForDelivery();
  ASSERT_EQ(collector.frames.size(), 5u);
  const std::shared_ptr<VideoFrame> held = collector.frames[0];
  const bool image = GetParam().rgba || GetParam().hdr;
  EXPECT_EQ(held->kind, image ? VideoFrameKind::Image : VideoFrameKind::Planes);
  EXPECT_EQ(held->hdr, GetParam().hdr);
  const QImage heldPixels = DecodedPicture(*held).copy();
  std::set<const void*> buffers;
  for (const auto& frame : collector.frames) buffers.insert(PictureBuffer(*frame));
  EXPECT_EQ(buffers.size(), 5u) << "held pictures never share a buffer";
  collector.frames.clear();  // only `held` keeps the first picture now
  for (size_t i = 5; i < 10; ++i) ASSERT_TRUE(decoder.Decode(Borrow(units[i]), units[i].ptsUs, units[i].key));
  decoder.WaitForDelivery();
  ASSERT_EQ(collector.frames.size(), 5u);
  size_t reused = 0;
  for (const auto& frame : collector.frames) {
    EXPECT_NE(PictureBuffer(*frame), PictureBuffer(*held)) << "a held buffer was handed out again";
    reused += buffers.count(PictureBuffer(*frame));
  }
  EXPECT_GE(reused, 1u) << "released buffers are reused";
  EXPECT_EQ(DecodedPicture(*held), heldPixels) << "the held picture was overwritten";
}

// A stream reconfigured to the same size (a new decoder generation) decodes into the
// buffers its previous decoder used, already mapped, rather than into new ones the kernel
// must fault in page by page; as the pipeline does, the new decoder is configured before
// the old one goes.
TEST_P(SoftwareDecoderBufferTest, ReconfiguredStreamDecodesIntoTheBuffersOfTheDecoderBefore) {
  const auto units = MustEncode(Stream(5));
  ASSERT_EQ(units.size(), 5u);
  std::set<const void*> before;
  Collector collector;
  auto previous = std::make_unique<SoftwareVideoDecoder>(1, collector.Callback());
  ASSERT_TRUE(Configure(*previous));
  for (const TestAccessUnit& unit : units) ASSERT_TRUE(previous->Decode(Borrow(unit), unit.ptsUs, unit.key));
  previous->WaitForDelivery();
  ASSERT_EQ(collector.frames.size(), 5u);
  for (const auto& frame : collector.frames) before.insert(PictureBuffer(*frame));

  Collector next;
  SoftwareVideoDecoder decoder(1, next.Callback());
  ASSERT_TRUE(Configure(decoder));
  collector.frames.clear();
  previous.reset();
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(decoder.Decode(Borrow(units[i]), units[i].ptsUs, units[i].key));
  decoder.WaitForDelivery();
  ASSERT_EQ(next.frames.size(), 3u);
  for (const auto& frame : next.frames) {
    EXPECT_EQ(before.count(PictureBuffer(*frame)), 1u) << "a picture went into a new buffer";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SoftwareDecoderBufferTest,
                         ::testing::Values(HandOver{"Planes", false, false},
                                           HandOver{"RgbaImages", true, false},
                                           HandOver{"Hdr10Images", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host configures one size and sends pictures of another: within the codec's alignment
// (a side rounded up to 64) they decode; a larger picture fails its unit and nothing of it
// is delivered, for every codec. What counts is the coded picture, however little of it the
// stream shows: its buffers are that large. A refused stream's next key unit at the
// configured size decodes.
TEST(SoftwareDecoderTest, PicturesLargerThanTheConfiguredSizeAreRefused) {
  struct Row {
    const char* name;
    TestCodec codec;
    VideoCodec configured;
    QSize configuredSize;
    QSize codedSize;
    QSize crop;  // off the right and the bottom
    bool accepted;
  } rows[] = {
      {"H.264 as configured", TestCodec::H264, VideoCodec::H264, {320, 240}, {320, 240}, {0, 0},
       true},
      {"H.264 within the alignment", TestCodec::H264, VideoCodec::H264, {300, 200}, {320, 256},
       {0, 0}, true},
      {"H.264 four times the area", TestCodec::H264, VideoCodec::H264, {160, 120}, {320, 240},
       {0, 0}, false},
      // Fewer pixels than the limit allows, but wider than the configured side.
      {"H.264 one side too wide", TestCodec::H264, VideoCodec::H264, {320, 240}, {352, 208},
       {0, 0}, false},
      {"H.265 four times the area", TestCodec::H265, VideoCodec::H265, {160, 120}, {320, 240},
       {0, 0}, false},
      {"AV1 four times the area", TestCodec::AV1, VideoCodec::AV1, {160, 120}, {320, 240},
       {0, 0}, false},
      // Cropped to the configured size, coded at four times its area.
      {"H.264 cropped from four times the area", TestCodec::H264, VideoCodec::H264, {320, 240},
       {640, 480}, {320, 240}, false},
      {"H.265 cropped from four times the area", TestCodec::H265, VideoCodec::H265, {320, 240},
       {640, 480}, {320, 240}, false},
      // Cropped to the configured size, coded within the alignment, as 1080 lines coded as 1088.
      {"H.264 cropped within the alignment", TestCodec::H264, VideoCodec::H264, {300, 200},
       {320, 256}, {20, 56}, true},
      {"H.265 cropped within the alignment", TestCodec::H265, VideoCodec::H265, {300, 200},
       {320, 256}, {20, 56}, true},
  };
  for (const Row& row : rows) {
    TestStreamOptions options;
    options.codec = row.codec;
    options.width = row.codedSize.width();
    options.height = row.codedSize.height();
    options.cropRight = row.crop.width();
    options.cropBottom = row.crop.height();
    options.frames = 2;
    const auto units = MustEncode(options);
    ASSERT_FALSE(units.empty()) << row.name;
    Collector collector;
    SoftwareVideoDecoder decoder(1, collector.Callback());
    ASSERT_TRUE(decoder.Configure(row.configured, row.configuredSize, 8, 30)) << row.name;
    bool allDecoded = true;
    for (const TestAccessUnit& unit : units)
      allDecoded = decoder.Decode(Borrow(unit), unit.ptsUs, unit.key) && allDecoded;
    decoder.Flush();
    EXPECT_EQ(allDecoded, row.accepted) << row.name;
    const QSize shown = row.codedSize - row.crop;
    for (const auto& frame : collector.frames) {
      EXPECT_TRUE(row.accepted) << row.name << ": a picture of " << frame->textureSize.width()
                                << "x" << frame->textureSize.height() << " was delivered";
      EXPECT_EQ(frame->textureSize, shown) << row.name;
    }
    if (row.accepted) {
      EXPECT_EQ(collector.frames.size(), units.size()) << row.name;
      continue;
    }
    options.width = row.configuredSize.width();
    options.height = row.configuredSize.height();
    options.cropRight = options.cropBottom = 0;
    options.frames = 1;
    const auto recovery = MustEncode(options);
    ASSERT_EQ(recovery.size(), 1u) << row.name;
    collector.frames.clear();
    EXPECT_TRUE(decoder.Decode(Borrow(recovery[0]), 9'000'000, true)) << row.name;
    decoder.WaitForDelivery();
    EXPECT_EQ(collector.frames.size(), 1u) << row.name;
    for (const auto& frame : collector.frames)
      EXPECT_EQ(frame->textureSize, row.configuredSize) << row.name;
  }
}

// The bytes a picture's planes take, as the frame describes them (its buffers hold at
// least that).
size_t PlaneBytes(const VideoPlanes& planes) {
  size_t bytes = 0;
  for (int i = 0; i < VideoPlanes::kCount; ++i)
    bytes += static_cast<size_t>(planes.stride[i]) * static_cast<size_t>(planes.PlaneHeight(i));
  return bytes;
}

// What one stream's pictures hold at once is bounded, whoever holds them. With every
// picture kept (as by a presentation that never lets go), a unit fails once its picture
// would pass the configuration's bound, instead of allocating; once they are let go, the
// stream's key unit decodes again. An honest stream with the most references a stream
// keeps, in 4:4:4 (the largest pictures a configuration allows), decodes every unit while
// presentation holds its few.
TEST(SoftwareDecoderTest, PicturesHeldAtOnceAreBounded) {
  const QSize size(320, 240);
  TestStreamOptions options;
  options.frames = 4 * SoftwareVideoDecoder::kMaxHeldPictures;
  const auto units = MustEncode(options);
  ASSERT_FALSE(units.empty());
  Collector collector;
  SoftwareVideoDecoder decoder(1, collector.Callback());
  ASSERT_TRUE(decoder.Configure(VideoCodec::H264, size, 8, 30));
  size_t decoded = 0;
  while (decoded < units.size() &&
         decoder.Decode(Borrow(units[decoded]), units[decoded].ptsUs, units[decoded].key)) {
    ++decoded;
  }
  decoder.WaitForDelivery();
  EXPECT_LT(decoded, units.size()) << "every picture was decoded while all were held";
  size_t held = 0;
  for (const auto& frame : collector.frames) {
    ASSERT_TRUE(frame->planes);
    held += PlaneBytes(*frame->planes);
  }
  EXPECT_LE(held, SoftwareVideoDecoder::HeldPictureLimitBytes(size, 8));
  // A 4:2:0 picture takes half of what the bound counts for one.
  EXPECT_GE(collector.frames.size(), size_t{SoftwareVideoDecoder::kMaxHeldPictures});
  collector.frames.clear();
  decoder.Flush();
  EXPECT_TRUE(decoder.Decode(Borrow(units[0]), 9'000'000, true));
  decoder.WaitForDelivery();
  EXPECT_EQ(collector.frames.size(), 1u);

  constexpr size_t kPresented = 6;  // the slot's queue and the picture being drawn, and more
  TestStreamOptions honest;
  honest.sampling = testing::TestSampling::Yuv444;
  honest.references = 16;
  honest.frames = 24;
  const auto honestUnits = MustEncode(honest);
  ASSERT_FALSE(honestUnits.empty());
  std::deque<std::shared_ptr<VideoFrame>> presented;
  SoftwareVideoDecoder honestDecoder(1, [&presented](std::shared_ptr<VideoFrame> frame) {
    presented.push_back(std::move(frame));
    if (presented.size() > kPresented) presented.pop_front();
  });
  ASSERT_TRUE(honestDecoder.Configure(VideoCodec::H264, size, 8, 30));
  for (size_t i = 0; i < honestUnits.size(); ++i) {
    EXPECT_TRUE(honestDecoder.Decode(Borrow(honestUnits[i]), honestUnits[i].ptsUs,
                                     honestUnits[i].key))
        << "unit " << i;
  }
  honestDecoder.WaitForDelivery();
  EXPECT_EQ(presented.size(), kPresented);
}

TEST(SoftwareDecoderTest, ReferenceInvalidationIsNeverSupported) {
  SoftwareVideoDecoder decoder(1, nullptr);
  EXPECT_FALSE(decoder.SupportsReferenceInvalidation());
}

// PQ code values through the table and the BT.2020 to BT.709 matrix, on an image small
// enough for one part and on a 1080p image split over the pool.
TEST(PqConversionTest, MapsCodeValuesToLinearScRgb) {
  QThreadPool pool;
  pool.setMaxThreadCount(4);
  for (const QSize size : {QSize(256, 256), QSize(1920, 1080)}) {
    QImage source(size, QImage::Format_RGBA64);
    source.fill(Qt::black);
    const int lastRow = size.height() - 1;
    auto* first = reinterpret_cast<uint16_t*>(source.scanLine(0));
    first[0] = 65535;  // red at 10 000 cd/m²
    auto* last = reinterpret_cast<uint16_t*>(source.scanLine(lastRow));
    last[4] = last[5] = last[6] = 65535;  // white at 10 000 cd/m², second pixel
    const QImage converted = ConvertPqToScRgb(source, pool);
    ASSERT_FALSE(converted.isNull());
    ASSERT_EQ(converted.format(), QImage::Format_RGBA16FPx4);
    const auto* red = reinterpret_cast<const qfloat16*>(converted.constScanLine(0));
    EXPECT_NEAR(float(red[0]), 125.0f * 1.660491f, 0.5f);
    EXPECT_NEAR(float(red[1]), 125.0f * -0.12455f, 0.1f);
    EXPECT_NEAR(float(red[2]), 125.0f * -0.018151f, 0.05f);
    EXPECT_EQ(float(red[3]), 1.0f);
    const auto* white = reinterpret_cast<const qfloat16*>(converted.constScanLine(lastRow));
    // Each matrix row sums to about 1: white stays white.
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(float(white[4 + channel]), 125.0f, 0.5f);
    const auto* black = reinterpret_cast<const qfloat16*>(converted.constScanLine(size.height() / 2));
    EXPECT_EQ(float(black[0]), 0.0f);
  }
  EXPECT_TRUE(ConvertPqToScRgb(QImage(4, 4, QImage::Format_RGBA8888), pool).isNull());
}

}  // namespace
}  // namespace zorvanesse::media
