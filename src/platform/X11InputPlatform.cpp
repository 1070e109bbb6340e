/*
 * Implements capture on an XCB connection: XInput 2 raw events selected on the root window for
 * pointer motion and buttons, an active keyboard grab, passive root key grabs for the hotkey, and
 * XFixes pointer barriers on a window's edges for confinement. Decode turns the application's
 * events into NativeInputEvent values and also reacts to keyboard remapping, window
 * reconfiguration and destruction by grabbing the hotkey again, moving the barriers or dropping
 * them. Keysym tables loaded from the server's keyboard mapping feed the virtual-key lookup and
 * pick the hotkey's keycode. Keyboard, hotkey and confinement changes run under captureMutex_,
 * which ReleaseCaptureFromAnyThread also takes.
 */
#include "platform/X11InputPlatform.h"

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/X11KeyTables.h"

namespace zorvanesse::platform {
namespace {

constexpr std::uint16_t kShiftMask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kLockMask = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t kControlMask = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kAltMask = XCB_MOD_MASK_1;
constexpr std::uint16_t kNumLockMask = XCB_MOD_MASK_2;
constexpr std::uint32_t kKeysymQ = 0x71;
constexpr std::uint32_t kFirstKeypadDigitKeysym = 0xFFAE;  // KP_Decimal .. KP_9
constexpr std::uint32_t kLastKeypadDigitKeysym = 0xFFB9;
constexpr std::int16_t kWheelDetent = 120;
// The buffer XCB hands over holds the 32 wire bytes, the 4-byte full_sequence and then length
// four-byte words; Decode adds these up into the size DecodeRawEvent checks against.
constexpr std::size_t kXcbGenericEventSize = 36;  // 32 wire bytes + full_sequence

// Raw button numbers of the core protocol: 1 left, 2 middle, 3 right, 4/5 wheel up/down,
// 6/7 wheel left/right, 8 back, 9 forward.
void DecodeButton(std::uint32_t button, bool pressed, NativeInputEvent& out) {
  // Maps to the NativeInputEvent bits, swapping middle and right. Wheel buttons give one detent
  // (120) on press and nothing on release, so releases and unmapped buttons leave every field zero
  // and the caller drops them.
  switch (button) {
    case 1: out.buttonBit = 1; break;
    case 2: out.buttonBit = 4; break;
    case 3: out.buttonBit = 2; break;
    case 8: out.buttonBit = 8; break;
    case 9: out.buttonBit = 16; break;
    case 4: out.wheelY = pressed ? kWheelDetent : 0; break;
    case 5: out.wheelY = pressed ? -kWheelDetent : 0; break;
    case 6: out.wheelX = pressed ? -kWheelDetent : 0; break;
    case 7: out.wheelX = pressed ? kWheelDetent : 0; break;
    default: break;
  }
  out.pressed = pressed;
}

// An XInput FP3232 value: a signed whole part, then the fraction in units of 2^-32. Example: whole
// part -2 with fraction 0x80000000 gives -1.5.
double Fp3232ToDouble(const std::uint8_t* bytes) {
  std::int32_t integral;
  std::uint32_t frac;
  std::memcpy(&integral, bytes, 4);
  std::memcpy(&frac, bytes + 4, 4);
  return integral + static_cast<double>(frac) / 4294967296.0;
}

}  // namespace

X11InputPlatform::X11InputPlatform(xcb_connection_t* connection, xcb_window_t root)
    : connection_(connection), root_(root) {
  // An opcode of 0 marks XInput as missing; Decode and SetRawPointer check for it.
  if (const auto* ext = xcb_get_extension_data(connection_, &xcb_input_id); ext && ext->present) {
    xinputOpcode_ = ext->major_opcode;
  }
  // Pointer barriers (XFixes 5) confine the pointer without a grab: a grab would make the
  // server deliver every raw event twice to this client (to the grab and to the root
  // selection).
  if (const auto* ext = xcb_get_extension_data(connection_, &xcb_xfixes_id); ext && ext->present) {
    // Asks for version 5, the first with pointer barriers; the reply carries the version the
    // server supports.
    auto cookie = xcb_xfixes_query_version(connection_, 5, 0);
    if (xcb_xfixes_query_version_reply_t* reply = xcb_xfixes_query_version_reply(connection_, cookie, nullptr)) {
      barriersAvailable_ = reply->major_version >= 5;
      std::free(reply);
    }
  }
  LoadKeyboardMapping();
}

X11InputPlatform::~X11InputPlatform() {
  // Gives back every capture still held, then flushes so the requests go out now rather than with
  // the next buffered request.
  UngrabKeyboard();
  ReleasePointer();
  SetGlobalHotkey(false);
  SetRawPointer(false);
  xcb_flush(connection_);
}

void X11InputPlatform::LoadKeyboardMapping() {
  // Cleared first so keycodes missing from the new mapping map to no key.
  plainKeysym_.fill(0);
  shiftedKeysym_.fill(0);
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const xcb_keycode_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto cookie = xcb_get_keyboard_mapping(connection_, first, static_cast<std::uint8_t>(count));
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(connection_, cookie, nullptr);
  if (!reply) return;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int perCode = reply->keysyms_per_keycode;
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
  // Each keycode has keysyms_per_keycode entries, index 0 the plain keysym and 1 the shifted one.
  // The loop stops where the reply's list ends, and the last keycode whose plain keysym is
  // kKeysymQ becomes the hotkey keycode.
  for (int i = 0; i < count && perCode > 0 && (i + 1) * perCode <= length; ++i) {
    const int code = first + i;
    if (code > 255) break;
    plainKeysym_[code] = syms[i * perCode];
    if (perCode > 1) shiftedKeysym_[code] = syms[i * perCode + 1];
    if (plainKeysym_[code] == kKeysymQ) hotkeyKeycode_ = static_cast<std::uint8_t>(code);
  }
  std::free(reply);
}

std::uint16_t X11InputPlatform::VirtualKeyFor(std::uint8_t keycode, std::uint16_t state) const {
  // With NumLock on, the keypad's digits are the keypad digit keys, as on the host.
  const std::uint32_t shifted = shiftedKeysym_[keycode];
  // With NumLock in the state, a key whose shifted keysym lies in the keypad digit range is looked
  // up by that keysym instead of the plain one.
  if ((state & kNumLockMask) && shifted >= kFirstKeypadDigitKeysym && shifted <= kLastKeypadDigitKeysym) {
    return VirtualKeyFromKeysym(shifted);
  }
  return VirtualKeyFromKeysym(plainKeysym_[keycode]);
}

bool X11InputPlatform::Decode(const void* nativeEvent, NativeInputEvent& out) {
  out = NativeInputEvent{};
  const auto* event = static_cast<const xcb_generic_event_t*>(nativeEvent);
  // The top bit marks an event sent by another client; masking it lets such events decode like the
  // server's own.
  const std::uint8_t type = event->response_type & 0x7F;
  switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      const auto* key = static_cast<const xcb_key_press_event_t*>(nativeEvent);
      const Set1Key set1 = Set1FromX11Keycode(key->detail);
      out.kind = NativeInputEvent::Kind::Key;
      out.window = key->event;
      out.pressed = type == XCB_KEY_PRESS;
      out.scanCode = set1.scanCode;
      out.extended = set1.extended;
      // X reports the modifier state as it was before this key, which is what the ctrlDown,
      // shiftDown and altDown fields promise.
      out.virtualKey = VirtualKeyFor(key->detail, key->state);
      out.ctrlDown = (key->state & kControlMask) != 0;
      out.shiftDown = (key->state & kShiftMask) != 0;
      out.altDown = (key->state & kAltMask) != 0;
      return true;
    }
    case XCB_FOCUS_OUT: {
      const auto* focus = static_cast<const xcb_focus_out_event_t*>(nativeEvent);
      // Focus moving between our own windows through a grab is no loss of focus.
      if (focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_UNGRAB) return false;
      out.kind = NativeInputEvent::Kind::FocusOut;
      out.window = focus->event;
      return true;
    }
    case XCB_MAPPING_NOTIFY: {
      // The hotkey is grabbed again on its new keycode, unless the watchdog has released
      // it meanwhile: the lock makes the look and the grab one step.
      std::lock_guard lock(captureMutex_);
      const bool hotkey = hotkey_;
      // Ungrab before reloading: xcb_ungrab_key names hotkeyKeycode_, which LoadKeyboardMapping
      // may change.
      if (hotkey) SetGlobalHotkey(false);
      LoadKeyboardMapping();
      if (hotkey) SetGlobalHotkey(true);
      return false;
    }
    case XCB_CONFIGURE_NOTIFY: {
      // The window moved or changed size (a move, a resize, full screen): the barriers
      // go where its edges are now, unless the watchdog has released them meanwhile.
      const auto* configure = static_cast<const xcb_configure_notify_event_t*>(nativeEvent);
      const xcb_window_t window = configure->window;
      // A relaxed read outside the lock skips other windows' events cheaply; it is read again
      // under the lock because the watchdog may have released the pointer in between.
      if (window != confinedWindow_.load(std::memory_order_relaxed)) return false;
      std::lock_guard lock(captureMutex_);
      if (window == confinedWindow_.load(std::memory_order_relaxed)) ConfinePointer(window);
      return false;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* destroy = static_cast<const xcb_destroy_notify_event_t*>(nativeEvent);
      // The barriers of a destroyed confined window are deleted so they do not outlive it.
      if (destroy->window == confinedWindow_.load(std::memory_order_relaxed)) ReleasePointer();
      return false;
    }
    case XCB_GE_GENERIC: {
      // Only XInput events that arrive while the raw selection is on are decoded; other generic
      // events are no input.
      if (!rawPointer_ || xinputOpcode_ == 0) return false;
      const auto* ge = static_cast<const xcb_ge_generic_event_t*>(nativeEvent);
      if (ge->extension != xinputOpcode_) return false;
      const std::size_t bytes = kXcbGenericEventSize + std::size_t{ge->length} * 4;
      return DecodeRawEvent(static_cast<const std::uint8_t*>(nativeEvent), bytes, carryX_, carryY_, out);
    }
    default:
      return false;
  }
}

