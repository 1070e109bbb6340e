/*
 * Runs a scripted test host for remote application windows. Control records are queued by a peer
 * handler, and Run's loop passes them to a Session, which answers catalog, window-list, launch and
 * window-command requests with encoded control records. Session keeps the open windows in a map
 * keyed by window id and stamps outgoing records from one sequence counter. It raises a version
 * with each window delta, and sends deltas only after the client has asked for the window list. On
 * each frame interval the loop also applies new lines from a steps file as host-side changes and
 * re-sends each shown window's pixels in fixed-size pieces.
 */
#include "host/ApplicationsScenario.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/rail/RailControl.h"
#include "common/records/RecordLayouts.h"
#include "common/wire/WindowPixelsFixtures.h"

namespace zorvanesse::testhost {
namespace {

using namespace zorvan::protocol;
using rail::Control;
using rail::ControlKind;
using rail::WindowRect;
using rail::WindowState;
using Flags = rail::WindowStateFlags;
using Action = rail::WindowCommandAction;
namespace px = zorvan::testing::pixels;

// Label that control records arrive under; the constructor registers its handler for it.
constexpr const char* kControlLabel = "zorvanesse/control/1";
constexpr int kFrameIntervalMs = 100;
// Largest data payload of one WindowPixels record; bigger frames go out as several pieces.
constexpr std::size_t kPieceBytes = 16384;
// Width of the frame between a window's outer and client bounds, on each side.
constexpr std::uint32_t kFrameInsetPx = 8;
constexpr std::uint32_t kTransparentCornerPx = 24;
constexpr std::uint32_t kCheckerboardSidePx = 2048;  // the hostile shape's window
// The single monitor's area. It is also the bounds of a maximized window and the size limit for
// scripted moves.
constexpr WindowRect kWorkArea{0, 0, 1280, 1024};
// Host-side moves stay within this distance of the desktop's origin.
constexpr std::int64_t kMaxStepCoordinate = 16384;
// A glide moves a window in steps this far apart, as a drag on the host would.
constexpr int kGlideIntervalMs = 8;
// Caps a glide's step count, so one step line blocks the loop for at most 249 × 8 ms, about 2 s.
constexpr std::int64_t kMaxGlideSteps = 250;
// Put into every control record this session sends.
constexpr std::array<std::uint8_t, 16> kSessionId = {0x5e, 0x55, 1, 2,  3,  4,  5,  6,
                                                     7,    8,    9, 10, 11, 12, 13, 14};
// Sent with each snapshot and delta. A window command carrying any other snapshot id is refused
// with status 3.
constexpr std::array<std::uint8_t, 16> kSnapshotId = {
    0xa9, 0x95, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// An application the catalog offers, and the one window each launch of it opens, with that
// window's stream id and starting client bounds.
struct App {
  const char* id;
  const char* title;
  const char* windowTitle;
  std::uint64_t windowId;
  std::uint32_t stream;
  WindowRect bounds;
};
// The first opens the main window; the second a smaller one that opens above it.
constexpr App kApps[] = {
    {"scratchpad", "Scratch Pad", "Scratch Pad - notes.txt", 101, 4, {200, 150, 320, 240}},
    {"palette", "Colour Palette", "Palette", 102, 5, {300, 220, 160, 120}},
};

// Live state of an open window. frame counts the pixel frames sent so far and feeds frame_number
// and pts.
struct Window {
  WindowState state;
  const App* app = nullptr;
  std::uint64_t frame = 0;
};

// The window's picture: four coloured quadrants (the second application: one colour), and
// for the first a fully transparent square in the top-left corner.
// With `checkerboard`, every second pixel is fully transparent instead (a window shape of
// one rectangle per pixel).
std::vector<std::uint8_t> Picture(const Window& w, bool checkerboard) {
  // RGBA, four bytes per pixel. Quadrants split at half size: in a 320 x 240 window, x >= 160 is
  // right and y >= 120 is bottom.
  const std::uint32_t width = w.state.bounds.width, height = w.state.bounds.height;
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  const bool main = w.app == &kApps[0];
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
      const bool right = x >= width / 2, bottom = y >= height / 2;
      // The second application's single colour; the main window replaces it per quadrant.
      std::array<std::uint8_t, 4> c = {0, 200, 200, 255};
      if (main) {
        if (!right && !bottom) c = {255, 0, 0, 255};
        if (right && !bottom) c = {0, 200, 0, 255};
        if (!right && bottom) c = {0, 0, 255, 255};
        if (right && bottom) c = {255, 255, 0, 255};
        if (x < kTransparentCornerPx && y < kTransparentCornerPx) c = {0, 0, 0, 0};
      }
      // Applied last, so it overrides both the corner and the quadrants: every pixel where x + y
      // is odd becomes transparent.
      if (checkerboard && ((x + y) & 1) != 0) c = {0, 0, 0, 0};
      std::copy(c.begin(), c.end(), p);
    }
  }
  return rgba;
}

// Builds a 16 x 16 catalog icon. Each row's left 8 pixels use b and the right 8 use 255 - b. The
// image is then QOI-encoded and wrapped as a tile of the same size.
std::vector<std::uint8_t> Icon(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  constexpr std::uint32_t kSide = 16;
  std::vector<std::uint8_t> rgba(kSide * kSide * 4);
  for (std::uint32_t i = 0; i < kSide * kSide; ++i) {
    rgba[i * 4] = r;
    rgba[i * 4 + 1] = g;
    rgba[i * 4 + 2] = (i % kSide) < 8 ? b : std::uint8_t(255 - b);
    rgba[i * 4 + 3] = 255;
  }
  px::TileSpec spec;
  spec.frame_width = spec.width = kSide;
  spec.frame_height = spec.height = kSide;
  return px::Tile(spec, px::EncodeQoi(rgba.data(), kSide, kSide));
}

// Client bounds to outer bounds, widened by the frame inset: {200, 150, 320, 240} becomes {192,
// 142, 336, 256}.
WindowRect Outer(const WindowRect& r) {
  return {r.x - std::int32_t(kFrameInsetPx), r.y - std::int32_t(kFrameInsetPx),
          r.width + 2 * kFrameInsetPx, r.height + 2 * kFrameInsetPx};
}

// Protocol state for one client connection. Run creates it once and calls Handle, Step and Tick
// only from its own loop.
class Session {
 public:
  Session(HostPeer& peer, HostLog& log, bool checkerboard)
      : peer_(peer), log_(log), checkerboard_(checkerboard) {}

