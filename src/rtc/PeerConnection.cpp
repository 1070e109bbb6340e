/*
 * Implements a peer connection as a public wrapper over PeerConnectionCore, which owns the ICE,
 * DTLS, SCTP and media transports, both descriptions and the tracks. Public calls that touch core
 * state run on the shared network thread through NetworkThread::invoke. User callbacks are posted
 * back to that thread by fire, which holds only a weak pointer to the core. Signaling drives
 * set-up: descriptions create ICE and tracks, a finished offer/answer exchange creates DTLS, and a
 * verified handshake keys the media and starts the SCTP association. Datagrams from ICE are sent
 * to DTLS or to media according to their first byte.
 */
#include "rtc/PeerConnection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "rtc/Track.h"
#include "rtc/impl/DtlsTransport.h"
#include "rtc/impl/IceTransport.h"
#include "rtc/impl/Internal.h"
#include "rtc/impl/MediaTransport.h"
#include "rtc/impl/NetworkThread.h"
#include "rtc/impl/SctpTransport.h"
#include "rtc/impl/SrtpSession.h"

namespace rtc {

using State = PeerConnection::State;
using GatheringState = PeerConnection::GatheringState;
using SignalingState = PeerConnection::SignalingState;

const char* ToString(State state) {
  switch (state) {
    case State::New:
      return "new";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Disconnected:
      return "disconnected";
    case State::Failed:
      return "failed";
    case State::Closed:
      return "closed";
  }
  return "unknown";
}

const char* ToString(GatheringState state) {
  switch (state) {
    case GatheringState::New:
      return "new";
    case GatheringState::InProgress:
      return "in-progress";
    case GatheringState::Complete:
      return "complete";
  }
  return "unknown";
}

namespace {

const char* SignalingName(SignalingState state) {
  switch (state) {
    case SignalingState::Stable:
      return "stable";
    case SignalingState::HaveLocalOffer:
      return "have-local-offer";
    case SignalingState::HaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::HaveLocalPranswer:
      return "have-local-pranswer";
    case SignalingState::HaveRemotePranswer:
      return "have-remote-pranswer";
  }
  return "unknown";
}

// The SCTP port offered locally, and assumed for the peer when its data section gives none.
constexpr uint16_t kSctpPort = 5000;

void NoteUnusableCandidate(const Candidate& candidate) {
  // A single limit serves every connection in the process, so many bad candidates still log at a
  // bounded rate. The candidate text is cut to 120 characters.
  static zorvan::log::RateLimit limit;
  impl::LogLimited(limit, LogLevel::Info,
                   "ICE: remote candidate not usable: " + candidate.candidate().substr(0, 120));
}
constexpr size_t kDefaultMaxMessageSize = 65536;
constexpr size_t kDefaultMtu = 1200;

// Resolves a server name to an IP literal (libnice takes no names). Empty on failure.
std::string Resolve(const std::string& host, uint16_t port) {
  // Only the first address from getaddrinfo is used. AI_ADDRCONFIG skips families the host has no
  // address for, and NI_NUMERICHOST turns the address back into an IP literal instead of a name.
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_ADDRCONFIG;
  struct addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || !result) return {};
  char address[NI_MAXHOST];
  std::string out;
  if (getnameinfo(result->ai_addr, result->ai_addrlen, address, sizeof(address), nullptr, 0,
                  NI_NUMERICHOST) == 0)
    out = address;
  freeaddrinfo(result);
  return out;
}

}  // namespace

namespace impl {

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
 public:
  PeerConnectionCore(Configuration config, std::vector<IceTransport::Server> servers)
      : config_(std::move(config)), servers_(std::move(servers)) {}

  // Must run after the core is owned by a shared_ptr, because weak_from_this is empty inside the
  // constructor. The transport callbacks hold only weak pointers, so they do not keep the core
  // alive and do nothing once it is gone.
  void init() {
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    localMaxMessageSize_ = config_.maxMessageSize.value_or(kDefaultMaxMessageSize);
    SctpTransport::Callbacks sctpCallbacks;
    // SCTP packets go out inside DTLS, so the send reports failure until DTLS exists.
    sctpCallbacks.sendPacket = [weak](const uint8_t* data, size_t size) {
      auto self = weak.lock();
      return self && self->dtls_ && self->dtls_->send(data, size);
    };
    sctpCallbacks.onDataChannel = [weak](std::shared_ptr<DataChannel> channel) {
      if (auto self = weak.lock()) self->fireDataChannel(std::move(channel));
    };
    sctp_ = std::make_shared<SctpTransport>(std::move(sctpCallbacks), localMaxMessageSize_);
    // Media packets go straight to ICE instead of through DTLS.
    media_ = std::make_shared<MediaTransport>([weak](const uint8_t* data, size_t size) {
      auto self = weak.lock();
      if (!self) return false;
      auto ice = self->iceShared();
      return ice && ice->send(data, size);
    });
    certificate_ = Certificate::Default();
  }

