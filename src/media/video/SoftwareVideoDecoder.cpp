#include "media/video/SoftwareVideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <QFloat16>
#include <QImage>
#include <QRunnable>
#include <QSemaphore>
#include <QThreadPool>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/Logging.h"
#include "media/video/PictureBufferPool.h"

namespace zorvanesse::media {

namespace {

// The decoder copies a stream's colour description and chroma siting into the frame as the
// stream states them, a value past the last one FFmpeg names included (a peer's VUI can say
// 128, or a chroma location of 33). Reading such a value through the enum type is
// undefined: the fields are read as their bits and a value FFmpeg does not name becomes
// "unspecified" before anything else looks at them.
template <typename Enum>
void KeepKnownValue(Enum& field, int count, Enum unspecified) {
  static_assert(sizeof(Enum) == sizeof(int));
  int raw = 0;
  std::memcpy(&raw, &field, sizeof raw);
  if (raw < 0 || raw >= count) field = unspecified;
}

void KeepKnownColourDescription(AVFrame* frame) {
  KeepKnownValue(frame->colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  KeepKnownValue(frame->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  KeepKnownValue(frame->color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
  KeepKnownValue(frame->color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
  KeepKnownValue(frame->chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
}

std::atomic<int> gThreadOverride{0};
std::atomic<bool> gForceRgba{false};

int CodecThreadCount() {
  const int overridden = gThreadOverride.load(std::memory_order_relaxed);
  const int hardware = overridden > 0 ? overridden
                                      : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hardware, 1, SoftwareVideoDecoder::kMaxCodecThreads);
}

constexpr size_t kPqTableSize = 65536;
constexpr size_t kSinglePartMaxBytes = 1'048'575;

// SMPTE ST 2084 EOTF per 16-bit code value, in scRGB units (1.0 = 80 cd/m²).
const std::array<float, kPqTableSize>& PqTable() {
  static const auto table = [] {
    auto values = std::make_unique<std::array<float, kPqTableSize>>();
    constexpr double kInverseM2 = 0.012683313515655966;
    constexpr double kInverseM1 = 6.277394636015326;
    for (size_t i = 0; i < kPqTableSize; ++i) {
      const double e = static_cast<double>(i) / 65535.0;
      const double p = std::pow(e, kInverseM2);
      const double n = std::max(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p);
      (*values)[i] = static_cast<float>(std::pow(n, kInverseM1) * 125.0);
    }
    return values;
  }();
  return *table;
}

// Linear BT.2020 to linear BT.709.
constexpr float kBt2020To709[3][3] = {
    {1.660491f, -0.587641f, -0.07285f},
    {-0.12455f, 1.1329f, -0.008349f},
    {-0.018151f, -0.100579f, 1.11873f},
};

void ConvertPqRows(const QImage& source, QImage& destination, int first, int end) {
  const auto& table = PqTable();
  const int width = source.width();
  std::vector<float> scratch(static_cast<size_t>(width) * 4);
  for (int y = first; y < end; ++y) {
    const auto* in = reinterpret_cast<const uint16_t*>(source.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      const float r = table[in[x * 4 + 0]];
      const float g = table[in[x * 4 + 1]];
      const float b = table[in[x * 4 + 2]];
      float* out = &scratch[static_cast<size_t>(x) * 4];
      out[0] = kBt2020To709[0][0] * r + kBt2020To709[0][1] * g + kBt2020To709[0][2] * b;
      out[1] = kBt2020To709[1][0] * r + kBt2020To709[1][1] * g + kBt2020To709[1][2] * b;
      out[2] = kBt2020To709[2][0] * r + kBt2020To709[2][1] * g + kBt2020To709[2][2] * b;
      out[3] = 1.0f;
    }
    qFloatToFloat16(reinterpret_cast<qfloat16*>(destination.scanLine(y)), scratch.data(),
                    scratch.size());
  }
}

// swscale's colour space numbers follow AVColorSpace for the matrices it knows.
int SwsColorspace(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_ITU709;
  }
}

// The planar layouts presentation converts itself; every other format goes through
// libswscale.
struct PlanarFormat {
  bool subsampled = true;
  int bitDepth = 8;
  bool fullRange = false;  // the JPEG formats are full range whatever the frame says
};

bool FindPlanarFormat(int format, PlanarFormat& out) {
  switch (format) {
    case AV_PIX_FMT_YUV420P: out = {true, 8, false}; return true;
    case AV_PIX_FMT_YUVJ420P: out = {true, 8, true}; return true;
    case AV_PIX_FMT_YUV444P: out = {false, 8, false}; return true;
    case AV_PIX_FMT_YUVJ444P: out = {false, 8, true}; return true;
    case AV_PIX_FMT_YUV420P10LE: out = {true, 10, false}; return true;
    case AV_PIX_FMT_YUV444P10LE: out = {false, 10, false}; return true;
    default: return false;
  }
}

// The matrices presentation knows; the rarer ones (FCC, SMPTE 240M, YCgCo) go through
// libswscale.
bool FindYuvMatrix(AVColorSpace space, YuvMatrix& out) {
  switch (space) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: out = YuvMatrix::Bt601; return true;
    case AVCOL_SPC_BT709: out = YuvMatrix::Bt709; return true;
    case AVCOL_SPC_BT2020_NCL: out = YuvMatrix::Bt2020; return true;
    default: return false;
  }
}

// An unspecified siting is the left one, the default of H.264, H.265 and MPEG-2 video.
ChromaSiting SitingOf(AVChromaLocation location) {
  switch (location) {
    case AVCHROMA_LOC_CENTER: return ChromaSiting::Center;
    case AVCHROMA_LOC_TOPLEFT: return ChromaSiting::TopLeft;
    case AVCHROMA_LOC_TOP: return ChromaSiting::Top;
    default: return ChromaSiting::Left;
  }
}

AVPixelFormat PixelFormatOf(const VideoPlanes& planes) {
  if (planes.bitDepth > 8) {
    return planes.subsampled ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV444P10LE;
  }
  return planes.subsampled ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
}

int SwsColorspace(YuvMatrix matrix) {
  switch (matrix) {
    case YuvMatrix::Bt601: return SWS_CS_ITU601;
    case YuvMatrix::Bt2020: return SWS_CS_BT2020;
    case YuvMatrix::Bt709: break;
  }
  return SWS_CS_ITU709;
}

// An image of `format` over a buffer of the pool; null when memory is short.
QImage PooledImage(PictureBufferPool& pool, int width, int height, QImage::Format format,
                   int bytesPerPixel) {
  constexpr size_t kAlignment = PictureBufferPool::kAlignment;
  const size_t bytesPerLine =
      (static_cast<size_t>(width) * bytesPerPixel + kAlignment - 1) / kAlignment * kAlignment;
  PictureBufferPool::Lease* lease = pool.Lend(bytesPerLine * static_cast<size_t>(height));
  if (!lease) return {};
  QImage image(lease->data, width, height, static_cast<qsizetype>(bytesPerLine), format,
               &PictureBufferPool::Return, lease);
  if (image.isNull()) PictureBufferPool::Return(lease);
  return image;
}

// Bytes left after each plane of a picture: libavcodec's vector code may read (and write)
// a little past a plane's last row, and its own allocator leaves 16 bytes and one stride
// alignment there.
constexpr size_t kPlanePaddingBytes = 16 + 2 * PictureBufferPool::kAlignment;

void ReturnPlane(void* lease, uint8_t*) { PictureBufferPool::Return(lease); }

// A picture's buffers from `pool`, one per plane, laid out as the codec asks: the
// dimensions avcodec_align_dimensions2 gives, every stride a multiple of its alignment,
// padding after each plane. Codecs that take no buffers from outside and formats other than
// plain planar ones keep libavcodec's own allocator. get_buffer2's contract.
int GetPooledPicture(PictureBufferPool* pool, AVCodecContext* context, AVFrame* frame,
                     int flags) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
  constexpr uint64_t kOwnLayouts =
      AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM;
  if (!pool || !(context->codec->capabilities & AV_CODEC_CAP_DR1) || !description ||
      (description->flags & kOwnLayouts) != 0 || frame->width < 1 || frame->height < 1) {
    return avcodec_default_get_buffer2(context, frame, flags);
  }
  int width = frame->width;
  int height = frame->height;
  int strideAlignment[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &width, &height, strideAlignment);
  // The alignments are powers of two: a width that is a multiple of the largest, times the
  // chroma subsampling, gives every plane an aligned stride.
  int largest = 1;
  for (const int alignment : strideAlignment) largest = std::max(largest, alignment);
  const int64_t step = int64_t{largest} << description->log2_chroma_w;
  const int64_t alignedWidth = (int64_t{width} + step - 1) / step * step;
  int strides[4] = {};
  if (alignedWidth > std::numeric_limits<int>::max() / 8 ||
      av_image_fill_linesizes(strides, format, static_cast<int>(alignedWidth)) < 0) {
    return AVERROR(EINVAL);
  }
  ptrdiff_t wideStrides[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (strideAlignment[i] > 0 && strides[i] % strideAlignment[i] != 0) {
      return avcodec_default_get_buffer2(context, frame, flags);
    }
    wideStrides[i] = strides[i];
  }
  size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, height, wideStrides) < 0) return AVERROR(EINVAL);
  for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
    PictureBufferPool::Lease* lease = pool->Lend(sizes[i] + kPlanePaddingBytes);
    AVBufferRef* buffer =
        lease ? av_buffer_create(lease->data, lease->bytes, &ReturnPlane, lease, 0) : nullptr;
    if (!buffer) {
      PictureBufferPool::Return(lease);
      for (int j = 0; j < i; ++j) {
        av_buffer_unref(&frame->buf[j]);
        frame->data[j] = nullptr;
        frame->linesize[j] = 0;
      }
      return AVERROR(ENOMEM);
    }
    frame->buf[i] = buffer;
    frame->data[i] = buffer->data;
    frame->linesize[i] = strides[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

void KeepBuffer(void*, uint8_t*) {}

// The bytes of picture buffers a decoder has handed out and not had back. Shared with the
// buffers, the last of which may be let go after the decoder is gone, on any thread.
struct HeldPictureBytes {
  std::atomic<size_t> bytes{0};
};

// One of libavcodec's picture buffers as the decoder hands it out: letting go of it gives
// its bytes back.
struct HeldBuffer {
  std::shared_ptr<HeldPictureBytes> held;
  AVBufferRef* buffer = nullptr;
  size_t bytes = 0;
};

void ReleaseHeldBuffer(void* opaque, uint8_t*) {
  std::unique_ptr<HeldBuffer> hold(static_cast<HeldBuffer*>(opaque));
  hold->held->bytes.fetch_sub(hold->bytes, std::memory_order_relaxed);
  av_buffer_unref(&hold->buffer);
}

}  // namespace

struct SoftwareVideoDecoder::State {
  // The scaler is set up for one source description; a change of it builds a new one.
  struct ScalerKey {
    int width = 0;
    int height = 0;
    int format = AV_PIX_FMT_NONE;
    int colorspace = 0;
    int range = 0;
    int destination = AV_PIX_FMT_NONE;
    bool operator==(const ScalerKey&) const = default;
  };

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The largest picture this configuration accepts (PictureLimit of the configured size).
  QSize limit;
  // The bytes its pictures may hold at once (HeldPictureLimitBytes), and what they hold.
  size_t heldLimitBytes = 0;
  std::shared_ptr<HeldPictureBytes> held = std::make_shared<HeldPictureBytes>();
  // Set when a picture of the current Decode was refused: libavcodec's latest choice of a
  // sequence's format saw a coded size past the limit, or a picture's buffers were
  // refused. libavcodec may go on without an error after either.
  bool formatRefused = false;
  bool bufferRefused = false;

