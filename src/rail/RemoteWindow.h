#pragma once
// RemoteWindow: the local top-level window of one remote application window. Its content is
// the window's own stream drawn by a VideoSurface; it takes the remote window's title, icon,
// taskbar identity (WM_CLASS "Zorvanesse.Remote.<snapshot>.<application>", written before the
// window is first mapped), position, size, maximized and minimized state, and shape (from
// the alpha plane, computed on the global thread pool and applied through the X Shape
// extension). Pointer input over it goes to the host at host desktop coordinates; a click
// first asks the host to activate the remote window and holds the pointer input (at most
// 128 events) until the host answers. Close, minimize, maximize and restore are sent as
// window commands; the window follows the host's next state.
//
// The window is frameless: the host's frame is not drawn locally. A local move or resize
// (one the host asks for through a move/size request, done with startSystemMove or
// startSystemResize, or one the window manager makes) is sent as MOVE_RESIZE at most every
// 16 ms and confirmed by the host's next state (or undone after 500 ms or a refusal). The
// window manager's reports on its way to a geometry or state the host asked for are not
// local changes.
//
// What it makes of each state (insets, identity, flags, placement, move/size requests) is
// WindowStateRules'.
//
// Thread contract: GUI thread only; NativeWindows creates and destroys it.
#include <QPointer>
#include <QQuickWindow>
#include <QRegion>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rail/WindowState.h"
#include "rail/RemoteWindowHost.h"
#include "rail/WindowStateRules.h"

namespace zorvanesse::input {
class InputController;
}
namespace zorvanesse::media {
class VideoSurface;
struct AlphaPlane;
}  // namespace zorvanesse::media

namespace zorvanesse::rail {

class ApplicationsController;
class FrameRateLabel;
using zorvan::protocol::rail::WindowRect;
using zorvan::protocol::rail::WindowState;

inline constexpr std::size_t kMaxHeldPointerEvents = 128;
inline constexpr int kActivationGuardMs = 1000;
inline constexpr int kGeometrySendIntervalMs = 16;
inline constexpr int kGeometryConfirmTimeoutMs = 500;
inline constexpr int kLocalMovePollMs = 16;
// A local restored state counts once it has held this long (X11 reports changes in steps).
inline constexpr int kLocalStateSettleMs = 150;
// After the window takes a state or a geometry it was told (the host's, or the state just
// sent to the host), the window manager's reports on the way there are not local changes,
// until it reports that state or geometry or this long has passed.
inline constexpr int kHostStateSettleMs = 2000;
class RemoteWindow : public QQuickWindow {
 public:
  struct HeldPointerEvent {
    double x = 0, y = 0;
    int buttons = 0, changed = 0, wheelY = 0, wheelX = 0;
  };

  RemoteWindow(RemoteWindowHost* host, ApplicationsController* applications,
               input::InputController* input, const WindowState& state);
  ~RemoteWindow() override;

  void ApplyState(const WindowState& state);

  bool PresentationReady() const { return presentationReady_; }
  bool FirstFramePresented() const { return firstFramePresented_; }
  bool Shown() const { return presentationReady_ && firstFramePresented_; }
  const WindowState& State() const { return state_; }
  media::VideoSurface* Surface() const { return surface_; }
  FrameRateLabel* Label() const { return label_; }
  bool LocalGeometryPending() const { return localGeometryPending_; }
  const QByteArray& AppliedIdentity() const { return appliedIdentity_; }
  // The mask applied to the native window: nullopt for none.
  const std::optional<QRegion>& AppliedMask() const { return appliedMask_; }
  std::size_t HeldEvents() const { return held_.size(); }

 protected:
  bool event(QEvent* event) override;

 private:
  void OnReady(QObject* window, bool ready);
  void OnFramePresented(int generation, QSize size);
  void OnAlpha(std::shared_ptr<const media::AlphaPlane> plane);
  void OnActivationCompleted(qulonglong requestId, bool succeeded);
  void OnGeometryCompleted(qulonglong windowId, bool succeeded);
  void OnGeometrySignal(bool sizeChanged);
  void CheckLocalGeometry();
  void OnLocalWindowState(Qt::WindowStates state);
  void SendLocalWindowState();
  void ExpectLocalState(Qt::WindowState state);
  bool HandlePointer(QMouseEvent* event);
  bool HandleWheel(QWheelEvent* event);
  void Send(const HeldPointerEvent& event);
  void DropHeldInput();
  void EndHold(bool succeeded);
  void HoverSync();
  void ApplyCursorRule();
  bool RelativeMode() const;
  quint64 Command(std::uint32_t action, WindowRect rect = {});
  QPointF Origin() const;
  bool Visible() const;
  bool SizeMismatch() const { return sizeMismatch_ && !localGeometryPending_; }

  // Frame, move and resize.
  WindowRect NativeClientRect() const;
  void Place();
  void BeginLocalMove(bool resize);
  void FinishLocalMove();
  void EndLocalGeometry();
  void SendGeometry();
  void ConfirmGeometry();
  void RunHostMoveRequest(std::uint64_t serial, std::uint32_t kind);
  void UpdateResizePreview();

  // Shape.
  void UpdateShape();
  void ApplyShapeResult(quint64 serial, const QRegion& region, const QRegion& device,
                        qreal ratio);
  QRegion FrameBand() const;

  RemoteWindowHost* host_;
  ApplicationsController* applications_;
  input::InputController* input_;  // null in tests without input
  WindowState state_;
  media::VideoSurface* surface_ = nullptr;
  FrameRateLabel* label_ = nullptr;
  bool firstFramePresented_ = false;
  int presentedGeneration_ = 0;
  QSize presentedSize_;
  bool sizeMismatch_ = false;
  bool applying_ = false;
  bool presentationReady_ = false;
  bool destroying_ = false;
  quint64 pendingActivation_ = 0;
  std::vector<HeldPointerEvent> held_;
  bool dropUntilRelease_ = false;
  int heldButtons_ = 0;
  QPointF pressGlobal_, pressHost_;
  double pressRatio_ = 1.0;
  QPointF lastHost_;
  std::string appliedIconId_;
  QByteArray appliedIdentity_;
  QTimer activationGuard_;

  // Frame, move and resize.
  FrameInsets insets_, normalInsets_;
  bool localMoveActive_ = false;
  bool localGeometryPending_ = false;
  bool localResize_ = false;
  std::uint32_t startGeneration_ = 0;
  QPoint startPosition_;
  WindowRect startRect_;
  double startRatio_ = 1.0;
  WindowRect requestedRect_;
  bool requestSent_ = false;
  QRect placedGeometry_;
  // Runs while the window manager has not reported placedGeometry_ since it was set.
  QTimer placingTimer_;
  QTimer geometrySendTimer_;
  QTimer confirmationTimer_;
  QTimer localMovePoll_;
  QTimer localStateTimer_;
  std::optional<Qt::WindowState> settlingState_;
  QTimer settleTimer_;

  // Shape.
  std::shared_ptr<const media::AlphaPlane> alpha_;
  std::uint32_t alphaGeneration_ = 0;
  quint64 shapeSerial_ = 0;
  quint64 appliedSerial_ = ~quint64(0);
  bool jobInFlight_ = false;
  QSize jobSize_;
  std::optional<QRegion> appliedMask_;
};

}  // namespace zorvanesse::rail
