#pragma once
// The window-system services that keyboard and pointer capture need, behind one narrow
// interface: a keyboard grab while a session window has focus, the global overlay hotkey,
// raw (unaccelerated, unclipped) pointer motion with a confined, hidden pointer, and the
// decoding of the window system's native events into key and raw-pointer events.
// GUI thread only: every call and every decoded event belongs to the thread that runs the
// application's event loop.
#include <cstdint>

namespace zorvanesse::platform {

// One native event, decoded.
struct NativeInputEvent {
  enum class Kind : std::uint8_t { None, Key, RawMotion, RawButton, FocusOut };
  Kind kind = Kind::None;
  // Key: the event's window and the key.
  std::uint32_t window = 0;
  bool pressed = false;
  std::uint8_t scanCode = 0;  // set-1 code, 0 when the key has none
  std::uint8_t extended = 0;  // 0, 1 (E0) or 2 (E1, Pause)
  std::uint16_t virtualKey = 0;
  bool ctrlDown = false;  // modifier state before this event
  bool shiftDown = false;
  bool altDown = false;
  // RawMotion: whole pixels moved since the last raw event (fractions carried over).
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  // RawButton: button bit (1 left, 2 right, 4 middle, 8 back, 16 forward) and pressed,
  // or a wheel delta in 120ths of a detent.
  std::uint16_t buttonBit = 0;
  std::int16_t wheelY = 0;
  std::int16_t wheelX = 0;
};

class InputPlatform {
 public:
  virtual ~InputPlatform() = default;

  // Decodes one native event of the application's connection; false (and out.kind None)
  // for events that are no input. The event pointer is the platform's own event type.
  virtual bool Decode(const void* nativeEvent, NativeInputEvent& out) = 0;

  // Takes every key of the keyboard for `window` (window-manager shortcuts included);
  // Ungrab gives it back. Grabbing the window already grabbed does nothing.
  virtual bool GrabKeyboard(std::uint32_t window) = 0;
  virtual void UngrabKeyboard() = 0;

  // Ctrl+Shift+Q reaches the application whichever window has the focus while on.
  virtual bool SetGlobalHotkey(bool on) = 0;

  // Raw pointer motion and buttons are decoded while on.
  virtual bool SetRawPointer(bool on) = 0;

  // Confines the pointer to `window` and hides it there; Release gives it back.
  virtual bool ConfinePointer(std::uint32_t window) = 0;
  virtual void ReleasePointer() = 0;

  // The one call allowed from any thread (the GUI-stall watchdog's): gives back the
  // keyboard grab, the hotkey grab and the pointer confinement as UngrabKeyboard,
  // SetGlobalHotkey(false) and ReleasePointer do; the next GrabKeyboard,
  // SetGlobalHotkey(true) or ConfinePointer on the GUI thread takes them again. True
  // when any of them was held.
  virtual bool ReleaseCaptureFromAnyThread() { return false; }
};

}  // namespace zorvanesse::platform
