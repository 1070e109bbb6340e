/*
 * Serves the host side of an audio session. It sends an audio stream configuration and a
 * microphone state record, then a playback thread encodes a tone (or periodic tone bursts) as 20
 * ms Opus packets paced by the steady clock. Microphone packets arrive through the peer's handler,
 * which decodes them, downmixes to mono and collects half-second windows. An analysis thread
 * estimates each window's frequency and level and logs them. The packet handler, the analysis
 * thread and the playback stop share counters, the window queue and stop_ under mutex_, with wake_
 * signalling both stop and new windows. Construction starts the analysis thread; Start sends the
 * records and then starts playback; destruction stops and joins both threads.
 */
#include "host/AudioScenario.h"

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/records/RecordLayouts.h"
#include "support/TestAudio.h"

namespace zorvanesse::testhost {

namespace {

using Clock = std::chrono::steady_clock;
using namespace zorvan::protocol;

constexpr int kPlaybackRate = 48000;
constexpr int kPlaybackChannels = 2;
constexpr uint32_t kPlaybackFrameUs = 20000;
// 48000 samples/s × 0.02 s = 960 samples per channel in each packet.
constexpr int kPlaybackFrameSamples = 960;  // 20 ms at 48 kHz
constexpr uint32_t kPlaybackBitrate = 96000;
constexpr uint32_t kMicrophoneBitrate = 64000;
constexpr size_t kMaxOpusPacketBytes = 4000;
// Largest Opus frame; decodeBuffer_ holds this many samples per channel.
constexpr int kMaxOpusFrameSamples = 5760;  // 120 ms at 48 kHz
constexpr int kMarkBurstMs = 100;
constexpr size_t kAnalysisWindowSamples = 24000;  // half a second at 48 kHz
constexpr double kLowestToneHz = 40;
constexpr double kHighestToneHz = 8000;
// DominantFrequency is searched only within this span around the zero-crossing estimate, e.g. a
// rough 440 Hz searches 430 to 450 Hz.
constexpr double kRefineSpanHz = 10;

constexpr uint32_t kPlaybackStreamId = 16;
constexpr uint32_t kMicrophoneStreamId = 17;
constexpr uint32_t kAudioGeneration = 1;
constexpr uint32_t kPlaybackEnabled = 0x01;
constexpr uint32_t kMicrophoneWanted = 0x02;  // bit 1 set, bit 3 (disabled) clear
constexpr uint32_t kRecording = 1;
// The control scenario's two start records carry 1 and 2.
constexpr uint64_t kFirstRecordSequence = 3;
// Close below the 32-bit wrap, so that the client's timestamp arithmetic crosses it
// within the first second.
constexpr uint32_t kFirstPlaybackTimestamp = 0xFFFF8000u;

// A non-finite value is printed as 0.00, because NaN and infinity are not valid JSON numbers.
std::string Number(const std::string& key, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f", std::isfinite(value) ? value : 0.0);
  return JsonQuote(key) + ": " + text;
}

std::string Signed(const std::string& key, int64_t value) {
  return JsonQuote(key) + ": " + std::to_string(value);
}

uint64_t SteadyMicroseconds() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count());
}

