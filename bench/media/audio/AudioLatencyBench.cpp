// End-to-end playback latency, host to speaker, on this machine's stand-ins for both:
// the local test host sends a 100 ms 440 Hz burst after silence every 500 ms and logs
// the steady-clock time just before it hands the burst's first Opus packet to its peer
// connection; the client (RtcTransport and AudioPlayer, no controller) plays the audio on
// the test sound server's null sink; parec reads the sink's monitor with a 10 ms latency
// setting, and a reader thread stamps every millisecond of samples with the steady-clock
// time at which it got them. A burst's onset is its first sample above 0.05 after at
// least 200 ms of silence.
//
// Figures per marked packet, in milliseconds:
//  - total:    host send -> onset read back from the monitor;
//  - network:  host send -> the unit reaching the player (transport delivery);
//  - playback: unit reaching the player -> onset at the monitor (queue, decode, the
//    QAudioSink buffer, PulseAudio's stream and null-sink buffering, the monitor source
//    and parec's own 10 ms);
//  - queued:   the Opus waiting in the player's queue, sampled every 10 ms (with the
//    median of each second), the part of "playback" spent before decoding;
//  - device:   a burst written straight into a QAudioSink with the same buffer, from the
//    write to its onset at the monitor (a second phase without the session): what the
//    device path and the monitor add on their own (the null sink takes data ahead of its
//    clock, so this comes out below the buffer). playback - device is what the player
//    adds over a plain writer that keeps the same device buffer full.
// Limits: the monitor path adds its own latency (the null sink renders in blocks and its
// monitor delivers in bursts), so "playback" is an upper bound on what the player adds; the
// Opus codec's own delay (about 2.5 ms lookahead at 48 kHz) is included; both processes
// share one steady clock (CLOCK_MONOTONIC), so no clock offset enters.
//
// Run inside the test services (network namespace and sound server), with the test host
// of a tests build:
//   scripts/with-test-services build/bench/bench/audio_latency_bench \
//       build/asan/tests/zorvanesse-test-host [seconds=60] [device buffer ms=40]
#include <QAudioSink>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/AudioSessionWiring.h"
#include "support/ChildProcess.h"
#include "support/TestHostSession.h"

namespace {

using namespace zorvanesse;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kMarkIntervalMs = 500;
constexpr float kOnsetLevel = 0.05f;
constexpr size_t kSilenceBeforeOnset = kRate / 5;  // 200 ms
constexpr size_t kBlockSamples = kRate / 1000;     // 1 ms
constexpr int64_t kMatchWindowUs = 450000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// Onsets of the bursts at the sink's monitor, stamped when the reader got them.
class OnsetReader {
 public:
  OnsetReader()
      : parec_({"/usr/bin/parec", "-d", "ci_sink.monitor", "--raw", "--format=s16le",
                "--channels=1", "--rate=48000", "--latency-msec=10"}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~OnsetReader() {
    stop_ = true;
    thread_.join();
  }
  std::vector<int64_t> Onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }
  uint64_t Samples() const { return samples_.load(); }

 private:
  void Run() {
    size_t silent = 0;
    while (!stop_) {
      const auto block = parec_.ReadExactly(kBlockSamples * 2, std::chrono::milliseconds(100));
      if (!block) continue;
      const int64_t now = NowUs();
      for (size_t i = 0; i < kBlockSamples; ++i) {
        int16_t v;
        std::memcpy(&v, block->data() + 2 * i, 2);
        if (std::fabs(float(v) / 32768.0f) < kOnsetLevel) {
          ++silent;
          continue;
        }
        if (silent >= kSilenceBeforeOnset) {
          std::lock_guard lock(mutex_);
          onsets_.push_back(now);
        }
        silent = 0;
      }
      samples_ += kBlockSamples;
    }
  }

