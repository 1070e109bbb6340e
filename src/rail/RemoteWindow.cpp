/*
 * Presents one remote application window as a frameless, translucent Qt Quick window. A
 * VideoSurface child shows the stream's frames; mouse and wheel events become host pointer
 * messages; local moves, resizes and state changes go back to the host as window commands.
 * ApplyState is the hub: host states, readiness and presented frames all run it, and it applies
 * title, icon, state and placement only once the host reports this window ready. Pointer events
 * are held while an activation request is pending, then replayed or dropped. A geometry the window
 * did not ask for starts a local move, which is sent as MoveResize and kept until the host's state
 * confirms it. The shape is computed from the alpha plane on a thread pool and applied only if no
 * newer shape serial has arrived.
 */
#include "rail/RemoteWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPixmap>
#include <QQuickItem>
#include <QRunnable>
#include <QThreadPool>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "input/InputController.h"
#include "media/video/AlphaPlane.h"
#include "media/video/VideoSurface.h"
#include "rail/ApplicationsController.h"
#include "rail/FrameRateLabel.h"
#include "rail/WindowShape.h"
#include "rail/X11Windows.h"

namespace zorvanesse::rail {
namespace {

using Flags = zorvan::protocol::rail::WindowStateFlags;
using Action = zorvan::protocol::rail::WindowCommandAction;

}  // namespace

RemoteWindow::RemoteWindow(RemoteWindowHost* host,
                           ApplicationsController* applications, input::InputController* input,
                           const WindowState& state)
    : host_(host), applications_(applications), input_(input), state_(state) {
  // Frameless: the host's frame is not drawn here, and moving and resizing are ours.
  setFlags(WindowFlagsOf(state));
  // A transparent clear colour plus an 8-bit alpha buffer lets the parts of the frame that are not
  // drawn show what lies behind the window.
  setColor(Qt::transparent);
  QSurfaceFormat surfaceFormat = format();
  surfaceFormat.setAlphaBufferSize(8);
  setFormat(surfaceFormat);
  // NativeWindows and ApplyCursorRule read the railWindow property to recognise remote windows
  // among the application's windows.
  setProperty("streamId", uint(state.stream_id));

  surface_ = new media::VideoSurface(contentItem());
  surface_->setStreamId(state.stream_id);
  surface_->setClip(true);
  surface_->setDevicePixelRatio(devicePixelRatio());
  surface_->setGeneration(int(state.stream_generation));
  surface_->setRetainLastFrame(true);
  surface_->setShowFrameBorder(true);
  // The badge is parented to the surface, so it draws over the frames and is destroyed with the
  // surface.
  label_ = new FrameRateLabel(surface_, surface_);
  setProperty("railWindow", true);
  if (input_) {
    QObject::connect(input_, &input::InputController::AbsoluteCursorChanged, this,
                     [this] { ApplyCursorRule(); });
    QObject::connect(input_, &input::InputController::RelativeModeChanged, this,
                     [this] { ApplyCursorRule(); });
  }
  QObject::connect(surface_, &media::VideoSurface::FramePresented, this,
                   [this](int generation, QSize size) { OnFramePresented(generation, size); });
  QObject::connect(
      surface_, &media::VideoSurface::PresentedAlpha, this,
      [this](std::shared_ptr<const media::AlphaPlane> plane) { OnAlpha(std::move(plane)); });
  host_->RegisterSurface(surface_);

  activationGuard_.setSingleShot(true);
  activationGuard_.setInterval(kActivationGuardMs);
  // If the host never answers an activation, the guard's timeout ends the hold as failed and
  // discards the held pointer events.
  QObject::connect(&activationGuard_, &QTimer::timeout, this, [this] { EndHold(false); });
  QObject::connect(applications_, &ApplicationsController::activationCompleted, this,
                   [this](qulonglong id, bool ok) { OnActivationCompleted(id, ok); });
  geometrySendTimer_.setSingleShot(true);
  geometrySendTimer_.setInterval(kGeometrySendIntervalMs);
  QObject::connect(&geometrySendTimer_, &QTimer::timeout, this, [this] { SendGeometry(); });
  confirmationTimer_.setSingleShot(true);
  confirmationTimer_.setInterval(kGeometryConfirmTimeoutMs);
  // When no confirmation arrives in time, the host's last state wins: local geometry ends and that
  // state is reapplied. This does not happen while the user is still dragging.
  QObject::connect(&confirmationTimer_, &QTimer::timeout, this, [this] {
    if (localMoveActive_) return;
    EndLocalGeometry();
    ApplyState(state_);
  });
  // X11 has no end-of-move message: a local move ends when the primary button is up.
  localMovePoll_.setInterval(kLocalMovePollMs);
  QObject::connect(&localMovePoll_, &QTimer::timeout, this, [this] {
    if (localMoveActive_ && !x11::PrimaryButtonDown()) FinishLocalMove();
  });
  QObject::connect(applications_, &ApplicationsController::geometryCompleted, this,
                   [this](qulonglong id, bool ok) { OnGeometryCompleted(id, ok); });
  // Position changes and size changes share one handler. Only a size change re-lays out the
  // surface and may recompute the shape.
  QObject::connect(this, &QWindow::xChanged, this, [this] { OnGeometrySignal(false); });
  QObject::connect(this, &QWindow::yChanged, this, [this] { OnGeometrySignal(false); });
  QObject::connect(this, &QWindow::widthChanged, this, [this] { OnGeometrySignal(true); });
  QObject::connect(this, &QWindow::heightChanged, this, [this] { OnGeometrySignal(true); });
  localStateTimer_.setSingleShot(true);
  localStateTimer_.setInterval(kLocalStateSettleMs);
  QObject::connect(&localStateTimer_, &QTimer::timeout, this, [this] { SendLocalWindowState(); });
  settleTimer_.setSingleShot(true);
  settleTimer_.setInterval(kHostStateSettleMs);
  // When the expected state never arrives, the expectation is dropped and whatever state the
  // window actually has is reported to the host.
  QObject::connect(&settleTimer_, &QTimer::timeout, this, [this] {
    settlingState_.reset();
    SendLocalWindowState();
  });
  // A placement the window manager never reports as such (it put the window elsewhere, or
  // the user moved it meanwhile) counts as a local move once this settle time has passed.
  placingTimer_.setSingleShot(true);
  placingTimer_.setInterval(kHostStateSettleMs);
  QObject::connect(&placingTimer_, &QTimer::timeout, this, [this] { CheckLocalGeometry(); });
  QObject::connect(this, &QWindow::windowStateChanged, this,
                   [this](Qt::WindowState s) { OnLocalWindowState(s); });
  QObject::connect(host_, &RemoteWindowHost::monitorWindowReady, this,
                   [this](QObject* window, bool ready) { OnReady(window, ready); });

  // The taskbar identity goes on before the window is first mapped.
  appliedIdentity_ = TaskbarIdentity(applications_->SnapshotId(), state.application_id);
  if (!appliedIdentity_.isEmpty() && !x11::SetWindowClass(this, appliedIdentity_))
    appliedIdentity_.clear();

  ApplyState(state);
  host_->RegisterWindow(this, state.stream_id);
}

RemoteWindow::~RemoteWindow() {
  // destroying_ turns the FocusIn and Close handlers into no-ops while the window is torn down.
  destroying_ = true;
  // Any button still held is released on the host, or an activation hold is discarded, before the
  // window goes away.
  DropHeldInput();
  if (input_ && input_->overlayOwner() == this) input_->setOverlayOwner(nullptr);
  if (input_) input_->DetachWindow(this);
  geometrySendTimer_.stop();
  localMovePoll_.stop();
  localStateTimer_.stop();
  settleTimer_.stop();
  placingTimer_.stop();
  if (input_) input_->setPointerActive(state_.stream_id, false, true);
  host_->UnregisterWindow(state_.stream_id);
}

bool RemoteWindow::Visible() const {
  return IsShown(state_);
}

void RemoteWindow::OnReady(QObject* window, bool ready) {
  if (window != this) return;
  presentationReady_ = ready;
  // Becoming ready reapplies the state stored while not ready, which is the first point at which
  // the window can be shown.
  if (ready) ApplyState(state_);
}

void RemoteWindow::OnFramePresented(int generation, QSize size) {
  presentedGeneration_ = generation;
  presentedSize_ = size;
  const bool first = !firstFramePresented_;
  firstFramePresented_ = true;
  // This opacity change also triggers NativeWindows' queued reconciliation pass.
  setOpacity(1.0);
  ApplyState(state_);
  if (input_ && isActive()) input_->SetCaptureWindow(this);
  ApplyCursorRule();
  // The first frame makes pointer input possible, so the host learns right away where the cursor
  // is over the window.
  if (first) HoverSync();
}

void RemoteWindow::ApplyState(const WindowState& state) {
  // This is set before the readiness check, so even the first show respects whether the host made
  // the window foreground.
  setProperty("_q_showWithoutActivating", !HasFlag(state, Flags::Foreground));
  // Until the host reports this window ready, the state is only stored; OnReady applies it later.
  if (!presentationReady_) {
    state_ = state;
    return;
  }
  // applying_ tells the geometry and window-state handlers that the changes which follow are this
  // window's own, not the user's.
  applying_ = true;
  const StateChange change = ChangeOf(state_, state);
  if (change.shape) ++shapeSerial_;
  const bool newMoveRequest = change.moveSizeRequest;
  state_ = state;
  // A minimized state applies nothing but the minimize; a later restored state runs the full path.
  if (HasFlag(state_, Flags::Minimized)) {
    if (windowState() != Qt::WindowMinimized) {
      ExpectLocalState(Qt::WindowMinimized);
      showMinimized();
    }
    applying_ = false;
    return;
  }
  const QSize wanted(int(state_.bounds.width), int(state_.bounds.height));
  surface_->setGeneration(int(state_.stream_generation));
  surface_->setVisibleSize(wanted);
  sizeMismatch_ = firstFramePresented_ && presentedSize_ != wanted;
  // A minimized window presents nothing: it is restored first and waits for pixels after.
  if (firstFramePresented_ && !newMoveRequest && !localGeometryPending_ &&
      presentedSize_ != wanted && Visible() && windowState() != Qt::WindowMinimized) {
    applying_ = false;
    return;
  }
  const FrameInsets insets = InsetsOf(state_);
  if (insets != insets_) {
    insets_ = insets;
    ++shapeSerial_;
  }
  // normalInsets_ holds the insets from the last restored state, never from a minimized or
  // maximized one.
  if (!HasFlag(state_, Flags::Minimized) && !HasFlag(state_, Flags::Maximized))
    normalInsets_ = insets_;
  if (state_.icon_id != appliedIconId_) {
    const QImage icon = applications_->WindowIcon(state_.icon_id);
    // An icon that is not available yet leaves appliedIconId_ unchanged, so a later state tries
    // again. Only an empty id removes the icon.
    if (!icon.isNull()) {
      setIcon(QIcon(QPixmap::fromImage(icon)));
      appliedIconId_ = state_.icon_id;
    } else if (state_.icon_id.empty()) {
      setIcon(QIcon());
      appliedIconId_.clear();
    }
  }
  // The enabled state has no X11 counterpart: Disabled only drops input and refuses moves.
  const QByteArray identity = TaskbarIdentity(applications_->SnapshotId(), state_.application_id);
  if (!identity.isEmpty() && identity != appliedIdentity_ && x11::SetWindowClass(this, identity))
    appliedIdentity_ = identity;
  surface_->setGeneration(int(state_.stream_generation));
  surface_->setVisibleSize(wanted);
  setTitle(TitleOf(state_));
  // While a local move awaits confirmation, the host's window state is not forced on the window. A
  // locally minimized window is restored further down, not here.
  if (!localGeometryPending_) {
    const Qt::WindowState wantedState = WantedWindowState(state_);
    if (windowState() != wantedState && windowState() != Qt::WindowMinimized) {
      ExpectLocalState(wantedState);
      setWindowState(wantedState);
    }
  }
  // ConfirmGeometry may end the pending local geometry, and in that case the host's bounds are
  // placed immediately afterwards.
  if (localGeometryPending_) ConfirmGeometry();
  if (!localGeometryPending_) Place();
  surface_->setPosition(QPointF(0, 0));
  surface_->setSize(size());
  UpdateShape();
  surface_->setDevicePixelRatio(devicePixelRatio());
  if (presentationReady_ && Visible()) {
    // A minimized window is first set to the wanted state and then shown. Place runs again because
    // it skipped earlier while the window was minimized.
    if (!isVisible() || windowState() == Qt::WindowMinimized) {
      if (windowState() == Qt::WindowMinimized) {
        const Qt::WindowState wantedState = WantedWindowState(state_);
        ExpectLocalState(wantedState);
        setWindowState(wantedState);
      }
      setVisible(true);
      Place();
    }
  } else {
    // Hiding a shown window also tells the input controller the pointer is no longer over this
    // stream.
    if (input_ && isVisible()) input_->setPointerActive(state_.stream_id, false, true);
    hide();
  }
  applying_ = false;
  // The host's move request runs later in the event loop. RunHostMoveRequest ignores it if a newer
  // serial has arrived by then, and the QPointer skips it if the window is gone.
  if (newMoveRequest) {
    const std::uint64_t serial = state_.move_size_serial;
    const std::uint32_t kind = state_.move_size_kind;
    QPointer<RemoteWindow> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, serial, kind] {
          if (self) self->RunHostMoveRequest(serial, kind);
        },
        Qt::QueuedConnection);
  }
  UpdateResizePreview();
}

