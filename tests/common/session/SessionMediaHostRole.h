#pragma once
// The host side of a session for tests and benchmarks: a bare peer connection
// with the session library's sending pieces. It answers a client's first offer
// with native media (a sending video section with SSRC lines, Opus both ways),
// sends units cut by the test packetizer through the SCReAM sender handler, and
// offers in-session changes of its video sections on the signaling channel. The
// sender handler is driven directly, so that losses can be put between the
// pacer and the transport. Failures throw std::runtime_error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/scream/ScreamClock.h"
#include "common/scream/ScreamController.h"
#include "common/scream/ScreamSenderHandler.h"
#include "common/session/SessionMediaSdp.h"
#include "common/session/SessionMediaSignaling.h"
#include "common/session/SessionMediaTracks.h"
#include "common/session/ZorvanRtcSession.h"
#include "rtc/PeerConnection.h"
#include "rtc/Rtp.h"
#include "rtc/Track.h"
#include "support/NativePacketizer.h"
#include "support/Wait.h"

namespace zorvan::test {

// The client's control channel, on which it sends its records to the host.
inline constexpr const char* kControlChannelLabel = "zorvanesse/control/1";

inline void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

inline std::vector<std::byte> UnitPayload(uint64_t frame, size_t size) {
  std::vector<std::byte> payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = std::byte((i * 13 + frame * 7) & 0xFF);
  return payload;
}

// One sending native video stream of the host: its track, the SCReAM sender
// handler driven directly so that losses can be put between the pacer and the
// transport.
struct HostVideo {
  std::string name;
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  std::shared_ptr<rtc::Track> track;
  NativeSenderChain chain;
  rtc::message_callback send;
  testing::NativePacketizer packetizer;
  uint64_t nextFrame = 1;
};

class HostRole {
 public:
  // Media time between a stream's units.
  static constexpr uint64_t kFrameIntervalUs = 16'667;