  bool Fits(int width, int height) const {
    return width >= 1 && height >= 1 && width <= limit.width() && height <= limit.height();
  }
  // libavcodec's callbacks (the codec context's opaque is the state), on the video-decode
  // thread within Decode: the format of a new sequence, chosen once its coded size is
  // known and before anything is allocated for it, and the buffers of each picture, at
  // its coded size.
  static AVPixelFormat ChooseFormat(AVCodecContext* context, const AVPixelFormat* formats);
  static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);

  ~State() {
    StopConverter();
    av_frame_free(&target);
    sws_freeContext(scaler);
    avcodec_free_context(&codec);
  }

  // The conversion thread takes decoded pictures in decode order and delivers them, so that
  // converting one picture overlaps decoding the next.
  void StartConverter(std::function<void(std::shared_ptr<VideoFrame>)> deliver);
  // Drops the pictures not yet converted and ends the thread once the current one is
  // delivered.
  void StopConverter();
  // Hands a decoded picture (its reference moves) to the conversion thread; waits while
  // kMaxQueuedPictures wait already.
  void Enqueue(AVFrame* picture);
  // Waits until every handed picture has been delivered or has failed.
  void Drain();
  // Whether a conversion failed since the last call.
  bool TakeConversionFailure();
  // Planes need no conversion: when no picture waits for the conversion thread, delivers
  // `picture` as planes on the calling thread (its reference moves; a thread hand-over
  // saved per picture). False when it must go through Enqueue.
  bool DeliverPlanesNow(AVFrame* picture,
                        const std::function<void(std::shared_ptr<VideoFrame>)>& deliver);