  // Undecodable records are logged and dropped. SessionOptions and SignOut are only acknowledged
  // with status 0, and kinds not listed get no answer.
  void Handle(const std::vector<uint8_t>& record) {
    Control in;
    if (!rail::DecodeControl(record, in)) {
      log_.Write("rail-invalid");
      return;
    }
    switch (in.kind) {
      case ControlKind::CatalogRequest:
        SendCatalog(in.request_id);
        break;
      case ControlKind::WindowsRequest:
        SendSnapshot(in.request_id);
        break;
      case ControlKind::Launch:
        Launch(in);
        break;
      case ControlKind::SessionOptions:
        Result(in.request_id, 0);
        break;
      case ControlKind::SignOut:
        Result(in.request_id, 0);
        break;
      case ControlKind::WindowCommand:
        Command(in);
        break;
      default:
        break;
    }
  }

  // Re-sends every shown window's picture (a client binds a window's decoder only after
  // the window exists, so the first frames may find no decoder yet).
  void Tick() {
    // Minimized windows are skipped; the Restore that shows one again sends its pixels.
    for (auto& [id, w] : windows_) {
      if ((w.state.flags & Flags::Minimized) == 0) SendPixels(w);
    }
  }

 private:
  // Stamps the session id and the next sequence number. The counter is shared with stream
  // configuration records, so numbers rise across both kinds. Returns false on encode failure,
  // otherwise whatever the peer's send reports.
  bool Send(Control&& control) {
    control.session_id = kSessionId;
    std::vector<std::uint8_t> bytes;
    if (!rail::EncodeControl(control, ++sequence_, bytes)) {
      log_.Write("rail-encode-failed", Field("kind", std::uint64_t(control.kind)));
      return false;
    }
    return peer_.SendRecords(bytes);
  }

