// The audio and video preferences: device selection and lists, volumes, the two switches,
// the state reports of the audio components, and the video preferences against what this
// client decodes (the software decoder: H.264 and H.265, 8 or 10 bits, any chroma), kept
// in the settings store and handed on as a video-modes mask and the displays' HDR flag.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>

#include "app/ClientDisplays.h"
#include "app/MediaPreferences.h"

namespace zorvanesse::app {
namespace {

// One recorded pushNotification call; the defaulted equality lets whole vectors of them be
// compared in EXPECT_EQ.
struct Notification {
  QString severity;
  QString message;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// Each test gets a fresh temporary directory holding one ini file, plus recorders that the hooks
// fill and fields the hooks read back, so a test steers the preferences by setting a field before
// a call.
class MediaPreferencesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the test before any preferences are made.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath("settings.ini");
  }

  // A new QSettings object on the same ini file at each call: the one handed to the preferences
  // and the ones that seed or read keys are separate objects.
  std::unique_ptr<QSettings> Settings() {
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
  }

  // Preferences wired to recorders; the decoder probe and context stay the program's.
  std::unique_ptr<MediaPreferences> Make() {
    // The preferences take ownership of their own settings object. isSupported and graphicsContext
    // are left unset here, so tests that do not set them run against the program's own decoder
    // probe and context.
    auto p = std::make_unique<MediaPreferences>(Settings());
    auto& h = p->hooks;
    h.setError = [this](QString text) { errors.push_back(text); };
    h.pushNotification = [this](QString severity, QString message) {
      notifications.push_back({severity, message});
    };
    h.setOutputDevice = [this](QByteArray id) { outputIds.push_back(id); };
    h.setInputDevice = [this](QByteArray id) { inputIds.push_back(id); };
    h.setOutputVolume = [this](float v) { outputVolumes.push_back(v); };
    h.setMicrophoneEnabled = [this](bool on) { microphone.push_back(on); };
    // Read at call time, so flipping `connected` changes what the next setter does.
    h.transportConnected = [this] { return connected; };
    h.sendAudioControl = [this] { ++audioControls; };
    h.stopAutoResize = [this] { ++autoResizeStops; };
    h.autoResizePending = [this] { return resizePending; };
    h.applyAutoResize = [this] { ++autoResizes; };
    h.setVideoModes = [this](uint32_t modes) { videoModes.push_back(modes); };
    // Returns the list as it is when called, so a test can remove a device and then ask for a
    // refresh.
    h.audioOutputs = [this] { return outputs; };
    h.audioInputs = [this] { return inputs; };
    h.defaultAudioOutput = [this] { return defaultOutput; };
    h.defaultAudioInput = [this] { return AudioDeviceInfo{}; };
    return p;
  }

  // Reads a key through a fresh settings object, so it sees only what the preferences stored in
  // the file.
  QVariant Stored(const char* key) { return Settings()->value(QString::fromLatin1(key)); }

