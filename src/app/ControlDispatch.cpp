// Control records from the host: validation and routing, the host's cursor, audio and
// session-status reports, and the small senders of the same conversation (audio control,
// Windows sign-out, pointer events of remote application windows) with the choice of
// relative or absolute pointer mode.
#include <QBitmap>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <chrono>
#include <limits>

#include "app/ApplicationController.h"
#include "app/ClientDisplays.h"
#include "app/ControlRecords.h"
#include "app/ControlRouting.h"
#include "app/CursorShape.h"
#include "common/rail/RailControl.h"
#include "diagnostics/Logging.h"
#include "media/audio/AudioStreamRecords.h"
#include "media/video/VideoPipeline.h"
#include "rail/ApplicationsController.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::app {

using namespace zorvan::protocol;
using diagnostics::InputLogCategory;
// The rail-control records (not the client-display mirror's namespace).
namespace rail = zorvan::protocol::rail;

namespace {

// Milliseconds on the monotonic clock, so intervals are unaffected by wall-clock changes; the
// epoch is arbitrary, so the values only make sense as differences.
qint64 SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The same monotonic clock in microseconds, used as the "now" end of the round-trip figure in
// HandleInputMetrics.
qint64 SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ApplicationController::HandleTransportControlRecord(const QByteArray& record, qulonglong requestEpoch) {
  // Records from a superseded connection attempt (a stale requestEpoch) or arriving while not
  // connected are dropped before any parsing.
  if (!CurrentEpoch(requestEpoch) || connectionState_ != u"connected") return;
  HandleControlRecord(record);
}

// The controller's steps of the routing in ControlRouting.h.
class ControllerRecordSink final : public ControlRecordSink {
 public:
  // Holds a reference to the raw record, so a sink must not outlive the HandleControlRecord call
  // that creates it; several callbacks ignore the decoded view and pass the whole record on
  // instead.
  ControllerRecordSink(ApplicationController& c, const QByteArray& record) : c_(c), record_(record) {}

  // A rail control record is claimed here only in a desktop session with a sign-out outstanding;
  // returning false tells the routing that the record was not taken.
  bool TakeRailControl(ControlBytes) override {
    if (c_.sessionMode_ != u"desktop" || c_.pendingSignOutRequest_ == 0) return false;
    c_.HandleSignOutAnswer(record_);
    return true;
  }
  void ClipboardRecord(ControlBytes) override { c_.clipboard_.HandleRecord(record_); }
  // A display reply is taken only in an applications session that has a client-display mirror, and
  // only if the mirror accepts it.
  bool TakeDisplayReply(ControlBytes, std::uint16_t type) override {
    return c_.ApplicationsSession() && c_.clientDisplays_ && c_.clientDisplays_->HandleReply(record_, type);
  }
  void CreateMonitorResult(const zorvan::protocol::CreateMonitorResult& r) override {
    c_.HandleCreateMonitorResult(r);
  }
  void MonitorResult(const zorvan::protocol::MonitorResult& r) override { c_.HandleMonitorResult(r); }
  void InputMetrics(const InputMetricsEvent& m) override { c_.HandleInputMetrics(m); }
  void CursorState(const CursorStateEvent& event, const RecordHeader&, ControlBytes shape) override {
    c_.HandleCursorState(event, shape);
  }
  void StreamConfiguration(const StreamConfigurationEvent& event) override { c_.HandleStreamConfiguration(event); }
  void EncoderControl(const EncoderControlEvent& event, ControlBytes) override {
    c_.HandleEncoderControl(event, record_);
  }
  void AudioStreamConfiguration(const AudioStreamConfigurationEvent&) override {
    c_.HandleAudioStreamConfiguration(record_);
  }
  void MicrophoneState(const MicrophoneStateEvent&) override { c_.HandleMicrophoneState(record_); }
  void SessionStatus(const SessionStatusEvent& status) override { c_.HandleSessionStatus(status); }

