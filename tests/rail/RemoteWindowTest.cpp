// The remote windows' rules without a network: the alpha region and frame insets by
// table, the taskbar identity, the registry's reconciliation, and the pointer hold around an
// activation (merged moves, the 128-event cap, a failed activation, close sends CLOSE) against the
// real controllers with a scripted host on the offscreen platform.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWheelEvent>
#include <optional>
#include <vector>

#include "app/ApplicationController.h"
#include "app/ControllerTestAccess.h"
#include "common/rail/RailControl.h"
#include "common/records/RecordLayouts.h"
#include "common/wire/WindowPixels.h"
#include "media/video/AlphaPlane.h"
#include "media/video/VideoSurface.h"
#include "rail/ApplicationsController.h"
#include "rail/FrameRateLabel.h"
#include "rail/NativeWindows.h"
#include "rail/RemoteWindow.h"
#include "rail/WindowRegistryPass.h"
#include "rail/WindowShape.h"
#include "rail/X11Windows.h"
#include "support/HostileMedia.h"
#include "support/MemorySecretStore.h"

namespace zorvanesse::rail {
namespace {

using zorvan::protocol::rail::ControlKind;
using Action = zorvan::protocol::rail::WindowCommandAction;

// Builds a w by h plane with every byte set to fill; the size is computed in size_t so large
// planes don't overflow 32-bit arithmetic.
media::AlphaPlane Plane(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  media::AlphaPlane p;
  p.width = w;
  p.height = h;
  p.bytes.assign(std::size_t(w) * h, fill);
  return p;
}

// Each case gives a plane, a window size and a ratio and the exact rectangles the region must
// hold. A plane with dimensions but no bytes (opaque, wide) is expected to count as fully opaque,
// while a plane with too few bytes yields nothing.
TEST(RemoteWindowShape, AlphaRegions) {
  media::AlphaPlane opaque;
  opaque.width = opaque.height = 100;
  media::AlphaPlane corners = Plane(100, 100, 255);
  // In a 100 x 100 row-major plane, indices 0, 99, 9900 and 9999 are the four corners.
  for (const std::size_t i :
       {std::size_t(0), std::size_t(99), std::size_t(9900), std::size_t(9999)})
    corners.bytes[i] = 0;
  media::AlphaPlane wide;
  wide.width = 200;
  wide.height = 100;
  media::AlphaPlane shortPlane = Plane(10, 10, 255);
  shortPlane.bytes.pop_back();
  // Rows that differ only past the window's right edge are one band inside it.
  media::AlphaPlane wider = Plane(4, 2, 255);
  // Row 0 is opaque, clear, opaque, clear; row 1 is opaque, clear, opaque, opaque. Cut to 3
  // columns both rows read opaque, clear, opaque, so they merge into two 1 x 2 rectangles.
  wider.bytes[1] = wider.bytes[3] = wider.bytes[5] = 0;
  struct Case {
    const char* name;
    const media::AlphaPlane* plane;
    QSize size;
    qreal ratio;
    std::vector<QRect> rects;
  };
  const media::AlphaPlane zero = Plane(100, 100, 0);
  // Worked ratios: at 2, the 200 x 100 plane covers 100 x 50 window pixels; at 0 it is fitted into
  // 300 x 300 at scale 1.5, giving 300 x 150 centred at y = (300 - 150) / 2 = 75.
  const std::vector<Case> cases = {
      {"opaque plane: the whole window", &opaque, {100, 100}, 1, {{0, 0, 100, 100}}},
      {"four transparent corners: three rectangles",
       &corners,
       {100, 100},
       1,
       {{1, 0, 98, 1}, {0, 1, 100, 98}, {1, 99, 98, 1}}},
      {"all transparent: nothing", &zero, {100, 100}, 1, {}},
      {"ratio 2: sampled onto 100 x 50 at the top-left", &wide, {300, 300}, 2, {{0, 0, 100, 50}}},
      {"ratio 0: fitted and centred", &wide, {300, 300}, 0, {{0, 75, 300, 150}}},
      {"99 bytes for 10 x 10: nothing", &shortPlane, {10, 10}, 1, {}},
      {"empty window: nothing", &opaque, {0, 0}, 1, {}},
      {"rows alike inside the window: merged", &wider, {3, 2}, 1, {{0, 0, 1, 2}, {2, 0, 1, 2}}},
      {"cut at the window's bottom", &corners, {100, 50}, 1, {{1, 0, 98, 1}, {0, 1, 100, 49}}},
  };
  for (const Case& c : cases) {
    const QRegion region = AlphaRegion(*c.plane, c.size, c.ratio);
    std::vector<QRect> rects(region.begin(), region.end());
    EXPECT_EQ(rects, c.rects) << c.name;
  }
}

// A one-pixel checkerboard needs a rectangle per opaque pixel (2,097,152 at 2048 x 2048, more
// than one X request can carry; the host sends it in a few kilobytes): the shape is coarsened
// to fit, and covers every opaque pixel. Beside a checkerboard, a plain opaque half stays
// exact and transparent parts stay out.
TEST(RemoteWindowShape, AShapeOfTooManyRectanglesIsCoarsenedNeverSmaller) {
  std::vector<zorvan::protocol::rail::PixelTile> tiles;
  // A one-pixel checkerboard 2048 pixels wide in a single frame, which must encode in under 64 KiB
  // and decode to tiles.
  const auto frame = zorvan::testing::hostile::CheckerboardWindowPixels(2048, 1);
  ASSERT_LT(frame.size(), 64u * 1024);
  ASSERT_TRUE(zorvan::protocol::rail::DecodeWindowPixels(frame, tiles));
  media::AlphaMergeState merge;
  const auto checkerboard = media::MergeAlphaTiles(merge, tiles);
  ASSERT_TRUE(checkerboard);
  ASSERT_EQ(checkerboard->width, 2048u);

  // Transparent except a checkerboard in the top-left 320 x 320 square and a fully opaque right
  // half from x = 512.
  media::AlphaPlane corner = Plane(1024, 1024, 0);
  for (std::uint32_t y = 0; y < 1024; ++y)
    for (std::uint32_t x = 0; x < 1024; ++x)
      if ((x < 320 && y < 320 && (x + y) % 2 == 0) || x >= 512) corner.bytes[y * 1024 + x] = 255;

  // Both planes must fit within kMaxShapeRectangles yet leave no opaque pixel outside the shape,
  // checked pixel by pixel.
  for (const media::AlphaPlane* plane : {checkerboard.get(), static_cast<const media::AlphaPlane*>(&corner)}) {
    const QSize size(int(plane->width), int(plane->height));
    SCOPED_TRACE(size.width());
    const QRegion region = AlphaRegion(*plane, size, 1);
    ASSERT_LE(region.rectCount(), kMaxShapeRectangles);
    std::size_t uncovered = 0;
    for (std::uint32_t y = 0; y < plane->height; ++y)
      for (std::uint32_t x = 0; x < plane->width; ++x)
        if (plane->bytes[std::size_t(y) * plane->width + x] != 0 &&
            !region.contains(QPoint(int(x), int(y))))
          ++uncovered;
    EXPECT_EQ(uncovered, 0u) << "opaque pixels outside the shape";
  }
  const QRegion cornerRegion = AlphaRegion(corner, QSize(1024, 1024), 1);
  // Coarsening must not spread to the plain parts: the opaque half is wholly inside, while (511,
  // 1023) and (330, 330), transparent and outside the checkerboard square, stay out.
  EXPECT_TRUE(cornerRegion.contains(QRect(512, 0, 512, 1024)));
  EXPECT_FALSE(cornerRegion.contains(QPoint(511, 1023)));
  EXPECT_FALSE(cornerRegion.contains(QPoint(330, 330)));
}

TEST(RemoteWindowShape, RegionsAreTheSameWhenTheyCoverTheSamePixels) {
  // Qt's == compares the stored rectangles, so this square and QRegion(0, 0, 2, 2) compare unequal
  // though they cover the same pixels; SameArea must call them the same.
  QRegion rowsApart;  // one 2 x 2 square kept as two rows, as a clip leaves it
  const std::vector<QRect> rows = {{0, 0, 2, 1}, {0, 1, 2, 1}};
  rowsApart.setRects(rows.data(), int(rows.size()));
  const QRegion square(0, 0, 2, 2);
  ASSERT_NE(rowsApart, square);  // what == says
  struct Case {
    const char* name;
    QRegion a, b;
    bool same;
  };
  const Case cases[] = {
      {"stored alike", square, QRegion(0, 0, 2, 2), true},
      {"stored apart", rowsApart, square, true},
      {"one pixel more", rowsApart, QRegion(0, 0, 2, 2) + QRegion(2, 0, 1, 1), false},
      {"both empty", QRegion(), QRegion(), true},
      {"one empty", QRegion(), square, false},
  };
  for (const Case& c : cases) {
    // Each pair is checked both ways to show SameArea is symmetric.
    EXPECT_EQ(SameArea(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(SameArea(c.b, c.a), c.same) << c.name;
  }
}

TEST(RemoteWindowShape, ScalingMovesEveryEdgeAndKeepsTheRectanglesApart) {
  QRegion region;
  const std::vector<QRect> source = {{0, 0, 1, 1}, {2, 0, 1, 1}, {0, 1, 3, 1}, {1, 3, 1, 2}};
  region.setRects(source.data(), int(source.size()));
  struct Case {
    qreal ratio;
    std::vector<QRect> rects;
  };
  // At ratio 1.5 each edge is scaled and rounded half up, e.g. the rectangle at y 3..5 becomes
  // 4.5..7.5, stored as 5..8, height 3.
  for (const Case& c : {Case{1, source},
                        Case{2, {{0, 0, 2, 2}, {4, 0, 2, 2}, {0, 2, 6, 2}, {2, 6, 2, 4}}},
                        // 1.5: edges 0, 2 (1.5), 3, 5 (4.5), 6 (no gaps, no overlaps).
                        Case{1.5, {{0, 0, 2, 2}, {3, 0, 2, 2}, {0, 2, 5, 1}, {2, 5, 1, 3}}}}) {
    const QRegion scaled = ScaledRegion(region, c.ratio);
    EXPECT_EQ(std::vector<QRect>(scaled.begin(), scaled.end()), c.rects) << c.ratio;
    // Uniting the expected rectangles gives a region equal to the scaled one, so they neither
    // overlap nor leave gaps.
    QRegion slow;  // the same rectangles united one by one
    for (const QRect& r : c.rects) slow += r;
    EXPECT_EQ(scaled, slow) << c.ratio;
  }
}

TEST(RemoteWindowShape, ShapeRequestsClampCoordinatesAndFitTheServersLength) {
  QRegion region;
  const std::vector<QRect> rects = {
      {-40000, -5, 40010, 10}, {10, 0, 5, 5}, {40000, 0, 10, 10}, {32000, 20, 2000, 3}};
  for (const QRect& r : rects) region += r;
  // Qt's bands: y -5..0 x -40000..10; y 0..5 x -40000..15 and 40000..40010; y 5..10
  // x 40000..40010; y 20..23 x 32000..34000. What lies wholly past the largest coordinate is
  // dropped (it would wrap around to the window's left), the rest is cut at it.
  const std::vector<x11::ShapeRect> expected = {
      {-32768, -5, 32778, 5}, {-32768, 0, 32783, 5}, {32000, 20, 767, 3}};
  EXPECT_EQ(x11::ShapeRects(region), expected);
  // 16 bytes of header and 8 per rectangle, within the 16-bit request length.
  EXPECT_EQ(x11::ShapeRectsPerRequest(65535), 32765u);
  EXPECT_EQ(x11::ShapeRectsPerRequest(4194303), 32765u);
  EXPECT_EQ(x11::ShapeRectsPerRequest(1004), 500u);
  EXPECT_EQ(x11::ShapeRectsPerRequest(0), 1u);
}

TEST(RemoteWindowFrame, InsetsFromTheOuterRectangle) {
  using Flags = zorvan::protocol::rail::WindowStateFlags;
  struct Case {
    const char* name;
    WindowRect outer;
    std::uint32_t flags;
    FrameInsets insets;
  };
  // With client area {100, 50, 640, 480}, the caption case gives top 50 - 12 = 38 and bottom (12 +
  // 526) - (50 + 480) = 8. A side of 200 or a negative side yields no insets at all, as do the
  // maximized and minimized flags.
  const std::vector<Case> cases = {
      {"8 pixels each side", {92, 42, 656, 496}, Flags::Visible, {8, 8, 8, 8}},
      {"a caption", {92, 12, 656, 526}, Flags::Visible, {8, 38, 8, 8}},
      {"200 pixels on one side: no frame", {100, 50, 840, 480}, Flags::Visible, {}},
      {"negative side: no frame", {110, 50, 620, 480}, Flags::Visible, {}},
      {"absent outer rectangle", {0, 0, 0, 0}, Flags::Visible, {}},
      {"maximized: no frame", {92, 42, 656, 496}, Flags::Visible | Flags::Maximized, {}},
      {"minimized: no frame", {92, 42, 656, 496}, Flags::Visible | Flags::Minimized, {}},
  };
  for (const Case& c : cases) {
    WindowState s;
    s.bounds = {100, 50, 640, 480};
    s.outer_bounds = c.outer;
    s.flags = c.flags;
    EXPECT_EQ(InsetsOf(s), c.insets) << c.name;
  }
}

TEST(FrameRateLabel, RateAndBadge) {
  // The rate is frames per second over the given milliseconds: 15 * 1000 / 500 = 30, and 16000 /
  // 501 = 31.9 rounds to 32. Zero frames or zero milliseconds give 0.
  EXPECT_EQ(FrameRate(15, 500), 30);
  EXPECT_EQ(FrameRate(16, 501), 32);
  EXPECT_EQ(FrameRate(0, 500), 0);
  EXPECT_EQ(FrameRate(10, 0), 0);
  // A fresh surface presents nothing and stays in pixel mode: rate 0, no badge.
  media::VideoSurface surface;
  FrameRateLabel label(&surface, &surface);
  EXPECT_FALSE(label.isVisible());
  // Even after an update the label shows "0 fps" and stays hidden, since the surface has presented
  // no frame.
  label.Update(500);
  EXPECT_EQ(label.Text(), "0 fps");
  EXPECT_FALSE(label.isVisible());
  const qreal narrow = label.width();
  EXPECT_GT(narrow, 8);
  EXPECT_EQ(label.objectName(), "railVideoFps");
  EXPECT_EQ(label.position(), QPointF(4, 4));
}

TEST(RemoteWindowIdentity, SnapshotAndApplication) {
  std::array<std::uint8_t, 16> snapshot{};
  // Byte i is i * 17, so the identity's middle part is the sixteen bytes in lowercase hex, 00
  // through ff.
  for (std::size_t i = 0; i < snapshot.size(); ++i) snapshot[i] = std::uint8_t(i * 17);
  EXPECT_EQ(TaskbarIdentity(snapshot, "notepad"),
            "Zorvanesse.Remote.00112233445566778899aabbccddeeff.notepad");
  // With no application id there is no identity.
  EXPECT_TRUE(TaskbarIdentity(snapshot, "").isEmpty());
}

// Session and snapshot ids used by RailSession's controls, separate from the fixture header's.
constexpr std::array<std::uint8_t, 16> kSession = {9, 8, 7, 6, 5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint8_t, 16> kSnapshot = {0xa1, 2,  3,  4,  5,  6,  7,  8,
                                                    9,    10, 11, 12, 13, 14, 15, 16};

// The controllers with a scripted host: every control the client sends is decoded and kept.
class RailSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller gets an in-memory secret store and no parent.
    app::ApplicationController::TestOptions options;
    options.secretStore = std::make_unique<testing::MemorySecretStore>();
    controller.emplace(std::move(options), nullptr);
    access.emplace(*controller);
    // Marks the applications channel as connected so Start can send without a network.
    access->ForceConnected(QStringLiteral("applications"));
    Apps().SetControlSender([this](const QByteArray& bytes) {
      Control out;
      EXPECT_TRUE(zorvan::protocol::rail::DecodeControl(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                    std::size_t(bytes.size())),
          out));
      sent.push_back(out);
      return true;
    });
    // The host's desktop: one monitor at the origin, for the pointer's host coordinates.
    zorvan::protocol::StreamConfigurationEvent monitor{};
    monitor.header =
        zorvan::protocol::MakeRecordHeader(zorvan::protocol::MESSAGE_TYPE_STREAM_CONFIGURATION, 1);
    monitor.generation = 1;
    monitor.configuration.width = 1920;
    monitor.configuration.height = 1080;
    monitor.configuration.codec = 1;
    QByteArray record(int(sizeof(monitor)), '\0');
    zorvan::protocol::StoreRecord(monitor, reinterpret_cast<std::uint8_t*>(record.data()));
    controller->HandleControlRecord(record);

    // Start sends the catalog request that the catalog below answers; FeedSnapshot later reads the
    // newest WindowsRequest, so one must have been sent by then.
    Apps().Start();
    Control catalog;
    catalog.kind = ControlKind::Catalog;
    catalog.request_id = Last(ControlKind::CatalogRequest)->request_id;
    catalog.session_id = kSession;
    catalog.version = 1;
    catalog.entries.push_back({"notepad", "Notepad", false, {}});
    Feed(catalog);
  }
  void TearDown() override {
    // The access object is built over the controller, so it is destroyed first.
    access.reset();
    controller.reset();
  }

  ApplicationsController& Apps() { return controller->Applications(); }
  void Feed(const Control& control) {
    std::vector<std::uint8_t> record;
    ASSERT_TRUE(zorvan::protocol::rail::EncodeControl(control, ++sequence, record));
    Apps().HandleControl(
        QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size())));
  }
  void FeedSnapshot(std::vector<WindowState> windows,
                    const std::array<std::uint8_t, 16>& id = kSnapshot) {
    Control snapshot;
    snapshot.kind = ControlKind::WindowsSnapshot;
    snapshot.request_id = Last(ControlKind::WindowsRequest)->request_id;
    snapshot.session_id = kSession;
    snapshot.snapshot_id = id;
    // Each snapshot carries a version one higher than the previous one.
    snapshot.version = ++snapshotVersion;
    snapshot.windows = std::move(windows);
    Feed(snapshot);
  }
  std::optional<Control> Last(ControlKind kind) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->kind == kind) return *it;
    return std::nullopt;
  }

  std::optional<app::ApplicationController> controller;
  std::optional<app::ApplicationControllerTestAccess> access;
  std::vector<Control> sent;
  std::uint64_t sequence = 0;
  std::uint64_t snapshotVersion = 0;
};

