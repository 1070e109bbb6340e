// The controller end to end, driven only through its QML interface (no QML loaded),
// against the local test service as the real API origin and the local test host: sign
// in, the host list, capabilities, connectHost through every stage to "connected", the
// host's start records configuring the primary stream and listing it in App.monitors, the
// first decoded frame, then disconnectHost back to "hosts" with the transport and decoding
// stopped and the monitor list empty; an applications session with the display mirror on
// while connected; a last session ends when the host process vanishes and leaves nothing
// running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSignalSpy>

#include "app/ClientDisplays.h"
#include "app/ControllerSessionFixture.h"
#include "common/records/RecordLayouts.h"
#include "common/video/FrameDiscardCounters.h"
#include "media/video/VideoFrame.h"
#include "media/video/VideoPipeline.h"
#include "support/DecodedPicture.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::app {
namespace {

// A role of a row of App.monitors, by its QML name.
QVariant MonitorRole(ApplicationController& c, int row, const QByteArray& name) {
  auto* model = qobject_cast<QAbstractItemModel*>(c.monitors());
  return model->data(model->index(row, 0), model->roleNames().key(name));
}

TEST_F(ControllerSession, DesktopSessionWithTheTestHostAndServiceThenTheHostVanishes) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"--video", "400", "--sessions", "3"}));
  MakeController();
  ApplicationController& c = *controller;
  QSignalSpy stages(&c, &ApplicationController::ConnectionStageChanged);
  QSignalSpy capabilities(&c, &ApplicationController::hostCapabilitiesReady);

  // Sign-in and the host list.
  c.Start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.page() == "signIn"; }, kSessionWaitMs)) << Dump(c).toStdString();
  c.signInWithPassword(" user@example.com ", "correct horse battery");
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.page() == "hosts"; }, kSessionWaitMs)) << Dump(c).toStdString();
  EXPECT_EQ(c.userName().isNull(), false);
  ASSERT_EQ(c.HostList().rowCount(), 2);
  EXPECT_FALSE(c.busy());

  // Capabilities.
  c.prepareHost("host-1");
  ASSERT_TRUE(ProcessEventsUntil([&] { return capabilities.count() == 1 || !c.error().isEmpty(); }, kSessionWaitMs)) << Dump(c).toStdString();
  ASSERT_EQ(capabilities.count(), 1) << Dump(c).toStdString();
  EXPECT_TRUE(capabilities[0][1].toBool());

  // The connection, stage by stage.
  QList<int> seen;
  QObject::connect(&c, &ApplicationController::ConnectionStageChanged, [&] { seen << c.connectionStage(); });
  EXPECT_FALSE(c.transportEncrypted());
  EXPECT_FALSE(c.hostIdentityVerified());
  bool securityAtConnect = false;
  QObject::connect(&c, &ApplicationController::connectionChanged, [&] {
    if (c.connectionState() == "connected")
      securityAtConnect = c.transportEncrypted() && c.hostIdentityVerified();
  });
  c.connectHost(0, "alice", "windows-password");
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.connectionState() != "connecting"; }, kSessionWaitMs)) << Dump(c).toStdString();
  ASSERT_EQ(c.connectionState(), "connected") << Dump(c).toStdString();
  // The session runs inside DTLS with DTLS-SRTP media, and the host's certificate matched
  // the fingerprint of the answer the service returned; both hold when "connected" is
  // announced.
  EXPECT_TRUE(securityAtConnect);
  EXPECT_TRUE(c.property("transportEncrypted").toBool());
  EXPECT_TRUE(c.property("hostIdentityVerified").toBool());
  EXPECT_EQ(seen, (QList<int>{1, 2, 4, 5}));
  EXPECT_EQ(c.page(), "workspace");
  EXPECT_FALSE(c.busy());
  // The name the host list shows, not the id it was asked by.
  EXPECT_EQ(c.activeHostName(), "Studio");
  EXPECT_EQ(c.sessionUser(), "alice");

  // The host's start records configure the primary stream; its video reaches a frame.
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.hasPrimaryStream(); }, kSessionWaitMs)) << Dump(c).toStdString();
  EXPECT_EQ(c.primaryStreamId(), 0u);
  ASSERT_NE(c.StreamConfiguration(0), nullptr);
  EXPECT_GT(c.frameBudgetMs(), 0);
  ASSERT_EQ(c.MonitorList().rowCount(), 1);
  EXPECT_EQ(MonitorRole(c, 0, "streamId").toULongLong(), 0u);
  EXPECT_TRUE(MonitorRole(c, 0, "primary").toBool());
  EXPECT_EQ(MonitorRole(c, 0, "pixelWidth").toUInt(), c.StreamConfiguration(0)->configuration.width);
  EXPECT_EQ(MonitorRole(c, 0, "pixelHeight").toUInt(), c.StreamConfiguration(0)->configuration.height);
  EXPECT_EQ(MonitorRole(c, 0, "codec").toString(), "H.264");
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.hasVideoFrame(); }, kSessionWaitMs)) << Dump(c).toStdString();
  EXPECT_GT(c.sessionSeconds(), -1);

  // The user ends the session.
  c.disconnectHost();
  EXPECT_EQ(c.connectionState(), "disconnected");
  EXPECT_EQ(c.page(), "hosts");
  EXPECT_EQ(c.connectionStage(), 5);
  EXPECT_FALSE(c.transportEncrypted());
  EXPECT_FALSE(c.hostIdentityVerified());
  EXPECT_FALSE(c.Transport().IsConnected());
  EXPECT_FALSE(c.hasPrimaryStream());
  EXPECT_FALSE(c.hasVideoFrame());
  EXPECT_EQ(c.MonitorList().rowCount(), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.Pipeline().decodeTasksInFlight() == 0; }, 10000));

  // An applications session: its own page, no wait for a desktop picture.
  c.connectHost(0, "alice", "windows-password", "applications");
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.connectionState() != "connecting"; }, kSessionWaitMs)) << Dump(c).toStdString();
  ASSERT_EQ(c.connectionState(), "connected") << Dump(c).toStdString();
  EXPECT_EQ(c.page(), "applications");
  EXPECT_EQ(c.sessionMode(), "applications");
  EXPECT_TRUE(c.ClientDisplays()->active);
  c.disconnectHost();
  EXPECT_EQ(c.page(), "hosts");
  EXPECT_FALSE(c.Transport().IsConnected());
  EXPECT_FALSE(c.ClientDisplays()->active);

  // A desktop session again; then the host process vanishes.
  c.connectHost(0, "alice", "windows-password", "desktop");
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.connectionState() != "connecting"; }, kSessionWaitMs)) << Dump(c).toStdString();
  ASSERT_EQ(c.connectionState(), "connected") << Dump(c).toStdString();
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.hasPrimaryStream(); }, kSessionWaitMs)) << Dump(c).toStdString();
  c.SetError({});
  host->Stop(std::chrono::milliseconds(0));
  host.reset();
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.connectionState() == "disconnected"; }, 90000)) << Dump(c).toStdString();
  EXPECT_FALSE(c.error().isEmpty());
  EXPECT_EQ(c.page(), "hosts");
  EXPECT_FALSE(c.Transport().IsConnected());
  EXPECT_FALSE(c.hasPrimaryStream());
  EXPECT_EQ(c.StreamConfiguration(0), nullptr);
  EXPECT_EQ(c.MonitorList().rowCount(), 0);
  EXPECT_FALSE(c.ClientDisplays()->active);
  EXPECT_EQ(c.networkWarningLevel(0), 0);
  EXPECT_EQ(c.sessionSeconds(), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.Pipeline().decodeTasksInFlight() == 0; }, 10000));
}