 private:
  ApplicationController& c_;
  const QByteArray& record_;
};

void ApplicationController::HandleControlRecord(const QByteArray& record) {
  // In an applications session the applications service sees every record first, whatever
  // it holds.
  if (ApplicationsSession()) applications_->HandleControl(record);
  // RouteControlRecord sees the same bytes as a span, and the sink maps each of its callbacks onto
  // one controller handler.
  ControllerRecordSink sink(*this, record);
  RouteControlRecord(ControlBytes(reinterpret_cast<const std::uint8_t*>(record.constData()),
                                  static_cast<size_t>(record.size())),
                     sink);
}

void ApplicationController::HandleSignOutAnswer(const QByteArray& record) {
  rail::Control control;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(record.constData()),
                                            static_cast<size_t>(record.size()));
  if (!rail::DecodeControl(bytes, control)) return;
  // Only a LaunchResult carrying the outstanding sign-out request id clears it; any other rail
  // record, including an answer to an older request, leaves the request pending until its timeout.
  if (control.kind != rail::ControlKind::LaunchResult || control.request_id != pendingSignOutRequest_) return;
  pendingSignOutRequest_ = 0;
  // Status zero is success and shows nothing; any other status is reported with its number.
  if (control.status != 0)
    SetError(QStringLiteral("Windows sign-out failed (status %1).").arg(control.status));
}

void ApplicationController::HandleCreateMonitorResult(const CreateMonitorResult& result) {
  // An unknown or already answered request id is ignored, so a duplicate result is never reported
  // twice.
  if (!pendingCreations_.remove(result.request_id)) return;
  // Status 1816 gets its own limits message; every other nonzero status reports the number.
  if (result.status == 1816) {
    SetError(QStringLiteral(
        "This display exceeds the host's configured or account limits. Remove another display or "
        "choose a supported configuration."));
  } else if (result.status != 0) {
    SetError(QStringLiteral("The host could not create the display (status %1). Check the host "
                            "display driver and try again.")
                 .arg(result.status));
  } else {
    PushNotification(QStringLiteral("success"), QStringLiteral("Display created."));
  }
  // Emitted for every known request, success or failure, so listeners learn that pendingCreations_
  // has shrunk.
  Q_EMIT MonitorCreationChanged();
}

void ApplicationController::HandleMonitorResult(const MonitorResult& result) {
  const bool accepted = result.status == 0;
  // take() both reads and removes the success text; an id without one yields an empty string, and
  // then no notification is shown.
  const QString successText = pendingOperations_.take(result.request_id);
  const auto streamOp = pendingStreamOps_.constFind(result.request_id);
  // One request id can be tracked in several pending maps; each map that holds it is resolved on
  // its own, and its signal carries the accepted flag.
  if (streamOp != pendingStreamOps_.cend()) {
    const quint64 stream = streamOp.value();
    pendingStreamOps_.erase(streamOp);
    Q_EMIT monitorConfigurationFinished(stream, accepted);
  }
  const auto move = pendingMoves_.constFind(result.request_id);
  if (move != pendingMoves_.cend()) {
    const quint64 stream = move.value();
    pendingMoves_.erase(move);
    Q_EMIT monitorMoveFinished(stream, accepted);
  }
  if (!accepted) {
    SetError(QStringLiteral("The host rejected the display operation (status %1).").arg(result.status));
  } else if (!successText.isEmpty()) {
    PushNotification(QStringLiteral("success"), successText);
  }
  // Removal bookkeeping ends the handling, so an answer to a removal never reaches the auto-resize
  // retry below.
  const auto removal = pendingRemovals_.constFind(result.request_id);
  if (removal != pendingRemovals_.cend()) {
    // The stream the client asked to remove; an answer that names another one releases
    // nothing.
    const quint64 requested = removal.value();
    pendingRemovals_.erase(removal);
    // Example: a request to remove stream 2 that gets an accepted answer for stream 2 releases its
    // pipeline stream, context, configuration, transport and journal state and its monitor entry.
    // An answer naming stream 0 or stream 3 only clears the pending entry.
    if (accepted && result.stream_id != 0 && result.stream_id == requested) {
      const quint32 stream = result.stream_id;
      pipeline_->ReleaseVideoStream(stream);
      // The stream context is moved into a task posted with PostToPlatform and reset there, not in
      // this handler.
      if (auto context = streamContexts_.take(stream))
        PostToPlatform([context = std::move(context)]() mutable { context.reset(); });
      streamConfigurations_.remove(stream);
      transport_->ForgetStream(true, stream);
      recoveryJournal_.ForgetStream(stream);
      monitors_.Remove(stream);
      Q_EMIT monitorRemoved(stream);
    }
    return;
  }
  // When the host rejects an operation on the primary stream under auto resolution, the remembered
  // size is replaced by an empty QSize, which differs from any valid size, and the resize timer is
  // started if it is idle.
  if (!accepted && result.stream_id == primaryStreamId_ && autoResolution()) {
    lastAppliedAutoSize_ = QSize();
    if (!autoResizeTimer_.isActive()) autoResizeTimer_.start(kAutoResizeIntervalMs);
  }
}

