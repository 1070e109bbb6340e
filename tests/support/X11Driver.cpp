/*
 * Drives an X display through an xcb connection: XTest fake input for keys and the pointer,
 * property and tree queries to find windows, and GetImage to read pixels back. The constructor
 * reads the first screen's root, its size and the whole keyboard map once, so KeycodeFor searches
 * that copy and does not see a map changed later. Every input call ends with Sync, a round trip,
 * so the server has processed the request before the call returns. Window lookups start from
 * TopLevelWindows or the window tree, read titles, pids or classes, and keep the windows that
 * Geometry finds viewable.
 */
#include "support/X11Driver.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace zorvan::test {

namespace {

// Keysyms of the left modifier keys, named by KeysymForName; TapKeysym also looks up kShiftL's
// keycode to reach shifted levels.
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kSuperL = 0xffeb;
// Replies of xcb are malloc'd.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply owned for its scope. A failed request passes a null reply, which callers test with
// !reply.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The children of `parent`, bottom of the stack first; none when the query fails.
std::vector<xcb_window_t> Children(xcb_connection_t* connection, xcb_window_t parent) {
  // The error pointer is null, so a failed query gives a null reply rather than an error object.
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // Copied out because the array lives inside the reply, which is freed when `tree` leaves scope.
  return {children, children + xcb_query_tree_children_length(tree.get())};
}

}  // namespace

// Tries the named table first (exact, case-sensitive), then F1 to F12, then one printable ASCII
// character. "F5" gives 0xffbe + 4 = 0xffc2. "F" alone skips the F branch and returns 'F' itself.
// "F13" and "Fx" return 0.
std::uint32_t KeysymForName(std::string_view name) {
  struct Named {
    std::string_view name;
    std::uint32_t keysym;
  };
  static constexpr Named kNames[] = {
      {"ctrl", kControlL}, {"shift", kShiftL},   {"alt", kAltL},        {"super", kSuperL},
      {"Return", 0xff0d},  {"Tab", 0xff09},      {"Escape", 0xff1b},    {"BackSpace", 0xff08},
      {"Delete", 0xffff},  {"Up", 0xff52},       {"Down", 0xff54},      {"Left", 0xff51},
      {"Right", 0xff53},   {"Home", 0xff50},     {"End", 0xff57},       {"space", 0x20},
  };
  for (const Named& n : kNames)
    if (n.name == name) return n.keysym;
  if (name.size() >= 2 && name[0] == 'F') {
    const int number = std::atoi(std::string(name.substr(1)).c_str());
    if (number >= 1 && number <= 12) return 0xffbe + std::uint32_t(number - 1);
  }
  // Printable ASCII characters are their own keysyms.
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x20 &&
      static_cast<unsigned char>(name[0]) < 0x7f)
    return static_cast<unsigned char>(name[0]);
  return 0;
}

// Alpha is ignored. For example, (200,40,40) against (190,50,40) gives 10.
int ColourDistance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b))});
}

X11Driver::X11Driver(const char* display) : connection_(xcb_connect(display, nullptr)) {
  // On a failed connection the members keep their defaults: root 0, a 0x0 screen, and
  // keysymsPerKeycode_ 0, so KeycodeFor finds no key.
  if (!Ok()) return;
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  root_ = screen->root;
  screenWidth_ = screen->width_in_pixels;
  screenHeight_ = screen->height_in_pixels;
  minKeycode_ = setup->min_keycode;
  // Keycodes run from min to max inclusive. With 8..255 that is 248, which fits the uint8 count of
  // the request.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, std::uint8_t(count)),
      nullptr));
  if (map) {
    keysymsPerKeycode_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    // A flat copy: the keysym at level L of keycode K is at (K - minKeycode_) * keysymsPerKeycode_
    // + L.
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
  }
}

X11Driver::~X11Driver() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

bool X11Driver::Ok() const {
  return connection_ != nullptr && xcb_connection_has_error(connection_) == 0;
}