  // --- callbacks -----------------------------------------------------------------------
  std::mutex callbackMutex;
  std::function<void(std::shared_ptr<DataChannel>)> dataChannelCallback;
  std::function<void(std::shared_ptr<Track>)> trackCallback;
  std::function<void(Description)> localDescriptionCallback;
  std::function<void(Candidate)> localCandidateCallback;
  std::function<void(State)> stateCallback;
  std::function<void(GatheringState)> gatheringCallback;
  std::function<void(SignalingState)> signalingCallback;

  template <typename Member, typename... Args>
  void fire(Member member, Args... args) {
    // The arguments are copied into the task, and closed_ is checked when the task runs, so events
    // queued before close are dropped. The member pointer makes the task read the callback's value
    // at run time, not when the event was raised.
    NetworkThread::Instance().post([weak = weak_from_this(), member, args...]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      std::unique_lock lock(self->callbackMutex);
      auto callback = (*self).*member;
      lock.unlock();
      if (callback) callback(std::move(args)...);
    });
  }

  void fireDataChannel(std::shared_ptr<DataChannel> channel) {
    // Runs on the network thread outside any caller's call: deliver at once so the
    // callbacks can be set before the channel's first message.
    if (closed_) return;
    std::unique_lock lock(callbackMutex);
    auto callback = dataChannelCallback;
    lock.unlock();
    if (callback) callback(std::move(channel));
  }

  void changeState(State state) {
    // exchange swaps in the new state and returns the old one in one step, so two moves to the
    // same state fire at most one event, and no event fires once the old state was Closed.
    State previous = state_.exchange(state);
    if (previous == state || previous == State::Closed) return;
    fire(&PeerConnectionCore::stateCallback, state);
  }

  void changeGathering(GatheringState state) {
    if (gathering_.exchange(state) == state) return;
    fire(&PeerConnectionCore::gatheringCallback, state);
  }

  void changeSignaling(SignalingState state) {
    if (signaling_.exchange(state) == state) return;
    fire(&PeerConnectionCore::signalingCallback, state);
  }

  // Without a configured MTU the value is 1200 bytes.
  size_t mtu() const { return config_.mtu.value_or(kDefaultMtu); }

  std::shared_ptr<IceTransport> iceShared() const {
    // Locked because getSelectedCandidatePair reads ice_ from the caller's thread while ensureIce
    // may set it on the network thread.
    std::lock_guard lock(iceMutex_);
    return ice_;
  }

  // --- ICE -------------------------------------------------------------------------------
  void ensureIce(bool controlling) {
    // ICE is created once per connection. It is controlling on the side that offers: both
    // setLocalDescription(Offer) and a remote answer pass true.
    if (ice_) return;
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    IceTransport::Callbacks callbacks;
    callbacks.onCandidate = [weak](Candidate candidate) {
      if (auto self = weak.lock()) self->onLocalCandidate(std::move(candidate));
    };
    callbacks.onGatheringDone = [weak] {
      if (auto self = weak.lock()) self->onGatheringDone();
    };
    callbacks.onStateChange = [weak](IceTransport::State state) {
      if (auto self = weak.lock()) self->onIceState(state);
    };
    callbacks.onData = [weak](const uint8_t* data, size_t size) {
      if (auto self = weak.lock()) self->onDatagram(data, size);
    };
    auto ice = std::make_shared<IceTransport>(config_, servers_, controlling, std::move(callbacks));
    std::lock_guard lock(iceMutex_);
    ice_ = std::move(ice);
  }

  void onLocalCandidate(Candidate candidate) {
    if (closed_) return;
    // The candidate is tagged with the bundle mid, kept for descriptions built later, added to the
    // current local description if there is one, and announced.
    candidate.hintMid(bundleMid());
    localCandidates_.push_back(candidate);
    if (local_) local_->addCandidate(candidate);
    fire(&PeerConnectionCore::localCandidateCallback, std::move(candidate));
  }

  void onGatheringDone() {
    if (closed_) return;
    gatheringDone_ = true;
    if (local_) local_->endCandidates();
    changeGathering(GatheringState::Complete);
  }

  void onIceState(IceTransport::State state) {
    if (closed_) return;
    switch (state) {
      case IceTransport::State::Checking:
        // The first connectivity checks move a new connection to Connecting.
        if (state_ == State::New) changeState(State::Connecting);
        break;
      case IceTransport::State::Connected:
        iceConnected_ = true;
        // When ICE recovers, the state returns to Connected only if DTLS is already up. A DTLS
        // client that was created before ICE connected starts its handshake here; startTransports
        // covers the opposite order.
        if (state_ == State::Disconnected && dtls_ && dtls_->connected()) {
          changeState(State::Connected);
        }
        if (dtls_ && dtls_->isClient()) dtls_->start();
        break;
      case IceTransport::State::Failed:
        LogWarning("ICE failed");
        changeState(State::Failed);
        break;
      case IceTransport::State::Disconnected:
        if (state_ == State::Connected) changeState(State::Disconnected);
        break;
      default:
        break;
    }
  }

  // RFC 7983 demultiplexing of what ICE delivers (STUN stays inside libnice).
  void onDatagram(const uint8_t* data, size_t size) {
    if (closed_ || size == 0) return;
    uint8_t first = data[0];
    // A first byte of 20 to 63 is DTLS and 128 to 191 is RTP or RTCP. Media is passed on only
    // after DTLS has connected, because its keys come from the handshake. Everything else, and
    // media that arrives too early, is counted in dropped_.
    if (first >= 20 && first <= 63) {
      if (dtls_)
        dtls_->receive(data, size);
      else
        ++dropped_;
    } else if (first >= 128 && first <= 191) {
      if (media_ && dtls_ && dtls_->connected())
        media_->receive(data, size);
      else
        ++dropped_;
    } else {
      ++dropped_;
    }
  }

  // --- descriptions ----------------------------------------------------------------------
  std::string bundleMid() const {
    // The local description takes precedence; when neither side has any sections, the mid is "0".
    if (local_ && local_->mediaCount()) return local_->bundleMid();
    if (remote_ && remote_->mediaCount()) return remote_->bundleMid();
    return "0";
  }

  std::shared_ptr<Track> findTrack(const std::string& mid) const {
    for (const auto& track : tracks_) {
      if (track->mid() == mid) return track;
    }
    return nullptr;
  }

  std::string dataMid(const Description& building) {
    if (!dataMid_) {
      // Picks the lowest decimal mid that is unused by the description being built, by every track
      // and by the remote description, and keeps it in dataMid_. With tracks "0" and "1", the data
      // section gets "2".
      for (int i = 0;; ++i) {
        std::string mid = std::to_string(i);
        if (!building.hasMid(mid) && !findTrack(mid) && !(remote_ && remote_->hasMid(mid))) {
          dataMid_ = mid;
          break;
        }
      }
    }
    return *dataMid_;
  }

  Description::Application applicationSection(std::string mid) const {
    Description::Application app(std::move(mid));
    app.setSctpPort(kSctpPort);
    app.setMaxMessageSize(localMaxMessageSize_);
    return app;
  }

  Description buildLocal(Description::Type type) {
    Description description("", type);
    Description::Role role = Description::Role::ActPass;
    // An answer takes the role the remote offer leaves open: Passive when the remote asked to be
    // Active, otherwise Active. An offer proposes actpass.
    if (type == Description::Type::Answer) {
      role = remote_->role() == Description::Role::Active ? Description::Role::Passive
                                                          : Description::Role::Active;
    }
    description.setRole(role);
    // ice_ exists here because an offer calls ensureIce first, and an answer needs a remote offer,
    // which already called it.
    description.setIceCredentials(ice_->localUfrag(), ice_->localPwd());
    description.setFingerprint({"sha-256", certificate_->fingerprint});

    // Mirrored remote sections first, in their order.
    if (remote_) {
      for (unsigned i = 0; i < remote_->mediaCount(); ++i) {
        auto section = remote_->media(i);
        if (auto* app = std::get_if<Description::Application*>(&section)) {
          // The remote data section fixes the data channels' mid, and a removed one is answered as
          // removed.
          dataMid_ = (*app)->mid();
          auto local = applicationSection((*app)->mid());
          if ((*app)->isRemoved()) local.markRemoved();
          description.addMedia(std::move(local));
          continue;
        }
        const auto* media = std::get<Description::Media*>(section);
        if (auto track = findTrack(media->mid())) {
          description.addMedia(track->description());
        } else {
          // A remote media section with no local track is answered as removed, with the remote
          // SSRCs cleared.
          auto copy = media->reciprocate();
          copy.clearSSRCs();
          copy.markRemoved();
          description.addMedia(std::move(copy));
        }
      }
    }
    // Only an offer adds new sections: first the tracks not yet mirrored, then a data section if
    // there is none.
    if (type == Description::Type::Offer) {
      for (const auto& track : tracks_) {
        if (!description.hasMid(track->mid())) description.addMedia(track->description());
      }
      if (!description.hasApplication())
        description.addMedia(applicationSection(dataMid(description)));
    }
    // The description carries every candidate gathered so far, and an end-of-candidates mark once
    // gathering is done.
    for (const auto& candidate : localCandidates_) description.addCandidate(candidate);
    if (gatheringDone_) description.endCandidates();
    return description;
  }

  void setLocalDescription(Description::Type type) {
    if (closed_) throw std::logic_error("Peer connection is closed");
    SignalingState signaling = signaling_;
    if (type == Description::Type::Unspec) {
      // Unspec becomes an answer while a remote offer is waiting, and an offer otherwise.
      type = signaling == SignalingState::HaveRemoteOffer ? Description::Type::Answer
                                                          : Description::Type::Offer;
    }
    if (type == Description::Type::Offer) {
      // A new offer is also allowed while an earlier local offer is still unanswered.
      if (signaling != SignalingState::Stable && signaling != SignalingState::HaveLocalOffer)
        throw std::logic_error(std::string("Unexpected local offer in signaling state ") +
                               SignalingName(signaling));
      ensureIce(true);
    } else if (type == Description::Type::Answer) {
      if (signaling != SignalingState::HaveRemoteOffer)
        throw std::logic_error(std::string("Unexpected local answer in signaling state ") +
                               SignalingName(signaling));
    } else {
      throw std::logic_error("Unsupported local description type");
    }
    local_ = buildLocal(type);
    if (media_) media_->updateRouting(*local_, remote_);
    if (type == Description::Type::Offer) {
      changeSignaling(SignalingState::HaveLocalOffer);
    } else {
      changeSignaling(SignalingState::Stable);
      startTransports();
    }
    fire(&PeerConnectionCore::localDescriptionCallback, *local_);
    // Gathering starts only once, after the first local description, unless automatic gathering is
    // disabled.
    if (!ice_->gatheringStarted() && !config_.disableAutoGathering) {
      changeGathering(GatheringState::InProgress);
      ice_->gather();
    }
  }

  std::vector<std::shared_ptr<Track>> setRemoteDescription(Description description) {
    if (closed_) throw std::logic_error("Peer connection is closed");
    SignalingState signaling = signaling_;
    Description::Type type = description.type();
    if (type == Description::Type::Unspec) {
      type = signaling == SignalingState::HaveLocalOffer ? Description::Type::Answer
                                                         : Description::Type::Offer;
      // Unspec is resolved the same way as for a local description, from the current signaling
      // state.
      description.hintType(type);
    }
    if (type == Description::Type::Offer) {
      if (signaling != SignalingState::Stable && signaling != SignalingState::HaveRemoteOffer)
        throw std::logic_error(std::string("Unexpected remote offer in signaling state ") +
                               SignalingName(signaling));
    } else if (type == Description::Type::Answer) {
      if (signaling != SignalingState::HaveLocalOffer)
        throw std::logic_error(std::string("Unexpected remote answer in signaling state ") +
                               SignalingName(signaling));
    } else {
      throw std::logic_error("Unsupported remote description type");
    }
    // Every check from here through checkSections runs before any state changes, so a refused
    // description leaves the connection as it was.
    if (description.mediaCount() == 0)
      throw std::invalid_argument("Remote description has no media line");
    if (!description.iceUfrag() || !description.icePwd())
      throw std::invalid_argument("Remote description has no ICE user fragment or password");
    auto fingerprint = description.fingerprint();
    if (!fingerprint) throw std::invalid_argument("Remote description has no valid fingerprint");
    if (remote_) {
      // Every later description must repeat the ICE credentials and the certificate fingerprint of
      // the first one.
      if (remote_->iceUfrag() != description.iceUfrag() ||
          remote_->icePwd() != description.icePwd())
        throw std::invalid_argument("ICE restart is not supported");
      if (remote_->fingerprint()->value != fingerprint->value)
        throw std::invalid_argument("Remote certificate fingerprint changed");
    }
    checkSections(description, type);
    ensureIce(type == Description::Type::Answer);
    bool first = !remote_;
    // Remote credentials are taken from the first description only; the checks above make later
    // ones equal to it.
    if (first) ice_->setRemoteCredentials(*description.iceUfrag(), *description.icePwd());

    std::vector<std::shared_ptr<Track>> added;
    for (unsigned i = 0; i < description.mediaCount(); ++i) {
      auto section = description.media(i);
      auto* media = std::get_if<Description::Media*>(&section);
      // Data sections, removed sections and mids that already have a track create no new track. A
      // new track answers the remote section, without the remote SSRCs.
      if (!media || (*media)->isRemoved() || findTrack((*media)->mid())) continue;
      auto local = (*media)->reciprocate();
      local.clearSSRCs();
      auto track = media_->createTrack(std::move(local));
      tracks_.push_back(track);
      added.push_back(track);
    }
    applyRemoteCandidates(description.candidates());
    if (const auto* app = description.application()) {
      remoteSctpPort_ = app->sctpPort().value_or(kSctpPort);
      remoteMaxMessageSize_ = app->maxMessageSize().value_or(kDefaultMaxMessageSize);
      // A remote maximum of 0 means no limit and becomes 1 << 30, which is 1073741824 bytes.
      if (remoteMaxMessageSize_ == 0) remoteMaxMessageSize_ = 1 << 30;  // 0: no limit
    }
    remote_ = std::move(description);
    // Routing is updated only once a local description exists.
    if (media_ && local_) media_->updateRouting(*local_, remote_);
    if (type == Description::Type::Offer) {
      changeSignaling(SignalingState::HaveRemoteOffer);
      // With automatic negotiation the answer is made at once; signaling is already
      // HaveRemoteOffer, so setLocalDescription accepts it.
      if (!config_.disableAutoNegotiation) setLocalDescription(Description::Type::Answer);
    } else {
      changeSignaling(SignalingState::Stable);
      startTransports();
    }
    if (state_ == State::New) changeState(State::Connecting);
    return added;
  }

  // Hands remote candidates to ICE a slice at a time, one network-thread task per slice:
  // libnice pairs each with every local candidate, and the thread is shared by every
  // connection of the process, so one description must not hold it for long.
  static constexpr size_t kCandidatesPerTask = 16;
  void applyRemoteCandidates(std::vector<Candidate> candidates, size_t from = 0) {
    if (closed_ || !ice_) return;
    // With 40 candidates, this call adds 0 to 15, one posted task adds 16 to 31 and another adds
    // 32 to 39. Each task checks the weak pointer and closed_ again. Unusable candidates are
    // logged, not thrown.
    const size_t end = std::min(candidates.size(), from + kCandidatesPerTask);
    for (size_t i = from; i < end; ++i) {
      if (!ice_->addRemoteCandidate(candidates[i])) NoteUnusableCandidate(candidates[i]);
    }
    if (end == candidates.size()) return;
    NetworkThread::Instance().post(
        [weak = weak_from_this(), candidates = std::move(candidates), end]() mutable {
          if (auto self = weak.lock()) self->applyRemoteCandidates(std::move(candidates), end);
        });
  }

  // What a remote description may not do to the sections: give one mid another kind
  // (media for the data channels' mid, or the other way round), and, in an answer, bring a
  // section that was not offered, enable one that was offered as removed, or refuse the
  // data section that the channels created here need. (Two sections with one mid never
  // parse.)
  void checkSections(const Description& description, Description::Type type) const {
    auto fail = [](std::string what, const std::string& mid) {
      throw std::invalid_argument(what + ": " + mid.substr(0, 64));
    };
    const bool answer = type == Description::Type::Answer;
    // The keys are views of local_'s mids, which stay valid because local_ does not change during
    // the check.
    std::unordered_map<std::string_view, const Description::Entry*> offered;
    if (answer) {
      for (unsigned i = 0; i < local_->mediaCount(); ++i) {
        const Description::Entry* entry = EntryOf(local_->media(i));
        offered.emplace(entry->mid(), entry);
      }
    }
    // A remote description without a data section counts as rejecting it.
    bool dataRejected = !description.hasApplication();
    unsigned dataSections = 0;
    for (unsigned i = 0; i < description.mediaCount(); ++i) {
      auto section = description.media(i);
      const Description::Entry* entry = EntryOf(section);
      const std::string& mid = entry->mid();
      const bool application = std::holds_alternative<const Description::Application*>(section);
      if (application) {
        if (++dataSections > 1) fail("Remote description has a second data section", mid);
        if (entry->isRemoved()) dataRejected = true;
        if (findTrack(mid)) fail("Remote data section takes the mid of a media track", mid);
      } else {
        if (dataMid_ == mid) fail("Remote media section takes the mid of the data channels", mid);
        if (auto track = findTrack(mid); track && track->description().type() != entry->type())
          fail("Remote section changes the media kind", mid);
      }
      if (!answer) continue;
      auto found = offered.find(mid);
      if (found == offered.end()) fail("Remote answer has a section that was not offered", mid);
      const Description::Entry* ours = found->second;
      // In an answer, each section must match the offered one in both section kind and media type.
      if (application != (dynamic_cast<const Description::Application*>(ours) != nullptr) ||
          ours->type() != entry->type())
        fail("Remote answer changes the kind of a section", mid);
      if (ours->isRemoved() && !entry->isRemoved())
        fail("Remote answer enables a section that was offered as removed", mid);
      // A media section that an answer keeps needs a local track.
      if (!application && !entry->isRemoved() && !findTrack(mid))
        fail("Remote answer has a media section without a local track", mid);
    }
    // Refusing the data section fails only when our own description has an active data section and
    // channels already exist here.
    if (answer && dataRejected && dataSectionActive(*local_) && sctp_->channelCount() > 0)
      throw std::invalid_argument("Remote answer rejected the data channel section");
  }

  static const Description::Entry* EntryOf(
      std::variant<const Description::Media*, const Description::Application*> section) {
    // Both section kinds derive from Entry, so the visit only upcasts the pointer.
    return std::visit([](auto* e) -> const Description::Entry* { return e; }, section);
  }

  static bool dataSectionActive(const Description& description) {
    const auto* app = description.application();
    return app && !app->isRemoved();
  }

  void addRemoteCandidate(Candidate candidate) {
    if (closed_) throw std::logic_error("Peer connection is closed");
    if (!remote_) throw std::logic_error("Got a remote candidate without remote description");
    // Candidates added one at a time count against the description's limit.
    if (remote_->candidateCount() >= Description::kMaxCandidates)
      throw std::invalid_argument("More than " + std::to_string(Description::kMaxCandidates) +
                                  " remote candidates");
    // A candidate without a mid is taken as belonging to the remote bundle mid.
    if (candidate.mid().empty()) candidate.hintMid(remote_->bundleMid());
    remote_->addCandidate(candidate);
    if (!ice_->addRemoteCandidate(candidate))
      NoteUnusableCandidate(candidate);
  }

  // --- DTLS and SCTP -------------------------------------------------------------------
  void startTransports() {
    // Runs once, when both descriptions exist and no DTLS transport has been made yet.
    if (dtls_ || !local_ || !remote_) return;
    // Our answer says active (client) or passive; as offerer we take the other role.
    bool client;
    if (local_->type() == Description::Type::Answer) {
      client = local_->role() == Description::Role::Active;
    } else {
      // As offerer our role is actpass: an answerer that chose Active makes us the server, and any
      // other answer makes us the client.
      client = remote_->role() != Description::Role::Active;
    }
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    DtlsTransport::Callbacks callbacks;
    callbacks.sendDatagram = [weak](const uint8_t* data, size_t size) {
      auto self = weak.lock();
      // DTLS records travel straight over ICE.
      return self && self->ice_ && self->ice_->send(data, size);
    };
    callbacks.onConnected = [weak] {
      if (auto self = weak.lock()) self->onDtlsConnected();
    };
    callbacks.onFailed = [weak](std::string reason) {
      if (auto self = weak.lock()) self->onDtlsFailed(std::move(reason));
    };
    callbacks.onClosed = [weak] {
      if (auto self = weak.lock()) {
        if (!self->closed_) self->changeState(State::Disconnected);
      }
    };
    callbacks.onData = [weak](const uint8_t* data, size_t size) {
      // Application data coming out of DTLS is SCTP.
      if (auto self = weak.lock()) self->sctp_->receivePacket(data, size);
    };
    try {
      dtls_ = std::make_shared<DtlsTransport>(certificate_, client, *remote_->fingerprint(),
                                              std::move(callbacks), mtu());
    } catch (const std::exception& e) {
      // A DTLS transport that cannot be built fails the connection instead of throwing out of the
      // signaling call.
      LogWarning(e.what());
      changeState(State::Failed);
      return;
    }
    // The client starts only once ICE is connected; otherwise onIceState starts it later.
    if (client && iceConnected_) dtls_->start();
  }

  // `setUpEnded`: SRTP's one-time library set-up has ended (see below).
  void onDtlsConnected(bool setUpEnded = false) {
    if (closed_) return;
    if (!dtls_->peerVerified()) {  // never trust a handshake that skipped the check
      onDtlsFailed("DTLS peer certificate was not verified");
      return;
    }
    // The SRTP library sets itself up on a thread of its own (SrtpSession::prepareLibrary),
    // which takes seconds on a loaded machine under ThreadSanitizer. A handshake that ends
    // first carries on once it is done, rather than waiting for it here and holding up the
    // network thread, every ICE check and consent reply of the process, meanwhile.
    if (!setUpEnded && dtls_->srtpProfile() && !SrtpSession::libraryReady()) {
      SrtpSession::afterLibrarySetUp(
          [weak = weak_from_this(), dtls = std::weak_ptr<DtlsTransport>(dtls_)] {
            NetworkThread::Instance().post([weak, dtls] {
              auto self = weak.lock();
              // Checking that dtls_ is still the same transport skips a handshake whose transport
              // was replaced or dropped meanwhile. Passing true skips the library wait on the
              // second run.
              if (self && self->dtls_ && self->dtls_ == dtls.lock()) self->onDtlsConnected(true);
            });
          });
      return;
    }
    bool mediaKeyed = false;
    // A nonzero SRTP profile means media keys were negotiated. The keys go to the media transport
    // together with the DTLS role.
    if (unsigned long profile = dtls_->srtpProfile()) {
      auto material = dtls_->srtpKeyingMaterial();
      mediaKeyed = media_->start(profile, material, dtls_->isClient());
      if (!mediaKeyed) LogWarning("DTLS-SRTP: the media transport refused the negotiated keys");
    }
    peerVerified_.store(true);
    // The connection counts as encrypted when it has no tracks or when its media keys were
    // accepted.
    encrypted_.store(tracks_.empty() || mediaKeyed);
    changeState(State::Connected);
    // A data section that either side removed (port 0) carries no association.
    if (remote_ && dataSectionActive(*remote_) && local_ && dataSectionActive(*local_)) {
      // SCTP packets fill a record of the negotiated cipher (an AES-GCM record costs 37
      // bytes, the bound below 64); the bound holds if OpenSSL cannot tell.
      size_t packetSize = mtu() - DtlsTransport::kPacketOverhead - DtlsTransport::kRecordOverhead;
      // The cipher's record limit replaces the computed size only when it is larger than that size
      // and still below the MTU.
      if (size_t limit = dtls_->recordPayloadLimit(); limit > packetSize && limit < mtu())
        packetSize = limit;
      // The DTLS role is passed on as the SCTP role.
      sctp_->start(dtls_->isClient(), kSctpPort, remoteSctpPort_, remoteMaxMessageSize_,
                   packetSize);
    }
  }

  void onDtlsFailed(std::string reason) {
    if (closed_) return;
    // This limit is shared by every connection in the process.
    static zorvan::log::RateLimit limit;
    LogLimited(limit, LogLevel::Warning, "Peer connection failed: " + reason);
    changeState(State::Failed);
  }

  // --- closing -------------------------------------------------------------------------
  void close() {
    if (closed_) return;
    // closed_ is set first so that callbacks arriving during shutdown return early. The transports
    // are then closed from media down to ICE.
    closed_ = true;
    state_ = State::Closed;
    if (media_) media_->close();
    sctp_->shutdown();
    if (dtls_) dtls_->close();
    if (ice_) ice_->close();
    // The transports may be on the stack (close() from inside a callback): release them
    // after the current task.
    NetworkThread::Instance().post(
        [ice = iceShared(), dtls = dtls_, sctp = sctp_, media = media_, tracks = tracks_] {});
    // User callbacks are dropped last, which releases anything they captured.
    clearCallbacks();
  }

  void clearCallbacks() {
    std::lock_guard lock(callbackMutex);
    dataChannelCallback = nullptr;
    trackCallback = nullptr;
    localDescriptionCallback = nullptr;
    localCandidateCallback = nullptr;
    stateCallback = nullptr;
    gatheringCallback = nullptr;
    signalingCallback = nullptr;
  }

  // The configuration as given; servers_ holds the ICE servers that resolved.
  const Configuration config_;
  const std::vector<IceTransport::Server> servers_;
  std::shared_ptr<const Certificate> certificate_;
  size_t localMaxMessageSize_ = kDefaultMaxMessageSize;

  // iceMutex_ guards ice_ alone.
  mutable std::mutex iceMutex_;
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  std::shared_ptr<MediaTransport> media_;
  std::vector<std::shared_ptr<Track>> tracks_;

  std::optional<Description> local_;
  std::optional<Description> remote_;
  std::vector<Candidate> localCandidates_;
  // The data section's mid once it is chosen here or learned from the remote side; addTrack and
  // checkSections keep media sections off it.
  std::optional<std::string> dataMid_;
  bool gatheringDone_ = false;
  bool iceConnected_ = false;
  uint16_t remoteSctpPort_ = kSctpPort;
  size_t remoteMaxMessageSize_ = kDefaultMaxMessageSize;
  // Count of datagrams that onDatagram dropped.
  uint64_t dropped_ = 0;

  // The atomics below are read by the public getters without going through the network thread.
  std::atomic<bool> closed_{false};
  std::atomic<State> state_{State::New};
  std::atomic<bool> encrypted_{false};     // set once DTLS is up (see Security)
  std::atomic<bool> peerVerified_{false};
  std::atomic<GatheringState> gathering_{GatheringState::New};
  std::atomic<SignalingState> signaling_{SignalingState::Stable};
};

}  // namespace impl