quint64 RemoteWindow::Command(std::uint32_t action, WindowRect rect) {
  return applications_->SendWindowCommand(state_.id, action, rect);
}

// ---- Pointer input ----

QPointF RemoteWindow::Origin() const {
  // During a pending local move the host's bounds lag behind, so pointer coordinates are based on
  // the window's own native rectangle.
  if (localGeometryPending_) {
    const WindowRect r = NativeClientRect();
    return QPointF(r.x, r.y);
  }
  return QPointF(state_.bounds.x, state_.bounds.y);
}

bool RemoteWindow::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      HandlePointer(static_cast<QMouseEvent*>(e));
      return true;
    case QEvent::Wheel:
      HandleWheel(static_cast<QWheelEvent*>(e));
      return true;
    case QEvent::FocusIn:
      if (destroying_) break;
      if (input_) input_->SetCaptureWindow(this);
      if (presentationReady_ && firstFramePresented_) {
        // In relative mode no click reaches the host to activate the window (the pointer
        // is captured), so the focus asks for it even when the host calls it active.
        const bool relative = input_ && input_->relativeMode();
        // The focus asks the host to activate the window when it may be activated and no click
        // will do so. That is the case in relative mode, or when the host does not have the window
        // in the foreground and no button is down; a click is handled by HandlePointer.
        if (!applying_ && !HasFlag(state_, Flags::NoActivate) &&
            (relative || (!HasFlag(state_, Flags::Foreground) &&
                          QGuiApplication::mouseButtons() == Qt::NoButton))) {
          Command(Action::Activate);
        }
        ApplyCursorRule();
        HoverSync();
      }
      break;
    case QEvent::FocusOut: {
      QPointer<RemoteWindow> self(this);
      // Focus-out is checked after the focus has settled. Held input is dropped only if focus
      // really went elsewhere and no local move is running.
      QMetaObject::invokeMethod(
          this,
          [self] {
            if (self && QGuiApplication::focusWindow() != self && !self->localMoveActive_)
              self->DropHeldInput();
          },
          Qt::QueuedConnection);
      break;
    }
    case QEvent::Enter:
      ApplyCursorRule();
      HoverSync();
      break;
    case QEvent::Leave:
      if (input_) input_->setPointerActive(state_.stream_id, false, true);
      unsetCursor();
      break;
    case QEvent::Close:
      if (destroying_) break;
      // A close request only asks the host to close the window; the local window stays until the
      // registry removes it.
      e->ignore();
      Command(Action::Close);
      return true;
    default:
      break;
  }
  return QQuickWindow::event(e);
}

