// The catalog, launch, sign-out and session-options half of the applications controller,
// against a scripted host with a hand-driven clock.
#include <QImage>
#include <QVariantMap>

#include "rail/RailHostFixture.h"

namespace zorvanesse::rail::test {
namespace {

namespace px = zorvan::testing::pixels;

using CatalogTest = RailHostFixture;

// Start sends a catalog request with an empty session id. The seven cases are then fed in order,
// each a one-entry catalog whose entry id (app1 to app7) is new. An accepted case is proved when
// exactly its own entry is listed. For example, "older version" feeds app5 at version 4, so app4
// from the case before stays shown and `shown` is false.
TEST_F(CatalogTest, FirstRequestIsAnonymousAndOnlyMatchingCatalogsAreAccepted) {
  controller.Start();
  const Control request = *LastSent(ControlKind::CatalogRequest);
  EXPECT_EQ(request.session_id, SessionId{});
  EXPECT_TRUE(controller.loading());

  // A case names the request id to answer, the catalog version and the session id, and whether the
  // controller should take the catalog.
  struct Case {
    const char* name;
    std::uint64_t requestId;  // 0: the accepted request
    std::uint64_t version;
    SessionId session;
    bool accepted;
  };
  // Run in order: each case starts from the state the previous ones left.
  const Case cases[] = {
      {"foreign request id before ready", request.request_id + 1, 5, kSession, false},
      {"the unanswered request", 0, 5, kSession, true},
      {"foreign request id after ready", request.request_id + 1, 9, kSession, false},
      {"same version under the accepted id", 0, 5, kSession, true},
      {"older version", 0, 4, kSession, false},
      {"other session", 0, 9, kSnapshot, false},
      {"newer version", 0, 9, kSession, true},
  };
  // The counter gives each case's entry its own id, so a refused catalog cannot pass for the one
  // still shown from an earlier case.
  int generation = 0;
  for (const Case& c : cases) {
    const std::string id = "app" + std::to_string(++generation);
    // A requestId of 0 stands for the id of the request Start sent.
    Feed(Catalog(c.requestId ? c.requestId : request.request_id, c.version, {Entry(id)},
                 c.session));
    const QVariantList entries = controller.entries();
    const bool shown = entries.size() == 1 &&
                       entries[0].toMap().value("id").toString() == QString::fromStdString(id);
    EXPECT_EQ(shown, c.accepted) << c.name;
  }
  // The session learnt is kSession, because the only catalog under kSnapshot was refused.
  EXPECT_TRUE(controller.ready());
  EXPECT_FALSE(controller.loading());
  EXPECT_EQ(controller.LearntSessionId(), kSession);
  // Ready subscribes to the windows once.
  EXPECT_EQ(CountSent(ControlKind::WindowsRequest), 1);
}

// A failure result for the catalog request clears the list and keeps the host's text as the error.
// The controller stays ready and posts no note.
TEST_F(CatalogTest, RefusedCatalogEmptiesTheListAndShowsTheHostText) {
  StartReady({Entry("notepad")});
  controller.refresh();
  const std::uint64_t id = LastSent(ControlKind::CatalogRequest)->request_id;
  Feed(Result(id, 0x80004005, "No applications are published."));
  EXPECT_TRUE(controller.entries().isEmpty());
  EXPECT_EQ(controller.error(), "No applications are published.");
  EXPECT_TRUE(controller.ready());
  EXPECT_TRUE(notes.empty());

  // A successful result for the catalog request changes nothing.
  const int changes = changedCount;
  // This second refresh checks that a success result for a catalog request leaves the state
  // untouched.
  controller.refresh();
  Feed(Result(LastSent(ControlKind::CatalogRequest)->request_id, 0));
  EXPECT_EQ(changedCount, changes + 1);  // only refresh's own
}

// Checks the deadline on the fixture's clock one millisecond before 35000 and again exactly at
// 35000. The error appears only at 35000, and it ends loading without posting a note.
TEST_F(CatalogTest, CatalogTimesOutAfter35Seconds) {
  controller.Start();
  now = 35000 - 1;
  controller.CheckTimeouts();
  EXPECT_TRUE(controller.error().isEmpty());
  now = 35000;
  controller.CheckTimeouts();
  EXPECT_TRUE(controller.error().startsWith(
      "The host did not finish preparing published applications within 35 seconds."));
  EXPECT_FALSE(controller.loading());
  EXPECT_TRUE(notes.empty());
}

// With the fixture's send failing, Start puts the reconnect text in the error straight away and
// stops loading.
TEST_F(CatalogTest, UnsendableRequestSetsTheError) {
  sendSucceeds = false;
  controller.Start();
  EXPECT_EQ(controller.error(), "Could not request the application list. Reconnect to the host.");
  EXPECT_FALSE(controller.loading());
}

// An icon tile of the test picture, frame and tile as `spec` says.
std::vector<std::uint8_t> Icon(const px::TileSpec& spec) { return px::QoiTile(spec); }

// Only the tile that fills its whole 24 x 20 frame from x 0, and references no earlier frame,
// becomes an icon. Each other case differs from it in one way: 65 bytes, a 33-wide frame, x 1,
// width 12, a reference to frame 1, or its last 10 bytes cut.
TEST_F(CatalogTest, IconsAreValidatedAndPublishedAsPngDataUrls) {
  px::TileSpec whole;
  whole.frame_width = whole.width = 24;
  whole.frame_height = whole.height = 20;
  px::TileSpec big = whole;
  big.frame_width = big.width = 33;
  px::TileSpec offset = whole;
  offset.x = 1;
  offset.width = 23;
  px::TileSpec partial = whole;
  partial.width = 12;
  px::TileSpec delta = whole;
  delta.frame_number = 2;
  delta.reference_frame = 1;
  // tooShort keeps the first 65 bytes of a valid tile.
  std::vector<std::uint8_t> tooShort = Icon(whole);
  tooShort.resize(65);
  std::vector<std::uint8_t> corrupt = Icon(whole);
  corrupt.resize(corrupt.size() - 10);

  struct Case {
    const char* id;
    std::vector<std::uint8_t> icon;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"whole", Icon(whole), true},        {"none", {}, false},
      {"bytes65", tooShort, false},
      {"side33", Icon(big), false},        {"nonzeroX", Icon(offset), false},
      {"partial", Icon(partial), false},   {"referencing", Icon(delta), false},
      {"truncated", corrupt, false},
  };
  // The entries are built in case order and compared index by index, so the controller must keep
  // the catalog's order.
  std::vector<CatalogEntry> entries;
  for (const Case& c : cases) entries.push_back(Entry(c.id, c.icon));
  StartReady(entries);

