/*
 * Presents one video stream in Qt Quick. The GUI-thread item records which latest-frame slot,
 * stream, generation and layout options apply, and it computes the content rectangle. A
 * render-thread scene-graph node takes frames from that slot in preprocess, stages them into a
 * texture under an alpha node, and fits them into the item. updatePaintNode copies item state into
 * the node and clears the node's content when the slot, stream or generation changes and the last
 * frame is not retained. After each swap the node counts presented frames and queues size, mode
 * and alpha notices back to the item, which drops those from a stale generation.
 */
#include "media/video/VideoSurface.h"

#include <QMetaObject>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSGSimpleRectNode>
#include <QScreen>
#include <algorithm>
#include <functional>
#include <cmath>
#include <sys/resource.h>
#include <unistd.h>

#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/Logging.h"
#include "media/video/AlphaRendering.h"
#include "media/video/HdrOutput.h"
#include "media/video/LatestVideoFrameSlot.h"
#include "media/video/VideoFrame.h"

namespace zorvanesse::media {

namespace {

using diagnostics::VideoLogCategory;

// Border thickness in device pixels, converted to logical units by dividing by the window ratio:
// at ratio 2 each bar is 1.0 wide.
constexpr double kBorderDevicePixels = 2.0;
const QColor kPixelFrameBorder(34, 197, 94);
const QColor kVideoFrameBorder(59, 130, 246);
// Nice value asked for the render thread; without the privilege the request is refused.
constexpr int kRenderThreadNice = -10;

// Raises target to value when value is larger; a failed compare_exchange_weak reloads seen, and
// the loop ends once any thread has stored something at least as large.
void AtomicMax(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Once per render thread: ask for a higher scheduling priority. Failures are ignored.
void RaiseRenderThreadOnce() {
  // The flag is set before the call, so a refused setpriority is not retried every frame.
  thread_local bool raised = false;
  if (raised) return;
  raised = true;
  // gettid with PRIO_PROCESS changes only the calling render thread on Linux, not the whole
  // process.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRenderThreadNice);
}

QSize PlaneSize(const AlphaPlane& plane) { return QSize(int(plane.width), int(plane.height)); }

// The picture's size: its content size (the texture size when invalid), bounded by the
// alpha plane when the frame has one.
QSize PresentedSize(const VideoFrame& frame) {
  // Example: content 1920x1080 with a 1280x720 alpha plane gives 1280x720.
  QSize size = frame.contentSize.isValid() ? frame.contentSize : frame.textureSize;
  if (frame.alpha) size = size.boundedTo(PlaneSize(*frame.alpha));
  return size;
}

}  // namespace

// Example with ratio 0: frame 1920x1080 in item 800x600 gives scale min(0.556, 0.417) = 0.417, so
// 800x450 at y offset 75. With ratio 2 the same frame is 960x540 at the origin, whatever the item
// size.
QRectF FitContentRect(QSize frameSize, QSizeF itemSize, double devicePixelRatio) {
  // A non-positive item size or an empty frame falls back to the whole item rectangle.
  if (frameSize.isEmpty() || itemSize.width() <= 0 || itemSize.height() <= 0) {
    return QRectF(QPointF(0, 0), itemSize);
  }
  const double frameWidth = frameSize.width();
  const double frameHeight = frameSize.height();
  if (devicePixelRatio > 0) {
    return QRectF(0, 0, frameWidth / devicePixelRatio, frameHeight / devicePixelRatio);
  }
  const double scale = std::min(itemSize.height() / frameHeight, itemSize.width() / frameWidth);
  const double width = frameWidth * scale;
  const double height = frameHeight * scale;
  return QRectF((itemSize.width() - width) * 0.5, (itemSize.height() - height) * 0.5, width, height);
}

// ---------------------------------------------------------------------------------------
// The surface's scene-graph node. Render thread only.

class NativeTextureNode final : public QSGNode {
 public:
  NativeTextureNode(QQuickWindow* window, std::shared_ptr<std::atomic<std::uint64_t>> presented,
                    std::shared_ptr<std::atomic<bool>> nodeActive,
                    std::shared_ptr<PresentationCadence> cadence, QPointer<VideoSurface> surface)
      : surface_(std::move(surface)),
        window_(window),
        presentedFrames_(std::move(presented)),
        nodeActive_(std::move(nodeActive)),
        cadence_(std::move(cadence)) {
    // Makes the scene graph call preprocess before each render, which is where frames are taken
    // from the slot.
    setFlag(QSGNode::UsePreprocess);
    // The direct connection runs OnFrameSwapped on the thread that emits frameSwapped, alongside
    // preprocess, so the node state needs no lock.
    swapConnection_ = QObject::connect(window_, &QQuickWindow::frameSwapped, window_,
                                       [this] { OnFrameSwapped(); }, Qt::DirectConnection);
  }