bool RemoteWindow::HandlePointer(QMouseEvent* e) {
  if (!presentationReady_ || !firstFramePresented_) return true;
  const bool release = e->type() == QEvent::MouseButtonRelease;
  // While the frame does not match the window size, input is discarded. A release still frees the
  // buttons the host thinks are held.
  if (SizeMismatch() || surface_->resizePreview()) {
    if (release) DropHeldInput();
    return true;
  }
  if (HasFlag(state_, Flags::Disabled)) {
    if (e->type() == QEvent::MouseMove && e->buttons() == Qt::NoButton) HoverSync();
    if (release) DropHeldInput();
    return true;
  }
  // After a failed or abandoned activation, every event is swallowed until all buttons are up, so
  // the host never sees half a click.
  if (dropUntilRelease_) {
    if (e->buttons() == Qt::NoButton) dropUntilRelease_ = false;
    return true;
  }
  if (localMoveActive_) return true;
  const bool press =
      e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick;
  // changed is the button that was pressed or released, and 0 for a move.
  const int changed = e->type() == QEvent::MouseMove ? 0 : int(e->button());
  if (RelativeMode()) {
    input_->relativeButtons(int(e->buttons()), changed, 0, 0);
    return true;
  }
  // A press asks for activation once. An id of 0 means the command was not sent, so the press and
  // the rest of that drag are dropped.
  if (press && pendingActivation_ == 0 && !HasFlag(state_, Flags::NoActivate)) {
    const quint64 id = Command(Action::Activate);
    if (id == 0) {
      dropUntilRelease_ = true;
      return true;
    }
    pendingActivation_ = id;
    activationGuard_.start();
  }
  const double ratio = devicePixelRatio();
  QPointF host;
  // While buttons are held, the position follows the global motion scaled by the ratio at press
  // time. This keeps a drag continuous even if the window moves. Example: press at host (100,50)
  // with ratio 2, then 10 logical px to the right gives host x 120.
  if (heldButtons_ != 0) {
    host = pressHost_ + (e->globalPosition() - pressGlobal_) * pressRatio_;
  } else {
    // Example: origin (300,200), local (10,5) and ratio 1.5 give host (315, 207.5).
    host = Origin() + e->position() * ratio;
    if (e->buttons() != Qt::NoButton) {
      pressGlobal_ = e->globalPosition();
      pressHost_ = host;
      pressRatio_ = ratio;
    }
  }
  heldButtons_ = int(e->buttons());
  lastHost_ = host;
  Send({host.x(), host.y(), int(e->buttons()), changed, 0, 0});
  return true;
}

