// The display mirror on real X screens: a private Xvfb with a framebuffer wide enough for
// two RandR monitors (one on an output with a real modeline, one without an output), read
// through Qt's xcb platform; then a monitor added and removed while mirroring is on, which
// must lead to one creation and one removal at the scripted host.
//
// The program starts its own X server (the test services' display is too small for two
// monitors side by side), so it defines main() and creates the application afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <cmath>
#include <memory>

#include "app/ClientDisplays.h"
#include "support/QtWait.h"
#include "support/RandrDisplay.h"
#include "support/TestRunner.h"

namespace zorvanesse::rail {
namespace {

using namespace zorvan::protocol;

using zorvan::test::kXrandr;
using zorvan::test::ProcessEventsUntil;
using zorvan::test::RunTool;

TEST(ClientDisplaysScreenTest, EnumeratesRandrMonitors) {
  const QList<ClientDisplays::Display> list = ClientDisplays::Enumerate();
  ASSERT_EQ(list.size(), 2);

  const ClientDisplays::Display& left = list[0];
  EXPECT_EQ(left.name, "LEFT");
  EXPECT_TRUE(left.primary);
  EXPECT_EQ(left.configuration.mode.width, 1920u);
  EXPECT_EQ(left.configuration.mode.height, 1080u);
  EXPECT_EQ(left.configuration.mode.desktop_x, 0);
  EXPECT_EQ(left.configuration.mode.desktop_y, 0);
  // The exact fraction of the modeline: 173 MHz over 2576 x 1120 pixels.
  EXPECT_EQ(left.configuration.mode.frame_rate_numerator, 540625u);
  EXPECT_EQ(left.configuration.mode.frame_rate_denominator, 9016u);
  EXPECT_EQ(left.configuration.mode.value_7, 100u);
  EXPECT_EQ(left.configuration.mode.value_17, 1u);
  EXPECT_EQ(left.workArea.width, 1920);
  EXPECT_EQ(left.workArea.height, 1080);

  const ClientDisplays::Display& right = list[1];
  EXPECT_EQ(right.name, "RIGHT");
  EXPECT_FALSE(right.primary);
  EXPECT_EQ(right.configuration.mode.width, 1280u);
  EXPECT_EQ(right.configuration.mode.height, 720u);
  EXPECT_EQ(right.configuration.mode.desktop_x, 1920);
  EXPECT_EQ(right.configuration.mode.desktop_y, 0);
  // No output, so no mode: Qt's figure in thousandths of a hertz.
  QScreen* screen = nullptr;
  for (QScreen* s : QGuiApplication::screens()) {
    if (s->name() == "RIGHT") screen = s;
  }
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(right.configuration.mode.frame_rate_numerator,
            uint32_t(std::lround(screen->refreshRate() * 1000)));
  EXPECT_EQ(right.configuration.mode.frame_rate_denominator, 1000u);
  EXPECT_EQ(right.workArea.x, 1920);
}

TEST(ClientDisplaysScreenTest, MonitorAddedAndRemovedWhileMirroring) {
  uint64_t sequence = 0, requestIds = 0;
  ClientDisplays displays(&sequence, &requestIds);
  std::vector<std::pair<uint16_t, QByteArray>> sent;
  std::vector<quint32> removed;
  std::vector<size_t> areaCounts;
  std::vector<QString> errors;
  displays.sendCallback = [&](QByteArray record) {
    sent.emplace_back(LoadRecord<RecordHeader>(reinterpret_cast<const uint8_t*>(record.data())).type,
                      record);
    return true;
  };
  displays.streamRemovedCallback = [&](quint32 stream) { removed.push_back(stream); };
  displays.workAreasCallback = [&](std::vector<zorvan::protocol::rail::MonitorWorkArea> areas) {
    areaCounts.push_back(areas.size());
  };
  displays.errorCallback = [&](QString text) { errors.push_back(text); };
  displays.active = true;
  displays.Synchronize();
  ASSERT_EQ(displays.Displays().size(), 2);
  auto answer = [&](uint16_t type, uint32_t stream) {
    const QByteArray& request = sent.back().second;
    MonitorResult result;
    result.header = MakeRecordHeader(static_cast<MessageType>(type), 1);
    result.request_id = LoadRecord<uint64_t>(reinterpret_cast<const uint8_t*>(request.data()) + 24);
    result.stream_id = stream;
    QByteArray bytes(sizeof result, Qt::Uninitialized);
    StoreRecord(result, reinterpret_cast<uint8_t*>(bytes.data()));
    return displays.HandleReply(bytes, type);
  };

  // The host announces its first monitor; the second display is created on it.
  displays.UpdateHostMonitor(0, displays.Displays()[0].configuration);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].first, MESSAGE_TYPE_CREATE_MONITOR);
  ASSERT_TRUE(answer(MESSAGE_TYPE_CREATE_MONITOR_RESULT, 1));
  ASSERT_TRUE(ProcessEventsUntil([&] { return areaCounts.size() == 1; }));
  EXPECT_EQ(areaCounts.back(), 2u);
  sent.clear();

  ASSERT_EQ(RunTool({kXrandr, "--setmonitor", "SIDE", "640/170x360/95+1920+720", "none"}), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !sent.empty(); })) << "no record after the monitor was added";
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].first, MESSAGE_TYPE_CREATE_MONITOR);
  const auto created = LoadRecord<CreateMonitorRequest>(
      reinterpret_cast<const uint8_t*>(sent[0].second.data()));
  EXPECT_EQ(created.configuration.width, 640u);
  EXPECT_EQ(created.configuration.height, 360u);
  EXPECT_EQ(created.configuration.desktop_x, 1920);
  EXPECT_EQ(created.configuration.desktop_y, 720);
  ASSERT_TRUE(answer(MESSAGE_TYPE_CREATE_MONITOR_RESULT, 2));
  ASSERT_TRUE(ProcessEventsUntil([&] { return areaCounts.size() == 2; }));
  EXPECT_EQ(areaCounts.back(), 3u);

  ASSERT_EQ(RunTool({kXrandr, "--delmonitor", "SIDE"}), 0);
  ASSERT_TRUE(ProcessEventsUntil([&] { return sent.size() == 2; })) << "no record after the monitor was removed";
  ASSERT_EQ(sent[1].first, MESSAGE_TYPE_REMOVE_MONITOR);
  EXPECT_EQ(LoadRecord<uint32_t>(reinterpret_cast<const uint8_t*>(sent[1].second.data()) + 32), 2u);
  ASSERT_TRUE(answer(MESSAGE_TYPE_MONITOR_RESULT, 2));
  ASSERT_TRUE(ProcessEventsUntil([&] { return areaCounts.size() == 3; }));
  EXPECT_EQ(areaCounts.back(), 2u);
  EXPECT_EQ(removed, std::vector<quint32>{2});
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace zorvanesse::rail

int main(int argc, char** argv) {
  return zorvan::test::RunTestsOnRandrDisplay(argc, argv, "client displays test");
}
