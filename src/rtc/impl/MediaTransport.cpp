/*
 * Carries SRTP media between the network and the tracks. A Shared object, given to every track as
 * its TrackTransport, keeps the SRTP session, the tracks and two SSRC routing maps under
 * stateMutex, beside atomic started and closed flags and counters. start() builds the session and
 * opens the tracks, and receive() unprotects each datagram and delivers it to its routed tracks
 * under deliveryMutex. Tracks send through Shared::sendMedia. close() takes deliveryMutex, so it
 * never overlaps a delivery on another thread.
 */
#include "rtc/impl/MediaTransport.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/Log.h"
#include "rtc/Rtcp.h"
#include "rtc/Rtp.h"
#include "rtc/Track.h"
#include "rtc/impl/SrtpSession.h"

namespace rtc::impl {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

template <typename F>
void forEachMediaSection(const Description& description, F&& f) {
  for (unsigned i = 0; i < description.mediaCount(); ++i) {
    auto entry = description.media(i);
    if (auto* media = std::get_if<const Description::Media*>(&entry); media && *media) f(**media);
  }
}

// Unknown counts as receiving, so RTP routed to a track whose direction is not known is delivered
// rather than counted as droppedByDirection.
bool receives(Description::Direction direction) {
  return direction == Description::Direction::RecvOnly ||
         direction == Description::Direction::SendRecv ||
         direction == Description::Direction::Unknown;
}
}  // namespace

// Each track keeps a shared_ptr to this object, so it can outlive the MediaTransport; the
// destructor's close() sets closed first, after which transportOpen() and sendMedia() answer
// false.
struct MediaTransport::Shared final : TrackTransport {
  explicit Shared(DatagramSender sender) : sendDatagram(std::move(sender)) {}

  bool transportOpen() const override { return started.load() && !closed.load(); }
  bool sendMedia(const message_ptr& message) override;

  std::shared_ptr<Track> trackByMid(const std::string& mid) const {
    for (const auto& track : tracks)
      if (track->mid() == mid) return track;
    return nullptr;
  }
  std::shared_ptr<Track> routeRtp(const RtpHeader& header);

  const DatagramSender sendDatagram;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};

  // Held while received data is delivered, and by close(): once close() holds it, no
  // delivery is running. Recursive so that close() may be called from a callback.
  std::recursive_mutex deliveryMutex;

  mutable std::mutex stateMutex;  // everything below
  std::shared_ptr<SrtpSession> srtp;
  std::vector<std::shared_ptr<Track>> tracks;
  std::unordered_map<uint32_t, std::shared_ptr<Track>> rtpBySsrc;
  std::unordered_map<uint32_t, std::vector<std::shared_ptr<Track>>> rtcpBySsrc;
  size_t learnedSsrcs = 0;

  struct Counters {
    std::atomic<uint64_t> rtpReceived{0}, rtcpReceived{0}, unprotectFailed{0}, unroutable{0},
        droppedBeforeStart{0}, droppedByDirection{0}, sent{0}, sendFailed{0};
  } counters;
};

// Called by tracks on their own threads. The session pointer is copied under stateMutex so
// protection runs without the lock. A closed transport, a protect result of 0 or a false from the
// sender all count as sendFailed and return false.
bool MediaTransport::Shared::sendMedia(const message_ptr& message) {
  if (!message || closed.load()) return false;
  std::shared_ptr<SrtpSession> session;
  {
    std::lock_guard lock(stateMutex);
    session = srtp;
  }
  if (!session) return false;
  const bool rtcp = message->type == Message::Control || isRtcp(message->data(), message->size());
  // Protection works on a copy: the message may be kept for retransmission.
  thread_local std::vector<uint8_t> buffer;
  // One buffer per sending thread, reused, so concurrent senders never share it; it is grown to
  // the payload plus kMaxOverhead because protection appends bytes after the payload.
  buffer.resize(message->size() + SrtpSession::kMaxOverhead);
  std::memcpy(buffer.data(), message->data(), message->size());
  const size_t size = rtcp ? session->protectRtcp(buffer.data(), message->size())
                           : session->protectRtp(buffer.data(), message->size());
  if (size == 0 || closed.load() || !sendDatagram(buffer.data(), size)) {
    counters.sendFailed.fetch_add(1, kRelaxed);
    return false;
  }
  counters.sent.fetch_add(1, kRelaxed);
  return true;
}

