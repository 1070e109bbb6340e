#pragma once
// Process start-up: frame pacing, the Qt application, identity, logging, the shared
// graphics device, the QML root window and the event loop.
#include <QUrl>
#include <functional>

class QApplication;
class QQuickWindow;

namespace zorvanesse::app {

enum ExitCode : int {
  kExitNoDisplay = 1,  // no X display could be opened (said in one line on standard error)
  kExitNoRootWindow = 1,
  kExitDeviceUnavailable = 2,
  kExitWindowNotBound = 3,
};

// Sets QT_D3D_MAX_FRAME_LATENCY to "1" unless set and asks for vertical sync; logs
// nothing (ConfigureApplication reports the value once logging runs).
void ConfigureFrameLatency();

// Identity, logging, style, fonts, priority and the shared graphics device; false only
// when the device cannot be initialised.
bool ConfigureApplication(QApplication& application, bool lighterEdition);

// What a test may change of the start-up; the client itself uses the defaults.
struct StartupOptions {
  // The root component; the module's Main by default.
  QUrl rootUrl = QUrl(QStringLiteral("qrc:/qt/qml/Zorvanesse/qml/Main.qml"));
  // Called once the window is shown and the controller started, before the event loop.
  std::function<void(QQuickWindow&)> afterStart;
};

// The whole life of the process; returns its exit code.
int RunClient(int argc, char** argv, const StartupOptions& options = {});

}  // namespace zorvanesse::app
