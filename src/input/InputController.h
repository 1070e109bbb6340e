#pragma once
// InputController turns the user's keyboard and pointer activity into client-to-host
// input records while a session runs: keys from the application's native X events (routed
// to the host, to the local system or to both), the overlay hotkey Ctrl+Shift+Q, absolute
// pointer records from the video items, relative motion from XInput2 raw events with a
// confined hidden pointer, pacing by "input/sendRateHz", the pointer stream selection,
// the local cursor, suspension by an overlay owner, and paste-as-keystrokes (the paste
// shortcut and everything after it are held until the clipboard side reports that the
// host stored the local clipboard, then replayed).
//
// Thread contract: GUI thread only (the native event filter and the timers run in its
// event loop). Emitting a signal, calling the sink or the paste trigger may run code that
// destroys the controller or starts or ends a paste: every multi-step operation checks a
// guarded pointer to the controller and the paste generation after such a call.
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCursor>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "input/InputPacer.h"
#include "input/InputRecordSink.h"
#include "input/InputRecords.h"
#include "platform/InputPlatform.h"

class QWindow;

namespace zorvanesse::input {

// Route of one key: bit 1 send to the host, bit 2 leave to the local system, bit 4
// release what the host holds first (only with Local, at a key's first key-down).
enum KeyRoute : int {
  KeyRouteNone = 0,
  KeyRouteRemote = 1,
  KeyRouteLocal = 2,
  KeyRouteBoth = 3,
  KeyRouteRelease = 4,
};

class InputController : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
  Q_PROPERTY(bool relativeMode READ relativeMode WRITE setRelativeMode NOTIFY RelativeModeChanged)
  Q_PROPERTY(bool suspended READ suspended WRITE setSuspended NOTIFY SuspendedChanged)
  Q_PROPERTY(QObject* overlayOwner READ overlayOwner WRITE setOverlayOwner NOTIFY overlayOwnerChanged)
  Q_PROPERTY(int sendRateHz READ sendRateHz WRITE setSendRateHz NOTIFY sendRateHzChanged)
  Q_PROPERTY(bool remoteSystemShortcuts READ remoteSystemShortcuts WRITE setRemoteSystemShortcuts NOTIFY
                 remoteSystemShortcutsChanged)

 public:
  // Virtual keys the controller knows by value.
  static constexpr std::uint16_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12, kVkPause = 0x13,
                                 kVkTab = 0x09, kVkQ = 0x51, kVkF11 = 0x7A, kVkLWin = 0x5B, kVkRWin = 0x5C,
                                 kVkLShift = 0xA0, kVkRShift = 0xA1, kVkLControl = 0xA2, kVkRControl = 0xA3,
                                 kVkLMenu = 0xA4, kVkRMenu = 0xA5;
  static constexpr std::uint8_t kScanPause = 0x45;
  static constexpr int kPasteTimeoutMs = 5000;
  static constexpr std::size_t kPasteQueueEntries = 256;
  static constexpr std::size_t kPasteQueueBytes = 0x40000;

  // Microseconds on a steady clock; tests inject their own.
  using Clock = std::function<std::int64_t()>;

  // `sink` must outlive the controller. Without `platform` the controller makes the X11
  // one when the application runs on X11 (and works without any otherwise).
  InputController(InputRecordSink* sink, QObject* parent = nullptr,
                  std::unique_ptr<platform::InputPlatform> platform = nullptr);
  ~InputController() override;

  // QML-facing interface.
  Q_INVOKABLE void setPointerActive(qulonglong streamId, bool active, bool selectStream = true);
  Q_INVOKABLE void selectPointerStream(qulonglong streamId);
  Q_INVOKABLE void focusPointerStream(qulonglong streamId);
  Q_INVOKABLE void absolutePointer(qulonglong streamId, double x, double y, double width, double height,
                                   int buttons, int changedButtons, int wheelY = 0, int wheelX = 0);
  Q_INVOKABLE void relativeButtons(int buttons, int changedButtons, int wheelY = 0, int wheelX = 0);
  Q_INVOKABLE void relativePointer(qlonglong dx, qlonglong dy);
  Q_INVOKABLE void keyboard(int scanCode, int virtualKey, int modifiers, bool pressed, bool extended);

