#pragma once
// Translation of X11 key events into the host's keyboard vocabulary: X keycodes (evdev
// code + 8 under the evdev and Xvfb keymaps) into PC set-1 scan codes with their prefix,
// and X keysyms into Windows virtual-key codes. Pure tables; any thread.
#include <cstdint>

namespace zorvanesse::platform {

// X keycodes are the kernel's evdev codes shifted by 8.
inline constexpr std::uint32_t kX11KeycodeOffset = 8;

// Prefix of a set-1 scan code as the KEYBOARD record's `extended` field carries it.
inline constexpr std::uint8_t kScanPlain = 0;
inline constexpr std::uint8_t kScanE0 = 1;
inline constexpr std::uint8_t kScanE1 = 2;  // only Pause

struct Set1Key {
  std::uint8_t scanCode = 0;  // 0: the key has no set-1 code
  std::uint8_t extended = kScanPlain;
};

// Set-1 code of an evdev key code; {0, 0} for codes without one.
Set1Key Set1FromEvdev(std::uint32_t evdevCode) noexcept;

// Set-1 code of an X keycode (keycode - 8 is the evdev code).
inline Set1Key Set1FromX11Keycode(std::uint32_t keycode) noexcept {
  return keycode < kX11KeycodeOffset ? Set1Key{} : Set1FromEvdev(keycode - kX11KeycodeOffset);
}

// Windows virtual-key code of an X keysym; 0 for keysyms without one. Left and right
// modifiers keep their sides (Shift_L 0xA0, Control_R 0xA3, ...).
std::uint16_t VirtualKeyFromKeysym(std::uint32_t keysym) noexcept;

}  // namespace zorvanesse::platform
