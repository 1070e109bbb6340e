// The session's owner thread, its task and event queues, creation of the peer connection,
// the first offer, remote descriptions, the route report and the shutdown.
#include "common/session/ZorvanRtcSession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/Log.h"
#include "common/session/SessionMediaSdp.h"
#include "common/session/SessionMediaSignaling.h"
#include "rtc/Candidate.h"
#include "rtc/Configuration.h"
#include "rtc/Description.h"
#include "rtc/Global.h"
#include "rtc/IceServer.h"
#include "rtc/PeerConnection.h"

namespace zorvan {
namespace {

constexpr const char* kOverflowMessage = "RTC application event queue exceeded its bound";
constexpr size_t kSctpSendBufferBytes = 131072;
constexpr uint16_t kPortRangeBegin = 1024;
constexpr uint16_t kPortRangeEnd = 65535;
constexpr size_t kMtu = 1200;
// Selected-route checks run at most once per kRouteCheckIntervalUs (1 s). An unchanged route is
// reported again only after kRouteRepeatIntervalUs (10 s).
constexpr int64_t kRouteCheckIntervalUs = 1000000;
constexpr int64_t kRouteRepeatIntervalUs = 10000000;

// The steady clock never goes backward, so event wait times and route intervals cannot be
// disturbed by wall-clock changes.
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyMicroseconds() {
  return SteadyNanoseconds() / 1000;
}

// The bytes are copied, so the event keeps its data after the caller's string is gone. An empty
// view gives an empty vector.
std::vector<std::byte> Bytes(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::byte*>(text.data());
  return std::vector<std::byte>(begin, begin + text.size());
}

// Process-wide set-up of the peer layer, done by the first Create that gets through it. A
// failed attempt leaves it undone, so the next Create tries again.
void InitializePeerLayerOnce() {
  static std::mutex mutex;
  static bool done = false;
  // The function-static mutex serializes Create calls from different sessions. `done` is set only
  // after both settings calls return.
  std::lock_guard lock(mutex);
  if (done) return;
  rtc::InitLogger(rtc::LogLevel::Warning);
  rtc::SctpSettings settings;
  settings.sendBufferSize = kSctpSendBufferBytes;
  rtc::SetSctpSettings(settings);
  done = true;
}

}  // namespace

// --- construction and lifecycle ---------------------------------------------------------

Session::Session(std::function<void(Event)> onEvent) : onEvent_(std::move(onEvent)) {
  // The owner thread starts with the session and runs RunOwner until Shutdown sets stopFlag_. The
  // stop token is ignored, so only the shutdown task ends the loop.
  thread_.Start(kSessionThreadName, [this](std::stop_token) { RunOwner(); });
}

Session::~Session() {
  if (thread_.IsCurrent()) {
    // Destroying the session on its own owner thread would pull the running owner loop's
    // state from under it; the contract forbids it.
    log::Critical(log::kNet, "RTC session released on its own owner thread");
    std::abort();
  }
  // Stop waits for the owner loop to end before Close runs on the thread object.
  Stop();
  thread_.Close();
}

void Session::Stop() {
  // On the owner thread, Stop cannot wait on its own queue, so it only queues the shutdown. The
  // loop exits after that task has run.
  if (thread_.IsCurrent()) {
    RequestShutdown();
    return;
  }
  ExpectMayWait("Stop");
  // lifecycleMutex_ makes concurrent Stop calls, including the destructor's, wait for one another.
  // A later caller finds the thread no longer joinable and returns at once.
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!thread_.Joinable()) return;
  std::shared_future<void> done = RequestShutdown();
  try {
    // This waits for Shutdown to finish on the owner thread. An exception that escapes Shutdown
    // arrives through the packaged task's future and is only logged, and the join still happens.
    done.get();
  } catch (const std::exception& error) {
    log::Warning(log::kNet, std::string("RTC session shutdown failed: ") + error.what());
  } catch (...) {
    log::Warning(log::kNet, "RTC session shutdown failed");
  }
  thread_.Join();
}

