#pragma once
// ApplicationsController: the client's side of an "applications" session, over RAIL control
// records (one serialized control message per MESSAGE_TYPE_RAIL_CONTROL record).
//
// It asks the host for the catalog of published applications and offers it to QML, launches
// an application, signs the remote user out, tells the host the client's monitor work areas
// and decodable video modes (session options), and turns missing answers into user-visible
// errors through a 1-second watchdog. Its remote-window half subscribes to the host's list of
// top-level windows, keeps it current from snapshots and deltas (each delta is applied to a
// copy and installed like a snapshot), caches the windows' 64 x 64 icons, reassembles window
// pixel frames and sends window commands with move/resize coalescing.
//
// Everything from the host is data: titles, messages and application names are handed to QML
// as plain strings and must be shown as plain text. Catalog icons are checked before they are
// decoded and are published as PNG data URLs made once per catalog.
//
// The owner installs the control sender (it hands one finished record to the control
// channel and returns whether it was accepted), connects `notification`, `videoModesRejected`
// and `pixelFrame`, calls Start when an applications session has connected, Reset on
// disconnect, SetVideoModes, SetMonitorWorkAreas, and HandleControl with every control record
// received while the session mode is "applications".
//
// Thread contract: a GUI-thread object. Every call, the watchdog, the failure-notice timers and
// the control sender run on the thread the object lives on.
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/rail/WindowState.h"
#include "rail/PixelFrameAssembler.h"
#include "rail/WindowCommandText.h"
#include "rail/WindowStateRules.h"

namespace zorvanesse::rail {

using zorvan::protocol::rail::CatalogEntry;
using zorvan::protocol::rail::Control;
using zorvan::protocol::rail::MonitorWorkArea;
using zorvan::protocol::rail::WindowRect;
using zorvan::protocol::rail::WindowState;
using SessionId = std::array<std::uint8_t, 16>;

inline constexpr int kMaxPendingRailRequests = 32;
inline constexpr int kRailWatchdogIntervalMs = 1000;
inline constexpr qint64 kSessionOptionsConfirmTimeoutMs = 14999;
inline constexpr qint64 kWindowsPreparationTimeoutMs = 34999;
inline constexpr qint64 kRailRequestTimeoutMs = 14999;
inline constexpr int kCommandFailureNoticeDelayMs = 200;
// A catalog icon is one pixel tile of 1 to 32 pixels a side, sent whole.
inline constexpr std::size_t kMinCatalogIconBytes = 66;
inline constexpr std::size_t kMaxCatalogIconBytes = 8192;
inline constexpr std::uint32_t kMaxCatalogIconSide = 32;
// A window icon is 64 x 64 premultiplied ARGB, 256 bytes per row.
inline constexpr int kWindowIconSide = 64;
inline constexpr std::size_t kWindowIconBytes = 16384;

// Bits of the session options' video modes.
struct VideoMode {
  static constexpr std::uint32_t H264 = 0x01;  // always set
  static constexpr std::uint32_t Hevc = 0x02;
  static constexpr std::uint32_t Chroma444 = 0x04;
  static constexpr std::uint32_t Hdr10 = 0x08;
  static constexpr std::uint32_t Hevc444Hdr10 = 0x10;
  static constexpr std::uint32_t Optional = 0x1E;
};

// One unanswered launch, sign-out or window command.
struct PendingRequest {
  QString label;  // the application id of a launch
  qint64 sentMs = 0;
  std::uint64_t windowId = 0;  // 0 for a launch or sign-out
  SessionId snapshotId{};      // zero for a launch or sign-out
  int action = 0;              // the caller's WindowCommandAction (MOVE_RESIZE stays 5)
  QString title;               // the window's title when the command went out
};

class ApplicationsController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  using ControlSender = std::function<bool(const QByteArray&)>;
  using Clock = std::function<qint64()>;

  explicit ApplicationsController(QObject* parent = nullptr);
  ~ApplicationsController() override;

  void SetControlSender(ControlSender sender) { sender_ = std::move(sender); }
  // Replaces the session clock (milliseconds) for tests; the watchdog still ticks on its own.
  void SetClockForTesting(Clock clock) { testClock_ = std::move(clock); }

  void Start();
  void Reset();
  void SetVideoModes(uint modes);
  void SetMonitorWorkAreas(std::vector<MonitorWorkArea> areas);
  void HandleControl(const QByteArray& record);
  bool SendControl(Control&& control);
  // One watchdog pass; the watchdog calls it every second while active.
  void CheckTimeouts();