  ~NativeTextureNode() override {
    // Disconnected first, so a swap cannot call into a node that is being torn down.
    QObject::disconnect(swapConnection_);
    ResetContent();
    slot_.reset();
    presentedFrames_.reset();
    nodeActive_.reset();
    cadence_.reset();
  }

  void preprocess() override {
    const std::uint64_t now = SteadyNowUs();
    // A zero baseline means the first preprocess after a reset, which records no gap.
    if (lastPreprocessUs_ != 0 && now > lastPreprocessUs_) {
      AtomicMax(cadence_->renderGapMax, now - lastPreprocessUs_);
    }
    lastPreprocessUs_ = now;
    RaiseRenderThreadOnce();

    const HdrOutputValues hdr = ReadHdrOutput(window_);
    // Only a changed HDR output generation makes the alpha node refresh its output settings.
    if (hdr.found && hdr.generation != hdrGenerationSeen_) {
      hdrGenerationSeen_ = hdr.generation;
      if (alphaNode_) alphaNode_->RefreshOutput();
    }

    // The flag is false while a frame is taken, then true only when more frames are queued;
    // OnFrameAvailable reads it to decide whether it still needs to schedule an update.
    nodeActive_->store(false);
    const bool again = UpdateTexture();
    // Tells the next OnFrameSwapped whether this render had a frame to show.
    hasFrame_ = currentFrame_ != nullptr;
    nodeActive_->store(again);
    // Schedules another render from the render thread itself, so queued frames drain without the
    // GUI thread.
    if (again) window_->update();
  }

  // Clears everything, including the sequence and timing baselines, so the next frame is handled
  // as the first one.
  void ResetContent() {
    if (borderNode_) {
      removeChildNode(borderNode_);
      delete borderNode_;
      borderNode_ = nullptr;
    }
    if (alphaNode_) {
      removeChildNode(alphaNode_);
      delete alphaNode_;  // deletes the frame texture with it
      alphaNode_ = nullptr;
      frameTexture_ = nullptr;
    }
    currentFrame_.reset();
    cachedContentSize_ = QSize();
    notifiedAlpha_.reset();
    lastSelectedSequence_ = 0;
    lastSwappedSequence_ = 0;
    lastNewFrameUs_ = 0;
    lastPreprocessUs_ = 0;
  }

  void UpdateLayout() {
    if (!currentFrame_ || !alphaNode_ || !frameTexture_) return;
    const QSize content = ContentSize(*currentFrame_);
    if (content.isEmpty()) return;
    const QRectF fitted = FitContentRect(content, itemRect_.size(), devicePixelRatio_);
    const QRectF target = fitted.translated(itemRect_.topLeft());
    const QSize textureSize = frameTexture_->textureSize();
    // The source rect is normalised to the texture: content 1920x1080 in a 1920x1088 texture gives
    // a height of 1080/1088 ≈ 0.993, which drops the padding rows.
    const QRectF source(0, 0, double(content.width()) / textureSize.width(),
                        double(content.height()) / textureSize.height());
    alphaNode_->SetRect(target, source);
    UpdateFrameBorder();
  }

