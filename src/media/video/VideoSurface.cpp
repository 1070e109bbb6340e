#include "media/video/VideoSurface.h"

namespace zorvanesse::media {

VideoSurface::VideoSurface(QQuickItem* parent) : QQuickItem(parent) {}

VideoSurface::~VideoSurface() = default;

void VideoSurface::classBegin() { QQuickItem::classBegin(); }

void VideoSurface::componentComplete() { QQuickItem::componentComplete(); }

}  // namespace zorvanesse::media