// The first call queues the single shutdown task. Every later call returns the same shared future.
std::shared_future<void> Session::RequestShutdown() {
  std::unique_lock lock(queueMutex_);
  if (shutdown_) return *shutdown_;
  auto task = std::make_shared<std::packaged_task<void()>>([this] { Shutdown(); });
  shutdown_ = task->get_future().share();
  // The shutdown task goes in regardless of the task bound.
  tasks_.push_back(QueuedTask{[task] { (*task)(); }, false});
  ++applicationTasks_;
  taskPeak_ = std::max<uint64_t>(taskPeak_, tasks_.size());
  // With acceptingTasks_ false, QueueTask and HandOver refuse new work. The notify_all below wakes
  // every Post blocked on a full queue, and it then returns false.
  acceptingTasks_ = false;
  std::shared_future<void> result = *shutdown_;
  lock.unlock();
  taskSpace_.notify_all();
  workAvailable_.notify_one();
  return result;
}

void Session::Shutdown() {
  // The order is: close channels and tracks, drop the peer callbacks, then close the peer.
  // StopRateController and the table clears run even when this block threw.
  if (peer_) {
    try {
      for (auto& [label, channel] : channels_) channel->Close();
      CloseTracks();
      peer_->resetCallbacks();
      peer_->close();
    } catch (const std::exception& error) {
      log::Warning(log::kNet, std::string("RTC session close failed: ") + error.what());
    } catch (...) {
      log::Warning(log::kNet, "RTC session close failed");
    }
  }
  StopRateController();
  channels_.clear();
  ClearMediaTables();
  peer_.reset();

  std::deque<Event> discarded;  // their receive credits return outside the queue mutex
  std::lock_guard lock(queueMutex_);
  acceptingEvents_ = false;
  discarded.swap(events_);
  eventBytes_ = 0;
  // acceptingEvents_ false makes Emit drop every later event. stopFlag_ makes RunOwner return at
  // its next wait, and tasks still queued then are never run.
  stopFlag_ = true;
}

// --- tasks and events ---------------------------------------------------------------------

bool Session::Post(std::function<void()> task) {
  // Post may sleep while the queue is full, so the media-callback check comes first.
  ExpectMayWait("Post");
  return QueueTask(task, true);
}

// In builds with ZV_CONTRACT_CHECKS, a blocking call from a media callback aborts the process.
// Otherwise it is logged once per process and the call goes ahead.
void Session::ExpectMayWait(const char* operation) noexcept {
  if (!MediaCallbackScope::Active()) return;
  const std::string message =
      std::string("RTC session: ") + operation +
      " called from a media callback; media callbacks must never call blocking session "
      "operations, since the owner thread may be waiting for the callback to end";
#ifdef ZV_CONTRACT_CHECKS
  log::Critical(log::kNet, message);
  std::fputs((message + "\n").c_str(), stderr);
  std::abort();
#else
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) log::Critical(log::kNet, message);
#endif
}

bool Session::TryPost(std::function<void()> task) {
  return QueueTask(task, false);
}

// Application tasks count against kSessionTaskLimit. With waitForSpace, the caller sleeps on
// taskSpace_ until the owner takes an application task or shutdown starts. Without it, a full
// queue fails at once. Because the task is taken by reference, a refused task is cleared in place.
bool Session::QueueTask(std::function<void()>& task, bool waitForSpace) {
  std::unique_lock lock(queueMutex_);
  while (acceptingTasks_) {
    if (applicationTasks_ < kSessionTaskLimit) {
      tasks_.push_back(QueuedTask{std::move(task), false});
      ++applicationTasks_;
      taskPeak_ = std::max<uint64_t>(taskPeak_, tasks_.size());
      lock.unlock();
      workAvailable_.notify_one();
      return true;
    }
    if (!waitForSpace) break;
    taskSpace_.wait(lock);
  }
  lock.unlock();
  task = nullptr;  // destroyed outside the queue mutex
  return false;
}

// Peer hand-overs have their own count and limit, separate from application tasks, and never wait.
// A full share is refused and logged as critical. A refusal during shutdown is silent.
bool Session::HandOver(std::function<void()> task) {
  std::unique_lock lock(queueMutex_);
  if (acceptingTasks_ && peerTasks_ < kSessionPeerTaskLimit) {
    tasks_.push_back(QueuedTask{std::move(task), true});
    ++peerTasks_;
    taskPeak_ = std::max<uint64_t>(taskPeak_, tasks_.size());
    lock.unlock();
    workAvailable_.notify_one();
    return true;
  }
  const bool stopping = !acceptingTasks_;
  lock.unlock();
  task = nullptr;  // destroyed outside the queue mutex
  if (!stopping) log::Critical(log::kNet, "RTC session peer hand-over refused: share is full");
  return false;
}