  QThreadPool pool;
  // The buffers of the codec's pictures and of the converted images.
  std::shared_ptr<PictureBufferPool> buffers = PictureBufferPool::Shared();
  AVCodecContext* codec = nullptr;
  int threads = 1;
  uint32_t streamId = 0;

  // Conversion thread only, after StartConverter.
  SwsContext* scaler = nullptr;
  AVFrame* target = av_frame_alloc();  // describes the destination image to swscale
  ScalerKey scalerKey;

 private:
  void ConvertLoop(const std::function<void(std::shared_ptr<VideoFrame>)>& deliver);
  std::shared_ptr<VideoFrame> Convert(AVFrame* decoded);
  std::shared_ptr<VideoFrame> Planes(AVFrame* decoded, YuvMatrix matrix,
                                     const PlanarFormat& format);
  static bool FindPlanes(const AVFrame* decoded, YuvMatrix& matrix, PlanarFormat& format);

  std::thread converter_;
  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::deque<AVFrame*> jobs_;  // guarded by jobsMutex_, as are the three flags
  bool converting_ = false;
  bool stopping_ = false;
  bool conversionFailed_ = false;
};

AVPixelFormat SoftwareVideoDecoder::State::ChooseFormat(AVCodecContext* context,
                                                        const AVPixelFormat* formats) {
  State& state = *static_cast<State*>(context->opaque);
  // The latest choice counts: H.264 may ask once more with the previous sequence's size
  // before it asks with the new one.
  state.formatRefused = !state.Fits(context->coded_width, context->coded_height);
  if (state.formatRefused) return AV_PIX_FMT_NONE;
  return avcodec_default_get_format(context, formats);
}

int SoftwareVideoDecoder::State::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  State& state = *static_cast<State*>(context->opaque);
  // The frame's size is the coded size here; cropping applies when it is output. Every
  // picture comes here, those of a sequence whose format was refused too: H.265 keeps a
  // refused sequence's parameter sets in force and decodes its next picture without asking
  // again.
  if (!state.Fits(frame->width, frame->height)) {
    state.bufferRefused = true;
    return AVERROR(EINVAL);
  }
  const int allocated = GetPooledPicture(state.buffers.get(), context, frame, flags);
  if (allocated < 0) return allocated;
  // Each buffer is handed out through a reference of its own that gives its bytes back
  // when the last holder lets go, whichever holds it (a reference picture, the conversion
  // queue, presentation).
  for (AVBufferRef*& buffer : frame->buf) {
    if (!buffer) continue;
    auto hold = std::make_unique<HeldBuffer>(HeldBuffer{state.held, buffer, buffer->size});
    AVBufferRef* counted =
        av_buffer_create(buffer->data, buffer->size, &ReleaseHeldBuffer, hold.get(), 0);
    if (!counted) {
      av_frame_unref(frame);
      return AVERROR(ENOMEM);
    }
    static_cast<void>(hold.release());
    state.held->bytes.fetch_add(buffer->size, std::memory_order_relaxed);
    buffer = counted;
  }
  if (state.held->bytes.load(std::memory_order_relaxed) > state.heldLimitBytes) {
    av_frame_unref(frame);
    state.bufferRefused = true;
    return AVERROR(ENOMEM);
  }
  return 0;
}