WindowState Remote(std::uint64_t id, std::uint32_t stream, std::uint32_t generation,
                   std::uint32_t z = 0) {
  WindowState s;
  s.id = id;
  s.title = "Window " + std::to_string(id);
  // Each window's x is 100 + 10 * id, so windows with different ids get different positions.
  s.bounds = {100 + int(id) * 10, 50, 320, 240};
  s.flags = 0x0E1;
  s.dpi = 96;
  s.z_order = z;
  s.stream_id = stream;
  s.stream_generation = generation;
  return s;
}

using NativeWindowsSync = RailSession;

TEST_F(NativeWindowsSync, WindowsFollowConfiguredStreamsAndSnapshots) {
  NativeWindows& registry = controller->RemoteWindows();
  // Window 1 is on stream 4, generation 4; window 2 has no stream.
  FeedSnapshot({Remote(1, 4, 4, 0), Remote(2, 0, 0, 1)});
  ASSERT_TRUE(Apps().WindowsReady());
  EXPECT_EQ(registry.Count(), 0u) << "no stream configured yet";
  // Stream 4 configured at generation 3 does not match the window's generation 4, so no local
  // window yet.
  Q_EMIT controller->applicationStreamConfigured(4, 3);
  EXPECT_EQ(registry.Count(), 0u) << "another generation";
  Q_EMIT controller->applicationStreamConfigured(4, 4);
  ASSERT_EQ(registry.Count(), 1u);
  QPointer<RemoteWindow> first = registry.Window(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(registry.Window(2), nullptr) << "a window without a stream has no local window";

  // The stream id changes: the window is replaced in the same pass.
  Q_EMIT controller->applicationStreamConfigured(5, 1);
  FeedSnapshot({Remote(1, 5, 1, 0), Remote(2, 0, 0, 1)});
  EXPECT_TRUE(first.isNull());
  QPointer<RemoteWindow> second = registry.Window(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State().stream_id, 5u);

  // A new snapshot id replaces every window, even with the same ids.
  std::array<std::uint8_t, 16> other = kSnapshot;
  // Flipping the first byte gives a different snapshot id.
  other[0] ^= 0xFF;
  FeedSnapshot({Remote(1, 5, 1, 0)}, other);
  EXPECT_TRUE(second.isNull());
  ASSERT_NE(registry.Window(1), nullptr);

  // An owned dialog gets its owner's window as transient parent once both are shown.
  Q_EMIT controller->applicationStreamConfigured(6, 1);
  WindowState dialog = Remote(3, 6, 1, 0);
  dialog.owner_id = 1;
  WindowState owner = Remote(1, 5, 1, 1);
  FeedSnapshot({dialog, owner}, other);
  RemoteWindow* ownerWindow = registry.Window(1);
  RemoteWindow* dialogWindow = registry.Window(3);
  ASSERT_TRUE(ownerWindow && dialogWindow);
  for (RemoteWindow* w : {ownerWindow, dialogWindow}) {
    // A window counts as shown only after its monitor is ready and a frame is presented; the
    // transient parent is set on the next SyncWindows.
    Q_EMIT controller->monitorWindowReady(w, true);
    Q_EMIT w->Surface()->FramePresented(1, QSize(320, 240));
  }
  registry.SyncWindows();
  EXPECT_EQ(dialogWindow->transientParent(), ownerWindow);
  // The owner's local window gone (its remote window no longer streamed): no transient parent.
  FeedSnapshot({dialog, Remote(1, 0, 0, 1)}, other);
  EXPECT_EQ(registry.Window(1), nullptr);
  EXPECT_EQ(dialogWindow->transientParent(), nullptr);

  // The list no longer ready (the session reset): no windows.
  Apps().Reset();
  registry.SyncWindows();
  EXPECT_EQ(registry.Count(), 0u);
}

// The host swaps a dialog and its owner (each list on its own is valid). Qt follows transient
// parents without a bound (QWindow::isActive, modal blocking), so no step of the pass may
// hang a window below one that still hangs below it.
TEST_F(NativeWindowsSync, SwappedOwnersNeverHangAWindowBelowItself) {
  NativeWindows& registry = controller->RemoteWindows();
  Q_EMIT controller->applicationStreamConfigured(4, 1);
  Q_EMIT controller->applicationStreamConfigured(5, 1);
  WindowState first = Remote(1, 4, 1, 1);
  WindowState second = Remote(2, 5, 1, 0);
  second.owner_id = 1;
  FeedSnapshot({second, first});
  RemoteWindow* one = registry.Window(1);
  RemoteWindow* two = registry.Window(2);
  ASSERT_TRUE(one && two);
  int cycles = 0;
  for (RemoteWindow* w : {one, two}) {
    // After every change of a window's transient parent, walks up to 8 parents and counts a cycle
    // if the window reaches itself.
    QObject::connect(w, &QWindow::transientParentChanged, w, [w, &cycles] {
      const QWindow* parent = w->transientParent();
      for (int steps = 0; parent && steps < 8; ++steps, parent = parent->transientParent())
        if (parent == w) ++cycles;
    });
    Q_EMIT controller->monitorWindowReady(w, true);
    Q_EMIT w->Surface()->FramePresented(1, QSize(320, 240));
  }
  registry.SyncWindows();
  ASSERT_EQ(two->transientParent(), one);

  // The swap: window 1 now hangs below window 2 and window 2 has no owner.
  first.owner_id = 2;
  first.z_order = 0;
  second.owner_id = 0;
  second.z_order = 1;
  FeedSnapshot({first, second});
  EXPECT_EQ(cycles, 0) << "a window hung below itself during the pass";
  EXPECT_EQ(one->transientParent(), two);
  EXPECT_EQ(two->transientParent(), nullptr);
}

// The configured-stream table is keyed by the host's stream ids: only window streams take
// an entry.
TEST(NativeWindowsStreams, OnlyWindowStreamIdsAreRecorded) {
  ConfiguredStreams streams;
  // Of these ids only 4 and 31 are expected in the table; 0, 3, 32 and the ids beyond 32 bits are
  // ignored.
  for (const quint64 id : {quint64(0), quint64(3), quint64(4), quint64(31), quint64(32),
                           quint64(1) << 40, ~quint64(0)})
    RecordConfiguredStream(streams, id, 1);
  EXPECT_EQ(streams.size(), 2);
  EXPECT_TRUE(streams.contains(4) && streams.contains(31));
}

class RemoteWindowInput : public RailSession {
 protected:
  void SetUp() override {
    RailSession::SetUp();
    state.id = 7;
    state.title = "Notes";
    state.bounds = {100, 50, 640, 480};
    state.flags = 0x0E1;
    state.dpi = 96;
    state.stream_id = 4;
    state.stream_generation = 3;
    FeedSnapshot({state});
    ASSERT_TRUE(Apps().WindowsReady());
    // The window is built directly with no input controller, then made shown the same way as in
    // the registry test.
    window = std::make_unique<RemoteWindow>(&controller->WindowHost(), &Apps(), nullptr, state);
    Q_EMIT controller->monitorWindowReady(window.get(), true);
    Q_EMIT window->Surface()->FramePresented(3, QSize(640, 480));
    ASSERT_TRUE(window->Shown());
    // Setup's own controls are cleared so each test counts only what its events send.
    sent.clear();
  }
  void TearDown() override {
    window.reset();
    RailSession::TearDown();
  }

  int Commands(std::uint32_t action) const {
    int n = 0;
    for (const Control& c : sent) n += c.kind == ControlKind::WindowCommand && c.action == action;
    return n;
  }
  void Answer(std::uint64_t requestId, std::uint32_t status) {
    Control result;
    result.kind = ControlKind::LaunchResult;
    result.request_id = requestId;
    result.session_id = kSession;
    result.status = status;
    Feed(result);
  }
  void Mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, window->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &event);
  }
  void Wheel(QPointF at, int delta, Qt::MouseButtons buttons) {
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, delta), buttons,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window.get(), &event);
  }
  std::optional<QPointF> HostPointer() const {
    // The last pointer position sent to the host, or nothing if none was sent.
    const auto p = access->LastApplicationPointer();
    if (!p) return std::nullopt;
    return QPointF(p->x, p->y);
  }

  std::unique_ptr<RemoteWindow> window;
  WindowState state;
};