// Rising zero crossings with linear interpolation: a cheap first estimate of a tone.
double ZeroCrossingFrequency(const std::vector<float>& mono, int rate) {
  // first and last are fractional sample positions of the first and last rising crossings. The
  // frequency is the cycles between them over their distance, e.g. 219 cycles spanning 23891
  // samples at 48 kHz give about 440 Hz.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < mono.size(); ++i) {
    if (mono[i - 1] < 0 && mono[i] >= 0) {
      // Interpolates where the segment crosses zero, e.g. -0.25 then 0.75 puts the crossing a
      // quarter sample after i-1.
      const double t = double(i - 1) + double(-mono[i - 1]) / double(mono[i] - mono[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // Fewer than two crossings give 0, which the caller takes as no tone.
  return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

AudioFormat Format(uint32_t rate, uint8_t channels, uint32_t frameUs, uint32_t bitrate) {
  AudioFormat format;
  format.sample_rate = rate;
  format.bitrate = bitrate;
  format.frame_duration_us = frameUs;
  format.channels = channels;
  format.bits_per_sample = 16;
  format.value_8 = 1;  // in-band FEC wanted
  return format;
}

}  // namespace

// Consumes the option's value through next(). It returns false for an unknown option or a bad
// value, and any accepted option enables audio; "--audio" takes no value.
bool ParseAudioOption(AudioOptions& options, const std::string& option,
                      const std::function<std::string()>& next) {
  auto number = [&](double& out, double low, double high) {
    const std::string text = next();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Rejects empty text, trailing characters and out-of-range values; NaN fails both comparisons
    // and is rejected too.
    if (text.empty() || *end != '\0' || !(value >= low && value <= high)) return false;
    out = value;
    return true;
  };
  double value = 0;
  if (option == "--audio") {
  } else if (option == "--audio-tone") {
    if (!number(options.toneHz, kLowestToneHz, kHighestToneHz)) return false;
  } else if (option == "--audio-seconds") {
    if (!number(options.seconds, 0, 3600)) return false;
  } else if (option == "--audio-marks") {
    // The interval must be at least twice the burst, so each burst is followed by at least as much
    // silence.
    if (!number(value, kMarkBurstMs * 2, 60000)) return false;
    options.markIntervalMs = int(value);
  } else if (option == "--audio-buffer-us") {
    if (!number(value, 0, 10000000)) return false;
    options.bufferUs = uint32_t(value);
  } else if (option == "--microphone-format") {
    unsigned rate = 0, channels = 0, frameUs = 0;
    char tail = 0;
    const std::string text = next();
    // The trailing %c makes extra text yield 4 conversions, e.g. "16000:1:10000" passes but
    // "16000:1:10000x" fails. Channels above 255 would not fit the uint8_t field.
    if (std::sscanf(text.c_str(), "%u:%u:%u%c", &rate, &channels, &frameUs, &tail) != 3 ||
        channels > 255)
      return false;
    options.microphoneRate = rate;
    options.microphoneChannels = uint8_t(channels);
    options.microphoneFrameUs = frameUs;
  } else {
    return false;
  }
  options.enabled = true;
  return true;
}

AudioScenario::AudioScenario(HostPeer& peer, AudioOptions options, HostLog& log)
    : peer_(peer), options_(options), log_(log) {
  int error = OPUS_OK;
  // Opus decodes only 1 or 2 channels; OnMicrophonePacket uses the same clamp, so decodeBuffer_'s
  // interleaving matches.
  const int channels = std::clamp<int>(options_.microphoneChannels, 1, 2);
  decoder_ = opus_decoder_create(kPlaybackRate, channels, &error);
  // With no decoder, every microphone packet is counted as a decode error.
  if (error != OPUS_OK) decoder_ = nullptr;
  decodeBuffer_.resize(size_t(kMaxOpusFrameSamples) * size_t(channels));
  heard_.reserve(kAnalysisWindowSamples);
  peer_.SetMicrophoneHandler([this](const uint8_t* data, size_t size, uint32_t timestamp) {
    OnMicrophonePacket(data, size, timestamp);
  });
  analysis_ = std::thread([this] { RunAnalysis(); });
}

AudioScenario::~AudioScenario() {
  // Cleared first so no further packet reaches members that are being torn down.
  peer_.SetMicrophoneHandler({});
  {
    // stop_ is set under the mutex so a waiter cannot check its predicate and miss the change.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (analysis_.joinable()) analysis_.join();
  // Taking the lock lets a packet being decoded finish before the decoder is freed.
  std::lock_guard lock(mutex_);
  if (decoder_) opus_decoder_destroy(decoder_);
  decoder_ = nullptr;
}

// Call once; the records go out before the first playback packet.
void AudioScenario::Start() {
  SendRecords();
  sender_ = std::thread([this] { RunPlayback(); });
}

void AudioScenario::SendRecords() {
  // Sequence numbers 3 and 4 continue after the control scenario's two start records.
  AudioStreamConfigurationEvent configuration{};
  configuration.header =
      MakeRecordHeader(MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION, kFirstRecordSequence);
  configuration.value_2 = kPlaybackStreamId;
  configuration.value_3 = kAudioGeneration;
  configuration.value_4 = kMicrophoneStreamId;
  configuration.value_5 = kAudioGeneration;
  configuration.flags = kPlaybackEnabled;
  configuration.value_7 = kMicrophoneWanted;
  configuration.value_8 = options_.bufferUs;
  configuration.playback_format =
      Format(kPlaybackRate, kPlaybackChannels, kPlaybackFrameUs, kPlaybackBitrate);
  configuration.microphone_format = Format(options_.microphoneRate, options_.microphoneChannels,
                                           options_.microphoneFrameUs, kMicrophoneBitrate);
  MicrophoneStateEvent state{};
  state.header = MakeRecordHeader(MESSAGE_TYPE_MICROPHONE_STATE, kFirstRecordSequence + 1);
  state.value_1 = kMicrophoneStreamId;
  state.value_2 = kAudioGeneration;
  state.value_3 = kRecording;
  state.format = configuration.microphone_format;
  // Both records are packed back to back and sent in a single call.
  std::vector<uint8_t> records(sizeof(configuration) + sizeof(state));
  StoreRecord(configuration, records.data());
  StoreRecord(state, records.data() + sizeof(configuration));
  const bool sent = peer_.SendRecords(records);
  log_.Write("audio-records", Field("sent", uint64_t(sent)) + ", " +
                                  Field("playback_stream", kPlaybackStreamId) + ", " +
                                  Field("microphone_stream", kMicrophoneStreamId) + ", " +
                                  Field("generation", kAudioGeneration) + ", " +
                                  Field("microphone_rate", options_.microphoneRate) + ", " +
                                  Field("microphone_channels", options_.microphoneChannels) + ", " +
                                  Field("microphone_frame_us", options_.microphoneFrameUs));
}

void AudioScenario::RunPlayback() {
  int error = OPUS_OK;
  OpusEncoder* encoder =
      opus_encoder_create(kPlaybackRate, kPlaybackChannels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || encoder == nullptr) {
    log_.Write("playback-failed", Field("error", opus_strerror(error)));
    return;
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(int(kPlaybackBitrate)));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(10));
  log_.Write("playback-started",
             Number("tone_hz", options_.toneHz) + ", " + Number("amplitude", options_.amplitude) +
                 ", " + Field("frame_samples", uint64_t(kPlaybackFrameSamples)) + ", " +
                 Field("first_timestamp", kFirstPlaybackTimestamp) + ", " +
                 Field("mark_interval_ms", uint64_t(options_.markIntervalMs)));

  // A duration becomes a packet count, e.g. 2.5 s gives 125 packets; zero or less means run until
  // the peer closes or stop is set.
  const uint64_t limit = options_.seconds > 0
                             ? uint64_t(std::llround(options_.seconds * 1e6 / kPlaybackFrameUs))
                             : UINT64_MAX;
  // For example, a 1000 ms interval gives 50 packets per cycle, with a 5-packet burst; a zero
  // interval gives a continuous tone.
  const int packetsPerMark = options_.markIntervalMs * 1000 / int(kPlaybackFrameUs);
  const int burstPackets = kMarkBurstMs * 1000 / int(kPlaybackFrameUs);
  const std::vector<int16_t> silence(size_t(kPlaybackFrameSamples) * kPlaybackChannels, 0);
  std::vector<uint8_t> packet(kMaxOpusPacketBytes);
  double phase = 0;
  uint64_t sent = 0, unsent = 0, marks = 0, index = 0;
  uint32_t timestamp = kFirstPlaybackTimestamp;
  auto next = Clock::now();
  for (; index < limit && !peer_.Closed(); ++index, timestamp += kPlaybackFrameSamples) {
    // Marks mode: silence, then a burst whose first packet starts the tone at its first sample.
    const int inCycle = packetsPerMark > 0 ? int(index % uint64_t(packetsPerMark)) : 0;
    // The whole first cycle is silent. With 50 packets per cycle, packets 50 to 54 carry tone, 55
    // to 99 are silent, and the next mark is at 100.
    const bool tone =
        packetsPerMark == 0 || (index >= uint64_t(packetsPerMark) && inCycle < burstPackets);
    const bool mark = packetsPerMark > 0 && tone && inCycle == 0;
    // Resetting phase starts the mark packet at the sine's first sample, so its onset can be
    // timed.
    if (mark) phase = 0;
    const std::vector<int16_t> pcm =
        tone ? zorvanesse::testing::SineFrame(options_.toneHz, options_.amplitude, kPlaybackRate,
                                              kPlaybackChannels, kPlaybackFrameSamples, &phase)
             : silence;
    // Restores full capacity, since the previous iteration shrank the buffer to the encoded size.
    packet.resize(kMaxOpusPacketBytes);
    const int bytes = opus_encode(encoder, pcm.data(), kPlaybackFrameSamples, packet.data(),
                                  int(kMaxOpusPacketBytes));
    // A failed encode sends nothing and is not counted, but the timestamp still advances.
    if (bytes > 0) {
      packet.resize(size_t(bytes));
      const uint64_t sendUs = SteadyMicroseconds();
      if (peer_.SendPlayback(packet, timestamp)) {
        ++sent;
        if (mark) {
          log_.Write("playback-mark", Field("mark", ++marks) + ", " + Field("packet", index) +
                                          ", " + Field("timestamp", timestamp) + ", " +
                                          Field("send_us", sendUs));
        }
      } else {
        ++unsent;
      }
    }
    // Deadlines are absolute, so time spent encoding and sending does not accumulate as drift.
    next += std::chrono::microseconds(kPlaybackFrameUs);
    std::unique_lock lock(mutex_);
    // Returns true only when stop_ is set; otherwise it waits until the deadline.
    if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
  }
  opus_encoder_destroy(encoder);
  log_.Write("playback-done", Field("packets", sent) + ", " + Field("unsent", unsent) + ", " +
                                  Field("marks", marks) + ", " +
                                  Field("dropped_packets", peer_.DroppedPackets()));
}

void AudioScenario::OnMicrophonePacket(const uint8_t* data, size_t size, uint32_t timestamp) {
  std::lock_guard lock(mutex_);
  ++frames_;
  if (haveTimestamp_) {
    // The signed 32-bit difference keeps steps small across the wrap, e.g. from 0xFFFFFE00 to
    // 0x100 gives 768.
    const int64_t step = int32_t(timestamp - lastTimestamp_);
    // The second packet is the first with a step, so it seeds both minimum and maximum.
    if (frames_ == 2) stepMin_ = stepMax_ = step;
    stepMin_ = std::min(stepMin_, step);
    stepMax_ = std::max(stepMax_, step);
  } else {
    firstTimestamp_ = timestamp;
  }
  haveTimestamp_ = true;
  lastTimestamp_ = timestamp;
  const int channels = std::clamp<int>(options_.microphoneChannels, 1, 2);
  // An empty or oversized packet, or a missing decoder, counts as an error without calling Opus.
  const int decoded = decoder_ && size > 0 && size <= kMaxOpusPacketBytes
                          ? opus_decode(decoder_, data, opus_int32(size), decodeBuffer_.data(),
                                        kMaxOpusFrameSamples, 0)
                          : OPUS_BAD_ARG;
  if (decoded < 0) {
    ++decodeErrors_;
    return;
  }
  samples_ += uint64_t(decoded);
  // Channels are averaged and scaled from int16 range to about [-1, 1).
  for (int i = 0; i < decoded; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c)
      sum += decodeBuffer_[size_t(i) * size_t(channels) + size_t(c)];
    heard_.push_back(sum / float(channels) / 32768.0f);
    // A full window moves to the queue, and the analysis thread is woken.
    if (heard_.size() == kAnalysisWindowSamples) {
      windows_.push_back(std::move(heard_));
      heard_ = {};
      heard_.reserve(kAnalysisWindowSamples);
      wake_.notify_all();
    }
  }
}

void AudioScenario::RunAnalysis() {
  for (;;) {
    std::vector<float> window;
    std::string counters;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !windows_.empty(); });
      // After stop, queued windows are still analysed; the thread exits only once the queue is
      // empty.
      if (windows_.empty()) return;
      window = std::move(windows_.front());
      windows_.pop_front();
      // Counters are snapshotted under the lock, and the analysis runs outside it so packet
      // handling is not blocked.
      counters = Field("frames", frames_) + ", " + Field("samples", samples_) + ", " +
                 Field("decode_errors", decodeErrors_) + ", " +
                 Field("first_timestamp", firstTimestamp_) + ", " +
                 Field("last_timestamp", lastTimestamp_) + ", " + Signed("step_min", stepMin_) +
                 ", " + Signed("step_max", stepMax_);
    }
    const double rough = ZeroCrossingFrequency(window, kPlaybackRate);
    // The search's lower bound is kept at 1 Hz or above.
    const double frequency =
        rough > 0 ? zorvanesse::testing::DominantFrequency(window, kPlaybackRate,
                                                           std::max(1.0, rough - kRefineSpanHz),
                                                           rough + kRefineSpanHz)
                  : 0;
    const double rms = zorvanesse::testing::Rms(window);
    log_.Write("microphone-audio", counters + ", " + Number("frequency_hz", frequency) + ", " +
                                       Number("level_dbfs", rms > 0 ? 20 * std::log10(rms) : -200));
  }
}

}  // namespace zorvanesse::testhost
