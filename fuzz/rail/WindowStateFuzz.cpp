// The host's window records, from the applications controller's window list to what the
// local windows do with them: snapshots and deltas (windows created, updated, re-owned,
// re-streamed, removed; ids, sizes, titles, z orders and move/size requests at and past
// their limits), stream configurations with any id, windows becoming ready and presenting
// frames, raw records, resets and scale factors. After every step the registry's pass runs
// on a model of its windows, as NativeWindows runs it, and each state a window takes goes
// through its rules, as RemoteWindow applies it. Invariants: the list, the window table and
// the configured-stream table stay within their bounds; a local window exists only for a
// listed window with a configured window stream; no transient-parent change makes a cycle
// (Qt walks transient parents without a bound) and after a pass each shown window hangs
// below its owner's shown window or nothing; the stacking order is by z order over shown,
// visible windows; insets, identity, title, icon, placement and move/size requests stay
// within what the state allows.
//
// Operation format: one op byte, then its arguments.
//   op % 8 == 0: window snapshot, count byte (at most 9 windows), snapshot-id byte, icons
//     byte (bits 0 and 2: an icon for the ids "i" and "iii…" (64), bit 3: of a wrong size);
//   1: window delta, count byte (at most 5 changes): kind, id and mask bytes and a window;
//   2: stream configured: id byte (a byte past 240 reads 8 more bytes), generation byte;
//   3: a local window's readiness: window index byte, ready bit;
//   4: a local window presents its first frame: window index byte;
//   5: raw control record: u16 length (at most 4096) and that many payload bytes;
//   6: controller reset, or a restart answered with a catalog;
//   7: device pixel ratio: index byte into 1, 1.25, 1.5, 2, 3.
// A window: id, owner, title, geometry, flags, z order, stream, ids and move/size bytes
// (MakeWindow reads them).
#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "QtFuzzApplication.h"
#include "common/rail/RailControl.h"
#include "common/rail/WindowState.h"
#include "rail/ApplicationsController.h"
#include "rail/WindowRegistryPass.h"
#include "rail/WindowStateRules.h"
#include "support/RailControllerHarness.h"

namespace {

namespace rail = zorvan::protocol::rail;
using zorvanesse::rail::ApplicationsController;
using zorvanesse::rail::LocalWindowTable;
using zorvan::test::RailControlRecord;
using rail::Control;
using rail::ControlKind;
using rail::WindowRect;
using rail::WindowState;
using Flags = rail::WindowStateFlags;

// Aborts, naming the broken invariant's line.
void RequireAt(bool condition, int line) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken at line %d\n", line);
  std::abort();
}
#define Require(condition) RequireAt(condition, __LINE__)

constexpr std::array<std::uint8_t, 16> kSession = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
constexpr double kRatios[] = {1.0, 1.25, 1.5, 2.0, 3.0};
constexpr std::size_t kMaxRawPayload = 4096;
constexpr std::size_t kWindowStreams = rail::kMaxWindowStreamId - rail::kMinWindowStreamId + 1;

// One local window as RemoteWindow keeps it: the state it was last given, readiness, first
// frame and transient parent (a remote id).
struct ModelWindow {
  WindowState state;
  bool ready = false;
  bool framed = false;
  std::uint64_t parent = 0;
};

