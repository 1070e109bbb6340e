// Remote monitors: the host's stream configurations (validation, the primary display,
// decoder set-up), the user's display requests with their 15-second wait for the host,
// the automatic resolution of the primary display, and the registration of video
// surfaces and monitor windows.
#include <QQuickWindow>
#include <QTimer>
#include <cstring>

#include "app/ApplicationController.h"
#include "app/ClientDisplays.h"
#include "app/ControlRecords.h"
#include "diagnostics/Logging.h"
#include "media/video/D3D11GraphicsProvider.h"
#include "media/video/VideoDecoder.h"
#include "media/video/VideoPipeline.h"
#include "media/video/VideoSurface.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::app {

using namespace zorvan::protocol;
using diagnostics::VideoLogCategory;

// Prefers the provider's shared context; otherwise a new context is created on each call.
std::shared_ptr<media::D3D11GraphicsContext> ApplicationController::DecoderContext() const {
  // The shared context exists once the main window is bound to the device; before that
  // (no window yet) a device-less context serves the software decoders.
  auto& provider = media::D3D11GraphicsProvider::Instance();
  if (auto shared = provider.SharedContext()) return shared;
  return provider.CreateContext();
}

// Codec 2 is probed as H.265 and every other value as H.264. hdr selects 10 bits over 8, and any
// non-zero chroma probes 4:4:4.
bool ApplicationController::DecoderSupports(int codec, int width, int height, bool hdr, int chroma) const {
  return media::windows::IsStreamConfigurationSupported(
      DecoderContext(), codec == 2 ? media::VideoCodec::H265 : media::VideoCodec::H264, QSize(width, height),
      hdr ? 10 : 8, chroma != 0);
}