// --- public interface ------------------------------------------------------------------

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}

// The configuration checks throw before any transport exists. The MTU must lie between 576 and
// 65535, and the port range must start above 0 and must not end before it starts.
PeerConnection::PeerConnection(Configuration config) : config_(std::move(config)) {
  if (config_.enableIceTcp) throw std::invalid_argument("ICE over TCP is not supported");
  if (config_.enableIceUdpMux) throw std::invalid_argument("ICE UDP multiplexing is not supported");
  if (config_.certificateType == CertificateType::Rsa)
    throw std::invalid_argument("Only ECDSA certificates are supported");
  if (config_.portRangeBegin > config_.portRangeEnd || config_.portRangeBegin == 0)
    throw std::invalid_argument("Invalid port range");
  if (config_.mtu && (*config_.mtu < 576 || *config_.mtu > 65535))
    throw std::invalid_argument("MTU must be between 576 and 65535 bytes");
  if (config_.maxMessageSize && *config_.maxMessageSize == 0)
    throw std::invalid_argument("Maximum message size must not be 0");
  std::vector<impl::IceTransport::Server> servers;
  bool haveStun = false;
  for (const auto& server : config_.iceServers) {
    // TURN over TCP or TLS is skipped with a note. Of the STUN servers, only the first one that
    // resolves is kept, because haveStun is set only after a successful resolution.
    if (server.type == IceServer::Type::Turn && server.relayType != IceServer::RelayType::TurnUdp) {
      impl::LogInfo("ICE: TURN over TCP/TLS is not supported; server skipped");
      continue;
    }
    if (server.type == IceServer::Type::Stun && haveStun) continue;
    std::string address = Resolve(server.hostname, server.port);
    if (address.empty()) {
      impl::LogWarning("ICE: cannot resolve server " + server.hostname.substr(0, 128));
      continue;
    }
    impl::IceTransport::Server resolved;
    resolved.address = address;
    resolved.port = server.port;
    resolved.turn = server.type == IceServer::Type::Turn;
    resolved.username = server.username;
    resolved.password = server.password;
    haveStun = haveStun || !resolved.turn;
    servers.push_back(std::move(resolved));
  }
  // The core is owned by a shared_ptr before init runs, which init's weak pointers need.
  core_ = std::make_shared<impl::PeerConnectionCore>(config_, std::move(servers));
  core_->init();
}

