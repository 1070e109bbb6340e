// The remote-window half of the applications controller: subscription, snapshots and deltas,
// window pixel frames, window commands with coalescing and frame insets, and their texts.
#include "rail/RailHostFixture.h"

namespace zorvanesse::rail::test {
namespace {

using WindowListTest = RailHostFixture;

// Builds a WindowsDelta under the fixture's session and snapshot. The controller applies it only
// when `base` equals the version it holds and `request` is its current subscription; afterwards
// the list is at `version`. For example, after a snapshot at version 1, Delta(request, 1, 2, …)
// applies and Delta(request, 1, 3, …) does not.
Control Delta(std::uint64_t requestId, std::uint64_t base, std::uint64_t version,
              std::vector<zorvan::protocol::rail::WindowChange> changes) {
  Control c;
  c.kind = ControlKind::WindowsDelta;
  c.request_id = requestId;
  c.session_id = kSession;
  c.snapshot_id = kSnapshot;
  c.base_version = base;
  c.version = version;
  c.changes = std::move(changes);
  return c;
}

// A Created change carries the whole window state, and mask All marks every field as meant to be
// taken.
zorvan::protocol::rail::WindowChange Created(const WindowState& w) {
  return {zorvan::protocol::rail::WindowChangeKind::Created, w,
          zorvan::protocol::rail::WindowStateMask::All};
}

TEST_F(WindowListTest, SnapshotsAndDeltasReplaceTheList) {
  StartWithWindows({Window(10, 4)});
  // The subscription's request id is kept so that deltas can be tied to this subscription, and so
  // that a later resubscription can be shown to use a new id.
  const std::uint64_t request = LastSent(ControlKind::WindowsRequest)->request_id;
  ASSERT_EQ(controller.Windows().size(), 1u);

  // The same snapshot again is ignored without a signal.
  const int before = windowsChangedCount;
  // This snapshot lists a second window, yet the list keeps one entry. The controller judges a
  // snapshot by its id and version, not by its contents.
  Feed(Snapshot({Window(10, 4), Window(11, 5)}, 1));
  EXPECT_EQ(controller.Windows().size(), 1u);
  EXPECT_EQ(windowsChangedCount, before);

  // Base 1 matches the version of the first snapshot, so the window is added, the list is now at
  // version 2, and exactly one change signal fires.
  Feed(Delta(request, 1, 2, {Created(Window(11, 5, 1))}));
  ASSERT_EQ(controller.Windows().size(), 2u);
  EXPECT_EQ(windowsChangedCount, before + 1);

  // A delta on another base: the list stays and the controller subscribes again.
  Feed(Delta(request, 1, 3, {Created(Window(12, 6, 2))}));
  // Base 1 no longer matches version 2, so nothing is applied.
  EXPECT_EQ(controller.Windows().size(), 2u);
  // The mismatch sends a second WindowsRequest, and no snapshot has answered it yet.
  ASSERT_EQ(CountSent(ControlKind::WindowsRequest), 2);
  EXPECT_NE(LastSent(ControlKind::WindowsRequest)->request_id, request);
  // Deltas under the old request are foreign now.
  Feed(Delta(request, 2, 3, {Created(Window(12, 6, 2))}));
  // This base 2 does match the version held, but the request id belongs to the abandoned
  // subscription, so the delta is still ignored.
  EXPECT_EQ(controller.Windows().size(), 2u);

  // A new snapshot id with a lower version is accepted.
  Feed(Snapshot({Window(20, 7)}, 1, kOtherSnapshot));
  // Version 1 is below the 2 reached under the old snapshot id. A different snapshot id resets the
  // ordering, and the new list replaces the old one.
  ASSERT_EQ(controller.Windows().size(), 1u);
  EXPECT_EQ(controller.Windows()[0].id, 20u);
  EXPECT_EQ(controller.SnapshotId(), kOtherSnapshot);
}

TEST_F(WindowListTest, ResubscriptionWithoutSnapshotEmptiesTheListAfter35Seconds) {
  StartWithWindows({Window(10, 4)});
  // `now` is the fixture's clock in milliseconds. The resubscription below is stamped at 1000,
  // which starts the 35-second wait.
  now = 1000;
  // Base 5 matches nothing the controller holds, so it resubscribes at time 1000 instead of
  // applying the change.
  Feed(Delta(LastSent(ControlKind::WindowsRequest)->request_id, 5, 6,
             {Created(Window(11, 5, 1))}));
  ASSERT_EQ(CountSent(ControlKind::WindowsRequest), 2);
  // One millisecond short of 35000 after the resubscription, the old list is still shown.
  now = 1000 + 34999;
  controller.CheckTimeouts();
  EXPECT_EQ(controller.Windows().size(), 1u);
  // At exactly 35000 ms the deadline counts as passed. The list empties, readiness clears, and one
  // note is raised.
  now = 1000 + 35000;
  controller.CheckTimeouts();
  EXPECT_TRUE(controller.Windows().empty());
  EXPECT_FALSE(controller.WindowsReady());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message,
            "The host did not prepare remote windows within 35 seconds. Refresh or reconnect.");
}

TEST_F(WindowListTest, SubscriptionRefusalEmptiesTheList) {
  StartWithWindows({Window(10, 4)});
  // A Result that answers the subscription request, even with status 0, ends it. The list empties
  // and readiness clears, because windows arrive only as snapshots and deltas.
  Feed(Result(LastSent(ControlKind::WindowsRequest)->request_id, 0));
  EXPECT_TRUE(controller.Windows().empty());
  EXPECT_FALSE(controller.WindowsReady());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message, "The host could not prepare remote windows. Refresh or reconnect.");
}

