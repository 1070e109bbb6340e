#pragma once
// The few X11 operations the remote application windows need beyond Qt, through xcb: the
// per-window WM_CLASS (taskbar identity), the window shape (X Shape extension), the stacking
// order (_NET_RESTACK_WINDOW under a window manager, a sibling configure without one) and
// the state of the primary pointer button. Each call does nothing (or answers false) when
// the application does not run on X11.
//
// Thread contract: GUI thread.
#include <QRegion>
#include <QString>
#include <QWindow>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvanesse::rail::x11 {

// True when the application talks to an X server.
bool Available();
// Writes WM_CLASS (instance and class both `name`); call before the window is first shown.
bool SetWindowClass(QWindow* window, const QByteArray& name);
// The window's WM_CLASS class part, read back from the server (tests and logs).
QByteArray WindowClass(WId window);
// Sets the bounding and input shape to `region` (device pixels); std::nullopt removes it.
// Coordinates are clamped to the protocol's 16 bits; a shape longer than the server's
// largest request is sent as one setting request followed by unions.
bool SetShape(QWindow* window, const std::optional<QRegion>& region);

// One shape rectangle as the protocol carries it.
struct ShapeRect {
  std::int16_t x, y;
  std::uint16_t width, height;
  friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};
// The rectangles of `region` clamped (not wrapped) to 16-bit coordinates; those that clamp
// to nothing are dropped.
std::vector<ShapeRect> ShapeRects(const QRegion& region);
// How many rectangles one shape request may carry when the server's largest request is
// `maxRequestUnits` units of 4 bytes (at least 1).
std::size_t ShapeRectsPerRequest(std::uint32_t maxRequestUnits);
// True when a window manager runs (it names its check window on the root).
bool WindowManagerRunning();
// Whether `upper` is somewhere above `lower` in the stacking order; nullopt when either is
// not found.
std::optional<bool> StackedAbove(WId upper, WId lower);
// Puts `lower` directly below `upper`.
bool RestackBelow(WId lower, WId upper);
// Whether the primary pointer button is held now (asks the server).
bool PrimaryButtonDown();

}  // namespace zorvanesse::rail::x11
