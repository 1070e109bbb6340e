/*
 * Converts window states between the protobuf form and the plain struct, validates them group by
 * group, and applies window-list deltas. A `mask` of WindowStateMask bits selects which field
 * groups are written, checked or copied, and `id` is handled outside every group. Wire states are
 * checked with ValidateWindowState, which uses protobuf presence for optional parts. Deltas are
 * applied by ApplyWindowsDelta through ApplyDeltaTo, which works on a private map keyed by id,
 * rechecks the whole resulting list and replaces the caller's list only when every step succeeds.
 */
#include "common/rail/WindowState.h"

#include <algorithm>
#include <map>
#include <new>
#include <string_view>

#include "common/rail/RailControl.h"
#include "zorvanesse_protocol_rail_v1.pb.h"

namespace zorvan::protocol::rail {
namespace {

namespace pb = ::zorvanesse::protocol::rail::v1;

// A zero width or height marks an optional rectangle as absent, so WindowStateToProto leaves such
// rectangles off the wire.
bool HasArea(const WindowRect& rect) {
  return rect.width != 0 && rect.height != 0;
}

// The limit counts bytes, not characters, and an embedded NUL anywhere rejects the title.
bool IsValidTitle(std::string_view title) {
  return title.size() <= kMaxTitleBytes && title.find('\0') == std::string_view::npos;
}

bool IsValidOptionalId(std::string_view id) {
  return id.empty() || IsValidId(id);
}

// Minimums must be non-zero and maximums at least the minimums and at most kMaxTrackSize; for
// example min 100x50 with max 4000x3000 passes, while max width 50 with min width 100 fails.
bool IsValidTrackSizes(std::uint32_t min_width, std::uint32_t min_height, std::uint32_t max_width,
                       std::uint32_t max_height) {
  return min_width != 0 && min_height != 0 && max_width >= min_width && max_height >= min_height &&
         max_width <= kMaxTrackSize && max_height <= kMaxTrackSize;
}

// Stream id 0 means no stream and then needs generation 0; otherwise the id must lie in 4..31 with
// a non-zero generation. (0,0) passes, (5,0) and (3,1) fail.
bool IsValidStream(std::uint32_t stream_id, std::uint32_t generation) {
  if (stream_id != 0 && (stream_id < kMinWindowStreamId || stream_id > kMaxWindowStreamId)) {
    return false;
  }
  return (stream_id == 0) == (generation == 0);
}

// The kind must be 0 exactly when the serial is 0, and never above kMaxMoveSizeKind.
bool IsValidMoveSize(std::uint64_t serial, std::uint32_t kind) {
  return kind <= kMaxMoveSizeKind && (serial == 0) == (kind == 0);
}

// The rules of one window of a complete list (without the owner chain).
bool IsValidListedWindow(const WindowState& w) {
  // Track sizes are checked only when the limits are present, which the struct marks by a non-zero
  // maximized width.
  if (w.maximized.width != 0 && !IsValidTrackSizes(w.min_track_width, w.min_track_height,
                                                   w.max_track_width, w.max_track_height)) {
    return false;
  }
  // Unlike the optional rectangles, `bounds` must always be a valid rectangle here.
  return w.id != 0 && w.owner_id != w.id && IsValidTitle(w.title) && IsValidWindowRect(w.bounds) &&
         w.flags < WindowStateFlags::Limit && w.dpi >= kMinDpi && w.dpi <= kMaxDpi &&
         w.z_order <= kMaxZOrder && IsValidOptionalId(w.application_id) &&
         IsValidOptionalId(w.icon_id) && IsValidStream(w.stream_id, w.stream_generation) &&
         IsValidMoveSize(w.move_size_serial, w.move_size_kind);
}

// Follows owner ids through the list until one is 0. It fails when the chain returns to the
// window, names an id missing from the list, or needs more steps than the list has entries, which
// also stops a cycle that excludes this window, such as A owned by B, B by C, C by B.
bool OwnerChainEnds(const WindowState& window, const std::map<std::uint64_t, WindowState>& list) {
  std::uint64_t owner = window.owner_id;
  std::size_t steps = 0;
  while (owner != 0) {
    if (owner == window.id || ++steps > list.size()) return false;
    const auto it = list.find(owner);
    if (it == list.end()) return false;
    owner = it->second.owner_id;
  }
  return true;
}

bool ApplyDeltaTo(const Control& delta, std::uint64_t current_version,
                  const std::array<std::uint8_t, 16>& current_snapshot_id,
                  std::vector<WindowState>& windows) {
  // The delta must build directly on the current list with the same snapshot and a strictly newer
  // version; with current version 7, base 7 and version 8 pass, while base 6 or version 7 fail. A
  // current version of 0 is always rejected.
  if (delta.kind != ControlKind::WindowsDelta || delta.base_version != current_version ||
      current_version == 0 || current_version >= delta.version ||
      delta.snapshot_id != current_snapshot_id || delta.changes.size() > kMaxDeltaChanges) {
    return false;
  }

  // The private copy, keyed and ordered by id.
  std::map<std::uint64_t, WindowState> list;
  for (const WindowState& window : windows) {
    // Duplicate ids already in the caller's list make the delta fail.
    if (!list.emplace(window.id, window).second) return false;
  }

  // Each id may appear once per delta, so a window cannot be created and then updated in the same
  // delta; the linear search is bounded by kMaxDeltaChanges.
  std::vector<std::uint64_t> touched;
  touched.reserve(delta.changes.size());
  for (const WindowChange& change : delta.changes) {
    const std::uint64_t id = change.state.id;
    if (id == 0 || std::find(touched.begin(), touched.end(), id) != touched.end()) return false;
    touched.push_back(id);
    switch (change.kind) {
      case WindowChangeKind::Created:
        // Created fails when the id is already listed; the whole state is taken as sent.
        if (!list.emplace(id, change.state).second) return false;
        break;
      case WindowChangeKind::Updated: {
        // Updated needs an existing window and a mask from 1 to All, and only the masked groups
        // are copied.
        const auto it = list.find(id);
        if (it == list.end() || change.changed_mask == 0 ||
            change.changed_mask > WindowStateMask::All) {
          return false;
        }
        ApplyWindowStateUpdate(it->second, change.state, change.changed_mask);
        break;
      }
      case WindowChangeKind::Destroyed:
        // Destroyed fails when the id is not listed.
        if (list.erase(id) == 0) return false;
        break;
      default:
        return false;
    }
  }

  // The list is checked only after every change is applied, so the count limit and window rules
  // hold for the result, not for intermediate states.
  if (list.size() > kMaxWindows) return false;
  for (const auto& [id, window] : list) {
    // Untouched windows are rechecked too, since destroying or re-owning one window can break the
    // owner chain of another.
    if (!IsValidListedWindow(window) || !OwnerChainEnds(window, list)) return false;
  }

  // The map yields windows in ascending id order, and the stable sort keeps that order among equal
  // z_order values: ids 3 (z 1), 5 (z 0), 9 (z 1) come out as 5, 3, 9.
  std::vector<WindowState> result;
  result.reserve(list.size());
  for (auto& [id, window] : list) result.push_back(std::move(window));
  std::stable_sort(result.begin(), result.end(), [](const WindowState& a, const WindowState& b) {
    return a.z_order < b.z_order;
  });
  // The caller's list is written only here, after every check has passed.
  windows = std::move(result);
  return true;
}

}  // namespace

bool IsValidWindowRect(const WindowRect& rect) {
  // Offsetting by the coordinate limit and comparing unsigned checks both ends at once.
  constexpr auto kSpan = static_cast<std::uint32_t>(kMaxRectCoordinate);
  // Adding the limit maps -1048576 to 0 and 1048576 to 2097152, while a smaller x such as -1048577
  // wraps to 4294967295 and fails. For sizes, width 0 wraps to 4294967295 under the subtraction
  // and fails, and 32768 gives 32767 and passes.
  return static_cast<std::uint32_t>(rect.x) + kSpan <= 2 * kSpan &&
         static_cast<std::uint32_t>(rect.y) + kSpan <= 2 * kSpan &&
         rect.width - 1 <= kMaxRectSize - 1 && rect.height - 1 <= kMaxRectSize - 1;
}

WindowRect WindowRectFromProto(const pb::WindowRect& rect) {
  return WindowRect{rect.x(), rect.y(), rect.width(), rect.height()};
}

void WindowRectToProto(const WindowRect& rect, pb::WindowRect* out) {
  out->set_x(rect.x);
  out->set_y(rect.y);
  out->set_width(rect.width);
  out->set_height(rect.height);
}

WindowState WindowStateFromProto(const pb::WindowState& state) {
  WindowState out;
  out.id = state.id();
  out.owner_id = state.owner_id();
  out.title = state.title();
  out.bounds = WindowRectFromProto(state.bounds());
  out.flags = state.flags();
  out.dpi = state.dpi();
  out.z_order = state.z_order();
  out.stream_id = state.stream_id();
  out.stream_generation = state.stream_generation();
  out.application_id = state.application_id();
  out.icon_id = state.icon_id();
  out.move_size_serial = state.move_size_serial();
  out.move_size_kind = state.move_size_kind();
  // An absent message field reads as its default instance, which is all zero.
  out.outer_bounds = WindowRectFromProto(state.outer_bounds());
  out.normal_bounds = WindowRectFromProto(state.normal_bounds());
  // Absent limits read as zero, so maximized.width stays 0 and marks the limits as absent in the
  // struct.
  const pb::WindowLimits& limits = state.limits();
  out.maximized = WindowRectFromProto(limits.maximized());
  out.min_track_width = limits.min_track_width();
  out.min_track_height = limits.min_track_height();
  out.max_track_width = limits.max_track_width();
  out.max_track_height = limits.max_track_height();
  return out;
}

// `id` is written whatever the mask holds, so even a mask of 0 yields a state that names its
// window.
void WindowStateToProto(const WindowState& state, pb::WindowState* out, std::uint32_t mask) {
  out->set_id(state.id);
  if (mask & WindowStateMask::Owner) out->set_owner_id(state.owner_id);
  if (mask & WindowStateMask::Title) out->set_title(state.title);
  // Within Geometry `bounds` is always written, the optional rectangles only when they have area,
  // and the limits only when the maximized width is non-zero.
  if (mask & WindowStateMask::Geometry) {
    WindowRectToProto(state.bounds, out->mutable_bounds());
    if (HasArea(state.outer_bounds))
      WindowRectToProto(state.outer_bounds, out->mutable_outer_bounds());
    if (HasArea(state.normal_bounds)) {
      WindowRectToProto(state.normal_bounds, out->mutable_normal_bounds());
    }
    if (state.maximized.width != 0) {
      pb::WindowLimits* limits = out->mutable_limits();
      WindowRectToProto(state.maximized, limits->mutable_maximized());
      limits->set_min_track_width(state.min_track_width);
      limits->set_min_track_height(state.min_track_height);
      limits->set_max_track_width(state.max_track_width);
      limits->set_max_track_height(state.max_track_height);
    }
  }
  if (mask & WindowStateMask::Flags) out->set_flags(state.flags);
  if (mask & WindowStateMask::Dpi) out->set_dpi(state.dpi);
  if (mask & WindowStateMask::ZOrder) out->set_z_order(state.z_order);
  if (mask & WindowStateMask::Stream) {
    out->set_stream_id(state.stream_id);
    out->set_stream_generation(state.stream_generation);
  }
  if (mask & WindowStateMask::ApplicationId) out->set_application_id(state.application_id);
  if (mask & WindowStateMask::IconId) out->set_icon_id(state.icon_id);
  if (mask & WindowStateMask::MoveSize) {
    out->set_move_size_serial(state.move_size_serial);
    out->set_move_size_kind(state.move_size_kind);
  }
}

void ApplyWindowStateUpdate(WindowState& target, const WindowState& source, std::uint32_t mask) {
  if (&target == &source) return;  // every group would be copied onto itself
  if (mask & WindowStateMask::Owner) target.owner_id = source.owner_id;
  if (mask & WindowStateMask::Title) target.title = source.title;
  // Geometry copies every rectangle and tracking size, absent ones included, so an update can
  // clear an optional rectangle or the limits.
  if (mask & WindowStateMask::Geometry) {
    target.bounds = source.bounds;
    target.outer_bounds = source.outer_bounds;
    target.normal_bounds = source.normal_bounds;
    target.maximized = source.maximized;
    target.min_track_width = source.min_track_width;
    target.min_track_height = source.min_track_height;
    target.max_track_width = source.max_track_width;
    target.max_track_height = source.max_track_height;
  }
  if (mask & WindowStateMask::Flags) target.flags = source.flags;
  if (mask & WindowStateMask::Dpi) target.dpi = source.dpi;
  if (mask & WindowStateMask::ZOrder) target.z_order = source.z_order;
  if (mask & WindowStateMask::Stream) {
    target.stream_id = source.stream_id;
    target.stream_generation = source.stream_generation;
  }
  if (mask & WindowStateMask::ApplicationId) target.application_id = source.application_id;
  if (mask & WindowStateMask::IconId) target.icon_id = source.icon_id;
  if (mask & WindowStateMask::MoveSize) {
    target.move_size_serial = source.move_size_serial;
    target.move_size_kind = source.move_size_kind;
  }
}

// Only groups named in `mask` are checked; optional rectangles and limits are judged by protobuf
// presence rather than by zero width.
bool ValidateWindowState(const pb::WindowState& state, std::uint32_t mask) {
  if (state.id() == 0 || mask == 0 || mask > WindowStateMask::All) return false;
  if ((mask & WindowStateMask::Owner) && state.owner_id() == state.id()) return false;
  if ((mask & WindowStateMask::Title) && !IsValidTitle(state.title())) return false;
  if (mask & WindowStateMask::Geometry) {
    if (!IsValidWindowRect(state.bounds())) return false;
    if (state.has_outer_bounds() && !IsValidWindowRect(state.outer_bounds())) return false;
    if (state.has_normal_bounds() && !IsValidWindowRect(state.normal_bounds())) return false;
    if (state.has_limits()) {
      const pb::WindowLimits& limits = state.limits();
      if (!IsValidWindowRect(limits.maximized()) ||
          !IsValidTrackSizes(limits.min_track_width(), limits.min_track_height(),
                             limits.max_track_width(), limits.max_track_height())) {
        return false;
      }
    }
  }
  if ((mask & WindowStateMask::Flags) && state.flags() >= WindowStateFlags::Limit) return false;
  if ((mask & WindowStateMask::Dpi) && (state.dpi() < kMinDpi || state.dpi() > kMaxDpi)) {
    return false;
  }
  if ((mask & WindowStateMask::ZOrder) && state.z_order() > kMaxZOrder) return false;
  if ((mask & WindowStateMask::Stream) &&
      !IsValidStream(state.stream_id(), state.stream_generation())) {
    return false;
  }
  if ((mask & WindowStateMask::ApplicationId) && !IsValidOptionalId(state.application_id())) {
    return false;
  }
  if ((mask & WindowStateMask::IconId) && !IsValidOptionalId(state.icon_id())) return false;
  if ((mask & WindowStateMask::MoveSize) &&
      !IsValidMoveSize(state.move_size_serial(), state.move_size_kind())) {
    return false;
  }
  return true;
}

bool ApplyWindowsDelta(const Control& delta, std::uint64_t current_version,
                       const std::array<std::uint8_t, 16>& current_snapshot_id,
                       std::vector<WindowState>& windows) {
  // Allocation failure in the map, vectors or strings turns into a false result, and the caller's
  // list is still untouched then.
  try {
    return ApplyDeltaTo(delta, current_version, current_snapshot_id, windows);
  } catch (const std::bad_alloc&) {
    return false;  // the caller's list is only replaced at the very end
  }
}

}  // namespace zorvan::protocol::rail
