#include "media/video/AlphaRendering.h"

#include <QFloat16>
#include <QMatrix4x4>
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
constexpr int kVariantCount = 3;

constexpr float kScrgbToReferenceWhite = 0.3940886557f;  // 80 / 203 nits
constexpr float kShoulderStart = 0.75f;
constexpr float kShoulderRange = 0.25f;
constexpr float kMinAlpha = 0.0001f;

std::atomic<quint64> textureAllocations{0};

// Premultiplies straight 8-bit RGBA (byte order R G B A) into `out`.
void PremultiplyRgba8888(const QImage& source, QImage& out) {
  const int width = source.width();
  for (int y = 0; y < source.height(); ++y) {
    const uchar* in = source.constScanLine(y);
    uchar* to = out.scanLine(y);
    for (int x = 0; x < width; ++x, in += 4, to += 4) {
      const unsigned a = in[3];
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
  return x < 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

void MapScrgbToSdr(float rgb[3]) {
  for (int i = 0; i < 3; ++i) rgb[i] = std::max(rgb[i] * kScrgbToReferenceWhite, 0.0f);
  const float peak = std::max({rgb[0], rgb[1], rgb[2]});
  if (peak > kShoulderStart) {
    const float s = peak - kShoulderStart;
    const float m = kShoulderStart + kShoulderRange * s / (s + kShoulderRange);
    for (int i = 0; i < 3; ++i) rgb[i] *= m / peak;
  }
  for (int i = 0; i < 3; ++i) rgb[i] = SrgbEncode(rgb[i]);
}

uchar ToByte(float v) {
  return static_cast<uchar>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

bool IsFloatFormat(QImage::Format format) {
  return format == QImage::Format_RGBA16FPx4 || format == QImage::Format_RGBA16FPx4_Premultiplied ||
         format == QImage::Format_RGBX16FPx4;
}

// Staging buffer of `size` and `format` that no pending upload still shares; two buffers
// alternate so that the one the previous frame uploaded is left alone.
QImage& FreeStaging(QImage (&buffers)[2], QSize size, QImage::Format format) {
  for (QImage& buffer : buffers) {
    if (buffer.size() == size && buffer.format() == format && buffer.isDetached()) return buffer;
  }
  for (QImage& buffer : buffers) {
    if (buffer.isNull() || buffer.isDetached()) {
      buffer = QImage(size, format);
      return buffer;
    }
  }
  buffers[0] = QImage(size, format);
  return buffers[0];
}

}  // namespace

void ConvertScrgbToSdr(const QImage& source, QImage& out) {
  if (out.size() != source.size() || out.format() != QImage::Format_RGBA8888_Premultiplied ||
      !out.isDetached()) {
    out = QImage(source.size(), QImage::Format_RGBA8888_Premultiplied);
  }
  const bool opaque = source.format() == QImage::Format_RGBX16FPx4;
  for (int y = 0; y < source.height(); ++y) {
    const auto* in = reinterpret_cast<const qfloat16*>(source.constScanLine(y));
    uchar* to = out.scanLine(y);
    for (int x = 0; x < source.width(); ++x, in += 4, to += 4) {
      const float a = opaque ? 1.0f : std::clamp(static_cast<float>(in[3]), 0.0f, 1.0f);
      const float divisor = std::max(a, kMinAlpha);
      float rgb[3] = {in[0] / divisor, in[1] / divisor, in[2] / divisor};
      MapScrgbToSdr(rgb);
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

qint64 FrameTexture::comparisonKey() const { return qint64(quintptr(this)); }

QRhiTexture* FrameTexture::rhiTexture() const { return texture_; }

bool FrameTexture::SetImage(const QImage& image, bool alphaInImage) {
  if (image.isNull()) return false;
  size_ = image.size();
  float_ = false;
  switch (image.format()) {
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGB32:
      pending_ = image;  // shared; converted at commit only when BGRA textures are missing
      return true;
    case QImage::Format_RGBA8888: {
      if (!alphaInImage) {
        pending_ = image;
        return true;
      }
      QImage& staging = FreeStaging(staging_, size_, QImage::Format_RGBA8888_Premultiplied);
      PremultiplyRgba8888(image, staging);
      pending_ = staging;
      return true;
    }
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX16FPx4:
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
      pending_ = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
      return !pending_.isNull();
  }
}

void FrameTexture::NoteRhi(QRhi* rhi) {
  if (floatChecked_ || !rhi) return;
  floatChecked_ = true;
  floatSupported_ = rhi->isTextureFormatSupported(QRhiTexture::RGBA16F);
}

void FrameTexture::commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) {
  if (pending_.isNull() || !rhi || !resourceUpdates) return;
  QImage image = std::move(pending_);
  pending_ = QImage();

  QRhiTexture::Format format = QRhiTexture::RGBA8;
  if (IsFloatFormat(image.format())) {
    format = QRhiTexture::RGBA16F;
  } else if (image.format() == QImage::Format_ARGB32_Premultiplied ||
             image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_RGB32) {
    if (rhi->isTextureFormatSupported(QRhiTexture::BGRA8)) {
      format = QRhiTexture::BGRA8;
    } else {
      image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    }
  }

  if (!texture_ || texture_->pixelSize() != image.size() || texture_->format() != format) {
    delete texture_;
    texture_ = rhi->newTexture(format, image.size(), 1, {});
    textureAllocations.fetch_add(1, std::memory_order_relaxed);
    if (!texture_->create()) {
      delete texture_;
      texture_ = nullptr;
      return;
    }
  }
  resourceUpdates->uploadTexture(
      texture_,
      QRhiTextureUploadDescription(QRhiTextureUploadEntry(0, 0, QRhiTextureSubresourceUploadDescription(image))));
}

// ---------------------------------------------------------------------------------------

AlphaMaterial::AlphaMaterial() { setFlag(QSGMaterial::Blending); }

AlphaMaterial::~AlphaMaterial() { delete alphaTexture; }

void AlphaMaterial::UpdateVariant() {
  const HdrOutputValues hdr = ReadHdrOutput(window);
  if (scrgbFrame || hdr.hdrActive) {
    variant_ = AlphaShaderVariant::General;
  } else if (!pixelFrame && (!plane || plane->bytes.empty())) {
    variant_ = AlphaShaderVariant::Opaque;
  } else {
    variant_ = AlphaShaderVariant::Sdr;
  }
  setFlag(QSGMaterial::Blending, variant_ != AlphaShaderVariant::Opaque);
}

QSGMaterialType* AlphaMaterial::type() const {
  static QSGMaterialType types[kVariantCount];
  return &types[static_cast<int>(variant_)];
}

QSGMaterialShader* AlphaMaterial::createShader(QSGRendererInterface::RenderMode) const {
  return new AlphaShader(variant_);
}

AlphaShader::AlphaShader(AlphaShaderVariant variant) {
  setShaderFileName(VertexStage, QString::fromLatin1(kVertexShader));
  const char* fragment = variant == AlphaShaderVariant::Opaque ? kOpaqueFragmentShader
                         : variant == AlphaShaderVariant::Sdr  ? kSdrFragmentShader
                                                               : kFragmentShader;
  setShaderFileName(FragmentStage, QString::fromLatin1(fragment));
}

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
  const float color[4] = {material->scrgbFrame ? 1.0f : 0.0f, hdr.hdrActive ? 1.0f : 0.0f,
                          hdr.sdrWhiteScale, material->pixelFrame ? 1.0f : 0.0f};
  std::memcpy(data + kParamsColorOffset, color, sizeof color);
  return true;
}

void AlphaShader::updateSampledImage(RenderState& state, int binding, QSGTexture** texture,
                                     QSGMaterial* newMaterial, QSGMaterial*) {
  auto* material = static_cast<AlphaMaterial*>(newMaterial);
  QSGTexture* chosen = nullptr;
  if (binding == kColorTextureBinding) {
    chosen = material->frameTexture;
  } else if (binding == kAlphaTextureBinding) {
    chosen = material->alphaTexture;
  }
  if (!chosen) return;
  chosen->commitTextureOperations(state.rhi(), state.resourceUpdateBatch());
  *texture = chosen;
}

// ---------------------------------------------------------------------------------------

AlphaTextureNode::AlphaTextureNode()
    : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4, 0, QSGGeometry::UnsignedShortType) {
  geometry_.setDrawingMode(QSGGeometry::DrawTriangleStrip);
  setGeometry(&geometry_);
  setMaterial(&material_);
}

AlphaTextureNode::~AlphaTextureNode() {
  delete material_.frameTexture;
  material_.frameTexture = nullptr;
  delete material_.alphaTexture;
  material_.alphaTexture = nullptr;
  material_.plane.reset();
}

void AlphaTextureNode::UpdateFrame(QSGTexture* texture, std::shared_ptr<const AlphaPlane> plane,
                                   QQuickWindow* window, bool scrgbFrame, bool pixelFrame) {
  if (texture != material_.frameTexture) {
    delete material_.frameTexture;
    material_.frameTexture = texture;
  }
  if (texture) texture->setFiltering(QSGTexture::Linear);
  material_.scrgbFrame = scrgbFrame;
  material_.window = window;

  const bool rebuild = !material_.alphaTexture || pixelFrame != material_.pixelFrame ||
                       (!pixelFrame && plane != material_.plane);
  if (rebuild && window) {
    QImage image;
    if (pixelFrame || !plane || plane->bytes.empty()) {
      image = QImage(1, 1, QImage::Format_Grayscale8);
      image.fill(kAlphaOpaque);
    } else {
      image = QImage(plane->bytes.data(), int(plane->width), int(plane->height), int(plane->width),
                     QImage::Format_Grayscale8);
    }
    delete material_.alphaTexture;
    material_.alphaTexture = window->createTextureFromImage(image);
    if (material_.alphaTexture) material_.alphaTexture->setFiltering(QSGTexture::Linear);
  }
  material_.pixelFrame = pixelFrame;
  material_.plane = std::move(plane);

  if (texture && material_.plane && material_.plane->width > 0 && material_.plane->height > 0) {
    const QSize size = texture->textureSize();
    material_.alphaScale[0] = float(size.width()) / float(material_.plane->width);
    material_.alphaScale[1] = float(size.height()) / float(material_.plane->height);
  }
  material_.UpdateVariant();
  markDirty(QSGNode::DirtyMaterial);
}

void AlphaTextureNode::RefreshOutput() {
  material_.UpdateVariant();
  markDirty(QSGNode::DirtyMaterial);
}

void AlphaTextureNode::SetRect(const QRectF& target, const QRectF& source) {
  QSGGeometry::updateTexturedRectGeometry(&geometry_, target, source);
  markDirty(QSGNode::DirtyGeometry);
}

}  // namespace zorvanesse::media