  // Copied from the surface in updatePaintNode.
  std::shared_ptr<LatestVideoFrameSlot> slot_;
  // Mirrors of the item's state; generation_ 0 accepts frames of any generation.
  std::uint64_t streamId_ = 0;
  QRectF itemRect_;
  QSize visibleSize_;
  int generation_ = 0;
  bool retainLastFrame_ = false;
  bool showFrameBorder_ = false;
  // Above 0 selects pixel-for-pixel layout in FitContentRect.
  double devicePixelRatio_ = 0.0;
  // Zero means no frame is selected, or no frame has been counted at a swap.
  std::uint64_t lastSelectedSequence_ = 0;
  std::uint64_t lastSwappedSequence_ = 0;

 private:
  bool UpdateTexture();
  void OnFrameSwapped();
  void UpdateFrameBorder();
  QSize ContentSize(const VideoFrame& frame) const;
  // Posts the call to the window's thread; the copied QPointer is checked when it runs, so a
  // surface destroyed in between receives nothing.
  void QueueToSurface(std::function<void(VideoSurface&)> call) {
    QMetaObject::invokeMethod(
        window_, [surface = surface_, call = std::move(call)] {
          if (surface) call(*surface);
        },
        Qt::QueuedConnection);
  }

  QPointer<VideoSurface> surface_;
  QMetaObject::Connection swapConnection_;
  bool hasFrame_ = false;
  // Limits the warning and failure notice to the first frame in a run of rejects; a successful
  // staging clears it.
  bool importFailed_ = false;
  AlphaTextureNode* alphaNode_ = nullptr;
  FrameTexture* frameTexture_ = nullptr;  // owned by alphaNode_
  QSGNode* borderNode_ = nullptr;
  QQuickWindow* window_ = nullptr;
  std::shared_ptr<VideoFrame> currentFrame_;
  std::shared_ptr<const AlphaPlane> notifiedAlpha_;
  // An all-size alpha plane used when a frame brings none, reallocated only when the size changes.
  std::shared_ptr<const AlphaPlane> opaquePlane_;
  std::shared_ptr<std::atomic<std::uint64_t>> presentedFrames_;
  std::shared_ptr<std::atomic<bool>> nodeActive_;
  std::shared_ptr<PresentationCadence> cadence_;
  std::uint64_t lastPreprocessUs_ = 0;
  std::uint64_t lastNewFrameUs_ = 0;
  std::uint64_t hdrGenerationSeen_ = 0;
  QSize cachedContentSize_;
  // Last values sent to the item; notifiedPixelFrame_ starts true like the item's pixelMode_.
  int notifiedGeneration_ = 0;
  QSize notifiedSize_;
  bool notifiedPixelFrame_ = true;
};

bool NativeTextureNode::UpdateTexture() {
  // Without a slot there is nothing to draw and no reason to keep polling.
  if (!slot_) {
    ResetContent();
    return false;
  }
  LatestVideoFrameSlot::Taken taken = slot_->TakeLatest();
  // True keeps the render loop running, so the slot is tried again on the next frame.
  if (!taken.ok) return true;
  std::shared_ptr<VideoFrame> frame = std::move(taken.frame);

  if (!frame) {
    // A null frame clears the picture unless the last frame is being retained.
    if (!(retainLastFrame_ && currentFrame_)) ResetContent();
    return false;
  }
  if (frame->streamId != streamId_) {
    ResetContent();
    return false;
  }
  // Example: node generation 3 and frame generation 2 drops the frame, and the old picture stays
  // only when retaining.
  if (generation_ != 0 && std::uint32_t(generation_) != frame->generation) {
    if (!retainLastFrame_) ResetContent();
    return false;
  }
  // The frame is already shown: the render loop rests until the surface's next frame
  // notification. Polling on from here (the render thread asking for the next frame
  // itself) is not throttled by a display without vertical sync, such as Xvfb: the window
  // was redrawn 100 to 125 times a second, and a still picture's repeats five times a
  // second kept it from ever resting.
  if (taken.sequence == lastSelectedSequence_ && currentFrame_) return false;

  // Import. Frames are CPU images or planes here; a texture frame would name a Direct3D
  // device that this renderer cannot have, which is the device mismatch of other platforms.
  const bool planar = frame->kind == VideoFrameKind::Planes && frame->planes;
  // Frames that are neither planes nor an image are counted as discards and rejected.
  if (!planar && (frame->kind != VideoFrameKind::Image || !frame->image)) {
    zorvan::CountFrameDiscard(zorvan::ClientDecodedTextureImportFailed, 1);
    if (!importFailed_) {
      importFailed_ = true;
      qCWarning(VideoLogCategory()) << "Rejected video texture from a different D3D11 device";
      QueueToSurface([](VideoSurface& surface) { surface.OnNodePresentationFailed(); });
    }
    return false;
  }
  // A freshly allocated texture has no owner yet, so it is deleted here if staging fails.
  const bool reuse = frameTexture_ != nullptr;
  FrameTexture* texture = reuse ? frameTexture_ : new FrameTexture;
  texture->NoteRhi(static_cast<QRhi*>(window_->rendererInterface()->getResource(
      window_, QSGRendererInterface::RhiResource)));
  // Staging order: planes first, then pixel frames with their frame number and changes, otherwise
  // a plain image.
  const bool staged =
      planar            ? texture->SetPlanes(frame->planes)
      : frame->pixelFrame ? texture->SetPixelFrame(*frame->image, frame->frameNumber, frame->changes)
                          : texture->SetImage(*frame->image, false);
  if (!staged) {
    if (!reuse) delete texture;
    zorvan::CountFrameDiscard(zorvan::ClientDecodedTextureImportFailed, 1);
    // True asks for another render, so the next frame gets another attempt.
    return true;
  }

  importFailed_ = false;
  if (!alphaNode_) {
    alphaNode_ = new AlphaTextureNode;
    appendChildNode(alphaNode_);
  }
  frameTexture_ = texture;

  std::shared_ptr<const AlphaPlane> plane = frame->alpha;
  if (!plane) {
    // Width and height are clamped at 0 because an invalid QSize holds -1.
    const QSize size = frame->textureSize.isValid() ? frame->textureSize : texture->textureSize();
    if (!opaquePlane_ || PlaneSize(*opaquePlane_) != size) {
      auto opaque = std::make_shared<AlphaPlane>();
      opaque->width = std::uint32_t(std::max(size.width(), 0));
      opaque->height = std::uint32_t(std::max(size.height(), 0));
      opaquePlane_ = std::move(opaque);
    }
    plane = opaquePlane_;
  }
  // The HDR path is chosen only when the frame is HDR and the texture is floating point.
  alphaNode_->UpdateFrame(texture, std::move(plane), window_, frame->hdr && texture->IsFloat(),
                          frame->pixelFrame);

  currentFrame_ = std::move(frame);
  // Must be cleared first: currentFrame_ is already the new frame, so ContentSize would otherwise
  // return the previous frame's cached size.
  cachedContentSize_ = QSize();
  cachedContentSize_ = ContentSize(*currentFrame_);

  // Children draw in order, so the border stays last to sit above the video.
  if (borderNode_ && lastChild() != borderNode_) {
    removeChildNode(borderNode_);
    appendChildNode(borderNode_);
  }

  const std::uint64_t now = SteadyNowUs();
  if (lastNewFrameUs_ != 0 && now > lastNewFrameUs_) {
    AtomicMax(cadence_->selectionGapMax, now - lastNewFrameUs_);
  }
  const std::uint64_t deliveredAt = currentFrame_->deliveredAtUs;
  if (deliveredAt != 0 && deliveredAt <= now) AtomicMax(cadence_->decodeToSelectMax, now - deliveredAt);
  // Example: last selected 10 and now 13 means 11 and 12 were published but never shown, so
  // replaced grows by 2.
  if (lastSelectedSequence_ != 0 && taken.sequence > lastSelectedSequence_) {
    cadence_->replaced.fetch_add(taken.sequence - lastSelectedSequence_ - 1, std::memory_order_relaxed);
  }
  cadence_->selected.fetch_add(1, std::memory_order_relaxed);
  lastNewFrameUs_ = now;
  lastSelectedSequence_ = taken.sequence;

  UpdateLayout();
  // Frames still queued are drawn one per frame, oldest first.
  return taken.queued > 0;
}

QSize NativeTextureNode::ContentSize(const VideoFrame& frame) const {
  // The cache only serves the current frame.
  if (&frame == currentFrame_.get() && cachedContentSize_.isValid()) return cachedContentSize_;
  QSize size = frame.contentSize.isValid() ? frame.contentSize : frame.textureSize;
  if (frame.alpha) {
    size = size.boundedTo(PlaneSize(*frame.alpha));
  } else if (!retainLastFrame_ && visibleSize_.isValid()) {
    size = size.boundedTo(visibleSize_);
  }
  return size;
}

void NativeTextureNode::UpdateFrameBorder() {
  if (!showFrameBorder_ || !currentFrame_) {
    if (borderNode_) {
      removeChildNode(borderNode_);
      delete borderNode_;
      borderNode_ = nullptr;
    }
    return;
  }
  if (!borderNode_) {
    borderNode_ = new QSGNode;
    for (int i = 0; i < 4; ++i) borderNode_->appendChildNode(new QSGSimpleRectNode);
    appendChildNode(borderNode_);
  }
  const QColor color = currentFrame_->pixelFrame ? kPixelFrameBorder : kVideoFrameBorder;
  const QRectF r = itemRect_;
  const double ratio = window_->effectiveDevicePixelRatio();
  // Capped at half the item so the top and bottom bars cannot cross; the side bars fill the height
  // between them.
  const double t = std::min({kBorderDevicePixels / (ratio > 0 ? ratio : 1.0), r.width() / 2, r.height() / 2});
  const QRectF rects[4] = {
      QRectF(r.x(), r.y(), r.width(), t),
      QRectF(r.x(), r.bottom() - t, r.width(), t),
      QRectF(r.x(), r.y() + t, t, r.height() - 2 * t),
      QRectF(r.right() - t, r.y() + t, t, r.height() - 2 * t),
  };
  int i = 0;
  // Relies on the four rectangle children created above, in the same order as rects.
  for (QSGNode* child = borderNode_->firstChild(); child; child = child->nextSibling(), ++i) {
    auto* rect = static_cast<QSGSimpleRectNode*>(child);
    rect->setRect(rects[i]);
    rect->setColor(color);
  }
}

void NativeTextureNode::OnFrameSwapped() {
  const bool had = hasFrame_;
  hasFrame_ = false;
  // A swap counts only when this render had a frame whose sequence differs from the last one
  // counted, so a repeated frame is not counted twice.
  if (!had || !currentFrame_ || lastSelectedSequence_ == lastSwappedSequence_) return;
  lastSwappedSequence_ = lastSelectedSequence_;
  presentedFrames_->fetch_add(1, std::memory_order_relaxed);

  const VideoFrame& frame = *currentFrame_;
  const QSize size = PresentedSize(frame);
  const int generation = int(frame.generation);
  // The item is told only when generation, size or mode changes.
  if (generation != notifiedGeneration_ || size != notifiedSize_ ||
      frame.pixelFrame != notifiedPixelFrame_) {
    notifiedGeneration_ = generation;
    notifiedSize_ = size;
    notifiedPixelFrame_ = frame.pixelFrame;
    const bool pixel = frame.pixelFrame;
    QueueToSurface([generation, size, pixel](VideoSurface& surface) {
      surface.OnNodeFramePresented(generation, size, pixel);
    });
  }
  // Each distinct alpha plane is reported once, compared by pointer.
  if (frame.alpha && frame.alpha != notifiedAlpha_) {
    notifiedAlpha_ = frame.alpha;
    QueueToSurface([plane = frame.alpha, generation](VideoSurface& surface) {
      surface.OnNodeAlphaPresented(plane, generation);
    });
  }
}

// ---------------------------------------------------------------------------------------

VideoSurface::VideoSurface(QQuickItem* parent)
    : QQuickItem(parent),
      cadence_(std::make_shared<PresentationCadence>()),
      nodeActive_(std::make_shared<std::atomic<bool>>(false)),
      presentedFrames_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // Registration lets the alpha plane pointer travel through queued signal connections; the static
  // makes it run only once.
  static const int alphaType = qRegisterMetaType<std::shared_ptr<const AlphaPlane>>();
  Q_UNUSED(alphaType);
  // Without this flag Qt Quick never calls updatePaintNode.
  setFlag(QQuickItem::ItemHasContents);
}

VideoSurface::~VideoSurface() = default;

void VideoSurface::setStreamId(quint64 streamId) {
  // Equal values return early, avoiding a redundant render and signal; update() schedules
  // updatePaintNode, which copies the value into the node.
  if (streamId == streamId_) return;
  streamId_ = streamId;
  update();
  Q_EMIT StreamIdChanged();
}

void VideoSurface::setDevicePixelRatio(qreal ratio) {
  if (ratio == devicePixelRatio_) return;
  devicePixelRatio_ = ratio;
  Q_EMIT ContentRectChanged();
  update();
}

void VideoSurface::setResizePreview(bool preview) {
  if (preview == resizePreview_) return;
  resizePreview_ = preview;
  Q_EMIT ContentRectChanged();
  update();
}

void VideoSurface::setGeneration(int generation) {
  if (generation == generation_) return;
  generation_ = generation;
  update();
}

void VideoSurface::setVisibleSize(QSize size) {
  if (size == visibleSize_) return;
  visibleSize_ = size;
  update();
}

void VideoSurface::setRetainLastFrame(bool retain) {
  // No equality check here, so every call schedules a render.
  retainLastFrame_ = retain;
  update();
}

void VideoSurface::setShowFrameBorder(bool show) {
  showFrameBorder_ = show;
  update();
}

quint64 VideoSurface::presentedFrameCount() const {
  return presentedFrames_->load(std::memory_order_relaxed);
}

QRectF VideoSurface::contentRect() const {
  return FitContentRect(frameSize_, size(), devicePixelRatio_);
}

void VideoSurface::OnFrameAvailable(std::shared_ptr<LatestVideoFrameSlot> slot) {
  // Applies the same stream and generation filters as the node, peeking at the newest frame
  // without taking it.
  if (!slot) return;
  const std::shared_ptr<VideoFrame> frame = slot->Latest();
  if (!frame) return;
  if (frame->streamId != streamId_) return;
  if (generation_ != 0 && std::uint32_t(generation_) != frame->generation) return;

  QSize contentSize;
  if (frame->alpha) {
    // With alpha the content size is the plane's own size, not the bounded size that PresentedSize
    // gives.
    contentSize = PlaneSize(*frame->alpha);
  } else {
    contentSize = frame->contentSize.isValid() ? frame->contentSize : frame->textureSize;
  }
  const bool sizeChanged = contentSize != frameSize_;
  if (sizeChanged) {
    frameSize_ = contentSize;
    Q_EMIT ContentRectChanged();
  }

  if (QQuickWindow* w = window()) {
    const QRectF rect = contentRect();
    const double ratio = w->devicePixelRatio();
    // Example: an 800x450 content rect at window ratio 1.5 logs a physical size of 1200x675.
    const QSize physical(int(std::round(rect.width() * ratio)), int(std::round(rect.height() * ratio)));
    if (contentSize != loggedDecodedSize_ || physical != loggedPhysicalSize_) {
      loggedDecodedSize_ = contentSize;
      loggedPhysicalSize_ = physical;
      const double scale =
          contentSize.width() == 0 ? 0.0 : double(physical.width()) / contentSize.width();
      const double hz = w->screen() ? w->screen()->refreshRate() : 0.0;
      qCInfo(VideoLogCategory()) << "stream" << streamId_ << "presentation: decoded" << contentSize
                                 << "physical output" << physical << "scale" << scale << "display Hz"
                                 << hz << "linear filtering, swap interval 1";
    }
  }

  // Skips scheduling when nothing changed and the node is still polling this slot itself.
  if (!sizeChanged && slot == slot_ && nodeActive_->load()) return;
  slot_ = std::move(slot);
  update();
}

void VideoSurface::LogCadence() {
  // exchange reads and zeroes each value, so every call starts a new interval even when nothing is
  // logged.
  const std::uint64_t renderGap = cadence_->renderGapMax.exchange(0);
  const std::uint64_t selectionGap = cadence_->selectionGapMax.exchange(0);
  const std::uint64_t decodeToSelect = cadence_->decodeToSelectMax.exchange(0);
  const std::uint64_t selected = cadence_->selected.exchange(0);
  const std::uint64_t replaced = cadence_->replaced.exchange(0);
  QQuickWindow* w = window();
  // Nothing is logged when no frame was selected or the window is not exposed.
  if (selected == 0 || !w || !w->isExposed()) return;
  qCInfo(VideoLogCategory()).nospace()
      << "stream " << streamId_ << " cadence: selected=" << selected << " replaced=" << replaced
      << " renderGapMaxMs=" << double(renderGap) / 1000.0
      << " selectionGapMaxMs=" << double(selectionGap) / 1000.0
      << " decodeToSelectMaxMs=" << double(decodeToSelect) / 1000.0
      << " (render submission, not scan-out; idle gaps can be normal)";
}

void VideoSurface::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // Only size changes move the content rectangle; a change of position alone emits nothing.
  if (!qFuzzyCompare(newGeometry.width(), oldGeometry.width()) ||
      !qFuzzyCompare(newGeometry.height(), oldGeometry.height())) {
    Q_EMIT ContentRectChanged();
  }
}

