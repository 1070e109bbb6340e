// RtcTransport end to end against the local test host, inside the test network namespace:
// the offer goes to the host through its control socket, the answer comes back, the
// handshake completes, the host's start records arrive, its H.264 units (3 % of their
// packets dropped on the host's path) reach the unit sink complete and in order, pointer
// motion sent while the transport thread is busy arrives coalesced, and Disconnect ends
// the session on both sides; once directly and once relay-only through a private coturn.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSignalSpy>
#include <QThread>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "rtc/peers/TurnServer.h"
#include "support/InputRecords.h"
#include "support/QtWait.h"
#include "support/TestHostSession.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::transport {
namespace {

constexpr int kFrames = 45;

constexpr int kWaitMs = 30000;
using zorvan::test::ProcessEventsUntil;
using zorvan::test::TestHostSession;

// The host's logged events named `event` (and of record type `type`, when given).
int CountEvents(const TestHostSession& session, const QString& event, int type = -1) {
  int n = 0;
  for (const auto& e : session.Events(event))
    if (type < 0 || e.value("type").toInt() == type) ++n;
  return n;
}

class TransportEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(TransportEndToEnd, SessionWithTheTestHost) {
  const bool relayOnly = GetParam();
  // The relay listens on the namespace's own address: the peer layer reaches a TURN server
  // from a host address only.
  const char* address = getenv("ZV_TEST_ADDR_A");
  ASSERT_NE(address, nullptr) << "needs the test namespace's veth pair (scripts/with-test-services)";
  rtc::test::TurnServer turn(address);
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  std::vector<std::string> hostArguments = {"--video", std::to_string(kFrames), "--loss", "3"};
  if (relayOnly) hostArguments.push_back("--relay-only");
  // Before the session: the transport thread fills them until the session ends.
  std::mutex mutex;
  std::vector<std::shared_ptr<CompletedAccessUnit>> units;
  std::vector<PushResult> results;
  std::optional<TestHostSession> session;
  session.emplace(relayOnly ? "transport-relay" : "transport-direct", hostArguments,
                  ZV_TEST_HOST_PATH);
  RtcTransport* transport = session->transport();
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
  QSignalSpy connected(transport, &RtcTransport::Connected);
  QSignalSpy disconnected(transport, &RtcTransport::Disconnected);
  QSignalSpy records(transport, &RtcTransport::ControlRecord);
  QSignalSpy routes(transport, &RtcTransport::RouteChanged);

  const QJsonArray ice{QJsonObject{{"urls", QJsonArray{QString::fromStdString(turn.url())}},
                                   {"username", rtc::test::TurnServer::kUser},
                                   {"credential", rtc::test::TurnServer::kPassword}}};
  const std::string error = session->Connect(ice);
  ASSERT_EQ(error, "");
  ASSERT_EQ(connected.count(), 1);
  EXPECT_EQ(connected.at(0).at(0).toString(), QStringLiteral("Local Test Host"));
  EXPECT_TRUE(transport->NativeMediaNegotiated());
  EXPECT_EQ(CountEvents(*session, "hello"), 1);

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
  ASSERT_TRUE(ProcessEventsUntil([&] { return CountEvents(*session, "video-done") == 1; }, 60000));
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
  for (const auto& e : session->Events("video-done")) sawDrops = e.value("dropped_packets").toInt() > 0;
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
  ASSERT_TRUE(ProcessEventsUntil([&] { return CountEvents(*session, "record", 0x202) == 1; }, kWaitMs));
  int pointers = 0;
  uint64_t lastSequence = 0;
  for (const auto& e : session->Events("record"))
    if (e.value("type").toInt() == 0x201) {
      ++pointers;
      lastSequence = uint64_t(e.value("sequence").toInteger());
    }
  EXPECT_EQ(pointers, 1);
  EXPECT_EQ(lastSequence, 100u);
  EXPECT_EQ(CountEvents(*session, "record", 0x204), 4);  // the input-stream hellos

  transport->Disconnect();
  EXPECT_FALSE(transport->IsConnected());
  EXPECT_TRUE(ProcessEventsUntil([&] { return CountEvents(*session, "closed") >= 1; }, 30000));
  session.reset();  // stops and deletes the transport, then the host
  EXPECT_EQ(disconnected.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, TransportEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RelayOnly" : "Direct"; });

}  // namespace
}  // namespace zorvanesse::transport
