#pragma once
// Driving an X display from a test as a person would, and looking at it: XTest keys,
// typed text, pointer moves and clicks on a connection of the test's own; top-level
// windows found by title (through the window manager's client list, or the window tree
// without one) with their position on the root; pixels read back from the server and
// screenshots written as PNG. Every input call ends with a round trip, so the server has
// handled the event when the call returns (the client that receives it may not have yet:
// wait on what it does, never on time).
// Thread contract: one thread per object.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

struct xcb_connection_t;

namespace zorvan::test {

// A top-level window and its client area in root coordinates.
struct X11Window {
  std::uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
};

// A top-level window's state as the window manager keeps it on the window.
struct X11WindowState {
  bool iconic = false;     // ICCCM WM_STATE says IconicState (minimized)
  bool maximized = false;  // _NET_WM_STATE holds both _NET_WM_STATE_MAXIMIZED_VERT and _HORZ
  bool hidden = false;     // _NET_WM_STATE holds _NET_WM_STATE_HIDDEN
};

class X11Driver {
 public:
  // Connects to $DISPLAY (or `display`).
  explicit X11Driver(const char* display = nullptr);
  ~X11Driver();
  X11Driver(const X11Driver&) = delete;
  X11Driver& operator=(const X11Driver&) = delete;

  bool Ok() const;
  int ScreenWidth() const { return screenWidth_; }
  int ScreenHeight() const { return screenHeight_; }

  // Keys by X keycode.
  void Key(std::uint8_t keycode, bool press);
  void Tap(std::uint8_t keycode) {
    Key(keycode, true);
    Key(keycode, false);
  }
  // Keys by keysym (Latin-1 characters are their own keysyms; XK_Return is 0xff0d...),
  // with Shift when the keysym sits on the key's shifted level. False when no key of the
  // keyboard map gives it.
  bool TapKeysym(std::uint32_t keysym);
  // A chord: every keysym pressed in order, released in reverse ("ctrl", "shift", "alt"
  // and "super" name the left modifiers; one character or "Return", "Tab", "Escape",
  // "BackSpace", "Delete", "Up", "Down", "Left", "Right", "F1".."F12" name the rest),
  // for example Chord({"ctrl", "shift", "q"}).
  bool Chord(const std::vector<std::string>& keys);
  // Types printable ASCII text; false at the first character no key gives.
  bool Type(std::string_view text);
  // Whether this client could take the keyboard now (it gives it back at once).
  bool KeyboardFree();
  // Whether this client could take the pointer now (it gives it back at once).
  bool PointerFree();

  // The pointer: an absolute warp, a relative move (XTest relative motion: raw events
  // for XInput2 listeners), buttons (1 left, 2 middle, 3 right, 4/5 wheel).
  void MoveTo(int x, int y);
  void MoveBy(int dx, int dy);
  void Button(int button, bool press);
  void Click(int x, int y, int button = 1);

  // Mapped top-level windows whose title is `title` (exact, UTF-8), and those whose title
  // contains it.
  std::vector<X11Window> FindWindows(std::string_view title, bool exact = true);
  std::optional<X11Window> FindWindow(std::string_view title, bool exact = true);
  // The window's client area in root coordinates now; nothing once it is gone or unmapped.
  std::optional<X11Window> Geometry(std::uint32_t window);
  // The window's state (mapped or not; all false for a window without the properties).
  X11WindowState State(std::uint32_t window);
  // Windows whose WM_CLASS instance or class is `name` (mapped or not), and their
  // children at any depth that are mapped (a tray icon embedded in a panel, for example).
  std::vector<X11Window> FindByClass(std::string_view name);
  // The window that has the input focus.
  std::uint32_t FocusWindow();

  // Pixels of the root window (what the screen shows), clipped to the screen; a null
  // image when the server does not answer.
  QImage Grab(int x, int y, int width, int height);
  QImage GrabScreen() { return Grab(0, 0, screenWidth_, screenHeight_); }
  QImage GrabWindow(const X11Window& window) {
    return Grab(window.x, window.y, window.width, window.height);
  }
  // The whole screen as a PNG file.
  bool SaveScreenshot(const std::string& path);
  // The screen cut to the smallest rectangle that holds `windows` (the whole screen when
  // there are none) as a PNG file.
  bool SaveScreenshot(const std::string& path, const std::vector<X11Window>& windows);
  // The mapped top-level windows whose _NET_WM_PID is `pid`.
  std::vector<X11Window> WindowsOfProcess(std::int64_t pid);

 private:
  // The window manager's list of client windows, else every child of the root and their
  // children (a window manager reparents clients into frames).
  std::vector<std::uint32_t> TopLevelWindows();
  void Sync();
  std::optional<std::uint8_t> KeycodeFor(std::uint32_t keysym, bool& shifted);
  std::string Title(std::uint32_t window);
  std::uint32_t Atom(const char* name);

  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  int screenWidth_ = 0, screenHeight_ = 0;
  // The keyboard map: keysyms per keycode from the minimum keycode on.
  std::uint8_t minKeycode_ = 8;
  int keysymsPerKeycode_ = 0;
  std::vector<std::uint32_t> keysyms_;
};

// The keysym of a key name of X11Driver::Chord; 0 when unknown.
std::uint32_t KeysymForName(std::string_view name);

// The colour distance between two pixels: the largest difference of one channel.
int ColourDistance(QRgb a, QRgb b);

}  // namespace zorvan::test
