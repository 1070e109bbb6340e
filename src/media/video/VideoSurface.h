#pragma once
// The Qt Quick item that presents one video stream (QML element "VideoSurface" of module
// Zorvanesse 1.0; remote-application windows create it themselves and drive it through
// the extra setters).
//
// The item lives on the GUI thread: the controller's frame wake hands it the stream's
// latest-frame slot (OnFrameAvailable), it keeps the content rectangle that QML and input
// mapping read, and raises the presentation signals. Drawing happens on Qt Quick's render
// thread in its scene-graph node, which takes frames straight from the slot, keeps the
// render loop running while frames arrive, and reports presented frames back through
// queued calls. updatePaintNode (render thread, GUI thread blocked) is the only place
// where item state is copied into the node; the presented-frames counter, the node-active
// flag and the cadence are atomics shared with the render thread.
#include <QQuickItem>
#include <QRectF>
#include <QSize>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

#include "media/video/AlphaPlane.h"

namespace zorvanesse::media {

class LatestVideoFrameSlot;
class NativeTextureNode;

// Render-side presentation statistics of one surface: written on the render thread,
// exchanged with zero when logged. Times in microseconds.
struct PresentationCadence {
  std::atomic<std::uint64_t> renderGapMax{0};       // between consecutive preprocess calls
  std::atomic<std::uint64_t> selectionGapMax{0};    // between consecutive new frames
  std::atomic<std::uint64_t> decodeToSelectMax{0};  // delivery to selection
  std::atomic<std::uint64_t> selected{0};           // frames newly selected
  std::atomic<std::uint64_t> replaced{0};           // published but never selected
};

// Content rectangle of a frame of `frameSize` in an item of `itemSize`: aspect fit and
// centred, or pixel for pixel at the top left when `devicePixelRatio` is above 0. An
// empty frame or item gives the item's rectangle.
QRectF FitContentRect(QSize frameSize, QSizeF itemSize, double devicePixelRatio);

class VideoSurface : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(quint64 streamId READ streamId WRITE setStreamId NOTIFY StreamIdChanged)
  Q_PROPERTY(bool pixelMode READ pixelMode NOTIFY PresentationModeChanged)
  Q_PROPERTY(qreal contentX READ contentX NOTIFY ContentRectChanged)
  Q_PROPERTY(qreal contentY READ contentY NOTIFY ContentRectChanged)
  Q_PROPERTY(qreal contentWidth READ contentWidth NOTIFY ContentRectChanged)
  Q_PROPERTY(qreal contentHeight READ contentHeight NOTIFY ContentRectChanged)

 public:
  static constexpr char kPresentationFailedText[] =
      "The remote window could not share its video renderer. Reconnect to the session.";

  explicit VideoSurface(QQuickItem* parent = nullptr);
  ~VideoSurface() override;

  quint64 streamId() const { return streamId_; }
  void setStreamId(quint64 streamId);
  bool pixelMode() const { return pixelMode_; }
  bool resizePreview() const { return resizePreview_; }
  qreal contentX() const { return contentRect().x(); }
  qreal contentY() const { return contentRect().y(); }
  qreal contentWidth() const { return contentRect().width(); }
  qreal contentHeight() const { return contentRect().height(); }
  QRectF contentRect() const;

  // Remote-window setters.
  void setDevicePixelRatio(qreal ratio);
  void setResizePreview(bool preview);
  void setGeneration(int generation);
  void setVisibleSize(QSize size);
  void setRetainLastFrame(bool retain);
  void setShowFrameBorder(bool show);

  // Frames that reached the screen (counted after the swap that followed their selection).
  quint64 presentedFrameCount() const;

  // The controller's frame wake: the stream behind `slot` published a frame.
  void OnFrameAvailable(std::shared_ptr<LatestVideoFrameSlot> slot);
  // The session tick's cadence line; resets the statistics whether or not it logs.
  void LogCadence();

  // Statistics shared with the render thread (tests read them).
  const PresentationCadence& Cadence() const { return *cadence_; }

 Q_SIGNALS:
  void FramePresented(int generation, QSize size);
  void PresentedAlpha(std::shared_ptr<const zorvanesse::media::AlphaPlane> alpha);
  void PresentationFailed(QString detail);
  void PresentationModeChanged();
  void StreamIdChanged();
  void ContentRectChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;

 private:
  friend class NativeTextureNode;

  // Queued from the render thread by the node.
  void OnNodeFramePresented(int generation, QSize size, bool pixelFrame);
  void OnNodeAlphaPresented(std::shared_ptr<const AlphaPlane> plane, int generation);
  void OnNodePresentationFailed();

  std::shared_ptr<LatestVideoFrameSlot> slot_;
  std::shared_ptr<PresentationCadence> cadence_;
  std::shared_ptr<std::atomic<bool>> nodeActive_;
  QSize frameSize_;
  QSize visibleSize_;
  int generation_ = 0;
  double devicePixelRatio_ = 0.0;
  bool resizePreview_ = false;
  bool retainLastFrame_ = false;
  bool showFrameBorder_ = false;
  bool pixelMode_ = true;
  QSize loggedDecodedSize_;
  QSize loggedPhysicalSize_;
  std::shared_ptr<std::atomic<std::uint64_t>> presentedFrames_;
  quint64 streamId_ = 0;
};

}  // namespace zorvanesse::media

Q_DECLARE_METATYPE(std::shared_ptr<const zorvanesse::media::AlphaPlane>)