void Session::NotifyOwner(uint32_t notices) noexcept {
  // Only the first notice after the owner thread took the previous ones queues a task;
  // later ones ride along with it.
  if (notices_.fetch_or(notices) != 0) return;
  try {
    HandOver([this] { RunNotices(); });
  } catch (...) {
    // Out of memory: the notices wait for the next one that gets through.
    notices_.fetch_and(~notices);
  }
}

// exchange(0) takes every pending notice at once, so notices arriving while this runs queue a new
// task. A new local description is published only after a relay candidate or complete gathering.
// PublishLocalDescription publishes each description at most once.
void Session::RunNotices() {
  const uint32_t notices = notices_.exchange(0);
  if (notices & kNoticeRelayCandidate) {
    relayCandidateSeen_ = true;
    PublishLocalDescription();
  }
  if (notices & kNoticeGatheringComplete) PublishLocalDescription();
  if ((notices & kNoticeLocalDescription) && peer_ &&
      (relayCandidateSeen_ || GatheringComplete())) {
    PublishLocalDescription();
  }
  if (notices & kNoticeRouteCheck) ReportSelectedRoute();
}

void Session::Emit(Event&& event) noexcept {
  try {
    std::unique_lock lock(queueMutex_);
    if (!acceptingEvents_ || stopFlag_ || overflow_) return;
    uint64_t size = event.text.size() + event.data.size();
    // The byte test subtracts instead of adding so the sum cannot wrap. For example, with a limit
    // of 100, eventBytes_ 90 and size 20: 20 > 10, so overflow_ is set. This event and all later
    // ones are then dropped until the owner loop reports the overflow.
    if (size > kSessionEventByteLimit - eventBytes_ || events_.size() >= kSessionEventLimit) {
      overflow_ = true;
    } else {
      event.enqueuedAt = SteadyNanoseconds();
      events_.push_back(std::move(event));
      eventBytes_ += size;
      eventPeak_ = std::max<uint64_t>(eventPeak_, events_.size());
    }
    lock.unlock();
    // The owner is woken even on overflow so that it can discard the queue and emit the overflow
    // error.
    workAvailable_.notify_one();
  } catch (...) {
    // The event is dropped.
  }
}

void Session::Emit(EventKind kind, std::string text, std::string_view data, bool binary) noexcept {
  try {
    Event event;
    event.kind = kind;
    event.text = std::move(text);
    event.data = Bytes(data);
    event.binary = binary;
    Emit(std::move(event));
  } catch (...) {
  }
}

void Session::EmitError(std::string_view message, const char* code) noexcept {
  Emit(EventKind::Error, code, message, true);
}

ZrtcQueueStats Session::QueueStats() {
  std::lock_guard lock(queueMutex_);
  ZrtcQueueStats stats;
  stats.pendingTasks = tasks_.size();
  stats.pendingEvents = events_.size();
  stats.taskPeak = taskPeak_;
  stats.eventPeak = eventPeak_;
  stats.longestEventWaitUs = longestEventWaitUs_;
  stats.acceptingTasks = acceptingTasks_ ? 1 : 0;
  return stats;
}

// When both queues hold work, events and tasks alternate. An event goes first only if no task is
// queued or the previous round ran a task. An overflow comes before both: the whole event queue is
// discarded and replaced by one error event.
void Session::RunOwner() {
  for (;;) {
    std::function<void()> task;
    bool applicationTask = false;
    std::optional<Event> event;
    std::optional<std::deque<Event>> discarded;  // dropped outside the queue mutex
    {
      std::unique_lock lock(queueMutex_);
      workAvailable_.wait(
          lock, [this] { return stopFlag_ || !tasks_.empty() || !events_.empty() || overflow_; });
      if (stopFlag_) return;
      if (overflow_) {
        overflow_ = false;
        discarded.emplace().swap(events_);
        eventBytes_ = 0;
        event.emplace();
        event->kind = EventKind::Error;
        event->text = "webrtc-event-queue-overflow";
        event->data = Bytes(kOverflowMessage);
        event->binary = false;
        // enqueuedAt 0 is harmless because the overflow branch does not update
        // longestEventWaitUs_.
        event->enqueuedAt = 0;
      } else if (!events_.empty() && (tasks_.empty() || lastRoundTask_)) {
        event.emplace(std::move(events_.front()));
        events_.pop_front();
        eventBytes_ -= event->text.size() + event->data.size();
        int64_t waitedNs = SteadyNanoseconds() - event->enqueuedAt;
        // A non-positive difference counts as zero wait.
        uint64_t waitedUs = waitedNs > 0 ? static_cast<uint64_t>(waitedNs / 1000) : 0;
        longestEventWaitUs_ = std::max(longestEventWaitUs_, waitedUs);
      } else if (!tasks_.empty()) {
        QueuedTask& front = tasks_.front();
        task = std::move(front.run);
        applicationTask = !front.fromPeer;
        // Each task decrements the counter that admitted it, freeing a slot in its own share.
        --(front.fromPeer ? peerTasks_ : applicationTasks_);
        tasks_.pop_front();
      }
      lastRoundTask_ = static_cast<bool>(task);
    }
    try {
      if (task) {
        // An application slot has just been freed, so one waiting Post is woken before the task
        // runs and is not held for the task's duration.
        if (applicationTask) taskSpace_.notify_one();
        task();
        task = nullptr;
      }
      if (event && onEvent_) onEvent_(std::move(*event));
    } catch (...) {
      // Neither a task nor the event callback ends the owner loop.
    }
  }
}