void ApplicationController::HandleStreamConfiguration(const StreamConfigurationEvent& event) {
  const bool applications = ApplicationsSession();
  const auto& c = event.configuration;
  if (!IsValidStreamConfiguration(event, applications)) {
    // One warning per session; the rest are counted (a host can send thousands).
    if (refusedStreamConfigurations_++ == 0) {
      qCWarning(VideoLogCategory).noquote()
          << "Rejecting invalid monitor configuration for stream" << event.stream_id << c.width << "x"
          << c.height << "refresh" << c.frame_rate_numerator << "/" << c.frame_rate_denominator << "codec"
          << c.codec;
    }
    return;
  }
  const quint64 stream = event.stream_id;
  // In an applications session, stream ids below 4 are the host's monitors. The record is stored
  // and, while the client displays are active, handed to them. No generation check, monitor row,
  // signal or decoder set-up follows.
  if (applications && stream < 4) {
    streamConfigurations_.insert(stream, event);
    if (clientDisplays_ && clientDisplays_->active) {
      // The 60 bytes from offset 32: the mode and the 12 bytes behind it.
      rail::MonitorBlock block;
      block.mode = c;
      std::memcpy(block.reserved.data(), event.local, block.reserved.size());
      clientDisplays_->UpdateHostMonitor(static_cast<quint32>(stream), block);
    }
    return;
  }
  // Decides whether the configuration is new. An applications session drops an older generation
  // and treats an equal one as a refresh; a desktop session treats any different generation as
  // new. Example: with generation 5 stored, an incoming 4 is dropped in an applications session
  // but counts as new on the desktop.
  const auto stored = streamConfigurations_.constFind(stream);
  bool isNew = stored == streamConfigurations_.cend();
  if (!isNew) {
    if (applications) {
      if (event.generation < stored->generation) return;
      isNew = event.generation > stored->generation;
    } else {
      isNew = event.generation != stored->generation;
    }
  }
  if (isNew) {
    // A new configuration is journalled with the bitrate in whole kbps; for example, 2,500,000 bps
    // shows as 2500.
    Q_EMIT networkHealthChanged();
    recoveryJournal_.DecoderConfigured(
        event.stream_id, event.generation,
        QStringLiteral("%1x%2 @ %3/%4 codec %5 bitDepth %6 chroma %7 bitrate %8 kbps")
            .arg(c.width)
            .arg(c.height)
            .arg(c.frame_rate_numerator)
            .arg(c.frame_rate_denominator)
            .arg(c.codec)
            .arg(c.bit_depth)
            .arg(c.chroma)
            .arg(c.bitrate_bps / 1000));
  }
  // The first valid configuration of the session claims the primary display; later streams never
  // replace it here.
  if (!hasPrimaryStream_) {
    primaryStreamId_ = stream;
    hasPrimaryStream_ = true;
    Q_EMIT PrimaryStreamChanged();
  }
  const bool primary = stream == primaryStreamId_;
  // Read before the insert below, so it is true only for a stream with no stored configuration.
  const bool first = !streamConfigurations_.contains(stream);
  streamConfigurations_.insert(stream, event);
  Q_EMIT VideoSettingsChanged();
  monitors_.Upsert(model::MonitorRowFromStreamConfiguration(event, primary));
  // monitorAvailable announces each stream once: every new secondary stream, and in an
  // applications session the primary as well.
  if (first && (!primary || applications)) Q_EMIT monitorAvailable(stream);
  if (applications) Q_EMIT applicationStreamConfigured(stream, event.generation);
  // Frames per second by integer division: 60000/1001 gives 59 and a budget of 1000/59, about 16.9
  // ms. A rate under 1 fps gives 0 and keeps the old budget.
  const quint32 rowFps = c.frame_rate_numerator / c.frame_rate_denominator;
  if (primary && rowFps > 0) {
    frameBudgetMs_ = 1000.0 / rowFps;
    Q_EMIT TelemetryChanged();
  }
  // The decoder is set up only for a new configuration, and in an applications session only once
  // the stream's window has supplied its own context.
  if (isNew && !(applications && !streamContexts_.contains(stream))) {
    std::shared_ptr<media::D3D11GraphicsContext> context;
    // The desktop primary always decodes on the shared context. Other streams use their window's
    // context when one was registered, and otherwise the shared or device-less one.
    if (!(primary && !applications)) context = streamContexts_.value(stream);
    if (!context) context = DecoderContext();
    pipeline_->ConfigureDecoder(event, std::move(context));
  }
  // On the desktop, each primary configuration also handles a waiting automatic size. It is
  // applied now if the last resize is at least kAutoResizeIntervalMs old; otherwise the timer is
  // set for the rest of that interval, at least 1 ms.
  if (!applications && primary && autoResolution() && requestedAutoSize_.isValid()) {
    if (autoResizeClock_.isValid() && autoResizeClock_.elapsed() < kAutoResizeIntervalMs) {
      if (!autoResizeTimer_.isActive())
        autoResizeTimer_.start(std::max<qint64>(1, kAutoResizeIntervalMs - autoResizeClock_.elapsed()));
    } else {
      ApplyAutoResize();
    }
  }
}

bool ApplicationController::createMonitor(int width, int height, int fps, int codec, int quality, int chroma,
                                          bool hdr, int networkMbps) {
  // The decoder is probed first, so an unsupported request is refused with a toast even while
  // disconnected.
  if (!DecoderSupports(codec, width, height, hdr, chroma)) {
    PushNotification(QStringLiteral("error"),
                     QStringLiteral("This client's hardware decoder does not support the requested video configuration."));
    return false;
  }
  // Four rows in all, the primary included, and only one creation may await the host at a time.
  if (!Connected() || monitors_.rowCount() >= 4 || !pendingCreations_.isEmpty()) {
    SetError(QStringLiteral("Connect to a host and keep at most four displays, including the primary display."));
    return false;
  }
  SetError({});
  // The right edge of the current layout: the largest desktop_x + width over all stored streams,
  // summed in 64 bits, or 0 with none. Example: 1920 wide at x 0 and 1280 wide at x 1920 give
  // 3200.
  std::int32_t right = 0;
  for (const auto& stored : std::as_const(streamConfigurations_)) {
    const qint64 edge = qint64(stored.configuration.desktop_x) + stored.configuration.width;
    right = std::max<std::int32_t>(right, static_cast<std::int32_t>(edge));
  }
  // Request ids and record sequence numbers each advance once per record, including records that
  // then fail to send.
  const quint64 requestId = ++requestIdCounter_;
  const QByteArray record = BuildCreateMonitor(++recordSequence_, requestId,
                                               {width, height, fps, codec, quality, chroma, hdr, networkMbps}, right);
  // Marked pending before the send, so listeners to MonitorCreationChanged already see it; a
  // failed send removes it again.
  pendingCreations_.insert(requestId);
  Q_EMIT MonitorCreationChanged();
  if (transport_->SendControl(record)) {
    QTimer::singleShot(kHostRequestTimeoutMs, this, [this, requestId] {
      // If the request is no longer pending when the timer fires, nothing happens.
      if (!pendingCreations_.remove(requestId)) return;
      SetError(QStringLiteral("The host did not confirm the new display. Refresh the session before retrying."));
      Q_EMIT MonitorCreationChanged();
    });
    return true;
  }
  pendingCreations_.remove(requestId);
  SetError(QStringLiteral("Could not send the display request. Check the connection and try again."));
  Q_EMIT MonitorCreationChanged();
  return false;
}

