#pragma once
// The test sound server's devices for tests (PulseAudio with the null sink "ci_sink" and
// the null source "ci_source", started by scripts/with-test-services): what was played,
// read back from the sink's monitor through parec; PulseAudio modules loaded for a test
// and unloaded after it; a sine source of a chosen frequency. Owner's thread (Qt event
// loop); the waits run it (QTest::qWaitFor).
#include <QAudioDevice>
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <vector>

namespace zorvanesse::testing {

// Below this a monitor sample counts as silent (full scale 1.0).
inline constexpr float kSilentLevel = 0.02f;

// Reads the null sink's monitor as 48 kHz mono through parec.
class MonitorRecorder {
 public:
  static constexpr int kRate = 48000;
  ~MonitorRecorder();
  // Starts parec and waits for its first samples.
  bool Start();
  // Moves what parec wrote into the samples; returns their count.
  size_t Drain();
  // Drains until `quietMs` pass without a new loud sample (the tail of a tone reaches the
  // monitor in bursts) or `timeoutMs` runs out; whether it went quiet.
  bool DrainUntilQuiet(int quietMs, int timeoutMs);
  // Samples from the first to the last loud sample.
  std::vector<float> Tone() const;
  size_t LoudSamples() const;
  const std::vector<float>& Samples() const { return samples_; }

 private:
  QProcess process_;
  QByteArray pending_;
  std::vector<float> samples_;
};

// The longest run of silent samples in `tone`.
size_t LongestGap(const std::vector<float>& tone);

// A PulseAudio module loaded for a test and unloaded after it by its index.
class PulseModule {
 public:
  bool Load(const QStringList& arguments);
  bool Unload();
  ~PulseModule() { Unload(); }

 private:
  QString index_;
};

bool Listed(const QList<QAudioDevice>& devices, const QByteArray& id);

// A sine source named `kName` (48 kHz), listed as a Qt audio input once loaded.
class SineSource {
 public:
  static constexpr const char* kName = "zv_test_sine";
  bool Load(int frequencyHz = 1000);

 private:
  PulseModule module_;
};

}  // namespace zorvanesse::testing
