// Media of a session: tracks, their negotiation, in-session renegotiation and
// the rate controller. The session calls these hooks at fixed points of its
// life; a session without tracks negotiates data channels only.
#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

#include "common/Log.h"
#include "common/video/NativeVideoReceiverHandler.h"
#include "common/scream/ScreamClock.h"
#include "common/scream/ScreamController.h"
#include "common/scream/ScreamSenderHandler.h"
#include "common/session/SessionMediaSdp.h"
#include "common/session/SessionMediaSignaling.h"
#include "common/session/SessionMediaTracks.h"
#include "common/session/ZorvanRtcSession.h"
#include "rtc/Description.h"
#include "rtc/PeerConnection.h"
#include "rtc/Track.h"

namespace zorvan {

namespace {

// A null name becomes an empty view, so the validity checks never read through a null pointer.
std::string_view NameOf(const char* name) {
  return name ? std::string_view(name) : std::string_view();
}

// The view aliases the rate's own bytes and stays valid only while rate lives. At its call site
// the temporary lasts until Emit returns.
std::string_view Bytes(const ZrtcVideoRate& rate) {
  return {reinterpret_cast<const char*>(&rate), sizeof rate};
}

// Snapshots each record as the planning helpers see it, and trackMid stays empty for a record
// without a track. Views are rebuilt at each use because the tables change between calls.
template <typename Records>
std::vector<TrackRecordView> Views(const Records& records) {
  std::vector<TrackRecordView> views;
  views.reserve(records.size());
  for (const auto& record : records) {
    TrackRecordView view;
    view.name = record.name;
    view.send = record.send;
    view.ssrc = record.ssrc;
    view.hasTrack = record.track != nullptr;
    if (record.track) view.trackMid = record.track->mid();
    views.push_back(std::move(view));
  }
  return views;
}

// A track's section narrowed to the formats the peer's description of its mid carries: the
// peer connection keeps the offering side's own section on its tracks.
rtc::Description::Media NegotiatedTrackSection(const rtc::PeerConnection& peer,
                                               const rtc::Track& track) {
  // Without a remote description the helper gets a null pointer.
  const std::optional<rtc::Description> remote = peer.remoteDescription();
  return NegotiatedSection(track.description(), remote ? &*remote : nullptr);
}

}  // namespace

Session::VideoState::VideoState() = default;
Session::VideoState::~VideoState() = default;
Session::VideoState::VideoState(VideoState&&) noexcept = default;
Session::VideoState& Session::VideoState::operator=(VideoState&&) noexcept = default;

// ---------------------------------------------------------------------------------------
// Rate controller

void Session::CreateRateController() {
  // The pacer reports through three callbacks. A rate change becomes a VideoRate event carrying
  // the raw struct bytes, a keyframe need becomes KeyframeNeeded, and each statistics line becomes
  // ScreamStatistics followed by a route report.
  scream_ = ScreamController::Create(
      [this](const std::string& mediaId, const ScreamController::VideoRate& rate) {
        // The event passes the pacer's rate struct as the public ZrtcVideoRate byte for byte, so
        // their sizes must agree.
        static_assert(sizeof(ScreamController::VideoRate) == sizeof(ZrtcVideoRate));
        Emit(EventKind::VideoRate, mediaId,
             std::string_view(reinterpret_cast<const char*>(&rate), sizeof rate), true);
      },
      [this](const std::string& mediaId) { Emit(EventKind::KeyframeNeeded, mediaId, {}, true); },
      [this](const std::string& mediaId, const std::string& line) {
        Emit(EventKind::ScreamStatistics, mediaId, line, true);
        // The pacer calls this holding its lock, which the owner thread takes when it
        // adds or removes a stream: waiting here for queue space could deadlock. A
        // skipped report is made up by the next statistics line.
        TryPost([this] { ReportSelectedRoute(); });
      });
}

void Session::StopRateController() {
  if (scream_) scream_->Stop();
}

// ---------------------------------------------------------------------------------------
// Track records

ZrtcResult Session::AddVideo(const char* name, bool send) {
  return Invoke([this, name, send] { return AddVideoOnOwner(name, send); });
}

ZrtcResult Session::AddAudio(const char* name, bool send) {
  return Invoke([this, name, send] { return AddAudioOnOwner(name, send); });
}

ZrtcResult Session::AddVideoOnOwner(const char* name, bool send) {
  const std::string_view text = NameOf(name);
  if (!peer_ || !ValidTrackName(text)) return ZrtcResult::InvalidArgument;
  // The limit is checked before duplicates, so a full table reports LimitReached even for a known
  // name.
  if (videos_.size() >= kMaxVideoTracks) return ZrtcResult::LimitReached;
  if (std::any_of(videos_.begin(), videos_.end(),
                  [&](const VideoState& v) { return v.name == text; })) {
    return ZrtcResult::InvalidState;
  }
  VideoState record;
  record.name = std::string(text);
  record.send = send;
  // The SSRC is fixed when the record is added, before any track exists, and every section later
  // built for the record uses it.
  record.ssrc = NextSsrc();
  videos_.push_back(std::move(record));
  return ZrtcResult::Ok;
}

ZrtcResult Session::AddAudioOnOwner(const char* name, bool send) {
  const std::string_view text = NameOf(name);
  // A full audio table reports InvalidArgument, unlike the video table's LimitReached.
  if (!peer_ || !ValidTrackName(text) || audios_.size() >= kMaxAudioTracks) {
    return ZrtcResult::InvalidArgument;
  }
  if (std::any_of(audios_.begin(), audios_.end(),
                  [&](const AudioState& a) { return a.name == text; })) {
    return ZrtcResult::InvalidState;
  }
  AudioState record;
  record.name = std::string(text);
  record.send = send;
  record.ssrc = NextSsrc();
  audios_.push_back(std::move(record));
  return ZrtcResult::Ok;
}

// ---------------------------------------------------------------------------------------
// Negotiation

void Session::BuildLocalMedia() {
  std::optional<rtc::Description> remote = peer_->remoteDescription();
  // Only records without a track get one; a record that already has its track keeps it across
  // renegotiations.
  for (VideoState& record : videos_) {
    if (record.track) continue;
    std::shared_ptr<rtc::Track> retired;
    // Under native negotiation, a retired track is looked up by the record's name in the table
    // keyed by mid. Otherwise the most recently retired track is reused, whatever its name.
    if (nativeMediaNegotiated_) {
      if (auto it = retiredTracksByMid_.find(record.name); it != retiredTracksByMid_.end()) {
        retired = std::move(it->second);
        retiredTracksByMid_.erase(it);
      }
    } else if (!retiredTracks_.empty()) {
      retired = std::move(retiredTracks_.back());
      retiredTracks_.pop_back();
    }
    // A reused track gets its retired section rewritten for this record, so no new track is added
    // to the peer connection.
    if (retired) {
      rtc::Description::Media section = retired->description();
      ReuseSection(section, record.send, record.ssrc, record.name);
      retired->setDescription(std::move(section));
      record.track = std::move(retired);
      continue;
    }
    std::optional<int> playoutDelay;
    // A playout-delay extension id is taken from the remote description only for sending tracks
    // outside native negotiation, and the remote description may be absent.
    if (!nativeMediaNegotiated_ && record.send) {
      playoutDelay = PlayoutDelayExtensionId(remote ? &*remote : nullptr);
    }
    record.track = peer_->addTrack(
        NewVideoSection(VideoSectionMid(record.name, record.ssrc, nativeMediaNegotiated_),
                        record.name, record.send, record.ssrc, videoCodecs_, playoutDelay));
  }
  for (AudioState& record : audios_) {
    if (record.track) continue;
    record.track = peer_->addTrack(NewAudioSection(record.name, record.send, record.ssrc));
  }
}

void Session::AcceptRemoteMedia(const rtc::Description& offer) {
  const std::vector<TrackRecordView> video = Views(videos_);
  const std::vector<TrackRecordView> audio = Views(audios_);
  // Each plan entry names a record by index, its answer section, and whether a retired track is
  // recycled. The predicate tells the planner which mids have a retired track.
  auto plan = PlanAnswerSections(
      offer, video, audio, nativeMediaNegotiated_, negotiated_,
      [this](const std::string& mid) { return retiredTracksByMid_.count(mid) > 0; });
  for (AnswerSection& entry : plan) {
    if (!entry.video) {
      audios_[entry.record].track = peer_->addTrack(std::move(entry.section));
      continue;
    }
    VideoState& record = videos_[entry.record];
    if (entry.reuseRetired) {
      // The planner learned through the predicate which mids are retired, so an entry with
      // reuseRetired relies on its mid being present here.
      auto it = retiredTracksByMid_.find(entry.section.mid());
      std::shared_ptr<rtc::Track> track = std::move(it->second);
      retiredTracksByMid_.erase(it);
      track->setDescription(std::move(entry.section));
      record.track = std::move(track);
    } else {
      record.track = peer_->addTrack(std::move(entry.section));
    }
  }
}

void Session::OnTrack(std::shared_ptr<rtc::Track> track) {
  const rtc::Description::Media section = track->description();
  // Sections the peer removed or made inactive get no record.
  if (section.isRemoved() || section.direction() == rtc::Description::Direction::Inactive) return;
  const std::string mid = track->mid();
  try {
    // Video records are matched before audio ones, and a mid that matches neither leaves the track
    // unused.
    if (auto index = MatchRemoteVideoTrack(Views(videos_), mid, nativeMediaNegotiated_)) {
      VideoState& record = videos_[*index];
      record.track = std::move(track);
      // Until negotiation is done only the track is kept. ConfigureTracks builds chains for every
      // record holding a track.
      if (negotiated_ || nativeMediaNegotiated_) ConfigureVideoReceiver(record);
      return;
    }
    if (auto index = MatchRemoteAudioTrack(Views(audios_), mid)) {
      AudioState& record = audios_[*index];
      record.track = std::move(track);
      if (negotiated_ || nativeMediaNegotiated_) ConfigureAudio(record);
    }
  } catch (const std::exception& error) {
    // The peer layer would swallow it; the application learns that the track is
    // dead.
    EmitError(error.what(), kRemoteDescriptionCode);
  }
}

// ---------------------------------------------------------------------------------------
// Handler chains

void Session::ConfigureTracks() {
  // Each record's send flag picks the chain: a sending video gets the sender chain, a receiving
  // one the receiver chain.
  for (VideoState& record : videos_) {
    if (!record.track) continue;
    if (record.send) {
      ConfigureVideoSender(record);
    } else {
      ConfigureVideoReceiver(record);
    }
  }
  for (AudioState& record : audios_) {
    if (record.track) ConfigureAudio(record);
  }
}

// The sink copies the application's user data and callbacks as they stand when a chain is built.
MediaSink Session::Sink() const {
  return MediaSink{userData_, onVideoAccessUnit_, onAudioFrame_};
}

void Session::ConfigureVideoReceiver(VideoState& record) {
  // Either handler being set means a chain is attached already, so the calls from OnTrack and
  // ConfigureTracks build it once.
  if (record.receiverHandler || record.depacketizer) return;
  const rtc::Description::Media section = NegotiatedTrackSection(*peer_, *record.track);
  // Native negotiation gets the receiver handler, whose keyframe requests become KeyframeNeeded
  // events. Otherwise a depacketizer chain delivers frames through onFrame.
  if (nativeMediaNegotiated_) {
    ReceiverEnvironment environment;
    environment.depacketizerBudget = receiveBudget_;
    NativeReceiverChain chain = MakeNativeReceiver(
        section, record.name, Sink(),
        [this, name = record.name] { Emit(EventKind::KeyframeNeeded, name, {}, false); },
        appKeyframeRecovery_, std::move(environment));
    record.payloadType = chain.payloadType;
    record.receiverHandler = chain.handler;
    record.track->setMediaHandler(std::move(chain.handler));
    return;
  }
  DepacketizerChain chain = MakeVideoDepacketizer(section, record.name, Sink());
  record.codec = chain.codec;
  record.depacketizer = chain.handler;
  record.track->setMediaHandler(std::move(chain.handler));
  record.track->onFrame(std::move(chain.onFrame));
}

void Session::ConfigureVideoSender(VideoState& record) {
  if (record.senderHandler || record.packetizer || record.depacketizer) return;
  // Outside native negotiation no sender chain is attached. The application only learns the
  // initial rate derived from the record's target bitrate and frame rate.
  if (!nativeMediaNegotiated_) {
    Emit(EventKind::VideoRate, record.name,
         Bytes(InitialVideoRate(record.targetBitrate, record.frameRate)), true);
    return;
  }
  NativeSenderChain chain = MakeNativeSender(
      NegotiatedTrackSection(*peer_, *record.track), scream_, record.ssrc, record.packetizerSetting,
      [this, name = record.name] { Emit(EventKind::KeyframeRequested, name, {}, false); });
  record.payloadType = chain.payloadType;
  record.senderHandler = chain.handler;
  record.packetizer = std::move(chain.packetizer);
  record.track->setMediaHandler(std::move(chain.handler));
  // The stream is registered with the pacer by SSRC under the track's mid. pacerRegistered keeps
  // the result, so removal only undoes a registration that happened.
  if (scream_) {
    ScreamController::StreamConfig config;
    config.mediaId = record.track->mid();
    record.pacerRegistered = scream_->AddStream(record.ssrc, std::move(config));
  }
}

void Session::ConfigureAudio(AudioState& record) {
  if (record.handler) return;
  const rtc::Description::Media section = NegotiatedTrackSection(*peer_, *record.track);
  // Sending audio gets a chain keyed by the record's SSRC, and receiving audio gets a chain that
  // delivers frames to the sink through onFrame.
  AudioChain chain = record.send ? MakeAudioSender(section, record.name, record.ssrc)
                                 : MakeAudioReceiver(section, record.name, Sink());
  record.payloadType = chain.payloadType;
  record.packetizationConfig = std::move(chain.packetizationConfig);
  record.handler = chain.handler;
  record.track->setMediaHandler(std::move(chain.handler));
  if (!record.send) record.track->onFrame(std::move(chain.onFrame));
}

ZrtcResult Session::SendAudio(const char* name, const void* data, size_t size, unsigned timestamp) {
  return Invoke([this, name, data, size, timestamp] {
    return SendAudioOnOwner(name, data, size, timestamp);
  });
}

ZrtcResult Session::SendAudioOnOwner(const char* name, const void* data, size_t size,
                                     unsigned timestamp) {
  if (name == nullptr || data == nullptr || size == 0 || size > kSessionMessageMaxBytes) {
    return ZrtcResult::InvalidArgument;
  }
  // The name is matched exactly. A missing, receive-only, trackless or closed track is
  // InvalidState.
  auto it = std::find_if(audios_.begin(), audios_.end(),
                         [&](const AudioState& a) { return a.name == name; });
  if (it == audios_.end() || !it->send || !it->track || !it->track->isOpen()) {
    return ZrtcResult::InvalidState;
  }
  try {
    const auto* bytes = static_cast<const std::byte*>(data);
    // The payload is copied into a new buffer and sent with the caller's timestamp, and any
    // exception from the track becomes Failed.
    it->track->sendFrame(rtc::binary(bytes, bytes + size), rtc::FrameInfo(timestamp));
    return ZrtcResult::Ok;
  } catch (...) {
    return ZrtcResult::Failed;
  }
}

// ---------------------------------------------------------------------------------------
// In-session renegotiation

ZrtcResult Session::RemoveVideo(const char* name) {
  return Invoke([this, name] { return RemoveVideoOnOwner(name); });
}

ZrtcResult Session::Renegotiate() {
  return Invoke([this] { return RenegotiateOnOwner(); });
}

ZrtcResult Session::RemoveVideoOnOwner(const char* name) {
  const std::string_view text = NameOf(name);
  // Nothing here renegotiates: the retired section reaches the peer only with a later description.
  if (!ValidTrackName(text)) return ZrtcResult::InvalidArgument;
  auto it = std::find_if(videos_.begin(), videos_.end(),
                         [&](const VideoState& v) { return v.name == text; });
  if (it == videos_.end()) return ZrtcResult::InvalidArgument;
  // Teardown runs in order. The pacer forgets the SSRC, the receiver stops, and the track loses
  // its callbacks and handler before its section is retired.
  if (it->pacerRegistered && scream_) scream_->RemoveStream(it->ssrc);
  if (it->receiverHandler) it->receiverHandler->Stop();
  if (std::shared_ptr<rtc::Track> track = std::move(it->track)) {
    track->resetCallbacks();
    track->setMediaHandler(nullptr);
    rtc::Description::Media section = track->description();
    RetireSection(section);
    track->setDescription(std::move(section));
    // The retired track is kept, not closed, so a later negotiation can recycle it. Native
    // negotiation keys it by mid; otherwise it joins a stack.
    if (nativeMediaNegotiated_) {
      retiredTracksByMid_[track->mid()] = std::move(track);
    } else {
      retiredTracks_.push_back(std::move(track));
    }
  }
  videos_.erase(it);
  return ZrtcResult::Ok;
}

ZrtcResult Session::RenegotiateOnOwner() {
  if (!peer_ || !negotiated_) return ZrtcResult::InvalidState;
  // A call during an open round only sets renegotiationQueued_, so several calls made meanwhile
  // collapse into one.
  if (renegotiationOpen_) {
    renegotiationQueued_ = true;
    return ZrtcResult::Ok;
  }
  try {
    renegotiationOpen_ = true;
    BuildLocalMedia();
    // 1 marks the local description as an offer, which PublishInSession reads.
    localDescriptionType_ = 1;
    descriptionPublished_ = false;
    peer_->setLocalDescription(rtc::Description::Type::Offer);
    // The offer is published at once only when a relay candidate was seen or gathering is
    // complete.
    if (relayCandidateSeen_ || GatheringComplete()) PublishLocalDescription();
    return ZrtcResult::Ok;
  } catch (const std::exception& error) {
    EmitError(error.what(), kRenegotiationCode);
  } catch (...) {
    EmitError("renegotiation failed", kRenegotiationCode);
  }
  return ZrtcResult::Failed;
}

void Session::PublishInSession(const std::string& sdp) {
  // In-session descriptions travel over the signaling data channel as serialized messages. An
  // empty serialization and a failed send are both reported as the same error.
  const bool offer = localDescriptionType_ == 1;
  std::vector<std::byte> message = SerializeSignalingDescription(offer, sdp);
  ZrtcResult result = ZrtcResult::Failed;
  if (!message.empty()) {
    result = SendOnOwner(kSignalingChannelLabel, message.data(), message.size(), true,
                         kSessionBufferLimit, nullptr);
  }
  if (result != ZrtcResult::Ok) EmitError(kNegotiationSendMessage, kNegotiationSendCode);
  // Publishing an answer closes the round, while publishing an offer leaves it open.
  if (!offer) renegotiationOpen_ = false;
}

void Session::ApplyMediaSignaling(std::vector<std::byte> message) {
  // Whatever goes wrong here is the peer's doing or ours; either way the
  // application must hear of it rather than wait for an answer that never
  // comes.
  try {
    ApplyMediaSignalingChecked(message);
  } catch (const std::exception& error) {
    // Function-local static: one rate limit is shared by every session in the process.
    static log::RateLimit limit;  // the peer's messages decide how often
    log::WarningLimited(limit, log::kNet,
                        std::string("In-session media negotiation failed: ") + error.what());
    EmitError(kInvalidSignalingMessage, kInvalidSignalingCode);
  } catch (...) {
    EmitError(kInvalidSignalingMessage, kInvalidSignalingCode);
  }
}

void Session::ApplyMediaSignalingChecked(const std::vector<std::byte>& message) {
  std::optional<SignalingDescription> description;
  // Before the first negotiation completes, every in-session message counts as invalid.
  if (negotiated_) description = ParseSignalingDescription(message);
  if (!description) {
    EmitError(kInvalidSignalingMessage, kInvalidSignalingCode);
    return;
  }
  if (!description->offer) {
    SetRemoteOnOwner(false, description->sdp.c_str());
    return;
  }
  // An offer is accepted only when this session offered first and no round is open.
  if (!offeredFirst_ || renegotiationOpen_) {
    EmitError(kUnexpectedOfferMessage, kUnexpectedOfferCode);
    return;
  }
  const std::vector<std::string> mids =
      ActiveVideoMids(rtc::Description(description->sdp, rtc::Description::Type::Offer));
  // The limit is checked before any record changes, so a refused offer leaves the tables as they
  // were.
  if (mids.size() > kMaxVideoTracks) {
    EmitError(kStreamLimitMessage, kStreamLimitCode);
    return;
  }
  renegotiationOpen_ = true;
  const VideoOfferChanges changes = PlanVideoOfferChanges(Views(videos_), mids);
  // Videos the offer no longer carries are retired first. New mids are then added as receive-only
  // records named by their mid.
  for (const std::string& name : changes.retire) RemoveVideoOnOwner(name.c_str());
  for (const std::string& mid : changes.add) {
    // A failed add ends the handling before the offer is applied.
    if (AddVideoOnOwner(mid.c_str(), false) != ZrtcResult::Ok) {
      EmitError(kAddMonitorMessage, kAddMonitorCode);
      return;
    }
  }
  SetRemoteOnOwner(true, description->sdp.c_str());
}

uint32_t Session::MediaRoundTripTime() const {
  for (const VideoState& record : videos_) {
    if (!record.receiverHandler) continue;
    // The first receiver with a nonzero round-trip time wins, in record order; 0 means none has
    // one.
    if (const uint32_t rtt = record.receiverHandler->RoundTripTime()) return rtt;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Shutdown

void Session::CloseTracks() {
  // Callbacks are dropped before each close, so nothing a closing track reports reaches the
  // session.
  auto close = [](const std::shared_ptr<rtc::Track>& track) {
    if (!track) return;
    track->resetCallbacks();
    track->close();
  };
  for (VideoState& record : videos_) {
    // Receivers stop before their tracks close.
    if (record.receiverHandler) record.receiverHandler->Stop();
    close(record.track);
  }
  for (AudioState& record : audios_) close(record.track);
  // Retired tracks were not closed when they were retired, so they are closed here as well.
  for (auto& track : retiredTracks_) close(track);
  for (auto& [mid, track] : retiredTracksByMid_) close(track);
}

// Stops the receivers, then drops all records and retired tracks, and releases the pacer last.
void Session::ClearMediaTables() {
  for (VideoState& record : videos_) {
    if (record.receiverHandler) record.receiverHandler->Stop();
  }
  videos_.clear();
  audios_.clear();
  retiredTracks_.clear();
  retiredTracksByMid_.clear();
  scream_.reset();
}

}  // namespace zorvan