bool ApplicationController::reconfigureMonitor(qulonglong streamId, int width, int height, int fps, int codec,
                                               int quality, int chroma, bool hdr, int networkMbps) {
  // Unlike the later refusals in this method, this one reports monitorConfigurationFinished(false)
  // to the caller.
  if (!DecoderSupports(codec, width, height, hdr, chroma)) {
    PushNotification(QStringLiteral("error"),
                     QStringLiteral("This client's hardware decoder does not support the requested video "
                                    "configuration. Previous settings retained."));
    Q_EMIT monitorConfigurationFinished(streamId, false);
    return false;
  }
  // The map's values are stream ids: only one reconfiguration per stream may await the host, and
  // another is refused without a message.
  for (const quint64 pending : std::as_const(pendingStreamOps_))
    if (pending == streamId) return false;
  SetError({});
  const quint64 requestId = ++requestIdCounter_;
  const QByteArray record =
      BuildReconfigureMonitor(++recordSequence_, requestId, static_cast<std::uint32_t>(streamId),
                              {width, height, fps, codec, quality, chroma, hdr, networkMbps});
  // Recorded before the send, so DisplayOperationTimedOut can find the stream and report its
  // failure.
  pendingStreamOps_.insert(requestId, streamId);
  if (!SendDisplayOperation(record, requestId, QStringLiteral("Display configuration updated."))) {
    pendingStreamOps_.remove(requestId);
    return false;
  }
  return true;
}

void ApplicationController::moveMonitor(qulonglong streamId, int desktopX, int desktopY) {
  const auto stored = streamConfigurations_.constFind(streamId);
  // An unknown stream finishes at once as failed; for a known one, the move record is built from
  // its stored configuration.
  if (stored == streamConfigurations_.cend()) {
    Q_EMIT monitorMoveFinished(streamId, false);
    return;
  }
  const quint64 requestId = ++requestIdCounter_;
  const QByteArray record = BuildMoveMonitor(++recordSequence_, requestId, *stored, desktopX, desktopY);
  pendingMoves_.insert(requestId, streamId);
  if (!SendDisplayOperation(record, requestId, QStringLiteral("Display arrangement updated."))) {
    pendingMoves_.remove(requestId);
    Q_EMIT monitorMoveFinished(streamId, false);
  }
}

void ApplicationController::removeMonitor(qulonglong streamId) {
  // Only the primary is refused here, with a warning; other ids are sent without checking that
  // they exist.
  if (streamId == primaryStreamId_) {
    PushNotification(QStringLiteral("warning"), QStringLiteral("The primary display cannot be removed."));
    return;
  }
  const quint64 requestId = ++requestIdCounter_;
  const QByteArray record = BuildRemoveMonitor(++recordSequence_, requestId, static_cast<std::uint32_t>(streamId));
  pendingRemovals_.insert(requestId, streamId);
  if (!SendDisplayOperation(record, requestId, QStringLiteral("Display removed.")))
    pendingRemovals_.remove(requestId);
}

