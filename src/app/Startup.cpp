/*
 * RunClient runs the whole process. It first checks that an X display can be reached, before Qt's
 * X11 platform could abort. It then sets frame pacing before the QApplication exists and sets the
 * identity so the version option can print it, then reads the help and version options.
 * ConfigureApplication starts logging and initialises the shared D3D11 provider. The QML types are
 * then registered, the controller and tray are exposed to the engine, and the root window is bound
 * to the device, shown and run. Teardown destroys the engine, tray, controller, parser and
 * application in that order, and the scope guard stops logging last.
 */
#include "app/Startup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSurfaceFormat>
#include <cstdio>
#include <memory>

#include <xcb/xcb.h>

#include "app/ApplicationController.h"
#include "app/ClientTray.h"
#include "app/TerminationSignals.h"
#include "diagnostics/Logging.h"
#include "media/video/D3D11GraphicsProvider.h"
#include "media/video/VideoSurface.h"
#include "qml/ApplicationFonts.h"
#include "qml/QmlTypes.h"
#include "platform/ProcessPriority.h"

// Imports the statically linked QML plugin so the engine can resolve its module when loading the
// root component.
Q_IMPORT_QML_PLUGIN(ZorvanessePlugin)

namespace zorvanesse::app {
namespace {

using diagnostics::AppLogCategory;

constexpr char kApplicationName[] = "Zorvanesse Desktop";
constexpr char kLighterApplicationName[] = "Zorvaesse Apps";
constexpr char kVersion[] = "0.1.5";
constexpr char kBuildDescription[] =
    "presentation=render-latest recovery=completed-frame workers=async";

// Runs twice: RunClient calls it with false before parsing, and ConfigureApplication calls it
// again with the edition flag. Only the application name can differ between the two calls; the
// display name stays the same.
void SetIdentity(bool lighterEdition) {
  QCoreApplication::setOrganizationName(QStringLiteral("Zorvanesse"));
  QCoreApplication::setApplicationName(
      QString::fromLatin1(lighterEdition ? kLighterApplicationName : kApplicationName));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Zorvanesse Client"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
}

// Reads the raw argv because no QApplication exists yet. Index 1 skips the program name, and only
// exact spellings count, so "--help=x" does not match.
bool AsksForHelpOrVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const QByteArray arg(argv[i]);
    if (arg == "-h" || arg == "--help" || arg == "-?" || arg == "--help-all" || arg == "-v" ||
        arg == "--version") {
      return true;
    }
  }
  return false;
}

// Qt's X11 platform aborts the process when it cannot open the display, with a message
// about reinstalling. Without a reachable X display the client says so itself; empty
// when the display can be opened or another platform was asked for.
QString MissingXDisplay() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  // An unset variable or values like "xcb" or "xcb:..." go on to the probe, while "wayland"
  // returns empty at once.
  if (!platform.isEmpty() && !platform.startsWith("xcb")) return {};
  const QByteArray display = qgetenv("DISPLAY");
  if (display.isEmpty()) return QStringLiteral("DISPLAY is not set");
  // The probe connection is closed whether or not it failed, and only its error flag decides the
  // result.
  xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (!failed) return {};
  return QStringLiteral("DISPLAY \"%1\" cannot be reached").arg(QString::fromLocal8Bit(display));
}

}  // namespace

// Must run before the QApplication is constructed so the default surface format applies to every
// window. A latency value the user already exported is kept.
void ConfigureFrameLatency() {
  if (!qEnvironmentVariableIsSet("QT_D3D_MAX_FRAME_LATENCY")) {
    qputenv("QT_D3D_MAX_FRAME_LATENCY", "1");
  }
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setSwapInterval(1);
  QSurfaceFormat::setDefaultFormat(format);
}

// Installs logging first so every later step is recorded. Returns false only when the provider
// fails to initialise; the application argument is not used.
bool ConfigureApplication(QApplication& application, bool lighterEdition) {
  Q_UNUSED(application);
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/assets/icons/app.ico")));
  diagnostics::InstallLogging();
  diagnostics::LogStartupBanner();
  qCInfo(AppLogCategory) << "Executable build" << __DATE__ << __TIME__ << kBuildDescription;
  // Said once logging runs (ConfigureFrameLatency comes before it, and before --help).
  qCInfo(AppLogCategory) << "DXGI maximum frame latency:"
                         << qEnvironmentVariable("QT_D3D_MAX_FRAME_LATENCY") << "; VSync enabled";

  SetIdentity(lighterEdition);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  qml::InstallApplicationFonts();

  platform::OptOutOfPowerThrottling();
  platform::RaiseProcessPriority();

  // This is the same process-wide instance that RunClient later binds to the main window.
  auto& provider = media::D3D11GraphicsProvider::Instance();
  if (!provider.Initialize()) {
    qCCritical(AppLogCategory) << "D3D11 initialization failed; the client cannot decode or present";
    return false;
  }
  qCInfo(AppLogCategory) << "D3D11 adapter" << provider.AdapterDescription();
  return true;
}

