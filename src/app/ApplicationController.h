#pragma once
// The application controller: the object QML sees as "App". It owns the long-lived
// services of a session and keeps the page, the connection state and the session mode.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>

#include "diagnostics/PathInspector.h"
#include "diagnostics/RecoveryJournal.h"

namespace zorvanesse::app {

class ApplicationController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString page READ page NOTIFY PageChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(QString activeHostName READ activeHostName NOTIFY connectionChanged)
  Q_PROPERTY(QString sessionMode READ sessionMode NOTIFY connectionChanged)
  Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY BusyChanged)
  Q_PROPERTY(QObject* path READ path CONSTANT)

 public:
  explicit ApplicationController(QObject* parent = nullptr);
  ~ApplicationController() override;

  const QString& page() const { return page_; }
  const QString& error() const { return error_; }
  const QString& activeHostName() const { return activeHostName_; }
  const QString& sessionMode() const { return sessionMode_; }
  const QString& connectionState() const { return connectionState_; }
  bool busy() const { return busy_; }
  QObject* path() { return &pathInspector_; }

  diagnostics::PathInspector& PathInspector() { return pathInspector_; }
  diagnostics::RecoveryJournal& RecoveryJournal() { return recoveryJournal_; }

  // The window that owns pointer capture during a session.
  void SetMainWindow(QWindow* window);
  QWindow* MainWindow() const { return mainWindow_; }

  // Restores the previous sign-in; only from the "loading" or "restoreFailed" page.
  Q_INVOKABLE void Start();
  // Tears the session down and returns to the host list; callable in any state.
  Q_INVOKABLE void disconnectHost();

 Q_SIGNALS:
  void PageChanged();
  void errorChanged();
  void BusyChanged();
  void connectionChanged();

 protected:
  void SetPage(const QString& page);
  void SetBusy(bool busy);
  void SetError(const QString& text);
  // Changes the connection state, host and mode together; notifies once on change.
  void SetConnection(const QString& state, const QString& hostName, const QString& mode);

 private:
  void FinishRestore(bool signedIn);

  QString page_ = QStringLiteral("loading");
  QString error_;
  QString activeHostName_;
  QString sessionMode_ = QStringLiteral("desktop");
  QString connectionState_ = QStringLiteral("disconnected");
  bool busy_ = false;
  QPointer<QWindow> mainWindow_;
  diagnostics::RecoveryJournal recoveryJournal_;
  diagnostics::PathInspector pathInspector_;
  // To be wired with the connection flow:
  // - model::MonitorListModel (parent: this) as `monitors`, filled by stream configuration,
  //   emptied by disconnectHost;
  // - rail::ClientDisplays on the heap, after the preferences have loaded: its callables to
  //   SendControl, SetError, MediaPreferences::RestoreHdr, DropStream and
  //   SetMonitorWorkAreas; UpdateHostMonitor for every accepted monitor stream configuration
  //   of an applications session, HandleReply before the handlers by type, Reset on
  //   disconnect;
  // - MediaPreferences (settings from MediaPreferences::OpenSettings()) behind the audio and
  //   video properties, its signals forwarded as the properties' NOTIFY signals, Load() in
  //   the constructor;
  // - FrameDiscardMetrics behind `frameDiscardMetrics` and `fecRepair`, fed by the
  //   encoder-control records, Clear() with the registry's Clear() on disconnect.
};

}  // namespace zorvanesse::app