TEST_F(WindowListTest, IconsAreCachedOnlyAtTheirSizeAndWhileReferenced) {
  WindowState a = Window(10, 4);
  a.icon_id = "icon-a";
  WindowState b = Window(11, 5, 1);
  b.icon_id = "icon-b";
  StartReady();
  Control snapshot = Snapshot({a, b}, 1);
  // Each icon is 16384 bytes, which is 64 × 64 pixels at 4 bytes each. That matches the 64×64 size
  // checked below. icon-c is sent but no window names it.
  snapshot.icons = {{"icon-a", std::vector<std::uint8_t>(16384, 0x80)},
                    {"icon-b", std::vector<std::uint8_t>(16384, 0x40)},
                    {"icon-c", std::vector<std::uint8_t>(16384, 0x20)}};
  Feed(snapshot);
  const QImage icon = controller.WindowIcon("icon-a");
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(64, 64));
  // Icons are handed out as premultiplied ARGB32, whatever their byte content.
  EXPECT_EQ(icon.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_FALSE(controller.WindowIcon("icon-b").isNull());
  EXPECT_TRUE(controller.WindowIcon("icon-c").isNull());  // no window refers to it

  // Window b loses its icon reference: the icon goes at the next snapshot.
  b.icon_id.clear();
  // This snapshot carries no icon bytes at all. icon-a survives from the cache because window a
  // still names it, while icon-b, no longer named, is evicted.
  Feed(Snapshot({a, b}, 2));
  EXPECT_FALSE(controller.WindowIcon("icon-a").isNull());
  EXPECT_TRUE(controller.WindowIcon("icon-b").isNull());
}

using PixelFrameTest = RailHostFixture;

TEST_F(PixelFrameTest, FramesAreAssembledInOrderAndInterleavedFramesDropped) {
  StartWithWindows({Window(10, 4)});
  // A whole frame in three pieces.
  Feed(Piece(4, 1, 70000, 0, 32768));
  Feed(Piece(4, 1, 70000, 32768, 32768));
  Feed(Piece(4, 1, 70000, 65536, 4464));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size, 70000u);
  EXPECT_EQ(frames[0].frame, 1u);

  // Frame 3 starts while frame 2 is assembling: frame 2's later pieces are dropped.
  Feed(Piece(4, 2, 70000, 0, 32768));
  // A piece of a newer frame on the same stream while frame 2 is still open.
  Feed(Piece(4, 3, 40000, 0, 32768));
  Feed(Piece(4, 2, 70000, 32768, 32768));
  // A piece for the superseded frame 2 then removes the stream's assembly entirely, taking frame
  // 3's first piece with it. That is why frame 3 is sent again from offset 0.
  EXPECT_EQ(controller.Assemblies().Count(), 0u);  // frame 3's assembly went with it
  Feed(Piece(4, 3, 40000, 0, 32768));
  // 32768 + 7232 = 40000 completes frame 3. The frames list now holds frames 1 and 3, and never
  // frame 2.
  Feed(Piece(4, 3, 40000, 32768, 7232));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].frame, 3u);

  // Other streams and other generations are not assembled.
  Feed(Piece(5, 4, 100, 0, 100));
  // The sixth argument gives another generation. Only window 10 is listed, and it shows stream 4,
  // so the stream-5 piece above is ignored as well.
  Feed(Piece(4, 4, 100, 0, 100, 2));
  EXPECT_EQ(frames.size(), 2u);
  // A gap drops the frame.
  Feed(Piece(4, 5, 70000, 0, 32768));
  // Offset 65536 follows a piece that ended at 32768, skipping 32768–65535. The gap discards the
  // whole assembly rather than waiting for the missing bytes.
  Feed(Piece(4, 5, 70000, 65536, 4464));
  EXPECT_EQ(controller.Assemblies().Count(), 0u);
  EXPECT_EQ(frames.size(), 2u);
}