void ApplicationController::HandleInputMetrics(const InputMetricsEvent& m) {
  // All work is skipped unless debug logging is enabled for the input category.
  if (!InputLogCategory().isDebugEnabled()) return;
  // The difference is taken in unsigned arithmetic and then cast, so a later timestamp that is
  // smaller than the earlier one prints as a negative number rather than a huge one, e.g. a=100,
  // b=150 gives -50.
  const auto diff = [](std::uint64_t a, std::uint64_t b) { return static_cast<qint64>(a - b); };
  qCDebug(InputLogCategory) << "Input metrics" << m.input_type << m.sequence << "status"
                            << Qt::hex << m.status << Qt::dec << "client queue us"
                            << diff(m.client_sent_us, m.client_enqueued_us) << "host ioctl us"
                            << diff(m.host_ioctl_us, m.host_received_us) << "host service us"
                            << diff(m.host_completed_us, m.host_received_us) << "roundtrip us"
                            << diff(static_cast<std::uint64_t>(SteadyUs()), m.client_enqueued_us);
}

// Returns every per-monitor apps cursor slot to unknown and drops the selection and the pointer
// latch; HandleCursorState calls it while no cursor visibility is stored yet.
void ApplicationController::ResetAppsCursorState() {
  appsCursorMonitors_ = {};
  appsCursorSelectionValid_ = false;
  appsCursorSelection_ = 0;
  appsCursorOrder_ = 0;
  appsPointerLatched_ = false;
}

// Falls back to the primary stream when the input layer has no pointer stream selected.
quint64 ApplicationController::PointerStreamOrPrimary() const {
  const auto stream = input_.selectedPointerStream();
  return stream ? *stream : primaryStreamId_;
}

// Snapshot of the input layer's pointer selection; stream is 0 when nothing is selected, so check
// valid before using it.
ApplicationController::PointerStream ApplicationController::CurrentPointerStream() const {
  PointerStream p;
  const auto stream = input_.selectedPointerStream();
  p.valid = stream.has_value();
  p.stream = stream.value_or(0);
  p.byFocus = input_.pointerSelectedByFocus();
  p.byEntry = input_.pointerSelected();
  p.entryMovedFromOther = input_.firstPointerSelection();
  return p;
}

// Counts records for streams the host has not configured and tells the caller to ignore them.
bool ApplicationController::ConfiguredStreamRecord(quint32 streamId) {
  if (streamConfigurations_.contains(streamId)) return true;
  // No state is kept for a stream the host never configured.
  ++unconfiguredStreamRecords_;
  return false;
}

void ApplicationController::HandleCursorState(const CursorStateEvent& c, ControlBytes trailing) {
  if (!ConfiguredStreamRecord(c.stream_id)) return;
  const bool visible = c.visible != 0;
  if (ApplicationsSession()) {
    // An empty visibility map marks a fresh start, so any leftover per-monitor ordering is cleared
    // before it is used.
    if (cursorStates_.isEmpty()) ResetAppsCursorState();
    // In an applications session only streams 0 to 3 go further; a record for a higher stream
    // returns before its shape or visibility is stored.
    if (c.stream_id >= 4) return;
    AppsCursorState& entry = appsCursorMonitors_[c.stream_id];
    // Out-of-order records are dropped: a lower generation, or the same generation with a sequence
    // that is not higher. Example: a stored (generation 2, sequence 7) rejects (2,7) and (1,99)
    // but accepts (2,8) and (3,0).
    if (entry.known && (c.generation < entry.generation ||
                        (c.generation == entry.generation && c.sequence <= entry.sequence)))
      return;
    // One counter orders updates across all monitors, so the most recently updated monitor can be
    // found later.
    ++appsCursorOrder_;
    entry = {c.generation, c.sequence, appsCursorOrder_, visible, true};
    appsCursorSelection_ = c.stream_id;
    appsCursorSelectionValid_ = true;
    // The selection goes to the most recently updated visible monitor; if none is visible it stays
    // on the monitor this record named. Example: monitor 1 visible with order 5 and a hidden
    // record for monitor 2 with order 6 leave the selection on 1.
    quint64 largest = 0;
    for (quint32 m = 0; m < 4; ++m) {
      if (appsCursorMonitors_[m].visible && appsCursorMonitors_[m].order > largest) {
        largest = appsCursorMonitors_[m].order;
        appsCursorSelection_ = m;
      }
    }
    // Logs only when this stream's visibility is first seen or changes; cursorStates_ is updated
    // further down, so here it still holds the previous value.
    const auto known = cursorStates_.constFind(c.stream_id);
    if (known == cursorStates_.cend() || known.value() != visible) {
      qCInfo(InputLogCategory) << "Apps cursor visibility: monitor" << c.stream_id << "generation"
                               << c.generation << "sequence" << c.sequence << "visible"
                               << int(visible) << "position valid" << c.position_valid << "position"
                               << c.x << c.y << "input monitor"
                               << input_.selectedPointerStream().value_or(quint64(4294967295u));
    }
  }

  // The shape, when every figure holds together.
  if (const auto shape = CursorShapeFromRecord(c, trailing)) {
    // With a mask, the colour and mask images become monochrome bitmaps; without one, the colour
    // image is used as a pixmap with its own alpha.
    const QCursor cursor =
        shape->mask.isNull()
            ? QCursor(QPixmap::fromImage(shape->colour), shape->hotspot.x(), shape->hotspot.y())
            : QCursor(QBitmap::fromImage(shape->colour), QBitmap::fromImage(shape->mask), shape->hotspot.x(),
                      shape->hotspot.y());
    cursorImages_.insert(c.stream_id, cursor);
    // The shape is applied at once only for the stream the pointer is on; the shapes of other
    // streams are cached in cursorImages_, which UpdatePointerMode reads.
    if (c.stream_id == PointerStreamOrPrimary()) input_.SetAbsoluteCursor(cursor);
  }

  cursorStates_.insert(c.stream_id, visible);
  // A visibility report for the pointer's stream ends the wait for fresh cursor state, unless
  // absolute mode is forced, in which case the wait stays in place.
  if (c.stream_id == PointerStreamOrPrimary() && !IsAbsolutePointerForced()) awaitingCursorState_ = false;
  UpdatePointerMode();
}

