// The X11 input platform's capture against a real X server (a private Xvfb), without Qt, so
// that the ThreadSanitizer build runs it: the GUI-stall watchdog gives back the keyboard grab,
// the hotkey grab and the pointer barriers from a thread of its own while the GUI thread goes
// on decoding its events, and the GUI thread takes them again afterwards. What is held is
// asked of the X server by another client.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "platform/X11InputPlatform.h"

namespace zorvanesse::platform {
namespace {

constexpr xcb_keysym_t kKeysymQ = 'q';

// What another client finds held of the capture.
struct Held {
  bool keyboard = false;  // it cannot take the keyboard
  bool hotkey = false;    // it cannot grab Ctrl+Shift+Q
  bool barriers = false;  // motion from the window's centre far past its corner stops there
  bool operator==(const Held&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Held& h) {
    return out << "keyboard " << h.keyboard << ", hotkey " << h.hotkey << ", barriers " << h.barriers;
  }
};

// Asks the X server, as another client, what is held of a capture of the window at
// `left`, `top`, `width` x `height` on the screen.
Held HeldOnTheServer(int left, int top, int width, int height) {
  Held held;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    ADD_FAILURE() << "no X connection for the probe";
    xcb_disconnect(c);
    return held;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;

  xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  held.keyboard = !keyboard || keyboard->status != XCB_GRAB_STATUS_SUCCESS;
  if (!held.keyboard) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  std::free(keyboard);

  xcb_keycode_t q = 0;
  const int codes = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(codes)), nullptr);
  if (mapping && mapping->keysyms_per_keycode > 0) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int i = 0; i < codes && q == 0; ++i)
      if (syms[i * mapping->keysyms_per_keycode] == kKeysymQ) q = static_cast<xcb_keycode_t>(setup->min_keycode + i);
  }
  std::free(mapping);
  EXPECT_NE(q, 0) << "no key gives q";
  const std::uint16_t hotkey = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  xcb_generic_error_t* refused = xcb_request_check(
      c, xcb_grab_key_checked(c, 1, root, hotkey, q, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  held.hotkey = refused != nullptr;
  if (!held.hotkey) xcb_ungrab_key(c, q, root, hotkey);
  std::free(refused);

  xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<std::int16_t>(left + width / 2),
                   static_cast<std::int16_t>(top + height / 2));
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, 3000, 3000, 0);
  xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
  EXPECT_NE(pointer, nullptr);
  held.barriers = pointer && pointer->root_x == left + width - 1 && pointer->root_y == top + height - 1;
  std::free(pointer);
  xcb_disconnect(c);
  return held;
}

class X11InputPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0) << "no X display (own-display runs one)";
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    window = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, kLeft, kTop, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    // Without a window manager the window is viewable once the server has mapped it.
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
      const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
      std::free(event);
      if (mapped) break;
    }
    platform = CreateX11InputPlatform(connection);
    ASSERT_TRUE(platform);
  }
  void TearDown() override {
    platform.reset();
    xcb_disconnect(connection);
  }

  void Capture() {
    ASSERT_TRUE(platform->GrabKeyboard(window));
    ASSERT_TRUE(platform->SetGlobalHotkey(true));
    ASSERT_TRUE(platform->ConfinePointer(window)) << "the X server has no pointer barriers";
  }

  static Held Probe() { return HeldOnTheServer(kLeft, kTop, kWidth, kHeight); }

  static constexpr int kLeft = 100, kTop = 100, kWidth = 320, kHeight = 240;
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = XCB_NONE;
  std::unique_ptr<InputPlatform> platform;
};

// The GUI thread does not wait for the watchdog: it goes on with the events it has, here
// the session window's move and a keyboard map change, which would take the barriers and
// the hotkey again if they were still held. The relaxed flag tells the GUI thread that the
// release is done without ordering anything between the two threads, as in the program.
TEST_F(X11InputPlatformTest, EventsDecodedAfterTheWatchdogsReleaseLeaveTheCaptureReleased) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(Capture());
    ASSERT_EQ(Probe(), (Held{true, true, true})) << "the capture is not seen held";
    std::atomic<bool> released{false};
    bool held = false;
    std::thread watchdog([&] {
      held = platform->ReleaseCaptureFromAnyThread();
      released.store(true, std::memory_order_relaxed);
    });
    while (!released.load(std::memory_order_relaxed)) std::this_thread::yield();
    xcb_configure_notify_event_t moved{};
    moved.response_type = XCB_CONFIGURE_NOTIFY;
    moved.event = moved.window = window;
    moved.x = 140;
    moved.y = 120;
    moved.width = kWidth;
    moved.height = kHeight;
    xcb_mapping_notify_event_t remapped{};
    remapped.response_type = XCB_MAPPING_NOTIFY;
    remapped.request = XCB_MAPPING_KEYBOARD;
    NativeInputEvent out;
    platform->Decode(&moved, out);
    platform->Decode(&remapped, out);
    watchdog.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(Probe(), (Held{false, false, false})) << "an event took the capture again";
    EXPECT_FALSE(platform->ReleaseCaptureFromAnyThread()) << "the platform still counts the capture held";
  }
}

}  // namespace
}  // namespace zorvanesse::platform
