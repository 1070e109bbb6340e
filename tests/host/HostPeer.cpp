/*
 * Runs the host end of one WebRTC session for tests. The constructor sets up the peer connection
 * (ICE servers, relay-only policy, optional delay line) and a ScreamController. Answer builds
 * tracks from the client's offer: a paced video sender, a playback audio sender and a microphone
 * receiver. It returns the answer SDP once ICE gathering completes. Channels the client opens are
 * stored by label. The init channel carries the hello handshake; on every other channel, messages
 * are decoded into records, logged, and passed to handlers registered for that label. Waiters
 * block on `changed_`, which the callbacks notify. Loss and delay apply only to outgoing media.
 */
#include "host/HostPeer.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <stdexcept>

#include "common/records/RecordLayouts.h"
#include "common/scream/ScreamClock.h"
#include "common/scream/ScreamSenderHandler.h"
#include "common/session/SessionMediaSdp.h"
#include "rtc/Rtp.h"
#include "rtc/Track.h"
#include "support/SessionHandshake.h"

namespace zorvanesse::testhost {

namespace {
constexpr const char* kInitLabel = "zorvanesse/init/1";
constexpr const char* kServerControlLabel = "zorvanesse/server-control/1";

// Lowercase hex dump, two characters per byte, used for the record log.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}
}  // namespace

// Last handler of the playback chain: drops the asked share of the outgoing RTP packets
// after they got their sequence numbers, so that the client sees real gaps.
class HostPeer::LossInjector final : public rtc::MediaHandler {
 public:
  explicit LossInjector(HostPeer& peer) : peer_(peer) {}
  // Thanks to short-circuiting, DropOne is only reached for media packets, so control messages and
  // RTCP neither get dropped nor use up random draws.
  void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
    std::erase_if(messages, [this](const rtc::message_ptr& m) {
      return m && m->type != rtc::Message::Control && !rtc::isRtcp(m->data(), m->size()) &&
             peer_.DropOne();
    });
  }

 private:
  HostPeer& peer_;
};

// One uniform draw in [0, 1) per packet; the packet is dropped when the draw is below `loss`, so a
// loss of 0.1 drops about one packet in ten. `rngMutex_` guards `rng_`, which the video send path
// also draws from.
bool HostPeer::DropOne() {
  std::lock_guard lock(rngMutex_);
  if (std::uniform_real_distribution<double>(0, 1)(rng_) >= options_.loss) return false;
  dropped_.fetch_add(1);
  return true;
}

HostPeer::HostPeer(HostOptions options, HostLog& log) : options_(std::move(options)), log_(log) {
  // Without a positive delay, video packets are sent directly.
  if (options_.delayMs > 0) delay_ = std::make_unique<DelayLine>(std::chrono::milliseconds(options_.delayMs));
  rtc::Configuration config;
  // With auto-negotiation off, the answer is produced only by the explicit setLocalDescription in
  // Answer, after all tracks exist.
  config.disableAutoNegotiation = true;
  config.mtu = 1200;
  config.maxMessageSize = 65536;
  // Empty URLs are skipped. A URL that rtc::IceServer rejects is logged and left out, instead of
  // failing the constructor.
  for (const auto& server : options_.iceServers) {
    if (server.url.empty()) continue;
    try {
      rtc::IceServer ice(server.url);
      if (!server.username.empty()) ice.username = server.username;
      if (!server.credential.empty()) ice.password = server.credential;
      config.iceServers.push_back(ice);
    } catch (const std::exception& e) {
      log_.Write("ice-server-rejected", Field("url", server.url));
    }
  }
  if (options_.relayOnly) config.iceTransportPolicy = rtc::TransportPolicy::Relay;
  pc_ = std::make_shared<rtc::PeerConnection>(config);
  // Wakes Answer, which waits for complete gathering.
  pc_->onGatheringStateChange([this](rtc::PeerConnection::GatheringState state) {
    if (state == rtc::PeerConnection::GatheringState::Complete) {
      gatheringComplete_ = true;
      changed_.notify_all();
    }
  });
  pc_->onStateChange([this](rtc::PeerConnection::State state) {
    if (state == rtc::PeerConnection::State::Connected) log_.Write("connected");
    // Closed, Failed and Disconnected all count as closed. This ends WaitClosed and the pacing
    // wait in SendVideoUnit.
    if (state == rtc::PeerConnection::State::Closed || state == rtc::PeerConnection::State::Failed ||
        state == rtc::PeerConnection::State::Disconnected) {
      closed_ = true;
      log_.Write("closed");
      changed_.notify_all();
    }
  });
  pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) { OnChannel(std::move(channel)); });
  // The controller gets no-op rate and log callbacks; it is used here only to pace and queue
  // video.
  scream_ = zorvan::ScreamController::Create(
      [](const std::string&, const zorvan::ScreamController::VideoRate&) {}, [](const std::string&) {},
      [](const std::string&, const std::string&) {});
}