void ApplicationController::HandleEncoderControl(const EncoderControlEvent& event, const QByteArray& record) {
  if (!ConfiguredStreamRecord(event.stream_id)) return;
  pathInspector_.Ingest(event);
  frameDiscardMetrics_.UpdateEncoderControl(record, SteadyMs());
}

void ApplicationController::HandleAudioStreamConfiguration(const QByteArray& record) {
  const auto event = ReadRecordAs<AudioStreamConfigurationEvent>(record);
  // Playback is configured or stopped depending on whether the record yields a playback request,
  // while the microphone is reconfigured from the same record in either case.
  if (const auto play = media::PlaybackRequestFor(event)) {
    audioPlayer_.ConfigureStream(play->streamId, play->generation, play->sampleRate, play->channels,
                                 play->frameDurationUs, play->bufferMs, play->inbandFec);
  } else {
    audioPlayer_.Stop();
  }
  const auto microphone = media::MicrophoneRequestFor(event);
  microphone_->ConfigureStream(microphone.streamId, microphone.generation, microphone.format,
                               microphone.flags);
}

void ApplicationController::HandleMicrophoneState(const QByteArray& record) {
  const auto state = ReadRecordAs<MicrophoneStateEvent>(record);
  microphone_->ApplyMicrophoneState(int(state.value_1), int(state.value_2), state.value_3,
                                    state.format);
}

void ApplicationController::HandleSessionStatus(const SessionStatusEvent& status) {
  // Status reports that arrive after a disconnect are ignored, so the disconnectHost calls below
  // cannot run a second time.
  if (connectionState_ == u"disconnected") return;
  switch (status.kind) {
    case 1: {
      // A message stored earlier by a kind 2 report wins over one derived from the error code;
      // std::exchange also clears it, so a later session end cannot reuse it.
      QString message = std::exchange(sessionEndMessage_, QString());
      if (message.isEmpty()) message = SessionEndedText(status.error_code);
      // Read before disconnecting, so the check sees the session as it was when it ended.
      const bool beforeCatalog = ApplicationsSession() && !applications_->ready();
      disconnectHost();
      if (!message.isEmpty()) {
        SetError(message);
      } else if (beforeCatalog) {
        SetError(QStringLiteral(
            "Windows closed the session before published applications became available. Check the "
            "host's Windows sign-in and session-driver diagnostics, then reconnect."));
      } else {
        PushNotification(QStringLiteral("info"), QStringLiteral("The Windows session has ended."));
      }
      break;
    }
    case 2: {
      // Kind 2 only stores a reason text for the next kind 1 report; reasons that RdshReasonText
      // maps to an empty string leave any earlier text in place.
      const QString text = RdshReasonText(status.detail);
      if (!text.isEmpty()) sessionEndMessage_ = text;
      break;
    }
    case 3: {
      // Kinds 3 and 4 build their message from the report's fields first, then disconnect at once.
      const QString message = InitializationFailureText(status.detail, status.error_code);
      disconnectHost();
      SetError(message);
      break;
    }
    case 4: {
      const QString message = MediaFailureText(status.detail, status.error_code);
      disconnectHost();
      SetError(message);
      break;
    }
    default: break;
  }
}