  bool relativeMode() const { return relativeMode_; }
  void setRelativeMode(bool on);
  bool suspended() const { return suspended_; }
  void setSuspended(bool on);
  QObject* overlayOwner() const { return overlayOwner_.data(); }
  void setOverlayOwner(QObject* owner);
  int sendRateHz() const { return pacer_.Rate(); }
  void setSendRateHz(int rate);
  bool remoteSystemShortcuts() const { return remoteSystemShortcuts_; }
  void setRemoteSystemShortcuts(bool on);

  // A stalled GUI thread must not keep the user's keyboard and pointer: the watchdog
  // gives back the keyboard grab, the hotkey grab and the pointer confinement from its own
  // thread (the only call allowed off the GUI thread); RestoreCapture, on the GUI thread
  // once it runs again, takes back whatever the session's rules ask for now.
  bool ReleaseCaptureFromAnyThread();  // true when anything was held
  void RestoreCapture();

  // Program-side operations (GUI thread).
  void ResetSession();
  void SetCaptureWindow(QObject* window);
  void DetachWindow(QObject* window);
  void SetAbsoluteCursor(const QCursor& cursor);
  // The host cursor last given to SetAbsoluteCursor.
  const QCursor& AbsoluteCursor() const { return hostCursor_; }
  void SetApplicationsSession(bool on);
  // Calls ClipboardController::SynchronizeForPaste; no paste starts without it.
  void SetPasteTrigger(std::function<void()> trigger) { pasteTrigger_ = std::move(trigger); }
  // Slot of ClipboardController::pasteFinished.
  void FinishPaste(bool applied);

  std::optional<std::uint64_t> selectedPointerStream() const { return selectedStream_; }
  bool pointerSelected() const { return pointerSelected_; }
  bool firstPointerSelection() const { return firstPointerSelection_; }
  bool pointerSelectedByFocus() const { return selectedByFocus_; }