TEST_F(PixelFrameTest, AssembliesStayWithin16MiBAcrossStreams) {
  StartWithWindows({Window(10, 4), Window(11, 5, 1)});
  constexpr std::uint32_t kMiB = 1 << 20;
  // An assembly reserves its declared total on its first piece: 10 MiB here, after only 32 KiB has
  // arrived.
  Feed(Piece(4, 1, 10 * kMiB, 0, 32768));
  ASSERT_NE(controller.Assemblies().Find(4), nullptr);
  // 10 + 7 = 17 MiB would pass the 16 MiB shared by all streams, so stream 5 gets no assembly.
  Feed(Piece(5, 1, 7 * kMiB, 0, 32768));
  EXPECT_EQ(controller.Assemblies().Find(5), nullptr);
  // The reservation counts only stream 4's declared 10 MiB; the refused stream 5 reserves nothing.
  EXPECT_EQ(controller.Assemblies().ReservedBytes(), 10u * kMiB);
  // The same frame on stream 4 replaces the stream-4 assembly.
  Feed(Piece(4, 2, 7 * kMiB, 0, 32768));
  ASSERT_NE(controller.Assemblies().Find(4), nullptr);
  EXPECT_EQ(controller.Assemblies().Find(4)->frameNumber, 2u);
  EXPECT_EQ(controller.Assemblies().ReservedBytes(), 7u * kMiB);
  // An assembly goes when no window shows its stream any more.
  Feed(Snapshot({Window(11, 5, 1)}, 2));
  // Window 10 has left the list, so no window shows stream 4 and its assembly is dropped along
  // with its reservation.
  EXPECT_EQ(controller.Assemblies().Count(), 0u);
}

TEST(PixelFrameAssemblerTest, PieceThatPassesTheDeclaredTotalDropsTheFrame) {
  // The record codec already refuses such pieces; the assembler must not trust that.
  PixelFrameAssembler assembler;
  Control first = RailHostFixture::Piece(4, 1, 100, 0, 60);
  // Push yields a frame only when one completes. Sixty of the 100 declared bytes is still partial.
  EXPECT_FALSE(assembler.Push(first));
  Control over = RailHostFixture::Piece(4, 1, 100, 60, 60);
  // Offset 60 plus length 60 reaches 120, past the declared 100. The partial frame is discarded
  // and the drop reason is recorded.
  EXPECT_FALSE(assembler.Push(over));
  EXPECT_EQ(assembler.LastDrop(), PixelFrameAssembler::Drop::PastTotal);
  EXPECT_EQ(assembler.Count(), 0u);
  Control oversizedStart = RailHostFixture::Piece(4, 2, 100, 0, 120);
  // Even a first piece at offset 0 is refused when its length alone (120) exceeds the declared
  // total (100).
  EXPECT_FALSE(assembler.Push(oversizedStart));
  EXPECT_EQ(assembler.LastDrop(), PixelFrameAssembler::Drop::PastTotal);
  EXPECT_EQ(assembler.Count(), 0u);
  // A consistent frame still completes.
  EXPECT_FALSE(assembler.Push(RailHostFixture::Piece(4, 3, 100, 0, 60)));
  // 60 + 40 lands exactly on the total of 100, so this push returns the finished frame.
  const auto frame = assembler.Push(RailHostFixture::Piece(4, 3, 100, 60, 40));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes.size(), 100u);
}

using WindowCommandTest = RailHostFixture;

