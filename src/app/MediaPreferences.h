#pragma once
// The user's audio and video preferences behind the controller's properties: the output
// and input devices with their volumes, the microphone switch, automatic resolution, and
// the three video preferences (HEVC, 4:4:4, 10-bit HDR). Audio choices live in memory only;
// the video choices are checked against what this client can decode, kept in the settings
// store ("video/preferHevc", "video/chroma444", "video/hdr10") and handed on as a
// video-modes mask and as the client displays' HDR flag.
//
// The components it drives (audio player, microphone capture, transport, applications
// controller, automatic resizing, the controller's error and notification paths) are
// reached through the callables in Hooks, each called only when set. Devices are named
// toward QML by the Base64 text of their id bytes; the empty text is the system default.
//
// Thread contract: GUI thread only.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>

#include "media/video/D3D11GraphicsContext.h"
#include "media/video/VideoFrame.h"

class QSettings;
class QMediaDevices;

namespace zorvanesse::rail {
class ClientDisplays;
}

namespace zorvanesse::app {

struct AudioDeviceInfo {
  QByteArray id;
  QString description;
};

// Bits of the video-modes mask.
inline constexpr uint32_t kVideoModeBase = 0x01;
inline constexpr uint32_t kVideoModeHevc = 0x02;
inline constexpr uint32_t kVideoMode444 = 0x04;
inline constexpr uint32_t kVideoModeHdr = 0x08;
inline constexpr uint32_t kVideoMode444Hdr = 0x10;

// The mask requested for the three preferences: 4:4:4 and HDR count only with HEVC.
uint32_t VideoModesMask(bool preferHevc, bool video444, bool videoHdr);

class MediaPreferences : public QObject {
  Q_OBJECT

 public:
  // The audio player's states as it reports them.
  enum PlaybackState { Stopped = 0, Starting = 1, Ready = 2, RetryWaiting = 3, Failed = 4 };

  struct Hooks {
    std::function<void(QString)> setError;
    std::function<void(QString severity, QString message)> pushNotification;
    std::function<void(QByteArray)> setOutputDevice;
    std::function<void(float)> setOutputVolume;
    std::function<void(QByteArray)> setInputDevice;
    std::function<void(float)> setInputVolume;
    std::function<void(bool)> setMicrophoneEnabled;
    std::function<bool()> transportConnected;
    std::function<void()> sendAudioControl;
    std::function<void()> stopAutoResize;
    std::function<bool()> autoResizePending;
    std::function<void()> applyAutoResize;
    std::function<void(uint32_t)> setVideoModes;
    // The shared graphics context the capability test runs on; null when there is none.
    std::function<std::shared_ptr<media::D3D11GraphicsContext>()> graphicsContext;
    // The capability test; the decoder probe unless replaced.
    std::function<bool(const std::shared_ptr<media::D3D11GraphicsContext>&, media::VideoCodec,
                       QSize, int bitDepth, bool chroma444)>
        isSupported;
    // The system's audio devices; QMediaDevices unless replaced.
    std::function<QList<AudioDeviceInfo>()> audioOutputs;
    std::function<QList<AudioDeviceInfo>()> audioInputs;
    std::function<AudioDeviceInfo()> defaultAudioOutput;  // empty id: none
    std::function<AudioDeviceInfo()> defaultAudioInput;
  };

  static constexpr int kTestWidth = 1920;
  static constexpr int kTestHeight = 1080;

  // settings: the store of the three video keys (OpenSettings() in the program).
  explicit MediaPreferences(std::unique_ptr<QSettings> settings, QObject* parent = nullptr);
  ~MediaPreferences() override;

  // The program's settings store: organisation "Zorvanesse", application "Zorvanesse Desktop".
  static std::unique_ptr<QSettings> OpenSettings();
  // Device identifier form: Base64 of the id bytes; empty for the default.
  static QString DeviceIdentifier(const QByteArray& id);

  Hooks hooks;

  // Reads the three video keys (missing ones read false) and validates them once, which
  // writes them back. Called once after the hooks are set.
  void Load();
  // Follows the system's device lists (QMediaDevices).
  void WatchSystemDevices();
  // The client displays whose HDR flag follows the preferences; may be null.
  void SetClientDisplays(rail::ClientDisplays* displays) { clientDisplays_ = displays; }

  const QString& outputDevice() const { return outputDevice_; }
  const QString& inputDevice() const { return inputDevice_; }
  double outputVolume() const { return outputVolume_; }
  double inputVolume() const { return inputVolume_; }
  bool microphoneEnabled() const { return microphoneEnabled_; }
  bool autoResolution() const { return autoResolution_; }
  bool preferHevc() const { return preferHevc_; }
  bool video444() const { return video444_; }
  bool videoHdr() const { return videoHdr_; }
  QVariantList outputDevices() const;
  QVariantList inputDevices() const;
  uint32_t VideoModes() const { return VideoModesMask(preferHevc_, video444_, videoHdr_); }

  void setOutputDevice(const QString& id);
  void setInputDevice(const QString& id);
  void setOutputVolume(double volume);
  void setInputVolume(double volume);
  void setMicrophoneEnabled(bool enabled);
  void setAutoResolution(bool enabled);
  void setPreferHevc(bool enabled);
  void setVideo444(bool enabled);
  void setVideoHdr(bool enabled);

  // Checks, stores and hands on the video preferences.
  void ValidateVideoSettings();
  void RefreshAudioInputs();
  void HandleAudioPlaybackState(int state, const QString& detail);
  void HandleMicrophoneState(bool running, const QString& error);
  // The host refused the last video modes; previousModes were in force before.
  void HandleVideoModesRejected(uint previousModes);
  // The client displays' HDR callback: the HDR state the host last agreed to.
  void RestoreHdr(bool hdr);

 Q_SIGNALS:
  void AudioSettingsChanged();
  void AudioDevicesChanged();
  void MicrophoneEnabledChanged();
  void AutoResolutionChanged();
  void VideoSettingsChanged();

 private:
  bool Supported(int bitDepth, bool chroma444) const;
  // The common steps of the three video setters.
  void SetVideoPreference(bool& member, bool value, int bitDepth, bool chroma444,
                          const char* refusal);
  QVariantList DeviceEntries(const QList<AudioDeviceInfo>& devices,
                             const AudioDeviceInfo& defaultDevice) const;
  void Notify(const char* severity, const QString& message);
  void Error(const QString& message);

  std::unique_ptr<QSettings> settings_;
  std::unique_ptr<QMediaDevices> mediaDevices_;
  rail::ClientDisplays* clientDisplays_ = nullptr;
  QString outputDevice_;
  QString inputDevice_;
  double outputVolume_ = 1.0;
  double inputVolume_ = 1.0;
  bool microphoneEnabled_ = false;
  bool autoResolution_ = false;
  bool preferHevc_ = false;
  bool video444_ = false;
  bool videoHdr_ = false;
};

}  // namespace zorvanesse::app