// The dialog's Cancel while a connection is being prepared (disconnectHost at the stages
// the test service can hold): the host list is usable again at once, and a connection
// after it reaches the host.
TEST_F(ControllerSession, CancellingAConnectionGivesTheHostListBack) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"--video", "400", "--sessions", "2"}));
  MakeController();
  ApplicationController& c = *controller;
  ASSERT_NO_FATAL_FAILURE(SignIn());
  struct Row {
    int stage;
    const char* method;
    const char* path;  // the request the service holds
  };
  const Row rows[] = {{0, "GET", "/v1/network/config"}, {2, "POST", "/v1/hosts/host-1/connect"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stage);
    ASSERT_TRUE(service.AddRule(row.method, row.path, QJsonObject{{"delay_ms", 5000}}));
    c.connectHost(0, "alice", "windows-password", "desktop");
    ASSERT_TRUE(ProcessEventsUntil([&] { return c.connectionStage() == row.stage; }, kSessionWaitMs))
        << Dump(c).toStdString();
    ASSERT_TRUE(c.busy());
    c.disconnectHost();
    EXPECT_EQ(c.connectionState(), "disconnected");
    EXPECT_EQ(c.page(), "hosts");
    EXPECT_FALSE(c.busy()) << "the host rows, refresh and sign-out stay disabled";
    c.refreshHosts();
    EXPECT_TRUE(c.busy());
    ASSERT_TRUE(ProcessEventsUntil([&] { return !c.busy(); }, kSessionWaitMs)) << Dump(c).toStdString();
    EXPECT_EQ(c.page(), "hosts");
    EXPECT_TRUE(c.error().isEmpty()) << Dump(c).toStdString();
  }
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_FALSE(c.busy());
}