TEST_F(RemoteWindowInput, AClickActivatesFirstAndHeldMovesMerge) {
  // A press on a window sends Activate first and holds the press until the host answers.
  Mouse(QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
  ASSERT_EQ(Commands(Action::Activate), 1);
  EXPECT_FALSE(HostPointer().has_value()) << "the press waits for the activation";
  for (int i = 1; i <= 200; ++i)
    Mouse(QEvent::MouseMove, {10.0 + i, 20}, Qt::NoButton, Qt::LeftButton);
  // The 200 moves are merged into one held event, so two are held: the press and the last move.
  EXPECT_EQ(window->HeldEvents(), 2u) << "the press and one merged move";
  Answer(Last(ControlKind::WindowCommand)->request_id, 0);
  EXPECT_EQ(window->HeldEvents(), 0u);
  ASSERT_TRUE(HostPointer().has_value());
  // Host coordinates add the window's origin (100, 50): the last move at local (210, 20) becomes
  // (310, 70).
  EXPECT_EQ(*HostPointer(), QPointF(100 + 210, 50 + 20)) << "the last move, at host coordinates";
  // No activation pending: events go at once; a second click activates again.
  Mouse(QEvent::MouseButtonRelease, {30, 20}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(*HostPointer(), QPointF(100 + 30, 50 + 20))
      << "the release, relative to the press point";
  Mouse(QEvent::MouseButtonPress, {40, 40}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(Commands(Action::Activate), 2);
}

TEST_F(RemoteWindowInput, TooManyHeldEventsEndTheHoldUntilTheButtonIsUp) {
  Mouse(QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
  const std::uint64_t activation = Last(ControlKind::WindowCommand)->request_id;
  // The press plus 127 wheel events fill the hold to kMaxHeldPointerEvents; wheels with
  // alternating deltas are not merged.
  for (int i = 0; i < int(kMaxHeldPointerEvents) - 1; ++i)
    Wheel({10, 20}, i % 2 ? 120 : -120, Qt::LeftButton);
  EXPECT_EQ(window->HeldEvents(), kMaxHeldPointerEvents);
  // One event past the cap clears the whole hold.
  Wheel({10, 20}, 120, Qt::LeftButton);
  EXPECT_EQ(window->HeldEvents(), 0u);
  Answer(activation, 0);
  // After the cap the activation's answer replays nothing, and events stay dropped while the
  // button is held.
  EXPECT_FALSE(HostPointer().has_value()) << "nothing is replayed";
  Mouse(QEvent::MouseMove, {12, 20}, Qt::NoButton, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, {12, 20}, Qt::LeftButton, Qt::NoButton);
  EXPECT_FALSE(HostPointer().has_value()) << "dropped until the button is up";
  Mouse(QEvent::MouseMove, {14, 22}, Qt::NoButton, Qt::NoButton);
  ASSERT_TRUE(HostPointer().has_value());
  // Once no button is down, events go again: local (14, 22) becomes host (114, 72).
  EXPECT_EQ(*HostPointer(), QPointF(114, 72));
}

TEST_F(RemoteWindowInput, AFailedActivationDropsTheClick) {
  Mouse(QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
  // A nonzero status fails the activation, which drops the held press.
  Answer(Last(ControlKind::WindowCommand)->request_id, 5);
  EXPECT_EQ(window->HeldEvents(), 0u);
  Mouse(QEvent::MouseButtonRelease, {10, 20}, Qt::LeftButton, Qt::NoButton);
  // The release of the dropped press is dropped too, so the host never sees half a click.
  EXPECT_FALSE(HostPointer().has_value()) << "neither the press nor its release reach the host";
}

TEST_F(RemoteWindowInput, ClosingSendsCloseAndKeepsTheWindow) {
  // close() returns false, keeping the window, and sends a Close command for the host to act on.
  EXPECT_FALSE(window->close());
  EXPECT_EQ(Commands(Action::Close), 1);
  EXPECT_TRUE(window->isVisible());
}

// Local focus asks the host to activate the window unless the host already calls it
// active; in relative mode it always asks (no click reaches the host to do it).
TEST_F(RemoteWindowInput, FocusActivatesTheWindowAsItsStateAndThePointerModeSay) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    bool relative;
    int activations;
  } const cases[] = {
      {"inactive", 0x0E1, false, 1},
      {"active", 0x0E1 | 0x800, false, 0},
      {"active, relative mode", 0x0E1 | 0x800, true, 1},
      {"never activated, relative mode", 0x0E1 | 0x400, true, 0},
  };
  input::InputController& input = controller->Input();
  for (const Case& c : cases) {
    WindowState s = state;
    s.flags = c.flags;
    RemoteWindow focused(&controller->WindowHost(), &Apps(), &input, s);
    Q_EMIT controller->monitorWindowReady(&focused, true);
    Q_EMIT focused.Surface()->FramePresented(3, QSize(640, 480));
    ASSERT_TRUE(focused.Shown()) << c.name;
    // Relative mode is reset after each case, so the next case and later tests start in absolute
    // mode.
    input.setRelativeMode(c.relative);
    // Only controls sent by the focus event are counted.
    sent.clear();
    QFocusEvent focusIn(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(&focused, &focusIn);
    EXPECT_EQ(Commands(Action::Activate), c.activations) << c.name;
    input.setRelativeMode(false);
  }
}

}  // namespace
}  // namespace zorvanesse::rail
