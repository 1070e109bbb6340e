#pragma once
// Drawing one video frame through the window's alpha: the frame texture that a video
// surface's node reuses for every frame, the node that holds frame and alpha textures,
// and the material and shader that compose colour with alpha.
//
// Conventions: colour textures hold premultiplied colour. FrameTexture premultiplies
// straight-alpha images (QImage::Format_RGBA8888, Format_ARGB32) of pixel frames, whose
// alpha is drawn from the image, while staging them; premultiplied and opaque formats,
// and every video frame (its alpha comes from the plane and the image's alpha channel is
// never read), are uploaded as they are. 16-bit float images
// (scRGB) become RGBA16F textures when the graphics API samples them as floats;
// otherwise they are converted on the processor to 8-bit sRGB with the same soft
// shoulder the shader applies, and drawn as SDR frames.
//
// Thread contract: everything here runs on Qt Quick's render thread (FrameTexture's
// SetImage, the node's UpdateFrame, the shader). The planes read are immutable.
#include <QImage>
#include <QSGGeometryNode>
#include <QSGMaterial>
#include <QSGMaterialShader>
#include <QSGTexture>
#include <atomic>
#include <memory>

#include "media/video/AlphaPlane.h"

class QQuickWindow;
class QRhiTexture;

namespace zorvanesse::media {

// A scene-graph texture whose one QRhiTexture is updated in place for each new frame;
// a new QRhiTexture is made only when the size or pixel format changes.
class FrameTexture final : public QSGTexture {
 public:
  FrameTexture();
  ~FrameTexture() override;

  // Stages `image` for upload at the next commitTextureOperations. The image is shared,
  // not copied, unless it needs premultiplication or conversion. `alphaInImage`: the
  // image's own alpha channel is drawn (pixel frames); otherwise the alpha comes from the
  // window's plane, the channel is never read and straight images are uploaded as they
  // are. False for a null image.
  bool SetImage(const QImage& image, bool alphaInImage);
  // Learns from the window's QRhi whether float textures can be sampled; call before
  // SetImage (the first call decides).
  void NoteRhi(QRhi* rhi);
  // True when the staged or current texture holds linear scRGB float values.
  bool IsFloat() const { return float_; }
  // Whether float images may become RGBA16F textures (tests force the processor path).
  void SetFloatTexturesAllowed(bool allowed) { floatAllowed_ = allowed; }

  qint64 comparisonKey() const override;
  QRhiTexture* rhiTexture() const override;
  QSize textureSize() const override { return size_; }
  bool hasAlphaChannel() const override { return true; }
  bool hasMipmaps() const override { return false; }
  void commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) override;

  // QRhiTexture objects made by all frame textures of the process (the texture-reuse
  // test and the benchmark read it).
  static quint64 TextureAllocations();

 private:
  QRhiTexture* texture_ = nullptr;
  QImage pending_;
  QImage staging_[2];  // reused buffers for premultiplied or converted images
  QSize size_;
  bool float_ = false;
  bool floatAllowed_ = true;
  bool floatChecked_ = false;
  bool floatSupported_ = false;
};

// Converts a linear scRGB half-float image (Format_RGBA16FPx4 or its premultiplied
// form, colour premultiplied) to premultiplied 8-bit sRGB with the shader's SDR mapping:
// 80/203 to reference white, a soft shoulder above 0.75, the sRGB transfer function.
// `out` is reused when it already has the right size and format.
void ConvertScrgbToSdr(const QImage& source, QImage& out);

// Shader programs of the one computation: the general one, and two reductions of its
// SDR branch that a software rasteriser runs much faster (its per-pixel cost is what
// limits 1080p presentation here).
enum class AlphaShaderVariant {
  General,  // scRGB frame or HDR output
  Sdr,      // SDR frame on SDR output: min(colour, alpha)
  Opaque,   // SDR video frame with an opaque plane on SDR output: the colour, no blending
};

class AlphaMaterial final : public QSGMaterial {
 public:
  AlphaMaterial();
  ~AlphaMaterial() override;

  QSGMaterialType* type() const override;
  QSGMaterialShader* createShader(QSGRendererInterface::RenderMode renderMode) const override;

  // Chooses the variant from the flags, the plane and the window's HDR output, and sets
  // the blending flag to match.
  void UpdateVariant();
  AlphaShaderVariant Variant() const { return variant_; }

  QSGTexture* frameTexture = nullptr;  // owned through the node
  QSGTexture* alphaTexture = nullptr;  // owned
  float alphaScale[2] = {1.0f, 1.0f};
  bool scrgbFrame = false;
  bool pixelFrame = false;
  QQuickWindow* window = nullptr;
  std::shared_ptr<const AlphaPlane> plane;

 private:
  AlphaShaderVariant variant_ = AlphaShaderVariant::Sdr;
};

class AlphaShader final : public QSGMaterialShader {
 public:
  explicit AlphaShader(AlphaShaderVariant variant = AlphaShaderVariant::General);

  bool updateUniformData(RenderState& state, QSGMaterial* newMaterial,
                         QSGMaterial* oldMaterial) override;
  void updateSampledImage(RenderState& state, int binding, QSGTexture** texture,
                          QSGMaterial* newMaterial, QSGMaterial* oldMaterial) override;
};

// Byte layout of the shader's uniform block.
inline constexpr int kParamsMatrixOffset = 0;
inline constexpr int kParamsOpacityOffset = 64;
inline constexpr int kParamsAlphaScaleOffset = 72;
inline constexpr int kParamsColorOffset = 80;
inline constexpr int kParamsBytes = 96;
inline constexpr int kColorTextureBinding = 1;
inline constexpr int kAlphaTextureBinding = 2;

class AlphaTextureNode final : public QSGGeometryNode {
 public:
  AlphaTextureNode();
  ~AlphaTextureNode() override;

  // Shows `texture` (ownership passes to the node; handing the current texture again
  // keeps it) with `plane` as its alpha. `plane` must not be null.
  void UpdateFrame(QSGTexture* texture, std::shared_ptr<const AlphaPlane> plane,
                   QQuickWindow* window, bool scrgbFrame, bool pixelFrame);
  // Writes the textured rectangle: `target` in item coordinates, `source` in normalised
  // texture coordinates.
  void SetRect(const QRectF& target, const QRectF& source);

  AlphaMaterial* Material() { return &material_; }
  // Re-reads the window's HDR output (its generation changed).
  void RefreshOutput();

 private:
  QSGGeometry geometry_;
  AlphaMaterial material_;
};

}  // namespace zorvanesse::media
