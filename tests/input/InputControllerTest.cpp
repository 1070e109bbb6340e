// InputController without a window system: key routing and the hotkey latch, KEYBOARD
// records and the keys the host holds, absolute and relative pointer records, pacing at
// 500 Hz on an injected clock, and paste-as-keystrokes with a fake clipboard side.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <cstdlib>
#include <set>

#include "input/FakeInputSink.h"
#include "input/InputController.h"
#include "support/PrivateSettings.h"
#include "support/QtWait.h"

namespace zorvanesse::input {
namespace {

using test::FakeInputSink;
using zorvan::protocol::AbsolutePointerInput;
using zorvan::protocol::KeyboardInput;
using zorvan::protocol::RelativePointerSync;

using zorvan::test::ProcessEventsUntil;

// The clipboard side of a paste: SynchronizeForPaste answers at once when sharing is off
// and otherwise waits for the host's acknowledgement, which a test gives or withholds.
class FakeClipboard {
 public:
  // Installs the paste trigger, so every paste shortcut the controller recognises calls
  // SynchronizeForPaste. It also records the pasteCanceled signal in `canceled`, which lets a test
  // check that the clipboard side heard of a cancel.
  explicit FakeClipboard(InputController& input) : input_(input) {
    input.SetPasteTrigger([this] { SynchronizeForPaste(); });
    QObject::connect(&input, &InputController::pasteCanceled, [this] { canceled = true; });
  }
  // Counts each trigger. With sharing off it finishes the paste at once as applied, so the held
  // shortcut goes straight through. With sharing on the paste stays pending until a test calls
  // Acknowledge or lets it time out.
  void SynchronizeForPaste() {
    ++synchronizations;
    if (!sharing) input_.FinishPaste(true);
  }
  // Stands for the host's acknowledgement; passing false is how a test reaches the "revision was
  // not applied remotely" cancel.
  void Acknowledge(bool applied) { input_.FinishPaste(applied); }
  // Defaults to true, so a paste waits for Acknowledge unless the test turns sharing off.
  bool sharing = true;
  int synchronizations = 0;
  bool canceled = false;

 private:
  InputController& input_;
};

class InputControllerTest : public ::testing::Test {
 protected:
  // Rate 0 sends every event at once; pacing tests raise it themselves. The injected clock returns
  // nowUs, so pacing is driven only by what a test adds to it. Batches are cleared last, so
  // nothing sent during setup counts.
  void SetUp() override {
    input = std::make_unique<InputController>(&sink);
    input->setSendRateHz(0);
    input->setRemoteSystemShortcuts(true);
    input->SetClockForTesting([this] { return nowUs; });
    sink.batches.clear();
  }
  // The third argument is always 0 here; only scan code, virtual key, press state and the extended
  // flag vary.
  void Key(int scan, int vk, bool pressed, bool extended = false) {
    input->keyboard(scan, vk, 0, pressed, extended);
  }
  // Decodes every KEYBOARD record sent so far, across all batches, in send order.
  std::vector<KeyboardInput> Keys() const { return sink.RecordsOf<KeyboardInput>(); }