// Two desktop sessions in one run: the second shows its own pictures, not the first one's
// last; every record the controller and its video pipeline send on the control channel
// carries its own sequence number; "Presented FPS" counts what surfaces drew (none here),
// not what was decoded.
TEST_F(ControllerSession, ASecondSessionStartsFromItsOwnFrames) {
  using zorvan::FrameDiscardCounters;
  ASSERT_NO_FATAL_FAILURE(StartHost({"--video", "400", "--sessions", "3"}));
  MakeController();
  ApplicationController& c = *controller;
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.hasVideoFrame(); }, kSessionWaitMs)) << Dump(c).toStdString();
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.decodedFps() > 0; }, kSessionWaitMs));
  EXPECT_EQ(c.fps(), 0) << "no surface drew a frame";

  // A record the controller builds (the host-side sign-out) among the pipeline's reports.
  c.signOutWindows();
  // The records the controller and its pipeline write on the control channel (the input
  // service's stream hello there is another writer's).
  const auto controlRecords = [&] {
    using namespace zorvan::protocol;
    std::vector<QJsonObject> found;
    for (QJsonObject& e : HostEvents("record")) {
      const int type = e.value("type").toInt();
      if (e.value("label").toString() == "zorvanesse/control/1" &&
          (type == MESSAGE_TYPE_QUALITY_REPORT || type == MESSAGE_TYPE_REQUEST_IDR ||
           type == MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES || type == MESSAGE_TYPE_RAIL_CONTROL))
        found.push_back(std::move(e));
    }
    return found;
  };
  const auto hasSignOut = [&] {
    for (const QJsonObject& e : controlRecords())
      if (e.value("type").toInt() == zorvan::protocol::MESSAGE_TYPE_RAIL_CONTROL) return true;
    return false;
  };
  ASSERT_TRUE(ProcessEventsUntil(hasSignOut, kSessionWaitMs)) << "the host saw no sign-out record";
  ASSERT_TRUE(ProcessEventsUntil([&] { return controlRecords().size() >= 4; }, kSessionWaitMs));
  double previous = 0;
  for (const QJsonObject& e : controlRecords()) {
    const double sequence = e.value("sequence").toDouble();
    EXPECT_GT(sequence, previous) << "type " << e.value("type").toInt();
    previous = sequence;
  }

  const auto slot = c.Pipeline().Slot(0);
  ASSERT_NE(slot, nullptr);
  const std::shared_ptr<media::VideoFrame> last = slot->Latest();
  ASSERT_TRUE(last);
  const QImage lastPicture = testing::DecodedPicture(*last).copy();
  ASSERT_FALSE(lastPicture.isNull());
  c.disconnectHost();
  EXPECT_EQ(c.Pipeline().Slot(0), nullptr) << "the old session's frames stay in memory";
  EXPECT_EQ(c.Pipeline().Counters(0).decodedFrames, 0u);
  EXPECT_EQ(c.fps(), 0);
  EXPECT_EQ(c.decodedFps(), 0);

  ASSERT_NO_FATAL_FAILURE(Connect());
  // (A frame the first session's decoder finished after the teardown counts as obsolete.)
  const auto before = FrameDiscardCounters::Instance().WindowTotals(FrameDiscardCounters::NowMs());
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.hasVideoFrame(); }, kSessionWaitMs)) << Dump(c).toStdString();
  // The picture the surfaces were woken with is the new session's (its media time starts
  // over, below the first session's last).
  const auto fresh = c.Pipeline().Slot(0);
  ASSERT_NE(fresh, nullptr);
  const std::shared_ptr<media::VideoFrame> first = fresh->Latest();
  ASSERT_TRUE(first);
  EXPECT_NE(first, last) << "the second session shows the first one's last picture";
  // The same picture may come back as the new session's own frame: a key frame asked for
  // early in the session is answered with the host's still picture, which is where the first
  // session ended. A frame of the old session would also carry its presentation time.
  EXPECT_TRUE(first->pts != last->pts || testing::DecodedPicture(*first) != lastPicture)
      << "the second session shows the first one's last picture (pts " << first->pts << ")";
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.Pipeline().Counters(0).decodedFrames >= 30; }, kSessionWaitMs));
  const auto totals = FrameDiscardCounters::Instance().WindowTotals(FrameDiscardCounters::NowMs());
  EXPECT_EQ(totals[zorvan::ClientDecodedOldTimestamp], before[zorvan::ClientDecodedOldTimestamp])
      << "new frames refused as older";
  EXPECT_EQ(totals[zorvan::ClientDecodedObsoleteGeneration],
            before[zorvan::ClientDecodedObsoleteGeneration]);
}