  const QVariantList list = controller.entries();
  ASSERT_EQ(list.size(), qsizetype(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const QVariantMap map = list[qsizetype(i)].toMap();
    const QString source = map.value("iconSource").toString();
    const QImage icon = map.value("icon").value<QImage>();
    EXPECT_EQ(!icon.isNull(), cases[i].shown) << cases[i].id;
    if (!cases[i].shown) {
      EXPECT_TRUE(source.isEmpty()) << cases[i].id;
      continue;
    }
    // The data URL must decode as PNG to the same 24 x 20 test picture as the icon image. copy()
    // gives the expected image its own pixels instead of borrowing rgba's buffer.
    ASSERT_TRUE(source.startsWith("data:image/png;base64,")) << cases[i].id;
    const QImage png = QImage::fromData(
        QByteArray::fromBase64(source.mid(int(qstrlen("data:image/png;base64,"))).toLatin1()),
        "PNG");
    ASSERT_EQ(png.size(), QSize(24, 20));
    const px::Bytes rgba = px::TestPicture(24, 20);
    const QImage expected =
        QImage(rgba.data(), 24, 20, 24 * 4, QImage::Format_RGBA8888).copy();
    EXPECT_EQ(icon, expected);
    EXPECT_EQ(png.convertToFormat(QImage::Format_RGBA8888), expected);
    // The data URL is made once per catalog, so every read hands out the same string.
    EXPECT_TRUE(controller.entries()[qsizetype(i)].toMap().value("iconSource").toString()
                    .isSharedWith(source));
  }
}

using LaunchTest = RailHostFixture;

// Only one launch request goes out. A second launch of an app already pending is dropped, and so
// is an id missing from the catalog. Only the launched entry is marked pending.
TEST_F(LaunchTest, LaunchIsPendingUntilAnsweredAndRefusalShowsTheHostText) {
  StartReady({Entry("notepad"), Entry("calc")});
  controller.launch("notepad");
  controller.launch("notepad");  // already pending
  controller.launch("unknown");  // not in the catalog
  ASSERT_EQ(CountSent(ControlKind::Launch), 1);
  const Control launch = *LastSent(ControlKind::Launch);
  EXPECT_EQ(launch.app_id, "notepad");
  EXPECT_TRUE(controller.entries()[0].toMap().value("pending").toBool());
  EXPECT_FALSE(controller.entries()[1].toMap().value("pending").toBool());

  // A refusal clears the pending mark and posts an error note carrying the host's text.
  Feed(Result(launch.request_id, 0x80070002, "The application is missing."));
  EXPECT_FALSE(controller.entries()[0].toMap().value("pending").toBool());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].severity, "error");
  EXPECT_EQ(notes[0].message, "The application is missing.");

