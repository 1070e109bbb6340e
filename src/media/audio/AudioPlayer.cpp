/*
 * Plays a host's Opus audio stream through a QAudioSink in two halves. AudioPlayer, on its owning
 * thread, keeps the stream configuration, a request serial, a retry timer and the visible playback
 * state, and watches output devices by signal and by polling. Each open, close and volume change
 * is posted to AudioPlaybackWorker on a dedicated time-critical thread, which decodes queued
 * packets and writes PCM to the sink. The worker reports each open's outcome with the serial it
 * was given, and bumping that serial makes results of older opens ignored.
 */
#include "media/audio/AudioPlayer.h"

#include <opus.h>

#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QLoggingCategory>
#include <QMetaObject>
#include <chrono>
#include <cmath>
#include <limits>

#include "diagnostics/Logging.h"

namespace zorvanesse::media {

namespace {

// At most one line about catch-up drops per interval.
constexpr int64_t kCatchUpLogIntervalUs = 10'000'000;

// Monotonic microseconds for the queue's catch-up decisions and for the log throttle.
int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QString ErrorName(QAudio::Error error) {
  switch (error) {
    case QAudio::NoError:
      return QStringLiteral("NoError");
    case QAudio::OpenError:
      return QStringLiteral("OpenError");
    case QAudio::IOError:
      return QStringLiteral("IOError");
    case QAudio::FatalError:
      return QStringLiteral("FatalError");
    default:
      return QStringLiteral("UnknownError");
  }
}

}  // namespace

// ------------------------------------------------------------------ AudioPlaybackWorker

AudioPlaybackWorker::AudioPlaybackWorker(AudioPlayer* player) : player_(player) {}

AudioPlaybackWorker::~AudioPlaybackWorker() { Close(); }

// Runs on the caller's thread. When the queue sets postPump, a Pump is queued onto the worker's
// thread; false means the queue refused the packet.
bool AudioPlaybackWorker::Enqueue(std::shared_ptr<const CompletedAccessUnit> unit) {
  bool postPump = false;
  if (!queue_.Enqueue(std::move(unit), postPump)) return false;
  if (postPump) QMetaObject::invokeMethod(this, &AudioPlaybackWorker::Pump, Qt::QueuedConnection);
  return true;
}

// Runs on the worker thread, and the volume is stored first so even a failed open keeps it for the
// next sink. A missing device or a sink that cannot start is reported as retryable. A bad
// configuration, a decoder creation failure, an unsupported format or a failed workspace
// allocation is reported as final.
void AudioPlaybackWorker::Open(quint64 serial, int streamId, int generation, int sampleRate,
                               int channels, int frameDurationUs, int bufferMs, bool inbandFec,
                               QByteArray deviceId, float volume) {
  volume_ = volume;
  if (!PlaybackConfigurationValid(streamId, generation, sampleRate, channels, frameDurationUs)) {
    Close();
    Report(serial, false, false,
           QStringLiteral("The host supplied an invalid Opus playback configuration."), {});
    return;
  }
  bufferMs = ClampDeviceBufferMs(bufferMs);
  Close();

  const int opusError = decoder_.Create(sampleRate, channels, frameDurationUs, inbandFec);
  if (opusError != OPUS_OK) {
    Report(serial, false, false,
           QStringLiteral("Opus decoder creation failed: %1.")
               .arg(QString::fromUtf8(opus_strerror(opusError))),
           {});
    return;
  }

  QAudioFormat format;
  format.setSampleRate(sampleRate);
  format.setChannelCount(channels);
  format.setSampleFormat(QAudioFormat::Int16);
  const QAudioDevice device = AudioPlayer::ChooseOutput(deviceId);
  if (device.isNull()) {
    decoder_.Close();
    Report(serial, false, true,
           QStringLiteral("No default PulseAudio output device is available."), {});
    return;
  }
  const QString description = device.description();
  const QByteArray id = device.id();
  if (!device.isFormatSupported(format)) {
    decoder_.Close();
    Report(serial, false, false,
           QStringLiteral("Audio output '%1' does not support %2 Hz, %3-channel Int16 PCM.")
               .arg(description)
               .arg(sampleRate)
               .arg(channels),
           id);
    return;
  }

  // Parented to the worker, so it lives on this thread. The state handler is connected before
  // start so a stop during start is seen, and it captures this open's serial so that sinks of
  // earlier opens are ignored.
  auto* sink = new QAudioSink(device, format, this);
  sink->setVolume(volume_);
  sink->setBufferSize(SinkBufferBytes(channels, sampleRate, bufferMs));
  connect(sink, &QAudioSink::stateChanged, this,
          [this, sink, serial, description](QAudio::State state) {
            OnSinkStateChanged(sink, serial, description, state);
          });
  // A null device means the sink did not start; its error name is taken before the sink is stopped
  // and deleted.
  QIODevice* io = sink->start();
  if (io == nullptr) {
    const QString error = ErrorName(sink->error());
    sink->stop();
    decoder_.Close();
    delete sink;
    Report(serial, false, true,
           QStringLiteral("QAudioSink could not open '%1' (%2).").arg(description, error), id);
    return;
  }
  if (!decoder_.AllocateWorkspace()) {
    sink->stop();
    decoder_.Close();
    delete sink;
    Report(serial, false, false,
           QStringLiteral("Unable to allocate the bounded Opus decode workspace."), id);
    return;
  }
  // Members change only after every step has succeeded, so a failed open leaves the worker closed
  // with serial 0.
  sink_ = sink;
  device_ = io;
  serial_ = serial;
  failureReported_ = false;
  decoder_.Restart();
  queue_.Activate(uint32_t(streamId), uint32_t(generation), sampleRate, frameDurationUs);
  Report(serial, true, false,
         QStringLiteral("Playing Opus on '%1' at %2 Hz, %3 channel(s), %4 ms device buffer.")
             .arg(description)
             .arg(sampleRate)
             .arg(channels)
             .arg(bufferMs),
         id);
}

// Can run again on a closed worker, where it only resets state. Serial 0 means there is no current
// open, which Fail and OnSinkStateChanged both check.
void AudioPlaybackWorker::Close() {
  serial_ = 0;
  failureReported_ = false;
  queue_.Deactivate();
  if (sink_ != nullptr) {
    QAudioSink* sink = sink_;
    sink_ = nullptr;  // the stop below must not look like a failure of a current sink
    device_ = nullptr;
    sink->disconnect(this);
    sink->stop();
    delete sink;
  }
  device_ = nullptr;
  decoder_.Close();
}

void AudioPlaybackWorker::SetVolume(float volume) {
  volume_ = volume;
  if (sink_ != nullptr) sink_->setVolume(volume);
}

// Each run first drains PCM left from the previous decode; while the device is full, it polls
// again after kFullDevicePollMs without taking a packet. Otherwise it decodes at most one packet
// and then requeues itself at once, or polls if the new PCM did not fit. When no packet is taken,
// it stops until Enqueue asks for another Pump.
void AudioPlaybackWorker::Pump() {
  if (!WritePending()) {
    QTimer::singleShot(kFullDevicePollMs, Qt::PreciseTimer, this, &AudioPlaybackWorker::Pump);
    return;
  }
  AudioPacketQueue::Packet packet;
  bool discontinuity = false;
  const bool playing = sink_ != nullptr && sink_->state() == QAudio::ActiveState;
  const int64_t nowUs = playing ? SteadyNowUs() : AudioPacketQueue::kDeviceNotPlaying;
  const bool taken = queue_.Take(packet, discontinuity, nowUs);
  if (discontinuity && playing) LogCatchUp(nowUs);  // a trim marks a discontinuity
  if (!taken) return;
  decoder_.Decode(*packet.unit, discontinuity);
  if (WritePending()) {
    QMetaObject::invokeMethod(this, &AudioPlaybackWorker::Pump, Qt::QueuedConnection);
  } else {
    QTimer::singleShot(kFullDevicePollMs, Qt::PreciseTimer, this, &AudioPlaybackWorker::Pump);
  }
}

// Returns true when nothing is left to write. Only whole frames are written: Int16 samples make a
// frame 2 × channels bytes, so stereo with 4098 bytes free writes 4096. Returns false when less
// than a frame fits or the device takes nothing, leaving the rest pending. Without a sink, and
// after a write error, the remaining PCM is discarded.
bool AudioPlaybackWorker::WritePending() {
  if (sink_ != nullptr && device_ != nullptr) {
    const qint64 frameBytes = 2 * qint64(decoder_.Channels());
    while (!decoder_.Pending().empty()) {
      const auto pending = decoder_.Pending();
      qint64 n = std::min<qint64>(qint64(pending.size()), sink_->bytesFree());
      n -= n % frameBytes;
      if (n < 1) return false;
      const qint64 written = device_->write(reinterpret_cast<const char*>(pending.data()), n);
      if (written < 0) {
        Fail(QStringLiteral("Writing PCM to QAudioSink failed (%1).").arg(ErrorName(sink_->error())));
        break;
      }
      if (written == 0) return false;
      decoder_.Consume(size_t(written));
    }
  }
  decoder_.ClearPending();
  return true;
}

// Reports only the drops since the last line, at most one line per 10 s after the first. Example:
// with 12 dropped in all and 5 already logged, it prints 7, along with the dropped time in ms to
// one decimal.
void AudioPlaybackWorker::LogCatchUp(int64_t nowUs) {
  const uint64_t packets = queue_.CatchUpDroppedPackets();
  if (packets == catchUpLoggedPackets_) return;
  if (catchUpLogged_ && nowUs - catchUpLogAtUs_ < kCatchUpLogIntervalUs) return;
  const int64_t droppedUs = queue_.CatchUpDroppedUs();
  qCInfo(diagnostics::AudioLogCategory()).noquote()
      << QStringLiteral(
             "Audio playback caught up: dropped %1 queued packet(s), %2 ms, above the %3 ms "
             "target (%4 packet(s) in all).")
             .arg(packets - catchUpLoggedPackets_)
             .arg((droppedUs - catchUpLoggedUs_) / 1000.0, 0, 'f', 1)
             .arg(double(queue_.CatchUpTargetUs()) / 1000.0, 0, 'f', 1)
             .arg(packets);
  catchUpLoggedPackets_ = packets;
  catchUpLoggedUs_ = droppedUs;
  catchUpLogAtUs_ = nowUs;
  catchUpLogged_ = true;
}

void AudioPlaybackWorker::OnSinkStateChanged(QAudioSink* sink, quint64 serial,
                                             const QString& description, QAudio::State state) {
  // Only a stop of the current sink for the current open counts; a stop without an error is
  // ignored.
  if (state != QAudio::StoppedState || sink != sink_ || serial != serial_ || serial_ == 0) return;
  if (sink->error() == QAudio::NoError) return;
  Fail(QStringLiteral("Audio output '%1' stopped (%2).").arg(description, ErrorName(sink->error())));
}

// Reports at most once per open. The queue stops accepting at once, but closing and reporting are
// deferred to a queued call, so Fail can run inside WritePending or a sink signal without deleting
// the sink under the caller. That call does nothing if another open has replaced this one in the
// meantime.
void AudioPlaybackWorker::Fail(const QString& message) {
  if (serial_ == 0 || failureReported_) return;
  failureReported_ = true;
  queue_.StopAccepting();
  const quint64 serial = serial_;
  QMetaObject::invokeMethod(
      this,
      [this, serial, message] {
        if (serial_ != serial) return;
        Close();
        Report(serial, false, true, message, {});
      },
      Qt::QueuedConnection);
}

// Posts the result to the player's thread; the guarded pointer is checked again when the call
// runs, since the player may be gone by then.
void AudioPlaybackWorker::Report(quint64 serial, bool ok, bool retryable, const QString& message,
                                 const QByteArray& deviceId) {
  QPointer<AudioPlayer> player = player_;
  if (!player) return;
  QMetaObject::invokeMethod(
      player.data(),
      [player, serial, ok, retryable, message, deviceId] {
        if (player) player->OnOpenResult(serial, ok, retryable, message, deviceId);
      },
      Qt::QueuedConnection);
}

// ------------------------------------------------------------------ AudioPlayer

AudioPlayer::AudioPlayer(QObject* parent) : QObject(parent) {
  // The worker gets the player as its report target, not as its parent, so it can move to the
  // playback thread; it is deleted there by deleteLater when the thread finishes.
  worker_ = new AudioPlaybackWorker(this);
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.setObjectName(QStringLiteral("Zorvanesse audio playback"));
  thread_.start(QThread::TimeCriticalPriority);
  retryTimer_.setSingleShot(true);
  retryTimer_.setTimerType(Qt::CoarseTimer);
  connect(&retryTimer_, &QTimer::timeout, this, &AudioPlayer::OpenOutput);
  connect(&devices_, &QMediaDevices::audioOutputsChanged, this,
          &AudioPlayer::OnAudioOutputsChanged);
  outputsPoll_.setInterval(kOutputsPollMs);
  outputsPoll_.setTimerType(Qt::CoarseTimer);
  connect(&outputsPoll_, &QTimer::timeout, this, &AudioPlayer::PollOutputs);
}

// The default output comes first, so a change of the default alone also makes the list differ.
QList<QByteArray> AudioPlayer::OutputIds() {
  QList<QByteArray> ids{QMediaDevices::defaultAudioOutput().id()};
  for (const QAudioDevice& output : QMediaDevices::audioOutputs()) ids.push_back(output.id());
  return ids;
}

// Backs up the audioOutputsChanged signal and reacts only when the id list differs.
void AudioPlayer::PollOutputs() {
  QList<QByteArray> ids = OutputIds();
  if (ids == lastOutputs_) return;
  lastOutputs_ = std::move(ids);
  OnAudioOutputsChanged();
}

// Clearing configured_ and bumping the serial makes late open results ignored. The blocking Close
// releases the sink on its own thread before the thread quits, and finished then deletes the
// worker.
AudioPlayer::~AudioPlayer() {
  retryTimer_.stop();
  configured_ = false;
  ++requestSerial_;
  if (thread_.isRunning() && worker_ != nullptr) {
    QMetaObject::invokeMethod(worker_, &AudioPlaybackWorker::Close, Qt::BlockingQueuedConnection);
  }
  thread_.quit();
  thread_.wait();
}

const char* AudioPlayer::StateName(PlaybackState state) {
  switch (state) {
    case PlaybackState::Stopped:
      return "stopped";
    case PlaybackState::Starting:
      return "starting";
    case PlaybackState::Ready:
      return "ready";
    case PlaybackState::RetryWaiting:
      return "retrying";
    case PlaybackState::Failed:
      return "failed";
  }
  return "unknown";
}

QAudioDevice AudioPlayer::ChooseOutput(const QByteArray& selectedId) {
  if (!selectedId.isEmpty()) {
    const auto outputs = QMediaDevices::audioOutputs();
    for (const QAudioDevice& output : outputs) {
      if (output.id() == selectedId) return output;
    }
  }
  return QMediaDevices::defaultAudioOutput();
}

void AudioPlayer::ConfigureStream(int streamId, int generation, int sampleRate, int channels,
                                  int frameDurationUs, int bufferMs, bool inbandFec) {
  // Calls from another thread are re-posted to the owner thread, and dropped if the player is gone
  // by then.
  if (QThread::currentThread() != thread()) {
    QPointer<AudioPlayer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, streamId, generation, sampleRate, channels, frameDurationUs, bufferMs, inbandFec] {
          if (self)
            self->ConfigureStream(streamId, generation, sampleRate, channels, frameDurationUs,
                                  bufferMs, inbandFec);
        },
        Qt::QueuedConnection);
    return;
  }
  if (configured_ && streamId == streamId_ && generation == generation_ &&
      sampleRate == sampleRate_ && channels == channels_ && frameDurationUs == frameDurationUs_ &&
      bufferMs == bufferMs_ && inbandFec == inbandFec_)
    return;
  retryTimer_.stop();
  attempts_ = 0;
  streamId_ = streamId;
  generation_ = generation;
  sampleRate_ = sampleRate;
  channels_ = channels;
  frameDurationUs_ = frameDurationUs;
  bufferMs_ = bufferMs;
  inbandFec_ = inbandFec;
  configured_ = true;
  activeDeviceId_.clear();
  ++requestSerial_;
  if (!outputsPoll_.isActive()) {
    // The baseline list is taken before polling starts, so the first tick sees no false change.
    lastOutputs_ = OutputIds();
    outputsPoll_.start();
  }
  OpenOutput();
}

