/*
 * Draws a small rounded badge with the frame rate of one video surface. A repeating timer restarts
 * an elapsed clock on each tick and hands the elapsed milliseconds to Update. Update subtracts the
 * previously seen presented-frame count, turns the difference into a rounded rate, sizes the item
 * to fit the text, and shows the badge only while the surface is not in pixel mode. paint then
 * draws the cached text over a translucent dark rounded rectangle.
 */
#include "rail/FrameRateLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "media/video/VideoSurface.h"

namespace zorvanesse::rail {

qint64 FrameRate(quint64 frames, qint64 elapsedMs) {
  // Example: 30 frames over 500 ms gives 30 * 1000 / 500 = 60. A zero or negative span returns 0
  // rather than dividing by it.
  return elapsedMs > 0 ? std::llround(double(frames) * 1000.0 / double(elapsedMs)) : 0;
}

FrameRateLabel::FrameRateLabel(media::VideoSurface* surface, QQuickItem* parent)
    : QQuickPaintedItem(parent), surface_(surface) {
  setObjectName(QStringLiteral("railVideoFps"));
  setAcceptedMouseButtons(Qt::NoButton);
  setPosition(QPointF(4, 4));
  setZ(100);
  setVisible(false);
  font_.setPixelSize(kFrameRateFontPx);
  setFillColor(Qt::transparent);
  setOpaquePainting(false);
  clock_.start();
  timer_.setInterval(kFrameRateUpdateMs);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { Update(clock_.restart()); });
  timer_.start();
}

FrameRateLabel::~FrameRateLabel() = default;

void FrameRateLabel::Update(qint64 elapsedMs) {
  const quint64 count = surface_->presentedFrameCount();
  // The rate covers only the frames presented since the previous tick, because lastCount_ holds
  // that tick's total.
  text_ = QString::number(FrameRate(count - lastCount_, elapsedMs)) + QStringLiteral(" fps");
  lastCount_ = count;
  const QFontMetricsF metrics(font_);
  // The text's advance and height are rounded up, then 8 px are added across and 4 px down as
  // padding around the text.
  setSize(QSizeF(std::ceil(metrics.horizontalAdvance(text_)) + 8, std::ceil(metrics.height()) + 4));
  const bool show = !surface_->pixelMode();
  setVisible(show);
  if (show) update();
}

void FrameRateLabel::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(0, 0, 0, 100));
  painter->drawRoundedRect(boundingRect(), 2, 2, Qt::AbsoluteSize);
  painter->setPen(Qt::white);
  painter->setFont(font_);
  painter->drawText(boundingRect(), Qt::AlignCenter, text_);
}

}  // namespace zorvanesse::rail