class Harness {
 public:
  Harness() {
    controller_.SetControlSender([this](const QByteArray& bytes) {
      Control out;
      if (rail::DecodeControl(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        std::size_t(bytes.size())),
                              out)) {
        if (out.kind == ControlKind::CatalogRequest) catalogRequest_ = out.request_id;
        if (out.kind == ControlKind::WindowsRequest) windowsRequest_ = out.request_id;
      }
      return true;
    });
  }

  void Run(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    Restart();
    while (position_ < size_) {
      Step(Byte());
      Pass();
    }
    controller_.Reset();
    Pass();
    Require(windows_.empty() && streams_.isEmpty());
  }

 private:
  std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t low = Byte();
    return std::uint16_t(low | std::uint16_t(Byte()) << 8);
  }
  std::uint64_t U64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }

  void Feed(Control control) {
    control.session_id = kSession;
    std::vector<std::uint8_t> record;
    if (!rail::EncodeControl(control, ++sequence_, record)) return;
    controller_.HandleControl(
        QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size())));
  }

  // Whether `control` passes the decoder's checks as the controller receives it.
  bool Decodes(Control control, Control* decoded = nullptr) const {
    control.session_id = kSession;
    std::vector<std::uint8_t> record;
    Control out;
    return rail::EncodeControl(control, sequence_ + 1, record) &&
           rail::DecodeControl(record, decoded ? *decoded : out);
  }

  void Restart() {
    controller_.Start();
    Control catalog;
    catalog.kind = ControlKind::Catalog;
    catalog.request_id = catalogRequest_;
    catalog.version = 1;
    catalog.entries.push_back({"app", "App", false, {}});
    Feed(std::move(catalog));
  }

  // Ids from a small pool, so that records meet the same windows, and a few at the edges.
  std::uint64_t WindowId() {
    const std::uint8_t b = Byte();
    if (b >= 250) return ~std::uint64_t(0) - (b - 250);
    return 1 + b % 12;
  }

  WindowRect Rect() {
    static constexpr std::int32_t kPositions[] = {0, 100, -1048576, 1048576, -1, 32767, 32768};
    static constexpr std::uint32_t kSides[] = {1, 640, 32768, 2, 32767, 480, 3};
    const std::uint8_t b = Byte();
    const std::uint8_t c = Byte();
    return {std::clamp(kPositions[b % 7] + (b >> 3) - 16, -1048576, 1048576), kPositions[(b >> 4) % 7],
            std::uint32_t(std::max<std::int64_t>(1, std::int64_t(kSides[c % 7]) - (c >> 5))),
            kSides[(c >> 3) % 7]};
  }

  WindowState MakeWindow() {
    WindowState w;
    w.id = WindowId();
    const std::uint8_t owner = Byte();
    w.owner_id = owner & 1 ? 1 + (owner >> 1) % 12 : 0;
    const std::uint8_t title = Byte();
    if (title == 255) {
      w.title.assign(rail::kMaxTitleBytes, 'x');
    } else {
      for (int i = 0; i < title % 8; ++i) w.title.push_back(char(1 + Byte() % 255));
    }
    w.bounds = Rect();
    const std::uint8_t frame = Byte();
    if (frame & 1) {
      const std::int64_t side = frame >> 1;  // 0 to 127, or past 128 below
      const std::int64_t inset = frame & 2 ? side * 2 : side;
      w.outer_bounds = {std::int32_t(std::max<std::int64_t>(-1048576, w.bounds.x - inset)),
                        std::int32_t(std::max<std::int64_t>(-1048576, w.bounds.y - inset)),
                        std::uint32_t(std::min<std::int64_t>(32768, w.bounds.width + 2 * inset)),
                        std::uint32_t(std::min<std::int64_t>(32768, w.bounds.height + 2 * inset))};
    }
    w.flags = U16() % Flags::Limit;
    w.dpi = 96;
    w.z_order = Byte();
    const std::uint8_t stream = Byte();
    if (stream % 8 != 0) {
      w.stream_id = rail::kMinWindowStreamId + stream % kWindowStreams;
      w.stream_generation = 1 + (stream >> 6);
    }
    const std::uint8_t ids = Byte();
    if (ids & 1) w.application_id = "app" + std::to_string(ids >> 4);
    if (ids & 2) w.icon_id = std::string(ids & 4 ? 64 : 1, 'i');
    const std::uint8_t move = Byte();
    if (move % 3 == 0) {
      w.move_size_serial = ++moveSerial_;
      w.move_size_kind = 1 + move % rail::kMaxMoveSizeKind;
    }
    return w;
  }

  void Step(std::uint8_t op) {
    switch (op % 8) {
      case 0: {
        Control c;
        c.kind = ControlKind::WindowsSnapshot;
        c.request_id = windowsRequest_;
        const std::size_t count = Byte() % 10;
        for (std::size_t i = 0; i < count; ++i) c.windows.push_back(MakeWindow());
        std::sort(c.windows.begin(), c.windows.end(),
                  [](const WindowState& a, const WindowState& b) { return a.z_order < b.z_order; });
        c.snapshot_id = SnapshotId(Byte() & 1);
        const std::uint8_t icons = Byte();
        for (const std::string& id : {std::string("i"), std::string(64, 'i')}) {
          if (icons & (id.size() == 1 ? 1 : 4)) {
            c.icons.push_back(
                {id, std::vector<std::uint8_t>(icons & 8 ? icons : zorvanesse::rail::kWindowIconBytes,
                                               0x7F)});
          }
        }
        c.version = ++version_;
        const std::vector<WindowState> windows = c.windows;
        const auto id = c.snapshot_id;
        const bool valid = Decodes(c);
        Feed(std::move(c));
        if (valid && controller_.WindowsReady() && controller_.SnapshotId() == id &&
            controller_.Windows() == windows) {
          accepted_ = version_;
        }
        break;
      }
      case 1: {
        Control c;
        c.kind = ControlKind::WindowsDelta;
        c.request_id = windowsRequest_;
        c.snapshot_id = controller_.SnapshotId();
        c.base_version = accepted_;
        c.version = ++version_;
        const std::size_t count = Byte() % 6;
        for (std::size_t i = 0; i < count; ++i) {
          rail::WindowChange change;
          change.kind = rail::WindowChangeKind(Byte() % 3);
          change.changed_mask = change.kind == rail::WindowChangeKind::Created
                                    ? rail::WindowStateMask::All
                                    : 1 + U16() % rail::WindowStateMask::All;
          change.state = MakeWindow();
          c.changes.push_back(std::move(change));
        }
        // The controller applies it as decoded, or refuses it and subscribes again.
        Control decoded;
        std::vector<WindowState> list = controller_.Windows();
        const bool applies =
            Decodes(c, &decoded) &&
            rail::ApplyWindowsDelta(decoded, accepted_, controller_.SnapshotId(), list);
        const bool listening = controller_.WindowsReady();
        Feed(std::move(c));
        if (applies && listening) {
          Require(controller_.Windows() == list);
          accepted_ = version_;
        }
        break;
      }
      case 2: {
        const std::uint8_t b = Byte();
        const quint64 stream = b > 240 ? U64() : b % 40;
        const quint32 generation = Byte() % 4;
        // NativeWindows's handler for applicationStreamConfigured.
        if (zorvanesse::rail::RecordConfiguredStream(streams_, stream, generation)) {
          Require(stream >= rail::kMinWindowStreamId && stream <= rail::kMaxWindowStreamId);
        }
        break;
      }
      case 3:
        if (ModelWindow* w = Pick(Byte())) {
          w->ready = Byte() & 1;
          if (w->ready) Apply(*w, w->state);
        }
        break;
      case 4:
        if (ModelWindow* w = Pick(Byte())) {
          w->framed = true;
          Apply(*w, w->state);
        }
        break;
      case 5: {
        const std::size_t length = std::min<std::size_t>(U16(), kMaxRawPayload);
        const std::size_t available = std::min(length, size_ - position_);
        controller_.HandleControl(RailControlRecord({data_ + position_, available}, ++sequence_));
        position_ += available;
        break;
      }
      case 6:
        if (Byte() & 1) {
          controller_.Reset();
        } else {
          Restart();
        }
        accepted_ = 0;
        break;
      case 7: ratio_ = kRatios[Byte() % std::size(kRatios)]; break;
    }
  }

  static std::array<std::uint8_t, 16> SnapshotId(bool other) {
    std::array<std::uint8_t, 16> id{};
    id.fill(0x5A);
    id[15] = other ? 2 : 1;
    return id;
  }

  ModelWindow* Pick(std::uint8_t index) {
    if (windows_.empty()) return nullptr;
    auto it = windows_.begin();
    std::advance(it, index % windows_.size());
    return &it->second;
  }

  LocalWindowTable Table() const {
    LocalWindowTable table;
    for (const auto& [id, w] : windows_) {
      table.emplace(id, zorvanesse::rail::LocalWindowFacts{w.state.stream_id, w.ready && w.framed,
                                                           w.parent});
    }
    return table;
  }

  // RemoteWindow::ApplyState's rules on one window, with what they must give.
  void Apply(ModelWindow& w, const WindowState& state) {
    using namespace zorvanesse::rail;
    if (!w.ready) {
      w.state = state;
      return;
    }
    const StateChange change = ChangeOf(w.state, state);
    Require(change.moveSizeRequest == (state.move_size_serial != 0 &&
                                       state.move_size_serial != w.state.move_size_serial));
    w.state = state;
    if (change.moveSizeRequest) {
      const auto request = MoveSizeRequestOf(state.move_size_kind);
      Require(request.has_value() == (state.move_size_kind >= 1 &&
                                      state.move_size_kind <= rail::kMaxMoveSizeKind));
      if (request) Require(request->resize == (state.move_size_kind != rail::kMaxMoveSizeKind));
    }
    (void)WindowFlagsOf(state);
    if (state.flags & Flags::Minimized) return;
    const FrameInsets insets = InsetsOf(state);
    for (const int side : {insets.left, insets.top, insets.right, insets.bottom})
      Require(side >= 0 && side <= kMaxFrameInsetPx);
    const QByteArray identity = TaskbarIdentity(controller_.SnapshotId(), state.application_id);
    Require(identity.isEmpty() == state.application_id.empty());
    if (!identity.isEmpty()) {
      Require(std::size_t(identity.size()) ==
              std::strlen(kTaskbarIdentityPrefix) + 32 + 1 + state.application_id.size());
    }
    Require(std::size_t(TitleOf(state).size()) <= rail::kMaxTitleBytes);
    const QImage icon = controller_.WindowIcon(state.icon_id);
    Require(icon.isNull() || icon.size() == QSize(kWindowIconSide, kWindowIconSide));
    const Qt::WindowState wanted = WantedWindowState(state);
    Require(wanted == ((state.flags & Flags::Maximized) ? Qt::WindowMaximized : Qt::WindowNoState));
    const QRect placed = PlacementOf(state.bounds, ratio_);
    Require(placed.width() >= 1 && placed.height() >= 1);
    Require(placed.width() <= int(rail::kMaxTrackSize / ratio_) + 1 &&
            placed.height() <= int(rail::kMaxTrackSize / ratio_) + 1);
    Require(std::abs(placed.x()) <= int(1048576 / ratio_) + 1 &&
            std::abs(placed.y()) <= int(1048576 / ratio_) + 1);
  }

  // No window hangs below itself through transient parents.
  void RequireNoCycle() const {
    for (const auto& [id, w] : windows_) {
      std::uint64_t parent = w.parent;
      for (std::size_t steps = 0; parent != 0; ++steps) {
        Require(steps < windows_.size() && parent != id);
        const auto it = windows_.find(parent);
        Require(it != windows_.end());
        parent = it->second.parent;
      }
    }
  }

  // NativeWindows::SyncWindows on the model.
  void Pass() {
    using namespace zorvanesse::rail;
    const std::vector<WindowState>& list = controller_.Windows();
    Require(list.size() <= rail::kMaxWindows);
    Require(std::size_t(streams_.size()) <= kWindowStreams);
    if (!controller_.WindowsReady()) {
      windows_.clear();
      snapshot_ = {};
      if (!controller_.ready()) streams_.clear();
      return;
    }
    if (controller_.SnapshotId() != snapshot_) {
      windows_.clear();
      snapshot_ = controller_.SnapshotId();
    }
    const WindowsPlan plan = PlanWindows(list, Table(), streams_);
    for (const std::size_t i : plan.update) {
      ModelWindow& w = windows_.at(list[i].id);
      Require(w.state.stream_id == list[i].stream_id);
      Apply(w, list[i]);
    }
    for (const std::uint64_t id : plan.remove) {
      Require(windows_.erase(id) == 1);
      for (auto& [other, w] : windows_)
        if (w.parent == id) w.parent = 0;  // a destroyed window is nobody's parent
    }
    for (const std::size_t i : plan.create) {
      const WindowState& state = list[i];
      Require(state.stream_id >= rail::kMinWindowStreamId &&
              state.stream_id <= rail::kMaxWindowStreamId && state.stream_generation != 0);
      Require(streams_.value(state.stream_id) == state.stream_generation);
      ModelWindow w;
      Apply(w, state);
      Require(windows_.emplace(state.id, w).second);
    }
    RequireNoCycle();
    for (const TransientParentChange& change : PlanTransientParents(list, Table())) {
      const auto it = windows_.find(change.window);
      Require(it != windows_.end());
      Require(change.parent == 0 || windows_.count(change.parent) == 1);
      it->second.parent = change.parent;
      RequireNoCycle();
    }

    // The windows agree with the list.
    Require(windows_.size() <= list.size());
    for (const auto& [windowId, w] : windows_) {
      const std::uint64_t id = windowId;
      const auto entry = std::find_if(list.begin(), list.end(),
                                      [&](const WindowState& s) { return s.id == id; });
      Require(entry != list.end() && entry->stream_id == w.state.stream_id);
      if (!(w.ready && w.framed)) continue;
      const auto owner = windows_.find(entry->owner_id);
      const bool ownerShown = entry->owner_id != 0 && owner != windows_.end() &&
                              owner->second.ready && owner->second.framed;
      Require(w.parent == (ownerShown ? entry->owner_id : 0));
    }
    const LocalWindowTable table = Table();
    const std::vector<std::size_t> stacked = StackingOrder(list, table);
    for (std::size_t i = 0; i < stacked.size(); ++i) {
      const WindowState& s = list.at(stacked[i]);
      Require(table.at(s.id).shown && (s.flags & (Flags::Visible | Flags::Minimized |
                                                  Flags::Hidden)) == Flags::Visible);
      if (i > 0) Require(list[stacked[i - 1]].z_order <= s.z_order);
    }
    if (const auto candidate = ActivationCandidate(list, stacked))
      Require(*candidate == stacked.front() && (list[*candidate].flags & Flags::Foreground));
  }

  ApplicationsController controller_;
  std::uint64_t catalogRequest_ = 1;
  std::uint64_t windowsRequest_ = 1;
  std::uint64_t sequence_ = 0;
  std::uint64_t version_ = 0;   // the last version sent
  std::uint64_t accepted_ = 0;  // the version of the controller's list
  std::uint64_t moveSerial_ = 0;
  double ratio_ = 1.0;
  zorvanesse::rail::ConfiguredStreams streams_;
  std::array<std::uint8_t, 16> snapshot_{};
  std::map<std::uint64_t, ModelWindow> windows_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorvan::fuzz::QtFuzzApplication application(
      "rail_window_state_fuzz", QStringLiteral("zorvanesse.*=false\ndefault.warning=false"));
  {
    Harness harness;
    harness.Run(data, size);
  }
  QCoreApplication::processEvents();
  return 0;
}