// Start-up with a saved sign-in whose host list fails (an HTTP 500 is not retried): the
// loading page gives way to the restore page, whose "Try again" then reaches the hosts.
TEST_F(ControllerSession, AFailedHostListAtStartUpLeavesTheLoadingPage) {
  ASSERT_NO_FATAL_FAILURE(StartHost({}));
  MakeController();
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(ProcessEventsUntil([&] { return !secretStore->Secret().isEmpty(); }, kSessionWaitMs));
  const QByteArray saved = secretStore->Secret();
  controller.reset();

  MakeController(saved);
  ApplicationController& c = *controller;
  ASSERT_TRUE(service.AddRule("GET", "/v1/hosts",
                              QJsonObject{{"status", 500},
                                          {"json", QJsonObject{{"error", "internal"},
                                                               {"message", "The service failed."}}}}));
  c.Start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !c.busy() && c.page() != "loading"; }, kSessionWaitMs))
      << "the start-up spinner never ends: " << Dump(c).toStdString();
  EXPECT_EQ(c.page(), "restoreFailed");
  EXPECT_FALSE(c.error().isEmpty());
  c.Start();  // "Try again"
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.page() == "hosts"; }, kSessionWaitMs)) << Dump(c).toStdString();
  EXPECT_FALSE(c.busy());
}

}  // namespace
}  // namespace zorvanesse::app