bool X11InputPlatform::DecodeRawEvent(const std::uint8_t* bytes, std::size_t size, double& carryX,
                                      double& carryY, NativeInputEvent& out) {
  out = NativeInputEvent{};
  // The fixed part of every raw event type is read through the raw button struct, copied out with
  // memcpy so the buffer needs no alignment, and event_type then chooses how to decode.
  if (size < sizeof(xcb_input_raw_button_press_event_t)) return false;
  xcb_input_raw_button_press_event_t raw;
  std::memcpy(&raw, bytes, sizeof raw);
  if (raw.event_type == XCB_INPUT_RAW_BUTTON_PRESS || raw.event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
    out.kind = NativeInputEvent::Kind::RawButton;
    DecodeButton(raw.detail, raw.event_type == XCB_INPUT_RAW_BUTTON_PRESS, out);
    // Wheel releases and buttons DecodeButton does not map leave all three fields zero and give no
    // event.
    return out.buttonBit != 0 || out.wheelX != 0 || out.wheelY != 0;
  }
  if (raw.event_type != XCB_INPUT_RAW_MOTION) return false;
  // Layout after the fixed part: valuators_len mask words, then one FP32.32 value per set
  // mask bit (accelerated), then the same number of raw values.
  const std::size_t maskBytes = std::size_t{raw.valuators_len} * 4;
  if (sizeof raw + maskBytes > size) return false;
  const std::uint8_t* mask = bytes + sizeof raw;
  std::size_t valueCount = 0;
  for (std::size_t w = 0; w < raw.valuators_len; ++w) {
    std::uint32_t word;
    std::memcpy(&word, mask + w * 4, 4);
    valueCount += static_cast<std::size_t>(std::popcount(word));
  }
  const std::size_t valuesAt = sizeof raw + maskBytes;
  // Both value arrays must fit: the accelerated values (8 bytes each) come first and are skipped,
  // the raw ones follow. Example: a mask word of 0b11 gives two values, so raw values start 16
  // bytes after the mask and end 32 bytes after it.
  if (valuesAt + valueCount * 16 > size) return false;
  const std::uint8_t* rawValues = bytes + valuesAt + valueCount * 8;
  double dx = 0;
  double dy = 0;
  std::size_t index = 0;
  // Walks the set mask bits in order, so index counts values read; only axes 0 and 1 feed dx and
  // dy.
  for (std::size_t axis = 0; axis < std::size_t{raw.valuators_len} * 32 && index < valueCount; ++axis) {
    std::uint32_t word;
    std::memcpy(&word, mask + (axis / 32) * 4, 4);
    if (!(word & (1u << (axis % 32)))) continue;
    const double value = Fp3232ToDouble(rawValues + index * 8);
    if (axis == 0) dx = value;
    if (axis == 1) dy = value;
    ++index;
  }
  carryX += dx;
  carryY += dy;
  out.kind = NativeInputEvent::Kind::RawMotion;
  // Only whole pixels leave; the fraction stays in the carry. trunc rounds toward zero, so carries
  // of 1.3 and -1.3 give 1 and -1 and keep 0.3 and -0.3. Motion under one pixel returns false yet
  // still adds to the carry.
  out.dx = static_cast<std::int64_t>(std::trunc(carryX));
  out.dy = static_cast<std::int64_t>(std::trunc(carryY));
  carryX -= static_cast<double>(out.dx);
  carryY -= static_cast<double>(out.dy);
  return out.dx != 0 || out.dy != 0;
}

