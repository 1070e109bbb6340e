#include "app/ApplicationController.h"

#include <QDebug>
#include <QTimer>

#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/Logging.h"

namespace zorvanesse::app {

using diagnostics::AppLogCategory;

ApplicationController::ApplicationController(QObject* parent) : QObject(parent) {}

ApplicationController::~ApplicationController() = default;

void ApplicationController::SetMainWindow(QWindow* window) { mainWindow_ = window; }

void ApplicationController::Start() {
  if (page_ != u"loading" && page_ != u"restoreFailed") return;
  SetBusy(true);
  SetError({});
  SetPage(QStringLiteral("loading"));
  // No sign-in is stored yet: the restoration completes at once without one.
  QTimer::singleShot(0, this, [this] { FinishRestore(false); });
}

void ApplicationController::FinishRestore(bool signedIn) {
  SetBusy(false);
  SetPage(signedIn ? QStringLiteral("hosts") : QStringLiteral("signIn"));
}

void ApplicationController::disconnectHost() {
  pathInspector_.Reset();
  recoveryJournal_.Reset();
  zorvan::FrameDiscardCounters::Instance().Clear();
  SetConnection(QStringLiteral("disconnected"), activeHostName_, sessionMode_);
  if (page_ == u"workspace" || page_ == u"applications") SetPage(QStringLiteral("hosts"));
}

void ApplicationController::SetPage(const QString& page) {
  if (page == page_) return;
  qCInfo(AppLogCategory) << "Page" << page_ << "->" << page;
  page_ = page;
  Q_EMIT PageChanged();
}

void ApplicationController::SetBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  Q_EMIT BusyChanged();
}

void ApplicationController::SetError(const QString& text) {
  if (text == error_) return;
  if (!text.isEmpty()) qCWarning(AppLogCategory).noquote() << "Error surfaced to the user:" << text;
  error_ = text;
  Q_EMIT errorChanged();
}

void ApplicationController::SetConnection(const QString& state, const QString& hostName,
                                          const QString& mode) {
  if (state == connectionState_ && hostName == activeHostName_ && mode == sessionMode_) return;
  connectionState_ = state;
  activeHostName_ = hostName;
  sessionMode_ = mode;
  Q_EMIT connectionChanged();
}

}  // namespace zorvanesse::app