// Replies arrive in request order, so once GetInputFocus answers, every earlier request has been
// processed. The reply itself is only freed.
void X11Driver::Sync() {
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void X11Driver::Key(std::uint8_t keycode, bool press) {
  xcb_test_fake_input(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Sync();
}

// Searches level 0 of every keycode before level 1, and the first hit wins, so a key giving the
// keysym unshifted is preferred. Levels above 1 are never searched. With 7 keysyms per keycode and
// minimum keycode 8, a hit at row start i = 21 on level 1 gives keycode 8 + 21 / 7 = 11 with
// shifted true. `shifted` is written only on a hit.
std::optional<std::uint8_t> X11Driver::KeycodeFor(std::uint32_t keysym, bool& shifted) {
  if (keysymsPerKeycode_ <= 0) return std::nullopt;
  // Unshifted levels first: 'a' is on level 0 of its key, 'A' on level 1.
  for (int level = 0; level < std::min(2, keysymsPerKeycode_); ++level) {
    // The i + level bound keeps the read inside keyswhen the last row is short.
    for (size_t i = 0; i + size_t(level) < keysyms_.size(); i += size_t(keysymsPerKeycode_)) {
      if (keysyms_[i + size_t(level)] == keysym) {
        shifted = level == 1;
        return std::uint8_t(minKeycode_ + i / size_t(keysymsPerKeycode_));
      }
    }
  }
  return std::nullopt;
}

bool X11Driver::TapKeysym(std::uint32_t keysym) {
  bool shifted = false;
  const auto code = KeycodeFor(keysym, shifted);
  if (!code) return false;
  bool unused = false;
  // Shift is looked up only when the keysym sits on level 1. Without a Shift_L key, nothing is
  // sent and the call fails.
  const auto shift = shifted ? KeycodeFor(kShiftL, unused) : std::nullopt;
  if (shifted && !shift) return false;
  if (shift) Key(*shift, true);
  Tap(*code);
  if (shift) Key(*shift, false);
  return true;
}

// Every name is resolved before any key is sent, so an unknown name sends nothing. The level found
// is dropped: each key is pressed by keycode alone, and Shift is held only when "shift" is one of
// the names.
bool X11Driver::Chord(const std::vector<std::string>& keys) {
  std::vector<std::uint8_t> codes;
  for (const std::string& name : keys) {
    const std::uint32_t keysym = KeysymForName(name);
    bool shifted = false;
    const auto code = keysym != 0 ? KeycodeFor(keysym, shifted) : std::nullopt;
    if (!code) return false;
    codes.push_back(*code);
  }
  for (std::uint8_t code : codes) Key(code, true);
  // Releases in reverse order, so modifiers stay down until the last ordinary key is up.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) Key(*it, false);
  return true;
}

// Newline and tab become Return and Tab. Every other byte is taken as its own keysym. Characters
// before the first failure have already been typed.
bool X11Driver::Type(std::string_view text) {
  for (char c : text) {
    const std::uint32_t keysym = c == '\n' ? 0xff0d : c == '\t' ? 0xff09 : static_cast<unsigned char>(c);
    if (!TapKeysym(keysym)) return false;
  }
  return true;
}

// A grab on the root with no owner events. Success means no other client holds the keyboard, and
// the grab is released at once. Any other status, or no reply, reports false.
bool X11Driver::KeyboardFree() {
  Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
      connection_,
      xcb_grab_keyboard(connection_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                        XCB_GRAB_MODE_ASYNC),
      nullptr));
  const bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  if (free) xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
  // A round trip: the server has let go before another client asks for the grab.
  Sync();
  return free;
}

// The same test for the pointer: an empty event mask, no confine window and no cursor.
bool X11Driver::PointerFree() {
  Reply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
      connection_,
      xcb_grab_pointer(connection_, 0, root_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                       XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr));
  const bool free = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  if (free) xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
  // A round trip: the server has let go before another client asks for the grab.
  Sync();
  return free;
}

void X11Driver::MoveTo(int x, int y) {
  // A detail of 0 makes the motion absolute, on root_. Coordinates are cut to 16 bits.
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, std::int16_t(x),
                      std::int16_t(y), 0);
  Sync();
}

void X11Driver::MoveBy(int dx, int dy) {
  // A detail of 1 makes the motion relative to where the pointer is, so no root window is given.
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE,
                      std::int16_t(dx), std::int16_t(dy), 0);
  Sync();
}

void X11Driver::Button(int button, bool press) {
  // The detail carries the button number.
  xcb_test_fake_input(connection_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                      std::uint8_t(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Sync();
}

// The move and each button event are separate round trips, so the press lands at (x, y).
void X11Driver::Click(int x, int y, int button) {
  MoveTo(x, y);
  Button(button, true);
  Button(button, false);
}

std::uint32_t X11Driver::Atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// Tries _NET_WM_NAME as UTF8_STRING first, then WM_NAME of any type; the first non-empty value
// wins. The 1024-unit limit allows up to 4096 bytes of title.
std::string X11Driver::Title(std::uint32_t window) {
  for (const auto& [property, type] :
       {std::pair{Atom("_NET_WM_NAME"), Atom("UTF8_STRING")}, std::pair{std::uint32_t(XCB_ATOM_WM_NAME),
                                                                        std::uint32_t(XCB_GET_PROPERTY_TYPE_ANY)}}) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 1024), nullptr));
    if (reply && xcb_get_property_value_length(reply.get()) > 0)
      return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         size_t(xcb_get_property_value_length(reply.get())));
  }
  return {};
}

