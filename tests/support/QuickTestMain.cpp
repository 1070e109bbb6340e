// Entry point of the Qt Quick test programs: the QML files of the module under test
// see the fake controller as "App", its control object as "AppMock" and the fake tray
// as "Tray", with the application's fonts installed and the test's stand-in of the
// video item as "VideoSurface". The tests run on the platform
// given by QT_QPA_PLATFORM (xcb under the test display, for the OpenGL scene graph).
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtPlugin>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

#include "qml/ApplicationFonts.h"
#include "qml/QmlTypes.h"
#include "support/FakeApp.h"
#include "support/FakeVideoSurface.h"

Q_IMPORT_QML_PLUGIN(ZorvanessePlugin)

namespace {

class Setup : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable() {
    zorvanesse::qml::InstallApplicationFonts();
    qmlRegisterType<zorvanesse::testing::FakeVideoSurface>("Zorvanesse", 1, 0, "VideoSurface");
    zorvanesse::qml::RegisterQmlTypes();
  }

  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QDir().mkpath(QStringLiteral(ZV_QML_TEST_OUTPUT_DIR));
    QQmlContext* context = engine->rootContext();
    context->setContextProperty(QStringLiteral("App"), &app_);
    context->setContextProperty(QStringLiteral("AppMock"), &control_);
    context->setContextProperty(QStringLiteral("Tray"), &tray_);
    context->setContextProperty(QStringLiteral("TestOutputDir"), QStringLiteral(ZV_QML_TEST_OUTPUT_DIR));
  }

 private:
  zorvanesse::testing::FakeApp app_;
  zorvanesse::testing::FakeAppControl control_{app_};
  zorvanesse::testing::FakeTray tray_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(zorvanesse_qml, Setup)

#include "QuickTestMain.moc"