  zorvan::test::ChildProcess parec_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> samples_{0};
  std::mutex mutex_;
  std::vector<int64_t> onsets_;
  std::thread thread_;
};

// Writes silence into a QAudioSink of `bufferMs`, with a 100 ms burst of the same tone
// every 500 ms, for `seconds`, keeping the device as full as it takes; returns the
// steady-clock times at which each burst's first bytes were written.
std::vector<int64_t> DirectBursts(int seconds, int bufferMs) {
  QAudioFormat format;
  format.setSampleRate(kRate);
  format.setChannelCount(2);
  format.setSampleFormat(QAudioFormat::Int16);
  QAudioSink sink(QMediaDevices::defaultAudioOutput(), format);
  sink.setBufferSize(std::max(4096, 2 * 2 * kRate * bufferMs / 1000));
  QIODevice* device = sink.start();
  std::vector<int64_t> writes;
  if (device == nullptr) return writes;
  constexpr int kStepSamples = kRate / 1000;
  const int64_t totalSteps = int64_t(seconds) * 1000;
  int64_t step = 0;
  double phase = 0;
  std::vector<int16_t> pcm(kStepSamples * 2);
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    while (step < totalSteps && sink.bytesFree() >= qsizetype(pcm.size() * 2)) {
      const int64_t inCycle = step % kMarkIntervalMs;
      const bool tone = step >= kMarkIntervalMs && inCycle < 100;
      for (int i = 0; i < kStepSamples; ++i) {
        const auto v = tone ? int16_t(std::lround(std::sin(phase) * 0.5 * 32767)) : int16_t(0);
        pcm[size_t(2 * i)] = pcm[size_t(2 * i + 1)] = v;
        phase = tone ? phase + 2 * M_PI * 440 / kRate : 0;
      }
      if (tone && inCycle == 0) writes.push_back(NowUs());
      device->write(reinterpret_cast<const char*>(pcm.data()), qint64(pcm.size() * 2));
      ++step;
    }
  });
  timer.start(2);
  if (!QTest::qWaitFor([&] { return step >= totalSteps; }, (seconds + 30) * 1000))
    std::fprintf(stderr, "the device phase did not write all its audio\n");
  QTest::qWait(1000);
  sink.stop();
  return writes;
}

// Latencies from each of `starts` to the first onset after it (within the match window).
std::vector<double> Match(const std::vector<int64_t>& starts, const std::vector<int64_t>& onsets) {
  std::vector<double> out;
  for (int64_t start : starts) {
    const auto onset =
        std::find_if(onsets.begin(), onsets.end(), [&](int64_t t) { return t > start; });
    if (onset != onsets.end() && *onset - start <= kMatchWindowUs)
      out.push_back(double(*onset - start) / 1000);
  }
  return out;
}

struct Summary {
  double median = 0, p90 = 0, p99 = 0, max = 0;
};

Summary Summarize(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
  };
  s.median = at(0.5);
  s.p90 = at(0.9);
  s.p99 = at(0.99);
  s.max = values.back();
  return s;
}