// Also the retry timer's slot: it reuses the current serial, so the retried open's result still
// counts. All settings are captured by value at posting time. The attempt shown is attempts_ + 1,
// widened so it cannot wrap at the counter's maximum.
void AudioPlayer::OpenOutput() {
  if (!configured_) return;
  if (worker_ == nullptr || !thread_.isRunning()) {
    SetState(PlaybackState::Failed, QStringLiteral("The audio playback worker is unavailable."));
    return;
  }
  SetState(PlaybackState::Starting,
           QStringLiteral("Opening PulseAudio output for stream %1 generation %2 (attempt %3).")
               .arg(streamId_)
               .arg(generation_)
               .arg(quint64(attempts_) + 1));
  QMetaObject::invokeMethod(
      worker_,
      [worker = worker_, serial = requestSerial_, streamId = streamId_, generation = generation_,
       sampleRate = sampleRate_, channels = channels_, frameDurationUs = frameDurationUs_,
       bufferMs = bufferMs_, inbandFec = inbandFec_, deviceId = selectedDeviceId_,
       volume = volume_] {
        worker->Open(serial, streamId, generation, sampleRate, channels, frameDurationUs, bufferMs,
                     inbandFec, deviceId, volume);
      },
      Qt::QueuedConnection);
}

void AudioPlayer::OnOpenResult(quint64 serial, bool ok, bool retryable, QString message,
                               QByteArray deviceId) {
  // Results with an older serial, or arriving after Stop, are dropped.
  if (!configured_ || serial != requestSerial_) return;
  message = QStringLiteral("Stream %1 generation %2: ").arg(streamId_).arg(generation_) + message;
  if (ok) {
    retryTimer_.stop();
    attempts_ = 0;
    activeDeviceId_ = deviceId;
    SetState(PlaybackState::Ready, message);
    return;
  }
  activeDeviceId_.clear();
  if (retryable) {
    // The delay comes from the count before this failure, and the count saturates instead of
    // wrapping.
    const int delay = PlaybackRetryDelayMs(attempts_);
    if (attempts_ < std::numeric_limits<quint32>::max()) ++attempts_;
    message += QStringLiteral(
                   " Retrying in %1 ms; incoming audio is discarded until the sink is ready.")
                   .arg(delay);
    SetState(PlaybackState::RetryWaiting, message);
    retryTimer_.start(delay);
  } else {
    // A final failure stays until ConfigureStream, SetOutputDevice or an output change opens the
    // output again.
    retryTimer_.stop();
    SetState(PlaybackState::Failed, message);
  }
}