// The controller is stopped and the callbacks cleared before closing, so no callback runs into
// this object while it is destroyed.
HostPeer::~HostPeer() {
  scream_->Stop();
  pc_->resetCallbacks();
  pc_->close();
}

// Fresh SSRCs are drawn for each answer. `entry.record` indexes the audio list, so 0 is playback
// and anything else is the microphone. Throws if gathering takes over 20 s or no local description
// exists. The returned SDP carries the Scream attribute.
std::string HostPeer::Answer(const std::string& offerText) {
  rtc::Description offer(offerText, rtc::Description::Type::Offer);
  videoSsrc_ = zorvan::NextSsrc();
  playbackSsrc_ = zorvan::NextSsrc();
  const std::vector<zorvan::TrackRecordView> video{{"screen/0", true, videoSsrc_, false, ""}};
  const std::vector<zorvan::TrackRecordView> audio{{"playback", true, playbackSsrc_, false, ""},
                                                   {"microphone", false, 0, false, ""}};
  for (zorvan::AnswerSection& entry :
       zorvan::PlanAnswerSections(offer, video, audio, zorvan::HasScreamMarker(offerText), false, {})) {
    auto track = pc_->addTrack(entry.section);
    if (entry.video) {
      AttachVideo(track);
    } else if (entry.record == 0) {
      playbackChain_ = zorvan::MakeAudioSender(entry.section, "playback", playbackSsrc_);
      // The loss injector is added at the end of the playback chain, only when loss is asked for.
      if (options_.loss > 0)
        playbackChain_.handler->addToChain(std::make_shared<LossInjector>(*this));
      track->setMediaHandler(playbackChain_.handler);
      playback_ = track;
    } else {
      // The sink gets `this` as its user pointer. Each frame is logged, then passed to the handler
      // under `microphoneMutex_`, so replacing the handler cannot overlap a call to it.
      zorvan::MediaSink sink{this, nullptr, [](void* user, const zorvan::ZrtcAudioFrame* frame) {
                               auto* self = static_cast<HostPeer*>(user);
                               self->log_.Write("microphone-frame",
                                                Field("timestamp", frame->timestamp) + ", " +
                                                    Field("size", frame->size));
                               std::lock_guard lock(self->microphoneMutex_);
                               if (self->microphoneHandler_)
                                 self->microphoneHandler_(frame->data, frame->size,
                                                          frame->timestamp);
                             }};
      microphoneChain_ = zorvan::MakeAudioReceiver(entry.section, "microphone", sink);
      track->setMediaHandler(microphoneChain_.handler);
      track->onFrame(microphoneChain_.onFrame);
      microphone_ = track;
    }
  }
  // Remote description first; with auto-negotiation off, the answer is created only by the
  // explicit local call.
  pc_->setRemoteDescription(std::move(offer));
  pc_->setLocalDescription(rtc::Description::Type::Answer);
  {
    std::unique_lock lock(mutex_);
    // The SDP is generated only after all candidates are gathered, so the answer carries every
    // candidate at once.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return gatheringComplete_.load(); }))
      throw std::runtime_error("gathering did not complete");
  }
  auto local = pc_->localDescription();
  if (!local) throw std::runtime_error("no local description");
  local->addAttribute(zorvan::kScreamAttribute);
  return local->generateSdp();
}

