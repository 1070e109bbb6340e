#pragma once
// What a local window makes of its remote window's state: the frame insets, the taskbar
// identity, the Qt window flags and window state, whether it is shown, its placement, its
// title, a host's move/size request, and what a new state changes against the stored one.
// Pure functions of the host's state (Qt Core only, so the fuzz build has them);
// RemoteWindow applies what they give.
//
// Thread contract: any thread; no shared state.
#include <QByteArray>
#include <QRect>
#include <QString>
#include <Qt>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/rail/WindowState.h"

namespace zorvanesse::rail {

using zorvan::protocol::rail::WindowRect;
using zorvan::protocol::rail::WindowState;

// A side of the host's frame above this many pixels means no usable frame.
inline constexpr std::int64_t kMaxFrameInsetPx = 128;
inline constexpr const char* kTaskbarIdentityPrefix = "Zorvanesse.Remote.";

// Whether the state carries `flag` (a WindowStateFlags bit).
inline bool HasFlag(const WindowState& state, std::uint32_t flag) {
  return (state.flags & flag) != 0;
}

// `value` rounded to the nearest integer, halves away from zero.
inline int RoundHalfAway(double value) {
  return int(std::lround(value));
}

// The frame insets of a state (left, top, right, bottom): zero when the outer rectangle is
// absent, the state is minimized or maximized, or a side is negative or above 128 pixels.
struct FrameInsets {
  int left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const FrameInsets&, const FrameInsets&) = default;
};
FrameInsets InsetsOf(const WindowState& state);

// "Zorvanesse.Remote." + the snapshot id in lower-case hexadecimal + "." + the application
// id; empty for an empty application id.
QByteArray TaskbarIdentity(const std::array<std::uint8_t, 16>& snapshotId,
                           const std::string& applicationId);

// The local window's flags: frameless, a tool window for ToolWindow, the frame buttons the
// state has, no focus for NoActivate.
Qt::WindowFlags WindowFlagsOf(const WindowState& state);

// Shown on the host: Visible without Hidden.
bool IsShown(const WindowState& state);

// The Qt window state a state that is not minimized asks for.
Qt::WindowState WantedWindowState(const WindowState& state);

// The local geometry (device-independent pixels) of the host's client rectangle `bounds`
// (host pixels) at device pixel ratio `ratio` (1 when not positive): each value divided and
// rounded half away from zero, at least one pixel a side.
QRect PlacementOf(const WindowRect& bounds, double ratio);

// The title as UTF-8 text.
QString TitleOf(const WindowState& state);

// A host's move/size request of kind 1 to 8 (the sizing edges) or 9 (a move).
struct MoveSizeRequest {
  bool resize = false;
  Qt::Edges edges;  // none for a move
  Qt::CursorShape cursor = Qt::ArrowCursor;
};
// nullopt for any other kind.
std::optional<MoveSizeRequest> MoveSizeRequestOf(std::uint32_t kind);

// What a new state changes against the stored one: the inputs of the shape (width, height,
// stream generation), and whether it carries a new move/size request (a non-zero serial
// that differs from the stored one).
struct StateChange {
  bool shape = false;
  bool moveSizeRequest = false;
};
StateChange ChangeOf(const WindowState& stored, const WindowState& next);

}  // namespace zorvanesse::rail