std::optional<X11Window> X11Driver::Geometry(std::uint32_t window) {
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      connection_, xcb_get_window_attributes(connection_, window), nullptr));
  // Viewable means mapped with every ancestor mapped. An unmapped or destroyed window gives
  // nothing.
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  // Translating (0, 0) gives the window's inside corner on the root. The geometry's width and
  // height leave the border out.
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!geometry || !origin) return std::nullopt;
  X11Window w;
  w.id = window;
  w.x = origin->dst_x;
  w.y = origin->dst_y;
  w.width = geometry->width;
  w.height = geometry->height;
  w.title = Title(window);
  return w;
}

X11WindowState X11Driver::State(std::uint32_t window) {
  constexpr std::uint32_t kIconicState = 3;
  X11WindowState state;
  const std::uint32_t wmState = Atom("WM_STATE");
  Reply<xcb_get_property_reply_t> icccm(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, wmState, wmState, 0, 2), nullptr));
  // WM_STATE's first 32-bit word is the state, and 3 is IconicState. At least 4 bytes must have
  // come back before it is read.
  if (icccm && xcb_get_property_value_length(icccm.get()) >= 4)
    state.iconic = *static_cast<const std::uint32_t*>(xcb_get_property_value(icccm.get())) ==
                   kIconicState;
  Reply<xcb_get_property_reply_t> ewmh(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, window, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64),
      nullptr));
  if (!ewmh) return state;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(ewmh.get()));
  // The value length is in bytes, so dividing by 4 gives the number of atoms, up to the 64
  // requested.
  const std::vector<xcb_atom_t> set(atoms, atoms + xcb_get_property_value_length(ewmh.get()) / 4);
  // Each lookup interns the name, a round trip per call. Maximized needs both the vertical and the
  // horizontal atom.
  const auto has = [&](const char* name) {
    return std::find(set.begin(), set.end(), Atom(name)) != set.end();
  };
  state.maximized = has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
  state.hidden = has("_NET_WM_STATE_HIDDEN");
  return state;
}

std::vector<std::uint32_t> X11Driver::TopLevelWindows() {
  std::vector<std::uint32_t> candidates;
  Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, root_, Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096),
      nullptr));
  // Reads up to 4096 ids from the client list. A missing or empty list falls back to the tree.
  if (list && xcb_get_property_value_length(list.get()) > 0) {
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    candidates.assign(ids, ids + xcb_get_property_value_length(list.get()) / 4);
  } else {
    // Takes the root's children and their children, both levels, in stacking order. With root,
    // frame F and client C, the candidates are [F, C].
    std::vector<std::uint32_t> level{root_};
    for (int depth = 0; depth < 2; ++depth) {
      std::vector<std::uint32_t> next;
      for (std::uint32_t parent : level) {
        const std::vector<xcb_window_t> children = Children(connection_, parent);
        next.insert(next.end(), children.begin(), children.end());
      }
      candidates.insert(candidates.end(), next.begin(), next.end());
      level = std::move(next);
    }
  }
  return candidates;
}

std::vector<X11Window> X11Driver::WindowsOfProcess(std::int64_t pid) {
  std::vector<X11Window> found;
  for (std::uint32_t id : TopLevelWindows()) {
    Reply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, id, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
        nullptr));
    // _NET_WM_PID must be exactly one 32-bit value. It is compared after widening, so a negative
    // `pid` never matches.
    if (!owner || xcb_get_property_value_length(owner.get()) != 4) continue;
    if (*static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())) != std::uint64_t(pid))
      continue;
    if (auto window = Geometry(id)) found.push_back(*window);
  }
  return found;
}

std::vector<X11Window> X11Driver::FindWindows(std::string_view title, bool exact) {
  const std::vector<std::uint32_t> candidates = TopLevelWindows();
  std::vector<X11Window> found;
  for (std::uint32_t id : candidates) {
    const std::string name = Title(id);
    // An empty `title` with exact false matches every candidate, since find("") returns 0.
    if (exact ? name != title : name.find(title) == std::string::npos) continue;
    if (auto window = Geometry(id)) found.push_back(*window);
  }
  return found;
}

