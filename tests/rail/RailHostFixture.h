#pragma once
// A scripted host for the applications controller: records every control the controller sends
// (decoded), feeds host controls as encoded records, drives the clock by hand and collects the
// controller's signals.
#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/wire/WindowPixelsFixtures.h"
#include "rail/ApplicationsController.h"

namespace zorvanesse::rail::test {

using zorvan::protocol::rail::ControlKind;
using Action = zorvan::protocol::rail::WindowCommandAction;

// The session id on every built control; only Catalog takes a different one when a test passes it.
inline constexpr SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Two snapshot ids that differ from each other, so a test can move the host to a new snapshot by
// passing kOtherSnapshot to Snapshot.
inline constexpr SessionId kSnapshot = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A};
inline constexpr SessionId kOtherSnapshot = {0xB0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5B};

// The title is derived from the id, e.g. Entry("notepad") gets "Title of notepad"; the flag is
// false and the icon empty unless given.
inline CatalogEntry Entry(std::string id, std::vector<std::uint8_t> icon = {}) {
  return CatalogEntry{id, "Title of " + id, false, std::move(icon)};
}

// A window whose client area (100, 50, 640, 480) sits in a frame 8 pixels wide on each side.
inline WindowState Window(std::uint64_t id, std::uint32_t stream, std::uint32_t zOrder = 0) {
  WindowState w;
  w.id = id;
  w.title = "Window " + std::to_string(id);
  w.bounds = {100, 50, 640, 480};
  // The outer rectangle is the client area grown by 8 on each side: 100-8=92, 50-8=42, 640+16=656,
  // 480+16=496.
  w.outer_bounds = {92, 42, 656, 496};
  w.flags = 0x001;
  w.dpi = 96;
  w.z_order = zOrder;
  w.stream_id = stream;
  // A window without a stream (id 0) gets generation 0; a streamed one gets 3, the generation
  // Piece uses by default, so its pieces match.
  w.stream_generation = stream == 0 ? 0 : 3;
  return w;
}

struct Note {
  QString severity;
  QString message;
};

class RailHostFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // Every byte array the controller sends must decode; a failed decode fails the test, but the
    // default Control is still appended. The returned flag lets a test make sends fail.
    controller.SetControlSender([this](const QByteArray& bytes) {
      Control out;
      EXPECT_TRUE(zorvan::protocol::rail::DecodeControl(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                    std::size_t(bytes.size())),
          out));
      sent.push_back(out);
      return sendSucceeds;
    });
    // The controller reads time only from `now`, so its timeouts move only when a test sets it.
    controller.SetClockForTesting([this] { return now; });
    QObject::connect(&controller, &ApplicationsController::notification,
                     [this](QString severity, QString message) {
                       notes.push_back({severity, message});
                     });
    QObject::connect(&controller, &ApplicationsController::changed, [this] { ++changedCount; });
    QObject::connect(&controller, &ApplicationsController::windowsChanged,
                     [this] { ++windowsChangedCount; });
    QObject::connect(&controller, &ApplicationsController::videoModesRejected,
                     [this](uint modes) { rejectedModes.push_back(modes); });
    QObject::connect(&controller, &ApplicationsController::geometryCompleted,
                     [this](qulonglong window, bool ok) { geometry.emplace_back(window, ok); });
    QObject::connect(&controller, &ApplicationsController::activationCompleted,
                     [this](qulonglong request, bool ok) { activations.emplace_back(request, ok); });
    QObject::connect(&controller, &ApplicationsController::pixelFrame,
                     [this](uint stream, uint, qulonglong frame, qulonglong, bool, PixelFrameBytes bytes) {
                       // Records a size of 0 when the signal carries no bytes.
                       frames.push_back({stream, frame, bytes ? bytes->size() : 0});
                     });
  }

  void Feed(const Control& control) {
    std::vector<std::uint8_t> record;
    // Host sequence numbers start at 1 and grow by one per fed control; a failed encode returns
    // from Feed before anything reaches the controller.
    ASSERT_TRUE(zorvan::protocol::rail::EncodeControl(control, ++hostSequence, record));
    controller.HandleControl(
        QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size())));
  }

  // The newest control of `kind` the controller sent.
  std::optional<Control> LastSent(ControlKind kind) const {
    // Scans newest first, so the first match is the latest control of that kind.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->kind == kind) return *it;
    }
    return std::nullopt;
  }
  int CountSent(ControlKind kind) const {
    int count = 0;
    for (const Control& c : sent) count += c.kind == kind;
    return count;
  }

  static Control Catalog(std::uint64_t requestId, std::uint64_t version,
                         std::vector<CatalogEntry> entries, const SessionId& session = kSession) {
    Control c;
    c.kind = ControlKind::Catalog;
    c.request_id = requestId;
    c.session_id = session;
    c.version = version;
    c.entries = std::move(entries);
    return c;
  }
  static Control Result(std::uint64_t requestId, std::uint32_t status, std::string message = {}) {
    Control c;
    c.kind = ControlKind::LaunchResult;
    c.request_id = requestId;
    c.session_id = kSession;
    c.status = status;
    c.message = std::move(message);
    return c;
  }
  Control Snapshot(std::vector<WindowState> windows, std::uint64_t version,
                   const SessionId& snapshot = kSnapshot) const {
    Control c;
    c.kind = ControlKind::WindowsSnapshot;
    // Precondition: a WindowsRequest has been sent, since the optional is dereferenced without a
    // check.
    c.request_id = LastSent(ControlKind::WindowsRequest)->request_id;
    c.session_id = kSession;
    c.snapshot_id = snapshot;
    c.version = version;
    c.windows = std::move(windows);
    return c;
  }
  static Control Piece(std::uint32_t stream, std::uint64_t frame, std::uint32_t total,
                       std::uint32_t offset, std::size_t length, std::uint32_t generation = 3) {
    Control c;
    c.kind = ControlKind::WindowPixels;
    c.request_id = 1;
    c.session_id = kSession;
    c.stream_id = stream;
    c.generation = generation;
    c.frame_number = frame;
    // pts is the frame number times 1000 (frame 2 gives 2000), and every payload byte is the frame
    // number's low byte, so pieces of different frames can be told apart.
    c.pts = frame * 1000;
    c.key_frame = true;
    c.total_size = total;
    c.offset = offset;
    c.data.assign(length, std::uint8_t(frame));
    return c;
  }

  // Start, answer the catalog request, and (with windows) answer the subscription.
  void StartReady(std::vector<CatalogEntry> entries = {Entry("notepad")}) {
    controller.Start();
    ASSERT_TRUE(LastSent(ControlKind::CatalogRequest));
    // Answers the catalog request with version 1 under kSession.
    Feed(Catalog(LastSent(ControlKind::CatalogRequest)->request_id, 1, std::move(entries)));
    ASSERT_TRUE(controller.ready());
  }
  void StartWithWindows(std::vector<WindowState> windows) {
    StartReady();
    Feed(Snapshot(std::move(windows), 1));
    ASSERT_TRUE(controller.WindowsReady());
  }

  // Waits for `count` notifications (the refusal notices come after 200 ms).
  bool WaitForNotes(std::size_t count) {
    // Processes events while waiting, for at most 20000 ms; returns false if too few notes arrive.
    return QTest::qWaitFor([&] { return notes.size() >= count; }, 20000);
  }

  ApplicationsController controller;
  std::vector<Control> sent;
  // Returned by the control sender; a test sets it false to make the controller's sends fail.
  bool sendSucceeds = true;
  qint64 now = 0;
  // Last sequence number used by Feed; Feed increments it before use.
  std::uint64_t hostSequence = 0;
  std::vector<Note> notes;
  int changedCount = 0;
  int windowsChangedCount = 0;
  std::vector<uint> rejectedModes;
  std::vector<std::pair<qulonglong, bool>> geometry;
  std::vector<std::pair<qulonglong, bool>> activations;
  struct Frame {
    uint stream;
    qulonglong frame;
    std::size_t size;  // of the frame's bytes
  };
  std::vector<Frame> frames;
};

}  // namespace zorvanesse::rail::test
