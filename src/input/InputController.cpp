/*
 * Turns X11 key and pointer events, and the pointer calls made from QML, into protocol records and
 * hands them to the sink. It keeps track of which keys and buttons the host has seen pressed, so
 * they can be released when focus leaves, input is suspended or the session resets. Each key press
 * gets a route (local, remote or both) that its release reuses. When a send rate is set, records
 * wait in a pacer that a single-shot timer flushes. While a paste waits for the clipboard, every
 * record is queued until FinishPaste or AbortPaste. Sends and signals can re-enter the controller
 * or delete it. QPointer checks catch deletion, and pasteGeneration_ checks catch state rewritten
 * in between.
 */
#include "input/InputController.h"

#include <QGuiApplication>
#include <QSettings>
#include <QVariant>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstring>

#include "diagnostics/Logging.h"
#include "platform/X11InputPlatform.h"
#include "platform/X11KeyTables.h"

namespace zorvanesse::input {

namespace {

using zorvan::protocol::AbsolutePointerInput;
using zorvan::protocol::LoadRecord;
using zorvan::protocol::RelativePointerSync;
using zorvan::protocol::StoreRecord;

constexpr char kSettingsOrganisation[] = "Zorvanesse";
constexpr char kSettingsApplication[] = "Zorvanesse Desktop";
// Persisted choices; both are read once in the constructor and written back whenever they change.
constexpr char kSettingSendRate[] = "input/sendRateHz";
constexpr char kSettingRemoteShortcuts[] = "input/remoteSystemShortcuts";

// Bits of the hotkey modifier mask.
constexpr std::uint32_t kMaskControl = 1, kMaskLControl = 2, kMaskRControl = 4;
// Each modifier has a generic, left and right bit; any one of the three satisfies the overlay
// hotkey.
constexpr std::uint32_t kMaskShift = 8, kMaskLShift = 16, kMaskRShift = 32;
constexpr std::uint32_t kMaskAnyControl = kMaskControl | kMaskLControl | kMaskRControl;
constexpr std::uint32_t kMaskAnyShift = kMaskShift | kMaskLShift | kMaskRShift;

// Used to track held Ctrl and Shift and to spot the paste combinations Ctrl+V and Shift+Insert.
constexpr std::uint8_t kScanCtrl = 0x1D, kScanLShift = 0x2A, kScanRShift = 0x36, kScanV = 0x2F,
                       kScanInsert = 0x52;

bool IsModifierKey(std::uint32_t vk) {
  return vk == 0x10 || vk == 0x11 || vk == 0x12 || (vk >= 0xA0 && vk <= 0xA5);
}
bool IsAltKey(std::uint32_t vk) { return vk == 0x12 || vk == 0xA4 || vk == 0xA5; }
bool IsWinKey(std::uint32_t vk) { return vk == 0x5B || vk == 0x5C; }

// A view without a copy, valid only while the array lives unchanged.
std::span<const std::uint8_t> Bytes(const QByteArray& array) {
  return {reinterpret_cast<const std::uint8_t*>(array.constData()), static_cast<std::size_t>(array.size())};
}

QByteArray ToByteArray(std::span<const std::uint8_t> bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// A fresh QSettings for each use, always with the same organisation and application, so reads and
// writes reach one store.
QSettings Settings() { return QSettings(kSettingsOrganisation, kSettingsApplication); }

}  // namespace

InputController::InputController(InputRecordSink* sink, QObject* parent,
                                 std::unique_ptr<platform::InputPlatform> platform)
    : QObject(parent), sink_(sink), platform_(std::move(platform)) {
  // Without an injected platform, one is made only under X11. Otherwise platform_ stays null and
  // every platform call below is skipped.
  if (!platform_) {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
      platform_ = platform::CreateX11InputPlatform(x11->connection());
    }
  }
  // Microseconds since construction, so the pacer's timestamps start near zero.
  const auto start = std::chrono::steady_clock::now();
  clock_ = [start] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // Reserved up front so that resizing the scratch buffer for a pointer record does not allocate.
  pointerScratch_.reserve(static_cast<qsizetype>(kMaxPointerRecordSize));

  QSettings settings = Settings();
  // A stored rate of 0, the default, means unpaced: records go straight to the sink.
  pacer_.SetRate(settings.value(kSettingSendRate, 0).toInt(), NowUs());
  remoteSystemShortcuts_ = settings.value(kSettingRemoteShortcuts, true).toBool();

  pacingTimer_.setSingleShot(true);
  pacingTimer_.setTimerType(Qt::PreciseTimer);
  // Not forced: a flush that fires before the pacer is due re-arms the timer.
  connect(&pacingTimer_, &QTimer::timeout, this, [this] { FlushPendingInput(false); });
  pasteTimer_.setSingleShot(true);
  pasteTimer_.setInterval(kPasteTimeoutMs);
  connect(&pasteTimer_, &QTimer::timeout, this,
          [this] { AbortPaste(tr("Paste canceled: clipboard synchronization timed out.")); });

  if (qGuiApp) {
    qGuiApp->installNativeEventFilter(this);
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &InputController::OnFocusOrStateChanged);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &InputController::OnFocusOrStateChanged);
  }
}

