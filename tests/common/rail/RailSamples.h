/*
 * Builds fixed, valid instances of every control kind and of window states, for tests to encode,
 * decode, apply and compare. SampleControl sets the shared request id and session id, then only
 * the fields its kind uses. The snapshot and delta samples share kSnapshotId and kListVersion, so
 * the sample delta applies to SampleWindowList. kAllKinds holds the eleven kinds the switch
 * handles, and callers iterate it to cover each kind.
 */
#pragma once
// Valid control messages of every kind and a small window list, shared by the rail tests, the
// fuzz targets and the seed generator.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/rail/RailControl.h"

namespace zorvan::protocol::rail::samples {

// Session id carried by every sample control and by the deltas the window-state tests build.
inline constexpr std::array<std::uint8_t, 16> kSessionId = {1, 2,  3,  4,  5,  6,  7,  8,
                                                            9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::array<std::uint8_t, 16> kSnapshotId = {0xA0, 0, 0, 0, 0, 0, 0, 0,
                                                             0,    0, 0, 0, 0, 0, 0, 0x5A};
// Version of the sample list. The snapshot sample carries it as its version, and the delta sample
// starts from it as base_version and moves it to kListVersion + 1.
inline constexpr std::uint64_t kListVersion = 7;

// A window with every group set to a valid, non-zero value.
inline WindowState SampleWindow(std::uint64_t id, std::uint32_t z_order, std::uint64_t owner = 0) {
  WindowState w;
  w.id = id;
  w.owner_id = owner;
  w.title = "Window \xC3\xA9 " + std::to_string(id);
  w.bounds = {100, -20, 640, 480};
  w.flags = 0x001 | 0x020 | 0x200;
  w.dpi = 144;
  w.z_order = z_order;
  // Keeps the stream id in 4..31, the range the validation tests accept; they refuse 3 and 32. For
  // example, id 42 gives 4 + 42 % 28 = 4 + 14 = 18.
  w.stream_id = 4 + static_cast<std::uint32_t>(id % 28);
  w.stream_generation = 3;
  w.application_id = "notepad";
  w.icon_id = "icon-1";
  // Serial and kind are both zero, because validation refuses a serial without a kind and a kind
  // without a serial.
  w.move_size_serial = 0;
  w.move_size_kind = 0;
  w.outer_bounds = {92, -28, 656, 496};
  w.normal_bounds = {50, 50, 400, 300};
  // A maximized rectangle with non-zero width keeps the track limits when the state is converted
  // to the message; with width 0 the limits are dropped as a whole.
  w.maximized = {-8, -8, 1936, 1056};
  // The maximum track sizes stay at or above the minimums (3856 ≥ 136 and 2176 ≥ 39) and below
  // 32769, which validation refuses.
  w.min_track_width = 136;
  w.min_track_height = 39;
  w.max_track_width = 3856;
  w.max_track_height = 2176;
  return w;
}

// Icon of exactly kWindowIconBytes bytes, each equal to fill, so sample icons differ only by id
// and fill value.
inline WindowIcon SampleIcon(const char* id, std::uint8_t fill) {
  return WindowIcon{id, std::vector<std::uint8_t>(kWindowIconBytes, fill)};
}

// The window list the delta samples apply to (version kListVersion, snapshot kSnapshotId):
// window 10 owns 11, 12 stands alone.
inline std::vector<WindowState> SampleWindowList() {
  // Z orders 0, 1 and 2 put the list in ascending z order, the order the delta code leaves a list
  // in.
  return {SampleWindow(10, 0), SampleWindow(11, 1, 10), SampleWindow(12, 2)};
}

inline Control SampleControl(ControlKind kind) {
  Control c;
  c.kind = kind;
  // The request id and session id are the same for every kind; each case below sets only the
  // fields that kind carries.
  c.request_id = 0x1122334455667788ULL;
  c.session_id = kSessionId;
  switch (kind) {
    case ControlKind::CatalogRequest:
    case ControlKind::SignOut:
    case ControlKind::WindowsRequest:
      // These kinds carry nothing beyond the request and session ids.
      break;
    case ControlKind::Catalog:
      c.version = 3;
      c.entries = {CatalogEntry{"calc", "Calculator", false, {}},
                   CatalogEntry{"word_2", "Word \xE2\x80\x94 Editor", true,
                                std::vector<std::uint8_t>(300, 0x42)}};
      break;
    case ControlKind::Launch:
      c.app_id = "word_2";
      break;
    case ControlKind::LaunchResult:
      c.status = 0x80070002;
      c.detail = 17;
      c.message = "The file was not found.";
      break;
    case ControlKind::SessionOptions:
      c.option_1 = false;
      c.option_4 = true;
      c.option_5 = true;
      c.option_6 = true;
      c.video_modes = 0x13;
      c.work_areas = {MonitorWorkArea{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                      MonitorWorkArea{{-2560, 0, 2560, 1440}, {-2560, 40, 2560, 1400}}};
      break;
    case ControlKind::WindowsSnapshot:
      c.snapshot_id = kSnapshotId;
      c.version = kListVersion;
      c.windows = SampleWindowList();
      // This icon id matches the icon_id that SampleWindow gives every window.
      c.icons = {SampleIcon("icon-1", 0x7F)};
      break;
    case ControlKind::WindowCommand:
      c.snapshot_id = kSnapshotId;
      c.window_id = 11;
      c.action = WindowCommandAction::MoveResize;
      c.rect = {-300, 200, 800, 600};
      break;
    case ControlKind::WindowsDelta: {
      c.snapshot_id = kSnapshotId;
      c.base_version = kListVersion;
      c.version = kListVersion + 1;
      WindowChange created;
      created.kind = WindowChangeKind::Created;
      // Window 13 is owned by 12 and has z order 1, so applying this delta to the sample list
      // orders it 10, 13, 12.
      created.state = SampleWindow(13, 1, 12);
      created.changed_mask = WindowStateMask::All;
      WindowChange updated;
      updated.kind = WindowChangeKind::Updated;
      // An update fills only the id and the fields of its mask groups. The other fields stay
      // default and are not copied, so window 10 keeps its dpi of 144.
      updated.state.id = 10;
      updated.state.title = "Renamed";
      updated.state.move_size_serial = 99;
      updated.state.move_size_kind = 9;
      updated.changed_mask = WindowStateMask::Title | WindowStateMask::MoveSize;
      WindowChange destroyed;
      destroyed.kind = WindowChangeKind::Destroyed;
      // Window 11 is owned by 10, which remains, so destroying the owned window is accepted.
      destroyed.state.id = 11;
      c.changes = {created, updated, destroyed};
      c.icons = {SampleIcon("icon-2", 0x10)};
      break;
    }
    case ControlKind::WindowPixels:
      c.stream_id = 5;
      c.generation = 2;
      c.frame_number = 1234;
      c.pts = 987654321;
      c.key_frame = true;
      c.total_size = 5000;
      // Offset 4096 plus the 904 data bytes reaches total_size 5000, so this chunk ends the frame.
      c.offset = 4096;
      c.data = std::vector<std::uint8_t>(904, 0xEE);
      break;
  }
  return c;
}

inline constexpr ControlKind kAllKinds[] = {
    ControlKind::CatalogRequest, ControlKind::Catalog,         ControlKind::Launch,
    ControlKind::LaunchResult,   ControlKind::SessionOptions,  ControlKind::SignOut,
    ControlKind::WindowsRequest, ControlKind::WindowsSnapshot, ControlKind::WindowCommand,
    ControlKind::WindowsDelta,   ControlKind::WindowPixels};

}  // namespace zorvan::protocol::rail::samples
