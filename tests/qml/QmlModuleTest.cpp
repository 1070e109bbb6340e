#include <gtest/gtest.h>

#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>

#include "app/ApplicationController.h"
#include "app/ClientTray.h"
#include "qml/ApplicationFonts.h"

namespace zorvanesse::app {
namespace {

QByteArray ReadResource(const char* path) {
  QFile file(QString::fromLatin1(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(QmlModule, ResourceTreesAreRegistered) {
  for (const char* path :
       {":/qt/qml/Zorvanesse/qmldir", ":/qt/qml/Zorvanesse/qml/Main.qml",
        ":/qt/qml/Zorvanesse/qml/MonitorWindowManager.qml", ":/assets/assets/icons/app.ico",
        ":/assets/assets/icons/logo-single.svg", ":/assets/assets/icons/monitor.svg",
        ":/rail/surface.vert.qsb", ":/rail/surface.frag.qsb"}) {
    EXPECT_TRUE(QFile::exists(QString::fromLatin1(path))) << path;
  }
  const QByteArray qmldir = ReadResource(":/qt/qml/Zorvanesse/qmldir");
  EXPECT_TRUE(qmldir.startsWith("module Zorvanesse\n")) << qmldir.toStdString();
  EXPECT_TRUE(qmldir.contains("prefer :/qt/qml/Zorvanesse/"));
  EXPECT_TRUE(qmldir.contains("singleton MonitorWindowManager 1.0 qml/MonitorWindowManager.qml"));
  EXPECT_TRUE(qmldir.contains("Main 1.0 qml/Main.qml"));
}

// Each directory of QML sources prefers the module's path and lists the module's types
// (module-relative paths), so its files resolve them without importing the module.
TEST(QmlModule, DirectoryQmldirFilesPreferTheModule) {
  const QByteArray module = ReadResource(":/qt/qml/Zorvanesse/qmldir");
  const qsizetype entries = module.indexOf("prefer :/qt/qml/Zorvanesse/\n");
  ASSERT_GE(entries, 0);
  const QByteArray types = module.mid(entries).trimmed();
  for (const char* dir : {"", "components/", "overlay/", "pages/", "windows/"}) {
    const QByteArray path = QByteArray(":/qt/qml/Zorvanesse/qml/") + dir + "qmldir";
    const QByteArray qmldir = ReadResource(path.constData());
    EXPECT_TRUE(qmldir.startsWith("prefer :/qt/qml/Zorvanesse/\n")) << path.constData();
    EXPECT_EQ(qmldir.trimmed().toStdString(), types.toStdString()) << path.constData();
  }
}

// The families the QML files name but Linux lacks are drawn in Inter, set up once.
TEST(QmlModule, MissingFamiliesAreDrawnInInter) {
  ASSERT_TRUE(QFontInfo(QFont(QStringLiteral("Inter"))).family().startsWith(QStringLiteral("Inter")))
      << "the Inter font (Debian package fonts-inter) is not installed";
  qml::InstallApplicationFonts();
  qml::InstallApplicationFonts();
  for (const qml::FontSubstitute& entry : qml::kFontSubstitutes) {
    const QString drawn = QFontInfo(QFont(QString::fromLatin1(entry.family))).family();
    EXPECT_TRUE(drawn.startsWith(QStringLiteral("Inter"))) << entry.family << " -> " << drawn.toStdString();
  }
}

TEST(QmlModule, InstalledFontsAndIconSetsAreCopiedIn) {
  if (QFile::exists(QStringLiteral("/usr/share/fonts/opentype/inter/Inter-Regular.otf"))) {
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/assets/assets/fonts/Inter.ttf")));
  }
  if (QFile::exists(QStringLiteral(":/assets/assets/icons/lucide/x.svg"))) {
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/assets/assets/icons/lucide/mouse-pointer-2.svg")));
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/assets/assets/icons/feather/monitor.svg")));
  }
}

class MainWindow : public ::testing::TestWithParam<const char*> {};

TEST_P(MainWindow, LoadsFromTheModuleAsAHiddenWindow) {
  ApplicationController controller;
  ClientTray tray(&controller);
  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("Tray"), &tray);
  engine.rootContext()->setContextProperty(QStringLiteral("App"), &controller);
  engine.load(QUrl(QString::fromLatin1(GetParam())));
  ASSERT_EQ(engine.rootObjects().size(), 1);
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->title(), QStringLiteral("Zorvanesse Client"));
}

INSTANTIATE_TEST_SUITE_P(Urls, MainWindow,
                         ::testing::Values("qrc:/qt/qml/Zorvanesse/qml/Main.qml",
                                           "qrc:/qt/qml/Zorvanesse/qml/./pages/../Main.qml",
                                           "qrc:///qt/qml/Zorvanesse/qml//Main.qml"));

}  // namespace
}  // namespace zorvanesse::app