bool ApplicationController::SendDisplayOperation(const QByteArray& record, quint64 requestId,
                                                 const QString& successText) {
  // Maps the request to its success text. The caller keeps its own entry and removes it when this
  // returns false.
  pendingOperations_.insert(requestId, successText);
  if (transport_->SendControl(record)) {
    QTimer::singleShot(kHostRequestTimeoutMs, this, [this, requestId] { DisplayOperationTimedOut(requestId); });
    return true;
  }
  pendingOperations_.remove(requestId);
  SetError(QStringLiteral("Could not send the display operation. Check the connection and try again."));
  return false;
}

void ApplicationController::DisplayOperationTimedOut(quint64 requestId) {
  // Only a request that is still pending has timed out; its id is then cleared from whichever map
  // holds it. Moves and reconfigurations report failure through their signals, and a removal only
  // through the error text.
  if (!pendingOperations_.remove(requestId)) return;
  pendingRemovals_.remove(requestId);
  const auto move = pendingMoves_.constFind(requestId);
  if (move != pendingMoves_.cend()) {
    const quint64 stream = move.value();
    pendingMoves_.erase(move);
    Q_EMIT monitorMoveFinished(stream, false);
  }
  const auto op = pendingStreamOps_.constFind(requestId);
  if (op != pendingStreamOps_.cend()) {
    const quint64 stream = op.value();
    pendingStreamOps_.erase(op);
    Q_EMIT monitorConfigurationFinished(stream, false);
  }
  SetError(QStringLiteral("The host did not confirm the display operation. Check the connection and retry."));
}

void ApplicationController::scheduleAutoResize(int pixelWidth, int pixelHeight) {
  // Sizes under 640x480 are ignored. Larger ones are capped at 7680x4320 and rounded down to even:
  // 1921x1081 gives 1920x1080, and 8000x5000 gives 7680x4320.
  if (pixelWidth < 640 || pixelHeight < 480) return;
  const QSize size(std::min(pixelWidth, 7680) & ~1, std::min(pixelHeight, 4320) & ~1);
  if (size == requestedAutoSize_) return;
  // The size is kept even while automatic resolution is off or there is no primary, so the latest
  // size is known later.
  requestedAutoSize_ = size;
  if (!autoResolution() || !hasPrimaryStream_) return;
  // At most one resize is applied per kAutoResizeIntervalMs; requests within that interval share
  // one timer.
  if (!autoResizeClock_.isValid() || autoResizeClock_.elapsed() >= kAutoResizeIntervalMs) {
    ApplyAutoResize();
  } else if (!autoResizeTimer_.isActive()) {
    autoResizeTimer_.start(std::max<qint64>(1, kAutoResizeIntervalMs - autoResizeClock_.elapsed()));
  }
}

void ApplicationController::ApplyAutoResize() {
  const model::MonitorRow* row = monitors_.Find(primaryStreamId_);
  if (!autoResolution() || !row || !requestedAutoSize_.isValid()) return;
  // Nothing is sent when the primary already has this size or this size was already requested.
  if ((row->pixelWidth == requestedAutoSize_.width() && row->pixelHeight == requestedAutoSize_.height()) ||
      lastAppliedAutoSize_ == requestedAutoSize_)
    return;
  // The row's codec name maps back to the record's codec number: H.265 is 2, AV1 is 3 and anything
  // else is 1.
  const int codec = row->codec == u"H.265" ? 2 : row->codec == u"AV1" ? 3 : 1;
  lastAppliedAutoSize_ = requestedAutoSize_;
  // The clock restarts even when the request below is refused.
  autoResizeClock_.restart();
  if (!reconfigureMonitor(primaryStreamId_, requestedAutoSize_.width(), requestedAutoSize_.height(), row->fps,
                          codec, row->quality, row->chroma, row->hdr, -1)) {
    // A refused request forgets the size so it can be requested again, and the timer is started
    // for a full interval.
    lastAppliedAutoSize_ = QSize();
    autoResizeTimer_.start(kAutoResizeIntervalMs);
  }
}