bool RemoteWindow::HandleWheel(QWheelEvent* e) {
  if (!presentationReady_ || !firstFramePresented_ || HasFlag(state_, Flags::Disabled) ||
      SizeMismatch() || surface_->resizePreview() || localMoveActive_) {
    return true;
  }
  if (RelativeMode()) {
    input_->relativeButtons(int(e->buttons()), 0, e->angleDelta().y(), e->angleDelta().x());
    return true;
  }
  const QPointF host = Origin() + e->position() * devicePixelRatio();
  Send({host.x(), host.y(), int(e->buttons()), 0, e->angleDelta().y(), e->angleDelta().x()});
  return true;
}

void RemoteWindow::Send(const HeldPointerEvent& event) {
  if (pendingActivation_ == 0) {
    host_->SendApplicationPointer(QPointF(event.x, event.y), event.buttons, event.changed,
                                        event.wheelY, event.wheelX);
    return;
  }
  // Consecutive pure moves with the same buttons collapse into the latest one, so a long wait for
  // activation holds few events.
  const bool pureMove = event.changed == 0 && event.wheelY == 0 && event.wheelX == 0;
  if (pureMove && !held_.empty()) {
    HeldPointerEvent& last = held_.back();
    if (last.changed == 0 && last.wheelY == 0 && last.wheelX == 0 &&
        last.buttons == event.buttons) {
      last = event;
      return;
    }
  }
  // A full buffer abandons the activation hold entirely. If buttons were down, the rest of that
  // drag is dropped.
  if (held_.size() >= kMaxHeldPointerEvents) {
    pendingActivation_ = 0;
    activationGuard_.stop();
    held_.clear();
    if (heldButtons_ != 0) dropUntilRelease_ = true;
    heldButtons_ = 0;
    return;
  }
  held_.push_back(event);
}