// `keyframeRequestHandler_` is copied into the chain at this point; later assignments to the
// member do not reach it. Throws if the controller does not accept the stream.
void HostPeer::AttachVideo(std::shared_ptr<rtc::Track> track) {
  videoChain_ = zorvan::MakeNativeSender(track->description(), scream_, videoSsrc_,
                                         zorvan::kDefaultPacketizerSetting,
                                         [handler = keyframeRequestHandler_] {
                                           if (handler) handler();
                                         });
  zorvan::ScreamController::StreamConfig config;
  config.mediaId = track->mid();
  config.initialBitrate = 20e6f;
  config.maxRtpQueueDelay = 30.0f;  // deliver every unit, never drop a late queue
  // Units the pacer drops (its queue full, or its packets too old) never reach the client.
  config.onQueueDiscard = [this](int frames, int flag) {
    log_.Write("pacer-discard", Field("units", uint64_t(frames)) + ", " + Field("full", uint64_t(flag)));
  };
  if (!scream_->AddStream(videoSsrc_, config)) throw std::runtime_error("stream not registered");
  std::weak_ptr<rtc::Track> weak = track;
  // Final send step for video. The weak pointer keeps the closure from holding the track alive.
  // The loss draw comes before the delay, so dropped packets never enter the delay line.
  videoSend_ = [this, weak](rtc::message_ptr m) {
    auto t = weak.lock();
    if (!t) return;
    if (options_.loss > 0 && m->type != rtc::Message::Control && !rtc::isRtcp(m->data(), m->size())) {
      std::lock_guard lock(rngMutex_);
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < options_.loss) {
        dropped_.fetch_add(1);
        return;
      }
    }
    if (delay_) {
      delay_->Post([t, m = std::move(m)]() mutable { t->send(std::move(m)); });
      return;
    }
    t->send(std::move(m));
  };
  auto handler = videoChain_.handler;
  auto send = videoSend_;
  // Only the client's RTCP is fed into the chain. Packets the chain sends in response go through
  // `send`, so they get the same loss and delay as first transmissions.
  track->onMessage([handler, send](rtc::message_ptr m) {
    if (!rtc::isRtcp(m->data(), m->size())) return;
    rtc::message_vector batch{std::move(m)};
    handler->incoming(batch, send);
  });
  video_ = std::move(track);
}

// Binary messages are copied and routed; text messages are only logged by label. A later channel
// with the same label replaces the stored one.
void HostPeer::OnChannel(std::shared_ptr<rtc::DataChannel> channel) {
  const std::string label = channel->label();
  log_.Write("channel-open", Field("label", label));
  channel->onMessage([this, label](rtc::message_variant data) {
    if (auto* bytes = std::get_if<rtc::binary>(&data)) {
      std::vector<uint8_t> message(bytes->size());
      std::memcpy(message.data(), bytes->data(), bytes->size());
      OnMessage(label, message);
    } else {
      log_.Write("text-message", Field("label", label));
    }
  });
  channel->onClosed([this, label] { log_.Write("channel-closed", Field("label", label)); });
  std::lock_guard lock(mutex_);
  channels_[label] = std::move(channel);
}