void ApplicationController::registerSurface(QObject* object) {
  auto* surface = qobject_cast<media::VideoSurface*>(object);
  if (!surface) return;
  // Each surface is registered once, and its presentation failures become the controller's error
  // text.
  for (const auto& known : std::as_const(videoSurfaces_))
    if (known == surface) return;
  videoSurfaces_.append(surface);
  connect(surface, &media::VideoSurface::PresentationFailed, this, &ApplicationController::SetError);
}

bool ApplicationController::registerWindow(QObject* object, qulonglong streamId) {
  auto* window = qobject_cast<QQuickWindow*>(object);
  // Only a Qt Quick window for a known stream is accepted, and the desktop primary never gets one
  // here.
  if (!window || (streamId == primaryStreamId_ && !ApplicationsSession()) ||
      !streamConfigurations_.contains(streamId)) {
    SetError(QStringLiteral("The display window could not be opened. Select an available secondary display and try again."));
    return false;
  }
  const quint64 token = ++windowTokenCounter_;
  // Each registration gets a new token that replaces any earlier one for the stream, so only the
  // newest pending initialisation can complete.
  windowTokens_.insert(streamId, token);
  QPointer<QObject> guarded(window);
  QPointer<ApplicationController> self(this);
  PostToPlatform([self, guarded, streamId, token] {
    // The context is created on the platform thread and handed back to the GUI thread through a
    // queued call; both steps check that the controller still exists.
    auto context = media::D3D11GraphicsProvider::Instance().CreateContext();
    if (!self) return;
    QMetaObject::invokeMethod(self.data(), [self, guarded, streamId, token, context]() mutable {
      if (self) self->InitializeMonitorRenderer(guarded, streamId, token, std::move(context));
    }, Qt::QueuedConnection);
  });
  return true;
}

void ApplicationController::InitializeMonitorRenderer(QPointer<QObject> window, quint64 streamId, quint64 token,
                                                      std::shared_ptr<media::D3D11GraphicsContext> context) {
  const auto stored = streamConfigurations_.constFind(streamId);
  // A closed window, a newer registration or a removed stream discards this context, which is
  // released on the platform thread.
  if (!window || windowTokens_.value(streamId) != token || stored == streamConfigurations_.cend()) {
    PostToPlatform([context = std::move(context)]() mutable { context.reset(); });
    return;
  }
  windowTokens_.remove(streamId);
  // Qt Quick renders through OpenGL here: a window needs no device of its own, so binding
  // it succeeds whenever it is a Qt Quick window.
  if (context && qobject_cast<QQuickWindow*>(window.data()) && pipeline_->ConfigureDecoder(*stored, context)) {
    // Stored so that later configurations of this stream decode on this window's context.
    streamContexts_.insert(streamId, std::move(context));
    Q_EMIT monitorWindowReady(window.data(), true);
    return;
  }
  SetError(QStringLiteral("The display window could not initialize its video renderer. Try opening the display again."));
  Q_EMIT monitorWindowReady(window.data(), false);
}

void ApplicationController::unregisterMonitorWindow(qulonglong streamId) {
  // Dropping the token makes any initialisation still in flight discard its context.
  windowTokens_.remove(streamId);
  // The desktop primary is never released here.
  if (streamId == primaryStreamId_ && !ApplicationsSession()) return;
  pipeline_->ReleaseVideoStream(static_cast<uint32_t>(streamId));
  // The stream's own context, if it has one, is released on the platform thread.
  if (auto context = streamContexts_.take(streamId))
    PostToPlatform([context = std::move(context)]() mutable { context.reset(); });
  transport_->ForgetStream(true, static_cast<quint32>(streamId));
}

void ApplicationController::HandleFramePresented() {
  // The first frame of the primary stream in a session marks the picture as shown (the
  // pipeline's frame hook, its OnFramePublished, maps onto this).
  if (hasVideoFrame_ || !Connected()) return;
  // Set on the first call made while connected; every later call returns at once.
  hasVideoFrame_ = true;
  Q_EMIT VideoFrameAvailabilityChanged();
  videoStartTimer_.stop();
  UpdatePointerMode();
}

}  // namespace zorvanesse::app