void RemoteWindow::OnActivationCompleted(qulonglong requestId, bool succeeded) {
  if (pendingActivation_ == 0 || requestId != pendingActivation_) return;
  EndHold(succeeded);
}

// On success the held events are replayed in their original order. On failure or timeout they are
// discarded, and a drag in progress is ignored until release.
void RemoteWindow::EndHold(bool succeeded) {
  pendingActivation_ = 0;
  activationGuard_.stop();
  std::vector<HeldPointerEvent> events;
  events.swap(held_);
  if (succeeded) {
    for (const HeldPointerEvent& e : events)
      host_->SendApplicationPointer(QPointF(e.x, e.y), e.buttons, e.changed, e.wheelY,
                                          e.wheelX);
    return;
  }
  if (heldButtons_ != 0) dropUntilRelease_ = true;
  heldButtons_ = 0;
}

void RemoteWindow::DropHeldInput() {
  if (pendingActivation_ != 0) {
    pendingActivation_ = 0;
    activationGuard_.stop();
    held_.clear();
    heldButtons_ = 0;
    return;
  }
  // With nothing pending, the buttons the host still thinks are down are released at the last host
  // position, with buttons 0 and every held button marked as changed.
  if (heldButtons_ != 0) {
    host_->SendApplicationPointer(lastHost_, 0, heldButtons_, 0, 0);
    heldButtons_ = 0;
  }
}

bool RemoteWindow::RelativeMode() const { return input_ && input_->relativeMode(); }

// The host's cursor over the window (hidden in relative mode), unless a local move shows its
// own or another remote window holds the overlay.
void RemoteWindow::ApplyCursorRule() {
  // During a local move the move's own cursor stays. Another remote window that holds the overlay
  // also keeps its cursor.
  if (!input_ || localMoveActive_) return;
  const QObject* owner = input_->overlayOwner();
  if (owner && owner->property("railWindow").toBool()) return;
  setCursor(input_->relativeMode() ? QCursor(Qt::BlankCursor) : input_->AbsoluteCursor());
}

void RemoteWindow::HoverSync() {
  if (!presentationReady_ || !firstFramePresented_ || SizeMismatch() || surface_->resizePreview())
    return;
  // Only a cursor that is over this window and inside its rectangle counts. The pointer is marked
  // active for the stream even in relative mode, but no position is sent then.
  const QPoint global = QCursor::pos();
  if (QGuiApplication::topLevelAt(global) != this) return;
  const QPoint local = mapFromGlobal(global);
  if (!QRect(QPoint(), size()).contains(local)) return;
  if (input_) input_->setPointerActive(state_.stream_id, true, false);
  if (RelativeMode() || localMoveActive_ || heldButtons_ != 0) return;
  const QPointF host = Origin() + QPointF(local) * devicePixelRatio();
  Send({host.x(), host.y(), 0, 0, 0, 0});
}

// ---- Frame, move and resize ----