TEST_F(WindowCommandTest, QuickMovesSendTheFirstAndTheLastAndCompleteOnce) {
  StartWithWindows({Window(10, 4)});
  // A command that goes out returns a nonzero request id.
  EXPECT_NE(controller.SendWindowCommand(10, Action::MoveResize, {200, 100, 600, 400}), 0u);
  // While a move of the same window is unanswered, further moves return 0. Only the newest
  // rectangle is held, so the 210 rectangle is replaced by 220 and never sent.
  EXPECT_EQ(controller.SendWindowCommand(10, Action::MoveResize, {210, 100, 600, 400}), 0u);
  EXPECT_EQ(controller.SendWindowCommand(10, Action::MoveResize, {220, 100, 600, 400}), 0u);
  ASSERT_EQ(CountSent(ControlKind::WindowCommand), 1);
  EXPECT_TRUE(controller.HasPendingGeometry(10));
  const Control first = *LastSent(ControlKind::WindowCommand);
  // A plain MoveResize goes out as MoveResizeOuter, with the frame insets added to the rectangle.
  EXPECT_EQ(first.action, Action::MoveResizeOuter);
  // Eight pixels are added on each side: x 200−8 = 192, y 100−8 = 92, width 600+16 = 616, height
  // 400+16 = 416.
  EXPECT_EQ(first.rect, (WindowRect{192, 92, 616, 416}));

  Feed(Result(first.request_id, 0));
  // Success of the first command releases the held rectangle as the next command.
  ASSERT_EQ(CountSent(ControlKind::WindowCommand), 2);
  const Control third = *LastSent(ControlKind::WindowCommand);
  // The held rectangle (220) gets the same 8-pixel insets, giving 212.
  EXPECT_EQ(third.rect, (WindowRect{212, 92, 616, 416}));
  // No geometry completion is reported while the chain still has a command on the wire.
  EXPECT_TRUE(geometry.empty());
  Feed(Result(third.request_id, 0));
  // One completion for the whole chain of three requests, reported only when its last command
  // succeeds.
  EXPECT_EQ(geometry, (std::vector<std::pair<qulonglong, bool>>{{10, true}}));
  EXPECT_FALSE(controller.HasPendingGeometry(10));
}

TEST_F(WindowCommandTest, RefusedMoveInAChainReportsTheChainFailed) {
  StartWithWindows({Window(10, 4)});
  controller.SendWindowCommand(10, Action::MoveResize, {200, 100, 600, 400});
  controller.SendWindowCommand(10, Action::MoveResize, {220, 100, 600, 400});
  // The first command fails with a parameter error while a rectangle is held.
  Feed(Result(LastSent(ControlKind::WindowCommand)->request_id, 0x80070057));
  // Only the first command ever went out, and the held rectangle is discarded, not sent.
  EXPECT_EQ(CountSent(ControlKind::WindowCommand), 1);  // the held rectangle is dropped
  // The chain ends with a single failure report for window 10.
  EXPECT_EQ(geometry, (std::vector<std::pair<qulonglong, bool>>{{10, false}}));
}

TEST_F(WindowCommandTest, FrameInsetsGrowTheRectangleOnlyWhenPlausible) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    WindowRect outer;
    WindowRect sent;
  };
  // The client rectangle asked for in every case. In the accepted cases the insets are the
  // distances between the listed outer bounds and the window's own bounds.
  const WindowRect asked{300, 200, 500, 300};
  // In "uneven frame" the insets are left 2, top 30, right 4 and bottom 2, giving 298, 170, 500+6
  // = 506 and 300+32 = 332. A left inset of 128 is still accepted (172, width 636), but 129 is
  // not. An outer rectangle that lies inside the window, an empty outer side, or the maximized or
  // minimized flags send the rectangle unchanged.
  const Case cases[] = {
      {"8-pixel frame", 0x001, {92, 42, 656, 496}, {292, 192, 516, 316}},
      {"uneven frame", 0x001, {98, 20, 646, 512}, {298, 170, 506, 332}},
      {"maximized", 0x005, {92, 42, 656, 496}, asked},
      {"minimized", 0x003, {92, 42, 656, 496}, asked},
      {"no outer width", 0x001, {92, 42, 0, 496}, asked},
      {"no outer height", 0x001, {92, 42, 656, 0}, asked},
      {"frame wider than 128", 0x001, {-29, 42, 777, 496}, asked},
      {"frame of 128", 0x001, {-28, 42, 776, 496}, {172, 192, 636, 316}},
      {"outer inside bounds", 0x001, {110, 42, 620, 496}, asked},
  };
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    WindowState w = Window(++id, 4);
    w.flags = c.flags;
    w.outer_bounds = c.outer;
    // Clearing the record of sent controls makes LastSent refer only to this case's command.
    sent.clear();
    StartWithWindows({w});
    ASSERT_NE(controller.SendWindowCommand(id, Action::MoveResize, asked), 0u) << c.name;
    const Control command = *LastSent(ControlKind::WindowCommand);
    // The action is MoveResizeOuter even when the insets are ignored.
    EXPECT_EQ(command.action, Action::MoveResizeOuter) << c.name;
    EXPECT_EQ(command.rect, c.sent) << c.name;
    // The command is tied to the snapshot that listed the window.
    EXPECT_EQ(command.snapshot_id, kSnapshot) << c.name;
  }
}