  // Remote windows.
  void SubscribeWindows();
  quint64 SendWindowCommand(quint64 windowId, std::uint32_t action, WindowRect rect);
  bool HasPendingGeometry(quint64 windowId) const;
  void ReportCommandFailure(const PendingRequest& entry, std::uint32_t status,
                            const QString& hostMessage);
  const std::vector<WindowState>& Windows() const { return windows_; }
  bool WindowsReady() const { return windowsReady_; }
  const SessionId& SnapshotId() const { return snapshotId_; }
  QImage WindowIcon(const std::string& iconId) const {
    return windowIcons_.value(QString::fromStdString(iconId));
  }
  QString WindowsError() const { return windowsError_; }

  // QML.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void launch(const QString& id);
  Q_INVOKABLE void signOutWindows();
  QVariantList entries() const;
  bool ready() const { return ready_; }
  bool loading() const { return active_ && catalogRequest_ != 0 && error_.isEmpty(); }
  QString error() const { return error_; }

  // Read access for the owner and tests.
  bool Active() const { return active_; }
  uint DesiredVideoModes() const { return desiredVideoModes_; }
  uint ConfirmedVideoModes() const { return confirmedVideoModes_; }
  int PendingCount() const { return int(pending_.size()); }
  const SessionId& LearntSessionId() const { return sessionId_; }
  const PixelFrameAssembler& Assemblies() const { return assemblies_; }

 signals:
  void changed();
  void notification(QString severity, QString message);
  void videoModesRejected(uint previousModes);
  void windowsChanged();
  void pixelFrame(uint stream, uint generation, qulonglong frame, qulonglong pts, bool key,
                  zorvanesse::rail::PixelFrameBytes bytes);
  void geometryCompleted(qulonglong windowId, bool succeeded);
  void activationCompleted(qulonglong requestId, bool succeeded);

 private:
  // A validated catalog icon, with its PNG data URL made once.
  struct CatalogIcon {
    QImage image;
    QString source;
  };

  qint64 Now() const;
  static std::uint64_t DrawRequestId();
  void SyncSessionOptions();
  void RejectSessionOptions(const QString& text);
  void ReceiveCatalog(Control&& control);
  void CatalogFailed(const Control& control);
  void RouteResult(const Control& control);
  void FinishPendingRequest(std::uint64_t requestId, PendingRequest entry, const Control& control);
  void ApplySnapshot(Control&& control);
  void ReceiveDelta(Control&& control);
  void SubscriptionFailed(const Control& control);
  void ReceivePixels(const Control& control);
  void WindowCommandTimedOut(std::uint64_t requestId, const PendingRequest& entry);
  void ClearWindowState();
  const WindowState* FindWindow(std::uint64_t windowId) const;
  int PendingMoves(std::uint64_t windowId) const;

  ControlSender sender_;
  std::vector<MonitorWorkArea> desiredWorkAreas_;
  std::vector<MonitorWorkArea> sentWorkAreas_;
  std::uint64_t sessionOptionsRequest_ = 0;
  qint64 sessionOptionsSentMs_ = 0;
  uint desiredVideoModes_ = VideoMode::H264;
  uint videoModesInFlight_ = 0;
  uint confirmedVideoModes_ = VideoMode::H264;
  std::uint64_t resetGeneration_ = 0;
  QHash<std::uint64_t, PendingRequest> pending_;
  QHash<std::uint64_t, WindowRect> deferredGeometry_;
  QSet<std::uint64_t> failedGeometry_;
  QTimer watchdog_;
  QElapsedTimer clock_;
  Clock testClock_;
  SessionId sessionId_{};
  std::vector<CatalogEntry> catalog_;
  std::uint64_t catalogRequest_ = 0;
  std::uint64_t acceptedCatalogRequest_ = 0;
  std::uint64_t catalogVersion_ = 0;
  std::uint64_t signOutRequest_ = 0;
  std::uint64_t sequence_ = 0;
  qint64 catalogRequestSentMs_ = 0;
  bool active_ = false;
  bool ready_ = false;
  QString error_;
  QHash<QString, CatalogIcon> catalogIcons_;

  // Remote windows.
  QString windowsError_;
  std::vector<WindowState> windows_;
  QHash<QString, QImage> windowIcons_;
  PixelFrameAssembler assemblies_;
  SessionId snapshotId_{};
  std::uint64_t windowsRequest_ = 0;
  std::uint64_t windowsVersion_ = 0;
  qint64 windowsRequestSentMs_ = 0;
  bool windowsReady_ = false;
  bool awaitingSnapshot_ = false;
};

}  // namespace zorvanesse::rail
