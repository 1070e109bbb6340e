#pragma once
// Audio scenario of the local test host: both directions of the session's Opus audio.
//
// Once the host's record channel is open it sends an AUDIO_STREAM_CONFIGURATION record
// (playback enabled with its format and device buffer, the microphone asked for with its
// format) and a MICROPHONE_STATE record saying a remote application is recording
// ("audio-records"). Then it plays a tone on the "playback" track: one Opus packet of
// 20 ms (960 samples at 48 kHz, stereo, in-band FEC) every 20 ms with the RTP timestamp
// advancing by 960 ("playback-started", "playback-done"). In marks mode the tone comes in
// bursts after silence, and the first packet of each burst is logged with its send time on
// the steady clock ("playback-mark"), for latency measurements against what the client
// plays.
//
// Every packet of the client's "microphone" track is decoded with libopus at 48 kHz; each
// half second of decoded audio is logged as "microphone-audio": frames and samples so far,
// decode errors, the dominant frequency and level of that half second, and the smallest and
// largest RTP timestamp step seen.
//
// Thread contract: construct before the peer answers (it registers the microphone
// handler), call Start from the owner once the record channel is open; the sender and the
// analysis run on the scenario's own two threads, the peer layer's threads only decode and
// queue. The destructor stops both threads.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/HostLog.h"
#include "host/HostPeer.h"

struct OpusDecoder;

namespace zorvanesse::testhost {

struct AudioOptions {
  bool enabled = false;
  double toneHz = 440;
  double amplitude = 0.5;  // peak, full scale 1
  double seconds = 0;      // playback length; 0: until the session ends
  int markIntervalMs = 0;  // marks mode: a burst starts every that many ms; 0: continuous
  uint32_t microphoneRate = 48000;
  uint8_t microphoneChannels = 2;
  uint32_t microphoneFrameUs = 10000;
  uint32_t bufferUs = 40000;  // the playback device buffer the host asks for
};

// Parses one command-line option of this scenario ("--audio", "--audio-tone <hz>",
// "--audio-seconds <s>", "--audio-marks <ms>", "--audio-buffer-us <us>",
// "--microphone-format <rate>:<channels>:<frame us>"); `next` yields the option's
// argument. False when the option is not one of these or its argument is unusable.
bool ParseAudioOption(AudioOptions& options, const std::string& option,
                      const std::function<std::string()>& next);

class AudioScenario {
 public:
  // Registers the microphone handler: before the peer answers.
  AudioScenario(HostPeer& peer, AudioOptions options, HostLog& log);
  ~AudioScenario();
  AudioScenario(const AudioScenario&) = delete;
  AudioScenario& operator=(const AudioScenario&) = delete;

  // Sends the audio records and starts the tone (once the record channel is open).
  void Start();

 private:
  void SendRecords();
  void RunPlayback();
  void RunAnalysis();
  void OnMicrophonePacket(const uint8_t* data, size_t size, uint32_t timestamp);

  HostPeer& peer_;
  const AudioOptions options_;
  HostLog& log_;
  std::thread sender_;
  std::thread analysis_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Microphone, under the mutex.
  OpusDecoder* decoder_ = nullptr;
  std::vector<int16_t> decodeBuffer_;
  std::vector<float> heard_;                // mono, waiting for the analysis
  std::deque<std::vector<float>> windows_;  // whole half seconds for the analysis
  uint64_t frames_ = 0;
  uint64_t samples_ = 0;
  uint64_t decodeErrors_ = 0;
  bool haveTimestamp_ = false;
  uint32_t lastTimestamp_ = 0;
  int64_t stepMin_ = 0;
  int64_t stepMax_ = 0;
  uint32_t firstTimestamp_ = 0;
};

}  // namespace zorvanesse::testhost