// Clears one monitor's slot and then reselects. The first pass picks the most recently updated
// known monitor, and the selection becomes invalid only if no monitor is known.
void ApplicationController::ForgetAppsCursorMonitor(quint32 monitor) {
  if (monitor >= 4) return;
  appsCursorMonitors_[monitor] = {};
  appsCursorSelectionValid_ = false;
  quint64 largest = 0;
  for (quint32 m = 0; m < 4; ++m) {
    if (appsCursorMonitors_[m].known && appsCursorMonitors_[m].order > largest) {
      largest = appsCursorMonitors_[m].order;
      appsCursorSelection_ = m;
      appsCursorSelectionValid_ = true;
    }
  }
  // The second pass starts again from zero, so any visible monitor replaces the first pick.
  // Example: monitor 0 known but hidden with order 9 and monitor 3 visible with order 4 select
  // monitor 3.
  largest = 0;
  for (quint32 m = 0; m < 4; ++m) {
    if (appsCursorMonitors_[m].visible && appsCursorMonitors_[m].order > largest) {
      largest = appsCursorMonitors_[m].order;
      appsCursorSelection_ = m;
      appsCursorSelectionValid_ = true;
    }
  }
}

// Absolute mode is forced only when the pointer was selected by focus. It is then forced if the
// pointer was also selected by entry, and otherwise unless the primary stream is the only
// configured stream and the pointer is on it.
bool ApplicationController::IsAbsolutePointerForced() const {
  const PointerStream pointer = CurrentPointerStream();
  if (!pointer.byFocus) return false;
  if (pointer.byEntry) return true;
  const bool lonePrimary = streamConfigurations_.size() == 1 &&
                           streamConfigurations_.contains(primaryStreamId_) && pointer.valid &&
                           pointer.stream == primaryStreamId_;
  return !lonePrimary;
}

void ApplicationController::UpdatePointerMode() {
  input_.SetApplicationsSession(ApplicationsSession());
  if (ApplicationsSession()) {
    // In an applications session the cursor shown is the selected monitor's cached image, or an
    // arrow when there is no selection or no cached image.
    input_.SetAbsoluteCursor(
        appsCursorSelectionValid_
            ? cursorImages_.value(appsCursorSelection_, QCursor(Qt::ArrowCursor))
            : QCursor(Qt::ArrowCursor));
    const PointerStream pointer = CurrentPointerStream();
    const bool valid = pointer.valid;
    // While fresh cursor state is awaited for the pointer's stream, relative mode is held off.
    const bool held = valid && awaitingCursorState_ && awaitedCursorStream_ == pointer.stream;
    const auto state = cursorStates_.constFind(static_cast<quint32>(pointer.stream));
    // Relative mode needs a stream from 0 to 3 whose cursor was reported hidden; an unknown or
    // visible cursor keeps absolute mode.
    const bool relative =
        valid && pointer.stream < 4 && !held && state != cursorStates_.cend() && !state.value();
    if (relative != input_.relativeMode()) {
      qCInfo(InputLogCategory) << "Apps cursor mode: monitor" << (valid ? pointer.stream : 0)
                               << "awaiting fresh state" << held << "relative" << relative;
    }
    input_.setRelativeMode(relative);
    return;
  }
  if (IsAbsolutePointerForced()) {
    input_.setRelativeMode(false);
    return;
  }
  // Until a video frame has arrived, the pointer mode is left as it is.
  if (!hasVideoFrame_) return;
  quint64 stream = PointerStreamOrPrimary();
  // A selected stream without a configuration falls back to the primary stream.
  if (!streamConfigurations_.contains(stream)) stream = primaryStreamId_;
  const auto state = cursorStates_.constFind(static_cast<quint32>(stream));
  if (state != cursorStates_.cend() && state.value() && cursorImages_.contains(static_cast<quint32>(stream)))
    input_.SetAbsoluteCursor(cursorImages_.value(static_cast<quint32>(stream)));
  // Example: a primary stream whose cursor was reported hidden, with no wait pending, gives
  // relative mode; a cursor reported visible, an unknown state or a pending wait gives absolute
  // mode.
  input_.setRelativeMode(!(awaitingCursorState_ && awaitedCursorStream_ == stream) &&
                         state != cursorStates_.cend() && !state.value());
}