PeerConnection::~PeerConnection() {
  try {
    // close may throw, and a destructor must not.
    close();
  } catch (...) {
  }
}

void PeerConnection::close() {
  // invoke runs close on the network thread and waits for it to finish; the captured copy of core_
  // keeps the core alive meanwhile.
  impl::NetworkThread::Instance().invoke([core = core_] { core->close(); });
}

State PeerConnection::state() const {
  return core_->state_;
}
GatheringState PeerConnection::gatheringState() const {
  return core_->gathering_;
}
SignalingState PeerConnection::signalingState() const {
  return core_->signaling_;
}
PeerConnection::Security PeerConnection::security() const {
  Security security;
  // Until the connection is Connected, the default Security is returned, whatever the flags hold.
  if (core_->state_.load() != State::Connected) return security;
  security.encrypted = core_->encrypted_.load();
  security.peerVerified = core_->peerVerified_.load();
  return security;
}

std::optional<Description> PeerConnection::localDescription() const {
  std::optional<Description> out;
  // The description is copied on the network thread, which is where it is changed.
  impl::NetworkThread::Instance().invoke([&] { out = core_->local_; });
  return out;
}

std::optional<Description> PeerConnection::remoteDescription() const {
  std::optional<Description> out;
  impl::NetworkThread::Instance().invoke([&] { out = core_->remote_; });
  return out;
}

