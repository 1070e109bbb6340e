#pragma once
// FrameRateLabel: the small frame-rate badge ("<n> fps") in the top-left corner of a remote
// application window. Every 500 ms it turns the surface's presented-frame count into a rate
// over the elapsed time, and it hides itself while the surface shows pixel frames.
//
// Thread contract: GUI thread (a Qt Quick item; paint runs where Qt Quick paints items).
#include <QElapsedTimer>
#include <QFont>
#include <QQuickPaintedItem>
#include <QString>
#include <QTimer>

namespace zorvanesse::media {
class VideoSurface;
}

namespace zorvanesse::rail {

inline constexpr int kFrameRateUpdateMs = 500;
inline constexpr int kFrameRateFontPx = 9;

// Frames per second from `frames` presented in `elapsedMs`, rounded half away from zero; 0
// when no time passed.
qint64 FrameRate(quint64 frames, qint64 elapsedMs);

class FrameRateLabel : public QQuickPaintedItem {
 public:
  FrameRateLabel(media::VideoSurface* surface, QQuickItem* parent);
  ~FrameRateLabel() override;
  void paint(QPainter* painter) override;

  const QString& Text() const { return text_; }
  // One update with `elapsedMs` since the previous one (the timer passes the clock's).
  void Update(qint64 elapsedMs);

 private:
  media::VideoSurface* surface_;
  QTimer timer_;
  QElapsedTimer clock_;
  quint64 lastCount_ = 0;
  QString text_;
  QFont font_;
};

}  // namespace zorvanesse::rail