// --- creation -------------------------------------------------------------------------------

ZrtcResult Session::Create(ZrtcSessionConfig config) {
  return Invoke([this, config] { return CreateOnOwner(config); });
}

ZrtcResult Session::CreateOnOwner(const ZrtcSessionConfig& config) {
  // A second Create and a config with another structSize both return InvalidState. The callbacks
  // and flags below are stored before the peer layer is touched, so they remain set even when
  // creation then fails.
  if (peer_ || config.structSize != kZrtcSessionConfigSize) return ZrtcResult::InvalidState;
  userData_ = config.userData;
  onVideoAccessUnit_ = config.onVideoAccessUnit;
  onAudioFrame_ = config.onAudioFrame;
  appKeyframeRecovery_ = config.appKeyframeRecovery != 0;
  videoCodecs_ = config.videoCodecs;
  try {
    InitializePeerLayerOnce();

    rtc::Configuration settings;
    settings.iceTransportPolicy =
        config.relayOnly != 0 ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
    // With auto-negotiation off, descriptions are created only through the explicit
    // setLocalDescription calls in this file.
    settings.disableAutoNegotiation = true;
    settings.forceMediaTransport = true;
    settings.portRangeBegin = kPortRangeBegin;
    settings.portRangeEnd = kPortRangeEnd;
    settings.mtu = kMtu;
    settings.maxMessageSize = kSessionMessageMaxBytes;
    relayOnly_ = config.relayOnly != 0;

    // A null iceServers pointer counts as an empty list, whatever iceServerCount says.
    for (size_t i = 0; config.iceServers && i < config.iceServerCount; ++i) {
      const ZrtcIceServer& entry = config.iceServers[i];
      if (!entry.url || entry.url[0] == '\0') continue;
      rtc::IceServer server{std::string_view(entry.url)};
      // TURN entries whose relay type is not UDP are skipped.
      if (server.type == rtc::IceServer::Type::Turn &&
          server.relayType != rtc::IceServer::RelayType::TurnUdp) {
        continue;
      }
      if (entry.username) server.username = entry.username;
      if (entry.credential) server.password = entry.credential;
      settings.iceServers.push_back(std::move(server));
    }

    // Server addresses and credentials stay out of the log: counts only.
    log::Info(log::kNet, "RTC session peer connection: iceServers=" +
                             std::to_string(settings.iceServers.size()) +
                             " relayOnly=" + (relayOnly_ ? "1" : "0"));
    peer_ = std::make_shared<rtc::PeerConnection>(std::move(settings));
    peer_->setReceiveWindow(kSessionReceiveWindowMessages, kSessionReceiveWindowBytes);
    // peer_ is already set at this point. If either call throws, Failed is returned and a second
    // Create is refused as InvalidState.
    CreateRateController();
    InstallPeerCallbacks();
    return ZrtcResult::Ok;
  } catch (const std::exception& error) {
    EmitError(error.what(), "webrtc-initialization-failed");
  } catch (...) {
    EmitError("libdatachannel initialization failed", "webrtc-initialization-failed");
  }
  return ZrtcResult::Failed;
}

