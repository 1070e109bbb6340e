#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <utility>

#include "app/ApplicationController.h"
#include "app/ClientTray.h"
#include "media/video/VideoSurface.h"
#include "qml/ApplicationFonts.h"
#include "qml/QmlTypes.h"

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

// The fonts and both icon sets are part of every build (a missing one stops the
// configuration): each font loads as the family the controls name, every icon the
// controls use is there, and the feather set is there whole.
TEST(QmlModule, FontsAndIconSetsAreBuiltIn) {
  const std::pair<const char*, const char*> fonts[] = {
      {":/assets/assets/fonts/Inter.ttf", "Inter"},
      {":/assets/assets/fonts/JetBrainsMono.ttf", "JetBrains Mono"}};
  for (const auto& [path, family] : fonts) {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
    ASSERT_NE(id, -1) << path << " is missing or not a font";
    EXPECT_TRUE(QFontDatabase::applicationFontFamilies(id).contains(QString::fromLatin1(family)))
        << path << ": " << QFontDatabase::applicationFontFamilies(id).join(u',').toStdString();
  }

  const char* lucide[] = {
      "activity",     "arrow-left",   "arrow-right", "bookmark",      "check",
      "chevron-down", "circle-alert", "cpu",         "ellipsis",      "eye-off",
      "eye",          "globe",        "keyboard",    "loader-circle", "lock-keyhole",
      "log-out",      "maximize",     "mic",         "monitor",       "mouse-pointer-2",
      "play",         "plus",         "refresh-cw",  "search",        "shield-check",
      "square",       "user-round",   "users",       "volume-2",      "x"};
  for (const char* name : lucide) {
    const QString path =
        QStringLiteral(":/assets/assets/icons/lucide/%1.svg").arg(QLatin1String(name));
    EXPECT_TRUE(ReadResource(path.toLatin1().constData()).contains("<svg")) << path.toStdString();
  }

  // feather-icons 4.29.2, as scripts/npm/package.json pins it, has 287 icons; the folder
  // also holds our own drawings in the same style (src/assets/icons/feather).
  const QStringList feather =
      QDir(QStringLiteral(":/assets/assets/icons/feather")).entryList(QDir::Files);
  const QStringList own =
      QDir(QStringLiteral(ZV_SOURCE_DIR "/src/assets/icons/feather")).entryList(QDir::Files);
  EXPECT_EQ(own.size(), 3);
  EXPECT_EQ(feather.size(), 287 + own.size());
  for (const char* name : {"monitor.svg", "x.svg", "wifi-off.svg", "zoom-out.svg"}) {
    const QString path = QStringLiteral(":/assets/assets/icons/feather/") + QLatin1String(name);
    EXPECT_TRUE(ReadResource(path.toLatin1().constData()).contains("<svg")) << path.toStdString();
  }
}

class MainWindow : public ::testing::TestWithParam<const char*> {};

TEST_P(MainWindow, LoadsFromTheModuleAsAHiddenWindow) {
  // Start-up registers the video item before it loads Main; the pages name it.
  qmlRegisterType<media::VideoSurface>("Zorvanesse", 1, 0, "VideoSurface");
  qml::RegisterQmlTypes();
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
