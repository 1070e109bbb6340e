// The X11 input platform's capture against a real X server (a private Xvfb), without Qt, so
// that the ThreadSanitizer build runs it: the GUI-stall watchdog gives back the keyboard grab,
// the hotkey grab and the pointer barriers from a thread of its own while the GUI thread goes
// on decoding its events, and the GUI thread takes them again afterwards.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/X11InputPlatform.h"

namespace zorvanesse::platform {
namespace {

class X11InputPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0) << "no X display (own-display runs one)";
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    window = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, 320, 240, 0,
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
    moved.width = 320;
    moved.height = 240;
    xcb_mapping_notify_event_t remapped{};
    remapped.response_type = XCB_MAPPING_NOTIFY;
    remapped.request = XCB_MAPPING_KEYBOARD;
    NativeInputEvent out;
    EXPECT_FALSE(platform->Decode(&moved, out));
    EXPECT_FALSE(platform->Decode(&remapped, out));
    watchdog.join();
    EXPECT_TRUE(held);
    EXPECT_FALSE(platform->ReleaseCaptureFromAnyThread()) << "an event took the capture again";
  }
}

}  // namespace
}  // namespace zorvanesse::platform