  // Plain acknowledgements reuse the LaunchResult kind, carrying just a status.
  void Result(std::uint64_t requestId, std::uint32_t status) {
    Control out;
    out.kind = ControlKind::LaunchResult;
    out.request_id = requestId;
    out.status = status;
    Send(std::move(out));
  }

  void SendCatalog(std::uint64_t requestId) {
    Control out;
    out.kind = ControlKind::Catalog;
    out.request_id = requestId;
    out.version = 1;
    out.entries.push_back({kApps[0].id, kApps[0].title, false, Icon(230, 40, 40)});
    out.entries.push_back({kApps[1].id, kApps[1].title, false, Icon(40, 40, 230)});
    catalogRequest_ = requestId;
    Send(std::move(out));
    log_.Write("rail-catalog-sent");
  }

  void SendSnapshot(std::uint64_t requestId) {
    // Remembered so every later delta answers this same request.
    windowsRequest_ = requestId;
    Control out;
    out.kind = ControlKind::WindowsSnapshot;
    out.request_id = requestId;
    out.version = version_;
    out.snapshot_id = kSnapshotId;
    // Windows go out in ascending id order, as the map holds them.
    for (const auto& [id, w] : windows_) out.windows.push_back(w.state);
    Send(std::move(out));
    log_.Write("rail-snapshot-sent");
  }

  void SendDelta(std::vector<rail::WindowChange> changes, bool withIcon = false) {
    // Changes made before the client asked for the window list are not sent and do not advance
    // version_. The later snapshot carries their result instead.
    if (windowsRequest_ == 0) return;
    Control out;
    out.kind = ControlKind::WindowsDelta;
    out.request_id = windowsRequest_;
    // base_version names the version the client should already hold: with version_ at 1 the delta
    // goes out as base 1, version 2.
    out.base_version = version_;
    out.version = ++version_;
    out.snapshot_id = kSnapshotId;
    out.changes = std::move(changes);
    if (withIcon) {
      // Icon named pad, the icon_id given to the first application's window, filled with one
      // colour in B, G, R, A byte order.
      rail::WindowIcon icon;
      icon.id = "pad";
      icon.image.assign(rail::kWindowIconBytes, 0);
      for (std::size_t i = 0; i < icon.image.size(); i += 4) {
        icon.image[i] = 40;       // B
        icon.image[i + 1] = 160;  // G
        icon.image[i + 2] = 230;  // R
        icon.image[i + 3] = 255;  // A
      }
      out.icons.push_back(std::move(icon));
    }
    Send(std::move(out));
  }

  void Updated(const Window& w, std::uint32_t mask) {
    SendDelta({rail::WindowChange{rail::WindowChangeKind::Updated, w.state, mask}});
  }

  void SendStreamConfiguration(const Window& w) {
    // Announces a window's stream and generation. Width and height are raised to at least 64, so a
    // 20 x 10 window is configured as 64 x 64.
    StreamConfigurationEvent stream{};
    stream.header = MakeRecordHeader(MESSAGE_TYPE_STREAM_CONFIGURATION, ++sequence_);
    stream.stream_id = w.state.stream_id;
    stream.generation = w.state.stream_generation;
    stream.configuration.width = std::max<std::uint32_t>(w.state.bounds.width, 64);
    stream.configuration.height = std::max<std::uint32_t>(w.state.bounds.height, 64);
    stream.configuration.frame_rate_numerator = 30;
    stream.configuration.frame_rate_denominator = 1;
    stream.configuration.codec = 4;
    std::vector<std::uint8_t> out(sizeof(stream));
    StoreRecord(stream, out.data());
    peer_.SendRecords(out);
  }