size_t PeerConnection::remoteMaxMessageSize() const {
  size_t out = 0;
  impl::NetworkThread::Instance().invoke([&] { out = core_->remoteMaxMessageSize_; });
  return out;
}

void PeerConnection::setLocalDescription(Description::Type type) {
  impl::NetworkThread::Instance().invoke([&] { core_->setLocalDescription(type); });
}

void PeerConnection::setRemoteDescription(Description description) {
  std::vector<std::shared_ptr<Track>> added;
  impl::NetworkThread::Instance().invoke(
      [&] { added = core_->setRemoteDescription(std::move(description)); });
  // Tracks the peer added are announced here, on the caller's thread.
  for (auto& track : added) {
    // A close during the loop stops further announcements. The callback is copied under the lock
    // and called unlocked.
    if (core_->closed_) break;
    std::unique_lock lock(core_->callbackMutex);
    auto callback = core_->trackCallback;
    lock.unlock();
    if (callback) callback(track);
  }
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
  impl::NetworkThread::Instance().invoke([&] { core_->addRemoteCandidate(std::move(candidate)); });
}

bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
  // Reads ICE through its lock without using the network thread; the result is false until ICE
  // exists.
  auto ice = core_->iceShared();
  return ice && ice->selectedPair(local, remote);
}