  FakeInputSink sink;
  // Starts at one second; tests advance it by hand in microseconds, e.g. 99 per event in the
  // pacing test.
  std::int64_t nowUs = 1000000;
  // Declared after sink, so the controller is destroyed before the sink it was given.
  std::unique_ptr<InputController> input;
};

// ---- routing -------------------------------------------------------------------------

struct RouteCase {
  const char* name;
  // Pressed on the same controller, with the same shortcut mode and rail flag, before the key
  // under test.
  std::vector<std::uint32_t> held;  // keys pressed before, in order
  std::uint32_t vk;
  bool railWindow;
  // Expected route bits for the key-down, e.g. left Windows gives Remote with shortcuts on but
  // Local|Release with them off.
  int withShortcuts;     // first key-down with remote system shortcuts on
  int withoutShortcuts;  // and off
};

// Runs every case in both shortcut modes, each on a fresh controller so routes stored by earlier
// cases cannot leak into later ones.
TEST_F(InputControllerTest, RouteKeyTableInBothShortcutModes) {
  const RouteCase cases[] = {
      {"ordinary key", {}, 'A', false, KeyRouteRemote, KeyRouteRemote},
      {"left Shift", {}, 0xA0, false, KeyRouteRemote, KeyRouteBoth},
      {"right Ctrl", {}, 0xA3, false, KeyRouteRemote, KeyRouteBoth},
      {"generic Alt", {}, 0x12, false, KeyRouteRemote, KeyRouteBoth},
      {"left Windows", {}, 0x5B, false, KeyRouteRemote, KeyRouteLocal | KeyRouteRelease},
      {"R while Windows held", {0x5C}, 'R', false, KeyRouteRemote, KeyRouteLocal | KeyRouteRelease},
      {"Tab while Alt held", {0xA4}, 0x09, false, KeyRouteRemote, KeyRouteLocal | KeyRouteRelease},
      {"Tab alone", {}, 0x09, false, KeyRouteRemote, KeyRouteRemote},
      {"Alt in a rail window", {}, 0xA4, true, KeyRouteBoth, KeyRouteBoth},
      {"Alt+Tab in a rail window", {0xA4}, 0x09, true, KeyRouteLocal | KeyRouteRelease,
       KeyRouteLocal | KeyRouteRelease},
      {"beyond the table", {}, 0x1FF, false, KeyRouteRemote, KeyRouteRemote},
  };
  for (const bool shortcuts : {true, false}) {
    for (const RouteCase& c : cases) {
      InputController fresh(&sink);
      // Pressing the held keys first leaves their routes stored, which is what makes R after right
      // Windows or Tab after left Alt route locally.
      for (std::uint32_t vk : c.held) fresh.RouteKey(vk, true, shortcuts, false, false, c.railWindow);
      const int expected = shortcuts ? c.withShortcuts : c.withoutShortcuts;
      // The expected value is picked by mode, e.g. "left Shift" expects Remote with shortcuts on
      // and Both with them off.
      EXPECT_EQ(fresh.RouteKey(c.vk, true, shortcuts, false, false, c.railWindow), expected)
          << c.name << " shortcuts=" << shortcuts;
      // Repeats keep the route (a stored Local repeats as plain Local, released once).
      if (c.vk < 256) {
        // A repeat reuses the stored route without the Release bit: Local|Release repeats as
        // Local. Keys of 256 and above, like 0x1FF, keep no stored route and skip these checks.
        EXPECT_EQ(fresh.RouteKey(c.vk, true, shortcuts, false, false, c.railWindow), expected & ~KeyRouteRelease)
            << c.name << " repeat";
        // The key-up takes the same stored route, so the release goes where the press went.
        EXPECT_EQ(fresh.RouteKey(c.vk, false, shortcuts, false, false, c.railWindow), expected & ~KeyRouteRelease)
            << c.name << " key-up";
      }
    }
  }
}

// A key-up with no stored press falls back to a rule by key alone: 'A' goes Remote, left Windows
// Local, right Shift Both, and left Windows goes Remote once shortcuts are on.
TEST_F(InputControllerTest, KeyUpWithoutStoredRouteFollowsTheKeyUpRule) {
  EXPECT_EQ(input->RouteKey('A', false, false, false, false, false), KeyRouteRemote);
  EXPECT_EQ(input->RouteKey(0x5B, false, false, false, false, false), KeyRouteLocal);
  EXPECT_EQ(input->RouteKey(0xA1, false, false, false, false, false), KeyRouteBoth);
  EXPECT_EQ(input->RouteKey(0x5B, false, true, false, false, false), KeyRouteRemote);
  // The Alt flag of the event counts as Alt held.
  EXPECT_EQ(input->RouteKey(0x09, true, false, true, false, false), KeyRouteLocal | KeyRouteRelease);
}

// The overlay hotkey is Ctrl+Shift+Q. Q is swallowed for its press, repeat and release, but the
// overlay opens only once per press.
TEST_F(InputControllerTest, HotkeyOpensTheOverlayOncePerPressAndSwallowsOnlyQ) {
  QSignalSpy overlay(input.get(), &InputController::overlayRequested);
  EXPECT_FALSE(input->HandleOverlayHotkey(0xA2, true, false, false));  // left Ctrl
  EXPECT_FALSE(input->HandleOverlayHotkey(0xA1, true, false, false));  // right Shift
  EXPECT_TRUE(input->HandleOverlayHotkey('Q', true, false, false));
  EXPECT_TRUE(input->HandleOverlayHotkey('Q', true, false, false));  // auto-repeat
  EXPECT_TRUE(input->HandleOverlayHotkey('Q', false, false, false));  // key-up ends the latch
  // The signal is queued, so it only arrives after the event loop runs.
  EXPECT_EQ(overlay.count(), 0);  // queued: emitted after the key handling returns
  QCoreApplication::processEvents();
  EXPECT_EQ(overlay.count(), 1);
  // With right Shift released, a Q press is no longer the hotkey and passes through.
  EXPECT_FALSE(input->HandleOverlayHotkey(0xA1, false, false, false));
  EXPECT_FALSE(input->HandleOverlayHotkey('Q', true, false, false));  // Ctrl+Q only
  EXPECT_FALSE(input->HandleOverlayHotkey('Q', false, false, false));
  // The state of the event alone is enough.
  EXPECT_TRUE(input->HandleOverlayHotkey('Q', true, true, true));
  QCoreApplication::processEvents();
  // The earlier key-up ended the latch, so this press opens the overlay a second time.
  EXPECT_EQ(overlay.count(), 2);
}

// ---- keyboard records ------------------------------------------------------------------

TEST_F(InputControllerTest, KeyboardRecordsCarryTheKeyAndARisingSequence) {
  Key(0x1E, 'A', true);
  Key(0x1E, 'A', false);
  // Scan 0x145 travels as 0x45, as the check on keys[2] shows.
  Key(0x145, 0x13, true);  // only the low 8 bits of the scan code travel
  const auto keys = Keys();
  ASSERT_EQ(keys.size(), 3u);
  // Sequences start at 1 and rise by one per keyboard record.
  EXPECT_EQ(+keys[0].header.sequence, 1u);
  EXPECT_EQ(+keys[1].header.sequence, 2u);
  EXPECT_EQ(+keys[0].header.flags, 2);
  EXPECT_EQ(+keys[0].scan_code, 0x1E);
  EXPECT_EQ(+keys[0].virtual_key, 'A');
  EXPECT_EQ(+keys[0].pressed, 1);
  EXPECT_EQ(+keys[1].pressed, 0);
  EXPECT_EQ(+keys[2].scan_code, 0x45);
  // Each keyboard record went on the keyboard channel, never the mouse one.
  for (const auto& batch : sink.batches) EXPECT_TRUE(batch.keyboard);
}

TEST_F(InputControllerTest, AReleaseForAKeyTheHostNeverHeldIsDropped) {
  Key(0x1E, 'A', false);
  EXPECT_TRUE(Keys().empty());
  Key(0x1E, 'A', true);
  // The extended flag makes a different key id, so this release matches no held key and is dropped
  // as well.
  Key(0x1E, 'A', false, true);  // same scan code, extended: another key
  Key(0x1E, 'A', false);
  // Only the press and the plain release were sent, and the host is left holding nothing.
  ASSERT_EQ(Keys().size(), 2u);
  EXPECT_TRUE(input->KeysDownOnHost().isEmpty());
}

// The refused batch never reaches sink.batches, and the key is not marked held. The later release
// therefore has no press to match and is dropped.
TEST_F(InputControllerTest, ARefusedPressLeavesTheHostKeySetUnchanged) {
  sink.accept = false;
  Key(0x1E, 'A', true);
  sink.accept = true;
  EXPECT_TRUE(input->KeysDownOnHost().isEmpty());
  Key(0x1E, 'A', false);
  EXPECT_TRUE(Keys().empty());
}

TEST_F(InputControllerTest, ResetAndSuspensionReleaseEveryKeyTheHostHolds) {
  Key(0x1D, 0xA2, true);
  Key(0x1D, 0xA3, true, true);
  Key(0x48, 0x26, true, true);
  // Cleared so only the releases made by suspending are counted.
  sink.batches.clear();
  input->setSuspended(true);
  auto keys = Keys();
  ASSERT_EQ(keys.size(), 3u);
  std::set<std::uint32_t> released;
  for (const auto& key : keys) {
    EXPECT_EQ(+key.pressed, 0);
    // Releases sent this way carry virtual key 0 and name the key only by scan code and extended
    // flag.
    EXPECT_EQ(+key.virtual_key, 0);
    // KeyId puts the extended flag above the scan code, so the expected ids are 0x1D, 0x1001D and
    // 0x10048.
    released.insert(KeyId(static_cast<std::uint8_t>(key.scan_code), key.extended));
  }
  EXPECT_EQ(released, (std::set<std::uint32_t>{0x1D, 0x1001D, 0x10048}));
  // Nothing is captured while suspended.
  Key(0x1E, 'A', true);
  // Still three: the press while suspended was neither sent nor recorded.
  EXPECT_EQ(Keys().size(), 3u);
  input->setSuspended(false);
  Key(0x1E, 'A', true);
  sink.batches.clear();
  // The reset releases the one key pressed after resuming, 'A' with scan 0x1E.
  input->ResetSession();
  keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(+keys[0].scan_code, 0x1E);
  EXPECT_EQ(+keys[0].pressed, 0);
}

// ---- pointer ---------------------------------------------------------------------------

TEST_F(InputControllerTest, AbsolutePointerScalesRoundsAndSaturates) {
  struct Case {
    double x, y;
    int wheelY, wheelX;
    std::uint16_t sx, sy;
    std::int16_t wy, wx;
  };
  // Positions scale to 0..65535 over the size and round, e.g. 1/1920*65535 = 34.1 gives 34 and
  // 1/1080*65535 = 60.7 gives 61. Negative positions clamp to 0 and 5000 saturates at 65535. Wheel
  // values saturate to the int16 range, so 40000 becomes 32767.
  const Case cases[] = {
      {1920, 1080, 0, 0, 65535, 65535, 0, 0},  {960, 540, 0, 0, 32768, 32768, 0, 0},
      {-5, -1, 0, 0, 0, 0, 0, 0},              {5000, 0, 40000, -40000, 65535, 0, 32767, -32768},
      {1, 1, -120, 120, 34, 61, -120, 120},
  };
  for (const Case& c : cases) {
    sink.batches.clear();
    input->absolutePointer(3, c.x, c.y, 1920, 1080, 0, 0, c.wheelY, c.wheelX);
    const auto records = sink.RecordsOf<AbsolutePointerInput>();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(+records[0].stream_id, 3u);
    EXPECT_EQ(+records[0].x, c.sx) << c.x;
    EXPECT_EQ(+records[0].y, c.sy) << c.y;
    EXPECT_EQ(+records[0].wheel_y, c.wy);
    EXPECT_EQ(+records[0].wheel_x, c.wx);
    // Only pure motion, with no wheel, is sent as coalescable.
    EXPECT_EQ(sink.batches[0].coalesce, c.wheelY == 0 && c.wheelX == 0);
  }
  sink.batches.clear();
  input->absolutePointer(3, 10, 10, 0, 1080, 0, 0);
  input->absolutePointer(3, 10, 10, 1920, -1, 0, 0);
  // A zero width or a negative height produces no record at all.
  EXPECT_TRUE(sink.batches.empty());
}

TEST_F(InputControllerTest, ButtonsAreMaskedAndOnlyUnchangedMotionCoalesces) {
  // 0x21 is the left button plus a bit above the five kept, so only buttons 1 reaches the record.
  input->absolutePointer(1, 10, 10, 100, 100, 0x21, 0x21);  // left + a sixth bit
  input->absolutePointer(1, 11, 10, 100, 100, 0x01, 0);
  input->absolutePointer(1, 12, 10, 100, 100, 0x00, 0x01);
  const auto records = sink.RecordsOf<AbsolutePointerInput>();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(+records[0].buttons, 1);
  EXPECT_EQ(+records[0].changed_buttons, 1);
  EXPECT_FALSE(sink.batches[0].coalesce);
  // Same buttons and no change bits: a moved pointer may be coalesced. The third record changes a
  // button and is not.
  EXPECT_TRUE(sink.batches[1].coalesce);
  EXPECT_FALSE(sink.batches[2].coalesce);
}

TEST_F(InputControllerTest, RelativeModeSendsEpochsAndExactRunningSums) {
  input->setRelativeMode(true);
  input->relativePointer(10, 20);
  input->relativePointer(-3, 0);
  input->relativePointer(0, 0);  // no motion, no record
  input->relativeButtons(2, 2);
  input->relativeButtons(0, 2, 40000);
  input->setRelativeMode(false);
  const auto records = sink.RecordsOf<RelativePointerSync>();
  // Six records: the sync on entering the mode, two motions, the button press, the release with
  // wheel, and the sync on leaving.
  ASSERT_EQ(records.size(), 6u);
  const std::uint32_t epoch = records[0].mode_epoch;
  EXPECT_EQ(+records[0].sequence, 0u);
  EXPECT_EQ(+records[0].total_dx, 0);
  EXPECT_EQ(+records[1].sequence, 1u);
  EXPECT_EQ(+records[1].total_dx, 10);
  EXPECT_EQ(+records[1].total_dy, 20);
  EXPECT_EQ(+records[2].sequence, 2u);
  // Totals are running sums since the epoch began: 10 - 3 = 7 on x, while y stays at 20.
  EXPECT_EQ(+records[2].total_dx, 7);
  EXPECT_EQ(+records[2].total_dy, 20);
  EXPECT_TRUE(sink.batches[1].coalesce);
  EXPECT_EQ(+records[3].buttons, 2);
  EXPECT_EQ(+records[3].changed_buttons, 2);
  EXPECT_EQ(+records[3].sequence, 3u);
  EXPECT_FALSE(sink.batches[3].coalesce);
  // The wheel value of 40000 saturates to 32767, like the absolute wheel.
  EXPECT_EQ(+records[4].wheel_y, 32767);
  EXPECT_EQ(+records[4].buttons, 0);
  // Leaving the mode starts a new epoch, one higher, with sequence and totals back at zero.
  EXPECT_EQ(+records[5].mode_epoch, epoch + 1);
  EXPECT_EQ(+records[5].sequence, 0u);
  EXPECT_EQ(+records[5].total_dx, 0);
  // Absolute records are not made in relative mode and vice versa.
  sink.batches.clear();
  input->relativePointer(1, 1);
  EXPECT_TRUE(sink.batches.empty());
}

// 500 Hz gives a 2000 us window. Twenty events 99 us apart fill 1980 us of it, so nothing is due
// yet.
TEST_F(InputControllerTest, PacingAt500HzSendsOnlyTheNewestMotionPerWindow) {
  input->setSendRateHz(500);
  EXPECT_EQ(input->sendRateHz(), 500);
  for (int i = 0; i < 20; ++i) {
    input->absolutePointer(1, i, 0, 100, 100, 0, 0);
    nowUs += 99;  // twenty events within 2 ms
  }
  EXPECT_TRUE(sink.batches.empty());
  EXPECT_TRUE(input->PacingTimerActive());
  input->FlushPendingInput(false);  // not due yet: 1980 us of the 2000 us window passed
  EXPECT_TRUE(sink.batches.empty());
  // Now 2000 us have passed since the first event, so the window closes and only the newest
  // position, x = 19, is sent.
  nowUs += 20;
  input->FlushPendingInput(false);
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_TRUE(sink.batches[0].coalesce);
  const auto records = sink.RecordsOf<AbsolutePointerInput>();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(+records[0].x, ScaleAbsolute(19, 100));
}

TEST_F(InputControllerTest, AButtonFlushesPendingMotionFirstInOneBatch) {
  input->setSendRateHz(500);
  // Both motions wait in the pacing window; the second replaces the first.
  input->absolutePointer(1, 5, 5, 100, 100, 0, 0);
  input->absolutePointer(1, 6, 5, 100, 100, 0, 0);
  nowUs += 100;
  input->absolutePointer(1, 6, 5, 100, 100, 1, 1);  // press: due at once
  ASSERT_EQ(sink.batches.size(), 1u);
  // The press is due at once and takes the pending motion with it in one batch. That batch is not
  // coalescable because it carries a button change.
  EXPECT_FALSE(sink.batches[0].coalesce);
  const auto records = sink.RecordsOf<AbsolutePointerInput>();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(+records[0].x, ScaleAbsolute(6, 100));
  EXPECT_EQ(+records[0].buttons, 0);
  EXPECT_EQ(+records[1].changed_buttons, 1);
  // A key goes at once too, after pending pointer records.
  input->absolutePointer(1, 7, 5, 100, 100, 1, 0);
  Key(0x1E, 'A', true);
  ASSERT_EQ(sink.batches.size(), 3u);
  EXPECT_FALSE(sink.batches[1].keyboard);
  EXPECT_TRUE(sink.batches[2].keyboard);
}

TEST_F(InputControllerTest, SendRateAcceptsOnlyItsThreeValuesAndZeroFlushes) {
  QSignalSpy changed(input.get(), &InputController::sendRateHzChanged);
  // 250 is not one of the accepted rates: the rate stays 0 and no change is signalled.
  input->setSendRateHz(250);
  EXPECT_EQ(input->sendRateHz(), 0);
  EXPECT_EQ(changed.count(), 0);
  input->setSendRateHz(125);
  input->absolutePointer(1, 5, 5, 100, 100, 0, 0);
  EXPECT_TRUE(sink.batches.empty());
  input->setSendRateHz(0);
  EXPECT_EQ(sink.batches.size(), 1u);
  // Two changes, to 125 and back to 0; going back to 0 also flushed the held motion.
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(InputControllerTest, ARefusedPacedBatchReportsSendFailed) {
  QSignalSpy failed(input.get(), &InputController::sendFailed);
  input->setSendRateHz(500);
  input->absolutePointer(1, 5, 5, 100, 100, 0, 0);
  sink.accept = false;
  // Well past the 2000 us window, so the flush is due and meets the refusing sink.
  nowUs += 5000;
  input->FlushPendingInput(false);
  EXPECT_EQ(failed.count(), 1);
}

TEST_F(InputControllerTest, AnOverlayOwnerSuspendsInputAndReleasesHeldButtons) {
  input->absolutePointer(2, 50, 50, 100, 100, 1, 1);
  sink.batches.clear();
  auto owner = std::make_unique<QObject>();
  // Setting an owner suspends input and releases the held left button: buttons 0, changed 1.
  input->setOverlayOwner(owner.get());
  EXPECT_TRUE(input->suspended());
  auto records = sink.RecordsOf<AbsolutePointerInput>();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(+records[0].buttons, 0);
  EXPECT_EQ(+records[0].changed_buttons, 1);
  input->absolutePointer(2, 60, 50, 100, 100, 0, 0);
  Key(0x1E, 'A', true);
  // Only that release was sent; the motion and key made while suspended were dropped.
  EXPECT_EQ(sink.Records().size(), 1u);
  // Destroying the owner clears it and resumes input.
  owner.reset();
  EXPECT_FALSE(input->suspended());
  EXPECT_EQ(input->overlayOwner(), nullptr);
}

TEST_F(InputControllerTest, StreamSelectionFlags) {
  QSignalSpy changed(input.get(), &InputController::pointerStreamChanged);
  // Focusing a stream selects it without counting as a first selection.
  input->focusPointerStream(4);
  EXPECT_EQ(input->selectedPointerStream(), 4u);
  EXPECT_FALSE(input->firstPointerSelection());
  // An explicit selection of the focused stream counts as first and signals again, so two signals
  // so far.
  input->setPointerActive(4, true);  // explicit selection replaces the focus selection
  EXPECT_TRUE(input->firstPointerSelection());
  EXPECT_EQ(changed.count(), 2);
  input->setPointerActive(4, false);
  input->setPointerActive(4, true);  // re-entering the selected stream announces it again
  EXPECT_FALSE(input->firstPointerSelection());
  EXPECT_EQ(changed.count(), 3);
}

// ---- paste -----------------------------------------------------------------------------

TEST_F(InputControllerTest, PasteWithSharingOffSendsCtrlAndVAtOnce) {
  FakeClipboard clipboard(*input);
  clipboard.sharing = false;
  // With sharing off, Ctrl+V triggers one synchronization that finishes at once, so all four key
  // records go out unchanged.
  Key(0x1D, 0xA2, true);
  Key(0x2F, 'V', true);
  Key(0x2F, 'V', false);
  Key(0x1D, 0xA2, false);
  EXPECT_EQ(clipboard.synchronizations, 1);
  const auto keys = Keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(+keys[0].scan_code, 0x1D);
  EXPECT_EQ(+keys[1].scan_code, 0x2F);
  EXPECT_EQ(+keys[1].pressed, 1);
  EXPECT_EQ(+keys[2].pressed, 0);
  EXPECT_FALSE(input->PasteActive());
}

TEST_F(InputControllerTest, PasteHoldsInputUntilAcknowledgedThenReplaysInOrder) {
  FakeClipboard clipboard(*input);
  // The motion queued during the paste is replayed at once, although it would otherwise wait in a
  // 500 Hz window.
  input->setSendRateHz(500);  // the replay ignores pacing
  Key(0x2A, 0xA0, true);
  // Extended 0x52 is the Insert key, so with Shift held this is a paste shortcut. The Shift press
  // was already sent before the paste began.
  Key(0x52, 0x2D, true, true);  // Shift+Insert
  EXPECT_TRUE(input->PasteActive());
  input->absolutePointer(1, 5, 5, 100, 100, 0, 0);
  Key(0x52, 0x2D, false, true);
  const std::size_t before = sink.Records().size();
  EXPECT_EQ(before, 1u);  // the Shift only
  clipboard.Acknowledge(true);
  const auto records = sink.Records();
  // The replay keeps order and channels: Insert press, the motion as a coalescable mouse batch,
  // then the Insert release.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(sink.batches[1].keyboard);
  EXPECT_FALSE(sink.batches[2].keyboard);
  EXPECT_TRUE(sink.batches[2].coalesce);
  EXPECT_TRUE(sink.batches[3].keyboard);
}

TEST_F(InputControllerTest, KeypadInsertIsNoPasteShortcut) {
  FakeClipboard clipboard(*input);
  Key(0x2A, 0xA0, true);
  // Without the extended flag scan 0x52 is not a paste shortcut, so both keys go out and no
  // synchronization starts.
  Key(0x52, 0x2D, true, false);
  EXPECT_EQ(clipboard.synchronizations, 0);
  EXPECT_FALSE(input->PasteActive());
  EXPECT_EQ(Keys().size(), 2u);
}

TEST_F(InputControllerTest, UnacknowledgedPasteTimesOutReleasesCtrlAndNeverSendsV) {
  FakeClipboard clipboard(*input);
  QSignalSpy failed(input.get(), &InputController::pasteFailed);
  Key(0x1D, 0xA2, true);
  Key(0x2F, 'V', true);
  // Waits in the event loop until the paste's timeout fires.
  ASSERT_TRUE(ProcessEventsUntil([&] { return failed.count() > 0; }));
  EXPECT_EQ(failed[0][0].toString(), "Paste canceled: clipboard synchronization timed out.");
  EXPECT_TRUE(clipboard.canceled);
  // V was held back by the paste, so the host never held it and its release is dropped.
  Key(0x2F, 'V', false);  // the host never held V
  const auto keys = Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(+keys[0].scan_code, 0x1D);
  EXPECT_EQ(+keys[0].pressed, 1);
  EXPECT_EQ(+keys[1].scan_code, 0x1D);
  EXPECT_EQ(+keys[1].pressed, 0);
  for (const auto& key : keys) EXPECT_NE(+key.scan_code, 0x2F);
}

TEST_F(InputControllerTest, The257thQueuedRecordCancelsThePaste) {
  FakeClipboard clipboard(*input);
  QSignalSpy failed(input.get(), &InputController::pasteFailed);
  Key(0x1D, 0xA2, true);
  // V is the first queued entry; 255 motions then fill the queue to 256 without cancelling.
  Key(0x2F, 'V', true);  // entry 1
  for (int i = 0; i < 255; ++i) input->absolutePointer(1, i % 100, 0, 100, 100, 0, 0);
  EXPECT_TRUE(input->PasteActive());
  EXPECT_EQ(failed.count(), 0);
  // The 257th entry cancels the paste and drops the queue, so no pointer record is ever sent.
  input->absolutePointer(1, 0, 0, 100, 100, 0, 0);
  EXPECT_FALSE(input->PasteActive());
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed[0][0].toString(), "Paste canceled: too much input arrived while synchronizing the clipboard.");
  EXPECT_TRUE(sink.RecordsOf<AbsolutePointerInput>().empty());
  clipboard.Acknowledge(true);  // late: no active paste
  EXPECT_TRUE(sink.RecordsOf<AbsolutePointerInput>().empty());
}

// Each case gets its own sink and controller, so it starts with an active Ctrl+V paste and expects
// exactly one pasteFailed with its text.
TEST_F(InputControllerTest, PasteCancelTexts) {
  struct Case {
    const char* text;
    std::function<void(InputController&, FakeClipboard&, FakeInputSink&)> cancel;
  };
  const Case cases[] = {
      {"Paste canceled: the clipboard revision was not applied remotely.",
       [](InputController&, FakeClipboard& c, FakeInputSink&) { c.Acknowledge(false); }},
      {"Paste canceled: the session was reset.",
       [](InputController& i, FakeClipboard&, FakeInputSink&) { i.ResetSession(); }},
      {"Paste canceled: input focus changed.",
       [](InputController& i, FakeClipboard&, FakeInputSink&) { i.setRemoteSystemShortcuts(false); }},
      {"Paste canceled: the input connection closed.",
       [](InputController&, FakeClipboard& c, FakeInputSink& s) {
         // The connection closes before the acknowledgement, so the replay finds no connection.
         s.connected = false;
         c.Acknowledge(true);
       }},
      {"Paste canceled: the input stream rejected a queued record.",
       [](InputController&, FakeClipboard& c, FakeInputSink& s) {
         // The sink refuses, so the first replayed record is rejected.
         s.accept = false;
         c.Acknowledge(true);
       }},
  };
  for (const Case& c : cases) {
    FakeInputSink caseSink;
    InputController controller(&caseSink);
    // Shortcuts start on because turning them off is how the focus-change case cancels.
    controller.setRemoteSystemShortcuts(true);
    FakeClipboard clipboard(controller);
    QSignalSpy failed(&controller, &InputController::pasteFailed);
    controller.keyboard(0x1D, 0xA2, 0, true, false);
    controller.keyboard(0x2F, 'V', 0, true, false);
    ASSERT_TRUE(controller.PasteActive()) << c.text;
    c.cancel(controller, clipboard, caseSink);
    EXPECT_FALSE(controller.PasteActive()) << c.text;
    ASSERT_EQ(failed.count(), 1) << c.text;
    EXPECT_EQ(failed[0][0].toString(), c.text);
  }
}

}  // namespace
}  // namespace zorvanesse::input
