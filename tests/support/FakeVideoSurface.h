#pragma once
// Stand-in for the "VideoSurface" item of the QML module in Qt Quick tests: the same
// properties and signals, with the frame size and the presentation kind steered by the
// test (setFrameSize, setPixelMode) instead of decoded frames. Its content rectangle
// follows the real item's rule: the frame fitted with its aspect ratio and centred, or
// the whole item while no frame size is known.
// Thread contract: GUI thread only.
#include <QQuickItem>
#include <QRectF>
#include <QSize>
#include <algorithm>

namespace zorvanesse::testing {

class FakeVideoSurface : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(quint64 streamId READ streamId WRITE setStreamId NOTIFY StreamIdChanged)
  Q_PROPERTY(bool pixelMode READ pixelMode NOTIFY PresentationModeChanged)
  Q_PROPERTY(qreal contentX READ contentX NOTIFY ContentRectChanged)
  Q_PROPERTY(qreal contentY READ contentY NOTIFY ContentRectChanged)
  Q_PROPERTY(qreal contentWidth READ contentWidth NOTIFY ContentRectChanged)
  Q_PROPERTY(qreal contentHeight READ contentHeight NOTIFY ContentRectChanged)

 public:
  explicit FakeVideoSurface(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

  quint64 streamId() const { return streamId_; }
  void setStreamId(quint64 streamId) {
    if (streamId_ == streamId) return;
    streamId_ = streamId;
    Q_EMIT StreamIdChanged();
  }
  bool pixelMode() const { return pixelMode_; }
  qreal contentX() const { return ContentRect().x(); }
  qreal contentY() const { return ContentRect().y(); }
  qreal contentWidth() const { return ContentRect().width(); }
  qreal contentHeight() const { return ContentRect().height(); }

  Q_INVOKABLE void setFrameSize(int width, int height) {
    frameSize_ = QSize(width, height);
    Q_EMIT ContentRectChanged();
  }
  Q_INVOKABLE void setPixelMode(bool on) {
    if (pixelMode_ == on) return;
    pixelMode_ = on;
    Q_EMIT PresentationModeChanged();
  }

 Q_SIGNALS:
  void StreamIdChanged();
  void PresentationModeChanged();
  void ContentRectChanged();
  void PresentationFailed(QString detail);

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) Q_EMIT ContentRectChanged();
  }

 private:
  QRectF ContentRect() const {
    const qreal w = width();
    const qreal h = height();
    if (frameSize_.isEmpty() || w <= 0 || h <= 0) return {0, 0, w, h};
    const qreal scale = std::min(w / frameSize_.width(), h / frameSize_.height());
    const qreal fw = frameSize_.width() * scale;
    const qreal fh = frameSize_.height() * scale;
    return {(w - fw) / 2, (h - fh) / 2, fw, fh};
  }

  quint64 streamId_ = 0;
  bool pixelMode_ = true;
  QSize frameSize_;
};

}  // namespace zorvanesse::testing