void HostPeer::OnMessage(const std::string& label, const std::vector<uint8_t>& message) {
  if (label == kInitLabel) {
    const auto hello = zorvan::testing::DecodeHello(message);
    if (!hello) {
      log_.Write("hello-invalid");
      return;
    }
    // The credentials are never written out; only their presence.
    log_.Write("hello", Field("username", hello->username) + ", " +
                            Field("password_bytes", hello->password.size()) + ", " +
                            Field("ticket_bytes", hello->ticket.size()) + ", " +
                            Field("client_name", hello->clientName) + ", " +
                            Field("mode", hello->mode) + ", " + Field("version", hello->version));
    // Acknowledges with status 0, echoing the client's mode and version.
    const auto ack = zorvan::testing::EncodeHelloAck(0, "", hello->mode, hello->version);
    std::shared_ptr<rtc::DataChannel> init;
    {
      std::lock_guard lock(mutex_);
      init = channels_[label];
    }
    // Sent outside the lock, so the channel's own callbacks cannot block on `mutex_`.
    if (init) init->send(reinterpret_cast<const std::byte*>(ack.data()), ack.size());
    {
      std::lock_guard lock(mutex_);
      // Set under `mutex_` so WaitReady's predicate reads it consistently.
      acknowledged_ = true;
    }
    log_.Write("hello-acknowledged");
    changed_.notify_all();
    return;
  }
  std::vector<uint8_t> records;
  int decoded;
  {
    std::lock_guard lock(mutex_);
    // Each label has its own decoder, which keeps state across messages. It runs under the lock
    // because channel callbacks may come on different threads. Negative means an invalid packet;
    // records are walked only when the result is 1.
    decoded = decoders_[label].Decode(message, records, true);
  }
  if (decoded < 0) {
    log_.Write("packet-invalid", Field("label", label));
    return;
  }
  const auto found = recordHandlers_.find(label);
  const auto* handlers = found == recordHandlers_.end() ? nullptr : &found->second;
  size_t offset = 0;
  // Each record starts with a 24-byte little-endian header: type at 6, fixed size at 8, flags at
  // 10, trailing length at 12, sequence at 16. For example, fixed 32 and trailing 8 give a 40-byte
  // record, and the next one starts 40 bytes later. A truncated record or a fixed size below 24
  // stops the walk, and the rest is dropped.
  while (decoded == 1 && records.size() - offset >= 24) {
    const uint8_t* p = records.data() + offset;
    const uint16_t type = uint16_t(p[6] | p[7] << 8);
    const uint16_t fixed = uint16_t(p[8] | p[9] << 8);
    const uint16_t flags = uint16_t(p[10] | p[11] << 8);
    const uint32_t trailing = uint32_t(p[12]) | uint32_t(p[13]) << 8 | uint32_t(p[14]) << 16 |
                              uint32_t(p[15]) << 24;
    uint64_t sequence = 0;
    for (int i = 0; i < 8; ++i) sequence |= uint64_t(p[16 + i]) << (8 * i);
    const size_t total = size_t(fixed) + trailing;
    if (fixed < 24 || total > records.size() - offset) break;
    std::string fields = Field("label", label) + ", " + Field("type", type) + ", " +
                         Field("size", total) + ", " + Field("flags", flags) + ", " +
                         Field("sequence", sequence);
    // Only records of up to 256 bytes are dumped, which bounds the log line length.
    if (total <= 256) fields += ", " + Field("hex", Hex(p, total));
    log_.Write("record", fields);
    if (handlers) {
      // Each handler gets its own copy of the record.
      for (const auto& handler : *handlers) handler(std::vector<uint8_t>(p, p + total));
    }
    offset += total;
  }
}

bool HostPeer::WaitReady(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
    return acknowledged_ && video_ && video_->isOpen();
  });
}

bool HostPeer::WaitClosed(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return closed_.load(); });
}

// Polls every 5 ms, up to 2000 times (about 10 s), and throws if the channel is still not open.
// The channel is stored before the wait.
void HostPeer::OpenServerControl() {
  auto channel = pc_->createDataChannel(kServerControlLabel);
  {
    std::lock_guard lock(mutex_);
    serverControl_ = channel;
  }
  for (int i = 0; i < 2000 && !channel->isOpen(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!channel->isOpen()) throw std::runtime_error("server-control channel did not open");
  log_.Write("server-control-open");
}

// Returns false if encoding fails, no server-control channel exists, or any packet send fails.
// Packets sent before a failure stay sent.
bool HostPeer::SendRecords(const std::vector<uint8_t>& records) {
  std::vector<std::vector<uint8_t>> packets;
  if (!zorvan::protocol::EncodePacket(records, packets)) return false;
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = serverControl_;
  }
  if (!channel) return false;
  for (const auto& packet : packets)
    if (!channel->send(reinterpret_cast<const std::byte*>(packet.data()), packet.size())) return false;
  return true;
}

