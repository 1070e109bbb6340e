/*
 * Performs X11 window operations through the xcb connection that Qt's X11 native interface
 * exposes. Every public call fetches that connection again and returns false, empty or nullopt
 * when there is none. Replies are read synchronously, so each query is a round trip, and they are
 * freed with free() through Reply. Calls that write flush immediately, so the server sees the
 * change before the call returns.
 */
#include "rail/X11Windows.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zorvanesse::rail::x11 {
namespace {

// xcb hands out replies allocated with malloc, which must be released with free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_connection_t* Connection() {
  // Without a QGuiApplication, or on a platform other than X11, there is no native interface, and
  // every caller sees a null connection.
  auto* app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return app ? app->connection() : nullptr;
}

xcb_window_t Root(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  // This is the root of the first screen listed in the setup.
  return xcb_setup_roots_iterator(setup).data->root;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

std::vector<xcb_window_t> WindowList(xcb_connection_t* c, xcb_window_t root, xcb_atom_t property) {
  std::vector<xcb_window_t> out;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 65536), nullptr));
  if (!reply || reply->format != 32) return out;
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  // The value length is in bytes, so dividing it by 4 gives the number of ids in this 32-bit
  // format.
  out.assign(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
  return out;
}

}  // namespace

bool Available() {
  return Connection() != nullptr;
}

bool SetWindowClass(QWindow* window, const QByteArray& name) {
  xcb_connection_t* c = Connection();
  if (!c || !window) return false;
  // WM_CLASS holds two NUL-terminated strings, the instance and then the class, and both are set
  // to `name` here.
  const QByteArray value = name + '\0' + name + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), XCB_ATOM_WM_CLASS,
                      XCB_ATOM_STRING, 8, uint32_t(value.size()), value.constData());
  xcb_flush(c);
  return true;
}

QByteArray WindowClass(WId window) {
  xcb_connection_t* c = Connection();
  if (!c) return {};
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, xcb_window_t(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024),
      nullptr));
  if (!reply) return {};
  const QByteArray raw(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       xcb_get_property_value_length(reply.get()));
  // Splitting "inst\0cls\0" gives ["inst", "cls", ""], and index 1 is the class part.
  const QList<QByteArray> parts = raw.split('\0');
  return parts.size() >= 2 ? parts[1] : QByteArray();
}

static_assert(sizeof(ShapeRect) == sizeof(xcb_rectangle_t) && sizeof(ShapeRect) == 8);

std::vector<ShapeRect> ShapeRects(const QRegion& region) {
  constexpr std::int64_t kLow = INT16_MIN, kHigh = INT16_MAX;
  std::vector<ShapeRect> out;
  out.reserve(std::size_t(region.rectCount()));
  for (const QRect& r : region) {
    // Each edge is clamped separately, in 64 bits, so x plus width cannot overflow. Example:
    // x=32000 with width 2000 clamps x1 to 32767, which gives width 767.
    const std::int64_t x0 = std::clamp<std::int64_t>(r.x(), kLow, kHigh);
    const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t(r.x()) + r.width(), kLow, kHigh);
    const std::int64_t y0 = std::clamp<std::int64_t>(r.y(), kLow, kHigh);
    const std::int64_t y1 =
        std::clamp<std::int64_t>(std::int64_t(r.y()) + r.height(), kLow, kHigh);
    // A rectangle lying wholly outside the 16-bit range clamps to zero width or height and is
    // dropped.
    if (x1 <= x0 || y1 <= y0) continue;
    out.push_back({std::int16_t(x0), std::int16_t(y0), std::uint16_t(x1 - x0),
                   std::uint16_t(y1 - y0)});
  }
  return out;
}

std::size_t ShapeRectsPerRequest(std::uint32_t maxRequestUnits) {
  // A ShapeRectangles request is 16 bytes before its rectangles, plus 4 when it is sent as
  // a big request; each rectangle takes two units.
  constexpr std::uint32_t kHeaderUnits = 5;
  // A limit too small for even one rectangle after the header still yields 1, so the sending loop
  // always makes progress.
  if (maxRequestUnits <= kHeaderUnits + 2) return 1;
  // Example: a limit of 65535 units gives (65535-5)/2 = 32765 rectangles per request.
  return (maxRequestUnits - kHeaderUnits) / 2;
}