  // Route of a key event; see the table in the implementation.
  int RouteKey(std::uint32_t vk, bool down, bool remoteSystemShortcuts, bool altFlag, bool winFlag,
               bool railWindow);
  // The overlay hotkey: true when the key is swallowed.
  bool HandleOverlayHotkey(std::uint32_t vk, bool down, bool ctrlDown, bool shiftDown);
  // A decoded key event of the native event path; true when it is consumed.
  bool HandleNativeKey(const platform::NativeInputEvent& key);
  // A decoded raw pointer event (motion or button) of the native event path.
  void HandleRawPointer(const platform::NativeInputEvent& event);
  // Sends everything the pacer holds when due (or at once with force).
  void FlushPendingInput(bool force);

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  // Test seams: the pacing clock and whether the pacing timer runs.
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }
  bool PacingTimerActive() const { return pacingTimer_.isActive(); }
  bool PasteActive() const { return pasteActive_; }
  QSet<std::uint32_t> KeysDownOnHost() const { return keysDownOnHost_; }

 signals:
  void AbsoluteCursorChanged();
  void RelativeModeChanged();
  void SuspendedChanged();
  void overlayRequested();
  void overlayOwnerChanged();
  void sendRateHzChanged();
  void remoteSystemShortcutsChanged();
  void sendFailed();
  void pointerStreamChanged();
  void pasteFailed(QString message);
  void pasteCanceled();

 private:
  struct PasteEntry {
    QByteArray record;
    bool pointer = false;
    bool coalesce = false;
  };

  bool Connected() const { return sink_ && sink_->IsConnected(); }
  std::int64_t NowUs() const;
  static std::uint32_t SteadyMicros32();
  bool IsInputWindow(QWindow* window) const;
  bool IsRailWindow(QObject* window) const;
  bool ForegroundIsOurs(QWindow* focus) const;
  void SendKeyRecord(std::uint8_t scan, std::uint16_t vk, std::uint16_t modifiers, bool pressed,
                     std::uint8_t extended);
  bool SubmitKeyboardRecord(std::span<const std::uint8_t> record);
  bool SubmitPointerRecord(std::span<const std::uint8_t> record, bool coalesce);
  void TrackKeyRecords(std::span<const std::uint8_t> batch);
  void TrackPointerRecords(std::span<const std::uint8_t> batch);
  void ReleaseRemoteKeys();
  void ReleaseRemoteInput();
  bool SendReleasesForHeldKeys(std::uint64_t generation);
  void SendRelativeSync(int wheelY, int wheelX, int buttons, int changed);
  void ReleaseHeldButtons();
  void OnFocusOrStateChanged();
  void RecheckFocus();
  void ClearRoutes();
  void ArmPacingTimer();
  void ConfigureRawInput(bool on);
  void UpdateCursorClip();
  void ReleaseCursorClip();
  void UpdateCursor();
  void UpdateKeyboardGrab();
  void UpdateHotkey();
  bool StartPaste(std::span<const std::uint8_t> record);
  bool EnqueuePasteRecord(std::span<const std::uint8_t> record, bool pointer, bool coalesce);
  void AbortPaste(const QString& reason);
  bool SendMouseBytes(std::span<const std::uint8_t> bytes, bool coalesce);

  InputRecordSink* sink_;
  std::unique_ptr<platform::InputPlatform> platform_;
  Clock clock_;

  // Keyboard.
  bool remoteSystemShortcuts_ = true;
  std::array<std::uint8_t, 256> routes_{};
  std::array<bool, 256> keyDown_{};
  std::uint32_t hotkeyMask_ = 0;
  bool hotkeyLatch_ = false;
  QSet<std::uint32_t> keysDownOnHost_;
  QSet<std::uint32_t> heldModifiers_;
  std::uint64_t recordSequence_ = 0;
  bool firstKeyboardLogged_ = false;
  bool keyboardRejectionWarned_ = false;
  bool suspended_ = false;
  bool applicationsSession_ = false;

  // Pointer.
  bool relativeMode_ = false;
  QPointer<QObject> captureWindow_;
  QPointer<QObject> overlayOwner_;
  QMetaObject::Connection overlayOwnerConnection_;
  std::uint64_t lastAbsoluteStream_ = 0;
  double lastX_ = 0, lastY_ = 0, lastWidth_ = 1.0, lastHeight_ = 1.0;
  std::uint16_t heldButtons_ = 0;
  std::optional<std::uint64_t> selectedStream_;
  bool selectedByFocus_ = false;
  bool pointerSelected_ = false;
  bool firstPointerSelection_ = false;
  std::optional<std::uint64_t> hoveredStream_;
  bool pointerInside_ = false;
  bool overrideCursorSet_ = false;
  QCursor hostCursor_{Qt::ArrowCursor};
  std::uint32_t relativeEpoch_ = 1;
  std::uint64_t motionCount_ = 0;
  std::uint64_t lastAcceptedMotionCount_ = 0;
  std::int64_t sumDx_ = 0, sumDy_ = 0;
  std::array<std::uint8_t, kMaxPointerRecordSize> lastPointerRecord_{};
  std::size_t lastPointerRecordSize_ = 0;
  bool pointerConfined_ = false;
  // Raw pointer events are selected: they are the one source of relative buttons and wheel.
  bool rawPointerOn_ = false;
  QByteArray pointerScratch_;
  InputPacer pacer_;
  QTimer pacingTimer_;

  // Paste.
  std::function<void()> pasteTrigger_;
  bool pasteActive_ = false;
  std::deque<PasteEntry> pasteQueue_;
  std::size_t pasteQueuedBytes_ = 0;
  std::uint64_t pasteGeneration_ = 0;
  QTimer pasteTimer_;
};

}  // namespace zorvanesse::input
