/*
 * Keeps a system-tray icon that is shown only while the controller reports a connected
 * "applications" session, with a tooltip naming the active host. The icon's menu is rebuilt each
 * time it is about to show, so its host entry and actions reflect the controller at that moment.
 * Clicking the icon, or choosing the menu's open entry, asks for the overlay when such a session
 * is connected; otherwise it restores the main window, if one was set and still exists.
 */
#include "app/ClientTray.h"

#include <QCoreApplication>
#include <QIcon>

#include "app/ApplicationController.h"

namespace zorvanesse::app {

ClientTray::ClientTray(ApplicationController* controller) : controller_(controller) {
  trayIcon_.setIcon(QIcon(QStringLiteral(":/assets/assets/icons/app.ico")));
  trayIcon_.setContextMenu(&menu_);
  // Rebuilding on aboutToShow, rather than once here, lets the disabled first entry carry the host
  // name current at the moment the menu opens.
  connect(&menu_, &QMenu::aboutToShow, this, &ClientTray::RebuildMenu);
  connect(&trayIcon_, &QSystemTrayIcon::activated, this, &ClientTray::OnActivated);
  // The icon's visibility and tooltip change only when the controller signals a connection change.
  connect(controller_, &ApplicationController::connectionChanged, this,
          &ClientTray::UpdateTrayIcon);
}

ClientTray::~ClientTray() = default;

void ClientTray::SetMainWindow(QWindow* window) { mainWindow_ = window; }

bool ClientTray::ApplicationsSessionConnected() const {
  return controller_->connectionState() == u"connected" &&
         controller_->sessionMode() == u"applications";
}

void ClientTray::showWindow() {
  if (ApplicationsSessionConnected()) {
    Q_EMIT overlayRequested();
    return;
  }
  // mainWindow_ is a QPointer, so a window that has been destroyed reads as null and nothing is
  // restored.
  if (QWindow* window = mainWindow_) {
    window->showNormal();
    window->raise();
    window->requestActivate();
  }
}

void ClientTray::exitApplication() {
  // The host is disconnected first, and only then is the event loop asked to exit.
  controller_->disconnectHost();
  QCoreApplication::quit();
}

void ClientTray::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) showWindow();
}

void ClientTray::UpdateTrayIcon() {
  trayIcon_.setVisible(ApplicationsSessionConnected());
  trayIcon_.setToolTip(
      QStringLiteral("Zorvanesse \u00b7 %1 \u00b7 Apps").arg(controller_->activeHostName()));
}

void ClientTray::RebuildMenu() {
  // clear() drops the previous actions together with their connections, so each opening starts
  // from a fresh set and no handler is connected twice.
  menu_.clear();
  QAction* host = menu_.addAction(controller_->activeHostName());
  host->setEnabled(false);
  connect(menu_.addAction(tr("Open Apps overlay")), &QAction::triggered, this,
          &ClientTray::showWindow);
  connect(menu_.addAction(tr("Disconnect session")), &QAction::triggered, controller_,
          &ApplicationController::disconnectHost);
  menu_.addSeparator();
  connect(menu_.addAction(tr("Exit Zorvanesse")), &QAction::triggered, this,
          &ClientTray::exitApplication);
}

}  // namespace zorvanesse::app