  void SendPixels(Window& w) {
    const std::uint32_t width = w.state.bounds.width, height = w.state.bounds.height;
    px::TileSpec spec;
    spec.frame_width = spec.width = width;
    spec.frame_height = spec.height = height;
    // Every send is a new frame number, and pts steps by 33333 per frame.
    spec.frame_number = ++w.frame;
    const std::vector<std::uint8_t> rgba = Picture(w, checkerboard_);
    const std::vector<std::uint8_t> frame =
        px::Tile(spec, px::EncodeQoi(rgba.data(), width, height));
    // Splits the encoded frame: a 40000-byte frame goes out as pieces at offsets 0, 16384 and
    // 32768, the last 7232 bytes long. Each piece gets its own request id but shares the frame
    // number and total size.
    for (std::size_t offset = 0; offset < frame.size(); offset += kPieceBytes) {
      Control out;
      out.kind = ControlKind::WindowPixels;
      out.request_id = ++pixelRequest_;
      out.stream_id = w.state.stream_id;
      out.generation = w.state.stream_generation;
      out.total_size = std::uint32_t(frame.size());
      out.offset = std::uint32_t(offset);
      out.frame_number = w.frame;
      out.pts = w.frame * 33333;
      out.key_frame = true;
      const std::size_t end = std::min(frame.size(), offset + kPieceBytes);
      out.data.assign(frame.begin() + std::ptrdiff_t(offset), frame.begin() + std::ptrdiff_t(end));
      Send(std::move(out));
    }
  }

  // Unknown ids get status 2 with a message. A known application is acknowledged first, and
  // launching one whose window is already open does nothing more.
  void Launch(const Control& in) {
    const App* app = nullptr;
    for (const App& a : kApps)
      if (in.app_id == a.id) app = &a;
    if (app == nullptr) {
      Control out;
      out.kind = ControlKind::LaunchResult;
      out.request_id = in.request_id;
      out.status = 2;
      out.message = "No such application";
      Send(std::move(out));
      return;
    }
    Result(in.request_id, 0);
    log_.Write("rail-launch", Field("app", app->id));
    if (windows_.count(app->windowId) != 0) return;
    Window w;
    w.app = app;
    WindowState& s = w.state;
    s.id = app->windowId;
    s.title = app->windowTitle;
    s.bounds = app->bounds;
    // In checkerboard mode the window is 2048 x 2048, whatever the application's bounds.
    if (checkerboard_) s.bounds.width = s.bounds.height = kCheckerboardSidePx;
    s.outer_bounds = Outer(s.bounds);
    s.flags = Flags::Visible | Flags::ResizableFrame | Flags::MinimizeButton |
              Flags::MaximizeButton | Flags::Foreground;
    s.dpi = 96;
    s.z_order = 0;
    s.stream_id = app->stream;
    s.stream_generation = 1;
    s.application_id = app->id;
    if (app == &kApps[0]) s.icon_id = "pad";
    // The new window opens on top and active: the others move one place down.
    std::vector<rail::WindowChange> changes;
    // Each existing window moves one place down and loses foreground. The new window follows with
    // z-order 0 in the same delta.
    for (auto& [id, other] : windows_) {
      ++other.state.z_order;
      other.state.flags &= ~Flags::Foreground;
      changes.push_back({rail::WindowChangeKind::Updated, other.state,
                         rail::WindowStateMask::ZOrder | rail::WindowStateMask::Flags});
    }
    changes.push_back({rail::WindowChangeKind::Created, s, rail::WindowStateMask::All});
    auto& stored = windows_[s.id] = std::move(w);
    // The stream is configured before the delta names it, and pixels follow once the window
    // exists. Only the first application's launch carries the pad icon.
    SendStreamConfiguration(stored);
    SendDelta(std::move(changes), app == &kApps[0]);
    SendPixels(stored);
  }

  // Raises target to z-order 0 and moves down only the windows that were above it: with A at 0, B
  // at 1 and C at 2, activating C gives C 0, A 1, B 2. Windows whose flags and z-order are
  // unchanged stay out of the delta, and no delta goes out if none changed.
  void Activate(Window& target) {
    std::vector<rail::WindowChange> changes;
    const std::uint32_t old = target.state.z_order;
    for (auto& [id, w] : windows_) {
      const std::uint32_t flags = w.state.flags;
      const std::uint32_t z = w.state.z_order;
      if (&w == &target) {
        w.state.flags |= Flags::Foreground;
        w.state.z_order = 0;
      } else {
        w.state.flags &= ~Flags::Foreground;
        if (w.state.z_order < old) ++w.state.z_order;
      }
      if (flags != w.state.flags || z != w.state.z_order) {
        changes.push_back({rail::WindowChangeKind::Updated, w.state,
                           rail::WindowStateMask::ZOrder | rail::WindowStateMask::Flags});
      }
    }
    if (!changes.empty()) SendDelta(std::move(changes));
  }

