#pragma once
// The real client's user interface over the real application controller, set up as
// start-up sets it up, for the tests and benchmarks that drive the whole of it: the Basic
// style, the application's fonts, the graphics device and the module's C++ types
// (PrepareClientQml), then Main with "App" and "Tray" and the main window bound to the
// graphics device (RealClient). The sign-in is kept in memory, never in a keyring. Find and
// FindItem look up the window's objects by name.
// Thread contract: GUI thread. PrepareClientQml once, after the application object exists
// and before the first QML component is created.
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QtQml/qqml.h>
#include <memory>

#include "app/ApplicationController.h"
#include "app/ClientTray.h"
#include "media/video/D3D11GraphicsProvider.h"
#include "media/video/VideoSurface.h"
#include "qml/ApplicationFonts.h"
#include "qml/QmlTypes.h"
#include "support/MemorySecretStore.h"

namespace zorvan::test {

// False when the graphics device could not be initialised.
inline bool PrepareClientQml() {
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  zorvanesse::qml::InstallApplicationFonts();
  if (!zorvanesse::media::D3D11GraphicsProvider::Instance().Initialize()) return false;
  qmlRegisterType<zorvanesse::media::VideoSurface>("Zorvanesse", 1, 0, "VideoSurface");
  zorvanesse::qml::RegisterQmlTypes();
  return true;
}

struct RealClient {
  // Loads Main; `window` stays null when it did not load or could not be bound.
  RealClient() {
    zorvanesse::app::ApplicationController::TestOptions options;
    options.secretStore = std::make_unique<zorvanesse::testing::MemorySecretStore>();
    controller = std::make_unique<zorvanesse::app::ApplicationController>(std::move(options), nullptr);
    tray = std::make_unique<zorvanesse::app::ClientTray>(controller.get());
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("Tray"), tray.get());
    engine->rootContext()->setContextProperty(QStringLiteral("App"), controller.get());
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Zorvanesse/qml/Main.qml")));
    auto* loaded = qobject_cast<QQuickWindow*>(engine->rootObjects().value(0));
    if (!loaded || !zorvanesse::media::D3D11GraphicsProvider::Instance().InstallOnWindow(loaded, false)) return;
    window = loaded;
    controller->SetMainWindow(window);
    tray->SetMainWindow(window);
  }
  // The window first, then the tray and the controller it names.
  ~RealClient() {
    engine.reset();
    tray.reset();
    controller.reset();
  }
  RealClient(const RealClient&) = delete;
  RealClient& operator=(const RealClient&) = delete;

  std::unique_ptr<zorvanesse::app::ApplicationController> controller;
  std::unique_ptr<zorvanesse::app::ClientTray> tray;
  std::unique_ptr<QQmlApplicationEngine> engine;
  QQuickWindow* window = nullptr;
};

// The first object named `name` below `root`: QObject children, child items, and the
// content of popups (whose items live on the window's overlay layer).
inline QObject* Find(QObject* root, const QString& name) {
  QList<QObject*> pending{root};
  QSet<QObject*> seen;
  while (!pending.isEmpty()) {
    QObject* object = pending.takeFirst();
    if (!object || seen.contains(object)) continue;
    seen.insert(object);
    if (object != root && object->objectName() == name) return object;
    for (QObject* child : object->children()) pending << child;
    if (auto* item = qobject_cast<QQuickItem*>(object))
      for (QQuickItem* child : item->childItems()) pending << child;
    if (object->inherits("QQuickPopup"))
      pending << object->property("contentItem").value<QObject*>();
  }
  return nullptr;
}

inline QQuickItem* FindItem(QObject* root, const QString& name) {
  return qobject_cast<QQuickItem*>(Find(root, name));
}

}  // namespace zorvan::test
