#pragma once
// Sends the local microphone to the host: captures with a QAudioSource while the user has
// enabled the microphone, the host's stream configuration asks for it, a remote
// application is recording and the transport is connected; converts and encodes the audio
// as Opus (MicrophoneEncoder) and hands each packet with its 48 kHz time stamp to the
// transport. A recording state that goes off stops capture only after a 300 ms grace.
//
// Thread contract: the object lives on its own capture thread ("Zorvanesse microphone
// capture"); every public call made from another thread re-posts itself there, so calls
// take effect in call order. StateChanged is emitted on the capture thread. The transport
// functions are called on the capture thread and must be safe from any thread.
#include <QAudioDevice>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include "common/records/RecordLayouts.h"
#include "media/audio/MicrophoneEncoder.h"

class QAudioSource;
class QIODevice;

namespace zorvanesse::media {

// What capture needs of the session transport (RtcTransport::IsConnected and
// RtcTransport::SendMicrophone).
struct MicrophoneTransport {
  // The transport's connected flag.
  std::function<bool()> connected;
  // Sends one Opus packet on the "microphone" track with its RTP time stamp in 48 kHz
  // units; true when the session accepted it. Capture ignores the result.
  std::function<bool(const QByteArray& packet, quint32 rtpTimestamp)> send;
};

class MicrophoneCapture : public QObject {
  Q_OBJECT

 public:
  explicit MicrophoneCapture(MicrophoneTransport transport, QObject* parent = nullptr);
  ~MicrophoneCapture() override;

  void ConfigureStream(int streamId, int generation, const zorvan::protocol::AudioFormat& format,
                       uint flags);
  void ApplyMicrophoneState(int streamId, int generation, uint recording,
                            const zorvan::protocol::AudioFormat& format);
  void SetEnabled(bool enabled);
  void SetDevice(const QByteArray& deviceId);
  void SetVolume(float volume);
  // Ends capture and forgets its buffers; emits nothing.
  void Stop();

  // Capture thread.
  bool Capturing() const { return source_ != nullptr; }
  bool StopPending() const { return stopTimer_.isActive(); }
  float Volume() const { return volume_; }
  quint32 StreamId() const { return streamId_; }
  quint32 Generation() const { return generation_; }
  bool Requested() const { return requested_; }
  const zorvan::protocol::AudioFormat& TargetFormat() const { return target_; }
  const MicrophoneEncoder& Encoder() const { return encoder_; }

  static constexpr const char* kStartFailure =
      "The selected microphone cannot provide the negotiated low-latency format.";
  static constexpr const char* kEndpointFailure =
      "Microphone capture stopped because the PulseAudio endpoint reported an error.";

 signals:
  void StateChanged(bool running, QString error);

 private:
  bool OnOwnThread();
  void UpdateCapture();
  bool StartCapture();
  void OnReadyRead();
  void OnStopTimer();

  MicrophoneTransport transport_;
  QAudioSource* source_ = nullptr;
  QIODevice* readDevice_ = nullptr;
  MicrophoneEncoder encoder_;
  zorvan::protocol::AudioFormat target_{};
  quint32 streamId_ = 2;
  quint32 generation_ = 1;
  quint32 recording_ = 0;
  bool enabled_ = false;
  float volume_ = 1.0f;
  QByteArray deviceId_;
  bool requested_ = false;
  QTimer stopTimer_;
  QByteArray readBuffer_;
};

}  // namespace zorvanesse::media