  void Command(const Control& in) {
    // Signed coordinates pass through int64 to uint64 for logging, so x of -8 logs as
    // 18446744073709551608.
    log_.Write("rail-command", Field("window", in.window_id) + ", " + Field("action", in.action) +
                                   ", " + Field("x", std::uint64_t(std::int64_t(in.rect.x))) +
                                   ", " + Field("y", std::uint64_t(std::int64_t(in.rect.y))) +
                                   ", " + Field("width", in.rect.width) + ", " +
                                   Field("height", in.rect.height));
    const auto found = windows_.find(in.window_id);
    // An unknown window or a different snapshot id gets status 3 and no change. Otherwise the
    // acknowledgement goes out before the delta that the change produces.
    if (found == windows_.end() || in.snapshot_id != kSnapshotId) {
      Result(in.request_id, 3);
      return;
    }
    Result(in.request_id, 0);
    Change(found, in.action, in.rect);
  }

 public:
  // One host-side change: "<window> move <x> <y> <width> <height>", "<window> glide <x> <y>
  // <count>", "<window> minimize", "<window> maximize", "<window> restore" or
  // "<window> movesize <kind>".
  void Step(const std::string& line) {
    // The window id and verb are read first. A line naming no open window, an unknown verb or
    // out-of-range numbers is logged as invalid and changes nothing.
    std::istringstream in(line);
    std::uint64_t id = 0;
    std::string verb;
    in >> id >> verb;
    const auto found = windows_.find(id);
    bool valid = !in.fail() && found != windows_.end();
    if (valid && verb == "move") {
      std::int64_t x = 0, y = 0, width = 0, height = 0;
      in >> x >> y >> width >> height;
      // Moves keep |x| and |y| within 16384, and the size positive and no larger than the work
      // area.
      valid = !in.fail() && std::abs(x) <= kMaxStepCoordinate &&
              std::abs(y) <= kMaxStepCoordinate && width > 0 && height > 0 &&
              width <= kWorkArea.width && height <= kWorkArea.height;
      if (valid)
        Change(found, Action::MoveResize,
               {std::int32_t(x), std::int32_t(y), std::uint32_t(width), std::uint32_t(height)});
    } else if (valid && verb == "glide") {
      std::int64_t x = 0, y = 0, count = 0;
      in >> x >> y >> count;
      valid = !in.fail() && std::abs(x) <= kMaxStepCoordinate &&
              std::abs(y) <= kMaxStepCoordinate && count >= 1 && count <= kMaxGlideSteps;
      // Each step interpolates from the starting bounds with integer division: x from 200 to 400
      // in 4 steps gives 250, 300, 350, 400, ending exactly on the target. The size is kept.
      const WindowRect from = found->second.state.bounds;
      for (std::int64_t i = 1; valid && i <= count; ++i) {
        // Every step after the first waits 8 ms, and the whole loop is blocked meanwhile.
        if (i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(kGlideIntervalMs));
        Change(found, Action::MoveResize,
               {std::int32_t(from.x + (x - from.x) * i / count),
                std::int32_t(from.y + (y - from.y) * i / count), from.width, from.height});
      }
    } else if (valid && verb == "movesize") {
      std::uint32_t kind = 0;
      in >> kind;
      valid = !in.fail() && kind >= 1 && kind <= 9;
      if (valid) {
        // Each movesize step takes the next serial; kinds outside 1 to 9 are refused. Only the
        // MoveSize part of the state is sent.
        found->second.state.move_size_serial = ++moveSizeSerial_;
        found->second.state.move_size_kind = kind;
        Updated(found->second, rail::WindowStateMask::MoveSize);
      }
    } else if (valid && (verb == "minimize" || verb == "maximize" || verb == "restore")) {
      Change(found,
             verb == "minimize"   ? Action::Minimize
             : verb == "maximize" ? Action::Maximize
                                  : Action::Restore,
             {});
    } else {
      valid = false;
    }
    if (!valid) {
      log_.Write("rail-step-invalid", Field("line", line));
      return;
    }
    log_.Write("rail-step", Field("window", id) + ", " + Field("step", verb));
  }

