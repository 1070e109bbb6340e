#pragma once
// Test access to the application controller's handlers and state: the tests drive the
// handlers the constructor connects (service answers, transport signals, time-outs) in
// the order a table names, without a network. GUI thread only.
#include "app/ApplicationController.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::app {

class ApplicationControllerTestAccess {
 public:
  explicit ApplicationControllerTestAccess(ApplicationController& c) : c_(c) {}

  qulonglong Epoch() const { return c_.transport_->RequestEpoch(); }
  // Returns once the platform-operations thread has run everything queued before the
  // call (its answers are then posted to the GUI thread).
  void DrainPlatformThread() {
    QMetaObject::invokeMethod(c_.platformWorker_, [] {}, Qt::BlockingQueuedConnection);
  }
  const QString& WindowsPassword() const { return c_.windowsPassword_; }
  const QString& ConnectHostId() const { return c_.connectHostId_; }
  const QString& SessionEndMessage() const { return c_.sessionEndMessage_; }
  bool PreparationTimerActive() const { return c_.preparationTimer_.isActive(); }
  bool VideoStartTimerActive() const { return c_.videoStartTimer_.isActive(); }
  void PreparationTimeout() { c_.HandlePreparationTimeout(); }
  void VideoStartTimeout() { c_.HandleVideoStartTimeout(); }
  void ForceConnected(const QString& mode) {
    c_.connectionState_ = QStringLiteral("connected");
    c_.sessionMode_ = mode;
  }
  void AddPendingCreation(quint64 id) { c_.pendingCreations_.insert(id); }
  void AddPendingRemoval(quint64 id, quint64 stream, const QString& text) {
    c_.pendingRemovals_.insert(id, stream);
    c_.pendingOperations_.insert(id, text);
  }
  void AddPendingMove(quint64 id, quint64 stream) {
    c_.pendingMoves_.insert(id, stream);
    c_.pendingOperations_.insert(id, QStringLiteral("Display arrangement updated."));
  }
  void DisplayOperationTimedOut(quint64 id) { c_.DisplayOperationTimedOut(id); }
  int StreamCount() const { return int(c_.streamConfigurations_.size()); }
  bool HasCursorImage(quint32 stream) const { return c_.cursorImages_.contains(stream); }
  std::optional<bool> CursorVisible(quint32 stream) const {
    auto it = c_.cursorStates_.constFind(stream);
    if (it == c_.cursorStates_.cend()) return std::nullopt;
    return it.value();
  }
  quint64 RefusedStreamConfigurations() const { return c_.refusedStreamConfigurations_; }
  quint64 UnconfiguredStreamRecords() const { return c_.unconfiguredStreamRecords_; }
  int EncoderControls() const { return int(c_.frameDiscardMetrics_.LatestEncoderControls().size()); }
  void SetRequestIds(quint64 value) { c_.requestIdCounter_ = value; }
  auto LastApplicationPointer() const { return c_.lastApplicationPointer_; }
  void SendApplicationPointer(QPointF p) { c_.SendApplicationPointer(p, 1, 1, 0, 0); }

 private:
  ApplicationController& c_;
};

}  // namespace zorvanesse::app