size_t PeerConnection::bytesSent() const { return core_->sctp_->bytesSent(); }

size_t PeerConnection::bytesReceived() const { return core_->sctp_->bytesReceived(); }

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label,
                                                               DataChannelInit init) {
  if (core_->closed_) throw std::logic_error("Peer connection is closed");
  return core_->sctp_->createChannel(std::move(label), std::move(init));
}

void PeerConnection::setReceiveWindow(size_t messages, size_t bytes) {
  impl::NetworkThread::Instance().invoke([&] { core_->sctp_->setReceiveWindow(messages, bytes); });
}

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
  std::shared_ptr<Track> track;
  impl::NetworkThread::Instance().invoke([&] {
    if (core_->closed_) throw std::logic_error("Peer connection is closed");
    std::string mid = description.mid();
    if (mid.empty()) throw std::invalid_argument("A track needs a mid");
    // A mid held by the data channels is refused. A mid that already has a track replaces that
    // track's description and returns the same track.
    if (core_->dataMid_ == mid) throw std::invalid_argument("The mid is used by data channels");
    auto& tracks = core_->tracks_;
    for (auto& existing : tracks) {
      if (existing->mid() == mid) {
        existing->setDescription(std::move(description));
        track = existing;
        return;
      }
    }
    track = core_->media_->createTrack(std::move(description));
    tracks.push_back(track);
    // Routing is refreshed for a new track only when a local description exists.
    if (core_->local_) core_->media_->updateRouting(*core_->local_, core_->remote_);
  });
  return track;
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  // Each setter replaces its callback under callbackMutex, the same lock under which fire and the
  // track announcements read it.
  std::lock_guard lock(core_->callbackMutex);
  core_->dataChannelCallback = std::move(callback);
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
  std::lock_guard lock(core_->callbackMutex);
  core_->trackCallback = std::move(callback);
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
  std::lock_guard lock(core_->callbackMutex);
  core_->localDescriptionCallback = std::move(callback);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  std::lock_guard lock(core_->callbackMutex);
  core_->localCandidateCallback = std::move(callback);
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
  std::lock_guard lock(core_->callbackMutex);
  core_->stateCallback = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  std::lock_guard lock(core_->callbackMutex);
  core_->gatheringCallback = std::move(callback);
}

void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback) {
  std::lock_guard lock(core_->callbackMutex);
  core_->signalingCallback = std::move(callback);
}

// Drops every callback at once, as close does.
void PeerConnection::resetCallbacks() { core_->clearCallbacks(); }

}  // namespace rtc
