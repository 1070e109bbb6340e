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
// shoulder the shader applies, and drawn as SDR frames. Planar Y'CbCr frames become one
// one-channel texture per plane (8 bits, or 16 for deeper samples), uploaded straight from
// the decoder's buffers, and a shader variant converts them with the frame's matrix and
// range.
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
#include <utility>
#include <vector>

#include "media/video/AlphaPlane.h"
#include "media/video/VideoFrame.h"

class QQuickWindow;
class QRhiTexture;

namespace zorvanesse::media {

// One chroma plane of a planar frame as a scene-graph texture; its FrameTexture makes and
// fills the QRhiTexture.
class PlaneTexture final : public QSGTexture {
 public:
  PlaneTexture();
  ~PlaneTexture() override;

  qint64 comparisonKey() const override;
  QRhiTexture* rhiTexture() const override { return texture_; }
  QSize textureSize() const override { return size_; }
  bool hasAlphaChannel() const override { return false; }
  bool hasMipmaps() const override { return false; }

 private:
  friend class FrameTexture;
  QRhiTexture* texture_ = nullptr;
  QSize size_;
};

// A window's alpha plane as a one-channel 8-bit texture, updated in place when the plane
// changes; a new QRhiTexture is made only when the plane's size changes.
class AlphaTexture final : public QSGTexture {
 public:
  AlphaTexture();
  ~AlphaTexture() override;

  // Stages `plane` for upload, held, not copied, until the upload has been submitted. A
  // null or empty plane is opaque: one texel of 255.
  void SetPlane(std::shared_ptr<const AlphaPlane> plane);

  qint64 comparisonKey() const override;
  QRhiTexture* rhiTexture() const override { return texture_; }
  QSize textureSize() const override { return size_; }
  bool hasAlphaChannel() const override { return false; }
  bool hasMipmaps() const override { return false; }
  void commitTextureOperations(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates) override;

 private:
  QRhiTexture* texture_ = nullptr;
  QSize size_;
  std::shared_ptr<const AlphaPlane> pending_;
  std::shared_ptr<const AlphaPlane> uploaded_;
  QByteArray aligned_;  // rows of planes whose width is not a multiple of 4
  bool staged_ = false;
};

// A scene-graph texture whose QRhiTexture (one per plane for planar frames) is updated in
// place for each new frame; a new QRhiTexture is made only when the size or pixel format
// changes.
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
  // Stages a pixel frame (straight RGBA, alpha drawn from the image) of host frame
  // `frameNumber`. When the texture holds, or has staged, a host frame that `changes` names,
  // only the rectangles changed since it are premultiplied and uploaded into the texture;
  // otherwise the whole picture, as SetImage does. False for a null image.
  bool SetPixelFrame(const QImage& image, uint64_t frameNumber,
                     const std::vector<PixelFrameChange>& changes);
  // Stages the three planes of a decoded picture for upload, shared, not copied: the
  // planes are held until the upload that reads them has been submitted. The texture
  // itself then holds the luma plane; ChromaTexture the other two. False for empty planes.
  bool SetPlanes(std::shared_ptr<const VideoPlanes> planes);
  // The planes staged or shown; null when the texture holds an image.
  const VideoPlanes* Planes() const { return planar_ ? planes_.get() : nullptr; }
  // Whether the planes' samples are uploaded as 16-bit words (deep samples where the
  // graphics API has 16-bit textures); otherwise as bytes, deep samples narrowed.
  bool SixteenBitPlanes() const;
  QSGTexture* ChromaTexture(int index) { return &chroma_[index]; }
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
  // Bytes of pixels handed to the graphics API by all frame textures of the process (the
  // benchmarks read it).
  static quint64 BytesUploaded();

 private:
  void UploadPlanes(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates);
  void UploadImage(QRhi* rhi, QRhiResourceUpdateBatch* resourceUpdates);

  QRhiTexture* texture_ = nullptr;
  QImage pending_;
  // Premultiplied changed rectangles of pixel frames and where they go, uploaded after
  // `pending_` in the order staged.
  std::vector<std::pair<QImage, QPoint>> pendingPieces_;
  uint64_t pixelFrame_ = 0;  // host frame the texture holds or has staged; 0: none
  std::shared_ptr<const VideoPlanes> planes_;    // staged or shown
  std::shared_ptr<const VideoPlanes> uploaded_;  // read by the last upload submitted
  QImage uploadedImage_;  // an image with padded rows read by the last upload submitted
  bool planesPending_ = false;
  bool planar_ = false;
  PlaneTexture chroma_[2];
  QByteArray narrowed_[VideoPlanes::kCount];  // deep samples as bytes without R16 textures
  QImage staging_[2];  // reused buffers for premultiplied or converted images
  QSize size_;
  bool float_ = false;
  bool floatAllowed_ = true;
  bool floatChecked_ = false;
  bool floatSupported_ = false;
  bool sixteenBitSupported_ = false;
};

// The rows that turn a planar frame's samples, as its textures return them (0 to 1), into
// R'G'B' (0 to 1): R' = rows[0] . (Y', Cb, Cr, 1), and so on. `sixteenBitSamples`: the
// samples come from 16-bit textures holding `bitDepth` low bits; otherwise from 8-bit
// textures holding the top 8 bits.
void YuvToRgbRows(const VideoPlanes& planes, bool sixteenBitSamples, float rows[3][4]);
// Where a luma texture coordinate samples the chroma textures: uv * map.xy + map.zw,
// following the chroma siting of 4:2:0 pictures.
void ChromaMapping(const VideoPlanes& planes, float map[4]);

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
  Yuv,        // planar frame: converted, then as Sdr (and as General on HDR output)
  YuvOpaque,  // planar frame with an opaque plane on SDR output: converted, no blending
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
  AlphaTexture* alphaTexture = nullptr;  // owned
  float alphaScale[2] = {1.0f, 1.0f};
  bool scrgbFrame = false;
  bool pixelFrame = false;
  // Planar frames: the chroma textures (owned by the frame texture) and the conversion.
  bool planar = false;
  QSGTexture* chromaTextures[2] = {};
  float yuvRows[3][4] = {};
  float chromaMap[4] = {1.0f, 1.0f, 0.0f, 0.0f};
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
inline constexpr int kParamsYuvRowsOffset = 96;  // three vec4 rows
inline constexpr int kParamsChromaMapOffset = 144;
inline constexpr int kParamsYuvBytes = 160;
inline constexpr int kColorTextureBinding = 1;
inline constexpr int kAlphaTextureBinding = 2;
inline constexpr int kCbTextureBinding = 3;
inline constexpr int kCrTextureBinding = 4;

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