// Maps a point in remote desktop coordinates to the nearest configured monitor from 0 to 3 and
// sends it relative to that monitor's origin.
void ApplicationController::SendApplicationPointer(QPointF desktopPoint, int buttons, int changedButtons,
                                                   int wheelY, int wheelX) {
  if (!ApplicationsSession()) return;
  const StreamConfigurationEvent* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (auto it = streamConfigurations_.cbegin(); it != streamConfigurations_.cend(); ++it) {
    const auto& c = it.value().configuration;
    // Window streams (4 and above) and zero-sized configurations never receive application pointer
    // events.
    if (it.key() >= 4 || c.width == 0 || c.height == 0) continue;
    const double left = c.desktop_x, top = c.desktop_y;
    // Bounds are inclusive pixel edges, computed in double so that adding the width to the
    // position cannot wrap or overflow.
    const double right = double(c.desktop_x) + c.width - 1, bottom = double(c.desktop_y) + c.height - 1;
    const double x = std::clamp(desktopPoint.x(), left, right);
    const double y = std::clamp(desktopPoint.y(), top, bottom);
    // Squared distance from the point to its clamped copy, which is 0 inside a monitor; with the
    // strict comparison below, ties keep the monitor met first in the map's order. Example: a
    // monitor spanning x 0..1919 and a point at x=2000 with y inside give 81² = 6561.
    const double distance = (x - desktopPoint.x()) * (x - desktopPoint.x()) + (y - desktopPoint.y()) * (y - desktopPoint.y());
    if (distance < bestDistance) {
      bestDistance = distance;
      best = &it.value();
    }
  }
  if (!best) return;
  const auto& c = best->configuration;
  // The offsets are not clamped to the chosen monitor. The extents are width−1 and height−1 with a
  // floor of 1, so a one-pixel monitor does not give a zero extent.
  lastApplicationPointer_ = ApplicationPointer{best->stream_id, desktopPoint.x() - c.desktop_x, desktopPoint.y() - c.desktop_y,
                             double(std::max<int>(int(c.width) - 1, 1)), double(std::max<int>(int(c.height) - 1, 1)),
                             buttons, changedButtons, wheelY, wheelX};
  const ApplicationPointer& p = *lastApplicationPointer_;
  input_.absolutePointer(p.stream, p.x, p.y, p.width, p.height, p.buttons, p.changedButtons,
                         p.wheelY, p.wheelX);
}

bool ApplicationController::SendAudioControl() {
  // Each send uses a new record sequence and a new request id, and returns whatever the
  // transport's send returns.
  ++recordSequence_;
  ++requestIdCounter_;
  return transport_->SendAudioControl(BuildAudioControl(recordSequence_, requestIdCounter_, microphoneEnabled()));
}

void ApplicationController::signOutWindows() {
  if (!Connected()) return;
  // Applications sessions hand sign-out to the applications service; the request tracking below
  // applies only to desktop sessions.
  if (ApplicationsSession()) {
    applications_->signOutWindows();
    return;
  }
  // Only one desktop sign-out can be outstanding; further requests made while one is waiting are
  // ignored.
  if (pendingSignOutRequest_ != 0) return;
  rail::Control control;
  control.kind = rail::ControlKind::SignOut;
  control.request_id = ++requestIdCounter_;
  const quint64 sequence = ++recordSequence_;
  std::vector<std::uint8_t> bytes;
  // The request is tracked only after both encoding and sending succeed; if either fails, the
  // error below is shown and nothing is pending.
  if (rail::EncodeControl(control, sequence, bytes) &&
      transport_->SendControl(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())))) {
    const quint64 id = control.request_id;
    pendingSignOutRequest_ = id;
    // The timer captures the id, so it does nothing once an answer has cleared the request or a
    // newer request has replaced it.
    QTimer::singleShot(kHostRequestTimeoutMs, this, [this, id] {
      if (pendingSignOutRequest_ != id) return;
      pendingSignOutRequest_ = 0;
      SetError(QStringLiteral("The host did not confirm Windows sign-out."));
    });
    return;
  }
  SetError(QStringLiteral("Could not send the Windows sign-out request."));
}

}  // namespace zorvanesse::app
