/*
 * Drives one published-applications session over control records. Start resets state and sends a
 * catalog request. The catalog answer fixes the session id and sets ready_, which opens the way to
 * launches, the window subscription and the session options. HandleControl decodes each incoming
 * record and routes it by kind. Outgoing requests carry random nonzero ids; those that await a
 * LaunchResult sit in pending_ until answered or expired by the watchdog. resetGeneration_ lets
 * loops and delayed callbacks notice a Reset that a signal handler caused.
 */
#include "rail/ApplicationsController.h"

#include <QBuffer>
#include <QDebug>
#include <QPointer>
#include <QRandomGenerator64>
#include <QVariantMap>
#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "common/wire/WindowPixels.h"
#include "diagnostics/Logging.h"

namespace zorvanesse::rail {

namespace {

using zorvan::protocol::rail::ControlKind;
using zorvan::protocol::rail::WindowStateFlags;
using Action = zorvan::protocol::rail::WindowCommandAction;

// Status value of a successful LaunchResult; any other value is a failure.
constexpr std::uint32_t kStatusOk = 0;

// Little-endian read with no bounds check; the caller keeps offset + 4 within the buffer. Bytes 01
// 02 00 00 give 0x0201 = 513.
std::uint32_t LoadU32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
         std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

bool IsZero(const SessionId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// The explicit length keeps embedded NUL bytes and needs no terminator.
QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A catalog icon: a single whole pixel tile of 1 to 32 pixels a side that refers to no
// earlier frame. Anything else gives a null image.
QImage DecodeCatalogIcon(const std::vector<std::uint8_t>& icon) {
  // The size bounds are checked first; the header reads below reach byte 27.
  if (icon.size() < kMinCatalogIconBytes || icon.size() > kMaxCatalogIconBytes) return {};
  const std::uint32_t frameWidth = LoadU32(icon, 4);
  const std::uint32_t frameHeight = LoadU32(icon, 8);
  if (frameWidth < 1 || frameWidth > kMaxCatalogIconSide || frameHeight < 1 ||
      frameHeight > kMaxCatalogIconSide) {
    return {};
  }
  if (LoadU32(icon, 12) != 0 || LoadU32(icon, 16) != 0) return {};
  // The fields at 12 and 16 must be zero and those at 20 and 24 must repeat the frame size, or the
  // icon is rejected.
  if (LoadU32(icon, 20) != frameWidth || LoadU32(icon, 24) != frameHeight) return {};
  zorvan::protocol::rail::PixelTile tile;
  if (!zorvan::protocol::rail::DecodePixelTile(std::span(icon.data(), icon.size()), tile)) return {};
  // Four bytes per pixel: a 32 by 32 icon needs exactly 4096 pixel bytes.
  if (tile.reference_frame != 0 || tile.width != frameWidth || tile.height != frameHeight ||
      tile.pixels.size() != std::size_t(frameWidth) * frameHeight * 4) {
    return {};
  }
  // The QImage only wraps the tile's buffer, which dies with the tile, so copy() gives it storage
  // of its own.
  return QImage(tile.pixels.data(), int(frameWidth), int(frameHeight), int(frameWidth) * 4,
                QImage::Format_RGBA8888)
      .copy();
}

// Returns an empty string when PNG encoding fails; the data URL lets QML show the icon without an
// image provider.
QString PngDataUrl(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

}  // namespace

ApplicationsController::ApplicationsController(QObject* parent) : QObject(parent) {
  // The watchdog runs only from Start until the next Reset.
  watchdog_.setInterval(kRailWatchdogIntervalMs);
  connect(&watchdog_, &QTimer::timeout, this, &ApplicationsController::CheckTimeouts);
}

ApplicationsController::~ApplicationsController() = default;

// testClock_ overrides the clock; before the first Start the elapsed timer is invalid and the time
// reads 0.
qint64 ApplicationsController::Now() const {
  if (testClock_) return testClock_();
  return clock_.isValid() ? clock_.elapsed() : 0;
}

std::uint64_t ApplicationsController::DrawRequestId() {
  std::uint64_t id = 0;
  while (id == 0) id = QRandomGenerator64::system()->generate64();
  return id;
}

// Fails when inactive or without a sender. The sequence number is taken before encoding, so a
// failed encode still uses one up.
bool ApplicationsController::SendControl(Control&& control) {
  if (!active_ || !sender_) return false;
  control.session_id = sessionId_;
  ++sequence_;
  std::vector<std::uint8_t> record;
  if (!zorvan::protocol::rail::EncodeControl(control, sequence_, record)) return false;
  return sender_(QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size())));
}

void ApplicationsController::Start() {
  // Reset clears any earlier session before the new catalog request goes out.
  Reset();
  active_ = true;
  clock_.restart();
  watchdog_.start();
  refresh();
}

void ApplicationsController::refresh() {
  // A catalog request already outstanding makes this a no-op.
  if (!active_ || catalogRequest_ != 0) return;
  catalogRequest_ = DrawRequestId();
  catalogRequestSentMs_ = Now();
  error_.clear();
  Control control;
  control.kind = ControlKind::CatalogRequest;
  control.request_id = catalogRequest_;
  const bool sent = SendControl(std::move(control));
  if (diagnostics::NetLogCategory().isInfoEnabled()) {
    qCInfo(diagnostics::NetLogCategory)
        << "RAIL catalog request" << catalogRequest_ << "sent=" << sent;
  }
  if (!sent) {
    // Clearing the id lets a later refresh try again.
    catalogRequest_ = 0;
    error_ = QStringLiteral("Could not request the application list. Reconnect to the host.");
  }
  emit changed();
}

void ApplicationsController::Reset() {
  // Bumped first so that CheckTimeouts loops and delayed failure notices started before this reset
  // stop.
  ++resetGeneration_;
  watchdog_.stop();
  active_ = false;
  ready_ = false;
  sessionId_ = {};
  catalog_.clear();
  catalogIcons_.clear();
  pending_.clear();
  deferredGeometry_.clear();
  failedGeometry_.clear();
  error_.clear();
  windowsError_.clear();
  sessionOptionsRequest_ = 0;
  catalogRequest_ = 0;
  acceptedCatalogRequest_ = 0;
  catalogVersion_ = 0;
  signOutRequest_ = 0;
  desiredWorkAreas_.clear();
  sentWorkAreas_.clear();
  videoModesInFlight_ = 0;
  // desiredVideoModes_ is not reset, so the next session asks for the same modes.
  confirmedVideoModes_ = VideoMode::H264;
  emit changed();
  ClearWindowState();
  emit windowsChanged();
}

void ApplicationsController::ClearWindowState() {
  windows_.clear();
  windowIcons_.clear();
  assemblies_.Clear();
  snapshotId_ = {};
  windowsVersion_ = 0;
  windowsRequest_ = 0;
  windowsReady_ = false;
  awaitingSnapshot_ = false;
}

// Builds one map per catalog entry. "pending" is true while a launch of that id awaits its result.
// A missing icon gives a null image and an empty source.
QVariantList ApplicationsController::entries() const {
  QVariantList list;
  list.reserve(qsizetype(catalog_.size()));
  for (const CatalogEntry& entry : catalog_) {
    const QString id = FromUtf8(entry.id);
    bool pending = false;
    for (const PendingRequest& request : pending_) {
      if (request.label == id) {
        pending = true;
        break;
      }
    }
    const auto icon = catalogIcons_.constFind(id);
    QVariantMap map;
    map.insert(QStringLiteral("id"), id);
    map.insert(QStringLiteral("title"), FromUtf8(entry.title));
    map.insert(QStringLiteral("dedicated"), entry.dedicated);
    map.insert(QStringLiteral("pending"), pending);
    map.insert(QStringLiteral("icon"), icon == catalogIcons_.constEnd() ? QImage() : icon->image);
    map.insert(QStringLiteral("iconSource"),
               icon == catalogIcons_.constEnd() ? QString() : icon->source);
    list.push_back(map);
  }
  return list;
}

void ApplicationsController::HandleControl(const QByteArray& record) {
  // Records arriving before Start or after Reset are dropped, and malformed ones are ignored
  // silently.
  if (!active_) return;
  Control control;
  if (!zorvan::protocol::rail::DecodeControl(
          std::span(reinterpret_cast<const std::uint8_t*>(record.constData()),
                    std::size_t(record.size())),
          control)) {
    return;
  }
  if ((control.kind == ControlKind::Catalog || control.kind == ControlKind::LaunchResult) &&
      diagnostics::NetLogCategory().isInfoEnabled()) {
    qCInfo(diagnostics::NetLogCategory)
        << "RAIL response type=" << uint(control.kind) << "request=" << control.request_id
        << "status=" << Qt::hex << control.status << "entries=" << control.entries.size();
  }
  switch (control.kind) {
    case ControlKind::LaunchResult: RouteResult(control); break;
    case ControlKind::Catalog: ReceiveCatalog(std::move(control)); break;
    case ControlKind::WindowsSnapshot:
      // A snapshot is taken only when it answers the current window subscription of the current
      // session.
      if (ready_ && control.session_id == sessionId_ && windowsRequest_ != 0 &&
          control.request_id == windowsRequest_) {
        ApplySnapshot(std::move(control));
      }
      break;
    case ControlKind::WindowsDelta: ReceiveDelta(std::move(control)); break;
    case ControlKind::WindowPixels: ReceivePixels(control); break;
    default: break;  // kinds only the client sends
  }
}

// The order of tests matters. Session-options answers are checked first, then failed catalog
// answers; only once ready are subscription failures and pending requests matched. A successful
// answer to a catalog id falls through to pending_, finds nothing and is dropped.
void ApplicationsController::RouteResult(const Control& control) {
  const std::uint64_t id = control.request_id;
  if (sessionOptionsRequest_ != 0 && id == sessionOptionsRequest_ &&
      control.session_id == sessionId_) {
    sessionOptionsRequest_ = 0;
    if (control.status == kStatusOk) {
      // SyncSessionOptions then sends again if the desired modes or areas changed while this
      // request was out.
      confirmedVideoModes_ = videoModesInFlight_;
      SyncSessionOptions();
    } else {
      RejectSessionOptions(control.message.empty()
                               ? QStringLiteral("The host rejected the display and video settings.")
                               : FromUtf8(control.message));
    }
    return;
  }
  const bool catalogAnswer = (catalogRequest_ != 0 && id == catalogRequest_) ||
                             (ready_ && acceptedCatalogRequest_ != 0 && id == acceptedCatalogRequest_);
  if (catalogAnswer && control.status != kStatusOk) {
    CatalogFailed(control);
    return;
  }
  if (!ready_) return;
  if (control.session_id == sessionId_ && windowsRequest_ != 0 && id == windowsRequest_) {
    SubscriptionFailed(control);
    return;
  }
  if (control.session_id != sessionId_) return;
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  PendingRequest entry = std::move(it.value());
  pending_.erase(it);
  FinishPendingRequest(id, std::move(entry), control);
}

// MoveResize commands are coalesced per window: while one is out, later ones wait in
// deferredGeometry_, latest only. For example, move A is out and B then C are asked for, so C
// replaces B. If A succeeds, C is sent; when C succeeds, geometryCompleted(window, true) follows.
// If A fails, the window is marked failed, C is dropped, and since no move is left
// geometryCompleted(window, false) fires and the mark is cleared.
void ApplicationsController::FinishPendingRequest(std::uint64_t requestId, PendingRequest entry,
                                                  const Control& control) {
  const bool succeeded = control.status == kStatusOk;
  if (entry.windowId != 0) {
    if (entry.action == int(Action::Activate)) emit activationCompleted(requestId, succeeded);
    if (entry.action == int(Action::MoveResize)) {
      const std::uint64_t window = entry.windowId;
      if (!succeeded) {
        failedGeometry_.insert(window);
        deferredGeometry_.remove(window);
      }
      if (!failedGeometry_.contains(window) && deferredGeometry_.contains(window)) {
        const WindowRect rect = deferredGeometry_.take(window);
        SendWindowCommand(window, Action::MoveResize, rect);
      } else if (PendingMoves(window) == 0) {
        deferredGeometry_.remove(window);
        const bool failed = failedGeometry_.remove(window);
        emit geometryCompleted(window, !failed);
      }
    }
  }
  // The answer to the sign-out lets new commands and launches through again.
  if (signOutRequest_ == requestId) signOutRequest_ = 0;
  if (!succeeded) {
    if (entry.windowId != 0) {
      ReportCommandFailure(entry, control.status, FromUtf8(control.message));
    } else {
      emit notification(QStringLiteral("error"),
                        control.message.empty()
                            ? QStringLiteral("The host could not complete this operation.")
                            : FromUtf8(control.message));
    }
  }
  emit changed();
}

void ApplicationsController::ReceiveCatalog(Control&& control) {
  // A catalog is taken if it answers the outstanding request, or if it is pushed later under the
  // accepted request's id.
  const bool answersRequest = catalogRequest_ != 0 && control.request_id == catalogRequest_;
  const bool pushedUnderAccepted =
      ready_ && acceptedCatalogRequest_ != 0 && control.request_id == acceptedCatalogRequest_;
  if (!answersRequest && !pushedUnderAccepted) return;
  // Once ready, the catalog must belong to the same session and must not be older; an equal
  // version is taken again.
  if (ready_ && (control.session_id != sessionId_ || control.version < catalogVersion_)) return;
  catalogVersion_ = control.version;
  if (answersRequest) {
    acceptedCatalogRequest_ = catalogRequest_;
    catalogRequest_ = 0;
  }
  // The first catalog fixes the session id that every later record must carry.
  sessionId_ = control.session_id;
  catalog_ = std::move(control.entries);
  catalogIcons_.clear();
  for (const CatalogEntry& entry : catalog_) {
    QImage image = DecodeCatalogIcon(entry.icon);
    if (image.isNull()) continue;
    CatalogIcon icon;
    icon.source = PngDataUrl(image);
    icon.image = std::move(image);
    catalogIcons_.insert(FromUtf8(entry.id), std::move(icon));
  }
  ready_ = true;
  error_.clear();
  emit changed();
  // A subscription is made only when none is outstanding, which also renews it after a failure or
  // timeout cleared windowsRequest_.
  if (windowsRequest_ == 0) SubscribeWindows();
  SyncSessionOptions();
}

void ApplicationsController::CatalogFailed(const Control& control) {
  // ready_ is left as it was, so an accepted session keeps its windows and its accepted catalog
  // id.
  if (ready_ && control.session_id != sessionId_) return;
  if (catalogRequest_ != 0 && control.request_id == catalogRequest_) catalogRequest_ = 0;
  catalog_.clear();
  catalogIcons_.clear();
  error_ = control.message.empty()
               ? QStringLiteral(
                     "The host could not load the published applications. Reconnect and try again.")
               : FromUtf8(control.message);
  emit changed();
}

void ApplicationsController::launch(const QString& id) {
  // Ignored while not ready, during a sign-out, when the table is full, for an id not in the
  // catalog, or when the same id already awaits its result.
  if (!ready_ || signOutRequest_ != 0 || pending_.size() >= kMaxPendingRailRequests) return;
  const QByteArray utf8 = id.toUtf8();
  const std::string_view wanted(utf8.constData(), std::size_t(utf8.size()));
  const bool listed = std::any_of(catalog_.begin(), catalog_.end(),
                                  [&](const CatalogEntry& entry) { return entry.id == wanted; });
  if (!listed) return;
  for (const PendingRequest& request : pending_) {
    if (request.label == id) return;
  }
  const std::uint64_t requestId = DrawRequestId();
  PendingRequest entry;
  entry.label = id;
  entry.sentMs = Now();
  // Inserted before sending so entries() already shows the launch as pending; it is removed again
  // if the send fails.
  pending_.insert(requestId, entry);
  Control control;
  control.kind = ControlKind::Launch;
  control.request_id = requestId;
  control.app_id = std::string(wanted);
  if (!SendControl(std::move(control))) {
    pending_.remove(requestId);
    emit notification(QStringLiteral("error"), QStringLiteral("Could not send the launch request."));
  }
  emit changed();
}

void ApplicationsController::signOutWindows() {
  if (!ready_ || signOutRequest_ != 0) return;
  // The sign-out shares the pending table's bound; the user hears that it did not go out.
  if (pending_.size() >= kMaxPendingRailRequests) {
    emit notification(QStringLiteral("error"),
                      QStringLiteral("Could not send the sign-out request."));
    return;
  }
  const std::uint64_t requestId = DrawRequestId();
  signOutRequest_ = requestId;
  PendingRequest entry;
  entry.sentMs = Now();
  pending_.insert(requestId, entry);
  Control control;
  control.kind = ControlKind::SignOut;
  control.request_id = requestId;
  if (!SendControl(std::move(control))) {
    pending_.remove(requestId);
    signOutRequest_ = 0;
    emit notification(QStringLiteral("error"),
                      QStringLiteral("Could not send the sign-out request."));
  }
  emit changed();
}

void ApplicationsController::SetVideoModes(uint modes) {
  // Only the optional bits survive and H264 is always added, so H264 can never be turned off.
  desiredVideoModes_ = (modes & VideoMode::Optional) | VideoMode::H264;
  SyncSessionOptions();
}

void ApplicationsController::SetMonitorWorkAreas(std::vector<MonitorWorkArea> areas) {
  desiredWorkAreas_ = std::move(areas);
  SyncSessionOptions();
}

void ApplicationsController::SyncSessionOptions() {
  // Nothing is sent before the catalog makes the session ready, while a request is out, or before
  // any work area is known.
  if (!ready_ || sessionOptionsRequest_ != 0 || desiredWorkAreas_.empty()) return;
  // Skips the send when the host already has these areas and these modes are confirmed or in
  // flight; RejectSessionOptions clears both so the next call sends again.
  if (desiredWorkAreas_ == sentWorkAreas_ && videoModesInFlight_ == desiredVideoModes_) return;
  sessionOptionsRequest_ = DrawRequestId();
  Control control;
  control.kind = ControlKind::SessionOptions;
  control.request_id = sessionOptionsRequest_;
  control.work_areas = desiredWorkAreas_;
  control.video_modes = desiredVideoModes_;
  control.option_1 = false;
  control.option_4 = true;
  control.option_5 = true;
  control.option_6 = true;
  if (SendControl(std::move(control))) {
    sentWorkAreas_ = desiredWorkAreas_;
    videoModesInFlight_ = desiredVideoModes_;
    sessionOptionsSentMs_ = Now();
  } else {
    sessionOptionsRequest_ = 0;
    emit notification(QStringLiteral("error"),
                      QStringLiteral("Could not synchronize monitor work areas."));
  }
}

void ApplicationsController::RejectSessionOptions(const QString& text) {
  sessionOptionsRequest_ = 0;
  // The desired modes fall back to the last confirmed ones, and videoModesRejected fires only when
  // that changes what was asked for. It does not resend by itself.
  const uint previousDesired = desiredVideoModes_;
  desiredVideoModes_ = confirmedVideoModes_;
  sentWorkAreas_.clear();
  videoModesInFlight_ = 0;
  emit notification(QStringLiteral("error"), text);
  if (previousDesired != confirmedVideoModes_) emit videoModesRejected(confirmedVideoModes_);
}

void ApplicationsController::CheckTimeouts() {
  if (!active_) return;
  const qint64 now = Now();
  if (sessionOptionsRequest_ != 0 && now - sessionOptionsSentMs_ > kSessionOptionsConfirmTimeoutMs) {
    RejectSessionOptions(QStringLiteral(
        "The host did not confirm the display and video settings within 15 seconds. Reconnect if "
        "the settings were not applied."));
  }
  if (windowsRequest_ != 0 && awaitingSnapshot_ &&
      now - windowsRequestSentMs_ > kWindowsPreparationTimeoutMs) {
    windowsRequest_ = 0;
    windowsReady_ = false;
    awaitingSnapshot_ = false;
    windows_.clear();
    assemblies_.Clear();
    windowsError_ = QStringLiteral(
        "The host did not prepare remote windows within 35 seconds. Refresh or reconnect.");
    emit windowsChanged();
    emit notification(QStringLiteral("error"), windowsError_);
  }
  if (catalogRequest_ != 0 && now - catalogRequestSentMs_ > kWindowsPreparationTimeoutMs) {
    catalogRequest_ = 0;
    error_ = QStringLiteral(
        "The host did not finish preparing published applications within 35 seconds. Refresh or "
        "reconnect; check the host's Windows session and input driver if this repeats.");
    emit changed();
  }
  // Expired ids are collected first because the signals emitted below may run handlers that change
  // pending_ or reset the controller.
  std::vector<std::uint64_t> expired;
  for (auto it = pending_.cbegin(); it != pending_.cend(); ++it) {
    if (now - it.value().sentMs > kRailRequestTimeoutMs) expired.push_back(it.key());
  }
  const std::uint64_t generation = resetGeneration_;
  for (const std::uint64_t id : expired) {
    // A handler of an earlier signal may have reset the controller or answered the entry.
    if (resetGeneration_ != generation) return;
    const auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    if (signOutRequest_ == id) signOutRequest_ = 0;
    const PendingRequest entry = std::move(it.value());
    pending_.erase(it);
    if (entry.windowId != 0) {
      WindowCommandTimedOut(id, entry);
    } else {
      emit notification(QStringLiteral("warning"),
                        QStringLiteral("The host has not confirmed the operation. Check the "
                                       "session before trying again."));
    }
    emit changed();
  }
}

// ---- Remote windows ----

const WindowState* ApplicationsController::FindWindow(std::uint64_t windowId) const {
  // The pointer points into windows_ and is only valid until windows_ is next replaced.
  for (const WindowState& window : windows_) {
    if (window.id == windowId) return &window;
  }
  return nullptr;
}

int ApplicationsController::PendingMoves(std::uint64_t windowId) const {
  int count = 0;
  for (const PendingRequest& request : pending_) {
    if (request.windowId == windowId && request.action == int(Action::MoveResize)) ++count;
  }
  return count;
}

bool ApplicationsController::HasPendingGeometry(quint64 windowId) const {
  return PendingMoves(windowId) > 0;
}

// A new id makes snapshots, deltas and failures for the old subscription miss; windows_ is kept
// until a snapshot replaces it.
void ApplicationsController::SubscribeWindows() {
  windowsError_.clear();
  windowsRequest_ = DrawRequestId();
  windowsRequestSentMs_ = Now();
  awaitingSnapshot_ = true;
  Control control;
  control.kind = ControlKind::WindowsRequest;
  control.request_id = windowsRequest_;
  if (!SendControl(std::move(control))) {
    windowsRequest_ = 0;
    awaitingSnapshot_ = false;
    windowsError_ =
        QStringLiteral("Could not subscribe to application windows. Reconnect to the host.");
    emit windowsChanged();
    emit notification(QStringLiteral("error"), windowsError_);
  }
}

void ApplicationsController::ApplySnapshot(Control&& control) {
  // A repeat or an older version of the snapshot already shown is ignored.
  if (windowsReady_ && control.snapshot_id == snapshotId_ && control.version <= windowsVersion_) {
    return;
  }
  // A new snapshot id drops all cached icons; icons no window of the new list names are pruned
  // below.
  if (control.snapshot_id != snapshotId_) windowIcons_.clear();
  const auto referenced = [&](const QString& iconId) {
    const QByteArray utf8 = iconId.toUtf8();
    const std::string_view id(utf8.constData(), std::size_t(utf8.size()));
    return std::any_of(control.windows.begin(), control.windows.end(),
                       [&](const WindowState& window) { return window.icon_id == id; });
  };
  for (auto it = windowIcons_.begin(); it != windowIcons_.end();) {
    it = referenced(it.key()) ? std::next(it) : windowIcons_.erase(it);
  }
  for (const zorvan::protocol::rail::WindowIcon& icon : control.icons) {
    if (icon.image.size() != kWindowIconBytes || icon.id.empty()) continue;
    const QString id = FromUtf8(icon.id);
    if (!referenced(id)) continue;
    // A window icon is kWindowIconSide by kWindowIconSide premultiplied ARGB pixels, four bytes
    // each; copy() detaches it from the record's buffer.
    windowIcons_.insert(id, QImage(icon.image.data(), kWindowIconSide, kWindowIconSide,
                                   kWindowIconSide * 4, QImage::Format_ARGB32_Premultiplied)
                                .copy());
  }
  snapshotId_ = control.snapshot_id;
  windowsVersion_ = control.version;
  windows_ = std::move(control.windows);
  windowsReady_ = true;
  awaitingSnapshot_ = false;
  // Frame assemblies survive only for stream and generation pairs that a listed window still
  // carries.
  assemblies_.RetainIf([this](std::uint32_t stream, std::uint32_t generation) {
    return std::any_of(windows_.begin(), windows_.end(), [&](const WindowState& window) {
      return window.stream_id == stream && window.stream_generation == generation;
    });
  });
  for (auto it = pending_.begin(); it != pending_.end();) {
    const PendingRequest& request = it.value();
    // Window commands made under another snapshot, or for windows that left the list, are dropped
    // along with their deferred and failed geometry, without a completion signal.
    if (request.windowId != 0 &&
        (request.snapshotId != snapshotId_ || FindWindow(request.windowId) == nullptr)) {
      deferredGeometry_.remove(request.windowId);
      failedGeometry_.remove(request.windowId);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  emit windowsChanged();
}

void ApplicationsController::ReceiveDelta(Control&& control) {
  if (!ready_ || !windowsReady_ || control.session_id != sessionId_ || windowsRequest_ == 0 ||
      control.request_id != windowsRequest_) {
    return;
  }
  if (control.snapshot_id == snapshotId_ && control.version <= windowsVersion_) return;
  // The delta is applied to a copy, so a failed apply leaves the shown list intact and
  // resubscribes.
  std::vector<WindowState> copy = windows_;
  if (!zorvan::protocol::rail::ApplyWindowsDelta(control, windowsVersion_, snapshotId_, copy)) {
    SubscribeWindows();  // the list shown stays until the new snapshot
    return;
  }
  // The result goes through ApplySnapshot so that icon, stream and pending-command pruning is
  // shared with full snapshots.
  Control snapshot;
  snapshot.kind = ControlKind::WindowsSnapshot;
  snapshot.request_id = control.request_id;
  snapshot.session_id = control.session_id;
  snapshot.snapshot_id = control.snapshot_id;
  snapshot.version = control.version;
  snapshot.icons = std::move(control.icons);
  snapshot.windows = std::move(copy);
  ApplySnapshot(std::move(snapshot));
}

void ApplicationsController::SubscriptionFailed(const Control& control) {
  windowsReady_ = false;
  awaitingSnapshot_ = false;
  windows_.clear();
  snapshotId_ = {};
  // With windowsRequest_ at 0, the next catalog renews the subscription.
  windowsRequest_ = 0;
  windowsError_ =
      control.message.empty()
          ? QStringLiteral("The host could not prepare remote windows. Refresh or reconnect.")
          : FromUtf8(control.message);
  emit windowsChanged();
  emit notification(QStringLiteral("error"), windowsError_);
}

void ApplicationsController::ReceivePixels(const Control& control) {
  if (!ready_ || !windowsReady_ || control.session_id != sessionId_) return;
  // Pixels are assembled only for a stream and generation that a listed window carries.
  const bool shown = std::any_of(windows_.begin(), windows_.end(), [&](const WindowState& window) {
    return window.stream_id == control.stream_id &&
           window.stream_generation == control.generation;
  });
  if (!shown) return;
  std::optional<CompletePixelFrame> frame = assemblies_.Push(control);
  if (!frame) return;
  // The assembled bytes move into a shared buffer, so every receiver of the signal shares one
  // copy.
  emit pixelFrame(frame->streamId, frame->generation, frame->frameNumber, frame->pts,
                  frame->keyFrame, std::make_shared<std::vector<std::byte>>(std::move(frame->bytes)));
}

// Returns the request id, or 0 when the command was refused, deferred or could not be sent.
quint64 ApplicationsController::SendWindowCommand(quint64 windowId, std::uint32_t action,
                                                  WindowRect rect) {
  if (!ready_ || !windowsReady_ || signOutRequest_ != 0) return 0;
  const WindowState* window = FindWindow(windowId);
  if (window == nullptr) return 0;
  const bool move = action == Action::MoveResize;
  if (move && failedGeometry_.contains(windowId)) return 0;
  // A move asked for while one is out replaces any earlier deferred rect and returns 0.
  if (move && PendingMoves(windowId) >= 1) {
    deferredGeometry_.insert(windowId, rect);
    return 0;
  }
  if (pending_.size() >= kMaxPendingRailRequests) {
    // A full table reports a move as failed; other actions are dropped silently.
    if (move) emit geometryCompleted(windowId, false);
    return 0;
  }
  const std::uint64_t requestId = DrawRequestId();
  Control control;
  control.kind = ControlKind::WindowCommand;
  control.request_id = requestId;
  control.snapshot_id = snapshotId_;
  control.window_id = windowId;
  control.action = action;
  control.rect = rect;
  // The caller's rect is the client area; it is grown by the window's frame insets into the outer
  // rect the host is sent. With bounds 108,131 800x600 and outer 100,100 816x639, the insets are
  // left 8, top 31, right 8, bottom 8. A rect of 200,200 640x480 then becomes 192,169 656x519.
  if (move) {
    control.action = Action::MoveResizeOuter;
    const WindowRect& bounds = window->bounds;
    const WindowRect& outer = window->outer_bounds;
    std::int64_t left = std::int64_t(bounds.x) - outer.x;
    std::int64_t top = std::int64_t(bounds.y) - outer.y;
    std::int64_t right = std::int64_t(outer.x) + outer.width - bounds.width - bounds.x;
    std::int64_t bottom = std::int64_t(outer.y) + outer.height - bounds.height - bounds.y;
    // Insets fall back to 0 when the outer rect is empty, the window is minimized or maximized, or
    // any inset is negative or above kMaxFrameInsetPx; 64-bit math keeps the sums from
    // overflowing.
    const bool usable =
        outer.width != 0 && outer.height != 0 &&
        (window->flags & (WindowStateFlags::Minimized | WindowStateFlags::Maximized)) == 0 &&
        std::min({left, top, right, bottom}) >= 0 &&
        std::max({left, top, right, bottom}) <= kMaxFrameInsetPx;
    if (!usable) left = top = right = bottom = 0;
    control.rect.x = std::int32_t(std::int64_t(rect.x) - left);
    control.rect.y = std::int32_t(std::int64_t(rect.y) - top);
    control.rect.width = std::uint32_t(std::int64_t(rect.width) + left + right);
    control.rect.height = std::uint32_t(std::int64_t(rect.height) + top + bottom);
  }
  PendingRequest entry;
  entry.sentMs = Now();
  entry.windowId = windowId;
  entry.snapshotId = snapshotId_;
  entry.action = int(action);
  entry.title = FromUtf8(window->title);
  pending_.insert(requestId, entry);
  if (SendControl(std::move(control))) return requestId;
  pending_.remove(requestId);
  if (move) {
    deferredGeometry_.remove(windowId);
    // Moves still out are marked failed so their completion reports failure too.
    if (PendingMoves(windowId) > 0) failedGeometry_.insert(windowId);
    emit geometryCompleted(windowId, false);
  }
  emit notification(QStringLiteral("error"),
                    WindowCommandActionText(int(action), entry.title) +
                        QStringLiteral(" The control connection is unavailable. Reconnect to the "
                                       "session."));
  return 0;
}

void ApplicationsController::WindowCommandTimedOut(std::uint64_t requestId,
                                                   const PendingRequest& entry) {
  const std::uint64_t window = entry.windowId;
  deferredGeometry_.remove(window);
  // A move that expires marks the window failed while other moves are still out, so those finish
  // as failures; otherwise the mark is cleared.
  if (entry.action == int(Action::MoveResize)) {
    if (PendingMoves(window) > 0) {
      failedGeometry_.insert(window);
    } else {
      failedGeometry_.remove(window);
    }
    emit geometryCompleted(window, false);
  }
  if (entry.action == int(Action::Activate)) emit activationCompleted(requestId, false);
  ReportCommandFailure(entry, kStatusTimeout, QString());
}

void ApplicationsController::ReportCommandFailure(const PendingRequest& entry,
                                                  std::uint32_t status,
                                                  const QString& hostMessage) {
  qWarning().noquote() << "RAIL command failed: window=" << entry.windowId
                       << "action=" << entry.action
                       << "status=" << QStringLiteral("0x%1").arg(status, 8, 16, QLatin1Char('0'));
  // Failures with kStatusInvalidWindowHandle are only logged. Every other failure is shown after a
  // delay and only if, by then, there was no reset, the snapshot is unchanged and the window is
  // still listed.
  if (status == kStatusInvalidWindowHandle) return;
  const std::uint64_t generation = resetGeneration_;
  QTimer::singleShot(kCommandFailureNoticeDelayMs, this, [this, entry, status, hostMessage,
                                                          generation] {
    if (resetGeneration_ != generation || !windowsReady_ || snapshotId_ != entry.snapshotId ||
        FindWindow(entry.windowId) == nullptr) {
      return;
    }
    emit notification(QStringLiteral("error"),
                      WindowCommandErrorText(entry.action, entry.title, status, hostMessage));
  });
}

}  // namespace zorvanesse::rail
