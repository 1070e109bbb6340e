#pragma once
// The media side of a peer connection: SRTP/SRTCP over the DTLS-SRTP keys, routing of
// received RTP and RTCP to tracks, and the tracks' way back to the network.
//
// The peer connection owns one MediaTransport. It hands over every received datagram
// whose first byte lies in 128..191 (RTP and RTCP, RFC 7983) and starts the transport
// once the DTLS handshake has negotiated an SRTP profile. Tracks created here stay
// closed for sending until then.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "rtc/Description.h"

namespace rtc {
class Track;
}

namespace rtc::impl {

class MediaTransport {
 public:
  // Sends one datagram on the ICE transport; answers false when it could not be sent.
  using DatagramSender = std::function<bool(const uint8_t* data, size_t size)>;

  // Counters of the received path, for statistics and tests.
  struct Stats {
    uint64_t rtpReceived = 0;         // RTP packets that decrypted
    uint64_t rtcpReceived = 0;        // RTCP compound packets that decrypted
    uint64_t unprotectFailed = 0;     // authentication, replay or format failures
    uint64_t unroutable = 0;          // RTP without a receiving track for its SSRC
    uint64_t droppedBeforeStart = 0;  // datagrams before the keys were known
    uint64_t droppedByDirection = 0;  // RTP for a track that does not receive
    uint64_t sent = 0;                // protected datagrams handed to the sender
    uint64_t sendFailed = 0;          // protect or send failures
  };

  explicit MediaTransport(DatagramSender sendDatagram);
  ~MediaTransport();
  MediaTransport(const MediaTransport&) = delete;
  MediaTransport& operator=(const MediaTransport&) = delete;

  // Called after the DTLS handshake. `srtpProfileId` is the negotiated DTLS-SRTP
  // protection profile (RFC 5764: 0x0001 AES128_CM_HMAC_SHA1_80, 0x0007
  // AEAD_AES_128_GCM); `keyingMaterial` is the export with the label
  // "EXTRACTOR-dtls_srtp": client key, server key, client salt, server salt. Returns
  // false (and stays stopped) for an unknown profile or material of the wrong size.
  // Opens every track.
  bool start(unsigned long srtpProfileId, std::span<const uint8_t> keyingMaterial,
             bool isDtlsClient);

  // One received datagram (first byte 128..191). Decrypts it and delivers it through
  // the handler chain of the track(s) it belongs to, on the calling thread. Malformed,
  // unauthenticated or unroutable datagrams are counted and dropped.
  void receive(const uint8_t* data, size_t size);

  // A track for one media section. Its mid identifies it; a second track with the same
  // mid replaces the first in routing.
  std::shared_ptr<Track> createTrack(Description::Media description);

  // Rebuilds SSRC routing from the a=ssrc lines of both descriptions: RTP from a remote
  // SSRC goes to the track of the section that lists it; RTCP goes to every track whose
  // section (local or remote) lists an SSRC that the RTCP packet names. With a single
  // track, that track gets everything.
  void updateRouting(const Description& local, const std::optional<Description>& remote);

  // Closes every track and stops the transport. After it returns no callback runs,
  // nothing is delivered and nothing more is sent. Safe to call from a track callback
  // and more than once.
  void close();

  Stats stats() const;

  // The number of unknown SSRCs that may be bound to a track by payload type.
  static constexpr size_t kMaxLearnedSsrcs = 64;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace rtc::impl