  QTemporaryDir dir;
  QString path;
  std::vector<QString> errors;
  std::vector<Notification> notifications;
  std::vector<QByteArray> outputIds, inputIds;
  std::vector<float> outputVolumes;
  std::vector<bool> microphone;
  bool connected = false;
  int audioControls = 0;
  int autoResizeStops = 0;
  bool resizePending = false;
  int autoResizes = 0;
  std::vector<uint32_t> videoModes;
  // The second id holds non-printable bytes; the preferences hand ids to callers in base64.
  QList<AudioDeviceInfo> outputs{{"speaker-1", "Speakers"}, {"hdmi\x01\xff", "HDMI"}};
  QList<AudioDeviceInfo> inputs{{"mic-1", "Microphone"}, {"mic-2", "Headset"}};
  // Equal to the first output, so the list folds that device into one default entry.
  AudioDeviceInfo defaultOutput{"speaker-1", "Speakers"};
};

// Without HEVC the mask stays 1 whatever the other flags are. With HEVC: 3 alone, 7 with 4:4:4, 11
// with HDR, and 31 with both.
TEST_F(MediaPreferencesTest, VideoModesMask) {
  const struct { bool hevc, c444, hdr; uint32_t mask; } table[] = {
      {false, false, false, 1}, {false, true, true, 1}, {true, false, false, 3},
      {true, true, false, 7},   {true, false, true, 11}, {true, true, true, 31},
  };
  for (const auto& row : table) {
    EXPECT_EQ(VideoModesMask(row.hevc, row.c444, row.hdr), row.mask)
        << row.hevc << row.c444 << row.hdr;
  }
}

// The default entry comes first, with an empty id and the device's name marked as the system
// default. speaker-1 is not listed again, so two devices give two entries.
TEST_F(MediaPreferencesTest, DeviceListsAndSelection) {
  auto p = Make();
  const QVariantList listed = p->outputDevices();
  ASSERT_EQ(listed.size(), 2);
  EXPECT_EQ(listed[0].toMap(), (QVariantMap{{"id", QString()}, {"name", "Speakers (system default)"}}));
  const QString hdmi = QString::fromLatin1(QByteArray("hdmi\x01\xff").toBase64());
  EXPECT_EQ(listed[1].toMap(), (QVariantMap{{"id", hdmi}, {"name", "HDMI"}}));

  // With no default device, each device is listed under its own name and there is no extra entry.
  defaultOutput = {};
  EXPECT_EQ(p->outputDevices().size(), 2) << "no default: every device, no default entry";
  EXPECT_EQ(p->outputDevices()[0].toMap().value("name").toString(), "Speakers");

  QSignalSpy changed(p.get(), &MediaPreferences::AudioSettingsChanged);
  p->setOutputDevice(hdmi);
  // Selecting the same id again does nothing: one device change, one signal and one notification
  // in all.
  p->setOutputDevice(hdmi);
  EXPECT_EQ(p->outputDevice(), hdmi);
  EXPECT_EQ(outputIds, std::vector<QByteArray>{QByteArray("hdmi\x01\xff")});
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(notifications, (std::vector<Notification>{{"success", "Output device selection saved."}}));

  // An id that matches no input leaves the selection empty and reports an error.
  p->setInputDevice(QStringLiteral("bm90LWEtZGV2aWNl"));
  EXPECT_TRUE(p->inputDevice().isEmpty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The selected microphone is no longer available. Choose another device.");
  // A bad output id keeps the earlier selection.
  p->setOutputDevice(QStringLiteral("nope"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], "The selected audio output is no longer available. Choose another device.");
  EXPECT_EQ(p->outputDevice(), hdmi);

  // The empty id selects the default device and is handed on as an empty byte array.
  p->setOutputDevice(QString());
  EXPECT_TRUE(p->outputDevice().isEmpty());
  EXPECT_EQ(outputIds.back(), QByteArray()) << "the default device is the empty id";

  // The selected microphone is unplugged: back to the default, with the saved message.
  const QString headset = QString::fromLatin1(QByteArray("mic-2").toBase64());
  p->setInputDevice(headset);
  ASSERT_EQ(p->inputDevice(), headset);
  QSignalSpy devices(p.get(), &MediaPreferences::AudioDevicesChanged);
  inputs.removeLast();
  notifications.clear();
  // The selected headset is gone after the refresh. Devices-changed fires once, the selection
  // falls back to the default, and the save message is pushed.
  p->RefreshAudioInputs();
  EXPECT_EQ(devices.count(), 1);
  EXPECT_TRUE(p->inputDevice().isEmpty());
  EXPECT_EQ(inputIds.back(), QByteArray());
  EXPECT_EQ(notifications, (std::vector<Notification>{{"success", "Input device selection saved."}}));
}

TEST_F(MediaPreferencesTest, VolumesAndSwitches) {
  auto p = Make();
  QSignalSpy changed(p.get(), &MediaPreferences::AudioSettingsChanged);
  // The volume is clamped to [0, 1]: 1.5 gives 1.0, -0.2 gives 0.0, and NaN gives 0.0. The
  // repeated 0.25 still emits, making 5 signals.
  const struct { double in, out; } volumes[] = {{1.5, 1.0}, {-0.2, 0.0}, {NAN, 0.0}, {0.25, 0.25}, {0.25, 0.25}};
  for (const auto& row : volumes) {
    p->setOutputVolume(row.in);
    EXPECT_EQ(p->outputVolume(), row.out) << row.in;
  }
  EXPECT_EQ(changed.count(), 5) << "every write notifies, also an unchanged one";
  EXPECT_EQ(outputVolumes.back(), 0.25f);
  EXPECT_TRUE(notifications.empty());

  // The microphone switch tells a connected host at once.
  p->setMicrophoneEnabled(true);
  // The repeated true is ignored. Only the false call, made while connected, sends an audio
  // control message to the host.
  p->setMicrophoneEnabled(true);
  connected = true;
  p->setMicrophoneEnabled(false);
  EXPECT_EQ(microphone, (std::vector<bool>{true, false}));
  EXPECT_EQ(audioControls, 1);

  // Turning automatic resolution on applies a resize only while one is pending, and turning it off
  // stops auto-resize.
  p->setAutoResolution(true);
  EXPECT_EQ(autoResizes, 0);
  p->setAutoResolution(false);
  EXPECT_EQ(autoResizeStops, 1);
  resizePending = true;
  p->setAutoResolution(true);
  EXPECT_EQ(autoResizes, 1);
  EXPECT_EQ(notifications,
            (std::vector<Notification>{{"success", "Microphone sharing enabled."},
                                       {"success", "Microphone sharing disabled."},
                                       {"success", "Automatic resolution enabled."},
                                       {"success", "Automatic resolution disabled."},
                                       {"success", "Automatic resolution enabled."}}));

  // A retry state becomes a warning with the detail appended, and a failure becomes an error. The
  // later Ready and microphone-ok calls add no notification after the warning.
  p->HandleAudioPlaybackState(MediaPreferences::RetryWaiting, "device lost");
  p->HandleAudioPlaybackState(MediaPreferences::Ready, "ignored");
  p->HandleAudioPlaybackState(MediaPreferences::Failed, "no sink");
  p->HandleMicrophoneState(true, QString());
  p->HandleMicrophoneState(false, "busy");
  EXPECT_EQ(notifications.back(), (Notification{"warning", "Audio output is reconnecting. device lost"}));
  EXPECT_EQ(errors, (std::vector<QString>{"Audio output: no sink", "Microphone: busy"}));
}

// The software decoder takes HEVC with 4:4:4 and 10 bits; keys are written at every start.
TEST_F(MediaPreferencesTest, VideoPreferencesOnTheSoftwareDecoder) {
  {
    auto p = Make();
    // Load writes all three keys even when they are false, and pushes mask 1.
    p->Load();
    EXPECT_EQ(Stored("video/preferHevc"), QVariant(false)) << "written even when unchanged";
    EXPECT_EQ(Stored("video/chroma444"), QVariant(false));
    EXPECT_EQ(Stored("video/hdr10"), QVariant(false));
    EXPECT_EQ(videoModes, std::vector<uint32_t>{1});

    // Without HEVC, 4:4:4 and HDR are stored but the mask stays 1.
    p->setVideo444(true);
    p->setVideoHdr(true);
    EXPECT_TRUE(p->video444());
    EXPECT_TRUE(p->videoHdr());
    EXPECT_EQ(videoModes.back(), 1u);
    // HEVC with 4:4:4 and HDR gives 31. The software decoder accepts all of it, so there is no
    // notification.
    p->setPreferHevc(true);
    EXPECT_EQ(videoModes.back(), 31u);
    EXPECT_TRUE(notifications.empty());
    p->setVideoHdr(false);
    EXPECT_EQ(videoModes.back(), 7u);
  }
  // p was destroyed at the block's end; the keys are read back from the file.
  EXPECT_EQ(Stored("video/preferHevc"), QVariant(true));
  EXPECT_EQ(Stored("video/chroma444"), QVariant(true));
  EXPECT_EQ(Stored("video/hdr10"), QVariant(false));

  // The next start reads them back.
  videoModes.clear();
  auto p = Make();
  p->Load();
  EXPECT_TRUE(p->preferHevc());
  EXPECT_TRUE(p->video444());
  EXPECT_FALSE(p->videoHdr());
  EXPECT_EQ(videoModes, std::vector<uint32_t>{7});

  // What the probe refuses here: no context at all.
  p->hooks.graphicsContext = [] { return std::shared_ptr<media::D3D11GraphicsContext>(); };
  QSignalSpy settings(p.get(), &MediaPreferences::VideoSettingsChanged);
  p->setVideoHdr(true);
  EXPECT_FALSE(p->videoHdr());
  EXPECT_EQ(settings.count(), 1);
  EXPECT_EQ(notifications.back().message,
            "This client's hardware decoder does not support the requested HDR configuration. "
            "Previous settings retained.");
}

TEST_F(MediaPreferencesTest, RefusedAndRolledBackVideoPreferences) {
  // A decoder that takes HEVC only at 8 bits without 4:4:4.
  auto p = Make();
  // Accepts only H.265 at 1920x1080, 8 bits, without 4:4:4.
  p->hooks.isSupported = [](const std::shared_ptr<media::D3D11GraphicsContext>& context,
                            media::VideoCodec codec, QSize size, int bitDepth, bool chroma444) {
    return context && codec == media::VideoCodec::H265 && size == QSize(1920, 1080) &&
           bitDepth == 8 && !chroma444;
  };
  {
    // The seeding object goes out of scope before Load reads the file.
    auto seed = Settings();
    seed->setValue("video/preferHevc", true);
    seed->setValue("video/chroma444", true);
    seed->setValue("video/hdr10", true);
  }
  uint64_t sequence = 0, requests = 0;
  rail::ClientDisplays displays(&sequence, &requests);
  // Set beforehand so the test can show that Load clears it when it drops HDR.
  displays.hdrRequested = true;
  p->SetClientDisplays(&displays);
  // HEVC at 8 bits without 4:4:4 passes, so preferHevc stays on. 4:4:4 and HDR are dropped, stored
  // as off, and reported in one error notification.
  p->Load();
  EXPECT_TRUE(p->preferHevc());
  EXPECT_FALSE(p->video444());
  EXPECT_FALSE(p->videoHdr());
  EXPECT_FALSE(displays.hdrRequested);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0], (Notification{"error",
      "This client's hardware decoder does not support the saved video configuration. HDR and "
      "4:4:4 were disabled."}));
  EXPECT_EQ(Stored("video/chroma444"), QVariant(false));

