/*
 * Starts and stops microphone capture from the host's stream settings, the user's enable, device
 * and volume choices, and the transport state. Each public entry point re-posts itself to the
 * object's thread and updates its fields. If a source is running and the stream, generation or
 * format changed, it stops that source, then calls UpdateCapture, which lets
 * DecideMicrophoneAction choose to keep, start, delay or end capture. StartCapture opens a
 * QAudioSource and starts the encoder, and OnReadyRead drains the source into the encoder and
 * sends each finished packet through the transport.
 */
#include "media/audio/MicrophoneCapture.h"

#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <algorithm>
#include <cmath>

namespace zorvanesse::media {

namespace {

// Formats with no match become Unknown, which makes the capture format unusable.
CaptureSampleFormat ToCaptureSampleFormat(QAudioFormat::SampleFormat format) {
  switch (format) {
    case QAudioFormat::UInt8:
      return CaptureSampleFormat::UInt8;
    case QAudioFormat::Int16:
      return CaptureSampleFormat::Int16;
    case QAudioFormat::Int32:
      return CaptureSampleFormat::Int32;
    case QAudioFormat::Float:
      return CaptureSampleFormat::Float;
    default:
      return CaptureSampleFormat::Unknown;
  }
}

}  // namespace

MicrophoneCapture::MicrophoneCapture(MicrophoneTransport transport, QObject* parent)
    : QObject(parent), transport_(std::move(transport)), stopTimer_(this) {
  stopTimer_.setSingleShot(true);
  stopTimer_.setInterval(kMicrophoneStopDelayMs);
  stopTimer_.setTimerType(Qt::PreciseTimer);  // a coarse timer may end the grace 5 % early
  connect(&stopTimer_, &QTimer::timeout, this, &MicrophoneCapture::OnStopTimer);
}

MicrophoneCapture::~MicrophoneCapture() { Stop(); }

// Re-posts `call` to the object's thread when called elsewhere; true when the caller must
// return.
#define ZV_MICROPHONE_HOP(call)                                                        \
  if (QThread::currentThread() != thread()) {                                          \
    QPointer<MicrophoneCapture> self(this);                                            \
    QMetaObject::invokeMethod(                                                         \
        this, [=] { if (self) self->call; }, Qt::QueuedConnection);                    \
    return;                                                                            \
  }

// A zero stream id or generation falls back to 2 and 1. changed is judged before the fields are
// overwritten.
void MicrophoneCapture::ConfigureStream(int streamId, int generation,
                                        const zorvan::protocol::AudioFormat& format, uint flags) {
  ZV_MICROPHONE_HOP(ConfigureStream(streamId, generation, format, flags))
  const bool changed = quint32(streamId) != streamId_ || quint32(generation) != generation_ ||
                       !SameAudioFormat(format, target_);
  streamId_ = streamId == 0 ? 2 : quint32(streamId);
  generation_ = generation == 0 ? 1 : quint32(generation);
  target_ = format;
  // Requested only when bit 0x02 is set and bit 0x08 is clear: flags 0x03 request capture, but
  // 0x0A does not.
  requested_ = (flags & 0x0Au) == 0x02u;
  if (changed && source_ != nullptr) Stop();
  UpdateCapture();
}

// Unlike ConfigureStream, a zero stream id or generation keeps the stored value and does not count
// as a change.
void MicrophoneCapture::ApplyMicrophoneState(int streamId, int generation, uint recording,
                                             const zorvan::protocol::AudioFormat& format) {
  ZV_MICROPHONE_HOP(ApplyMicrophoneState(streamId, generation, recording, format))
  const bool changed = (streamId != 0 && quint32(streamId) != streamId_) ||
                       (generation != 0 && quint32(generation) != generation_) ||
                       !SameAudioFormat(format, target_);
  if (streamId != 0) streamId_ = quint32(streamId);
  if (generation != 0) generation_ = quint32(generation);
  target_ = format;
  recording_ = recording;
  if (changed && source_ != nullptr) Stop();
  UpdateCapture();
}

// Repeating the current value returns early, so it cannot restart a pending grace timer.
void MicrophoneCapture::SetEnabled(bool enabled) {
  ZV_MICROPHONE_HOP(SetEnabled(enabled))
  if (enabled == enabled_) return;
  enabled_ = enabled;
  UpdateCapture();
}

// A new id tears down the running source so that UpdateCapture reopens capture on that device.
void MicrophoneCapture::SetDevice(const QByteArray& deviceId) {
  ZV_MICROPHONE_HOP(SetDevice(deviceId))
  if (deviceId == deviceId_) return;
  deviceId_ = deviceId;
  Stop();
  UpdateCapture();
}

void MicrophoneCapture::SetVolume(float volume) {
  ZV_MICROPHONE_HOP(SetVolume(volume))
  volume_ = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  if (source_ != nullptr) source_->setVolume(volume_);
}

void MicrophoneCapture::Stop() {
  ZV_MICROPHONE_HOP(Stop())
  stopTimer_.stop();
  // source_ is cleared before stop and delete, so the stateChanged handler, which checks source_,
  // sees no source during teardown.
  if (source_ != nullptr) {
    QAudioSource* source = source_;
    source_ = nullptr;
    readDevice_ = nullptr;
    source->disconnect(this);
    source->stop();
    delete source;
  }
  readDevice_ = nullptr;
  encoder_.Stop();
}

#undef ZV_MICROPHONE_HOP

void MicrophoneCapture::UpdateCapture() {
  const bool connected = transport_.connected && transport_.connected();
  switch (DecideMicrophoneAction(enabled_, requested_, recording_, connected, source_ != nullptr)) {
    case MicrophoneAction::Keep:
      // Keep and Start cancel a pending grace stop, so recording that resumes within the grace
      // keeps the same capture running.
      stopTimer_.stop();
      break;
    case MicrophoneAction::Start:
      stopTimer_.stop();
      // A failed start leaves capture off; the next call that reaches UpdateCapture tries again.
      if (!StartCapture()) emit StateChanged(false, QString::fromUtf8(kStartFailure));
      break;
    case MicrophoneAction::Grace:
      // Each Grace result restarts the single-shot timer for its full interval.
      stopTimer_.start();
      break;
    case MicrophoneAction::Stop:
      Stop();
      emit StateChanged(false, QString());
      break;
    case MicrophoneAction::None:
      break;
  }
}

void MicrophoneCapture::OnStopTimer() {
  // Recording may have resumed, or capture may have ended, while the timer ran; only a still-idle,
  // still-running capture is stopped.
  if (recording_ != 0 || source_ == nullptr) return;
  Stop();
  emit StateChanged(false, QString());
}

bool MicrophoneCapture::StartCapture() {
  // This also rewrites target_ to the rate, channel count and frame duration actually used.
  const auto parameters = MicrophoneEncoderParametersFor(target_);
  if (!parameters) return false;

  QAudioFormat desired;
  desired.setSampleFormat(QAudioFormat::Int16);
  desired.setSampleRate(parameters->sampleRate);
  desired.setChannelCount(parameters->channels);

  // The default input is used when deviceId_ matches no listed input, including an empty id.
  QAudioDevice device = QMediaDevices::defaultAudioInput();
  for (const QAudioDevice& input : QMediaDevices::audioInputs()) {
    if (input.id() == deviceId_) {
      device = input;
      break;
    }
  }
  if (device.isNull()) return false;

  // Int16 at the encoder's rate and channel count is tried first; otherwise the device's preferred
  // format is taken, and the encoder resamples, downmixes and converts it.
  const QAudioFormat format = device.isFormatSupported(desired) ? desired : device.preferredFormat();
  const CaptureFormat capture{format.sampleRate(), format.channelCount(),
                              ToCaptureSampleFormat(format.sampleFormat())};
  if (!capture.Usable()) return false;
  if (!encoder_.Start(*parameters, target_.bitrate, target_.value_8 != 0, capture)) {
    Stop();
    return false;
  }

  source_ = new QAudioSource(device, format, this);
  source_->setVolume(volume_);
  // Only an error stop while a remote application is recording is reported; the source is not torn
  // down here.
  connect(source_, &QAudioSource::stateChanged, this, [this](QAudio::State state) {
    if (state == QAudio::StoppedState && source_ != nullptr &&
        source_->error() != QAudio::NoError && recording_ != 0)
      emit StateChanged(false, QString::fromUtf8(kEndpointFailure));
  });
  // At least one frame: 20000 us at 44100 Hz gives 882, so stereo Int16 buffers 882 × 4 bytes
  // times kMicrophoneCaptureBufferFrames.
  const qint64 framesPerEncoderFrame =
      std::max<qint64>(1, qint64(parameters->frameDurationUs) * format.sampleRate() / 1000000);
  source_->setBufferSize(
      qsizetype(capture.BytesPerFrame() * framesPerEncoderFrame * kMicrophoneCaptureBufferFrames));
  readDevice_ = source_->start();
  if (readDevice_ == nullptr) {
    Stop();
    return false;
  }
  connect(readDevice_, &QIODevice::readyRead, this, &MicrophoneCapture::OnReadyRead);
  emit StateChanged(true, QString());
  return true;
}

void MicrophoneCapture::OnReadyRead() {
  // The device does not report how much it holds: read it dry in pieces of the source's
  // buffer, into one buffer kept across reads.
  const qsizetype chunk = std::max<qsizetype>(4096, source_ != nullptr ? source_->bufferSize() : 0);
  if (readBuffer_.size() < chunk) readBuffer_.resize(chunk);
  while (readDevice_ != nullptr) {
    const qint64 n = readDevice_->read(readBuffer_.data(), readBuffer_.size());
    if (n <= 0) break;
    encoder_.AppendCapturedAudio(std::span<const std::byte>(
        reinterpret_cast<const std::byte*>(readBuffer_.constData()), size_t(n)));
  }
  // Only whole encoder frames are sent; leftover samples wait for the next readyRead.
  encoder_.EncodeAndSend([this](std::span<const uint8_t> packet, uint32_t timestamp) {
    if (transport_.send)
      transport_.send(QByteArray(reinterpret_cast<const char*>(packet.data()), qsizetype(packet.size())),
                      timestamp);
  });
}

}  // namespace zorvanesse::media