void Session::InstallPeerCallbacks() {
  // The callbacks run on the peer layer's network thread, which every peer connection of
  // the process shares, and touch no session state: they emit events or hand work over
  // (HandOver, NotifyOwner), never waiting for the owner thread. The shutdown drops them
  // and closes the peer connection before the session goes, and no callback runs once
  // close() has returned.
  peer_->onStateChange([this](rtc::PeerConnection::State state) {
    switch (state) {
      case rtc::PeerConnection::State::Connected:
        Emit(EventKind::Connected);
        NotifyOwner(kNoticeRouteCheck);
        break;
      case rtc::PeerConnection::State::Disconnected:
        Emit(EventKind::Disconnected);
        break;
      case rtc::PeerConnection::State::Failed:
        EmitError("ICE/DTLS failed", "webrtc-ice-dtls-failed");
        break;
      default:
        break;
    }
  });
  peer_->onGatheringStateChange([this](rtc::PeerConnection::GatheringState state) {
    bool complete = state == rtc::PeerConnection::GatheringState::Complete;
    Emit(EventKind::GatheringState, {},
         complete ? "ICE gathering: complete" : "ICE gathering: in progress", true);
    if (complete) NotifyOwner(kNoticeGatheringComplete);
  });
  peer_->onLocalDescription([this](rtc::Description) { NotifyOwner(kNoticeLocalDescription); });
  peer_->onLocalCandidate([this](rtc::Candidate candidate) {
    if (candidate.type() == rtc::Candidate::Type::Relayed) NotifyOwner(kNoticeRelayCandidate);
  });
  peer_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
    // Beyond the channels already waiting for the owner thread, a flood of channel opens
    // is closed on arrival.
    if (peerChannelsPending_.fetch_add(1) >= kMaxPendingPeerChannels) {
      peerChannelsPending_.fetch_sub(1);
      NoteRefusedPeerChannel();
      RtcChannel::Discard(channel);
      return;
    }
    // Refused while stopping: the channel then never enters the table.
    bool posted = HandOver([this, channel]() mutable {
      peerChannelsPending_.fetch_sub(1);
      ConfigureChannel(std::move(channel), true);
    });
    if (!posted) {
      peerChannelsPending_.fetch_sub(1);
      RtcChannel::Discard(channel);
    }
  });
  peer_->onTrack([this](std::shared_ptr<rtc::Track> track) { OnTrack(std::move(track)); });
}

bool Session::GatheringComplete() const {
  return peer_ && peer_->gatheringState() == rtc::PeerConnection::GatheringState::Complete;
}

// --- negotiation ----------------------------------------------------------------------------

ZrtcResult Session::CreateOffer() {
  return Invoke([this] { return CreateOfferOnOwner(); });
}

ZrtcResult Session::CreateOfferOnOwner() {
  // Offers are created only before the first negotiation completes. The signaling channel is added
  // before the local description so that it is part of the offer.
  if (!peer_ || negotiated_) return ZrtcResult::InvalidState;
  offeredFirst_ = true;
  if (AddChannelOnOwner(kSignalingChannelLabel, true, -1) != ZrtcResult::Ok) {
    return ZrtcResult::Failed;
  }
  try {
    BuildLocalMedia();
    // localDescriptionType_ 1 means an offer and 2 means an answer. PublishLocalDescription uses
    // it to pick the event. Resetting descriptionPublished_ lets the new description be published
    // once.
    localDescriptionType_ = 1;
    descriptionPublished_ = false;
    peer_->setLocalDescription(rtc::Description::Type::Offer);
    return ZrtcResult::Ok;
  } catch (const std::exception& error) {
    EmitError(error.what(), "webrtc-offer-failed");
  } catch (...) {
    EmitError("offer failed", "webrtc-offer-failed");
  }
  return ZrtcResult::Failed;
}

ZrtcResult Session::SetRemote(bool offer, const char* sdp) {
  return Invoke([this, offer, sdp] { return SetRemoteOnOwner(offer, sdp); });
}