// Under stateMutex.
std::shared_ptr<Track> MediaTransport::Shared::routeRtp(const RtpHeader& header) {
  if (tracks.size() == 1) return tracks.front();
  if (auto it = rtpBySsrc.find(header.ssrc); it != rtpBySsrc.end()) return it->second;
  // An SSRC no description names: bind it to the one receiving track that negotiated
  // its payload type, if there is exactly one. SSRCs of our own sections are never bound.
  if (learnedSsrcs >= kMaxLearnedSsrcs || rtcpBySsrc.count(header.ssrc)) return nullptr;
  // Example: two receiving tracks that both negotiated payload type 96 make a packet of type 96
  // ambiguous, so it stays unrouted and nothing is learned; with only one such track, its SSRC is
  // bound to it from then on.
  std::shared_ptr<Track> match;
  for (const auto& track : tracks) {
    const auto description = track->description();
    if (!receives(description.direction()) || !description.hasPayloadType(header.payloadType))
      continue;
    if (match) return nullptr;  // ambiguous
    match = track;
  }
  if (match) {
    rtpBySsrc[header.ssrc] = match;
    rtcpBySsrc[header.ssrc].push_back(match);
    ++learnedSsrcs;
  }
  return match;
}

MediaTransport::MediaTransport(DatagramSender sendDatagram)
    : shared_(std::make_shared<Shared>(std::move(sendDatagram))) {}

MediaTransport::~MediaTransport() {
  close();
}

// Returns false when already closed or when SrtpSession's constructor throws. started is set
// before the tracks are told, so a track that sends from transportOpened() already sees
// transportOpen() true. transportOpened() runs under deliveryMutex and is skipped if close() got
// in first.
bool MediaTransport::start(unsigned long srtpProfileId, std::span<const uint8_t> keyingMaterial,
                           bool isDtlsClient) {
  if (shared_->closed.load()) return false;
  std::shared_ptr<SrtpSession> session;
  try {
    session = std::make_shared<SrtpSession>(srtpProfileId, keyingMaterial, isDtlsClient);
  } catch (const std::exception& error) {
    zorvan::log::Warning(zorvan::log::kNet, std::string("SRTP could not start: ") + error.what());
    return false;
  }
  std::vector<std::shared_ptr<Track>> tracks;
  {
    std::lock_guard lock(shared_->stateMutex);
    shared_->srtp = std::move(session);
    tracks = shared_->tracks;
  }
  shared_->started.store(true);
  std::lock_guard delivery(shared_->deliveryMutex);
  if (shared_->closed.load()) return true;
  for (const auto& track : tracks) track->transportOpened();
  return true;
}

// Datagrams under 2 bytes or after close are dropped without counting; closed is checked again
// once deliveryMutex is held, because a close() may have finished while this thread waited.
void MediaTransport::receive(const uint8_t* data, size_t size) {
  Shared& s = *shared_;
  if (!data || size < 2 || s.closed.load()) return;
  std::lock_guard delivery(s.deliveryMutex);
  if (s.closed.load()) return;
  std::shared_ptr<SrtpSession> session;
  {
    std::lock_guard lock(s.stateMutex);
    session = s.srtp;
  }
  if (!session) {
    s.counters.droppedBeforeStart.fetch_add(1, kRelaxed);
    return;
  }
  auto message = make_message(data, size);
  auto* bytes = reinterpret_cast<uint8_t*>(message->data());

  if (isRtcp(message->data(), size)) {
    const size_t plain = session->unprotectRtcp(bytes, size);
    if (plain == 0) {
      s.counters.unprotectFailed.fetch_add(1, kRelaxed);
      return;
    }
    message->resize(plain);
    message->type = Message::Control;
    s.counters.rtcpReceived.fetch_add(1, kRelaxed);

    // With one track, RTCP goes there unconditionally; with several, a packet naming no SSRC in
    // rtcpBySsrc reaches no track but is still counted in rtcpReceived.
    std::vector<std::shared_ptr<Track>> targets;
    {
      std::lock_guard lock(s.stateMutex);
      if (s.tracks.size() == 1) {
        targets = s.tracks;
      } else {
        // Only the SSRCs that a packet names pick its tracks when there are several.
        std::vector<uint32_t> ssrcs;
        collectRtcpSsrcs(message->data(), message->size(), ssrcs);
        for (uint32_t ssrc : ssrcs)
          if (auto it = s.rtcpBySsrc.find(ssrc); it != s.rtcpBySsrc.end())
            for (const auto& track : it->second)
              if (std::find(targets.begin(), targets.end(), track) == targets.end())
                targets.push_back(track);
      }
    }
    // The loop ends as soon as closed is set, for example by a callback that called close(), which
    // re-enters the recursive deliveryMutex on this thread. Example with three targets: the first
    // two tracks get copies, the third the original.
    for (size_t i = 0; i < targets.size() && !s.closed.load(); ++i) {
      // Each track's chain may change its message: every track but the last gets a copy.
      auto copy = i + 1 < targets.size()
                      ? make_message(message->begin(), message->end(), Message::Control)
                      : message;
      targets[i]->incoming(std::move(copy));
    }
    return;
  }

  const size_t plain = session->unprotectRtp(bytes, size);
  if (plain == 0) {
    s.counters.unprotectFailed.fetch_add(1, kRelaxed);
    return;
  }
  message->resize(plain);
  const auto header = parseRtp(message->data(), message->size());
  if (!header) {
    s.counters.unprotectFailed.fetch_add(1, kRelaxed);
    return;
  }
  s.counters.rtpReceived.fetch_add(1, kRelaxed);
  std::shared_ptr<Track> track;
  {
    std::lock_guard lock(s.stateMutex);
    track = s.routeRtp(*header);
  }
  if (!track) {
    s.counters.unroutable.fetch_add(1, kRelaxed);
    return;
  }
  // The track's current direction is checked at delivery, so this also covers the single-track
  // case, which routeRtp passes through without any check.
  if (!receives(track->direction())) {
    s.counters.droppedByDirection.fetch_add(1, kRelaxed);
    return;
  }
  track->incoming(std::move(message));
}