void AudioPlayer::SetState(PlaybackState state, const QString& detail) {
  // Emits and logs only when the state or its detail changes; retry waits and failures are logged
  // as warnings.
  if (state == state_ && detail == detail_) return;
  state_ = state;
  detail_ = detail;
  emit PlaybackStateChanged(state, detail);
  const auto& category = diagnostics::AudioLogCategory();
  if (state == PlaybackState::RetryWaiting || state == PlaybackState::Failed) {
    qCWarning(category).noquote() << "Audio playback" << StateName(state) << detail;
  } else {
    qCInfo(category).noquote() << "Audio playback" << StateName(state) << detail;
  }
}

void AudioPlayer::Stop() {
  if (QThread::currentThread() != thread()) {
    QPointer<AudioPlayer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->Stop();
        },
        Qt::QueuedConnection);
    return;
  }
  if (!configured_ && state_ == PlaybackState::Stopped) return;
  retryTimer_.stop();
  outputsPoll_.stop();
  attempts_ = 0;
  configured_ = false;
  activeDeviceId_.clear();
  ++requestSerial_;
  // Unlike in the destructor, the worker's Close is queued without waiting.
  if (thread_.isRunning() && worker_ != nullptr)
    QMetaObject::invokeMethod(worker_, &AudioPlaybackWorker::Close, Qt::QueuedConnection);
  SetState(PlaybackState::Stopped, QStringLiteral("Remote playback is inactive."));
}