  explicit HostRole(double lossRate) : loss_(lossRate) {
    rtc::Configuration config;
    config.disableAutoNegotiation = true;
    pc_ = std::make_shared<rtc::PeerConnection>(config);
    pc_->onGatheringStateChange([this](rtc::PeerConnection::GatheringState state) {
      gatheringComplete_ = state == rtc::PeerConnection::GatheringState::Complete;
    });
    pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
      if (channel->label() == kControlChannelLabel) {
        // Records the client sends on its control channel (recovery requests, reports).
        channel->onMessage([this](rtc::message_variant data) {
          if (auto* bytes = std::get_if<rtc::binary>(&data)) {
            std::lock_guard lock(mutex_);
            controlInbox_.push_back(std::move(*bytes));
          }
        });
        std::lock_guard lock(mutex_);
        control_ = std::move(channel);
        return;
      }
      if (channel->label() != kSignalingChannelLabel) return;
      channel->onMessage([this](rtc::message_variant data) {
        if (auto* bytes = std::get_if<rtc::binary>(&data)) {
          std::lock_guard lock(mutex_);
          signalingInbox_.push_back(std::move(*bytes));
          changed_.notify_all();
        }
      });
      std::lock_guard lock(mutex_);
      signaling_ = std::move(channel);
    });
    scream_ = ScreamController::Create(
        [](const std::string&, const ScreamController::VideoRate&) {}, [](const std::string&) {},
        [](const std::string&, const std::string&) {});
  }

  ~HostRole() {
    scream_->Stop();
    pc_->resetCallbacks();
    pc_->close();
  }

  // Answers the client's first offer with native media.
  std::string Answer(const std::string& offerText) {
    rtc::Description offer(offerText, rtc::Description::Type::Offer);
    auto& screen = AddVideoRecord("screen/0");
    const std::vector<TrackRecordView> video{{screen.name, true, screen.ssrc, false, ""}};
    const std::vector<TrackRecordView> audio{{"playback", true, playbackSsrc_, false, ""},
                                             {"microphone", false, 0, false, ""}};
    for (AnswerSection& entry :
         PlanAnswerSections(offer, video, audio, HasScreamMarker(offerText), false, {})) {
      auto track = pc_->addTrack(entry.section);
      if (entry.video) {
        AttachVideo(screen, track);
      } else if (entry.record == 0) {
        playbackChain_ = MakeAudioSender(entry.section, "playback", playbackSsrc_);
        track->setMediaHandler(playbackChain_.handler);
        playback_ = track;
      } else {
        MediaSink sink{this, nullptr, [](void* user, const ZrtcAudioFrame* frame) {
                         auto* self = static_cast<HostRole*>(user);
                         self->microphoneFrames_.fetch_add(1);
                       }};
        microphoneChain_ = MakeAudioReceiver(entry.section, "microphone", sink);
        track->setMediaHandler(microphoneChain_.handler);
        track->onFrame(microphoneChain_.onFrame);
        microphone_ = track;
      }
    }
    pc_->setRemoteDescription(std::move(offer));
    pc_->setLocalDescription(rtc::Description::Type::Answer);
    Require(WaitFor([this] { return gatheringComplete_.load(); }), "gathering did not complete");
    return LocalSdp();
  }

  bool MediaOpen() {
    std::lock_guard lock(mutex_);
    for (auto& [name, v] : videos_) {
      if (!v.track ||
          (v.track->direction() != rtc::Description::Direction::Inactive && !v.track->isOpen())) {
        return false;
      }
    }
    return playback_ && playback_->isOpen() && signaling_ && signaling_->isOpen();
  }

  // Sends the next unit of a stream through its SCReAM sender; returns its
  // frame number.
  uint64_t SendUnit(const std::string& name, size_t bytes) {
    const uint64_t frame = videos_.at(name).nextFrame;
    return SendUnit(name, UnitPayload(frame, bytes), frame == 1, 1);
  }

  // Sends the next unit of a stream with the given payload, key flag and codec.
  uint64_t SendUnit(const std::string& name, std::vector<std::byte> payload, bool key,
                    uint8_t codec) {
    HostVideo& v = videos_.at(name);
    const uint64_t frame = v.nextFrame++;
    testing::NativeUnit unit;
    unit.flags = key ? protocol::AccessUnitFlags::Key : 0;
    unit.codec = codec;
    unit.mediaTimeUs = frame * kFrameIntervalUs;
    unit.payload = std::move(payload);
    testing::NativeUnitAddress address;
    address.streamId = 1;
    address.frameNumber = frame;
    const auto packets = v.packetizer.Packetize(unit, address);
    rtc::message_vector batch;
    for (size_t p = 0; p < packets.size(); ++p) {
      auto m = rtc::make_message(rtc::kRtpHeaderSize + packets[p].bytes.size());
      rtc::writeRtpHeader(m->data(), p + 1 == packets.size(), v.payloadType, 0,
                          packets[p].rtpTimestamp, v.ssrc);
      std::copy(packets[p].bytes.begin(), packets[p].bytes.end(), m->data() + rtc::kRtpHeaderSize);
      batch.push_back(std::move(m));
    }
    v.chain.handler->outgoing(batch, v.send);
    return frame;
  }

  // Sends `count` units on a stream, one every `interval`.
  void SendUnits(const std::string& name, int count, size_t bytes,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    for (int i = 0; i < count; ++i) {
      SendUnit(name, bytes);
      std::this_thread::sleep_for(interval);
    }
  }

  void SendAudio(int count) {
    for (int i = 0; i < count; ++i) {
      const std::byte frame[] = {std::byte{0xFC}, std::byte(i), std::byte{0x5A}};
      playback_->sendFrame(rtc::binary(frame, frame + 3), rtc::FrameInfo(960u * (i + 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // In-session offer: adds the named native video section, or changes the
  // direction of an existing one (inactive retires it on the client).
  void OfferVideo(const std::string& name, bool active) {
    auto it = videos_.find(name);
    if (it == videos_.end()) {
      HostVideo& v = AddVideoRecord(name);
      auto track = pc_->addTrack(NewVideoSection(VideoSectionMid(name, v.ssrc, true), name, true,
                                                 v.ssrc, 0, std::nullopt));
      AttachVideo(v, track);
    } else {
      rtc::Description::Media section = it->second.track->description();
      if (active) {
        ReuseSection(section, true, it->second.ssrc, name);
      } else {
        RetireSection(section);
      }
      it->second.track->setDescription(std::move(section));
    }
    pc_->setLocalDescription(rtc::Description::Type::Offer);
    const auto message = SerializeSignalingDescription(true, LocalSdp());
    std::shared_ptr<rtc::DataChannel> channel;
    {
      std::lock_guard lock(mutex_);
      channel = signaling_;
    }
    Require(channel && channel->send(message.data(), message.size()), "signaling send failed");
  }

  // Waits for the client's in-session answer and applies it.
  bool ApplyAnswer() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20),
                           [this] { return !signalingInbox_.empty(); }))
      return false;
    const rtc::binary bytes = std::move(signalingInbox_.front());
    signalingInbox_.pop_front();
    lock.unlock();
    auto answer = ParseSignalingDescription(bytes);
    if (!answer || answer->offer) return false;
    answersWithMarker_ += HasScreamMarker(answer->sdp) ? 1 : 0;
    pc_->setRemoteDescription(rtc::Description(answer->sdp, rtc::Description::Type::Answer));
    return true;
  }

  // Sends anything on the signaling channel.
  void SendSignaling(rtc::message_variant message) {
    std::shared_ptr<rtc::DataChannel> channel;
    {
      std::lock_guard lock(mutex_);
      channel = signaling_;
    }
    Require(channel && channel->send(std::move(message)), "signaling send failed");
  }

  // The current local description with more sections, as an in-session offer
  // would be.
  std::string LocalSdpWith(const std::vector<rtc::Description::Media>& sections) {
    auto local = pc_->localDescription();
    Require(local.has_value(), "no local description");
    for (const auto& section : sections) local->addMedia(section);
    local->addAttribute(kScreamAttribute);
    return local->generateSdp();
  }

  int AnswersWithMarker() const { return answersWithMarker_; }
  uint64_t FeedbackMessages() const { return feedback_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  // Packets of every video stream sent again at the client's request.
  uint64_t Retransmitted() {
    std::lock_guard lock(mutex_);
    uint64_t n = 0;
    for (const auto& [name, v] : videos_) n += v.chain.handler ? v.chain.handler->Retransmitted() : 0;
    return n;
  }
  // The frame numbers of a stream's units sent so far that lost at least one packet
  // (first transmission or retransmission) to the injected loss.
  std::set<uint64_t> DamagedUnits(const std::string& name) {
    uint32_t ssrc = 0;
    uint64_t sent = 0;
    {
      std::lock_guard lock(mutex_);
      const HostVideo& v = videos_.at(name);
      ssrc = v.ssrc;
      sent = v.nextFrame;
    }
    std::lock_guard lock(rngMutex_);
    std::set<uint64_t> frames;
    for (uint64_t frame = 1; frame < sent; ++frame) {
      if (droppedUnits_.count({ssrc, testing::NativeRtpTimestamp(frame * kFrameIntervalUs)}))
        frames.insert(frame);
    }
    return frames;
  }

  // Skips a frame number of a stream, as if its unit were lost before sending.
  void SkipUnit(const std::string& name) { ++videos_.at(name).nextFrame; }

  // Records received on the control channel so far.
  std::vector<rtc::binary> ControlRecords() {
    std::lock_guard lock(mutex_);
    return controlInbox_;
  }
  int MicrophoneFrames() const { return microphoneFrames_.load(); }

 private:
  HostVideo& AddVideoRecord(const std::string& name) {
    std::lock_guard lock(mutex_);
    HostVideo& v = videos_[name];
    v.name = name;
    v.ssrc = NextSsrc();
    return v;
  }

  void AttachVideo(HostVideo& v, std::shared_ptr<rtc::Track> track) {
    v.chain =
        MakeNativeSender(track->description(), scream_, v.ssrc, kDefaultPacketizerSetting, [] {});
    v.payloadType = v.chain.payloadType;
    ScreamController::StreamConfig config;
    config.mediaId = track->mid();
    config.initialBitrate = 20e6f;
    // A real host drops a late queue and sends a key unit; this one must deliver every
    // unit, so it never drops for lateness even when a loaded machine stalls the pacer.
    config.maxRtpQueueDelay = 30.0f;
    Require(scream_->AddStream(v.ssrc, config), "stream not registered");
    std::weak_ptr<rtc::Track> weak = track;
    v.send = [this, weak](rtc::message_ptr m) {
      auto t = weak.lock();
      if (!t) return;
      if (m->type != rtc::Message::Control && !rtc::isRtcp(m->data(), m->size())) {
        std::lock_guard lock(rngMutex_);
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
          dropped_.fetch_add(1);
          if (const auto header = rtc::parseRtp(m->data(), m->size()))
            droppedUnits_.insert({header->ssrc, header->timestamp});
          return;
        }
      }
      t->send(std::move(m));
    };
    // RTCP from the client goes to the sender handler: NACKs, probes,
    // congestion feedback.
    auto handler = v.chain.handler;
    auto send = v.send;
    track->onMessage([this, handler, send](rtc::message_ptr m) {
      if (!rtc::isRtcp(m->data(), m->size())) return;
      feedback_.fetch_add(1);
      rtc::message_vector batch{std::move(m)};
      handler->incoming(batch, send);
    });
    v.track = std::move(track);
  }

  std::string LocalSdp() {
    auto local = pc_->localDescription();
    Require(local.has_value(), "no local description");
    local->addAttribute(kScreamAttribute);
    return local->generateSdp();
  }

  const double loss_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<ScreamController> scream_;
  std::atomic<bool> gatheringComplete_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<rtc::DataChannel> signaling_;
  std::shared_ptr<rtc::DataChannel> control_;
  std::vector<rtc::binary> controlInbox_;
  std::deque<rtc::binary> signalingInbox_;
  std::map<std::string, HostVideo> videos_;
  const uint32_t playbackSsrc_ = NextSsrc();
  std::shared_ptr<rtc::Track> playback_;
  std::shared_ptr<rtc::Track> microphone_;
  AudioChain playbackChain_;
  AudioChain microphoneChain_;
  std::atomic<int> microphoneFrames_{0};
  std::atomic<uint64_t> feedback_{0};
  std::atomic<uint64_t> dropped_{0};
  int answersWithMarker_ = 0;
  std::mutex rngMutex_;
  std::mt19937 rng_{20261213};
  std::set<std::pair<uint32_t, uint32_t>> droppedUnits_;  // SSRC and RTP timestamp
};

}  // namespace zorvan::test
