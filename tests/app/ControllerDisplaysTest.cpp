// The controller's client-display mirror on real X screens: a private Xvfb with two RandR
// monitors, an applications session connected through the controller's handlers, and
// the host's records handed to the controller's dispatch. The host's first monitor leads
// to the creation of the second; a monitor added and removed while connected leads to one
// more creation and one removal, and the removed stream is forgotten by the controller;
// disconnecting switches the mirror off. The transport is a fake: the records the mirror
// sends are taken from its send callback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>

#include "app/ClientDisplays.h"
#include "app/ControllerTestAccess.h"
#include "support/MemorySecretStore.h"
#include "support/QtWait.h"
#include "support/RandrDisplay.h"
#include "support/TestRunner.h"
#include "transport/FakeSession.h"

namespace zorvanesse::app {
namespace {

using namespace zorvan::protocol;
using zorvan::test::ProcessEventsUntil;
using zorvan::test::RunTool;

template <typename T>
QByteArray Bytes(const T& record) {
  QByteArray out(sizeof(T), '\0');
  StoreRecord(record, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

QByteArray HostMonitor(std::uint32_t stream, const MonitorConfiguration& mode) {
  StreamConfigurationEvent event{};
  event.header = MakeRecordHeader(MESSAGE_TYPE_STREAM_CONFIGURATION, 1);
  event.stream_id = stream;
  event.generation = 1;
  event.configuration = mode;
  return Bytes(event);
}

QByteArray Answer(MessageType type, const QByteArray& request, std::uint32_t stream) {
  MonitorResult result{};
  result.header = MakeRecordHeader(type, 1);
  result.request_id = LoadRecord<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(request.data()) + 24);
  result.stream_id = stream;
  return Bytes(result);
}

std::uint16_t TypeOf(const QByteArray& record) {
  return LoadRecord<RecordHeader>(reinterpret_cast<const std::uint8_t*>(record.data())).type;
}

TEST(ControllerDisplays, MirrorFollowsTheRandrMonitorsOfAnApplicationsSession) {
  ApplicationController::TestOptions options;
  options.secretStore = std::make_unique<testing::MemorySecretStore>();
  net::ApiClient::TestOptions api;
  api.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:1"));
  api.fingerprint = [] { return QStringList{QStringLiteral("lo")}; };
  options.api = api;
  options.sessionFactory = [](transport::SessionEventCallback callback) {
    return std::make_shared<transport::test::FakeSession>(std::move(callback));
  };
  ApplicationController c(std::move(options), nullptr);
  ApplicationControllerTestAccess t(c);
  c.HostList().SetHosts(QJsonArray{QJsonObject{{"id", "host-1"}, {"name", "Studio"}}});
  rail::ClientDisplays& displays = *c.ClientDisplays();
  QList<QByteArray> sent;
  displays.sendCallback = [&](QByteArray record) {
    sent.append(record);
    return true;
  };

  // An applications session connects: the mirror enumerates the two monitors.
  c.connectHost(0, "alice", "secret", "applications");
  Q_EMIT c.Api().NetworkConfigurationLoaded(QJsonObject{{"ice_servers", QJsonArray{}}});
  Q_EMIT c.Transport().OfferPrepared(QJsonObject{{"type", "offer"}, {"sdp", "v=0"}}, t.Epoch());
  // An answer the fake session takes, so that the session stays up while events run.
  Q_EMIT c.Api().ConnectionOfferCreated(QJsonObject{
      {"session_mode", "applications"},
      {"webrtc", QJsonObject{{"answer", QJsonObject{{"type", "answer"}, {"sdp", "v=0"}}}}}});
  Q_EMIT c.Transport().Connected("Studio", t.Epoch());
  c.Api().AbortAll();  // the service requests the signals above stood in for
  ASSERT_EQ(c.connectionState(), "connected");
  ASSERT_TRUE(displays.active);
  ASSERT_EQ(displays.Displays().size(), 2);
  EXPECT_EQ(displays.Displays()[0].name, "LEFT");

  // The host's first monitor mirrors LEFT; RIGHT is created on the host.
  c.HandleControlRecord(HostMonitor(0, displays.Displays()[0].configuration.mode));
  ASSERT_EQ(sent.size(), 1);
  ASSERT_EQ(TypeOf(sent[0]), MESSAGE_TYPE_CREATE_MONITOR);
  c.HandleControlRecord(Answer(MESSAGE_TYPE_CREATE_MONITOR_RESULT, sent[0], 1));
  c.HandleControlRecord(HostMonitor(1, displays.Displays()[1].configuration.mode));
  EXPECT_EQ(displays.HostMonitors().size(), 2u);
  EXPECT_EQ(displays.RequestInFlight(), 0u);
  // Host monitors of an applications session are kept, not listed.
  EXPECT_NE(c.StreamConfiguration(1), nullptr);
  EXPECT_EQ(c.MonitorList().rowCount(), 0);
  sent.clear();

  // A third monitor appears while connected.
  ASSERT_EQ(RunTool({zorvan::test::kXrandr, "--setmonitor", "SIDE", "640/170x360/95+1920+720", "none"}), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !sent.isEmpty(); })) << "no record after the monitor was added; state "
                              << c.connectionState().toStdString() << ", error '" << c.error().toStdString() << "'";
  ASSERT_EQ(TypeOf(sent[0]), MESSAGE_TYPE_CREATE_MONITOR);
  const auto created = LoadRecord<CreateMonitorRequest>(reinterpret_cast<const std::uint8_t*>(sent[0].data()));
  EXPECT_EQ(created.configuration.width, 640u);
  EXPECT_EQ(created.configuration.desktop_x, 1920);
  c.HandleControlRecord(Answer(MESSAGE_TYPE_CREATE_MONITOR_RESULT, sent[0], 2));
  c.HandleControlRecord(HostMonitor(2, created.configuration));
  ASSERT_NE(c.StreamConfiguration(2), nullptr);

  // It goes away again: the host removes stream 2 and the controller forgets it.
  ASSERT_EQ(RunTool({zorvan::test::kXrandr, "--delmonitor", "SIDE"}), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return sent.size() == 2; })) << "no record after the monitor was removed";
  ASSERT_EQ(TypeOf(sent[1]), MESSAGE_TYPE_REMOVE_MONITOR);
  EXPECT_EQ(LoadRecord<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(sent[1].data()) + 32), 2u);
  c.HandleControlRecord(Answer(MESSAGE_TYPE_MONITOR_RESULT, sent[1], 2));
  EXPECT_EQ(c.StreamConfiguration(2), nullptr);
  EXPECT_NE(c.StreamConfiguration(1), nullptr);
  EXPECT_EQ(displays.RequestInFlight(), 0u);
  EXPECT_EQ(sent.size(), 2);
  EXPECT_TRUE(c.error().isEmpty()) << c.error().toStdString();

  // The session ends: mirroring is off and the host's monitors are forgotten.
  c.disconnectHost();
  EXPECT_FALSE(displays.active);
  EXPECT_TRUE(displays.HostMonitors().empty());
}

}  // namespace
}  // namespace zorvanesse::app

int main(int argc, char** argv) {
  return zorvan::test::RunTestsOnRandrDisplay(argc, argv, "controller displays test");
}