WindowRect RemoteWindow::NativeClientRect() const {
  // The logical geometry is scaled to device pixels and rounded, with width and height at least 1.
  // Example: x 10 and width 101 at ratio 1.5 give x 15 and width 152.
  const double ratio = devicePixelRatio();
  const QRect g = geometry();
  return {RoundHalfAway(g.x() * ratio), RoundHalfAway(g.y() * ratio),
          std::uint32_t(std::max(1, RoundHalfAway(g.width() * ratio))),
          std::uint32_t(std::max(1, RoundHalfAway(g.height() * ratio)))};
}

void RemoteWindow::Place() {
  // A minimized or maximized window is placed by the window manager: a geometry set while it
  // maximizes would read to the window manager as leaving the maximized state.
  if (localGeometryPending_ || (windowStates() & (Qt::WindowMinimized | Qt::WindowMaximized)) ||
      HasFlag(state_, Flags::Maximized)) {
    return;
  }
  const QRect target = PlacementOf(state_.bounds, devicePixelRatio());
  // The target is recorded even when the window is already there, because CheckLocalGeometry
  // compares against it.
  placedGeometry_ = target;
  if (geometry() == target) return;
  // The window manager answers asynchronously: until it reports this geometry, its reports
  // on earlier ones (a host moving its window sends states faster than they come back) are
  // not local moves.
  placingTimer_.start();
  setGeometry(target);
}

void RemoteWindow::OnGeometrySignal(bool sizeChanged) {
  if (sizeChanged) {
    surface_->setPosition(QPointF(0, 0));
    surface_->setSize(size());
    surface_->setDevicePixelRatio(devicePixelRatio());
    UpdateResizePreview();
    // Only a size different from the last shape job bumps the serial. A pure move keeps the
    // current shape.
    if (size() != jobSize_) {
      ++shapeSerial_;
      UpdateShape();
    }
  } else if (localGeometryPending_ && localResize_) {
    UpdateResizePreview();
  }
  // Reaching the placed geometry means the window manager has caught up, so later differences
  // count as the user's.
  if (geometry() == placedGeometry_) placingTimer_.stop();
  CheckLocalGeometry();
  // During a move, the send timer limits geometry commands to one per interval.
  if (localMoveActive_ && !applying_ && !geometrySendTimer_.isActive()) geometrySendTimer_.start();
}

// A geometry that we did not ask for is a local move or resize (the window manager's, or
// one we started for the host).
void RemoteWindow::CheckLocalGeometry() {
  // The move is treated as a resize when the size differs from the placed geometry, otherwise as a
  // move.
  if (!localMoveActive_ && !applying_ && !placingTimer_.isActive() && presentationReady_ &&
      firstFramePresented_ && isVisible() && windowState() == Qt::WindowNoState &&
      !HasFlag(state_, Flags::Maximized) && !HasFlag(state_, Flags::Disabled) &&
      placedGeometry_.isValid() && geometry() != placedGeometry_) {
    BeginLocalMove(geometry().size() != placedGeometry_.size());
  }
}

void RemoteWindow::ExpectLocalState(Qt::WindowState state) {
  // A new expectation cancels any pending report of a restored state, so the window manager's
  // intermediate steps are not sent.
  settlingState_ = state;
  localStateTimer_.stop();
  settleTimer_.start();
}

void RemoteWindow::OnLocalWindowState(Qt::WindowStates state) {
  if (applying_ || !presentationReady_) return;
  // On the way to a state the window was told, the window manager's steps (a minimized window
  // being maximized reports restored, or still minimized, on the way, and sometimes late) are
  // not the user's: sent back, they would undo the state just asked for.
  if (settlingState_) {
    if (state == *settlingState_) {
      settlingState_.reset();
      settleTimer_.stop();
    }
    return;
  }
  // The window manager reports a change in steps (a minimized window being maximized shows as
  // restored on the way): a restored state counts once it has held for a moment.
  if (state & (Qt::WindowMinimized | Qt::WindowMaximized)) {
    localStateTimer_.stop();
    SendLocalWindowState();
  } else {
    localStateTimer_.start();
  }
}

void RemoteWindow::SendLocalWindowState() {
  if (applying_ || !presentationReady_) return;
  if (settlingState_) return;
  const Qt::WindowStates state = windowState();
  std::optional<Qt::WindowState> sent;
  // A state is sent only when it differs from the host's flags. The window waits for the state to
  // settle only when the command actually went out, i.e. returned a nonzero id.
  if (state & Qt::WindowMinimized) {
    if (!HasFlag(state_, Flags::Minimized) && Command(Action::Minimize) != 0)
      sent = Qt::WindowMinimized;
  } else if (state & Qt::WindowMaximized) {
    if (!HasFlag(state_, Flags::Maximized) && Command(Action::Maximize) != 0)
      sent = Qt::WindowMaximized;
  } else if (HasFlag(state_, Flags::Minimized) || HasFlag(state_, Flags::Maximized)) {
    if (Command(Action::Restore) != 0) sent = Qt::WindowNoState;
  }
  // The window manager may still be on its way to the state just sent.
  if (sent) ExpectLocalState(*sent);
}