  QSignalSpy settings(p.get(), &MediaPreferences::VideoSettingsChanged);
  // Refused: the value stays off, the signal fires once, and the 4:4:4 message is pushed.
  p->setVideo444(true);
  EXPECT_FALSE(p->video444());
  EXPECT_EQ(settings.count(), 1);
  EXPECT_EQ(notifications.back().message,
            "This client's hardware decoder does not support 4:4:4. Previous settings retained.");
  // HDR is already off, so this call emits nothing.
  p->setVideoHdr(false);
  EXPECT_EQ(settings.count(), 1) << "off is accepted without a test; unchanged does nothing";

  // The host refused the last modes: the previous ones come back and are stored.
  p->HandleVideoModesRejected(3);
  EXPECT_TRUE(p->preferHevc());
  EXPECT_FALSE(p->video444());
  EXPECT_FALSE(p->videoHdr());
  EXPECT_EQ(Stored("video/preferHevc"), QVariant(true));
  EXPECT_EQ(videoModes.back(), 3u);

  // The displays' HDR callback sets the flag without a test; validation then applies.
  p->hooks.isSupported = [](auto&&...) { return true; };
  p->RestoreHdr(true);
  EXPECT_TRUE(p->videoHdr());
  EXPECT_TRUE(displays.hdrRequested);
  EXPECT_EQ(videoModes.back(), 11u);
}

}  // namespace
}  // namespace zorvanesse::app
