// The host picker with a service that lists far more hosts than asked for, one of them
// with a name of 1 MiB: the main window and its pages over the real application
// controller and the local test service (as the real API origin), on a private X
// display. The client keeps a bounded list (refusing the rest in one log line), shows the
// huge name cut, makes only the rows in and near the view while the list scrolls from top
// to bottom in ten steps, filters it, and keeps resident memory within kMemoryBoundBytes
// above what it held on its sign-in page. The GUI thread's longest stretch of its own
// processor time between two turns of its event loop is printed for loading, scrolling and
// filtering, and held to kTurnBoundMs in the optimised build (support/TimeBound.h).
//
// The program sets the application up as the client does, so it defines main(); it runs
// inside tests/service/run-in-namespace and tests/support/own-display.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cmath>

#include "app/ApplicationController.h"
#include "model/HostListModel.h"
#include "model/ShownText.h"
#include "support/CategoryLog.h"
#include "support/GuiTurnWatch.h"
#include "support/QtWait.h"
#include "support/RealClient.h"
#include "support/TestRunner.h"
#include "support/TestService.h"
#include "support/TimeBound.h"

Q_IMPORT_QML_PLUGIN(ZorvanessePlugin)

namespace zorvanesse::app {
namespace {

using zorvan::test::FindItem;
using zorvan::test::GuiTurnWatch;
using zorvan::test::ProcessEventsUntil;
using zorvan::test::ResidentBytes;
using zorvan::test::WithinTimeBound;

constexpr int kListedHosts = 10000;
constexpr int kHugeNameRow = 3;
constexpr qsizetype kHugeNameChars = 1 << 20;
constexpr qint64 kTurnBoundMs = 800;
constexpr quint64 kMemoryBoundBytes = 256ull << 20;
constexpr int kWaitMs = 60000;

QJsonArray ListedHosts() {
  QJsonArray hosts;
  for (int i = 0; i < kListedHosts; ++i) {
    hosts.append(QJsonObject{
        {"id", QStringLiteral("host-%1").arg(i)},
        {"name", i == kHugeNameRow ? QString(kHugeNameChars, u'N') : QStringLiteral("Host %1").arg(i)},
        {"os_name", "Windows"},
        {"os_version", "11"},
        {"agent_version", "0.1.5"},
        {"is_owner", i % 2 == 0},
        {"can_connect", true}});
  }
  return hosts;
}

// Runs the events until the window has drawn a new frame.
bool Drawn(QQuickWindow* window) {
  bool swapped = false;
  const auto connection =
      QObject::connect(window, &QQuickWindow::frameSwapped, [&swapped] { swapped = true; });
  window->update();
  const bool ok = ProcessEventsUntil([&] { return swapped; }, kWaitMs);
  QObject::disconnect(connection);
  return ok;
}

void Report(const char* phase, GuiTurnWatch& watch) {
  watch.Turn();  // the stretch since the last turn counts too
  std::printf("[host list] %s: GUI thread worst %lld ms processor time in a %lld ms gap, worst gap %lld ms\n",
              phase, watch.WorstCpuMs(), watch.WorstCpuWallMs(), watch.WorstWallMs());
  EXPECT_TRUE(WithinTimeBound(watch.WorstCpuMs(), kTurnBoundMs)) << phase << ": the GUI thread stalled";
}

// The rows the list has made and shows.
int MadeRows(QQuickItem* list) {
  int made = 0;
  for (const QQuickItem* item : list->property("contentItem").value<QQuickItem*>()->childItems())
    made += item->objectName().startsWith(QStringLiteral("hostRow")) && item->isVisible();
  return made;
}

TEST(HostListLoad, ALongListAndAHugeNameKeepThePageResponsive) {
  testing::TestService service;
  const QString missing = testing::TestService::Missing();
  ASSERT_TRUE(missing.isEmpty()) << "the local test service is not reachable: " << missing.toStdString();
  ASSERT_TRUE(service.Reset());
  ASSERT_TRUE(service.Configure(QJsonObject{{"hosts", ListedHosts()}}));

  zorvan::test::RealClient client;
  QQuickWindow* window = client.window;
  ASSERT_NE(window, nullptr) << "the main window did not load";
  ApplicationController& c = *client.controller;
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWaitMs));
  c.Start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return c.page() == "signIn"; }, kWaitMs)) << c.page().toStdString();
  ASSERT_TRUE(Drawn(window));
  const quint64 baseline = ResidentBytes();
  const GuiTurnWatch whole;  // the peak of resident memory over every step below

  // Signing in loads the list.
  zorvan::test::CategoryLog log("zorvanesse.app");
  QQuickItem* picker = nullptr;
  {
    GuiTurnWatch watch;
    c.signInWithPassword(QStringLiteral("user@example.com"), QStringLiteral("correct horse battery"));
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
          picker = FindItem(window->contentItem(), QStringLiteral("hostPicker"));
          return picker && picker->property("allCount").toInt() == model::kMaxHosts;
        },
        kWaitMs))
        << "page " << c.page().toStdString() << ", error '" << c.error().toStdString() << "'";
    ASSERT_TRUE(Drawn(window));
    Report("sign-in and load", watch);
  }
  const QStringList lines = log.Lines().filter(QStringLiteral("Host list:"));
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains(QStringLiteral("refused %1 beyond them").arg(kListedHosts - model::kMaxHosts)))
      << lines[0].toStdString();
  // The whole name stays with the list; the row shows it cut.
  EXPECT_EQ(c.HostList().HostAt(kHugeNameRow)->name.size(), kHugeNameChars);
  QQuickItem* hugeRow = FindItem(picker, QStringLiteral("hostRow%1").arg(kHugeNameRow));
  ASSERT_NE(hugeRow, nullptr);
  EXPECT_EQ(FindItem(hugeRow, QStringLiteral("hostName"))->property("text").toString(),
            QString(model::kMaxShownServiceChars, u'N'));

  // Ten steps from the top of the list to its end, each drawn. At each the list has made
  // only the rows in its view and at most a view's worth above and below it.
  QQuickItem* list = FindItem(picker, QStringLiteral("deviceList"));
  ASSERT_NE(list, nullptr);
  const qreal rowPitch = hugeRow->height() + list->property("spacing").toReal();
  ASSERT_GT(rowPitch, 0);
  const int rowsNear = 3 * int(std::ceil(list->height() / rowPitch));
  int mostMade = MadeRows(list);
  {
    GuiTurnWatch watch;
    const qreal end = list->property("contentHeight").toReal() - list->height();
    ASSERT_GT(end, 0);
    for (int step = 1; step <= 10; ++step) {
      list->setProperty("contentY", end * step / 10);
      ASSERT_TRUE(Drawn(window));
      mostMade = std::max(mostMade, MadeRows(list));
    }
    ASSERT_NE(FindItem(list, QStringLiteral("hostRow%1").arg(model::kMaxHosts - 1)), nullptr)
        << "the last row is in view";
    Report("scrolling", watch);
  }
  std::printf("[host list] at most %d of %d rows made while scrolling\n", mostMade, model::kMaxHosts);
  EXPECT_LE(mostMade, rowsNear) << "the list made rows far from its view";

  // Typing a filter and clearing it again.
  {
    GuiTurnWatch watch;
    QQuickItem* filter = FindItem(picker, QStringLiteral("hostFilter"));
    ASSERT_NE(filter, nullptr);
    filter->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_7);
    ASSERT_TRUE(ProcessEventsUntil([&] { return picker->property("matchingCount").toInt() == 271; }, kWaitMs))
        << picker->property("matchingCount").toInt();
    ASSERT_TRUE(Drawn(window));
    QTest::keyClick(window, Qt::Key_Backspace);
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return picker->property("matchingCount").toInt() == model::kMaxHosts; }, kWaitMs));
    ASSERT_TRUE(Drawn(window));
    Report("filtering", watch);
  }
  const quint64 peak = whole.PeakBytes();
  std::printf("[host list] resident %llu MiB on the sign-in page, peak %llu MiB\n", baseline >> 20, peak >> 20);
  EXPECT_LE(peak, baseline + kMemoryBoundBytes) << "resident memory grew past its bound";

  c.signOut();
}

}  // namespace
}  // namespace zorvanesse::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  if (!zorvan::test::PrepareClientQml()) {
    std::fprintf(stderr, "host list load test: the graphics device could not be initialised\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return zorvan::test::RunAllTests();
}
