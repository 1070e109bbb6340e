#pragma once
// InputPlatform on X11 through xcb: XGrabKeyboard for the session window, XGrabKey on
// the root window for the overlay hotkey, XInput2 raw motion and raw buttons selected on
// the root window for the master devices, and XFixes pointer barriers on the window's
// edges that keep the pointer inside it (the cursor itself is hidden by the controller's
// blank override cursor); the barriers follow the window's moves and resizes
// (ConfigureNotify) and go with the window (DestroyNotify). Keys are translated with the
// server's keyboard mapping (refreshed on MappingNotify) and the tables of X11KeyTables.h.
//
// Thread contract: GUI thread only, except ReleaseCaptureFromAnyThread (the GUI-stall
// watchdog's). Everything that call touches (the grab, the hotkey and the confinement) is
// changed only under captureMutex_; the decode path looks at the confined window without
// the lock and takes it only to act on that window's events. The connection is the
// application's and outlives this object.
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/InputPlatform.h"

namespace zorvanesse::platform {

class X11InputPlatform final : public InputPlatform {
 public:
  X11InputPlatform(xcb_connection_t* connection, xcb_window_t root);
  ~X11InputPlatform() override;
  X11InputPlatform(const X11InputPlatform&) = delete;
  X11InputPlatform& operator=(const X11InputPlatform&) = delete;

  bool Decode(const void* nativeEvent, NativeInputEvent& out) override;
  bool GrabKeyboard(std::uint32_t window) override;
  void UngrabKeyboard() override;
  bool SetGlobalHotkey(bool on) override;
  bool SetRawPointer(bool on) override;
  bool ConfinePointer(std::uint32_t window) override;
  void ReleasePointer() override;
  bool ReleaseCaptureFromAnyThread() override;

  // Decodes an XInput2 raw event laid out as libxcb delivers it (the variable part after
  // full_sequence). `bytes` is the buffer's size; false for malformed events.
  static bool DecodeRawEvent(const std::uint8_t* event, std::size_t bytes, double& carryX,
                             double& carryY, NativeInputEvent& out);

  std::uint8_t XInputOpcode() const { return xinputOpcode_; }

 private:
  void LoadKeyboardMapping();
  std::uint16_t VirtualKeyFor(std::uint8_t keycode, std::uint16_t state) const;

  xcb_connection_t* connection_;
  xcb_window_t root_;
  // Held by the capture calls (grab, hotkey, confinement) and by the decoding of the
  // events that change them: ReleaseCaptureFromAnyThread may come from another thread.
  // Recursive: the calls use each other.
  std::recursive_mutex captureMutex_;
  std::uint8_t xinputOpcode_ = 0;
  bool rawPointer_ = false;
  bool barriersAvailable_ = false;
  // Guarded by captureMutex_: the hotkey, the keyboard grab, the barriers and (with the
  // keysym tables below) the hotkey's keycode.
  bool hotkey_ = false;
  xcb_window_t keyboardGrab_ = XCB_NONE;
  std::array<std::uint32_t, 4> barriers_{};
  // The window the barriers hold the pointer in, XCB_NONE when they hold none. Written
  // under captureMutex_; read without it by Decode to skip other windows' events cheaply.
  std::atomic<xcb_window_t> confinedWindow_{XCB_NONE};
  double carryX_ = 0;
  double carryY_ = 0;
  std::uint8_t hotkeyKeycode_ = 0;
  // Keysyms of keycodes 0..255: the plain one and the NumLock one of keypad keys.
  std::array<std::uint32_t, 256> plainKeysym_{};
  std::array<std::uint32_t, 256> shiftedKeysym_{};
};

// The X11 implementation for the application's display, or null when the application
// does not run on X11.
std::unique_ptr<InputPlatform> CreateX11InputPlatform(xcb_connection_t* connection);

}  // namespace zorvanesse::platform
