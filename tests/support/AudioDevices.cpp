/*
 * Tests read back what the sound server played by running parec on the null sink's monitor and
 * turning its signed 16-bit little-endian bytes into float samples, where silence is judged
 * against kSilentLevel. PulseModule loads a module through pactl, keeps the index that pactl
 * prints, and unloads by that index. SineSource loads the sine module and then waits until Qt
 * lists its input.
 */
#include "support/AudioDevices.h"

#include <QMediaDevices>
#include <QTest>
#include <cmath>
#include <cstring>

namespace zorvanesse::testing {

namespace {
constexpr int kDeviceTimeoutMs = 20000;
}  // namespace

MonitorRecorder::~MonitorRecorder() {
  process_.kill();
  process_.waitForFinished(20000);
}

bool MonitorRecorder::Start() {
  process_.setProgram("parec");
  process_.setArguments({"-d", "ci_sink.monitor", "--raw", "--format=s16le", "--channels=1",
                         "--rate=" + QString::number(kRate), "--latency-msec=10"});
  process_.start();
  if (!process_.waitForStarted(20000)) return false;
  // Start succeeds only once at least one whole sample has been read, so a parec that started but
  // captures nothing fails after kDeviceTimeoutMs.
  return QTest::qWaitFor([&] { return Drain() > 0; }, kDeviceTimeoutMs);
}

size_t MonitorRecorder::Drain() {
  pending_ += process_.readAllStandardOutput();
  // A read can end in the middle of a sample, so only whole 2-byte samples are converted and any
  // odd byte stays in pending_ for the next call; for example, 5 buffered bytes give 2 samples and
  // keep 1 byte.
  const qsizetype whole = pending_.size() / 2;
  for (qsizetype i = 0; i < whole; ++i) {
    int16_t v;
    std::memcpy(&v, pending_.constData() + 2 * i, 2);
    // Dividing by 32768 maps the full int16 range onto [-1.0, 1.0), so -32768 becomes exactly
    // -1.0.
    samples_.push_back(float(v) / 32768.0f);
  }
  pending_.remove(0, whole * 2);
  return samples_.size();
}

bool MonitorRecorder::DrainUntilQuiet(int quietMs, int timeoutMs) {
  return QTest::qWaitFor(
      [&] {
        // Each check waits quietMs while QTest::qWait runs the event loop, then drains; the wait
        // counts as quiet when no loud sample arrived during it.
        const size_t before = LoudSamples();
        QTest::qWait(quietMs);
        Drain();
        return LoudSamples() == before;
      },
      timeoutMs);
}

std::vector<float> MonitorRecorder::Tone() const {
  size_t first = 0, last = samples_.size();
  while (first < samples_.size() && std::fabs(samples_[first]) < kSilentLevel) ++first;
  while (last > first && std::fabs(samples_[last - 1]) < kSilentLevel) --last;
  return {samples_.begin() + ptrdiff_t(first), samples_.begin() + ptrdiff_t(last)};
}

size_t MonitorRecorder::LoudSamples() const {
  size_t n = 0;
  for (float x : samples_) n += std::fabs(x) >= kSilentLevel;
  return n;
}

size_t LongestGap(const std::vector<float>& tone) {
  size_t longest = 0, run = 0;
  for (float x : tone) {
    // A loud sample resets the run, so only consecutive silent samples count.
    run = std::fabs(x) < kSilentLevel ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

bool PulseModule::Load(const QStringList& arguments) {
  QProcess pactl;
  pactl.start("pactl", QStringList{"load-module"} + arguments);
  if (!pactl.waitForFinished(20000) || pactl.exitCode() != 0) return false;
  // The module index is pactl's trimmed standard output; empty output counts as a failed load.
  index_ = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
  return !index_.isEmpty();
}

bool PulseModule::Unload() {
  if (index_.isEmpty()) return true;
  QProcess pactl;
  pactl.start("pactl", {"unload-module", index_});
  // The index is cleared before the result is known, so a failed unload is not repeated: the
  // destructor's later Unload call returns true at once.
  index_.clear();
  return pactl.waitForFinished(20000) && pactl.exitCode() == 0;
}

bool Listed(const QList<QAudioDevice>& devices, const QByteArray& id) {
  for (const QAudioDevice& device : devices)
    if (device.id() == id) return true;
  return false;
}

bool SineSource::Load(int frequencyHz) {
  return module_.Load({"module-sine-source", QString("source_name=") + kName,
                       "frequency=" + QString::number(frequencyHz), "rate=48000"}) &&
         QTest::qWaitFor([] { return Listed(QMediaDevices::audioInputs(), kName); },
                         kDeviceTimeoutMs);
}

}  // namespace zorvanesse::testing
