/*
 * Turns a host's window state into what the local Qt window applies: frame insets, a taskbar
 * identity, window flags and state, visibility, placement, title and a move/size request. Each
 * function reads only its arguments and keeps nothing between calls. ChangeOf compares a stored
 * state with the next one, so the caller decides which of the other results to recompute.
 */
#include "rail/WindowStateRules.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace zorvanesse::rail {
namespace {

using Flags = zorvan::protocol::rail::WindowStateFlags;

}  // namespace

FrameInsets InsetsOf(const WindowState& s) {
  const WindowRect& o = s.outer_bounds;
  // A missing outer rectangle and a minimized or maximized window all give zero insets, because
  // the outer bounds then describe no frame around the client area.
  if (o.width == 0 || o.height == 0 || HasFlag(s, Flags::Minimized) || HasFlag(s, Flags::Maximized))
    return {};
  // The sides are computed in 64 bits because the coordinates and sizes can be large enough to
  // overflow int arithmetic. Example: outer x=100, width=820 with client x=110, width=800 gives
  // left 10 and right 100+820-(110+800)=10.
  const std::int64_t left = std::int64_t(s.bounds.x) - o.x;
  const std::int64_t top = std::int64_t(s.bounds.y) - o.y;
  const std::int64_t right =
      std::int64_t(o.x) + o.width - (std::int64_t(s.bounds.x) + s.bounds.width);
  const std::int64_t bottom =
      std::int64_t(o.y) + o.height - (std::int64_t(s.bounds.y) + s.bounds.height);
  // One bad side discards all four, so a half-valid frame is never used.
  for (const std::int64_t side : {left, top, right, bottom})
    if (side < 0 || side > kMaxFrameInsetPx) return {};
  return {int(left), int(top), int(right), int(bottom)};
}

QByteArray TaskbarIdentity(const std::array<std::uint8_t, 16>& snapshotId,
                           const std::string& applicationId) {
  // Without an application id there is no identity at all, not even the prefix and snapshot part.
  if (applicationId.empty()) return {};
  // The 16 snapshot bytes become 32 hexadecimal characters between the prefix and the '.' before
  // the application id.
  return QByteArray(kTaskbarIdentityPrefix) +
         QByteArray(reinterpret_cast<const char*>(snapshotId.data()), 16).toHex() + '.' +
         QByteArray::fromStdString(applicationId);
}

Qt::WindowFlags WindowFlagsOf(const WindowState& state) {
  // The title, system menu, close and customize hints are always set; the minimize and maximize
  // buttons are added only when the host's state offers them.
  Qt::WindowFlags flags = HasFlag(state, Flags::ToolWindow) ? Qt::Tool : Qt::Window;
  flags |= Qt::FramelessWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;
  if (HasFlag(state, Flags::MinimizeButton)) flags |= Qt::WindowMinimizeButtonHint;
  if (HasFlag(state, Flags::MaximizeButton)) flags |= Qt::WindowMaximizeButtonHint;
  if (HasFlag(state, Flags::NoActivate)) flags |= Qt::WindowDoesNotAcceptFocus;
  return flags;
}

bool IsShown(const WindowState& state) {
  return HasFlag(state, Flags::Visible) && !HasFlag(state, Flags::Hidden);
}

Qt::WindowState WantedWindowState(const WindowState& state) {
  return HasFlag(state, Flags::Maximized) ? Qt::WindowMaximized : Qt::WindowNoState;
}

QRect PlacementOf(const WindowRect& bounds, double ratio) {
  // Zero, negative and NaN ratios all fail this test and fall back to 1.
  if (!(ratio > 0)) ratio = 1.0;
  // Example at ratio 4: a host width of 1 becomes 0.25, which rounds to 0, and the max lifts it to
  // 1 pixel.
  return QRect(RoundHalfAway(bounds.x / ratio), RoundHalfAway(bounds.y / ratio),
               std::max(1, RoundHalfAway(bounds.width / ratio)),
               std::max(1, RoundHalfAway(bounds.height / ratio)));
}

QString TitleOf(const WindowState& state) {
  return QString::fromUtf8(state.title.data(), qsizetype(state.title.size()));
}

std::optional<MoveSizeRequest> MoveSizeRequestOf(std::uint32_t kind) {
  // Kind 9 is a move: resize stays false and no edges are set.
  if (kind == zorvan::protocol::rail::kMaxMoveSizeKind) return MoveSizeRequest{};
  // Numbered like the host's sizing codes: left, right, top, top-left, top-right, bottom,
  // bottom-left, bottom-right.
  static constexpr Qt::Edges kEdges[] = {Qt::LeftEdge,
                                         Qt::RightEdge,
                                         Qt::TopEdge,
                                         Qt::TopEdge | Qt::LeftEdge,
                                         Qt::TopEdge | Qt::RightEdge,
                                         Qt::BottomEdge,
                                         Qt::BottomEdge | Qt::LeftEdge,
                                         Qt::BottomEdge | Qt::RightEdge};
  static constexpr Qt::CursorShape kCursors[] = {
      Qt::SizeHorCursor,   Qt::SizeHorCursor, Qt::SizeVerCursor,   Qt::SizeFDiagCursor,
      Qt::SizeBDiagCursor, Qt::SizeVerCursor, Qt::SizeBDiagCursor, Qt::SizeFDiagCursor};
  static_assert(std::size(kEdges) == zorvan::protocol::rail::kMaxMoveSizeKind - 1);
  static_assert(std::size(kCursors) == std::size(kEdges));
  // Kind 0 and any kind above 9 give nullopt. Example: kind 4 maps to index 3, the top-left edges
  // with the forward-diagonal cursor.
  if (kind < 1 || kind > std::size(kEdges)) return std::nullopt;
  return MoveSizeRequest{true, kEdges[kind - 1], kCursors[kind - 1]};
}

StateChange ChangeOf(const WindowState& stored, const WindowState& next) {
  StateChange change;
  // A change of position alone does not count as a shape change; only the size or a new stream
  // generation does.
  change.shape = next.bounds.width != stored.bounds.width ||
                 next.bounds.height != stored.bounds.height ||
                 next.stream_generation != stored.stream_generation;
  // A serial of 0 carries no request, and repeating the stored serial does not start the same
  // request again.
  change.moveSizeRequest =
      next.move_size_serial != 0 && next.move_size_serial != stored.move_size_serial;
  return change;
}

}  // namespace zorvanesse::rail