void RemoteWindow::BeginLocalMove(bool resize) {
  // A move that starts again before the previous one is confirmed begins from the window's current
  // native rectangle, not from the host's stale bounds.
  startRect_ = localGeometryPending_ ? NativeClientRect() : state_.bounds;
  DropHeldInput();
  confirmationTimer_.stop();
  requestSent_ = false;
  localResize_ = resize;
  startGeneration_ = state_.stream_generation;
  startPosition_ = position();
  startRatio_ = devicePixelRatio();
  localMoveActive_ = true;
  localGeometryPending_ = true;
  setCursor(resize ? Qt::SizeAllCursor : Qt::ArrowCursor);
  ++shapeSerial_;
  UpdateShape();
  UpdateResizePreview();
  localMovePoll_.start();
}

void RemoteWindow::FinishLocalMove() {
  localMoveActive_ = false;
  localMovePoll_.stop();
  unsetCursor();
  UpdateResizePreview();
  // A window the window manager maximized during the drag is reported as maximized; no rectangle
  // is sent.
  if (windowState() == Qt::WindowMaximized) {
    Command(Action::Maximize);
    EndLocalGeometry();
    return;
  }
  // A drag out of the host's maximized state restores it first; the rectangle follows from the
  // send timer.
  if (HasFlag(state_, Flags::Maximized)) Command(Action::Restore);
  geometrySendTimer_.start();
  confirmationTimer_.start();
}

void RemoteWindow::SendGeometry() {
  if (applying_ || !presentationReady_ || !localGeometryPending_ ||
      windowState() != Qt::WindowNoState || HasFlag(state_, Flags::Maximized)) {
    return;
  }
  const WindowRect rect = NativeClientRect();
  // The same rectangle is never requested twice in a row.
  if (requestSent_ && rect == requestedRect_) return;
  requestedRect_ = rect;
  requestSent_ = true;
  Command(Action::MoveResize, rect);
}

void RemoteWindow::ConfirmGeometry() {
  if (!HasFlag(state_, Flags::Maximized) && !geometrySendTimer_.isActive())
    geometrySendTimer_.start();
  if (localMoveActive_ || !requestSent_) return;
  // The host's answer to an earlier rectangle of the move does not end it while the last one
  // the window manager gave the window is still to be sent (the send timer is running).
  if (NativeClientRect() != requestedRect_) return;
  const QSize stateSize(int(state_.bounds.width), int(state_.bounds.height));
  bool confirmed = false;
  // A move is confirmed only by exact bounds. A resize also needs a presented frame of the current
  // generation at the state's size, and then accepts either the exact bounds or a new generation
  // whose size differs from the start, which covers a host that adjusted the requested size.
  if (!localResize_) {
    confirmed = state_.bounds == requestedRect_;
  } else {
    const bool framed =
        presentedGeneration_ == int(state_.stream_generation) && presentedSize_ == stateSize;
    confirmed = framed && (state_.bounds == requestedRect_ ||
                           (state_.stream_generation != startGeneration_ &&
                            stateSize != QSize(int(startRect_.width), int(startRect_.height))));
  }
  if (confirmed) {
    confirmationTimer_.stop();
    EndLocalGeometry();
  }
}

void RemoteWindow::OnGeometryCompleted(qulonglong windowId, bool succeeded) {
  // A failed command returns the window to the host's state. A successful one restarts the
  // confirmation timeout while the window waits for the matching state.
  if (windowId != state_.id || localMoveActive_) return;
  if (!succeeded) {
    EndLocalGeometry();
    ApplyState(state_);
  } else if (localGeometryPending_) {
    confirmationTimer_.start();
  }
}

void RemoteWindow::EndLocalGeometry() {
  localMoveActive_ = false;
  localGeometryPending_ = false;
  localMovePoll_.stop();
  unsetCursor();
  ++shapeSerial_;
  UpdateShape();
  UpdateResizePreview();
  HoverSync();
}

void RemoteWindow::RunHostMoveRequest(std::uint64_t serial, std::uint32_t kind) {
  // The request is run only if it is still the latest one, the window is ready and enabled, the
  // primary button is still down, and the kind maps to a known move or resize.
  const std::optional<MoveSizeRequest> request = MoveSizeRequestOf(kind);
  if (serial != state_.move_size_serial || localMoveActive_ || !presentationReady_ ||
      HasFlag(state_, Flags::Disabled) || !x11::PrimaryButtonDown() || !request) {
    return;
  }
  BeginLocalMove(request->resize);
  setCursor(request->cursor);
  const bool started = request->resize ? startSystemResize(request->edges) : startSystemMove();
  // If the window system refuses to start the move or resize, the local geometry is ended at once.
  if (!started) EndLocalGeometry();
}