bool X11InputPlatform::GrabKeyboard(std::uint32_t window) {
  std::lock_guard lock(captureMutex_);
  if (keyboardGrab_ == window) return true;
  // owner_events 1 reports keys for the application's own windows as usual, and the asynchronous
  // modes keep events flowing; the call blocks for the reply's round trip.
  auto cookie = xcb_grab_keyboard(connection_, 1, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                  XCB_GRAB_MODE_ASYNC);
  xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(connection_, cookie, nullptr);
  const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  // On failure the record is cleared, so the next call sends a new grab request.
  keyboardGrab_ = ok ? window : XCB_NONE;
  return ok;
}

void X11InputPlatform::UngrabKeyboard() {
  std::lock_guard lock(captureMutex_);
  if (keyboardGrab_ == XCB_NONE) return;
  xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
  xcb_flush(connection_);
  keyboardGrab_ = XCB_NONE;
}

bool X11InputPlatform::SetGlobalHotkey(bool on) {
  std::lock_guard lock(captureMutex_);
  if (on == hotkey_) return true;
  // 0 means LoadKeyboardMapping found no keycode for kKeysymQ, so there is nothing to grab.
  if (hotkeyKeycode_ == 0) return false;
  // The grab has to name every combination of the lock modifiers the user may have on.
  const std::uint16_t locks[] = {0, kLockMask, kNumLockMask, kLockMask | kNumLockMask};
  bool ok = true;
  // Four checked grabs, Ctrl+Shift with none, CapsLock, NumLock or both, each wait for the server;
  // a refusal of any, as when another client holds that combination, makes the call return false.
  for (std::uint16_t lock : locks) {
    const std::uint16_t modifiers = kControlMask | kShiftMask | lock;
    if (on) {
      auto cookie = xcb_grab_key_checked(connection_, 1, root_, modifiers, hotkeyKeycode_,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        ok = false;
        std::free(error);
      }
    } else {
      xcb_ungrab_key(connection_, hotkeyKeycode_, root_, modifiers);
    }
  }
  xcb_flush(connection_);
  // hotkey_ ends true only when every grab succeeded.
  hotkey_ = on && ok;
  return ok;
}

