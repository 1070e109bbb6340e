// RtcTransport end to end against the local test host, inside the test network namespace:
// the offer goes to the host through its control socket, the answer comes back, the
// handshake completes, the host's start records arrive, its H.264 units (3 % of their
// packets dropped on the host's path) reach the unit sink complete and in order, pointer
// motion sent while the transport thread is busy arrives coalesced, and Disconnect ends
// the session on both sides; once directly and once relay-only through a private coturn.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>
#include <fstream>
#include <thread>

#include "rtc/peers/ChildProcess.h"
#include "rtc/peers/TurnServer.h"
#include "support/InputRecords.h"
#include "support/QtWait.h"
#include "support/TestHostControl.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::transport {
namespace {

constexpr int kFrames = 45;

constexpr int kWaitMs = 30000;
using zorvan::test::ProcessEventsUntil;

std::vector<QJsonObject> ReadLog(const std::string& path) {
  std::vector<QJsonObject> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    events.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  return events;
}

int CountEvents(const std::string& path, const QString& event, int type = -1) {
  int n = 0;
  for (const auto& e : ReadLog(path))
    if (e.value("event").toString() == event && (type < 0 || e.value("type").toInt() == type)) ++n;
  return n;
}

using zorvan::test::AskHost;

class TransportEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(TransportEndToEnd, SessionWithTheTestHost) {
  const bool relayOnly = GetParam();
  // The relay listens on the namespace's own address: the peer layer reaches a TURN server
  // from a host address only.
  const char* address = getenv("ZV_TEST_ADDR_A");
  ASSERT_NE(address, nullptr) << "needs the test namespace's veth pair (scripts/with-test-services)";
  rtc::test::TurnServer turn(address);
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  const std::string dir = ::testing::TempDir();
  const std::string tag = std::to_string(getpid()) + (relayOnly ? "-relay" : "-direct");
  const std::string socketPath = "/tmp/zv-host-" + tag + ".sock";
  const std::string logPath = dir + "zv-host-" + tag + ".log";
  unlink(logPath.c_str());
  std::vector<std::string> args = {ZV_TEST_HOST_PATH, "--control", socketPath, "--log", logPath,
                                   "--video", std::to_string(kFrames), "--loss", "3"};
  if (relayOnly) args.push_back("--relay-only");
  rtc::test::ChildProcess host(args, false);
  ASSERT_TRUE(ProcessEventsUntil([&] { return access(socketPath.c_str(), F_OK) == 0; }, 10000))
      << "the test host did not listen";

  QThread thread;
  thread.setObjectName(kTransportThreadName);
  auto* transport = new RtcTransport();
  transport->moveToThread(&thread);
  thread.start();
  std::mutex mutex;
  std::vector<std::shared_ptr<CompletedAccessUnit>> units;
  std::vector<PushResult> results;
  transport->SetMediaSinks(
      [&](std::shared_ptr<CompletedAccessUnit> unit) {
        std::lock_guard lock(mutex);
        units.push_back(std::move(unit));
      },
      [&](PushResult r) {
        std::lock_guard lock(mutex);
        results.push_back(r);
      },
      nullptr);
  QSignalSpy offers(transport, &RtcTransport::OfferPrepared);
  QSignalSpy connected(transport, &RtcTransport::Connected);
  QSignalSpy failed(transport, &RtcTransport::ConnectionFailed);
  QSignalSpy disconnected(transport, &RtcTransport::Disconnected);
  QSignalSpy records(transport, &RtcTransport::ControlRecord);
  QSignalSpy routes(transport, &RtcTransport::RouteChanged);

  const QJsonArray ice{QJsonObject{{"urls", QJsonArray{QString::fromStdString(turn.url())}},
                                   {"username", rtc::test::TurnServer::kUser},
                                   {"credential", rtc::test::TurnServer::kPassword}}};
  transport->Prepare(QJsonObject{{"ice_servers", ice}});
  ASSERT_TRUE(ProcessEventsUntil([&] { return offers.count() == 1 || failed.count() > 0; }, kWaitMs));
  ASSERT_EQ(failed.count(), 0) << failed.at(0).at(0).toString().toStdString();
  const QJsonObject reply =
      AskHost(socketPath, QJsonObject{{"offer", offers.at(0).at(0).toJsonObject().value("sdp")},
                                      {"session_mode", "desktop"},
                                      {"ice_servers", ice}});
  ASSERT_TRUE(reply.contains("answer")) << QJsonDocument(reply).toJson().toStdString();
  transport->ApplyAnswer(
      QJsonObject{{"webrtc", QJsonObject{{"answer", QJsonObject{{"type", "answer"},
                                                                 {"sdp", reply.value("answer")}}}}},
                  {"host_name", "Local Test Host"},
                  {"ticket", "ticket-e2e"}},
      "alice", "e2e-password");
  ASSERT_TRUE(ProcessEventsUntil([&] { return connected.count() == 1 || failed.count() > 0; }, kWaitMs));
  ASSERT_EQ(failed.count(), 0) << failed.at(0).at(0).toString().toStdString();
  EXPECT_EQ(connected.at(0).at(0).toString(), QStringLiteral("Local Test Host"));
  EXPECT_TRUE(transport->NativeMediaNegotiated());
  EXPECT_EQ(CountEvents(logPath, "hello"), 1);