void RemoteWindow::UpdateResizePreview() {
  // The preview runs only during a pending local resize; HandlePointer and HoverSync read it to
  // ignore input meanwhile.
  surface_->setResizePreview(localGeometryPending_ && localResize_);
  setProperty("railResizePreview", surface_->resizePreview());
  surface_->setPosition(QPointF(0, 0));
  surface_->setVisible(true);
}

// ---- Shape ----

QRegion RemoteWindow::FrameBand() const {
  // Frameless on X11: the local window has no non-client frame, so the band is empty.
  return {};
}

void RemoteWindow::OnAlpha(std::shared_ptr<const media::AlphaPlane> plane) {
  if (!plane) return;
  // The same shape is not recomputed: for the same generation and size, a plane with the same
  // frame number, or the same nonzero shape frame number, is skipped.
  if (alpha_ && state_.stream_generation == alphaGeneration_ && alpha_->width == plane->width &&
      alpha_->height == plane->height &&
      (alpha_->frameNumber == plane->frameNumber ||
       (plane->shapeFrameNumber != 0 && plane->shapeFrameNumber == alpha_->shapeFrameNumber))) {
    return;
  }
  alphaGeneration_ = state_.stream_generation;
  alpha_ = std::move(plane);
  ++shapeSerial_;
  UpdateShape();
}

void RemoteWindow::UpdateShape() {
  if (!firstFramePresented_) return;
  // During local geometry or a size mismatch the window is left unshaped. appliedSerial_ is set to
  // a value the serial is not at, so the next call computes a shape again.
  if (localGeometryPending_ || SizeMismatch()) {
    if (appliedMask_) {
      x11::SetShape(this, std::nullopt);
      appliedMask_.reset();
    }
    appliedSerial_ = ~quint64(0);
    return;
  }
  if (shapeSerial_ == appliedSerial_ && size() == jobSize_) return;
  // Only one job runs at a time; a stale result starts the next one from ApplyShapeResult.
  if (!alpha_ || jobInFlight_ || size().isEmpty()) return;
  jobInFlight_ = true;
  jobSize_ = size();
  QPointer<RemoteWindow> self(this);
  auto plane = alpha_;
  const QRegion band = FrameBand();
  const quint64 serial = shapeSerial_;
  const QSize size = jobSize_;
  const qreal ratio = devicePixelRatio();
  // The worker gets only copies and a QPointer. Its result is posted to the application object, so
  // the shape is applied on the GUI thread and skipped if the window is gone.
  QThreadPool::globalInstance()->start([self, plane, band, serial, size, ratio] {
    const QRegion region = AlphaRegion(*plane, size, ratio).united(band);
    const QRegion device = ScaledRegion(region, ratio);
    QMetaObject::invokeMethod(
        qGuiApp,
        [self, serial, region, device, ratio] {
          if (self) self->ApplyShapeResult(serial, region, device, ratio);
        },
        Qt::QueuedConnection);
  });
}

void RemoteWindow::ApplyShapeResult(quint64 serial, const QRegion& region, const QRegion& device,
                                    qreal jobRatio) {
  jobInFlight_ = false;
  // A serial that changed while the job ran makes the result stale, so a new job starts with the
  // current plane and size.
  if (serial != shapeSerial_) {
    UpdateShape();
    return;
  }
  if (localGeometryPending_ || SizeMismatch()) return;
  appliedSerial_ = serial;
  const QRegion full = QRegion(0, 0, width(), height()).united(FrameBand());
  // Regions are compared by what they cover: == compares how their rectangles are stored.
  std::optional<QRegion> mask;
  if (region.isEmpty()) {
    // An empty region becomes one pixel outside the window, so nothing of it shows; an absent mask
    // would mean the window is unshaped.
    mask = QRegion(-1, -1, 1, 1);
  } else if (!SameArea(region, full)) {
    mask = region;
  }
  if (mask.has_value() == appliedMask_.has_value() && (!mask || SameArea(*mask, *appliedMask_)))
    return;
  // The shape is in device pixels, scaled with the region by the job where it can be.
  std::optional<QRegion> deviceMask;
  if (mask) {
    const qreal ratio = devicePixelRatio();
    // The job's device region is reused when the mask is exactly the job's region and the ratio
    // has not changed since the job began.
    deviceMask = *mask == region && ratio == jobRatio ? device : ScaledRegion(*mask, ratio);
  }
  // appliedMask_ changes only when X11 accepted the shape, so a refused shape is tried again with
  // the next result.
  if (x11::SetShape(this, deviceMask)) appliedMask_ = mask;
}

}  // namespace zorvanesse::rail