void SoftwareVideoDecoder::State::StartConverter(
    std::function<void(std::shared_ptr<VideoFrame>)> deliver) {
  converter_ = std::thread([this, deliver = std::move(deliver)] { ConvertLoop(deliver); });
}

void SoftwareVideoDecoder::State::StopConverter() {
  std::deque<AVFrame*> dropped;
  {
    std::lock_guard lock(jobsMutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  jobsChanged_.notify_all();
  if (converter_.joinable()) converter_.join();
  for (AVFrame* picture : dropped) av_frame_free(&picture);
}

void SoftwareVideoDecoder::State::Enqueue(AVFrame* picture) {
  std::unique_lock lock(jobsMutex_);
  jobsChanged_.wait(lock, [this] { return stopping_ || jobs_.size() < kMaxQueuedPictures; });
  if (stopping_) {
    lock.unlock();
    av_frame_free(&picture);
    return;
  }
  jobs_.push_back(picture);
  lock.unlock();
  jobsChanged_.notify_all();
}

void SoftwareVideoDecoder::State::Drain() {
  std::unique_lock lock(jobsMutex_);
  jobsChanged_.wait(lock, [this] { return stopping_ || (jobs_.empty() && !converting_); });
}

bool SoftwareVideoDecoder::State::TakeConversionFailure() {
  std::lock_guard lock(jobsMutex_);
  return std::exchange(conversionFailed_, false);
}

void SoftwareVideoDecoder::State::ConvertLoop(
    const std::function<void(std::shared_ptr<VideoFrame>)>& deliver) {
  for (;;) {
    AVFrame* picture;
    {
      std::unique_lock lock(jobsMutex_);
      jobsChanged_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      picture = jobs_.front();
      jobs_.pop_front();
      converting_ = true;
    }
    jobsChanged_.notify_all();
    std::shared_ptr<VideoFrame> frame = Convert(picture);
    av_frame_free(&picture);
    const bool converted = frame != nullptr;
    if (converted) deliver(std::move(frame));
    {
      std::lock_guard lock(jobsMutex_);
      converting_ = false;
      if (!converted) conversionFailed_ = true;
    }
    jobsChanged_.notify_all();
  }
}

bool SoftwareVideoDecoder::State::FindPlanes(const AVFrame* decoded, YuvMatrix& matrix,
                                             PlanarFormat& format) {
  const AVColorSpace space =
      decoded->colorspace == AVCOL_SPC_UNSPECIFIED ? AVCOL_SPC_BT709 : decoded->colorspace;
  return decoded->color_trc != AVCOL_TRC_SMPTE2084 && !gForceRgba.load(std::memory_order_relaxed) &&
         FindPlanarFormat(decoded->format, format) && FindYuvMatrix(space, matrix);
}

bool SoftwareVideoDecoder::State::DeliverPlanesNow(
    AVFrame* picture, const std::function<void(std::shared_ptr<VideoFrame>)>& deliver) {
  PlanarFormat planar;
  YuvMatrix matrix = YuvMatrix::Bt709;
  if (!FindPlanes(picture, matrix, planar)) return false;
  {
    // Only the calling thread queues pictures: with none queued or being converted, a
    // picture delivered here keeps decode order.
    std::lock_guard lock(jobsMutex_);
    if (!jobs_.empty() || converting_ || stopping_) return false;
  }
  std::shared_ptr<VideoFrame> frame = Planes(picture, matrix, planar);
  if (!frame) return false;
  av_frame_free(&picture);
  deliver(std::move(frame));
  return true;
}

std::shared_ptr<VideoFrame> SoftwareVideoDecoder::State::Planes(AVFrame* decoded,
                                                                 YuvMatrix matrix,
                                                                 const PlanarFormat& format) {
  auto planes = std::make_shared<VideoPlanes>();
  planes->width = decoded->width;
  planes->height = decoded->height;
  planes->subsampled = format.subsampled;
  planes->bitDepth = format.bitDepth;
  planes->matrix = matrix;
  planes->fullRange = format.fullRange || decoded->color_range == AVCOL_RANGE_JPEG;
  planes->siting = SitingOf(decoded->chroma_location);
  for (int i = 0; i < VideoPlanes::kCount; ++i) {
    // libavcodec's own frames have positive strides; anything else is refused.
    if (!decoded->data[i] || decoded->linesize[i] <= 0 ||
        decoded->linesize[i] < planes->PlaneWidth(i) * planes->BytesPerSample()) {
      return nullptr;
    }
    planes->data[i] = decoded->data[i];
    planes->stride[i] = decoded->linesize[i];
  }
  // The planes keep the decoder's frame: a new reference to its buffers, no copy.
  AVFrame* held = av_frame_alloc();
  if (!held) return nullptr;
  av_frame_move_ref(held, decoded);
  planes->owner = std::shared_ptr<AVFrame>(held, [](AVFrame* frame) { av_frame_free(&frame); });

  auto frame = std::make_shared<VideoFrame>();
  frame->kind = VideoFrameKind::Planes;
  frame->textureSize = QSize(planes->width, planes->height);
  frame->contentSize = frame->textureSize;
  frame->planes = std::move(planes);
  frame->streamId = streamId;
  frame->pts = held->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(held->pts);
  frame->deliveredAtUs = SteadyNowUs();
  return frame;
}

std::shared_ptr<VideoFrame> SoftwareVideoDecoder::State::Convert(AVFrame* decoded) {
  const bool pq = decoded->color_trc == AVCOL_TRC_SMPTE2084;
  const AVColorSpace space =
      decoded->colorspace == AVCOL_SPC_UNSPECIFIED ? AVCOL_SPC_BT709 : decoded->colorspace;
  const AVColorRange range =
      decoded->color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // SDR pictures in the planar layouts presentation converts are handed over as planes.
  PlanarFormat planar;
  YuvMatrix matrix = YuvMatrix::Bt709;
  if (FindPlanes(decoded, matrix, planar)) return Planes(decoded, matrix, planar);
  const ScalerKey key{decoded->width, decoded->height, decoded->format, space, range,
                      pq ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA};
  if (!scaler || !(key == scalerKey)) {
    sws_freeContext(scaler);
    scaler = sws_alloc_context();
    if (!scaler) return nullptr;
    av_opt_set_int(scaler, "srcw", key.width, 0);
    av_opt_set_int(scaler, "srch", key.height, 0);
    av_opt_set_int(scaler, "src_format", key.format, 0);
    av_opt_set_int(scaler, "dstw", key.width, 0);
    av_opt_set_int(scaler, "dsth", key.height, 0);
    av_opt_set_int(scaler, "dst_format", key.destination, 0);
    av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(scaler, "threads", threads, 0);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
      sws_freeContext(scaler);
      scaler = nullptr;
      return nullptr;
    }
    // swscale converts with the BT.601 matrix unless told the source's own; RGB sources
    // refuse the call and need no matrix.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SwsColorspace(space)),
                             range == AVCOL_RANGE_JPEG ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    scalerKey = key;
  }
  // The one copy after the decoder: swscale converts straight into the pooled buffer, on
  // slices spread over the scaler's threads.
  auto image = std::make_shared<QImage>(PooledImage(
      *buffers, decoded->width, decoded->height,
      pq ? QImage::Format_RGBA64 : QImage::Format_RGBA8888, pq ? 8 : 4));
  if (image->isNull()) return nullptr;
  av_frame_unref(target);
  target->width = decoded->width;
  target->height = decoded->height;
  target->format = key.destination;
  target->color_range = AVCOL_RANGE_JPEG;
  target->colorspace = AVCOL_SPC_RGB;
  target->color_primaries = decoded->color_primaries;
  target->color_trc = decoded->color_trc;
  target->buf[0] = av_buffer_create(image->bits(), static_cast<size_t>(image->sizeInBytes()),
                                    &KeepBuffer, nullptr, 0);
  target->data[0] = image->bits();
  target->linesize[0] = static_cast<int>(image->bytesPerLine());
  const bool scaled = target->buf[0] && sws_scale_frame(scaler, target, decoded) >= 0;
  av_frame_unref(target);
  if (!scaled) return nullptr;
  auto frame = std::make_shared<VideoFrame>();
  if (pq) {
    QImage converted = ConvertPqToScRgb(*image, pool, buffers.get());
    if (converted.isNull()) return nullptr;
    *image = std::move(converted);
    frame->hdr = true;
  }
  frame->kind = VideoFrameKind::Image;
  frame->textureSize = image->size();
  frame->contentSize = image->size();
  frame->image = std::move(image);
  frame->streamId = streamId;
  frame->pts = decoded->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(decoded->pts);
  frame->deliveredAtUs = SteadyNowUs();
  return frame;
}

SoftwareVideoDecoder::SoftwareVideoDecoder(uint32_t streamId, VideoFrameCallback callback)
    : streamId_(streamId), callback_(std::move(callback)) {}

SoftwareVideoDecoder::~SoftwareVideoDecoder() {
  // The conversion thread calls the callback: it ends first.
  if (state_) state_->StopConverter();
  callback_ = nullptr;
  state_.reset();
}

QSize SoftwareVideoDecoder::PictureLimit(QSize size) {
  const auto align = [](int side) {
    return (side + kPictureAlignmentPx - 1) / kPictureAlignmentPx * kPictureAlignmentPx;
  };
  return QSize(align(size.width()), align(size.height()));
}

size_t SoftwareVideoDecoder::HeldPictureLimitBytes(QSize size, int bitDepth) {
  constexpr size_t kSamplesPerPixel = 3;  // 4:4:4
  const QSize limit = PictureLimit(size);
  const size_t bytesPerSample = bitDepth > 8 ? 2 : 1;
  return static_cast<size_t>(std::max(limit.width(), 0)) *
         static_cast<size_t>(std::max(limit.height(), 0)) * kSamplesPerPixel * bytesPerSample *
         kMaxHeldPictures;
}

void SoftwareVideoDecoder::OverrideThreadCount(int threads) {
  gThreadOverride.store(std::max(threads, 0), std::memory_order_relaxed);
}

void SoftwareVideoDecoder::ForceRgbaImages(bool force) {
  gForceRgba.store(force, std::memory_order_relaxed);
}

bool SoftwareVideoDecoder::Configure(VideoCodec codec, QSize size, int bitDepth,
                                     int frameRate) {
  state_.reset();
  if (!size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide) return false;
  if (bitDepth != 8 && bitDepth != 10) return false;
  if (frameRate <= 0) return false;
  const AVCodecID id = codec == VideoCodec::H265 ? AV_CODEC_ID_HEVC
                       : codec == VideoCodec::AV1 ? AV_CODEC_ID_AV1
                                                  : AV_CODEC_ID_H264;
  const AVCodec* decoder = avcodec_find_decoder(id);
  if (!decoder) return false;
  auto state = std::make_unique<State>();
  state->codec = avcodec_alloc_context3(decoder);
  if (!state->codec || !state->target) return false;
  AVCodecContext* context = state->codec;
  context->width = size.width();
  context->height = size.height();
  state->limit = PictureLimit(size);
  state->heldLimitBytes = HeldPictureLimitBytes(size, bitDepth);
  context->max_pixels = static_cast<int64_t>(state->limit.width()) * state->limit.height();
  context->opaque = state.get();
  context->get_format = &State::ChooseFormat;
  context->get_buffer2 = &State::GetBuffer;
  context->pkt_timebase = AVRational{1, 1'000'000};
  context->framerate = AVRational{frameRate, 1};
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  state->threads = CodecThreadCount();
  context->thread_count = state->threads;
  context->thread_type = FF_THREAD_SLICE;
  state->pool.setMaxThreadCount(std::min(state->threads, kMaxPoolThreads));
  if (avcodec_open2(context, decoder, nullptr) < 0) return false;
  state->streamId = streamId_;
  deliver_ = [this](std::shared_ptr<VideoFrame> frame) {
    if (callback_) callback_(std::move(frame));
  };
  state->StartConverter(deliver_);
  state_ = std::move(state);
  qCInfo(diagnostics::VideoLogCategory) << "Software fallback decoder:" << decoder->name;
  return true;
}

bool SoftwareVideoDecoder::Decode(AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) {
  const AccessUnitBytes input = std::move(unit);
  if (!state_ || input.size == 0 ||
      input.size > static_cast<size_t>(std::numeric_limits<int32_t>::max()) || !input.data ||
      static_cast<int64_t>(ptsUs) < 0) {
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  if (!packet) return false;
  if (av_new_packet(packet, static_cast<int>(input.size)) < 0) {
    av_packet_free(&packet);
    return false;
  }
  std::memcpy(packet->data, input.data, input.size);
  state_->formatRefused = false;
  state_->bufferRefused = false;
  packet->pts = static_cast<int64_t>(ptsUs);
  packet->dts = AV_NOPTS_VALUE;
  if (keyFrame) packet->flags |= AV_PKT_FLAG_KEY;
  int sent = avcodec_send_packet(state_->codec, packet);
  if (sent == AVERROR(EAGAIN) && ReceiveFrames()) {
    sent = avcodec_send_packet(state_->codec, packet);
  }
  av_packet_free(&packet);
  const bool received = sent >= 0 && ReceiveFrames();
  const bool refused = state_->formatRefused || state_->bufferRefused;
  // A picture of an earlier unit that could not be converted fails this one, so that the
  // caller recovers the picture.
  return !state_->TakeConversionFailure() && received && !refused;
}

void SoftwareVideoDecoder::Flush() {
  if (!state_) return;
  state_->Drain();
  avcodec_flush_buffers(state_->codec);
}

void SoftwareVideoDecoder::WaitForDelivery() {
  if (state_) state_->Drain();
}

bool SoftwareVideoDecoder::ReceiveFrames() {
  AVFrame* decoded = av_frame_alloc();
  if (!decoded) return false;
  bool ok = true;
  State& state = *state_;
  for (;;) {
    const int received = avcodec_receive_frame(state.codec, decoded);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    if (received < 0) {
      ok = false;
      break;
    }
    KeepKnownColourDescription(decoded);
    const bool pq = decoded->color_trc == AVCOL_TRC_SMPTE2084;
    if (!state.Fits(decoded->width, decoded->height) ||
        decoded->color_trc == AVCOL_TRC_ARIB_STD_B67 ||
        (decoded->flags & AV_FRAME_FLAG_CORRUPT) != 0 || decoded->decode_error_flags != 0 ||
        (decoded->pts != AV_NOPTS_VALUE && decoded->pts < 0) ||
        (pq && decoded->colorspace != AVCOL_SPC_BT2020_NCL)) {
      ok = false;
      break;
    }
    AVFrame* picture = av_frame_alloc();
    if (!picture) {
      ok = false;
      break;
    }
    av_frame_move_ref(picture, decoded);
    if (!state.DeliverPlanesNow(picture, deliver_)) state.Enqueue(picture);
  }
  av_frame_free(&decoded);
  return ok;
}

QImage ConvertPlanesToRgba(const VideoPlanes& planes) {
  if (planes.width < 1 || planes.height < 1 || planes.width > SoftwareVideoDecoder::kMaxSide ||
      planes.height > SoftwareVideoDecoder::kMaxSide) {
    return {};
  }
  QImage image(planes.width, planes.height, QImage::Format_RGBA8888);
  if (image.isNull()) return {};
  SwsContext* scaler = sws_getContext(planes.width, planes.height, PixelFormatOf(planes),
                                      planes.width, planes.height, AV_PIX_FMT_RGBA,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!scaler) return {};
  sws_setColorspaceDetails(scaler, sws_getCoefficients(SwsColorspace(planes.matrix)),
                           planes.fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  uint8_t* destination[1] = {image.bits()};
  const int destinationStride[1] = {static_cast<int>(image.bytesPerLine())};
  const int rows = sws_scale(scaler, planes.data, planes.stride, 0, planes.height, destination,
                             destinationStride);
  sws_freeContext(scaler);
  return rows == planes.height ? image : QImage();
}

QImage ConvertPqToScRgb(const QImage& source, QThreadPool& pool, PictureBufferPool* buffers) {
  if (source.format() != QImage::Format_RGBA64) return {};
  PqTable();
  // A 4K picture of half floats is 66 MB, a block the allocator always maps apart: a new
  // one per frame would be faulted in page by page every frame.
  QImage destination = buffers ? PooledImage(*buffers, source.width(), source.height(),
                                             QImage::Format_RGBA16FPx4, 8)
                               : QImage(source.size(), QImage::Format_RGBA16FPx4);
  if (destination.isNull()) return {};
  const int height = source.height();
  int parts = 1;
  if (static_cast<size_t>(source.sizeInBytes()) > kSinglePartMaxBytes) {
    parts = std::max(1, std::min(height, pool.maxThreadCount()));
  }
  QSemaphore done(0);
  for (int i = 1; i < parts; ++i) {
    const int first = i * height / parts;
    const int end = (i + 1) * height / parts;
    pool.start([&source, &destination, &done, first, end] {
      ConvertPqRows(source, destination, first, end);
      done.release();
    });
  }
  ConvertPqRows(source, destination, 0, height / parts);
  done.acquire(parts - 1);
  return destination;
}

}  // namespace zorvanesse::media
