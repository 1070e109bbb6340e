#pragma once
// Remote-application control messages: the flat decoded form and the codec that turns it into
// the bytes of a MESSAGE_TYPE_RAIL_CONTROL record and back. Free functions without state; they
// never throw, never log, and write their outputs only on success.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/rail/WindowState.h"

namespace zorvanesse::protocol::rail::v1 {
class Control;
class WindowRect;
}  // namespace zorvanesse::protocol::rail::v1

namespace zorvan::protocol::rail {

// The payload of a control message; the value is the payload's field number minus 10.
enum class ControlKind : std::uint32_t {
  CatalogRequest = 0,
  Catalog = 1,
  Launch = 2,
  LaunchResult = 3,
  SessionOptions = 4,
  SignOut = 5,
  WindowsRequest = 6,
  WindowsSnapshot = 7,
  WindowCommand = 8,
  WindowsDelta = 9,
  WindowPixels = 10,
};

// Limits of a control message (inclusive).
inline constexpr std::size_t kMaxControlBytes = 262144;
inline constexpr int kControlRecursionLimit = 8;
inline constexpr std::size_t kMaxCatalogEntries = 256;
inline constexpr std::size_t kMaxIdLength = 64;
inline constexpr std::size_t kMaxCatalogTitleBytes = 512;
inline constexpr std::size_t kMaxCatalogIconBytes = 8192;
inline constexpr std::size_t kMaxCatalogIconTotalBytes = 98304;
inline constexpr std::size_t kMaxResultMessageBytes = 2048;
inline constexpr std::uint32_t kVideoModesLimit = 32;  // video_modes is below this
inline constexpr std::size_t kMaxWorkAreas = 4;
inline constexpr std::size_t kMaxDeltaChanges = 512;
inline constexpr std::size_t kMaxIcons = 4;
inline constexpr std::size_t kWindowIconBytes = 16384;  // 64 x 64, premultiplied ARGB
inline constexpr std::uint32_t kMaxWindowAction = 6;
inline constexpr std::uint32_t kMinPixelTotalSize = 66;  // total_size of a pixel frame
inline constexpr std::uint32_t kMaxPixelTotalSize = 83886208;
inline constexpr std::size_t kMaxPixelPieceBytes = 32768;
inline constexpr std::int32_t kMaxRectCoordinate = 1048576;  // |x| and |y|
inline constexpr std::uint32_t kMaxRectSize = 32768;

// WindowAction values of a window command.
struct WindowCommandAction {
  static constexpr std::uint32_t Close = 0;
  static constexpr std::uint32_t Minimize = 1;
  static constexpr std::uint32_t Maximize = 2;
  static constexpr std::uint32_t Restore = 3;
  static constexpr std::uint32_t Activate = 4;
  static constexpr std::uint32_t MoveResize = 5;       // visible bounds become `rect`
  static constexpr std::uint32_t MoveResizeOuter = 6;  // outer rectangle becomes `rect`
};

struct CatalogEntry {
  std::string id;
  std::string title;
  bool dedicated = false;
  std::vector<std::uint8_t> icon;  // one encoded pixel tile, or empty

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct WindowIcon {
  std::string id;                   // the icon_id that window states refer to
  std::vector<std::uint8_t> image;  // exactly 16384 bytes: 64 x 64, 256 bytes per row

  friend bool operator==(const WindowIcon&, const WindowIcon&) = default;
};

struct MonitorWorkArea {
  WindowRect monitor;
  WindowRect work_area;

  friend bool operator==(const MonitorWorkArea&, const MonitorWorkArea&) = default;
};

// One control message of any kind; the members a kind does not use stay zero or empty.
struct Control {
  ControlKind kind = ControlKind::CatalogRequest;
  std::uint64_t request_id = 0;  // never 0
  std::uint64_t version = 0;     // Catalog, WindowsSnapshot, WindowsDelta
  std::array<std::uint8_t, 16> session_id{};

  // Catalog
  std::vector<CatalogEntry> entries;
  // Launch
  std::string app_id;
  // LaunchResult
  std::string message;
  std::uint32_t status = 0;
  std::uint32_t detail = 0;
  // SessionOptions: the four booleans carried unchanged (wire fields 1, 4, 5 and 6).
  bool option_1 = false;
  bool option_4 = false;
  bool option_5 = false;
  bool option_6 = false;
  std::uint32_t video_modes = 0;
  std::vector<MonitorWorkArea> work_areas;
  // WindowsSnapshot, WindowCommand, WindowsDelta
  std::array<std::uint8_t, 16> snapshot_id{};
  // WindowsSnapshot
  std::vector<WindowState> windows;
  // WindowsSnapshot, WindowsDelta
  std::vector<WindowIcon> icons;
  // WindowsDelta
  std::uint64_t base_version = 0;
  std::vector<WindowChange> changes;
  // WindowPixels
  std::uint32_t stream_id = 0;
  std::uint32_t generation = 0;
  std::uint32_t total_size = 0;
  std::uint32_t offset = 0;
  std::uint64_t frame_number = 0;
  std::uint64_t pts = 0;
  bool key_frame = false;
  std::vector<std::uint8_t> data;
  // WindowCommand
  std::uint64_t window_id = 0;
  std::uint32_t action = 0;  // WindowCommandAction
  WindowRect rect;

  friend bool operator==(const Control&, const Control&) = default;
};

// Builds, validates and writes the complete record (24-byte header and payload) into
// `record`, stamping `sequence` into the header. `record` is emptied first, so it is empty
// after a failure.
bool EncodeControl(const Control& control, std::uint64_t sequence,
                   std::vector<std::uint8_t>& record);

// Checks the record header, validates the payload and fills `out`. On failure `out` is left
// exactly as it was.
bool DecodeControl(std::span<const std::uint8_t> record, Control& out);

// True when `payload` (the bytes behind the record header) is an acceptable serialized
// control message: it passes PrecheckControlBytes, parses and passes ValidateControl.
bool ValidateControlBytes(std::span<const std::uint8_t> payload);

// A scan of the wire form that runs before the parser: size, exactly one payload field, no
// groups, and bounded element counts of catalogs, snapshots, deltas and session options.
bool PrecheckControlBytes(std::span<const std::uint8_t> payload);

// The semantic rules of a parsed message, per payload.
bool ValidateControl(const zorvanesse::protocol::rail::v1::Control& message);

// 1 to 64 characters of [A-Za-z0-9_-].
bool IsValidId(std::string_view id);
// Exactly 16 bytes, not all zero.
bool IsValidSnapshotId(std::string_view id);
// x and y from -1048576 to 1048576, width and height from 1 to 32768.
bool IsValidWindowRect(const zorvanesse::protocol::rail::v1::WindowRect& rect);

}  // namespace zorvan::protocol::rail