// The handler list is changed without a lock while OnMessage reads it from channel threads, so
// handlers are added before Answer.
void HostPeer::AddRecordHandler(const std::string& label,
                                std::function<void(std::vector<uint8_t> record)> handler) {
  recordHandlers_[label].push_back(std::move(handler));
}

// Same as SendRecords, but on a channel the client opened, found by label; it also requires that
// channel to be open.
bool HostPeer::SendChannelRecords(const std::string& label, const std::vector<uint8_t>& records) {
  std::vector<std::vector<uint8_t>> packets;
  if (!zorvan::protocol::EncodePacket(records, packets)) return false;
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = channels_.find(label); found != channels_.end()) channel = found->second;
  }
  if (!channel || !channel->isOpen()) return false;
  for (const auto& packet : packets)
    if (!channel->send(reinterpret_cast<const std::byte*>(packet.data()), packet.size())) return false;
  return true;
}

void HostPeer::SetMicrophoneHandler(
    std::function<void(const uint8_t* data, size_t size, uint32_t timestamp)> handler) {
  std::lock_guard lock(microphoneMutex_);
  microphoneHandler_ = std::move(handler);
}

// Returns false when there is no playback track, the track is closed, or the packet is empty. An
// exception from sendFrame also becomes false. The caller supplies the RTP timestamp.
bool HostPeer::SendPlayback(const std::vector<uint8_t>& packet, uint32_t rtpTimestamp) {
  if (!playback_ || !playback_->isOpen() || packet.empty()) return false;
  try {
    const auto* bytes = reinterpret_cast<const std::byte*>(packet.data());
    playback_->sendFrame(rtc::binary(bytes, bytes + packet.size()), rtc::FrameInfo(rtpTimestamp));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The marker bit is set only on the unit's last packet. Packets go to the chain in batches of
// kStep. Between batches, the caller's thread sleeps in 1 ms steps until the controller's queue is
// down to kStep or the session closes. A unit of 2.5·kStep packets goes out as kStep, wait, kStep,
// wait, then the last half step.
void HostPeer::SendVideoUnit(const std::vector<uint8_t>& annexB, uint64_t frame, bool key,
                             uint32_t streamId, uint32_t generation, uint64_t mediaTimeUs) {
  zorvan::testing::NativeUnit unit;
  unit.codec = 1;
  unit.flags = key ? zorvan::protocol::AccessUnitFlags::Key : 0;
  unit.mediaTimeUs = mediaTimeUs;
  unit.payload.resize(annexB.size());
  std::memcpy(unit.payload.data(), annexB.data(), annexB.size());
  zorvan::testing::NativeUnitAddress address;
  address.streamId = streamId;
  address.generation = generation;
  address.frameNumber = frame;
  address.unitFlags = key ? 0x10 : 0;
  const auto packets = packetizer_.Packetize(unit, address);
  // The pacer drops a queue that grows past kMaxQueuedPackets (retransmissions count): a
  // large unit goes to it in steps, each once the queue is down to one step.
  constexpr size_t kStep = zorvan::ScreamController::kMaxQueuedPackets / 8;
  rtc::message_vector batch;
  for (size_t p = 0; p < packets.size(); ++p) {
    auto m = rtc::make_message(rtc::kRtpHeaderSize + packets[p].bytes.size());
    rtc::writeRtpHeader(m->data(), p + 1 == packets.size(), videoChain_.payloadType, 0,
                        packets[p].rtpTimestamp, videoSsrc_);
    std::copy(packets[p].bytes.begin(), packets[p].bytes.end(), m->data() + rtc::kRtpHeaderSize);
    batch.push_back(std::move(m));
    if (batch.size() == kStep && p + 1 < packets.size()) {
      videoChain_.handler->outgoing(batch, videoSend_);
      batch.clear();
      while (scream_->QueuedPackets(videoSsrc_) > kStep && !Closed())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  videoChain_.handler->outgoing(batch, videoSend_);
}

}  // namespace zorvanesse::testhost