  // A refusal with no host text falls back to the generic sentence.
  controller.launch("calc");
  Feed(Result(LastSent(ControlKind::Launch)->request_id, 0x80004005));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].message, "The host could not complete this operation.");
}

// A launch sent at 1000 is still pending at 15999 and is dropped at 16000, with one warning note.
// Its later failure result then finds no pending request: it adds no note and causes no change.
TEST_F(LaunchTest, UnansweredLaunchTimesOutOnceAndItsLateAnswerIsIgnored) {
  StartReady();
  now = 1000;
  controller.launch("notepad");
  const std::uint64_t id = LastSent(ControlKind::Launch)->request_id;
  now = 1000 + 14999;
  controller.CheckTimeouts();
  EXPECT_EQ(controller.PendingCount(), 1);
  now = 1000 + 15000;
  controller.CheckTimeouts();
  EXPECT_EQ(controller.PendingCount(), 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].severity, "warning");
  EXPECT_EQ(notes[0].message,
            "The host has not confirmed the operation. Check the session before trying again.");
  const int changes = changedCount;
  Feed(Result(id, 0x80004005));
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(changedCount, changes);
}

// Only kMaxPendingRailRequests of the 40 launches go out; the rest are dropped while the table is
// full, app39 among them.
TEST_F(LaunchTest, PendingTableIsBoundedAndSignOutBlocksRequests) {
  std::vector<CatalogEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(Entry("app" + std::to_string(i)));
  StartReady(entries);
  for (int i = 0; i < 40; ++i) controller.launch(QString("app%1").arg(i));
  EXPECT_EQ(CountSent(ControlKind::Launch), kMaxPendingRailRequests);
  // The launch ids are kept in send order so that particular requests can be answered later.
  std::vector<std::uint64_t> launches;
  for (const Control& c : sent)
    if (c.kind == ControlKind::Launch) launches.push_back(c.request_id);

  // The sign-out shares the bound: with the table full it does not go out, and says so.
  controller.signOutWindows();
  EXPECT_EQ(CountSent(ControlKind::SignOut), 0);
  EXPECT_EQ(controller.PendingCount(), kMaxPendingRailRequests);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].severity, "error");
  EXPECT_EQ(notes[0].message, "Could not send the sign-out request.");

  // An answer makes room for it, and while it is unanswered nothing else goes out.
  Feed(Result(launches[0], 0));
  // The second call sends nothing, because one sign-out is already pending. The count is back at
  // the bound because the sign-out filled the slot the answer freed.
  controller.signOutWindows();
  controller.signOutWindows();
  EXPECT_EQ(CountSent(ControlKind::SignOut), 1);
  EXPECT_EQ(controller.PendingCount(), kMaxPendingRailRequests);
  const std::uint64_t signOut = LastSent(ControlKind::SignOut)->request_id;
  // This answer frees a slot, yet app39 still does not go out while the sign-out is unanswered.
  // Only after the sign-out's answer does it become the bound's first extra launch.
  Feed(Result(launches[1], 0));
  controller.launch("app39");
  EXPECT_EQ(CountSent(ControlKind::Launch), kMaxPendingRailRequests);
  Feed(Result(signOut, 0));
  controller.launch("app39");
  EXPECT_EQ(CountSent(ControlKind::Launch), kMaxPendingRailRequests + 1);
}

// Both failed sends post an error note, in call order. Neither leaves a request pending or an
// entry marked pending.
TEST_F(LaunchTest, UnsendableLaunchAndSignOutAreReported) {
  StartReady();
  sendSucceeds = false;
  controller.launch("notepad");
  controller.signOutWindows();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].message, "Could not send the launch request.");
  EXPECT_EQ(notes[1].message, "Could not send the sign-out request.");
  EXPECT_EQ(controller.PendingCount(), 0);
  EXPECT_FALSE(controller.entries()[0].toMap().value("pending").toBool());
}

using SessionOptionsTest = RailHostFixture;

// A monitor at x given as two rectangles, 1920 x 1080 and 1920 x 1040, both at the top.
MonitorWorkArea Area(int x) { return {{x, 0, 1920, 1080}, {x, 0, 1920, 1040}}; }