  // The host's start records: monitor result, stream configuration.
  ASSERT_TRUE(ProcessEventsUntil([&] { return records.count() >= 2; }, kWaitMs));
  const QByteArray streamConfiguration = records.at(1).at(0).toByteArray();
  ASSERT_EQ(streamConfiguration.size(), 92);
  EXPECT_EQ(uint8_t(streamConfiguration[6]) | uint8_t(streamConfiguration[7]) << 8, 0x302);
  if (relayOnly) {
    ASSERT_TRUE(ProcessEventsUntil([&] { return routes.count() >= 1; }, kWaitMs));
    EXPECT_EQ(routes.last().at(0).toString(), QStringLiteral("Relay"));
  }

  // Video: every unit, complete and in order, despite the loss.
  ASSERT_TRUE(ProcessEventsUntil([&] { return CountEvents(logPath, "video-done") == 1; }, 60000));
  ASSERT_TRUE(ProcessEventsUntil([&] {
    std::lock_guard lock(mutex);
    return units.size() >= size_t(kFrames);
  }, 15000)) << "units delivered: " << units.size();
  {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i]->frameNumber, i + 1);
      EXPECT_EQ(uint8_t(units[i]->bytes[4]) & 0x1F, 9);  // delimiter first
    }
    EXPECT_TRUE(units[0]->IsKey());
    EXPECT_TRUE(results.empty());
  }
  bool sawDrops = false;
  for (const auto& e : ReadLog(logPath))
    if (e.value("event").toString() == "video-done") sawDrops = e.value("dropped_packets").toInt() > 0;
  EXPECT_TRUE(sawDrops) << "no packet was dropped on the host's path";

  // Input: motion queued while the transport thread is busy coalesces into one record.
  {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<void> releaseOnExit(nullptr, [release](void*) { release->store(true); });
    QMetaObject::invokeMethod(transport, [release, held] {
      held->store(true);
      while (!release->load()) QThread::msleep(1);
    }, Qt::QueuedConnection);
    while (!held->load()) QThread::msleep(1);
    for (uint64_t s = 1; s <= 100; ++s)
      ASSERT_TRUE(transport->SendMouse(
          QByteArray::fromStdString(std::string(reinterpret_cast<const char*>(
              zorvan::testing::AbsolutePointer(1, s, uint16_t(s * 100)).data()), 44)), true));
    const auto key = zorvan::testing::Keyboard(30, true, 101);
    ASSERT_TRUE(transport->SendKeyboard(QByteArray(reinterpret_cast<const char*>(key.data()), 36)));
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return CountEvents(logPath, "record", 0x202) == 1; }, kWaitMs));
  int pointers = 0;
  uint64_t lastSequence = 0;
  for (const auto& e : ReadLog(logPath))
    if (e.value("event").toString() == "record" && e.value("type").toInt() == 0x201) {
      ++pointers;
      lastSequence = uint64_t(e.value("sequence").toInteger());
    }
  EXPECT_EQ(pointers, 1);
  EXPECT_EQ(lastSequence, 100u);
  EXPECT_EQ(CountEvents(logPath, "record", 0x204), 4);  // the input-stream hellos

  transport->Disconnect();
  EXPECT_FALSE(transport->IsConnected());
  EXPECT_TRUE(ProcessEventsUntil([&] { return CountEvents(logPath, "closed") >= 1; }, 30000));
  QMetaObject::invokeMethod(transport, [&] {
    transport->Stop();
    delete transport;
  }, Qt::BlockingQueuedConnection);
  thread.quit();
  thread.wait();
  EXPECT_EQ(disconnected.count(), 0);
  unlink(logPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(Routes, TransportEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RelayOnly" : "Direct"; });

}  // namespace
}  // namespace zorvanesse::transport