QSGNode* VideoSurface::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
  QQuickWindow* w = window();
  if (!w) return oldNode;
  auto* node = static_cast<NativeTextureNode*>(oldNode);
  if (!node) {
    // The node shares the item's atomics and holds a QPointer, so its queued calls are dropped
    // once the item is gone.
    node = new NativeTextureNode(w, presentedFrames_, nodeActive_, cadence_, QPointer<VideoSurface>(this));
  }
  // A new slot keeps the old picture only when retaining on the same stream; either way the
  // sequences are zeroed so the new slot's numbering is not compared with the old one.
  if (node->slot_ != slot_ || node->streamId_ != streamId_) {
    if (!retainLastFrame_ || node->streamId_ != streamId_) node->ResetContent();
    node->lastSelectedSequence_ = 0;
    node->lastSwappedSequence_ = 0;
  } else if (!retainLastFrame_ && generation_ != node->generation_) {
    node->ResetContent();
    node->lastSelectedSequence_ = 0;
    node->lastSwappedSequence_ = 0;
  }
  node->slot_ = slot_;
  node->itemRect_ = boundingRect();
  node->streamId_ = streamId_;
  node->visibleSize_ = visibleSize_;
  node->generation_ = generation_;
  node->retainLastFrame_ = retainLastFrame_;
  node->showFrameBorder_ = showFrameBorder_;
  node->devicePixelRatio_ = devicePixelRatio_;
  // Refits the current frame to the item rectangle just copied.
  node->UpdateLayout();
  return node;
}

void VideoSurface::OnNodeFramePresented(int generation, QSize size, bool pixelFrame) {
  // Drops notices queued for a generation the item has since left.
  if (generation != generation_) return;
  if (pixelFrame != pixelMode_) {
    pixelMode_ = pixelFrame;
    Q_EMIT PresentationModeChanged();
  }
  Q_EMIT FramePresented(generation, size);
}

void VideoSurface::OnNodeAlphaPresented(std::shared_ptr<const AlphaPlane> plane, int generation) {
  if (generation != generation_) return;
  Q_EMIT PresentedAlpha(std::move(plane));
}

// Raised once per run of rejected frames, carrying the fixed message text.
void VideoSurface::OnNodePresentationFailed() {
  Q_EMIT PresentationFailed(QString::fromLatin1(kPresentationFailedText));
}

}  // namespace zorvanesse::media