bool X11InputPlatform::SetRawPointer(bool on) {
  if (on == rawPointer_) return true;
  if (xinputOpcode_ == 0) return false;
  // One event-mask record as the request expects it: the header naming all master devices with a
  // mask length of 1 word, then that word; a zero mask removes the selection.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
              on ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                                 XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE}
                 : 0u};
  auto cookie = xcb_input_xi_select_events_checked(connection_, root_, 1, &selection.head);
  if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
    std::free(error);
    return false;
  }
  rawPointer_ = on;
  // Fractions left from an earlier selection are discarded.
  carryX_ = carryY_ = 0;
  return true;
}

bool X11InputPlatform::ConfinePointer(std::uint32_t window) {
  std::lock_guard lock(captureMutex_);
  // Existing barriers go first, so confining again after a resize replaces them instead of adding
  // a second set.
  ReleasePointer();
  if (!barriersAvailable_) return false;
  // The window's rectangle on the root window.
  auto geometryCookie = xcb_get_geometry(connection_, window);
  auto translateCookie = xcb_translate_coordinates(connection_, window, root_, 0, 0);
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection_, geometryCookie, nullptr);
  xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(connection_, translateCookie, nullptr);
  const bool ok = geometry && origin && geometry->width > 0 && geometry->height > 0;
  if (ok) {
    const std::int32_t left = origin->dst_x;
    const std::int32_t top = origin->dst_y;
    const std::int32_t right = left + geometry->width - 1;
    const std::int32_t bottom = top + geometry->height - 1;
    // Into the window's centre first (a warp makes no raw motion), then four barriers that
    // no motion crosses in either direction, on the window's edges.
    xcb_warp_pointer(connection_, XCB_NONE, window, 0, 0, 0, 0, static_cast<std::int16_t>(geometry->width / 2),
                     static_cast<std::int16_t>(geometry->height / 2));
    // Barriers lie on the left and top edges and one pixel past the right and bottom ones.
    // Example: a 640x480 window at (100, 50) has right 739 and bottom 529, so vertical barriers
    // run at x 100 and 740 from y 50 to 530, horizontal ones at y 50 and 530 from x 100 to 740.
    const std::int32_t lines[4][4] = {{left, top, left, bottom + 1},
                                      {right + 1, top, right + 1, bottom + 1},
                                      {left, top, right + 1, top},
                                      {left, bottom + 1, right + 1, bottom + 1}};
    for (std::size_t i = 0; i < barriers_.size(); ++i) {
      barriers_[i] = xcb_generate_id(connection_);
      // Directions 0 lets no motion through either way, and an empty device list applies the
      // barrier to every device.
      xcb_xfixes_create_pointer_barrier(connection_, barriers_[i], root_, static_cast<std::uint16_t>(lines[i][0]),
                                        static_cast<std::uint16_t>(lines[i][1]), static_cast<std::uint16_t>(lines[i][2]),
                                        static_cast<std::uint16_t>(lines[i][3]), 0, 0, nullptr);
    }
    // Recorded only on success, so a failed confinement leaves nothing for ReleasePointer to
    // delete.
    confinedWindow_.store(window, std::memory_order_relaxed);
    xcb_flush(connection_);
  }
  std::free(geometry);
  std::free(origin);
  return ok;
}

