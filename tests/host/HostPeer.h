#pragma once
// The host's side of one session for the local test host: a peer connection that answers
// the client's offer with native video (SCReAM sender, Reed-Solomon repair), Opus both
// ways and the client's data channels; runs the host half of the handshake (reads the
// session hello, answers with the acknowledgement); logs every record it receives; opens
// "zorvanesse/server-control/1" for the host's records; and sends native video units,
// dropping a share of the media packets on the way out when asked to (loss injection).
//
// Thread contract: the owner calls Answer, then the senders from one thread; the peer
// layer's callbacks run on its own threads and only log, answer the hello and signal.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/records/PacketFraming.h"
#include "common/scream/ScreamController.h"
#include "common/session/SessionMediaTracks.h"
#include "common/video/NativeVideoDepacketizer.h"
#include "host/DelayLine.h"
#include "host/HostLog.h"
#include "rtc/PeerConnection.h"
#include "support/NativePacketizer.h"

namespace zorvanesse::testhost {

struct IceServerSpec {
  std::string url, username, credential;
};

struct HostOptions {
  std::vector<IceServerSpec> iceServers;
  bool relayOnly = false;
  double loss = 0;  // share of outgoing media packets (video and playback audio) dropped
  int delayMs = 0;  // added one-way delay of the outgoing video packets
  std::string sessionMode = "desktop";
};

class HostPeer {
 public:
  HostPeer(HostOptions options, HostLog& log);
  ~HostPeer();

  // Answers the client's first offer; throws std::runtime_error on failure.
  std::string Answer(const std::string& offer);

  // Waits until the client's hello was acknowledged and the media track is open.
  bool WaitReady(int timeoutMs);
  // Waits until the peer connection closed or failed.
  bool WaitClosed(int timeoutMs);
  bool Closed() const { return closed_.load(); }

  // Opens the host's record channel and waits for it (throws on failure).
  void OpenServerControl();
  // Sends concatenated records on the host's record channel as packets.
  bool SendRecords(const std::vector<uint8_t>& records);
  // Every whole record received on `label` goes to `handler` too, after the handlers added
  // before it (on the peer layer's threads): each scenario adds its own. Add before Answer.
  void AddRecordHandler(const std::string& label,
                        std::function<void(std::vector<uint8_t> record)> handler);
  // `handler` runs (on the peer layer's threads) for every picture loss indication the
  // client sends on the video track. Set before Answer.
  void SetKeyframeRequestHandler(std::function<void()> handler) {
    keyframeRequestHandler_ = std::move(handler);
  }
  // Sends concatenated records as packets on a channel the client opened.
  bool SendChannelRecords(const std::string& label, const std::vector<uint8_t>& records);
  // Receives every Opus packet of the client's "microphone" track with its RTP timestamp
  // (on the peer layer's threads, under a lock that setting it takes too, so that an owner
  // that clears it on its way out is never called afterwards).
  void SetMicrophoneHandler(
      std::function<void(const uint8_t* data, size_t size, uint32_t timestamp)> handler);
  // Sends one Opus packet on the "playback" track; false while the track is not open.
  bool SendPlayback(const std::vector<uint8_t>& packet, uint32_t rtpTimestamp);
  // Sends one Annex B access unit as a native video unit. A unit past the blocks a client
  // takes (64 of 10 data shards: 768 KB) gets wider blocks, and one of more packets than
  // the pacer queues goes to it in steps (the call waits for each), so that units up to the
  // transport's 8 MiB go out. Units the pacer drops are logged ("pacer-discard").
  void SendVideoUnit(const std::vector<uint8_t>& annexB, uint64_t frame, bool key,
                     uint32_t streamId, uint32_t generation, uint64_t mediaTimeUs);

  uint64_t DroppedPackets() const { return dropped_.load(); }

 private:
  void OnChannel(std::shared_ptr<rtc::DataChannel> channel);
  void OnMessage(const std::string& label, const std::vector<uint8_t>& message);
  void AttachVideo(std::shared_ptr<rtc::Track> track);
  class LossInjector;
  bool DropOne();  // one draw of the loss injection

  HostOptions options_;
  HostLog& log_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<zorvan::ScreamController> scream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels_;
  std::map<std::string, zorvan::protocol::PacketDecoder> decoders_;
  std::shared_ptr<rtc::DataChannel> serverControl_;
  std::map<std::string, std::vector<std::function<void(std::vector<uint8_t>)>>> recordHandlers_;
  std::function<void()> keyframeRequestHandler_;
  bool acknowledged_ = false;
  std::atomic<bool> gatheringComplete_{false};
  std::atomic<bool> closed_{false};

  // Video.
  std::shared_ptr<rtc::Track> video_;
  zorvan::NativeSenderChain videoChain_;
  rtc::message_callback videoSend_;
  uint32_t videoSsrc_ = 0;
  zorvan::testing::NativePacketizer packetizer_{
      {.widenPastBlocks = zorvan::protocol::DepacketizerConfig{}.maxBlocks}};
  // Audio.
  std::shared_ptr<rtc::Track> playback_;
  std::shared_ptr<rtc::Track> microphone_;
  zorvan::AudioChain playbackChain_;
  zorvan::AudioChain microphoneChain_;
  uint32_t playbackSsrc_ = 0;
  std::mutex microphoneMutex_;
  std::function<void(const uint8_t*, size_t, uint32_t)> microphoneHandler_;

  std::mutex rngMutex_;
  std::mt19937 rng_{20261213};
  std::atomic<uint64_t> dropped_{0};
  uint64_t sequence_ = 0;
  // Last: destroyed first, dropping the packets still delayed.
  std::unique_ptr<DelayLine> delay_;
};

}  // namespace zorvanesse::testhost