ZrtcResult Session::SetRemoteOnOwner(bool offer, const char* sdp) {
  std::string_view text = sdp ? std::string_view(sdp) : std::string_view();
  if (!peer_ || text.empty()) return ZrtcResult::InvalidArgument;
  // The SCReAM marker is read before parsing, so even a description that later fails to parse sets
  // nativeMediaNegotiated_.
  nativeMediaNegotiated_ = HasScreamMarker(text);
  try {
    rtc::Description description(
        text, offer ? rtc::Description::Type::Offer : rtc::Description::Type::Answer);
    if (relayOnly_) KeepRelayCandidates(description);
    // An answer completes the exchange. If it ends an in-session renegotiation and another was
    // queued meanwhile, that one starts now and its result is returned in place of Ok.
    if (!offer) {
      peer_->setRemoteDescription(std::move(description));
      ConfigureTracks();
      negotiated_ = true;
      if (renegotiationOpen_) {
        renegotiationOpen_ = false;
        if (renegotiationQueued_) {
          renegotiationQueued_ = false;
          return RenegotiateOnOwner();
        }
      }
      return ZrtcResult::Ok;
    }
    // A remote offer before any negotiation makes this side the answerer. Its answer then gets the
    // SCReAM attribute only if the offer carried the marker.
    if (!negotiated_) offeredFirst_ = false;
    // This runs on the parsed offer before the description is moved into setRemoteDescription.
    AcceptRemoteMedia(description);
    peer_->setRemoteDescription(std::move(description));
    ConfigureTracks();
    localDescriptionType_ = 2;
    descriptionPublished_ = false;
    peer_->setLocalDescription(rtc::Description::Type::Answer);
    // If candidates are already available, the answer is published now. Otherwise a later
    // relay-candidate or gathering notice publishes it.
    if (relayCandidateSeen_ || GatheringComplete()) PublishLocalDescription();
    return ZrtcResult::Ok;
  } catch (const std::exception& error) {
    EmitError(error.what(), kRemoteDescriptionCode);
  } catch (...) {
    EmitError("remote description failed", kRemoteDescriptionCode);
  }
  return ZrtcResult::Failed;
}

void Session::PublishLocalDescription() {
  if (descriptionPublished_ || !peer_) return;
  std::optional<rtc::Description> local = peer_->localDescription();
  if (!local) return;
  if (offeredFirst_ || nativeMediaNegotiated_) local->addAttribute(kScreamAttribute);
  std::string sdp = local->generateSdp();
  descriptionPublished_ = true;
  // During an in-session renegotiation the SDP goes over the signaling channel instead of being
  // emitted as an event.
  if (renegotiationOpen_) {
    PublishInSession(sdp);
    return;
  }
  if (localDescriptionType_ == 2) {
    Emit(EventKind::LocalAnswer, {}, sdp, true);
    // Once the answer is emitted the session counts as negotiated, and later CreateOffer calls are
    // refused.
    negotiated_ = true;
  } else {
    Emit(EventKind::LocalOffer, {}, sdp, true);
  }
}

void Session::ReportSelectedRoute() {
  if (!peer_ || peer_->state() != rtc::PeerConnection::State::Connected) return;
  int64_t now = SteadyMicroseconds();
  // lastRouteCheckUs_ is empty before the first check, so that check always proceeds.
  if (lastRouteCheckUs_ && now - *lastRouteCheckUs_ < kRouteCheckIntervalUs) return;
  lastRouteCheckUs_ = now;
  rtc::Candidate local;
  rtc::Candidate remote;
  if (!peer_->getSelectedCandidatePair(&local, &remote)) return;
  std::string route = local.candidate() + " -> " + remote.candidate();
  // For example, after a report at 0 s, unchanged routes seen at 2 s and 7 s are not reported. An
  // unchanged route at 10 s is reported again, and a changed route is reported at once.
  if (route != lastRoute_ || now - lastRouteReportUs_ >= kRouteRepeatIntervalUs) {
    lastRoute_ = route;
    lastRouteReportUs_ = now;
    Emit(EventKind::SelectedRoute, {}, route, true);
  }
}

ZrtcSecurityState Session::SecurityState() {
  return Invoke([this] {
    ZrtcSecurityState state{};
    if (!peer_) return state;
    // This runs on the owner thread through Invoke. With no peer, both fields stay 0.
    const auto security = peer_->security();
    state.encrypted = security.encrypted ? 1 : 0;
    state.peerVerified = security.peerVerified ? 1 : 0;
    return state;
  });
}

ZrtcNetworkStats Session::NetworkStats() {
  return Invoke([this] {
    ZrtcNetworkStats stats;
    stats.rttUs = 0;
    stats.reserved = 0;
    stats.bytesReceived = 0;
    try {
      // A throwing byte counter leaves bytesReceived at 0. rttUs is still filled from
      // MediaRoundTripTime.
      if (peer_) stats.bytesReceived = peer_->bytesReceived();
    } catch (...) {
    }
    stats.rttUs = MediaRoundTripTime();
    return stats;
  });
}

}  // namespace zorvan