bool SetShape(QWindow* window, const std::optional<QRegion>& region) {
  xcb_connection_t* c = Connection();
  if (!c || !window) return false;
  const xcb_window_t id = xcb_window_t(window->winId());
  const std::vector<ShapeRect> rects = region ? ShapeRects(*region) : std::vector<ShapeRect>();
  const std::size_t perRequest = ShapeRectsPerRequest(xcb_get_maximum_request_length(c));
  for (const xcb_shape_kind_t kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_INPUT}) {
    if (!region) {
      // Setting the mask to none removes the shape of this kind entirely.
      xcb_shape_mask(c, XCB_SHAPE_SO_SET, kind, id, 0, 0, XCB_NONE);
      continue;
    }
    std::size_t sent = 0;
    // The do-while sends at least one request. An empty region therefore sets an empty shape, and
    // does not leave the old shape in place.
    do {
      const std::size_t n = std::min(perRequest, rects.size() - sent);
      // The first chunk replaces the shape and later chunks are unioned into it. The bounding and
      // input shapes each get the same sequence.
      xcb_shape_rectangles(c, sent == 0 ? XCB_SHAPE_SO_SET : XCB_SHAPE_SO_UNION, kind,
                           XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, uint32_t(n),
                           reinterpret_cast<const xcb_rectangle_t*>(rects.data() + sent));
      sent += n;
    } while (sent < rects.size());
  }
  xcb_flush(c);
  return true;
}

bool WindowManagerRunning() {
  xcb_connection_t* c = Connection();
  if (!c) return false;
  // This checks only that the root names a check window; it does not read the check window itself.
  return !WindowList(c, Root(c), Atom(c, "_NET_SUPPORTING_WM_CHECK")).empty();
}

std::optional<bool> StackedAbove(WId upper, WId lower) {
  xcb_connection_t* c = Connection();
  if (!c) return std::nullopt;
  const xcb_window_t root = Root(c);
  std::vector<xcb_window_t> order;  // bottom to top
  // Under a window manager the stacking list holds managed client windows; without one, the root's
  // children come back from the query tree. Both lists run bottom to top.
  if (WindowManagerRunning()) {
    order = WindowList(c, root, Atom(c, "_NET_CLIENT_LIST_STACKING"));
  } else {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      order.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
  }
  std::ptrdiff_t u = -1, l = -1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == xcb_window_t(upper)) u = std::ptrdiff_t(i);
    if (order[i] == xcb_window_t(lower)) l = std::ptrdiff_t(i);
  }
  // If either id is absent from the chosen list, nothing can be said about their order.
  if (u < 0 || l < 0) return std::nullopt;
  return u > l;
}

bool RestackBelow(WId lower, WId upper) {
  xcb_connection_t* c = Connection();
  if (!c) return false;
  const xcb_window_t root = Root(c);
  if (WindowManagerRunning()) {
    // EWMH asks for this client message to be sent to the root with both substructure masks:
    // data32[1] is the sibling and data32[2] is the stack mode.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(lower);
    event.type = Atom(c, "_NET_RESTACK_WINDOW");
    event.data.data32[0] = 2;  // source: a pager or similar tool acting for the user
    event.data.data32[1] = uint32_t(upper);
    event.data.data32[2] = XCB_STACK_MODE_BELOW;
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  } else {
    // Without a window manager, the sibling and stack mode are configured directly on `lower`.
    const uint32_t values[] = {uint32_t(upper), XCB_STACK_MODE_BELOW};
    xcb_configure_window(c, xcb_window_t(lower),
                         XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
  }
  xcb_flush(c);
  return true;
}

bool PrimaryButtonDown() {
  xcb_connection_t* c = Connection();
  if (!c) return false;
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, Root(c)), nullptr));
  // Button 1's bit in the pointer state mask gives the answer; a failed query counts as not
  // pressed.
  return reply && (reply->mask & XCB_BUTTON_MASK_1) != 0;
}

}  // namespace zorvanesse::rail::x11
