/*
 * Turns decoded video frames, pixel frames and a window's alpha plane into scene-graph textures,
 * and draws them with one material whose shader variant depends on the frame kind and the window's
 * HDR output. On the render thread, AlphaTextureNode::UpdateFrame hands a FrameTexture and an
 * AlphaPlane to AlphaMaterial, which picks a variant and the blending flag. Later,
 * AlphaShader::updateSampledImage calls each texture's commitTextureOperations. That call turns
 * what SetImage, SetPixelFrame, SetPlanes or SetPlane staged into uploads on the frame's resource
 * batch. The staged data is held until the next commit, by which time the batch that read it has
 * been submitted.
 */
#include "media/video/AlphaRendering.h"

#include <QFloat16>
#include <QMatrix4x4>
#include <QVarLengthArray>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGui/private/qrhi_p.h>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/video/HdrOutput.h"

namespace zorvanesse::media {

namespace {

constexpr char kVertexShader[] = ":/rail/surface.vert.qsb";
constexpr char kFragmentShader[] = ":/rail/surface.frag.qsb";
constexpr char kSdrFragmentShader[] = ":/rail/surface_sdr.frag.qsb";
constexpr char kOpaqueFragmentShader[] = ":/rail/surface_opaque.frag.qsb";
constexpr char kYuvFragmentShader[] = ":/rail/surface_yuv.frag.qsb";
constexpr char kYuvOpaqueFragmentShader[] = ":/rail/surface_yuv_opaque.frag.qsb";
// Bytes a texture upload's rows start on (OpenGL's default unpack alignment).
constexpr qsizetype kRowAlignment = 4;
// The number of AlphaShaderVariant values; it sizes the table of material types in
// AlphaMaterial::type.
constexpr int kVariantCount = 5;

constexpr float kScrgbToReferenceWhite = 0.3940886557f;  // 80 / 203 nits
constexpr float kShoulderStart = 0.75f;
constexpr float kShoulderRange = 0.25f;
constexpr float kMinAlpha = 0.0001f;

// Process-wide counters shared by every FrameTexture and AlphaTexture, read through FrameTexture's
// static getters; relaxed order is enough because they are only tallies.
std::atomic<quint64> textureAllocations{0};
std::atomic<quint64> bytesUploaded{0};

// Makes `texture` a `format` texture of `size` unless it is one already.
bool EnsureTexture(QRhi* rhi, QRhiTexture*& texture, QRhiTexture::Format format, QSize size) {
  // A matching texture is reused, so a stream of same-sized frames allocates once. A failed create
  // leaves `texture` null, but the allocation has still been counted.
  if (texture && texture->pixelSize() == size && texture->format() == format) return true;
  delete texture;
  texture = rhi->newTexture(format, size, 1, {});
  textureAllocations.fetch_add(1, std::memory_order_relaxed);
  if (!texture->create()) {
    delete texture;
    texture = nullptr;
    return false;
  }
  return true;
}

// Changed rectangles of a pixel frame are uploaded alone while they cover at most this
// share of the picture and are at most this many.
constexpr double kMaxPartialShare = 0.5;
// Example: a 1920x1080 frame is patched only while its changed rectangles total at most 1,036,800
// pixels in no more than 256 pieces.
constexpr size_t kMaxPartialPieces = 256;

// Premultiplies `area` of straight 8-bit RGBA (byte order R G B A) into `out` from its top
// left corner.
void PremultiplyRgba8888(const QImage& source, const QRect& area, QImage& out) {
  const int width = area.width();
  for (int y = 0; y < area.height(); ++y) {
    // `area` must lie inside `source`, and `out` must be at least area-sized; the row pointer
    // starts at the area's left column, four bytes per pixel.
    const uchar* in = source.constScanLine(area.top() + y) + qsizetype(area.left()) * 4;
    uchar* to = out.scanLine(y);
    for (int x = 0; x < width; ++x, in += 4, to += 4) {
      const unsigned a = in[3];
      // Adding 127 before dividing by 255 rounds to nearest: 200 with alpha 128 gives (25600 +
      // 127) / 255 = 100, where 200 * 128 / 255 is 100.39.
      to[0] = static_cast<uchar>((in[0] * a + 127) / 255);
      to[1] = static_cast<uchar>((in[1] * a + 127) / 255);
      to[2] = static_cast<uchar>((in[2] * a + 127) / 255);
      to[3] = static_cast<uchar>(a);
    }
  }
}

// The SDR mapping of an scRGB colour (already divided by alpha): reference white to 1.0,
// a soft shoulder above 0.75 that approaches 1.0, then the sRGB transfer function.
float SrgbEncode(float x) {
  // The linear segment below 0.0031308 avoids the infinite slope of the power curve near zero.
  return x < 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

void MapScrgbToSdr(float rgb[3]) {
  // Negative scRGB components (out of the sRGB gamut) are clipped to 0 after scaling; scRGB 1.0
  // becomes 0.394 of reference white.
  for (int i = 0; i < 3; ++i) rgb[i] = std::max(rgb[i] * kScrgbToReferenceWhite, 0.0f);
  const float peak = std::max({rgb[0], rgb[1], rgb[2]});
  // The shoulder scales all three channels by one factor so hue is kept. Example: peak 1.182 gives
  // s = 0.432, m = 0.75 + 0.25 * 0.432 / 0.682 = 0.908, so every channel is multiplied by 0.908 /
  // 1.182.
  if (peak > kShoulderStart) {
    const float s = peak - kShoulderStart;
    const float m = kShoulderStart + kShoulderRange * s / (s + kShoulderRange);
    for (int i = 0; i < 3; ++i) rgb[i] *= m / peak;
  }
  for (int i = 0; i < 3; ++i) rgb[i] = SrgbEncode(rgb[i]);
}

uchar ToByte(float v) {
  // Clamps before rounding, so overshoot from the shoulder or the transfer function saturates at
  // 255; 0.5 rounds to 128.
  return static_cast<uchar>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

bool IsFloatFormat(QImage::Format format) {
  return format == QImage::Format_RGBA16FPx4 || format == QImage::Format_RGBA16FPx4_Premultiplied ||
         format == QImage::Format_RGBX16FPx4;
}

// Staging buffer of `size` and `format` that no pending upload still shares; two buffers
// alternate so that the one the previous frame uploaded is left alone.
QImage& FreeStaging(QImage (&buffers)[2], QSize size, QImage::Format format) {
  // A detached buffer is one no pending image or upload shares, so writing into it cannot change
  // pixels a queued upload still reads.
  for (QImage& buffer : buffers) {
    if (buffer.size() == size && buffer.format() == format && buffer.isDetached()) return buffer;
  }
  // No buffer of the right shape is free, so a free buffer of another shape, or an empty one, is
  // reallocated.
  for (QImage& buffer : buffers) {
    if (buffer.isNull() || buffer.isDetached()) {
      buffer = QImage(size, format);
      return buffer;
    }
  }
  // Both buffers are shared; assigning a new image to buffers[0] leaves the old pixels with the
  // QImage copies that still hold them.
  buffers[0] = QImage(size, format);
  return buffers[0];
}

}  // namespace

void ConvertScrgbToSdr(const QImage& source, QImage& out) {
  // `out` is reallocated unless it is already an unshared premultiplied RGBA8888 image of the
  // source's size; this keeps a staging buffer that an upload still references from being written.
  if (out.size() != source.size() || out.format() != QImage::Format_RGBA8888_Premultiplied ||
      !out.isDetached()) {
    out = QImage(source.size(), QImage::Format_RGBA8888_Premultiplied);
  }
  // RGBX input has no meaningful alpha channel, so alpha is taken as 1.
  const bool opaque = source.format() == QImage::Format_RGBX16FPx4;
  for (int y = 0; y < source.height(); ++y) {
    const auto* in = reinterpret_cast<const qfloat16*>(source.constScanLine(y));
    uchar* to = out.scanLine(y);
    for (int x = 0; x < source.width(); ++x, in += 4, to += 4) {
      // Alpha is clamped to 0..1 and colour divided by it to undo premultiplication. kMinAlpha
      // keeps the divisor above zero when alpha is 0.
      const float a = opaque ? 1.0f : std::clamp(static_cast<float>(in[3]), 0.0f, 1.0f);
      const float divisor = std::max(a, kMinAlpha);
      float rgb[3] = {in[0] / divisor, in[1] / divisor, in[2] / divisor};
      MapScrgbToSdr(rgb);
      // Fully transparent texels get zero colour whatever the division produced, keeping the
      // output validly premultiplied.
      const bool covered = a > 0.0f;
      to[0] = covered ? ToByte(rgb[0] * a) : 0;
      to[1] = covered ? ToByte(rgb[1] * a) : 0;
      to[2] = covered ? ToByte(rgb[2] * a) : 0;
      to[3] = ToByte(a);
    }
  }
}

// ---------------------------------------------------------------------------------------

FrameTexture::FrameTexture() { setFiltering(QSGTexture::Linear); }

FrameTexture::~FrameTexture() { delete texture_; }

quint64 FrameTexture::TextureAllocations() {
  return textureAllocations.load(std::memory_order_relaxed);
}

quint64 FrameTexture::BytesUploaded() { return bytesUploaded.load(std::memory_order_relaxed); }

PlaneTexture::PlaneTexture() { setFiltering(QSGTexture::Linear); }

PlaneTexture::~PlaneTexture() { delete texture_; }

// Each texture is its own comparison key, so the scene graph never treats two textures as
// interchangeable.
qint64 PlaneTexture::comparisonKey() const { return qint64(quintptr(this)); }

void YuvToRgbRows(const VideoPlanes& planes, bool sixteenBitSamples, float rows[3][4]) {
  // BT.709 coefficients are the default; any matrix other than Bt601 and Bt2020 uses them.
  double kr = 0.2126;
  double kb = 0.0722;
  if (planes.matrix == YuvMatrix::Bt601) {
    kr = 0.299;
    kb = 0.114;
  } else if (planes.matrix == YuvMatrix::Bt2020) {
    kr = 0.2627;
    kb = 0.0593;
  }
  const double kg = 1.0 - kr - kb;
  // R'G'B' from Y' (0 to 1) and Cb, Cr (-0.5 to 0.5).
  const double matrix[3][3] = {{1.0, 0.0, 2.0 * (1.0 - kr)},
                               {1.0, -2.0 * kb * (1.0 - kb) / kg, -2.0 * kr * (1.0 - kr) / kg},
                               {1.0, 2.0 * (1.0 - kb), 0.0}};
  // A texture sample times `top` is the code value of `bits` bits.
  const int bits = sixteenBitSamples ? planes.bitDepth : 8;
  const double top = sixteenBitSamples ? 65535.0 : 255.0;
  // `unit` scales 8-bit code values to `bits` bits. For 10-bit 16-bit samples: top 65535, unit 4,
  // luma offset 64, range 876, so a sample of 64/65535 gives 65535/876 * 64/65535 - 64/876 = 0,
  // i.e. black.
  const double unit = double(1 << (bits - 8));
  const double lumaOffset = planes.fullRange ? 0.0 : 16.0 * unit;
  // Full range spans every code, (1 << bits) - 1; limited range spans 219 luma and 224 chroma
  // steps of `unit`.
  const double lumaRange = planes.fullRange ? double((1 << bits) - 1) : 219.0 * unit;
  const double chromaOffset = 128.0 * unit;
  const double chromaRange = planes.fullRange ? double((1 << bits) - 1) : 224.0 * unit;
  for (int r = 0; r < 3; ++r) {
    rows[r][0] = float(matrix[r][0] * top / lumaRange);
    rows[r][1] = float(matrix[r][1] * top / chromaRange);
    rows[r][2] = float(matrix[r][2] * top / chromaRange);
    // The fourth column folds both offsets into one constant, so the shader needs a single dot
    // product with (Y', Cb, Cr, 1) per channel.
    rows[r][3] = float(-matrix[r][0] * lumaOffset / lumaRange -
                       (matrix[r][1] + matrix[r][2]) * chromaOffset / chromaRange);
  }
}

void ChromaMapping(const VideoPlanes& planes, float map[4]) {
  // Unsubsampled chroma uses luma coordinates unchanged: scale 1, offset 0.
  if (!planes.subsampled) {
    map[0] = map[1] = 1.0f;
    map[2] = map[3] = 0.0f;
    return;
  }
  // A luma coordinate u is luma column u * width; chroma texel t sits at luma column
  // 2t, plus half a column when chroma is sited between two columns.
  const double chromaWidth = planes.PlaneWidth(1);
  const double chromaHeight = planes.PlaneHeight(1);
  const bool cositedColumn =
      planes.siting == ChromaSiting::Left || planes.siting == ChromaSiting::TopLeft;
  const bool cositedRow = planes.siting == ChromaSiting::TopLeft || planes.siting == ChromaSiting::Top;
  // Example: width 1920 with 960 chroma columns gives scale 1. Left siting adds 0.25 / 960, a
  // quarter of a chroma texel, which is half a luma column.
  map[0] = float(planes.width / (2.0 * chromaWidth));
  map[1] = float(planes.height / (2.0 * chromaHeight));
  map[2] = float((cositedColumn ? 0.25 : 0.0) / chromaWidth);
  map[3] = float((cositedRow ? 0.25 : 0.0) / chromaHeight);
}

qint64 FrameTexture::comparisonKey() const { return qint64(quintptr(this)); }

QRhiTexture* FrameTexture::rhiTexture() const { return texture_; }

bool FrameTexture::SetPixelFrame(const QImage& image, uint64_t frameNumber,
                                 const std::vector<PixelFrameChange>& changes) {
  if (image.isNull()) return false;
  // The last change whose `since` equals the frame the texture holds or has staged is used;
  // `since` 0 never matches, because pixelFrame_ 0 means none.
  const PixelFrameChange* known = nullptr;
  for (const PixelFrameChange& change : changes) {
    if (change.since != 0 && change.since == pixelFrame_) known = &change;
  }
  static const std::vector<QRect> kNone;
  const std::vector<QRect>& changed = known ? known->rects : kNone;
  qint64 area = 0;
  for (const QRect& rect : changed) area += qint64(rect.width()) * rect.height();
  // Patching needs a known base frame, the same size, straight RGBA8888 input and a texture not in
  // planar mode, plus the piece and area limits; anything else uploads the whole frame.
  const bool partial = known && !planar_ &&
                       image.format() == QImage::Format_RGBA8888 && image.size() == size_ &&
                       changed.size() <= kMaxPartialPieces &&
                       double(area) <= kMaxPartialShare * double(image.width()) * image.height();
  if (!partial) {
    if (!SetImage(image, true)) return false;
    pixelFrame_ = frameNumber;
    return true;
  }
  // Pieces staged earlier and not yet uploaded stay first: the texture goes through every
  // frame in order.
  for (QRect rect : changed) {
    // Rectangles are clipped to the picture, so an out-of-bounds rectangle shrinks or is dropped.
    rect &= image.rect();
    if (rect.isEmpty()) continue;
    QImage piece(rect.size(), QImage::Format_RGBA8888_Premultiplied);
    if (piece.isNull()) return false;
    PremultiplyRgba8888(image, rect, piece);
    pendingPieces_.emplace_back(std::move(piece), rect.topLeft());
  }
  pixelFrame_ = frameNumber;
  return true;
}

bool FrameTexture::SetImage(const QImage& image, bool alphaInImage) {
  if (image.isNull()) return false;
  // A whole image replaces everything staged before, including pieces and planes, and forgets the
  // held pixel frame; SetPixelFrame sets pixelFrame_ again after this returns.
  pendingPieces_.clear();
  pixelFrame_ = 0;
  planar_ = false;
  planesPending_ = false;
  planes_.reset();
  size_ = image.size();
  float_ = false;
  switch (image.format()) {
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGB32:
      // These formats are either premultiplied or have no alpha, so the image is shared as it is.
      pending_ = image;  // shared; converted at commit only when BGRA textures are missing
      return true;
    case QImage::Format_RGBA8888: {
      // When the window's plane supplies alpha, the image's alpha channel is never read, so
      // straight colour can go up unmodified.
      if (!alphaInImage) {
        pending_ = image;
        return true;
      }
      // Premultiplied pixels go into a free staging buffer rather than a new image, so steady
      // playback reuses two allocations.
      QImage& staging = FreeStaging(staging_, size_, QImage::Format_RGBA8888_Premultiplied);
      PremultiplyRgba8888(image, image.rect(), staging);
      pending_ = staging;
      return true;
    }
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX16FPx4:
      // Float textures are used only when not disabled and the QRhi reported RGBA16F support in
      // NoteRhi; otherwise the processor SDR mapping runs.
      if (floatAllowed_ && floatSupported_) {
        float_ = true;
        pending_ = image;
      } else {
        QImage& staging = FreeStaging(staging_, size_, QImage::Format_RGBA8888_Premultiplied);
        ConvertScrgbToSdr(image, staging);
        pending_ = staging;
      }
      return true;
    case QImage::Format_Invalid:
      return false;
    case QImage::Format_ARGB32:
      if (!alphaInImage) {
        pending_ = image;
        return true;
      }
      pending_ = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      return !pending_.isNull();
    default:
      // Any other format is converted to premultiplied RGBA8888; a failed conversion yields a null
      // image and false.
      pending_ = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
      return !pending_.isNull();
  }
}

bool FrameTexture::SetPlanes(std::shared_ptr<const VideoPlanes> planes) {
  // Every plane needs data and a stride covering its row of samples; on rejection the previous
  // staged content stays untouched.
  if (!planes || planes->width < 1 || planes->height < 1) return false;
  for (int i = 0; i < VideoPlanes::kCount; ++i) {
    if (!planes->data[i] || planes->stride[i] < planes->PlaneWidth(i) * planes->BytesPerSample()) {
      return false;
    }
  }
  // Switching to planes discards any staged image or pieces, so a later commit takes only the
  // planar path.
  pending_ = QImage();
  pendingPieces_.clear();
  pixelFrame_ = 0;
  float_ = false;
  planar_ = true;
  planesPending_ = true;
  size_ = QSize(planes->width, planes->height);
  planes_ = std::move(planes);
  return true;
}

bool FrameTexture::SixteenBitPlanes() const {
  // Planes are only uploaded as 16-bit words when samples exceed 8 bits and R16 textures are
  // supported.
  return planar_ && planes_ && planes_->bitDepth > 8 && sixteenBitSupported_;
}

void FrameTexture::NoteRhi(QRhi* rhi) {
  // Only the first call with a QRhi queries support; later calls, even with another QRhi, keep
  // those answers.
  if (floatChecked_ || !rhi) return;
  floatChecked_ = true;
  floatSupported_ = rhi->isTextureFormatSupported(QRhiTexture::RGBA16F);
  sixteenBitSupported_ = rhi->isTextureFormatSupported(QRhiTexture::R16);
}

void FrameTexture::UploadPlanes(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) {
  // Cleared first, so a failed texture creation below does not retry the same planes at every
  // commit.
  planesPending_ = false;
  const VideoPlanes& planes = *planes_;
  const bool deep = planes.bitDepth > 8;
  const bool sixteen = SixteenBitPlanes();
  const QRhiTexture::Format format = sixteen ? QRhiTexture::R16 : QRhiTexture::R8;
  for (int i = 0; i < VideoPlanes::kCount; ++i) {
    // Plane 0 (luma) lives in this texture's own QRhiTexture; planes 1 and 2 fill the two
    // PlaneTexture objects, whose sizes are set here.
    QRhiTexture*& texture = i == 0 ? texture_ : chroma_[i - 1].texture_;
    const QSize size(planes.PlaneWidth(i), planes.PlaneHeight(i));
    if (i > 0) chroma_[i - 1].size_ = size;
    if (!EnsureTexture(rhi, texture, format, size)) return;
    const int width = size.width();
    const int rows = size.height();
    QRhiTextureSubresourceUploadDescription description;
    if (deep && !sixteen) {
      // Without 16-bit textures deep samples keep their top 8 bits, in rows padded to 4
      // bytes (the unpack alignment) and uploaded with that stride.
      QByteArray& narrowed = narrowed_[i];
      // Rows are padded to a multiple of 4 bytes: a width of 961 becomes a pitch of 964.
      const qsizetype pitch = (qsizetype(width) + 3) & ~qsizetype(3);
      narrowed.resize(pitch * rows);
      const int shift = planes.bitDepth - 8;
      for (int y = 0; y < rows; ++y) {
        const auto* in = reinterpret_cast<const uint16_t*>(planes.data[i] +
                                                           qsizetype(planes.stride[i]) * y);
        auto* out = reinterpret_cast<uchar*>(narrowed.data()) + pitch * y;
        // With 10-bit samples the shift is 2, so 1023 becomes 255; std::min caps values whose
        // stray high bits exceed the declared depth.
        for (int x = 0; x < width; ++x) out[x] = uchar(std::min(in[x] >> shift, 255));
      }
      description = QRhiTextureSubresourceUploadDescription(narrowed);
      description.setDataStride(quint32(pitch));
      bytesUploaded.fetch_add(quint64(width) * quint64(rows), std::memory_order_relaxed);
    } else {
      // Read in place: the rows of the decoder's buffer with its stride.
      const qsizetype rowBytes = qsizetype(width) * planes.BytesPerSample();
      // The size stops at the last row's pixels rather than a full stride, so the upload never
      // reads past the end of the decoder's buffer.
      const qsizetype bytes = qsizetype(planes.stride[i]) * (rows - 1) + rowBytes;
      description = QRhiTextureSubresourceUploadDescription(
          QByteArray::fromRawData(reinterpret_cast<const char*>(planes.data[i]), bytes));
      description.setDataStride(quint32(planes.stride[i]));
      bytesUploaded.fetch_add(quint64(rowBytes) * quint64(rows), std::memory_order_relaxed);
    }
    resourceUpdates->uploadTexture(
        texture, QRhiTextureUploadDescription(QRhiTextureUploadEntry(0, 0, description)));
  }
  // The batch reads the planes when it is submitted, after this frame's preparation; the
  // ones of the previous upload have been read by then.
  uploaded_ = planes_;
}

void FrameTexture::commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) {
  if (!rhi || !resourceUpdates) return;
  // The previous upload has been submitted: what it read may go.
  uploadedImage_ = QImage();
  if (planar_) {
    if (planesPending_ && planes_) UploadPlanes(rhi, resourceUpdates);
    return;
  }
  // Image mode no longer needs planes kept alive for a past upload.
  uploaded_.reset();
  // A full image, if staged, is uploaded before the pieces, so pieces staged after it patch the
  // new picture.
  if (!pending_.isNull()) UploadImage(rhi, resourceUpdates);
  if (pendingPieces_.empty()) return;
  std::vector<std::pair<QImage, QPoint>> pieces;
  pieces.swap(pendingPieces_);
  // Pieces are premultiplied RGBA8888 and can only patch an RGBA8 texture holding the base
  // picture; otherwise they are dropped.
  if (!texture_ || texture_->format() != QRhiTexture::RGBA8) {
    pixelFrame_ = 0;  // the texture does not hold the picture the pieces change
    return;
  }
  // All pieces go in one upload description, one entry per rectangle, at their destination
  // corners.
  QVarLengthArray<QRhiTextureUploadEntry, 8> entries;
  for (const auto& [piece, at] : pieces) {
    QRhiTextureSubresourceUploadDescription description(piece);
    description.setDestinationTopLeft(at);
    entries.append(QRhiTextureUploadEntry(0, 0, description));
    bytesUploaded.fetch_add(quint64(piece.sizeInBytes()), std::memory_order_relaxed);
  }
  QRhiTextureUploadDescription upload;
  upload.setEntries(entries.cbegin(), entries.cend());
  resourceUpdates->uploadTexture(texture_, upload);
}

void FrameTexture::UploadImage(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) {
  // pending_ is cleared explicitly so the next commit does not upload the same image again.
  QImage image = std::move(pending_);
  pending_ = QImage();

  QRhiTexture::Format format = QRhiTexture::RGBA8;
  if (IsFloatFormat(image.format())) {
    // Float images keep linear scRGB values in RGBA16F.
    format = QRhiTexture::RGBA16F;
  } else if (image.format() == QImage::Format_ARGB32_Premultiplied ||
             image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_RGB32) {
    // ARGB32-family images go up as BGRA8 where supported, avoiding a conversion; otherwise they
    // are converted on the processor.
    if (rhi->isTextureFormatSupported(QRhiTexture::BGRA8)) {
      format = QRhiTexture::BGRA8;
    } else {
      image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    }
  }

  if (!EnsureTexture(rhi, texture_, format, image.size())) {
    pixelFrame_ = 0;
    return;
  }
  const qsizetype rowBytes = qsizetype(image.width()) * (image.depth() / 8);
  bytesUploaded.fetch_add(quint64(rowBytes) * quint64(image.height()), std::memory_order_relaxed);
  // Tightly packed rows can go as an image. Example: width 1000 at 32 bits is 4000 row bytes; a
  // bytesPerLine of 4032 takes the stride path below.
  if (image.bytesPerLine() == rowBytes) {
    resourceUpdates->uploadTexture(
        texture_, QRhiTextureUploadDescription(
                      QRhiTextureUploadEntry(0, 0, QRhiTextureSubresourceUploadDescription(image))));
    return;
  }
  // Rows longer than their pixels (the decoder's pooled images align rows to 64 bytes):
  // Qt's OpenGL backend reads an image as rows of exactly its width, so the rows go as
  // data with their stride, read in place and held until the upload has been submitted.
  const qsizetype bytes = image.bytesPerLine() * (image.height() - 1) + rowBytes;
  QRhiTextureSubresourceUploadDescription description(
      QByteArray::fromRawData(reinterpret_cast<const char*>(image.constBits()), bytes));
  description.setDataStride(quint32(image.bytesPerLine()));
  resourceUpdates->uploadTexture(
      texture_, QRhiTextureUploadDescription(QRhiTextureUploadEntry(0, 0, description)));
  // The image is kept because the raw-data upload points into its pixels until the batch is
  // submitted.
  uploadedImage_ = std::move(image);
}

// ---------------------------------------------------------------------------------------

AlphaTexture::AlphaTexture() { setFiltering(QSGTexture::Linear); }

AlphaTexture::~AlphaTexture() { delete texture_; }

qint64 AlphaTexture::comparisonKey() const { return qint64(quintptr(this)); }

void AlphaTexture::SetPlane(std::shared_ptr<const AlphaPlane> plane) {
  // A plane whose byte count differs from width times height is treated as opaque rather than read
  // out of bounds.
  const bool opaque = !plane || plane->bytes.empty() || plane->width == 0 || plane->height == 0 ||
                      plane->bytes.size() != size_t(plane->width) * plane->height;
  pending_ = opaque ? nullptr : std::move(plane);
  // An opaque plane becomes a 1x1 texture, so the shader samples 255 everywhere.
  size_ = pending_ ? QSize(int(pending_->width), int(pending_->height)) : QSize(1, 1);
  staged_ = true;
}

void AlphaTexture::commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) {
  // Nothing staged means the texture keeps its last contents; repeated commits within one frame do
  // no work.
  if (!staged_ || !rhi || !resourceUpdates) return;
  staged_ = false;
  if (!EnsureTexture(rhi, texture_, QRhiTexture::R8, size_)) return;
  static const char kOpaque[4] = {char(kAlphaOpaque), char(kAlphaOpaque), char(kAlphaOpaque),
                                  char(kAlphaOpaque)};
  QRhiTextureSubresourceUploadDescription description;
  // Widths that are multiples of 4 already meet the row alignment, so the plane's bytes are
  // uploaded in place without a copy.
  if (pending_ && pending_->width % kRowAlignment == 0) {
    const auto* bytes = reinterpret_cast<const char*>(pending_->bytes.data());
    description = QRhiTextureSubresourceUploadDescription(
        QByteArray::fromRawData(bytes, qsizetype(pending_->bytes.size())));
    description.setDataStride(pending_->width);
  } else if (pending_) {
    // Rows of other widths are copied to aligned rows, whatever row alignment the driver
    // is left with.
    const qsizetype width = pending_->width;
    // Example: width 5 gives a stride of 8, so each row is copied into aligned_ with three bytes
    // of padding.
    const qsizetype stride = (width + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    aligned_.resize(stride * pending_->height);
    for (qsizetype y = 0; y < qsizetype(pending_->height); ++y) {
      std::memcpy(aligned_.data() + y * stride, pending_->bytes.data() + y * width, size_t(width));
    }
    description = QRhiTextureSubresourceUploadDescription(aligned_);
    description.setDataStride(quint32(stride));
  } else {
    // Only the first byte is uploaded, filling the single texel of the 1x1 texture.
    description = QRhiTextureSubresourceUploadDescription(QByteArray::fromRawData(kOpaque, 1));
  }
  resourceUpdates->uploadTexture(
      texture_, QRhiTextureUploadDescription(QRhiTextureUploadEntry(0, 0, description)));
  // The batch reads the plane when it is submitted; the previous one has been read by then.
  uploaded_ = std::move(pending_);
}

AlphaMaterial::AlphaMaterial() { setFlag(QSGMaterial::Blending); }

AlphaMaterial::~AlphaMaterial() { delete alphaTexture; }

void AlphaMaterial::UpdateVariant() {
  const HdrOutputValues hdr = ReadHdrOutput(window);
  // A null or empty plane counts as opaque; the YUV branch tests only this, and the image branches
  // test the same condition again.
  const bool opaquePlane = !plane || plane->bytes.empty();
  if (planar) {
    variant_ = !hdr.hdrActive && opaquePlane ? AlphaShaderVariant::YuvOpaque : AlphaShaderVariant::Yuv;
  } else if (scrgbFrame || hdr.hdrActive) {
    variant_ = AlphaShaderVariant::General;
  } else if (!pixelFrame && (!plane || plane->bytes.empty())) {
    variant_ = AlphaShaderVariant::Opaque;
  } else {
    variant_ = AlphaShaderVariant::Sdr;
  }
  // Only the two opaque variants draw without blending.
  setFlag(QSGMaterial::Blending,
          variant_ != AlphaShaderVariant::Opaque && variant_ != AlphaShaderVariant::YuvOpaque);
}

QSGMaterialType* AlphaMaterial::type() const {
  // One static type per variant makes the scene graph build and cache a separate shader for each
  // variant; the index depends on the enum order.
  static QSGMaterialType types[kVariantCount];
  return &types[static_cast<int>(variant_)];
}

QSGMaterialShader* AlphaMaterial::createShader(QSGRendererInterface::RenderMode) const {
  return new AlphaShader(variant_);
}

AlphaShader::AlphaShader(AlphaShaderVariant variant) {
  setShaderFileName(VertexStage, QString::fromLatin1(kVertexShader));
  const char* fragment = kFragmentShader;
  switch (variant) {
    case AlphaShaderVariant::Opaque: fragment = kOpaqueFragmentShader; break;
    case AlphaShaderVariant::Sdr: fragment = kSdrFragmentShader; break;
    case AlphaShaderVariant::Yuv: fragment = kYuvFragmentShader; break;
    case AlphaShaderVariant::YuvOpaque: fragment = kYuvOpaqueFragmentShader; break;
    case AlphaShaderVariant::General: break;
  }
  setShaderFileName(FragmentStage, QString::fromLatin1(fragment));
}

// Fills the block laid out by the kParams offsets; the combined matrix is 16 floats, 64 bytes.
bool AlphaShader::updateUniformData(RenderState& state, QSGMaterial* newMaterial, QSGMaterial*) {
  auto* material = static_cast<AlphaMaterial*>(newMaterial);
  QByteArray* block = state.uniformData();
  Q_ASSERT(block->size() >= kParamsBytes);
  char* data = block->data();

  const QMatrix4x4 matrix = state.combinedMatrix();
  std::memcpy(data + kParamsMatrixOffset, matrix.constData(), 64);
  const float opacity = state.opacity();
  std::memcpy(data + kParamsOpacityOffset, &opacity, sizeof opacity);
  std::memcpy(data + kParamsAlphaScaleOffset, material->alphaScale, sizeof material->alphaScale);

  const HdrOutputValues hdr = ReadHdrOutput(material->window);
  // The colour vec4 carries flags as floats: scRGB frame, HDR output active, SDR white scale,
  // pixel frame.
  const float color[4] = {material->scrgbFrame ? 1.0f : 0.0f, hdr.hdrActive ? 1.0f : 0.0f,
                          hdr.sdrWhiteScale, material->pixelFrame ? 1.0f : 0.0f};
  std::memcpy(data + kParamsColorOffset, color, sizeof color);
  // The YUV rows and chroma map are written only when the block is large enough to hold them.
  if (material->planar && block->size() >= kParamsYuvBytes) {
    std::memcpy(data + kParamsYuvRowsOffset, material->yuvRows, sizeof material->yuvRows);
    std::memcpy(data + kParamsChromaMapOffset, material->chromaMap, sizeof material->chromaMap);
  }
  return true;
}

void AlphaShader::updateSampledImage(RenderState& state, int binding, QSGTexture** texture,
                                     QSGMaterial* newMaterial, QSGMaterial*) {
  auto* material = static_cast<AlphaMaterial*>(newMaterial);
  QSGTexture* chosen = nullptr;
  if (binding == kColorTextureBinding) {
    chosen = material->frameTexture;
    // The frame texture's commit fills the chroma textures (bindings 3 and 4).
  } else if (binding == kAlphaTextureBinding) {
    chosen = material->alphaTexture;
  } else if (binding == kCbTextureBinding || binding == kCrTextureBinding) {
    // Filled by the frame texture's commit (binding 1, prepared first).
    *texture = material->chromaTextures[binding - kCbTextureBinding];
    return;
  }
  if (!chosen) return;
  // Uploads whatever the texture staged into this frame's batch before the texture is bound.
  chosen->commitTextureOperations(state.rhi(), state.resourceUpdateBatch());
  *texture = chosen;
}

// ---------------------------------------------------------------------------------------

AlphaTextureNode::AlphaTextureNode()
    : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4, 0, QSGGeometry::UnsignedShortType) {
  // Four vertices in a triangle strip form the textured rectangle that SetRect fills.
  geometry_.setDrawingMode(QSGGeometry::DrawTriangleStrip);
  setGeometry(&geometry_);
  setMaterial(&material_);
}

AlphaTextureNode::~AlphaTextureNode() {
  // Both textures are deleted here and the pointers nulled, so the material's own destructor,
  // which deletes alphaTexture, runs on null.
  delete material_.frameTexture;
  material_.frameTexture = nullptr;
  delete material_.alphaTexture;
  material_.alphaTexture = nullptr;
  material_.plane.reset();
}

void AlphaTextureNode::UpdateFrame(QSGTexture* texture, std::shared_ptr<const AlphaPlane> plane,
                                   QQuickWindow* window, bool scrgbFrame, bool pixelFrame) {
  // Handing back the current texture keeps it; a different one replaces and deletes the old.
  if (texture != material_.frameTexture) {
    delete material_.frameTexture;
    material_.frameTexture = texture;
  }
  if (texture) texture->setFiltering(QSGTexture::Linear);
  // Only a FrameTexture holding planes switches the material to planar mode; any other texture
  // clears the chroma bindings.
  auto* frameTexture = dynamic_cast<FrameTexture*>(texture);
  const VideoPlanes* planes = frameTexture ? frameTexture->Planes() : nullptr;
  material_.planar = planes != nullptr;
  if (planes) {
    material_.chromaTextures[0] = frameTexture->ChromaTexture(0);
    material_.chromaTextures[1] = frameTexture->ChromaTexture(1);
    YuvToRgbRows(*planes, frameTexture->SixteenBitPlanes(), material_.yuvRows);
    ChromaMapping(*planes, material_.chromaMap);
  } else {
    material_.chromaTextures[0] = material_.chromaTextures[1] = nullptr;
  }
  material_.scrgbFrame = scrgbFrame;
  material_.window = window;

  // The alpha texture is restaged when first made, when switching between pixel and plane frames,
  // or when a plane frame's plane object changes. Without a window nothing is staged.
  const bool rebuild = !material_.alphaTexture || pixelFrame != material_.pixelFrame ||
                       (!pixelFrame && plane != material_.plane);
  if (rebuild && window) {
    if (!material_.alphaTexture) material_.alphaTexture = new AlphaTexture;
    // Pixel frames take alpha from the image, so the alpha texture is set opaque.
    material_.alphaTexture->SetPlane(pixelFrame ? nullptr : plane);
  }
  material_.pixelFrame = pixelFrame;
  material_.plane = std::move(plane);

  // alphaScale maps the frame's texture size onto the plane's: a 1920-wide texture over a 960-wide
  // plane gives 2.0.
  if (texture && material_.plane && material_.plane->width > 0 && material_.plane->height > 0) {
    const QSize size = texture->textureSize();
    material_.alphaScale[0] = float(size.width()) / float(material_.plane->width);
    material_.alphaScale[1] = float(size.height()) / float(material_.plane->height);
  }
  material_.UpdateVariant();
  markDirty(QSGNode::DirtyMaterial);
}

void AlphaTextureNode::RefreshOutput() {
  // The HDR state is read again so the variant and blending flag follow the window's output.
  material_.UpdateVariant();
  markDirty(QSGNode::DirtyMaterial);
}

void AlphaTextureNode::SetRect(const QRectF& target, const QRectF& source) {
  // Writes the four strip vertices with positions from `target` and texture coordinates from
  // `source`.
  QSGGeometry::updateTexturedRectGeometry(&geometry_, target, source);
  markDirty(QSGNode::DirtyGeometry);
}

}  // namespace zorvanesse::media