int RunClient(int argc, char** argv, const StartupOptions& options) {
  // Without a display, help and version still work: the offscreen platform lets QApplication start
  // and the parser print. Any other invocation gets one line on stderr and kExitNoDisplay before
  // any Qt object exists.
  if (const QString missing = MissingXDisplay(); !missing.isEmpty()) {
    if (!AsksForHelpOrVersion(argc, argv)) {
      std::fprintf(stderr, "Zorvanesse Client: no X display was found (%s).\n", qPrintable(missing));
      return kExitNoDisplay;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");  // help and version only print
  }
  ConfigureFrameLatency();
  auto application = std::make_unique<QApplication>(argc, argv);
  // Closing the window alone does not end the event loop; exit goes through the tray's
  // exitApplication, which the signal handler below also uses.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // The version option prints the identity, so it is set before the arguments are read.
  SetIdentity(false);

  auto parser = std::make_unique<QCommandLineParser>();
  parser->setApplicationDescription(QString::fromLatin1(kApplicationName));
  parser->addHelpOption();
  parser->addVersionOption();
  // For help or version, process() prints and exits here, so those runs never start logging or
  // touch the device.
  parser->process(*application);

  // ConfigureApplication starts logging: whichever way the client ends from here, the
  // writer has written every line and ended when RunClient returns, before exit() tears
  // down the static data it formats with.
  const auto stopLogging = qScopeGuard(&diagnostics::StopLogging);
  if (!ConfigureApplication(*application, false)) {
    // On this path the parser and application are destroyed explicitly before returning, and the
    // guard then stops logging.
    parser.reset();
    application.reset();
    return kExitDeviceUnavailable;
  }

  // Registered before load so the root component can instantiate VideoSurface.
  qmlRegisterType<media::VideoSurface>("Zorvanesse", 1, 0, "VideoSurface");
  qml::RegisterQmlTypes();

  auto controller = std::make_unique<ApplicationController>();
  auto tray = std::make_unique<ClientTray>(controller.get());
  auto engine = std::make_unique<QQmlApplicationEngine>();
  // Set before load so bindings referring to Tray and App resolve on their first evaluation.
  engine->rootContext()->setContextProperty(QStringLiteral("Tray"), tray.get());
  engine->rootContext()->setContextProperty(QStringLiteral("App"), controller.get());
  engine->load(options.rootUrl);

  int result = 0;
  QQuickWindow* window = nullptr;
  // Three failures: no root objects gives kExitNoRootWindow, a first root that is not a
  // QQuickWindow gives the same code, and a failed device binding gives kExitWindowNotBound. The
  // window variable is assigned inside the second condition.
  if (engine->rootObjects().isEmpty()) {
    qCCritical(AppLogCategory) << "The QML root object failed to load";
    result = kExitNoRootWindow;
  } else if (!(window = qobject_cast<QQuickWindow*>(engine->rootObjects().constFirst()))) {
    qCCritical(AppLogCategory) << "The QML root object is not a window";
    result = kExitNoRootWindow;
  } else if (!media::D3D11GraphicsProvider::Instance().InstallOnWindow(window, false)) {
    qCCritical(AppLogCategory) << "The main window could not be bound to the D3D11 device";
    result = kExitWindowNotBound;
  } else {
    // Both receive the window before it is shown and before the controller starts, so the
    // afterStart hook sees a shown window and a running controller.
    controller->SetMainWindow(window);
    tray->SetMainWindow(window);
    window->show();
    controller->Start();
    // A termination signal ends the client as the tray's Exit does.
    TerminationSignals terminationSignals;
    // The tray is the connection's context, so the connection ends when the tray is destroyed.
    QObject::connect(&terminationSignals, &TerminationSignals::Received, tray.get(), [&tray](int number) {
      qCInfo(AppLogCategory).noquote() << "Signal" << TerminationSignals::Name(number)
                                       << "received: ending the session and exiting";
      tray->exitApplication();
    });
    terminationSignals.Install();
    if (options.afterStart) options.afterStart(*window);
    result = QApplication::exec();
    qCInfo(AppLogCategory) << "Event loop finished with status" << result;
    // Runs only on the path that entered the event loop; the scope guard covers every other
    // return.
    diagnostics::ShutdownLogging();
  }

  // The engine goes first because it holds raw pointers to the tray and controller as context
  // properties.
  engine.reset();
  tray.reset();
  controller.reset();
  parser.reset();
  application.reset();
  return result;
}

}  // namespace zorvanesse::app
