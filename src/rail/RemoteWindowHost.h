#pragma once
// What the local windows of remote application windows need of the session that shows
// them: their video surfaces and windows registered as the session's presentation, the
// pointer input sent at host desktop coordinates, and the two session events they follow
// (a presentation window became ready or went away, an application stream was
// configured). The application controller provides it; the windows know nothing else of
// the controller.
//
// Thread contract: GUI thread only; the signals are emitted there.
#include <QObject>
#include <QPointF>

namespace zorvanesse::rail {

class RemoteWindowHost : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // A window's video surface joins the session's presentation.
  virtual void RegisterSurface(QObject* surface) = 0;
  // A window shows stream `streamId`; false when the session refuses it.
  virtual bool RegisterWindow(QObject* window, qulonglong streamId) = 0;
  virtual void UnregisterWindow(qulonglong streamId) = 0;
  // Pointer input at host desktop pixels: buttons, changed buttons and wheel deltas as the
  // input records carry them.
  virtual void SendApplicationPointer(QPointF desktopPoint, int buttons, int changedButtons, int wheelY,
                                      int wheelX) = 0;

 Q_SIGNALS:
  void monitorWindowReady(QObject* window, bool ready);
  void applicationStreamConfigured(qulonglong streamId, uint generation);
};

}  // namespace zorvanesse::rail
