#pragma once
// The tray icon of an "applications" session, when the main window is hidden: it shows
// the connected host and leads back to the overlay, to disconnecting and to quitting.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>

namespace zorvanesse::app {

class ApplicationController;

class ClientTray : public QObject {
  Q_OBJECT

 public:
  explicit ClientTray(ApplicationController* controller);
  ~ClientTray() override;

  void SetMainWindow(QWindow* window);

  Q_INVOKABLE void showWindow();
  Q_INVOKABLE void exitApplication();

  // For tests: the icon and its menu.
  const QSystemTrayIcon& Icon() const { return trayIcon_; }
  QMenu& Menu() { return menu_; }

 Q_SIGNALS:
  void overlayRequested();

 private:
  void RebuildMenu();
  void UpdateTrayIcon();
  void OnActivated(QSystemTrayIcon::ActivationReason reason);
  bool ApplicationsSessionConnected() const;

  ApplicationController* controller_;
  QPointer<QWindow> mainWindow_;
  QMenu menu_;
  QSystemTrayIcon trayIcon_;
};

}  // namespace zorvanesse::app