// A track made after close() is returned already closed and never listed. Otherwise a track with
// an existing mid takes the old one's place in the list and in every routing entry, so routing
// needs no updateRouting(); the old track is not closed here.
std::shared_ptr<Track> MediaTransport::createTrack(Description::Media description) {
  // SRTP will be needed once the handshake is done.
  SrtpSession::prepareLibrary();
  auto track = std::make_shared<Track>(std::move(description), shared_);
  if (shared_->closed.load()) {
    track->close();
    return track;
  }
  std::lock_guard lock(shared_->stateMutex);
  auto& tracks = shared_->tracks;
  const std::string mid = track->mid();
  auto it =
      std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t->mid() == mid; });
  if (it != tracks.end()) {
    const auto replaced = *it;
    *it = track;
    for (auto& [ssrc, routed] : shared_->rtpBySsrc)
      if (routed == replaced) routed = track;
    for (auto& [ssrc, routed] : shared_->rtcpBySsrc)
      std::replace(routed.begin(), routed.end(), replaced, track);
  } else {
    tracks.push_back(track);
  }
  return track;
}

// Drops every binding, learned ones included, and resets the learning budget, then rebuilds. Local
// SSRCs feed RTCP routing only; remote ones feed both maps. Sections whose mid has no track are
// skipped. Example: a remote section listing SSRC 1111 sets rtpBySsrc[1111] and rtcpBySsrc[1111]
// to its track.
void MediaTransport::updateRouting(const Description& local,
                                   const std::optional<Description>& remote) {
  Shared& s = *shared_;
  std::lock_guard lock(s.stateMutex);
  s.rtpBySsrc.clear();
  s.rtcpBySsrc.clear();
  s.learnedSsrcs = 0;
  auto addRtcp = [&](uint32_t ssrc, const std::shared_ptr<Track>& track) {
    auto& list = s.rtcpBySsrc[ssrc];
    if (std::find(list.begin(), list.end(), track) == list.end()) list.push_back(track);
  };
  forEachMediaSection(local, [&](const Description::Media& media) {
    if (auto track = s.trackByMid(media.mid()))
      for (uint32_t ssrc : media.getSSRCs()) addRtcp(ssrc, track);
  });
  if (remote) {
    forEachMediaSection(*remote, [&](const Description::Media& media) {
      if (auto track = s.trackByMid(media.mid()))
        for (uint32_t ssrc : media.getSSRCs()) {
          s.rtpBySsrc[ssrc] = track;
          addRtcp(ssrc, track);
        }
    });
  }
}

// exchange lets only the first caller through. On another thread, taking deliveryMutex waits for a
// running receive() or start() to finish. From a callback on the delivering thread, the recursive
// lock is re-entered and the delivery loop stops at its next closed check.
void MediaTransport::close() {
  Shared& s = *shared_;
  if (s.closed.exchange(true)) return;
  std::lock_guard delivery(s.deliveryMutex);  // waits for a delivery on another thread
  std::vector<std::shared_ptr<Track>> tracks;
  {
    std::lock_guard lock(s.stateMutex);
    tracks.swap(s.tracks);
    s.rtpBySsrc.clear();
    s.rtcpBySsrc.clear();
  }
  for (const auto& track : tracks) {
    track->close();  // its closed callback runs now, before close() returns
    // Callbacks are cleared only after close(), so the closed callback still runs and nothing runs
    // later.
    track->resetCallbacks();
  }
}

MediaTransport::Stats MediaTransport::stats() const {
  const auto& c = shared_->counters;
  Stats stats;
  stats.rtpReceived = c.rtpReceived.load(kRelaxed);
  stats.rtcpReceived = c.rtcpReceived.load(kRelaxed);
  stats.unprotectFailed = c.unprotectFailed.load(kRelaxed);
  stats.unroutable = c.unroutable.load(kRelaxed);
  stats.droppedBeforeStart = c.droppedBeforeStart.load(kRelaxed);
  stats.droppedByDirection = c.droppedByDirection.load(kRelaxed);
  stats.sent = c.sent.load(kRelaxed);
  stats.sendFailed = c.sendFailed.load(kRelaxed);
  return stats;
}

}  // namespace rtc::impl