// Work areas set before Start are forgotten, and only bits 0x3 of the requested video modes are
// kept. Once the controller is ready, options go out only at a work-area change. They carry the
// modes, the areas and the learnt session.
TEST_F(SessionOptionsTest, WorkAreasGoOutOnceReadyAndChangesWaitForTheAnswer) {
  controller.SetMonitorWorkAreas({Area(0)});  // forgotten by Start
  controller.SetVideoModes(0x3 | 0x40);       // bit 6 dropped
  EXPECT_EQ(controller.DesiredVideoModes(), 0x3u);
  StartReady();
  EXPECT_EQ(CountSent(ControlKind::SessionOptions), 0);

  controller.SetMonitorWorkAreas({Area(0)});
  ASSERT_EQ(CountSent(ControlKind::SessionOptions), 1);
  const Control first = *LastSent(ControlKind::SessionOptions);
  EXPECT_EQ(first.video_modes, 0x3u);
  EXPECT_EQ(first.work_areas, std::vector<MonitorWorkArea>{Area(0)});
  EXPECT_FALSE(first.option_1);
  EXPECT_TRUE(first.option_4 && first.option_5 && first.option_6);
  EXPECT_EQ(first.session_id, kSession);

  controller.SetMonitorWorkAreas({Area(0), Area(1920)});  // waits for the answer
  EXPECT_EQ(CountSent(ControlKind::SessionOptions), 1);
  Feed(Result(first.request_id, 0));
  // The answer confirms the modes sent. It also releases the change that was waiting, which goes
  // out at once with two areas.
  EXPECT_EQ(controller.ConfirmedVideoModes(), 0x3u);
  ASSERT_EQ(CountSent(ControlKind::SessionOptions), 2);
  EXPECT_EQ(LastSent(ControlKind::SessionOptions)->work_areas.size(), 2u);
  Feed(Result(LastSent(ControlKind::SessionOptions)->request_id, 0));
  controller.SetMonitorWorkAreas({Area(0), Area(1920)});  // unchanged: nothing sent
  EXPECT_EQ(CountSent(ControlKind::SessionOptions), 2);
}

// Each case asks for modes and has the options request refused or left unanswered. The expected
// outcome is one note with the stated text, desired modes back at 1, and the rejection signal only
// when that changes the modes.
TEST_F(SessionOptionsTest, RefusalAndTimeOutRevertTheModes) {
  struct Case {
    const char* name;
    uint requested;
    bool timeOut;
    std::string hostMessage;
    QString text;
    bool rejectedSignal;
  };
  const Case cases[] = {
      {"refused HEVC", 0x3, false, "", "The host rejected the display and video settings.", true},
      {"refused with host text", 0x7, false, "No 4:4:4 here.", "No 4:4:4 here.", true},
      {"refused unchanged modes", 0x1, false, "", "The host rejected the display and video settings.",
       false},
      {"unanswered", 0xF, true, "",
       "The host did not confirm the display and video settings within 15 seconds. Reconnect if "
       "the settings were not applied.",
       true},
  };
  // The recorders and the clock are reset so each case counts from zero; the controller carries
  // over and StartReady starts it again.
  for (const Case& c : cases) {
    sent.clear();
    notes.clear();
    rejectedModes.clear();
    now = 0;
    controller.SetVideoModes(c.requested);
    StartReady();
    controller.SetMonitorWorkAreas({Area(0)});
    ASSERT_EQ(CountSent(ControlKind::SessionOptions), 1) << c.name;
    // The timed case checks the deadline at 14999, where there is no note yet, and at 15000.
    if (c.timeOut) {
      now = 14999;
      controller.CheckTimeouts();
      EXPECT_TRUE(notes.empty()) << c.name;
      now = 15000;
      controller.CheckTimeouts();
    } else {
      Feed(Result(LastSent(ControlKind::SessionOptions)->request_id, 0x80070057, c.hostMessage));
    }
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0].message, c.text) << c.name;
    // Each request falls back to 1; for example, 0x7 refused gives 1. The "refused unchanged
    // modes" case already asked for 1, so no rejection is recorded for it.
    EXPECT_EQ(controller.DesiredVideoModes(), 1u) << c.name;
    EXPECT_EQ(rejectedModes, c.rejectedSignal ? std::vector<uint>{1} : std::vector<uint>{})
        << c.name;
    // The work areas are sent again at the next change.
    controller.SetMonitorWorkAreas({Area(0)});
    // The same areas go out again because the refusal or time-out left nothing confirmed to
    // compare them against.
    EXPECT_EQ(CountSent(ControlKind::SessionOptions), 2) << c.name;
  }
}

}  // namespace
}  // namespace zorvanesse::rail::test