 private:
  // Applies a window command's change to the window and sends it as a delta (with the
  // pixels again when the window shows): the same whether the client asked for it or the
  // host made it by itself.
  void Change(std::map<std::uint64_t, Window>::iterator found, std::uint32_t action,
              const WindowRect& rect) {
    // Close, Activate and Minimize send their own delta and return without pixels. The geometry
    // actions fall through to one Updated delta plus pixels, and unknown actions change nothing.
    Window& w = found->second;
    WindowState& s = w.state;
    const WindowRect oldSize = s.bounds;
    switch (action) {
      case Action::Close: {
        rail::WindowChange gone;
        gone.kind = rail::WindowChangeKind::Destroyed;
        gone.state.id = s.id;
        // Erased before sending; the Destroyed change carries only the id.
        windows_.erase(found);
        SendDelta({gone});
        return;
      }
      case Action::Activate:
        Activate(w);
        return;
      case Action::Minimize:
        s.flags = (s.flags | Flags::Minimized) & ~Flags::Foreground;
        Updated(w, rail::WindowStateMask::Flags);
        return;
      case Action::Maximize:
        // Saves normal bounds only when not already maximized, so maximizing twice keeps the
        // earlier size for Restore.
        if ((s.flags & Flags::Maximized) == 0) s.normal_bounds = s.bounds;
        s.flags = (s.flags | Flags::Maximized) & ~Flags::Minimized;
        s.bounds = kWorkArea;
        s.outer_bounds = kWorkArea;
        break;
      case Action::Restore:
        // A minimized window goes back to the state it was minimized from.
        if ((s.flags & Flags::Minimized) != 0) {
          // Bounds are untouched here, so the window returns at the size it had when minimized,
          // maximized or not.
          s.flags &= ~Flags::Minimized;
          break;
        }
        // A zero width in normal_bounds means none was saved, and the current bounds stay.
        if ((s.flags & Flags::Maximized) != 0 && s.normal_bounds.width != 0)
          s.bounds = s.normal_bounds;
        s.flags &= ~Flags::Maximized;
        s.outer_bounds = Outer(s.bounds);
        s.normal_bounds = {};
        break;
      case Action::MoveResize:
        s.bounds = rect;
        s.outer_bounds = Outer(rect);
        break;
      case Action::MoveResizeOuter:
        // An outer rect no larger than both insets (16 px) leaves the bounds as they were, but the
        // update and pixels below are still sent.
        if (rect.width <= 2 * kFrameInsetPx || rect.height <= 2 * kFrameInsetPx) break;
        s.outer_bounds = rect;
        // Client bounds are the outer rect shrunk by 8 px on each side: {0, 0, 336, 256} gives {8,
        // 8, 320, 240}.
        s.bounds = {rect.x + std::int32_t(kFrameInsetPx), rect.y + std::int32_t(kFrameInsetPx),
                    rect.width - 2 * kFrameInsetPx, rect.height - 2 * kFrameInsetPx};
        break;
      default:
        return;
    }
    // A new size is a new stream generation, configured before the state names it.
    std::uint32_t mask = rail::WindowStateMask::Flags | rail::WindowStateMask::Geometry;
    // Only a size change starts a new generation. Moving a 320 x 240 window keeps it, while
    // maximizing to 1280 x 1024 bumps it and sends the new configuration first.
    if (s.bounds.width != oldSize.width || s.bounds.height != oldSize.height) {
      ++s.stream_generation;
      mask |= rail::WindowStateMask::Stream;
      SendStreamConfiguration(w);
    }
    Updated(w, mask);
    SendPixels(w);
  }

