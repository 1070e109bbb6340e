/*
 * Holds the audio and video choices and turns each change into hook calls, a signal and, for most
 * setters, a notification. The audio device setters accept a non-empty identifier only if it is in
 * the hook's current device list. The video setters probe a choice being turned on with the H.265
 * test at 1920x1080 and refuse it with a notification. Every accepted video change then goes
 * through ValidateVideoSettings, which cuts back a failing combination, writes the three keys,
 * sends the modes mask and updates the displays' HDR flag.
 */
#include "app/MediaPreferences.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSettings>
#include <QVariantMap>
#include <cmath>

#include "app/ClientDisplays.h"
#include "media/video/VideoDecoder.h"

namespace zorvanesse::app {

namespace {

const char kSettingsOrganisation[] = "Zorvanesse";
const char kSettingsApplication[] = "Zorvanesse Desktop";
const char kPreferHevcKey[] = "video/preferHevc";
const char kChroma444Key[] = "video/chroma444";
const char kHdr10Key[] = "video/hdr10";

constexpr int kSdrBitDepth = 8;
constexpr int kHdrBitDepth = 10;

const char kHevcRefused[] =
    "This client's hardware decoder does not support the requested video configuration. "
    "Previous settings retained.";
const char k444Refused[] =
    "This client's hardware decoder does not support 4:4:4. Previous settings retained.";
const char kHdrRefused[] =
    "This client's hardware decoder does not support the requested HDR configuration. "
    "Previous settings retained.";
const char kSavedRefused[] =
    "This client's hardware decoder does not support the saved video configuration. HDR and "
    "4:4:4 were disabled.";

QList<AudioDeviceInfo> Infos(const QList<QAudioDevice>& devices) {
  QList<AudioDeviceInfo> list;
  list.reserve(devices.size());
  for (const QAudioDevice& d : devices) list.append({d.id(), d.description()});
  return list;
}

AudioDeviceInfo Info(const QAudioDevice& device) {
  // A null device, as QMediaDevices returns when there is no default, becomes an empty id, which
  // DeviceEntries reads as no default.
  if (device.isNull()) return {};
  return {device.id(), device.description()};
}

// Inverse of DeviceIdentifier: the empty text decodes to an empty array, and that is what the
// device hooks receive for the system default.
QByteArray DecodedId(const QString& identifier) {
  return QByteArray::fromBase64(identifier.toLatin1());
}

// Compares in identifier form, so the QML text is matched without decoding it; an empty device
// list matches nothing.
bool Listed(const QList<AudioDeviceInfo>& devices, const QString& identifier) {
  for (const AudioDeviceInfo& d : devices) {
    if (MediaPreferences::DeviceIdentifier(d.id) == identifier) return true;
  }
  return false;
}

}  // namespace

// Without HEVC only the base bit is set, whatever the other two say. Examples: (true, true, false)
// gives 0x01|0x02|0x04 = 0x07, all three true give 0x1F, and (false, true, true) gives 0x01.
uint32_t VideoModesMask(bool preferHevc, bool video444, bool videoHdr) {
  uint32_t mask = kVideoModeBase;
  if (!preferHevc) return mask;
  mask |= kVideoModeHevc;
  if (video444) mask |= kVideoMode444;
  if (videoHdr) mask |= kVideoModeHdr;
  if (video444 && videoHdr) mask |= kVideoMode444Hdr;
  return mask;
}

MediaPreferences::MediaPreferences(std::unique_ptr<QSettings> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
  // No GPU here: the shared context is a device-less one, and the probe sends every sane
  // H.264 and H.265 shape to the software decoder.
  auto context = std::make_shared<media::D3D11GraphicsContext>();
  // Every probe reuses this one context, which the hook captures by value.
  hooks.graphicsContext = [context] { return context; };
  hooks.isSupported = &media::windows::IsStreamConfigurationSupported;
  hooks.audioOutputs = [] { return Infos(QMediaDevices::audioOutputs()); };
  hooks.audioInputs = [] { return Infos(QMediaDevices::audioInputs()); };
  hooks.defaultAudioOutput = [] { return Info(QMediaDevices::defaultAudioOutput()); };
  hooks.defaultAudioInput = [] { return Info(QMediaDevices::defaultAudioInput()); };
}

MediaPreferences::~MediaPreferences() = default;

std::unique_ptr<QSettings> MediaPreferences::OpenSettings() {
  return std::make_unique<QSettings>(QString::fromLatin1(kSettingsOrganisation),
                                     QString::fromLatin1(kSettingsApplication));
}

QString MediaPreferences::DeviceIdentifier(const QByteArray& id) {
  // An empty id maps to the empty text, the same text that names the system default.
  if (id.isEmpty()) return {};
  return QString::fromLatin1(id.toBase64());
}

void MediaPreferences::Load() {
  if (settings_) {
    preferHevc_ = settings_->value(QString::fromLatin1(kPreferHevcKey), false).toBool();
    video444_ = settings_->value(QString::fromLatin1(kChroma444Key), false).toBool();
    videoHdr_ = settings_->value(QString::fromLatin1(kHdr10Key), false).toBool();
  }
  // Validation runs even without a settings store, so setVideoModes and the displays still receive
  // the loaded values.
  ValidateVideoSettings();
}

void MediaPreferences::WatchSystemDevices() {
  // A second call keeps the existing watcher, so the connections are made only once.
  if (mediaDevices_) return;
  mediaDevices_ = std::make_unique<QMediaDevices>();
  // A change in the output list is only forwarded as AudioDevicesChanged; a change in the input
  // list also re-checks the selected microphone in RefreshAudioInputs.
  connect(mediaDevices_.get(), &QMediaDevices::audioOutputsChanged, this,
          &MediaPreferences::AudioDevicesChanged);
  connect(mediaDevices_.get(), &QMediaDevices::audioInputsChanged, this,
          &MediaPreferences::RefreshAudioInputs);
}

void MediaPreferences::Notify(const char* severity, const QString& message) {
  if (hooks.pushNotification) hooks.pushNotification(QString::fromLatin1(severity), message);
}

void MediaPreferences::Error(const QString& message) {
  if (hooks.setError) hooks.setError(message);
}

// ---- Audio ---------------------------------------------------------------------------

QVariantList MediaPreferences::DeviceEntries(const QList<AudioDeviceInfo>& devices,
                                             const AudioDeviceInfo& defaultDevice) const {
  QVariantList list;
  // An empty default id means there is no default: no default row is added, and every device is
  // listed under its own identifier.
  const bool hasDefault = !defaultDevice.id.isEmpty();
  if (hasDefault) {
    list.append(QVariantMap{{QStringLiteral("id"), QString()},
                            {QStringLiteral("name"),
                             tr("%1 (system default)").arg(defaultDevice.description)}});
  }
  for (const AudioDeviceInfo& d : devices) {
    // The default device appears only as the first row, with the empty id. Example: devices A and
    // B with default B give [{"", "B (system default)"}, {Base64 of A, "A"}].
    if (hasDefault && d.id == defaultDevice.id) continue;
    list.append(QVariantMap{{QStringLiteral("id"), DeviceIdentifier(d.id)},
                            {QStringLiteral("name"), d.description}});
  }
  return list;
}

QVariantList MediaPreferences::outputDevices() const {
  return DeviceEntries(hooks.audioOutputs ? hooks.audioOutputs() : QList<AudioDeviceInfo>{},
                       hooks.defaultAudioOutput ? hooks.defaultAudioOutput() : AudioDeviceInfo{});
}

QVariantList MediaPreferences::inputDevices() const {
  return DeviceEntries(hooks.audioInputs ? hooks.audioInputs() : QList<AudioDeviceInfo>{},
                       hooks.defaultAudioInput ? hooks.defaultAudioInput() : AudioDeviceInfo{});
}

void MediaPreferences::setOutputDevice(const QString& id) {
  // Choosing the current value again changes nothing and notifies nothing.
  if (id == outputDevice_) return;
  // The empty identifier (the system default) is always accepted. Any other must still be in the
  // current output list, and with no audioOutputs hook every non-empty identifier is refused.
  if (!id.isEmpty() && !Listed(hooks.audioOutputs ? hooks.audioOutputs() : QList<AudioDeviceInfo>{}, id)) {
    Error(QStringLiteral(
        "The selected audio output is no longer available. Choose another device."));
    return;
  }
  outputDevice_ = id;
  // The hook receives the raw id bytes, decoded back from Base64.
  if (hooks.setOutputDevice) hooks.setOutputDevice(DecodedId(id));
  Q_EMIT AudioSettingsChanged();
  Notify("success", QStringLiteral("Output device selection saved."));
}

void MediaPreferences::setInputDevice(const QString& id) {
  if (id == inputDevice_) return;
  if (!id.isEmpty() && !Listed(hooks.audioInputs ? hooks.audioInputs() : QList<AudioDeviceInfo>{}, id)) {
    Error(QStringLiteral("The selected microphone is no longer available. Choose another device."));
    return;
  }
  inputDevice_ = id;
  if (hooks.setInputDevice) hooks.setInputDevice(DecodedId(id));
  Q_EMIT AudioSettingsChanged();
  Notify("success", QStringLiteral("Input device selection saved."));
}

namespace {
// Above 1 becomes 1, then anything not above 0 (NaN included) becomes 0.
double ClampVolume(double volume) {
  if (volume > 1.0) volume = 1.0;
  if (!(volume > 0.0)) volume = 0.0;
  return volume;
}
}  // namespace

void MediaPreferences::setOutputVolume(double volume) {
  // There is no equality check, so every call calls the hook and emits AudioSettingsChanged, even
  // with the same value.
  outputVolume_ = ClampVolume(volume);
  if (hooks.setOutputVolume) hooks.setOutputVolume(static_cast<float>(outputVolume_));
  Q_EMIT AudioSettingsChanged();
}

void MediaPreferences::setInputVolume(double volume) {
  inputVolume_ = ClampVolume(volume);
  if (hooks.setInputVolume) hooks.setInputVolume(static_cast<float>(inputVolume_));
  Q_EMIT AudioSettingsChanged();
}

void MediaPreferences::setMicrophoneEnabled(bool enabled) {
  if (enabled == microphoneEnabled_) return;
  microphoneEnabled_ = enabled;
  if (hooks.setMicrophoneEnabled) hooks.setMicrophoneEnabled(enabled);
  // The audio control record is sent only while the transport reports connected; otherwise only
  // the local switch changes.
  if (hooks.transportConnected && hooks.transportConnected() && hooks.sendAudioControl) {
    hooks.sendAudioControl();
  }
  Q_EMIT MicrophoneEnabledChanged();
  Notify("success", enabled ? QStringLiteral("Microphone sharing enabled.")
                            : QStringLiteral("Microphone sharing disabled."));
}

void MediaPreferences::setAutoResolution(bool enabled) {
  if (enabled == autoResolution_) return;
  autoResolution_ = enabled;
  // Disabling stops any automatic resize. Enabling applies a resize only if one is waiting.
  if (!enabled) {
    if (hooks.stopAutoResize) hooks.stopAutoResize();
  } else if (hooks.autoResizePending && hooks.autoResizePending() && hooks.applyAutoResize) {
    hooks.applyAutoResize();
  }
  Q_EMIT AutoResolutionChanged();
  Notify("success", enabled ? QStringLiteral("Automatic resolution enabled.")
                            : QStringLiteral("Automatic resolution disabled."));
}

void MediaPreferences::RefreshAudioInputs() {
  Q_EMIT AudioDevicesChanged();
  // The device-list signal goes out first. When the default microphone is selected, nothing else
  // is checked.
  if (inputDevice_.isEmpty()) return;
  if (!Listed(hooks.audioInputs ? hooks.audioInputs() : QList<AudioDeviceInfo>{}, inputDevice_)) {
    // The selected microphone has disappeared. Switching to the default goes through
    // setInputDevice, so the hook call, the settings signal and the success notification all
    // follow.
    setInputDevice(QString());
  }
}

void MediaPreferences::HandleAudioPlaybackState(int state, const QString& detail) {
  // Only RetryWaiting (a warning toast) and Failed (an error) reach the user; Stopped, Starting
  // and Ready are ignored.
  if (state == RetryWaiting) {
    Notify("warning", QStringLiteral("Audio output is reconnecting. ") + detail);
  } else if (state == Failed) {
    Error(QStringLiteral("Audio output: ") + detail);
  }
}

void MediaPreferences::HandleMicrophoneState(bool /*running*/, const QString& error) {
  // The running flag is not used; only a non-empty error reaches the user.
  if (!error.isEmpty()) Error(QStringLiteral("Microphone: ") + error);
}

// ---- Video ---------------------------------------------------------------------------

bool MediaPreferences::Supported(int bitDepth, bool chroma444) const {
  // With no probe, every request to turn a preference on is refused, and ValidateVideoSettings
  // turns HEVC off.
  if (!hooks.isSupported) return false;
  const auto context = hooks.graphicsContext ? hooks.graphicsContext() : nullptr;
  // Always probes H.265 at kTestWidth x kTestHeight; only the bit depth and the chroma vary.
  return hooks.isSupported(context, media::VideoCodec::H265, QSize(kTestWidth, kTestHeight),
                           bitDepth, chroma444);
}

void MediaPreferences::SetVideoPreference(bool& member, bool value, int bitDepth,
                                          bool chroma444, const char* refusal) {
  // Only turning a preference on is tested; turning one off is never refused.
  if (value && !Supported(bitDepth, chroma444)) {
    Notify("error", QString::fromLatin1(refusal));
    // Emitted although nothing changed, so bound views read back the unchanged value.
    Q_EMIT VideoSettingsChanged();
    return;
  }
  // An unchanged value skips validation, the settings write and the mask hook.
  if (value == member) return;
  member = value;
  ValidateVideoSettings();
}

void MediaPreferences::setPreferHevc(bool enabled) {
  // HEVC is probed with the 4:4:4 and HDR choices already set, which is the combination that would
  // take effect.
  SetVideoPreference(preferHevc_, enabled, videoHdr_ ? kHdrBitDepth : kSdrBitDepth, video444_,
                     kHevcRefused);
}

void MediaPreferences::setVideo444(bool enabled) {
  // 4:4:4 is probed at the current bit depth, which is 10 when HDR is on.
  SetVideoPreference(video444_, enabled, videoHdr_ ? kHdrBitDepth : kSdrBitDepth, true,
                     k444Refused);
}

void MediaPreferences::setVideoHdr(bool enabled) {
  // HDR is probed at 10 bits with the current chroma choice.
  SetVideoPreference(videoHdr_, enabled, kHdrBitDepth, video444_, kHdrRefused);
}

void MediaPreferences::ValidateVideoSettings() {
  const auto context = hooks.graphicsContext ? hooks.graphicsContext() : nullptr;
  // Only HEVC combinations are re-tested, and only when a context exists; without HEVC the mask
  // holds the base bit alone.
  if (context && preferHevc_ &&
      !Supported(videoHdr_ ? kHdrBitDepth : kSdrBitDepth, video444_)) {
    // A failing combination is cut back to 8-bit 4:2:0, and HEVC is kept only if that passes.
    // Example: a saved HEVC+HDR choice on a client that decodes only 8-bit H.265 ends with HEVC on
    // and HDR and 4:4:4 off.
    video444_ = false;
    videoHdr_ = false;
    preferHevc_ = Supported(kSdrBitDepth, false);
    Notify("error", QString::fromLatin1(kSavedRefused));
  }
  if (settings_) {
    // The keys are written on every validation, so a cut-back combination is saved too.
    settings_->setValue(QString::fromLatin1(kPreferHevcKey), preferHevc_);
    settings_->setValue(QString::fromLatin1(kChroma444Key), video444_);
    settings_->setValue(QString::fromLatin1(kHdr10Key), videoHdr_);
  }
  const uint32_t mask = VideoModes();
  if (hooks.setVideoModes) hooks.setVideoModes(mask);
  // HDR counts only as it is sent in the mask: videoHdr_ true with HEVC off gives mask 0x01, so
  // hdr is false.
  const bool hdr = (mask & kVideoModeHdr) != 0;
  // The displays are synchronised only when their flag actually changes.
  if (clientDisplays_ && clientDisplays_->hdrRequested != hdr) {
    clientDisplays_->hdrRequested = hdr;
    clientDisplays_->Synchronize();
  }
  Q_EMIT VideoSettingsChanged();
}

void MediaPreferences::HandleVideoModesRejected(uint previousModes) {
  // Each preference is rebuilt from its own bit, and kVideoMode444Hdr is not read. Example: 0x03
  // restores HEVC on, 4:4:4 off and HDR off.
  preferHevc_ = (previousModes & kVideoModeHevc) != 0;
  video444_ = (previousModes & kVideoMode444) != 0;
  videoHdr_ = (previousModes & kVideoModeHdr) != 0;
  // Validation re-tests, stores and re-sends the restored modes.
  ValidateVideoSettings();
}

void MediaPreferences::RestoreHdr(bool hdr) {
  // Set without a probe; ValidateVideoSettings still re-tests it when HEVC is on.
  videoHdr_ = hdr;
  ValidateVideoSettings();
}

}  // namespace zorvanesse::app