void AudioPlayer::SetOutputDevice(const QByteArray& id) {
  if (id == selectedDeviceId_) return;
  selectedDeviceId_ = id;
  if (!configured_) return;
  retryTimer_.stop();
  attempts_ = 0;
  ++requestSerial_;
  OpenOutput();
}

void AudioPlayer::SetVolume(float volume) {
  // Clamps to 0..1: NaN and -0.5 become 0, and 1.5 becomes 1. The value is kept for later opens
  // and forwarded to the worker.
  if (!(volume >= 0.0f)) volume = 0.0f;  // negative or not a number
  if (volume > 1.0f) volume = 1.0f;
  volume_ = volume;
  if (worker_ != nullptr) {
    QMetaObject::invokeMethod(
        worker_, [worker = worker_, volume] { worker->SetVolume(volume); }, Qt::QueuedConnection);
  }
}

bool AudioPlayer::PushPacket(std::shared_ptr<CompletedAccessUnit> unit) {
  return worker_ != nullptr && worker_->Enqueue(std::move(unit));
}

void AudioPlayer::OnAudioOutputsChanged() {
  if (!configured_) return;
  lastOutputs_ = OutputIds();
  const QAudioDevice candidate = ChooseOutput(selectedDeviceId_);
  // A ready output that is still the chosen device keeps playing. Any other case, including a
  // retry wait or a failure, reopens at once with a new serial.
  if (state_ == PlaybackState::Ready && !candidate.isNull() && candidate.id() == activeDeviceId_)
    return;
  retryTimer_.stop();
  attempts_ = 0;
  activeDeviceId_.clear();
  ++requestSerial_;
  OpenOutput();
}

}  // namespace zorvanesse::media