void X11InputPlatform::ReleasePointer() {
  std::lock_guard lock(captureMutex_);
  // Sends nothing when no window is confined, so the destructor, ConfinePointer and the watchdog
  // may call it unconditionally.
  if (confinedWindow_.load(std::memory_order_relaxed) == XCB_NONE) return;
  for (xcb_xfixes_barrier_t& barrier : barriers_) {
    xcb_xfixes_delete_pointer_barrier(connection_, barrier);
    barrier = XCB_NONE;
  }
  xcb_flush(connection_);
  confinedWindow_.store(XCB_NONE, std::memory_order_relaxed);
}

bool X11InputPlatform::ReleaseCaptureFromAnyThread() {
  std::lock_guard lock(captureMutex_);  // xcb itself may be used from any thread
  // Read before releasing, since each release clears its own state.
  const bool held = keyboardGrab_ != XCB_NONE || hotkey_ ||
                    confinedWindow_.load(std::memory_order_relaxed) != XCB_NONE;
  UngrabKeyboard();
  SetGlobalHotkey(false);
  ReleasePointer();
  return held;
}

std::unique_ptr<InputPlatform> CreateX11InputPlatform(xcb_connection_t* connection) {
  if (!connection) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  // The root window of the connection's first screen is used; a connection without screens gives
  // no platform.
  if (!screens.rem) return nullptr;
  return std::make_unique<X11InputPlatform>(connection, screens.data->root);
}

}  // namespace zorvanesse::platform
