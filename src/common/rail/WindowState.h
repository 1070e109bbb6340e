#pragma once
// One remote top-level window of an applications session, the field groups that name
// parts of it, and the window-list delta logic.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvanesse::protocol::rail::v1 {
class WindowState;
class WindowRect;
}  // namespace zorvanesse::protocol::rail::v1

namespace zorvan::protocol::rail {

struct Control;

// A rectangle in host desktop pixels. A width or height of 0 marks an optional rectangle as
// absent.
struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// Bits of a window state's `flags` as the client reads them.
struct WindowStateFlags {
  static constexpr std::uint32_t Visible = 0x001;
  static constexpr std::uint32_t Minimized = 0x002;
  static constexpr std::uint32_t Maximized = 0x004;
  static constexpr std::uint32_t Hidden = 0x008;
  static constexpr std::uint32_t Disabled = 0x010;
  static constexpr std::uint32_t ResizableFrame = 0x020;
  static constexpr std::uint32_t MinimizeButton = 0x040;
  static constexpr std::uint32_t MaximizeButton = 0x080;
  static constexpr std::uint32_t ToolWindow = 0x100;
  static constexpr std::uint32_t NoActivate = 0x400;
  static constexpr std::uint32_t Foreground = 0x800;
  static constexpr std::uint32_t Limit = 0x1000;  // every valid value is below this
};

// Field groups of a window state (a u32 bit set; valid masks are 1 to All). `id` belongs to
// no group.
struct WindowStateMask {
  static constexpr std::uint32_t Owner = 0x001;
  static constexpr std::uint32_t Title = 0x002;
  static constexpr std::uint32_t Geometry = 0x004;  // all rectangles and tracking sizes
  static constexpr std::uint32_t Flags = 0x008;
  static constexpr std::uint32_t Dpi = 0x010;
  static constexpr std::uint32_t ZOrder = 0x020;
  static constexpr std::uint32_t Stream = 0x040;
  static constexpr std::uint32_t ApplicationId = 0x080;
  static constexpr std::uint32_t IconId = 0x100;
  static constexpr std::uint32_t MoveSize = 0x200;
  static constexpr std::uint32_t All = 0x3FF;
};

// Limits of a window list and of one window state.
inline constexpr std::size_t kMaxWindows = 256;
inline constexpr std::size_t kMaxTitleBytes = 512;
inline constexpr std::uint32_t kMinDpi = 48;
inline constexpr std::uint32_t kMaxDpi = 960;
inline constexpr std::uint32_t kMaxZOrder = 255;
inline constexpr std::uint32_t kMinWindowStreamId = 4;
inline constexpr std::uint32_t kMaxWindowStreamId = 31;
inline constexpr std::uint32_t kMaxMoveSizeKind = 9;  // 1..8 edges and corners, 9 a move
inline constexpr std::uint32_t kMaxTrackSize = 32768;

struct WindowState {
  std::uint64_t id = 0;                 // never 0, unique within a list
  std::uint64_t owner_id = 0;           // Owner: 0 for none, never the window itself
  std::string title;                    // Title: UTF-8, at most 512 bytes, no NUL
  WindowRect bounds;                    // Geometry: visible frame, always valid
  std::uint32_t flags = 0;              // Flags: WindowStateFlags, below 4096
  std::uint32_t dpi = 0;                // Dpi: 48 to 960
  std::uint32_t z_order = 0;            // ZOrder: 0 to 255, lists are ordered by it
  std::uint32_t stream_id = 0;          // Stream: 0 or 4 to 31
  std::uint32_t stream_generation = 0;  // Stream: non-zero exactly when stream_id is
  std::string application_id;           // ApplicationId: empty or a valid id
  std::string icon_id;                  // IconId: empty or a valid id
  std::uint64_t move_size_serial = 0;   // MoveSize: 0 for none
  std::uint32_t move_size_kind = 0;     // MoveSize: non-zero exactly when the serial is
  WindowRect outer_bounds;              // Geometry: absent when width or height is 0
  WindowRect normal_bounds;             // Geometry: absent when width or height is 0
  WindowRect maximized;                 // Geometry: the limits are absent when width is 0
  std::uint32_t min_track_width = 0;
  std::uint32_t min_track_height = 0;
  std::uint32_t max_track_width = 0;
  std::uint32_t max_track_height = 0;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

enum class WindowChangeKind : std::uint32_t { Created = 0, Updated = 1, Destroyed = 2 };

// One change of a window-list delta. For Destroyed only `state.id` is meaningful; for
// Created the mask is always WindowStateMask::All.
struct WindowChange {
  WindowChangeKind kind = WindowChangeKind::Created;
  WindowState state;
  std::uint32_t changed_mask = 0;

  friend bool operator==(const WindowChange&, const WindowChange&) = default;
};

// x and y from -1048576 to 1048576, width and height from 1 to 32768 (the same rule as
// IsValidWindowRect of the protobuf rectangle).
bool IsValidWindowRect(const WindowRect& rect);

WindowRect WindowRectFromProto(const zorvanesse::protocol::rail::v1::WindowRect& rect);
void WindowRectToProto(const WindowRect& rect, zorvanesse::protocol::rail::v1::WindowRect* out);

// Every field of `state`; absent optional rectangles and limits give zero members.
WindowState WindowStateFromProto(const zorvanesse::protocol::rail::v1::WindowState& state);

// Writes `id` and the groups named by `mask` into `out` (which should be empty). Absent
// optional rectangles and limits are not written.
void WindowStateToProto(const WindowState& state, zorvanesse::protocol::rail::v1::WindowState* out,
                        std::uint32_t mask);

// Copies the groups named by `mask` from `source` to `target`; `id` is never copied.
void ApplyWindowStateUpdate(WindowState& target, const WindowState& source, std::uint32_t mask);

// Checks `id` and the groups named by `mask` (which must be 1 to WindowStateMask::All).
bool ValidateWindowState(const zorvanesse::protocol::rail::v1::WindowState& state,
                         std::uint32_t mask);

// Applies a decoded WindowsDelta control to `windows`, the list with version
// `current_version` and snapshot id `current_snapshot_id`. On success `windows` is replaced
// by the new list ordered by z_order; on failure it is left exactly as it was. The delta's
// icons and version are the caller's to adopt.
bool ApplyWindowsDelta(const Control& delta, std::uint64_t current_version,
                       const std::array<std::uint8_t, 16>& current_snapshot_id,
                       std::vector<WindowState>& windows);

}  // namespace zorvan::protocol::rail