// Undoes the platform state (raw pointer, confinement, keyboard grab, hotkey) and the override
// cursor. No release records are sent from here.
InputController::~InputController() {
  pasteTimer_.stop();
  pasteQueue_.clear();
  pasteTrigger_ = nullptr;
  pacingTimer_.stop();
  pacer_.Clear();
  pointerInside_ = false;
  // Leaving relative mode here must not call into a sink that may be half gone.
  relativeMode_ = false;
  if (platform_) {
    platform_->SetRawPointer(false);
    platform_->ReleasePointer();
    platform_->UngrabKeyboard();
    platform_->SetGlobalHotkey(false);
  }
  if (overrideCursorSet_ && qGuiApp) QGuiApplication::restoreOverrideCursor();
  if (qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

std::int64_t InputController::NowUs() const { return clock_(); }

// Truncated to 32 bits, so record times wrap every 2^32 µs, about 71.6 minutes.
std::uint32_t InputController::SteadyMicros32() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool InputController::IsRailWindow(QObject* window) const {
  return window && window->property("railWindow").toBool();
}

// In an applications session only rail windows take input; otherwise the capture window or any
// window with a streamId property does.
bool InputController::IsInputWindow(QWindow* window) const {
  if (!window) return false;
  if (applicationsSession_) return IsRailWindow(window);
  if (captureWindow_ && captureWindow_.data() == window) return true;
  return window->property("streamId").isValid();
}

bool InputController::ForegroundIsOurs(QWindow* focus) const {
  return focus && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

// ---------------------------------------------------------------------------------------
// Keyboard

int InputController::RouteKey(std::uint32_t vk, bool down, bool remoteShortcuts, bool altFlag, bool winFlag,
                              bool railWindow) {
  // Codes of 256 and above lie outside the route tables: they always go remote and are not
  // tracked.
  if (vk >= 256) return KeyRouteRemote;
  // Alt and Win count as held from the event's own flag or from any tracked press of either side's
  // key.
  const bool altHeld = altFlag || keyDown_[0x12] || keyDown_[0xA4] || keyDown_[0xA5];
  const bool winHeld = winFlag || keyDown_[0x5B] || keyDown_[0x5C];
  if (down) {
    // An auto-repeat keeps the route of its first press instead of being judged again.
    if (keyDown_[vk]) return routes_[vk];  // auto-repeat keeps its first route
    keyDown_[vk] = true;
    int route = KeyRouteRemote;
    // With remote shortcuts on, every key goes remote unless a rail window overrides it. With them
    // off, Win, anything pressed while Win is held, and Alt+Tab stay local, and the other
    // modifiers go both ways so local and remote agree on them.
    if (!remoteShortcuts) {
      if (IsWinKey(vk) || winHeld || (vk == kVkTab && altHeld)) {
        route = KeyRouteLocal;
      } else if (IsModifierKey(vk)) {
        route = KeyRouteBoth;
      }
    }
    // Rail windows send Alt both ways and keep Alt+Tab local, even with remote shortcuts on.
    if (railWindow) {
      if (IsAltKey(vk)) route = KeyRouteBoth;
      if (vk == kVkTab && altHeld) route = KeyRouteLocal;
    }
    routes_[vk] = static_cast<std::uint8_t>(route);
    // A press routed local also asks the caller to release what the host holds before the local
    // shortcut acts.
    return route == KeyRouteLocal ? (KeyRouteLocal | KeyRouteRelease) : route;
  }
  keyDown_[vk] = false;
  // The release follows its press's route, so a key never goes down on one side and up on the
  // other.
  const int stored = routes_[vk];
  routes_[vk] = KeyRouteNone;
  if (stored != KeyRouteNone) return stored;
  // A release with no stored press, such as one after ClearRoutes, falls back to the current
  // policy.
  if (remoteShortcuts) return KeyRouteRemote;
  if (IsWinKey(vk)) return KeyRouteLocal;
  if (IsModifierKey(vk)) return KeyRouteBoth;
  return KeyRouteRemote;
}

// Folds Ctrl and Shift changes into hotkeyMask_ and fires the overlay on Q with both held. Only Q
// can be consumed; every modifier event still returns false and continues to routing.
bool InputController::HandleOverlayHotkey(std::uint32_t vk, bool down, bool ctrlDown, bool shiftDown) {
  std::uint32_t bit = 0;
  switch (vk) {
    case kVkControl: bit = kMaskControl; break;
    case kVkLControl: bit = kMaskLControl; break;
    case kVkRControl: bit = kMaskRControl; break;
    case kVkShift: bit = kMaskShift; break;
    case kVkLShift: bit = kMaskLShift; break;
    case kVkRShift: bit = kMaskRShift; break;
    default: break;
  }
  if (bit) hotkeyMask_ = down ? (hotkeyMask_ | bit) : (hotkeyMask_ & ~bit);
  if (vk != kVkQ) return false;
  // After the hotkey fires, Q's repeats and its release are swallowed too, and the release clears
  // the latch.
  if (hotkeyLatch_) {
    if (!down) hotkeyLatch_ = false;
    return true;
  }
  if (down && (ctrlDown || (hotkeyMask_ & kMaskAnyControl)) && (shiftDown || (hotkeyMask_ & kMaskAnyShift))) {
    hotkeyLatch_ = true;
    // Queued, so the signal is handled after the native event filter has returned.
    QMetaObject::invokeMethod(this, [this] { emit overlayRequested(); }, Qt::QueuedConnection);
    return true;
  }
  return false;
}

// Returning true consumes the event before Qt sees it.
bool InputController::HandleNativeKey(const platform::NativeInputEvent& key) {
  if (!Connected()) return false;
  QWindow* focus = QGuiApplication::focusWindow();
  const bool down = key.pressed;
  const std::uint32_t vk = key.virtualKey;
  // In an applications session the hotkey also works while another program has the
  // focus (it arrives through the global key grab).
  if (applicationsSession_ && HandleOverlayHotkey(vk, down, key.ctrlDown, key.shiftDown)) return true;
  // Focus is elsewhere: the event passes on and all routes are forgotten. The hotkey state
  // survives only in an applications session, where the global grab still feeds it.
  if (!ForegroundIsOurs(focus) || !IsInputWindow(focus)) {
    if (!applicationsSession_) {
      hotkeyMask_ = 0;
      hotkeyLatch_ = false;
    }
    ClearRoutes();
    return false;
  }
  if (!applicationsSession_ && HandleOverlayHotkey(vk, down, key.ctrlDown, key.shiftDown)) return true;
  // While suspended, and for F11, keys go to Qt alone.
  if (suspended_ || vk == kVkF11) return false;
  // No Win flag comes with native keys; RouteKey relies on its tracked Win presses instead.
  const int route = RouteKey(vk, down, remoteSystemShortcuts_, key.altDown, false, IsRailWindow(focus));
  // Each step can re-enter or delete the controller, hence a check after each.
  if (route & KeyRouteRelease) {
    QPointer<InputController> self(this);
    ReleaseRemoteKeys();
    if (!self) return false;
    FlushPendingInput(true);
    if (!self) return false;
    // The local shortcut gets the pointer: the clip is released, not placed again.
    ReleaseCursorClip();
  }
  if (route & KeyRouteRemote) {
    std::uint8_t scan = key.scanCode;
    std::uint8_t extended = key.extended;
    // Pause is sent with its own scan code and the E1 prefix in place of the event's.
    if (vk == kVkPause) {
      scan = kScanPause;
      extended = platform::kScanE1;
    }
    // Keys without a scan code are not sent, but their route still decides whether they are
    // consumed.
    if (scan != 0) {
      if (!firstKeyboardLogged_) {
        firstKeyboardLogged_ = true;
        qCInfo(diagnostics::InputLogCategory) << "Captured the first native keyboard record" << scan << "pressed"
                                              << down;
      }
      SendKeyRecord(scan, static_cast<std::uint16_t>(vk), 0, down, extended);
    }
    return !(route & KeyRouteLocal);
  }
  return !(route & KeyRouteLocal);
}

// The QML path: no routing or hotkey handling, and only the low byte of the scan code is kept.
void InputController::keyboard(int scanCode, int virtualKey, int modifiers, bool pressed, bool extended) {
  if (suspended_) return;
  SendKeyRecord(static_cast<std::uint8_t>(scanCode & 0xFF), static_cast<std::uint16_t>(virtualKey),
                static_cast<std::uint16_t>(modifiers), pressed, extended ? 1 : 0);
}

void InputController::SendKeyRecord(std::uint8_t scan, std::uint16_t vk, std::uint16_t modifiers, bool pressed,
                                    std::uint8_t extended) {
  const std::uint32_t time = SteadyMicros32();
  const KeyboardRecord record = BuildKeyboardRecord(++recordSequence_, scan, vk, modifiers, pressed, extended, time);
  QPointer<InputController> self(this);
  // Warns once; ResetSession re-arms the warning.
  if (!SubmitKeyboardRecord(record) && self && !keyboardRejectionWarned_) {
    keyboardRejectionWarned_ = true;
    qCWarning(diagnostics::InputLogCategory) << "The keyboard input stream rejected a record";
  }
}

bool InputController::SubmitKeyboardRecord(std::span<const std::uint8_t> record) {
  if (!Connected() || record.size() < kKeyboardRecordSize) return false;
  const auto keyboard = LoadRecord<zorvan::protocol::KeyboardInput>(record.data());
  const std::uint8_t scan = static_cast<std::uint8_t>(keyboard.scan_code);
  const std::uint32_t id = KeyId(scan, keyboard.extended);
  const bool pressed = keyboard.pressed != 0;
  // Held Ctrl and Shift are tracked from every record, even those queued during a paste, so the
  // paste combination check sees them.
  if (scan == kScanCtrl || scan == kScanLShift || scan == kScanRShift) {
    if (pressed) {
      heldModifiers_.insert(id);
    } else {
      heldModifiers_.remove(id);
    }
  }
  if (pasteActive_) return EnqueuePasteRecord(record, false, false);
  // A release whose press the host never saw, such as one pressed while another window had focus,
  // is dropped and reported as sent.
  if (!pressed && !keysDownOnHost_.contains(id)) return true;  // the host never held it
  if (pressed && pasteTrigger_) {
    const bool ctrl = heldModifiers_.contains(KeyId(kScanCtrl, 0)) || heldModifiers_.contains(KeyId(kScanCtrl, 1));
    const bool shift = heldModifiers_.contains(KeyId(kScanLShift, 0)) || heldModifiers_.contains(KeyId(kScanRShift, 0));
    // Ctrl+V (not extended) or Shift+Insert (extended) starts a paste instead of being sent; this
    // record becomes the first one queued.
    if ((scan == kScanV && keyboard.extended == 0 && ctrl) || (scan == kScanInsert && keyboard.extended == 1 && shift)) {
      return StartPaste(record);
    }
  }
  if (pacer_.Rate() != 0) {
    pacer_.AddKeyboard(record, NowUs());
    FlushPendingInput(false);
    return true;
  }
  QPointer<InputController> self(this);
  const std::uint64_t generation = pasteGeneration_;
  // The set is restored on failure only while the paste generation is unchanged, since a release
  // or paste in between may have rewritten it.
  const QSet<std::uint32_t> before = keysDownOnHost_;
  TrackKeyRecords(record);
  const bool sent = sink_->SendKeyboard(ToByteArray(record));
  if (!sent && self && pasteGeneration_ == generation) keysDownOnHost_ = before;
  return sent;
}

void InputController::TrackKeyRecords(std::span<const std::uint8_t> batch) {
  std::uint16_t type = 0;
  std::size_t length = 0;
  // Walks the batch by each header's length and stops at the first record that is not a full
  // keyboard record.
  while (batch.size() >= kKeyboardRecordSize && PeekRecord(batch, type, length)) {
    if (type != zorvan::protocol::MESSAGE_TYPE_KEYBOARD || length < kKeyboardRecordSize) break;
    const auto keyboard = LoadRecord<zorvan::protocol::KeyboardInput>(batch.data());
    const std::uint32_t id = KeyId(static_cast<std::uint8_t>(keyboard.scan_code), keyboard.extended);
    if (keyboard.pressed) {
      keysDownOnHost_.insert(id);
    } else {
      keysDownOnHost_.remove(id);
    }
    batch = batch.subspan(length);
  }
}

bool InputController::SendReleasesForHeldKeys(std::uint64_t generation) {
  QPointer<InputController> self(this);
  // Iterates a copy, because each release removes its key from keysDownOnHost_ while it is being
  // sent.
  const QList<std::uint32_t> held = keysDownOnHost_.values();
  for (std::uint32_t id : held) {
    // The key id keeps the scan code in its low byte and the extended flag from bit 16 up; vk and
    // modifiers go out as 0.
    SendKeyRecord(static_cast<std::uint8_t>(id & 0xFF), 0, 0, false, static_cast<std::uint8_t>(id >> 16));
    if (!self || pasteGeneration_ != generation) return false;
  }
  return true;
}

void InputController::ReleaseRemoteKeys() {
  // Bumped first, so a send still unwinding from earlier does not roll keysDownOnHost_ back over
  // these releases.
  ++pasteGeneration_;
  QPointer<InputController> self(this);
  AbortPaste(tr("Paste canceled: input focus changed."));
  if (!self) return;
  // Both sets are cleared only when every release went out without deletion or a generation
  // change.
  if (SendReleasesForHeldKeys(pasteGeneration_) && self) {
    keysDownOnHost_.clear();
    heldModifiers_.clear();
  }
}

void InputController::ReleaseRemoteInput() {
  QPointer<InputController> self(this);
  const std::uint64_t generation = pasteGeneration_;
  if (!SendReleasesForHeldKeys(generation) || !self) return;
  keysDownOnHost_.clear();
  // The stored pointer record is copied and cleared before any release is sent; a release that is
  // accepted becomes the new last record.
  const std::size_t size = lastPointerRecordSize_;
  auto last = lastPointerRecord_;
  lastPointerRecordSize_ = 0;
  std::uint16_t type = 0;
  std::size_t length = 0;
  if (size >= kAbsolutePointerRecordSize && PeekRecord({last.data(), size}, type, length)) {
    if (type == zorvan::protocol::MESSAGE_TYPE_ABSOLUTE_POINTER) {
      auto record = LoadRecord<AbsolutePointerInput>(last.data());
      // Only a record with buttons held is replayed, with every held button reported as changed to
      // up and the wheel zeroed: buttons 0b101 become changed 0b101, buttons 0.
      if (record.buttons != 0) {
        record.header.sequence = ++recordSequence_;
        record.wheel_x = record.wheel_y = 0;
        record.changed_buttons = record.buttons;
        record.buttons = 0;
        AbsolutePointerRecord bytes;
        StoreRecord(record, bytes.data());
        SubmitPointerRecord(bytes, false);
        if (!self || pasteGeneration_ != generation) return;
      }
    } else if (type == zorvan::protocol::MESSAGE_TYPE_RELATIVE_POINTER_SYNC && size >= kRelativePointerRecordSize) {
      auto record = LoadRecord<RelativePointerSync>(last.data());
      if (record.buttons != 0) {
        record.header.sequence = ++recordSequence_;
        // The relative record also advances its own motion counter, on top of the header sequence.
        record.sequence += 1;
        record.wheel_x = record.wheel_y = 0;
        record.changed_buttons = record.buttons;
        record.buttons = 0;
        RelativePointerRecord bytes;
        StoreRecord(record, bytes.data());
        SubmitPointerRecord(bytes, false);
        if (!self || pasteGeneration_ != generation) return;
      }
    }
  }
  heldModifiers_.clear();
  FlushPendingInput(true);
}

void InputController::ClearRoutes() {
  // Later releases then fall back to the current policy in RouteKey.
  routes_.fill(KeyRouteNone);
  keyDown_.fill(false);
}

void InputController::OnFocusOrStateChanged() {
  QPointer<InputController> self(this);
  // Raw input, cursor and grab follow the new focus before deciding whether input must be
  // released.
  ConfigureRawInput(relativeMode_ && !suspended_);
  UpdateCursor();
  UpdateKeyboardGrab();
  QWindow* focus = QGuiApplication::focusWindow();
  if (ForegroundIsOurs(focus) && IsInputWindow(focus)) return;
  ReleaseRemoteKeys();
  if (!self) return;
  // Buttons held in relative mode are released with one sync record; absolute buttons follow the
  // stored pointer record instead.
  if (relativeMode_ && heldButtons_ != 0) {
    const std::uint16_t released = heldButtons_;
    heldButtons_ = 0;
    ++motionCount_;
    SendRelativeSync(0, 0, 0, released);
    if (!self) return;
  }
  FlushPendingInput(true);
}

// Queued from a focus-out event, so it runs after Qt has updated the focus window.
void InputController::RecheckFocus() {
  if (ForegroundIsOurs(QGuiApplication::focusWindow()) && IsInputWindow(QGuiApplication::focusWindow())) return;
  QPointer<InputController> self(this);
  ReleaseRemoteKeys();
  if (!self) return;
  hotkeyMask_ = 0;
  hotkeyLatch_ = false;
  ClearRoutes();
  FlushPendingInput(true);
}

void InputController::setRemoteSystemShortcuts(bool on) {
  if (on == remoteSystemShortcuts_) return;
  QPointer<InputController> self(this);
  // Releases and routes from the old policy are cleared before the switch, so no key stays down
  // under a route the new policy would not give it.
  ReleaseRemoteKeys();
  if (!self) return;
  FlushPendingInput(true);
  if (!self) return;
  ClearRoutes();
  remoteSystemShortcuts_ = on;
  Settings().setValue(kSettingRemoteShortcuts, on);
  UpdateKeyboardGrab();
  emit remoteSystemShortcutsChanged();
}

void InputController::setSuspended(bool on) {
  if (on == suspended_) return;
  // Suspension releases keys, routes and buttons first; resuming only reconfigures.
  if (on) {
    QPointer<InputController> self(this);
    ReleaseRemoteKeys();
    if (!self) return;
    ClearRoutes();
    ReleaseHeldButtons();
    if (!self) return;
    pointerInside_ = false;
  }
  suspended_ = on;
  ConfigureRawInput(relativeMode_ && !suspended_);
  UpdateCursor();
  UpdateKeyboardGrab();
  emit SuspendedChanged();
}

void InputController::ReleaseHeldButtons() {
  if (heldButtons_ == 0) return;
  const std::uint16_t held = heldButtons_;
  if (relativeMode_) {
    heldButtons_ = 0;
    ++motionCount_;
    SendRelativeSync(0, 0, 0, held);
  } else {
    // Replays the last absolute position with no buttons and the held ones marked changed.
    absolutePointer(lastAbsoluteStream_, lastX_, lastY_, lastWidth_, lastHeight_, 0, held);
  }
}

void InputController::ResetSession() {
  ++pasteGeneration_;
  QPointer<InputController> self(this);
  AbortPaste(tr("Paste canceled: the session was reset."));
  if (!self) return;
  selectedStream_.reset();
  hoveredStream_.reset();
  selectedByFocus_ = pointerSelected_ = firstPointerSelection_ = false;
  // An overlay owner is dropped and its suspension lifted before the release below.
  if (overlayOwner_) {
    disconnect(overlayOwnerConnection_);
    overlayOwner_.clear();
    setSuspended(false);
    if (!self) return;
    emit overlayOwnerChanged();
    if (!self) return;
  }
  // Releases are only sent while connected; the sets are cleared below either way.
  if (Connected()) {
    ReleaseRemoteKeys();
    if (!self) return;
  }
  heldModifiers_.clear();
  keysDownOnHost_.clear();
  lastPointerRecordSize_ = 0;
  heldButtons_ = 0;
  hotkeyMask_ = 0;
  hotkeyLatch_ = false;
  ClearRoutes();
  // Set directly rather than through setSuspended, which would release input a second time.
  if (suspended_) {
    suspended_ = false;
    emit SuspendedChanged();
    if (!self) return;
  }
  pointerInside_ = false;
  setRelativeMode(false);
  if (!self) return;
  ConfigureRawInput(false);
  UpdateCursor();
  UpdateKeyboardGrab();
  UpdateHotkey();
  firstKeyboardLogged_ = false;
  keyboardRejectionWarned_ = false;
  FlushPendingInput(true);
  if (!self) return;
  // Records that came in during the forced flush are discarded along with the timer.
  pacingTimer_.stop();
  pacer_.Clear();
}

bool InputController::ReleaseCaptureFromAnyThread() {
  return platform_ && platform_->ReleaseCaptureFromAnyThread();  // platform_ is set once, at construction
}

void InputController::RestoreCapture() {
  UpdateKeyboardGrab();
  UpdateHotkey();
  UpdateCursorClip();
}

void InputController::UpdateKeyboardGrab() {
  if (!platform_) return;
  QWindow* focus = QGuiApplication::focusWindow();
  // Remote-application windows keep Alt+Tab local, so they never take the keyboard.
  const bool want = Connected() && remoteSystemShortcuts_ && !suspended_ && ForegroundIsOurs(focus) &&
                    IsInputWindow(focus) && !IsRailWindow(focus);
  if (want) {
    platform_->GrabKeyboard(static_cast<std::uint32_t>(focus->winId()));
  } else {
    platform_->UngrabKeyboard();
  }
}

void InputController::UpdateHotkey() {
  if (platform_) platform_->SetGlobalHotkey(applicationsSession_ && Connected());
}

bool InputController::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) {
  // Only xcb events are examined; raw pointer and focus-out events are observed but never
  // consumed.
  if (!platform_ || eventType != "xcb_generic_event_t") return false;
  platform::NativeInputEvent event;
  if (!platform_->Decode(message, event)) return false;
  switch (event.kind) {
    case platform::NativeInputEvent::Kind::Key: {
      const bool consumed = HandleNativeKey(event);
      if (consumed && result) *result = 0;
      return consumed;
    }
    case platform::NativeInputEvent::Kind::FocusOut:
      QMetaObject::invokeMethod(this, &InputController::RecheckFocus, Qt::QueuedConnection);
      return false;
    case platform::NativeInputEvent::Kind::RawMotion:
    case platform::NativeInputEvent::Kind::RawButton:
      HandleRawPointer(event);
      return false;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Pointer

bool InputController::SendMouseBytes(std::span<const std::uint8_t> bytes, bool coalesce) {
  // One reusable buffer: when the sink did not keep the previous record, no allocation.
  pointerScratch_.resize(static_cast<qsizetype>(bytes.size()));
  std::memcpy(pointerScratch_.data(), bytes.data(), bytes.size());
  return sink_->SendMouse(pointerScratch_, coalesce);
}

// Direct path when unpaced, with rollback of the last pointer record on failure. When paced,
// motion waits for the timer, and other records try an immediate, not forced, flush.
bool InputController::SubmitPointerRecord(std::span<const std::uint8_t> record, bool coalesce) {
  if (!Connected()) return false;
  if (pasteActive_) return EnqueuePasteRecord(record, true, coalesce);
  if (pacer_.Rate() == 0) {
    QPointer<InputController> self(this);
    const std::uint64_t generation = pasteGeneration_;
    const auto before = lastPointerRecord_;
    const std::size_t beforeSize = lastPointerRecordSize_;
    TrackPointerRecords(record);
    const bool sent = SendMouseBytes(record, coalesce);
    if (!sent && self && pasteGeneration_ == generation) {
      lastPointerRecord_ = before;
      lastPointerRecordSize_ = beforeSize;
    }
    return sent;
  }
  const std::int64_t now = NowUs();
  if (coalesce) {
    pacer_.AddMotion(record, now);
    ArmPacingTimer();
  } else {
    pacer_.AddPointer(record, now);
    FlushPendingInput(false);
  }
  return true;
}

// Keeps a copy of the last pointer record long enough to carry buttons, truncated to the buffer's
// size. ReleaseRemoteInput reads it back to find held buttons.
void InputController::TrackPointerRecords(std::span<const std::uint8_t> batch) {
  std::uint16_t type = 0;
  std::size_t length = 0;
  while (PeekRecord(batch, type, length)) {
    const bool absolute = type == zorvan::protocol::MESSAGE_TYPE_ABSOLUTE_POINTER && length > 43;
    const bool relative = type == zorvan::protocol::MESSAGE_TYPE_RELATIVE_POINTER_SYNC && length >= 64;
    if (absolute || relative) {
      const std::size_t keep = std::min(length, lastPointerRecord_.size());
      std::memcpy(lastPointerRecord_.data(), batch.data(), keep);
      lastPointerRecordSize_ = keep;
    }
    batch = batch.subspan(length);
  }
}

void InputController::ArmPacingTimer() {
  if (pacer_.Empty() || pacingTimer_.isActive()) return;
  const std::int64_t wait = pacer_.MicrosUntilDue(NowUs());
  // Rounds microseconds up to whole milliseconds: a 1500 µs wait arms a 2 ms timer, and 0 fires on
  // the next event loop pass.
  pacingTimer_.start(static_cast<int>((wait + 999) / 1000));
}

void InputController::FlushPendingInput(bool force) {
  pacingTimer_.stop();
  if (pacer_.Empty()) return;
  if (!force && pacer_.MicrosUntilDue(NowUs()) > 0) {
    ArmPacingTimer();
    return;
  }
  // Take empties the pacer before the connection check, so input queued while disconnected is
  // dropped.
  InputPacer::Batches batches = pacer_.Take();
  if (!Connected()) return;
  QPointer<InputController> self(this);
  const std::uint64_t generation = pasteGeneration_;
  bool failed = false;
  if (!batches.pointer.isEmpty()) {
    const auto before = lastPointerRecord_;
    const std::size_t beforeSize = lastPointerRecordSize_;
    TrackPointerRecords(Bytes(batches.pointer));
    // Pointer records go out before keyboard records from the same flush.
    const bool sent = sink_->SendMouse(batches.pointer, batches.pointerCoalescable);
    if (!self || pasteGeneration_ != generation) return;
    if (!sent) {
      lastPointerRecord_ = before;
      lastPointerRecordSize_ = beforeSize;
      failed = true;
    }
  }
  if (!batches.keyboard.isEmpty()) {
    const QSet<std::uint32_t> before = keysDownOnHost_;
    TrackKeyRecords(Bytes(batches.keyboard));
    const bool sent = sink_->SendKeyboard(batches.keyboard);
    if (!self || pasteGeneration_ != generation) return;
    if (!sent) {
      keysDownOnHost_ = before;
      failed = true;
    }
  }
  if (failed) emit sendFailed();
}

void InputController::setSendRateHz(int rate) {
  // When SetRate returns false, nothing is stored, re-armed or emitted.
  if (!pacer_.SetRate(rate, NowUs())) return;
  Settings().setValue(kSettingSendRate, rate);
  pacingTimer_.stop();
  QPointer<InputController> self(this);
  if (rate != 0) {
    ArmPacingTimer();
  } else {
    // With pacing off, whatever is still queued is sent now, since no timer will come for it.
    FlushPendingInput(false);
    if (!self) return;
  }
  emit sendRateHzChanged();
}

void InputController::absolutePointer(qulonglong streamId, double x, double y, double width, double height,
                                      int buttons, int changedButtons, int wheelY, int wheelX) {
  const bool sized = width > 0 && height > 0;
  // Any sized event selects its stream, even in relative mode or while the record itself is not
  // sent.
  if (!suspended_ && sized) {
    QPointer<InputController> self(this);
    selectPointerStream(streamId);
    if (!self) return;
  }
  if (suspended_ || relativeMode_ || !sized) return;
  lastAbsoluteStream_ = streamId;
  lastX_ = x;
  lastY_ = y;
  lastWidth_ = width;
  lastHeight_ = height;
  const std::uint32_t time = SteadyMicros32();
  const std::uint64_t sequence = ++recordSequence_;
  const std::int16_t wy = SaturateWheel(wheelY);
  const std::int16_t wx = SaturateWheel(wheelX);
  const auto masked = static_cast<std::uint16_t>(buttons & kButtonMask);
  const auto changed = static_cast<std::uint16_t>(changedButtons & kButtonMask);
  // Pure motion (no wheel, no change, same buttons) is coalescible; anything else must arrive as
  // its own record.
  const bool coalesce = wy == 0 && wx == 0 && changed == 0 && masked == heldButtons_;
  heldButtons_ = masked;
  const AbsolutePointerRecord record =
      BuildAbsolutePointerRecord(sequence, static_cast<std::uint32_t>(streamId), ScaleAbsolute(x, width),
                                 ScaleAbsolute(y, height), wy, wx, masked, changed, time);
  SubmitPointerRecord(record, coalesce);
}

void InputController::relativePointer(qlonglong dx, qlonglong dy) {
  if (suspended_ || !relativeMode_ || !Connected() || (dx == 0 && dy == 0)) return;
  // Records carry running sums rather than deltas: moves of 3 then 4 send 3 and then 7, so a
  // coalesced record loses no motion.
  sumDx_ += dx;
  sumDy_ += dy;
  ++motionCount_;
  const RelativePointerRecord record = BuildRelativePointerRecord(++recordSequence_, relativeEpoch_, motionCount_,
                                                                  sumDx_, sumDy_, 0, 0, heldButtons_, 0);
  const std::uint64_t count = motionCount_;
  QPointer<InputController> self(this);
  // Only an accepted record updates the last accepted motion count.
  if (SubmitPointerRecord(record, true) && self) lastAcceptedMotionCount_ = count;
}

void InputController::relativeButtons(int buttons, int changedButtons, int wheelY, int wheelX) {
  // While raw pointer input is on, the raw button events carry the same presses,
  // releases and wheel steps: the window's copy is not sent a second time.
  if (suspended_ || rawPointerOn_) return;
  heldButtons_ = static_cast<std::uint16_t>(buttons & kButtonMask);
  if (!relativeMode_) return;
  ++motionCount_;
  SendRelativeSync(wheelY, wheelX, buttons, changedButtons);
}

void InputController::SendRelativeSync(int wheelY, int wheelX, int buttons, int changed) {
  if (!Connected()) return;
  const RelativePointerRecord record = BuildRelativePointerRecord(
      ++recordSequence_, relativeEpoch_, motionCount_, sumDx_, sumDy_, SaturateWheel(wheelY), SaturateWheel(wheelX),
      static_cast<std::uint16_t>(buttons), static_cast<std::uint16_t>(changed));
  SubmitPointerRecord(record, false);
}

void InputController::HandleRawPointer(const platform::NativeInputEvent& event) {
  QWindow* focus = QGuiApplication::focusWindow();
  if (suspended_ || !relativeMode_ || !ForegroundIsOurs(focus) || !IsInputWindow(focus)) return;
  // Motion is not forwarded while the focused window shows a resize preview.
  if (focus->property("railResizePreview").toBool()) return;
  if (event.kind == platform::NativeInputEvent::Kind::RawMotion) {
    relativePointer(event.dx, event.dy);
    return;
  }
  std::uint16_t changed = 0;
  if (event.buttonBit != 0) {
    changed = event.buttonBit;
    heldButtons_ = event.pressed ? (heldButtons_ | event.buttonBit)
                                 : static_cast<std::uint16_t>(heldButtons_ & ~event.buttonBit);
  }
  if (changed != 0 || event.wheelY != 0 || event.wheelX != 0) {
    ++motionCount_;
    SendRelativeSync(event.wheelY, event.wheelX, heldButtons_, changed);
  }
}

void InputController::setRelativeMode(bool on) {
  if (on == relativeMode_) return;
  relativeMode_ = on;
  qCInfo(diagnostics::InputLogCategory) << "Pointer mode changed:" << (on ? "relative" : "absolute");
  // The epoch skips 0 when it wraps, and the count and sums restart, so each new epoch starts from
  // zero.
  if (++relativeEpoch_ == 0) relativeEpoch_ = 1;
  motionCount_ = lastAcceptedMotionCount_ = 0;
  sumDx_ = sumDy_ = 0;
  ConfigureRawInput(on && !suspended_);
  UpdateCursor();
  QPointer<InputController> self(this);
  // A zero sync record announces the new epoch together with the held buttons.
  if (Connected()) {
    const RelativePointerRecord record =
        BuildRelativePointerRecord(++recordSequence_, relativeEpoch_, 0, 0, 0, 0, 0, heldButtons_, 0);
    SubmitPointerRecord(record, false);
    if (!self) return;
  }
  emit RelativeModeChanged();
}

void InputController::ConfigureRawInput(bool on) {
  if (!platform_) return;
  QWindow* focus = QGuiApplication::focusWindow();
  const bool want = on && ForegroundIsOurs(focus) && IsInputWindow(focus);
  const bool done = platform_->SetRawPointer(want);
  // True only when raw input was both asked for and set up; relativeButtons uses it to avoid
  // sending buttons twice.
  rawPointerOn_ = done && want;
  if (!done) {
    qCWarning(diagnostics::InputLogCategory) << "Could not configure relative mouse input" << want;
  }
}

void InputController::UpdateCursorClip() {
  QWindow* focus = QGuiApplication::focusWindow();
  // Confinement needs relative mode, no suspension, a capture window and our focus. In an
  // applications session it also needs a rail window, and it needs the capture window or a stream
  // window that is exposed with a non-empty size.
  bool qualifies = relativeMode_ && !suspended_ && captureWindow_ && focus && ForegroundIsOurs(focus);
  if (qualifies) {
    if (applicationsSession_ && !IsRailWindow(focus)) qualifies = false;
    if (captureWindow_.data() != focus && !focus->property("streamId").isValid()) qualifies = false;
    if (!focus->isExposed() || focus->width() <= 0 || focus->height() <= 0) qualifies = false;
  }
  if (!platform_) return;
  if (qualifies) {
    pointerConfined_ = platform_->ConfinePointer(static_cast<std::uint32_t>(focus->winId()));
  } else {
    ReleaseCursorClip();
  }
}

void InputController::ReleaseCursorClip() {
  if (!platform_ || !pointerConfined_) return;
  platform_->ReleasePointer();
  pointerConfined_ = false;
}

void InputController::UpdateCursor() {
  UpdateCursorClip();
  if (!qGuiApp) return;
  std::optional<QCursor> wanted;
  if (!applicationsSession_ && !suspended_) {
    if (relativeMode_) {
      wanted = QCursor(Qt::BlankCursor);
    } else if (pointerInside_) {
      wanted = hostCursor_;
    }
  }
  // This class pushes at most one override cursor: it changes it while set and pops it once.
  if (wanted) {
    if (overrideCursorSet_) {
      QGuiApplication::changeOverrideCursor(*wanted);
    } else {
      QGuiApplication::setOverrideCursor(*wanted);
      overrideCursorSet_ = true;
    }
  } else if (overrideCursorSet_) {
    QGuiApplication::restoreOverrideCursor();
    overrideCursorSet_ = false;
  }
}

void InputController::focusPointerStream(qulonglong streamId) {
  // A selection by focus is weaker: a later pointer selection of the same stream still replaces
  // it.
  if (selectedStream_ == streamId) return;
  selectedStream_ = streamId;
  selectedByFocus_ = true;
  firstPointerSelection_ = false;
  emit pointerStreamChanged();
}

void InputController::selectPointerStream(qulonglong streamId) {
  if (selectedStream_ == streamId && !selectedByFocus_) return;
  // True only for the first pointer selection since the last reset.
  firstPointerSelection_ = !pointerSelected_;
  selectedByFocus_ = false;
  pointerSelected_ = true;
  selectedStream_ = streamId;
  emit pointerStreamChanged();
}

void InputController::setPointerActive(qulonglong streamId, bool active, bool selectStream) {
  if (!active) {
    if (hoveredStream_ != streamId) return;
    hoveredStream_.reset();
    if (pointerInside_) {
      pointerInside_ = false;
      UpdateCursor();
    }
    return;
  }
  const bool newHover = !(pointerInside_ && hoveredStream_ == streamId);
  const bool alreadyChosen = selectedStream_ == streamId && !selectedByFocus_;
  hoveredStream_ = streamId;
  pointerInside_ = true;
  if (selectStream) {
    QPointer<InputController> self(this);
    const std::uint64_t generation = pasteGeneration_;
    selectPointerStream(streamId);
    if (!self || pasteGeneration_ != generation) return;
    // Entering a stream already chosen by the pointer makes selectPointerStream return early, so
    // the change is signalled here instead.
    if (pointerInside_ && hoveredStream_ == streamId && selectedStream_ == streamId && newHover && alreadyChosen) {
      firstPointerSelection_ = false;
      emit pointerStreamChanged();
      if (!self || pasteGeneration_ != generation) return;
    }
  }
  UpdateCursor();
}

void InputController::SetCaptureWindow(QObject* window) {
  if (captureWindow_.data() == window) return;
  // Raw input is switched off and back on so it is set up again for the new window.
  if (relativeMode_) ConfigureRawInput(false);
  captureWindow_ = window;
  if (relativeMode_ && !suspended_) ConfigureRawInput(true);
  UpdateCursor();
  UpdateKeyboardGrab();
}

void InputController::DetachWindow(QObject* window) {
  if (!window) return;
  QPointer<InputController> self(this);
  const QVariant stream = window->property("streamId");
  // A closing stream window that was the last absolute target first gets its held buttons
  // released.
  if (stream.isValid() && stream.toULongLong() == lastAbsoluteStream_ && heldButtons_ != 0) {
    absolutePointer(lastAbsoluteStream_, lastX_, lastY_, lastWidth_, lastHeight_, 0, heldButtons_);
    if (!self) return;
  }
  if (captureWindow_.data() == window) {
    ReleaseRemoteKeys();
    if (!self) return;
    if (relativeMode_) ConfigureRawInput(false);
    captureWindow_.clear();
    if (relativeMode_ && !suspended_) ConfigureRawInput(true);
    UpdateCursor();
  }
  FlushPendingInput(true);
}

void InputController::setOverlayOwner(QObject* owner) {
  if (overlayOwner_.data() == owner) return;
  disconnect(overlayOwnerConnection_);
  overlayOwner_ = owner;
  if (owner) {
    // When the owner is destroyed, suspension is lifted without releasing anything; input was
    // already released when it began.
    overlayOwnerConnection_ = connect(owner, &QObject::destroyed, this, [this] {
      overlayOwner_.clear();
      if (suspended_) {
        suspended_ = false;
        ConfigureRawInput(relativeMode_);
        UpdateCursor();
        UpdateKeyboardGrab();
        QPointer<InputController> self(this);
        emit SuspendedChanged();
        if (!self) return;
      }
      emit overlayOwnerChanged();
    });
  }
  QPointer<InputController> self(this);
  setSuspended(owner != nullptr);
  if (!self) return;
  emit overlayOwnerChanged();
}

void InputController::SetAbsoluteCursor(const QCursor& cursor) {
  // Bitmap cursors are always replaced, since an equal shape does not mean an equal image.
  if (cursor.shape() == hostCursor_.shape() && cursor.shape() != Qt::BitmapCursor) return;
  hostCursor_ = cursor;
  UpdateCursor();
  emit AbsoluteCursorChanged();
}

void InputController::SetApplicationsSession(bool on) {
  if (on == applicationsSession_) return;
  applicationsSession_ = on;
  if (on) setRelativeMode(false);
  UpdateCursor();
  UpdateHotkey();
  UpdateKeyboardGrab();
}

// ---------------------------------------------------------------------------------------
// Paste

bool InputController::StartPaste(std::span<const std::uint8_t> record) {
  // Earlier queued input is flushed first so it goes out ahead of the paste. The return value
  // means the record was consumed, even when no paste starts.
  QPointer<InputController> self(this);
  const std::uint64_t generation = pasteGeneration_;
  FlushPendingInput(true);
  if (!self || pasteGeneration_ != generation || !Connected()) return true;  // consumed
  pasteActive_ = true;
  ++pasteGeneration_;
  pasteTimer_.start();
  if (EnqueuePasteRecord(record, false, false) && pasteTrigger_) {
    // Copied before the call, since the trigger may replace pasteTrigger_ while it runs.
    const auto trigger = pasteTrigger_;  // the trigger may replace itself
    trigger();
  }
  return true;
}

bool InputController::EnqueuePasteRecord(std::span<const std::uint8_t> record, bool pointer, bool coalesce) {
  // The byte limit is checked as a subtraction so the sum cannot overflow; a full queue aborts the
  // whole paste.
  if (pasteQueue_.size() < kPasteQueueEntries && kPasteQueueBytes - pasteQueuedBytes_ >= record.size()) {
    pasteQueue_.push_back(PasteEntry{ToByteArray(record), pointer, coalesce});
    pasteQueuedBytes_ += record.size();
    return true;
  }
  AbortPaste(tr("Paste canceled: too much input arrived while synchronizing the clipboard."));
  return false;
}

// Replays the queue in order with the usual tracking. A disconnect or a rejected record stops the
// replay, releases remote input and reports the failure.
void InputController::FinishPaste(bool applied) {
  if (!pasteActive_) return;
  if (!applied) {
    AbortPaste(tr("Paste canceled: the clipboard revision was not applied remotely."));
    return;
  }
  pasteActive_ = false;
  pasteTimer_.stop();
  pasteQueuedBytes_ = 0;
  const std::uint64_t generation = ++pasteGeneration_;
  std::deque<PasteEntry> queue;
  queue.swap(pasteQueue_);
  QPointer<InputController> self(this);
  for (const PasteEntry& entry : queue) {
    if (!Connected()) {
      ReleaseRemoteInput();
      if (!self) return;
      emit pasteFailed(tr("Paste canceled: the input connection closed."));
      return;
    }
    const QSet<std::uint32_t> keysBefore = keysDownOnHost_;
    const auto pointerBefore = lastPointerRecord_;
    const std::size_t pointerBeforeSize = lastPointerRecordSize_;
    bool sent;
    if (entry.pointer) {
      TrackPointerRecords(Bytes(entry.record));
      sent = sink_->SendMouse(entry.record, entry.coalesce);
    } else {
      TrackKeyRecords(Bytes(entry.record));
      sent = sink_->SendKeyboard(entry.record);
    }
    if (!self || pasteGeneration_ != generation) return;
    if (!sent) {
      keysDownOnHost_ = keysBefore;
      lastPointerRecord_ = pointerBefore;
      lastPointerRecordSize_ = pointerBeforeSize;
      ReleaseRemoteInput();
      if (!self) return;
      emit pasteFailed(tr("Paste canceled: the input stream rejected a queued record."));
      return;
    }
  }
}

void InputController::AbortPaste(const QString& reason) {
  if (!pasteActive_) return;
  pasteActive_ = false;
  pasteTimer_.stop();
  pasteQueue_.clear();
  pasteQueuedBytes_ = 0;
  const std::uint64_t generation = ++pasteGeneration_;
  QPointer<InputController> self(this);
  // Emits pasteCanceled first, then releases input, then reports the reason; a handler that
  // changes the generation stops the rest.
  emit pasteCanceled();
  if (!self || pasteGeneration_ != generation) return;
  ReleaseRemoteInput();
  if (!self) return;
  emit pasteFailed(reason);
}

}  // namespace zorvanesse::input
