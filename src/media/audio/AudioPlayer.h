#pragma once
// Playback of the host's Opus audio. AudioPlayer is the state machine the application
// controller drives (configure, stop, output device, volume) with its retries and
// back-off; AudioPlaybackWorker decodes on its own time-critical thread and writes 16-bit
// PCM to a QAudioSink in push mode, keeping at most 80 ms of Opus queued.
//
// Thread contract: AudioPlayer lives on the GUI thread; ConfigureStream and Stop hop there
// when called elsewhere, SetOutputDevice and SetVolume are called there. PushPacket runs on
// the thread that delivers media units and only touches the worker's locked queue. The
// worker lives on "Zorvanesse audio playback"; requests reach it by queued invocation and
// its reports come back the same way, each carrying the request serial they belong to.
#include <QAudio>
#include <QAudioDevice>
#include <QByteArray>
#include <QMediaDevices>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <cstdint>
#include <memory>

#include "media/audio/OpusPlayback.h"

class QAudioSink;
class QIODevice;

namespace zorvanesse::media {

class AudioPlayer;

class AudioPlaybackWorker : public QObject {
  Q_OBJECT

 public:
  explicit AudioPlaybackWorker(AudioPlayer* player);
  ~AudioPlaybackWorker() override;

  // Playback thread.
  void Open(quint64 serial, int streamId, int generation, int sampleRate, int channels,
            int frameDurationUs, int bufferMs, bool inbandFec, QByteArray deviceId, float volume);
  void Close();
  void SetVolume(float volume);
  // Any thread.
  bool Enqueue(std::shared_ptr<const CompletedAccessUnit> unit);

  const AudioPacketQueue& Queue() const { return queue_; }

 private:
  void Pump();
  bool WritePending();
  void LogCatchUp(int64_t nowUs);
  void Fail(const QString& message);
  void Report(quint64 serial, bool ok, bool retryable, const QString& message,
              const QByteArray& deviceId);
  void OnSinkStateChanged(QAudioSink* sink, quint64 serial, const QString& description,
                          QAudio::State state);

  QPointer<AudioPlayer> player_;
  AudioPacketQueue queue_;
  OpusPlaybackDecoder decoder_;
  QAudioSink* sink_ = nullptr;
  QIODevice* device_ = nullptr;
  float volume_ = 1.0f;
  quint64 serial_ = 0;
  bool failureReported_ = false;
  // Catch-up drops already logged, and when the last line was written (steady clock).
  uint64_t catchUpLoggedPackets_ = 0;
  int64_t catchUpLoggedUs_ = 0;
  int64_t catchUpLogAtUs_ = 0;
  bool catchUpLogged_ = false;
};

class AudioPlayer : public QObject {
  Q_OBJECT

 public:
  enum class PlaybackState { Stopped = 0, Starting = 1, Ready = 2, RetryWaiting = 3, Failed = 4 };
  Q_ENUM(PlaybackState)

  explicit AudioPlayer(QObject* parent = nullptr);
  ~AudioPlayer() override;

  void ConfigureStream(int streamId, int generation, int sampleRate, int channels,
                       int frameDurationUs, int bufferMs, bool inbandFec);
  void Stop();
  void SetOutputDevice(const QByteArray& id);
  void SetVolume(float volume);
  // Media-delivery thread: true when the packet was queued for playback.
  bool PushPacket(std::shared_ptr<CompletedAccessUnit> unit);

  // Any thread: microseconds of Opus waiting for the playback thread.
  qint64 QueuedAudioUs() const { return worker_ != nullptr ? worker_->Queue().QueuedUs() : 0; }
  PlaybackState State() const { return state_; }
  QString Detail() const { return detail_; }
  quint64 RequestSerial() const { return requestSerial_; }
  quint32 Attempts() const { return attempts_; }
  float Volume() const { return volume_; }
  QByteArray ActiveDeviceId() const { return activeDeviceId_; }
  // Milliseconds until the pending retry, or -1 when none is pending.
  int RetryRemainingMs() const { return retryTimer_.isActive() ? retryTimer_.remainingTime() : -1; }
  int RetryIntervalMs() const { return retryTimer_.interval(); }

  // The output Open would choose for `selectedId`: that one when listed, else the default.
  static QAudioDevice ChooseOutput(const QByteArray& selectedId);
  static const char* StateName(PlaybackState state);

 signals:
  void PlaybackStateChanged(zorvanesse::media::AudioPlayer::PlaybackState state, QString detail);

 private:
  friend class AudioPlaybackWorker;
  void OpenOutput();
  void OnOpenResult(quint64 serial, bool ok, bool retryable, QString message, QByteArray deviceId);
  void SetState(PlaybackState state, const QString& detail);
  void OnAudioOutputsChanged();
  // Ids of the listed outputs, the default first.
  static QList<QByteArray> OutputIds();
  void PollOutputs();

  QThread thread_;
  AudioPlaybackWorker* worker_ = nullptr;
  QMediaDevices devices_;
  QTimer retryTimer_;
  // Qt 6.4's PulseAudio backend lists added and removed outputs but never emits
  // audioOutputsChanged: while configured, the list is compared on this coarse timer.
  QTimer outputsPoll_;
  QList<QByteArray> lastOutputs_;
  quint32 attempts_ = 0;
  int streamId_ = 0;
  int generation_ = 0;
  int sampleRate_ = 0;
  int channels_ = 0;
  int frameDurationUs_ = 0;
  int bufferMs_ = 0;
  bool inbandFec_ = false;
  QByteArray selectedDeviceId_;
  QByteArray activeDeviceId_;
  float volume_ = 1.0f;
  PlaybackState state_ = PlaybackState::Stopped;
  QString detail_ = QStringLiteral("Remote playback is inactive.");
  quint64 requestSerial_ = 0;
  bool configured_ = false;
};

}  // namespace zorvanesse::media