// The first match in TopLevelWindows order.
std::optional<X11Window> X11Driver::FindWindow(std::string_view title, bool exact) {
  auto found = FindWindows(title, exact);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// WM_CLASS holds "instance\0class\0". "tray\0Panel\0" gives instance "tray" and class "Panel\0",
// which is trimmed to "Panel" before the compare. A match enters the result only when Geometry
// finds it viewable, but its descendants are searched either way.
std::vector<X11Window> X11Driver::FindByClass(std::string_view name) {
  std::vector<X11Window> found;
  std::vector<std::uint32_t> level{root_};
  std::vector<std::uint32_t> matched;
  // Walks the whole tree (test displays hold few windows).
  while (!level.empty()) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t parent : level) {
      for (const xcb_window_t child : Children(connection_, parent)) {
        next.push_back(child);
        Reply<xcb_get_property_reply_t> cls(xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, child, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            nullptr));
        if (!cls) continue;
        const char* value = static_cast<const char*>(xcb_get_property_value(cls.get()));
        const std::string both(value, size_t(xcb_get_property_value_length(cls.get())));
        const std::string instance = both.substr(0, both.find('\0'));
        const std::string klass =
            both.find('\0') == std::string::npos ? std::string() : both.substr(both.find('\0') + 1);
        if (instance == name || klass.substr(0, klass.find('\0')) == name) {
          if (auto w = Geometry(child)) found.push_back(*w);
          matched.push_back(child);
        }
      }
    }
    level = std::move(next);
  }
  // Mapped descendants of the matches.
  std::vector<std::uint32_t> frontier = matched;
  while (!frontier.empty()) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t parent : frontier) {
      for (const xcb_window_t child : Children(connection_, parent)) {
        next.push_back(child);
        if (auto w = Geometry(child)) found.push_back(*w);
      }
    }
    frontier = std::move(next);
  }
  return found;
}

// 0 when there is no reply. The focus may also be the X values None or PointerRoot rather than a
// window.
std::uint32_t X11Driver::FocusWindow() {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return reply ? reply->focus : 0;
}

QImage X11Driver::Grab(int x, int y, int width, int height) {
  // Clips the rectangle to the screen. x = -10 with width 50 gives left 0 and right 40, a
  // 40-pixel-wide grab. An empty rectangle gives a null image.
  const int left = std::clamp(x, 0, screenWidth_), top = std::clamp(y, 0, screenHeight_);
  const int right = std::clamp(x + width, 0, screenWidth_);
  const int bottom = std::clamp(y + height, 0, screenHeight_);
  if (right <= left || bottom <= top) return {};
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(left),
                    std::int16_t(top), std::uint16_t(right - left), std::uint16_t(bottom - top),
                    ~0u),
      nullptr));
  // A 24-bit screen comes as 32 bits per pixel, blue first: QImage's RGB32 on little endian.
  if (!reply || reply->depth != 24) return {};
  const int w = right - left, h = bottom - top;
  const auto length = size_t(xcb_get_image_data_length(reply.get()));
  // A reply shorter than four bytes a pixel for every pixel gives a null image rather than a
  // partial one.
  if (length < size_t(w) * size_t(h) * 4) return {};
  QImage image(w, h, QImage::Format_RGB32);
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  // Derived from the reply, so any padding at the end of each row is skipped. Only w * 4 bytes of
  // each row are copied.
  const size_t stride = length / size_t(h);
  for (int row = 0; row < h; ++row)
    std::memcpy(image.scanLine(row), data + size_t(row) * stride, size_t(w) * 4);
  return image;
}

bool X11Driver::SaveScreenshot(const std::string& path) {
  const QImage image = GrabScreen();
  return !image.isNull() && image.save(QString::fromStdString(path), "PNG");
}

bool X11Driver::SaveScreenshot(const std::string& path, const std::vector<X11Window>& windows) {
  // A default QRect is null, and the union of a null rectangle with another is the other, so the
  // first window starts the area.
  QRect area;
  for (const X11Window& w : windows) area |= QRect(w.x, w.y, w.width, w.height);
  area &= QRect(0, 0, screenWidth_, screenHeight_);
  if (area.isEmpty()) return SaveScreenshot(path);
  const QImage image = Grab(area.x(), area.y(), area.width(), area.height());
  return !image.isNull() && image.save(QString::fromStdString(path), "PNG");
}

}  // namespace zorvan::test