TEST_F(WindowCommandTest, CommandsNeedAListedWindowAndNoSignOut) {
  StartWithWindows({Window(10, 4)});
  // Window 99 is not in the list, so the command is refused with 0 and nothing is sent.
  EXPECT_EQ(controller.SendWindowCommand(99, Action::Close, {}), 0u);
  // Once sign-out is requested, commands are refused until the host answers it.
  controller.signOutWindows();
  EXPECT_EQ(controller.SendWindowCommand(10, Action::Close, {}), 0u);
  EXPECT_EQ(CountSent(ControlKind::WindowCommand), 0);
  Feed(Result(LastSent(ControlKind::SignOut)->request_id, 0));
  // A successful answer to the sign-out allows commands again.
  EXPECT_NE(controller.SendWindowCommand(10, Action::Close, {}), 0u);
}

TEST_F(WindowCommandTest, UnsendableCommandIsReportedAtOnce) {
  StartWithWindows({Window(10, 4)});
  // The fixture's send now fails, as if the control connection were gone.
  sendSucceeds = false;
  // A send failure is reported before the call returns. The geometry failure and the note are both
  // raised synchronously.
  EXPECT_EQ(controller.SendWindowCommand(10, Action::MoveResize, {1, 2, 300, 200}), 0u);
  EXPECT_EQ(geometry, (std::vector<std::pair<qulonglong, bool>>{{10, false}}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message,
            "Could not move or resize \u201CWindow 10\u201D. The control connection is "
            "unavailable. Reconnect to the session.");
  // Nothing stays pending after a failed send.
  EXPECT_EQ(controller.PendingCount(), 0);
}

TEST_F(WindowCommandTest, RefusalNoticeComesLaterAndOnlyForWindowsStillListed) {
  StartWithWindows({Window(10, 4), Window(11, 5, 1)});
  const quint64 closeId = controller.SendWindowCommand(10, Action::Close, {});
  const quint64 minimizeId = controller.SendWindowCommand(11, Action::Minimize, {});
  Feed(Result(closeId, 0x80070005));
  // Window 10 leaves the list after its refusal has arrived but before its notice is shown.
  Feed(Snapshot({Window(11, 5, 1)}, 2));  // window 10 closed before the notice
  // A refusal is not shown at once; it waits its turn behind earlier ones.
  Feed(Result(minimizeId, 0x80070005));
  EXPECT_TRUE(notes.empty());  // nothing before 200 ms
  // The notices fire in order: once window 11's arrives, window 10's had its turn.
  ASSERT_TRUE(WaitForNotes(1));
  // Exactly one note. Window 10's notice was dropped at its turn because the window was no longer
  // listed.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message,
            "Could not minimize \u201CWindow 11\u201D. Windows denied this action. The window may "
            "be disabled by a dialog or may not support this operation. (Windows error "
            "0x80070005)");
}

TEST_F(WindowCommandTest, RefusalNoticeDoesNotOutliveAReset) {
  StartWithWindows({Window(10, 4)});
  // The refusal of the close command is queued as a delayed notice.
  Feed(Result(controller.SendWindowCommand(10, Action::Close, {}), 0x80070005));
  // Disconnected and connected again to the same host with the same window list.
  sent.clear();
  // Starting again resets the controller. The queued close notice must be discarded even though
  // window 10 is listed again.
  StartWithWindows({Window(10, 4)});
  Feed(Result(controller.SendWindowCommand(10, Action::Maximize, {}), 0x80070005));
  ASSERT_TRUE(WaitForNotes(1));
  ASSERT_EQ(notes.size(), 1u);
  // The only notice is the maximize refusal from after the reset.
  EXPECT_TRUE(notes[0].message.startsWith("Could not maximize")) << notes[0].message.toStdString();
}