  HostPeer& peer_;
  HostLog& log_;
  const bool checkerboard_;
  std::map<std::uint64_t, Window> windows_;
  // Shared record sequence. It starts at 1000, above the 1 that Run's monitor configuration uses.
  std::uint64_t sequence_ = 1000;
  // Window-list version; the snapshot reports it, and each delta actually sent advances it by one.
  std::uint64_t version_ = 1;
  std::uint64_t catalogRequest_ = 0;
  std::uint64_t windowsRequest_ = 0;
  // Request ids for pixel pieces start at 1048576 and rise by one per piece.
  std::uint64_t pixelRequest_ = 1u << 20;
  // Serial handed out by movesize steps.
  std::uint64_t moveSizeSerial_ = 0;
};

}  // namespace

ApplicationsScenario::ApplicationsScenario(HostPeer& peer, ApplicationsOptions options,
                                           HostLog& log)
    : peer_(peer), options_(std::move(options)), log_(log) {
  // Keeps only records at least 8 bytes long whose little-endian 16-bit type in bytes 6 and 7 is
  // rail control; others are dropped silently. The queue is shared with TakeRecords, so both sides
  // hold mutex_.
  peer_.AddRecordHandler(kControlLabel, [this](std::vector<uint8_t> record) {
    if (record.size() < 8 || (record[6] | record[7] << 8) != MESSAGE_TYPE_RAIL_CONTROL) return;
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    arrived_.notify_one();
  });
}

// Waits up to timeoutMs for a record, then moves out everything queued. On timeout the result is
// empty.
std::vector<std::vector<uint8_t>> ApplicationsScenario::TakeRecords(int timeoutMs) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this] { return !records_.empty(); });
  std::vector<std::vector<uint8_t>> out(std::make_move_iterator(records_.begin()),
                                        std::make_move_iterator(records_.end()));
  records_.clear();
  return out;
}

// read is a byte offset into the steps file that the caller keeps across calls. The file is
// reopened each time and read from that offset. An empty path, a failed open or a failed seek
// returns nothing and leaves read as it was.
std::vector<std::string> ApplicationsScenario::TakeSteps(std::streamoff& read) const {
  std::vector<std::string> lines;
  if (options_.stepsPath.empty()) return lines;
  std::ifstream in(options_.stepsPath, std::ios::binary);
  if (!in || !in.seekg(read)) return lines;
  // Only whole lines: the writer may be half-way through the next one.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stops at the last newline. For remaining text of 101 minimize, a newline and then 101 res, one
  // line comes back and read advances by 13, leaving the partial line for the next call.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  read += std::streamoff(start);
  return lines;
}

void ApplicationsScenario::Run() {
  // Opens the control channel, then announces the desktop as stream 0 at the work-area size before
  // any window exists.
  peer_.OpenServerControl();
  // The desktop the host's windows live on: one monitor at the origin.
  StreamConfigurationEvent monitor{};
  monitor.header = MakeRecordHeader(MESSAGE_TYPE_STREAM_CONFIGURATION, 1);
  monitor.stream_id = 0;
  monitor.generation = 1;
  monitor.configuration.width = kWorkArea.width;
  monitor.configuration.height = kWorkArea.height;
  monitor.configuration.frame_rate_numerator = 30;
  monitor.configuration.frame_rate_denominator = 1;
  monitor.configuration.codec = 1;
  std::vector<std::uint8_t> start(sizeof(monitor));
  StoreRecord(monitor, start.data());
  log_.Write("start-records", Field("sent", std::uint64_t(peer_.SendRecords(start))));
  // The session lasts the whole run, so window state and counters persist until the peer closes.
  Session session(peer_, log_, options_.checkerboard);
  std::streamoff stepsRead = 0;
  auto next = std::chrono::steady_clock::now();
  while (!peer_.Closed()) {
    // Waiting for records also paces the loop: at most 100 ms passes between checks.
    for (const auto& record : TakeRecords(kFrameIntervalMs)) session.Handle(record);
    // Steps and pixel refreshes run at most once per interval. next is set after they finish, so a
    // slow step such as a glide pushes the following tick back rather than bunching ticks
    // together.
    if (std::chrono::steady_clock::now() >= next) {
      for (const std::string& line : TakeSteps(stepsRead)) session.Step(line);
      session.Tick();
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameIntervalMs);
    }
  }
}

}  // namespace zorvanesse::testhost