void Print(const char* name, const std::vector<double>& values) {
  const Summary s = Summarize(values);
  std::printf("%-9s n=%3zu  median %6.1f ms  p90 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n", name,
              values.size(), s.median, s.p90, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: audio_latency_bench <zorvanesse-test-host> [seconds] [buffer ms]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 60;
  const int bufferMs = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 10000) : 40;
  QCoreApplication app(argc, argv);

  OnsetReader reader;
  media::AudioPlayer player;
  std::mutex arrivalsMutex;
  std::map<uint64_t, int64_t> arrivals;  // pts -> when the unit reached the player
  zorvan::test::TestHostSession session(
      "audio-latency",
      {"--audio", "--audio-marks", std::to_string(kMarkIntervalMs), "--audio-seconds",
       std::to_string(seconds), "--audio-buffer-us", std::to_string(bufferMs * 1000)},
      argv[1]);
  auto* transport = session.transport();
  transport->SetMediaSinks(
      [&](std::shared_ptr<zorvan::protocol::CompletedAccessUnit> unit) {
        if (unit->kind != zorvan::protocol::MediaKind::Audio) return;
        const int64_t now = NowUs();
        const uint64_t pts = unit->pts;
        if (!player.PushPacket(std::move(unit))) return;
        std::lock_guard lock(arrivalsMutex);
        arrivals.emplace(pts, now);
      },
      nullptr, nullptr);
  QObject::connect(
      transport, &transport::RtcTransport::ControlRecord, &player,
      [&](const QByteArray& record) { testing::RouteAudioRecord(record, &player, nullptr); });
  if (const std::string error = session.Connect(); !error.empty()) {
    std::fprintf(stderr, "session: %s\n", error.c_str());
    return 1;
  }
  if (!QTest::qWaitFor([&] { return player.State() == media::AudioPlayer::PlaybackState::Ready; },
                       30000)) {
    std::fprintf(stderr, "player: %s\n", player.Detail().toUtf8().constData());
    return 1;
  }
  std::printf("%s\n", player.Detail().toUtf8().constData());
  std::vector<double> queued;  // Opus waiting in the player's queue, sampled every 10 ms
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout,
                   [&] { queued.push_back(double(player.QueuedAudioUs()) / 1000); });
  sampler.start(10);
  if (!QTest::qWaitFor([&] { return !session.Events("playback-done").empty(); },
                       (seconds + 60) * 1000)) {
    std::fprintf(stderr, "the host did not finish\n");
    return 1;
  }
  sampler.stop();
  QTest::qWait(1000);  // the last burst reaches the monitor

  const auto onsets = reader.Onsets();
  std::vector<double> total, network, playback;
  size_t marks = 0;
  for (const QJsonObject& mark : session.Events("playback-mark")) {
    ++marks;
    const int64_t sent = mark.value("send_us").toInteger();
    const uint64_t pts = uint64_t(uint32_t(mark.value("timestamp").toInteger())) * 1000000 / kRate;
    const auto onset =
        std::find_if(onsets.begin(), onsets.end(), [&](int64_t t) { return t > sent; });
    if (onset == onsets.end() || *onset - sent > kMatchWindowUs) continue;
    total.push_back(double(*onset - sent) / 1000);
    std::lock_guard lock(arrivalsMutex);
    if (const auto arrived = arrivals.find(pts); arrived != arrivals.end()) {
      network.push_back(double(arrived->second - sent) / 1000);
      playback.push_back(double(*onset - arrived->second) / 1000);
    }
  }
  std::printf("marks %zu, onsets at the monitor %zu, matched %zu; %llu monitor samples in %d s\n",
              marks, onsets.size(), total.size(), (unsigned long long)reader.Samples(), seconds);
  Print("total", total);
  Print("network", network);
  Print("playback", playback);
  Print("queued", queued);
  std::printf("queued per second (median ms):");
  for (size_t i = 0; i + 100 <= queued.size(); i += 100)
    std::printf(
        " %.0f",
        Summarize({queued.begin() + ptrdiff_t(i), queued.begin() + ptrdiff_t(i + 100)}).median);
  std::printf("\n");
  std::printf("device buffer asked: %d ms (goal: playback <= buffer + 10 ms = %d ms)\n", bufferMs,
              bufferMs + 10);
  player.Stop();
  QTest::qWait(500);

  const int directSeconds = std::max(5, seconds / 4);
  const size_t onsetsBefore = reader.Onsets().size();
  const auto writes = DirectBursts(directSeconds, bufferMs);
  const auto onsetsAfter = reader.Onsets();
  std::printf("device phase: %zu bursts written, %zu onsets\n", writes.size(),
              onsetsAfter.size() - onsetsBefore);
  const auto device = Match(writes, onsetsAfter);
  Print("device", device);
  const Summary p = Summarize(playback), d = Summarize(device);
  std::printf(
      "player adds over a plain writer on the same device (playback - device): "
      "median %.1f ms, p99 %.1f ms\n",
      p.median - d.median, p.p99 - d.median);
  return total.empty() ? 1 : 0;
}