TEST_F(WindowCommandTest, UnansweredActivationTimesOut) {
  StartWithWindows({Window(10, 4)});
  now = 500;
  const quint64 id = controller.SendWindowCommand(10, Action::Activate, {});
  ASSERT_NE(id, 0u);
  // Fifteen seconds after sending, an unanswered Activate counts as failed.
  now = 500 + 15000;
  controller.CheckTimeouts();
  // The activation is reported as failed under the id that SendWindowCommand returned.
  EXPECT_EQ(activations, (std::vector<std::pair<qulonglong, bool>>{{id, false}}));
  ASSERT_TRUE(WaitForNotes(1));
  // The message uses the same wording as status 0x80070102 and shows a code for the timeout.
  EXPECT_EQ(notes[0].message,
            "Could not activate \u201CWindow 10\u201D. The host did not confirm the action in "
            "time. Check whether the application is responding before retrying. (Windows error "
            "0x800705b4)");
}

// The action numbers map to verbs: 0 close, 1 minimize, 2 maximize, 3 restore, 4 activate and 5
// move or resize; 9 has no verb. An empty title becomes "the remote window". A host message is
// used only when, once trimmed, it is non-empty and is not the generic "could not complete"
// sentence. The title appears verbatim with no placeholder substitution, and is cut to 160
// characters. Codes are printed as eight lowercase hex digits, so 0x1 is shown as 0x00000001.
TEST(WindowCommandTextTest, ReasonsByStatusAndHostMessage) {
  struct Case {
    int action;
    QString title;
    std::uint32_t status;
    QString hostMessage;
    QString text;
  };
  const QString longTitle(200, QChar('x'));
  const Case cases[] = {
      {0, "", 0x80070102, "",
       "Could not close the remote window. The host did not confirm the action in time. Check "
       "whether the application is responding before retrying. (Windows error 0x80070102)"},
      {1, "Mail", 0x800704C7, "",
       "Could not minimize \u201CMail\u201D. The host canceled this action before it completed. "
       "Check the session before retrying. (Windows error 0x800704c7)"},
      {2, "Mail", 0x80070578, "",
       "Could not maximize \u201CMail\u201D. The remote window has already closed or been "
       "replaced. (Windows error 0x80070578)"},
      {3, "Mail", 0x800706BA, "",
       "Could not restore \u201CMail\u201D. The connection to the Windows session helper was "
       "lost. Reconnect to the session. (Windows error 0x800706ba)"},
      {5, "Mail", 0x80070057, "",
       "Could not move or resize \u201CMail\u201D. The host rejected the window command "
       "parameters. (Windows error 0x80070057)"},
      {0, "Mail", 0x80004001, "",
       "Could not close \u201CMail\u201D. This host version does not support the requested "
       "action. (Windows error 0x80004001)"},
      {4, "Mail", 0x80070005, "",
       "Could not activate \u201CMail\u201D. Windows refused to activate the window. This host "
       "did not provide a more specific reason. (Windows error 0x80070005)"},
      {0, "Mail", 0x80070015, "",
       "Could not close \u201CMail\u201D. The Windows session is not ready to accept window "
       "commands. Wait for it to finish connecting. (Windows error 0x80070015)"},
      {0, "Mail", 0x1, "",
       "Could not close \u201CMail\u201D. The host returned an unexpected failure. Retry the "
       "action; if it repeats, include this code in the report. (Windows error 0x00000001)"},
      {0, "Mail", 0x80070057, "  The window is busy.  ",
       "Could not close \u201CMail\u201D. The window is busy. (Windows error 0x80070057)"},
      {0, "Mail", 0x80070057, "The host could not complete this operation.",
       "Could not close \u201CMail\u201D. The host rejected the window command parameters. "
       "(Windows error 0x80070057)"},
      {0, "Mail", 0x80070057, "   ",
       "Could not close \u201CMail\u201D. The host rejected the window command parameters. "
       "(Windows error 0x80070057)"},
      {9, "%1 %2", 0x80070057, "",
       "Could not  \u201C%1 %2\u201D. The host rejected the window command parameters. "
       "(Windows error 0x80070057)"},
      {0, longTitle, 0x80070057, "",
       "Could not close \u201C" + QString(160, QChar('x')) +
           "\u201D. The host rejected the window command parameters. (Windows error 0x80070057)"},
  };
  for (const Case& c : cases) {
    // Each case is checked against the exact expected text, and the text is printed on failure to
    // identify the case.
    EXPECT_EQ(WindowCommandErrorText(c.action, c.title, c.status, c.hostMessage), c.text)
        << c.text.toStdString();
  }
}

}  // namespace
}  // namespace zorvanesse::rail::test
