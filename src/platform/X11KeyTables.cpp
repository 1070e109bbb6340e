#include "platform/X11KeyTables.h"

#include <array>

namespace zorvanesse::platform {
namespace {

// evdev codes 1..88 (Escape .. F12) equal their set-1 codes without prefix; the rest
// are listed here.
struct EvdevEntry {
  std::uint16_t evdev;
  Set1Key key;
};

constexpr std::array<EvdevEntry, 44> kEvdevBeyondBase{{
    {89, {0x73, kScanPlain}},   // RO
    {92, {0x79, kScanPlain}},   // Henkan
    {93, {0x70, kScanPlain}},   // Katakana/Hiragana
    {94, {0x7B, kScanPlain}},   // Muhenkan
    {96, {0x1C, kScanE0}},      // keypad Enter
    {97, {0x1D, kScanE0}},      // right Ctrl
    {98, {0x35, kScanE0}},      // keypad /
    {99, {0x37, kScanE0}},      // Print Screen / SysRq
    {100, {0x38, kScanE0}},     // right Alt
    {102, {0x47, kScanE0}},     // Home
    {103, {0x48, kScanE0}},     // Up
    {104, {0x49, kScanE0}},     // Page Up
    {105, {0x4B, kScanE0}},     // Left
    {106, {0x4D, kScanE0}},     // Right
    {107, {0x4F, kScanE0}},     // End
    {108, {0x50, kScanE0}},     // Down
    {109, {0x51, kScanE0}},     // Page Down
    {110, {0x52, kScanE0}},     // Insert
    {111, {0x53, kScanE0}},     // Delete
    {113, {0x20, kScanE0}},     // Mute
    {114, {0x2E, kScanE0}},     // Volume Down
    {115, {0x30, kScanE0}},     // Volume Up
    {117, {0x59, kScanPlain}},  // keypad =
    {119, {0x45, kScanE1}},     // Pause
    {121, {0x7E, kScanPlain}},  // keypad ,
    {124, {0x7D, kScanPlain}},  // Yen
    {125, {0x5B, kScanE0}},     // left Meta (Windows)
    {126, {0x5C, kScanE0}},     // right Meta
    {127, {0x5D, kScanE0}},     // Menu
    {163, {0x19, kScanE0}},     // next track
    {164, {0x22, kScanE0}},     // play/pause
    {165, {0x10, kScanE0}},     // previous track
    {166, {0x24, kScanE0}},     // stop
    {183, {0x64, kScanPlain}},  // F13
    {184, {0x65, kScanPlain}},
    {185, {0x66, kScanPlain}},
    {186, {0x67, kScanPlain}},
    {187, {0x68, kScanPlain}},
    {188, {0x69, kScanPlain}},
    {189, {0x6A, kScanPlain}},
    {190, {0x6B, kScanPlain}},
    {191, {0x6C, kScanPlain}},
    {192, {0x6D, kScanPlain}},
    {193, {0x6E, kScanPlain}},  // F23
}};

constexpr std::uint32_t kLastBaseEvdev = 88;   // F12
constexpr std::uint32_t kEvdevF24 = 194;
constexpr std::uint8_t kSet1F24 = 0x76;

}  // namespace

Set1Key Set1FromEvdev(std::uint32_t evdevCode) noexcept {
  if (evdevCode == 0) return {};
  // 84 is unassigned and 85 (Zenkaku/Hankaku) has no set-1 code of its own.
  if (evdevCode <= kLastBaseEvdev) {
    if (evdevCode == 84 || evdevCode == 85) return {};
    return {static_cast<std::uint8_t>(evdevCode), kScanPlain};
  }
  if (evdevCode == kEvdevF24) return {kSet1F24, kScanPlain};
  for (const auto& entry : kEvdevBeyondBase) {
    if (entry.evdev == evdevCode) return entry.key;
  }
  return {};
}

std::uint16_t VirtualKeyFromKeysym(std::uint32_t keysym) noexcept {
  // Latin letters and digits: the virtual key is the upper-case character.
  if (keysym >= 'a' && keysym <= 'z') return static_cast<std::uint16_t>(keysym - 'a' + 'A');
  if (keysym >= 'A' && keysym <= 'Z') return static_cast<std::uint16_t>(keysym);
  if (keysym >= '0' && keysym <= '9') return static_cast<std::uint16_t>(keysym);
  if (keysym >= 0xFFBE && keysym <= 0xFFD5) return static_cast<std::uint16_t>(0x70 + keysym - 0xFFBE);  // F1..F24
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return static_cast<std::uint16_t>(0x60 + keysym - 0xFFB0);  // KP_0..9
  switch (keysym) {
    case 0x0020: return 0x20;  // space
    case 0x0027: return 0xDE;  // apostrophe
    case 0x002C: return 0xBC;  // comma
    case 0x002D: return 0xBD;  // minus
    case 0x002E: return 0xBE;  // period
    case 0x002F: return 0xBF;  // slash
    case 0x003B: return 0xBA;  // semicolon
    case 0x003C: return 0xE2;  // less (the 102nd key)
    case 0x003D: return 0xBB;  // equal
    case 0x005B: return 0xDB;  // bracketleft
    case 0x005C: return 0xDC;  // backslash
    case 0x005D: return 0xDD;  // bracketright
    case 0x0060: return 0xC0;  // grave
    case 0xFE03: return 0xA5;  // ISO_Level3_Shift (AltGr)
    case 0xFE20: return 0x09;  // ISO_Left_Tab
    case 0xFF08: return 0x08;  // BackSpace
    case 0xFF09: return 0x09;  // Tab
    case 0xFF0D: return 0x0D;  // Return
    case 0xFF13: return 0x13;  // Pause
    case 0xFF14: return 0x91;  // Scroll_Lock
    case 0xFF15: return 0x2C;  // Sys_Req
    case 0xFF1B: return 0x1B;  // Escape
    case 0xFF50: return 0x24;  // Home
    case 0xFF51: return 0x25;  // Left
    case 0xFF52: return 0x26;  // Up
    case 0xFF53: return 0x27;  // Right
    case 0xFF54: return 0x28;  // Down
    case 0xFF55: return 0x21;  // Prior
    case 0xFF56: return 0x22;  // Next
    case 0xFF57: return 0x23;  // End
    case 0xFF61: return 0x2C;  // Print
    case 0xFF63: return 0x2D;  // Insert
    case 0xFF67: return 0x5D;  // Menu
    case 0xFF7F: return 0x90;  // Num_Lock
    case 0xFF8D: return 0x0D;  // KP_Enter
    case 0xFF95: return 0x24;  // KP_Home
    case 0xFF96: return 0x25;  // KP_Left
    case 0xFF97: return 0x26;  // KP_Up
    case 0xFF98: return 0x27;  // KP_Right
    case 0xFF99: return 0x28;  // KP_Down
    case 0xFF9A: return 0x21;  // KP_Prior
    case 0xFF9B: return 0x22;  // KP_Next
    case 0xFF9C: return 0x23;  // KP_End
    case 0xFF9D: return 0x0C;  // KP_Begin (Clear)
    case 0xFF9E: return 0x2D;  // KP_Insert
    case 0xFF9F: return 0x2E;  // KP_Delete
    case 0xFFAA: return 0x6A;  // KP_Multiply
    case 0xFFAB: return 0x6B;  // KP_Add
    case 0xFFAC: return 0x6C;  // KP_Separator
    case 0xFFAD: return 0x6D;  // KP_Subtract
    case 0xFFAE: return 0x6E;  // KP_Decimal
    case 0xFFAF: return 0x6F;  // KP_Divide
    case 0xFFE1: return 0xA0;  // Shift_L
    case 0xFFE2: return 0xA1;  // Shift_R
    case 0xFFE3: return 0xA2;  // Control_L
    case 0xFFE4: return 0xA3;  // Control_R
    case 0xFFE5: return 0x14;  // Caps_Lock
    case 0xFFE7: return 0x5B;  // Meta_L
    case 0xFFE8: return 0x5C;  // Meta_R
    case 0xFFE9: return 0xA4;  // Alt_L
    case 0xFFEA: return 0xA5;  // Alt_R
    case 0xFFEB: return 0x5B;  // Super_L
    case 0xFFEC: return 0x5C;  // Super_R
    case 0xFFFF: return 0x2E;  // Delete
    default: return 0;
  }
}

}  // namespace zorvanesse::platform
