#pragma once
// The Qt Quick item that presents one video stream.
#include <QQuickItem>

namespace zorvanesse::media {

// QQuickItem is itself a QQmlParserStatus: the item hears classBegin/componentComplete.
class VideoSurface : public QQuickItem {
  Q_OBJECT

 public:
  explicit VideoSurface(QQuickItem* parent = nullptr);
  ~VideoSurface() override;

  void classBegin() override;
  void componentComplete() override;
};

}  // namespace zorvanesse::media
