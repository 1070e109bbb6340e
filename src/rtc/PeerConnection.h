#pragma once
// A WebRTC peer connection: ICE (libnice), DTLS 1.2 with DTLS-SRTP, SCTP data channels
// and, with the media part of the layer, media tracks. Its work runs on the layer's
// network thread; methods may be called from any thread. Callbacks run on the network
// thread and never inside the call that caused them, except onTrack, which runs inside
// setRemoteDescription on the calling thread. After close() returns no callback runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/Description.h"

namespace rtc {

class Track;
namespace impl {
class PeerConnectionCore;
}

class PeerConnection {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
  enum class GatheringState { New, InProgress, Complete };
  enum class SignalingState {
    Stable,
    HaveLocalOffer,
    HaveRemoteOffer,
    HaveLocalPranswer,
    HaveRemotePranswer
  };

  PeerConnection();
  // Throws std::invalid_argument for settings the layer does not support (ICE over TCP,
  // UDP multiplexing, an RSA certificate, an empty port range).
  explicit PeerConnection(Configuration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void close();

  const Configuration& config() const { return config_; }
  State state() const;
  GatheringState gatheringState() const;
  SignalingState signalingState() const;

  // The local description with the candidates gathered so far.
  std::optional<Description> localDescription() const;
  std::optional<Description> remoteDescription() const;
  size_t remoteMaxMessageSize() const;

  // Creates an offer (in state stable) or an answer (with a remote offer) and starts
  // gathering. Throws std::logic_error for a type that the signaling state forbids.
  void setLocalDescription(Description::Type type = Description::Type::Unspec);
  // Applies the peer's offer or answer. Throws std::invalid_argument for a description
  // that cannot be used (no ICE credentials, no usable fingerprint, no media section)
  // and std::logic_error for one that the signaling state forbids (an answer in stable).
  void setRemoteDescription(Description description);
  void addRemoteCandidate(Candidate candidate);

  // The nominated pair, each candidate in its "candidate:..." form.
  bool getSelectedCandidatePair(Candidate* local, Candidate* remote);
  // Data-channel payload bytes sent and received on the SCTP association.
  size_t bytesSent() const;
  size_t bytesReceived() const;

  // What protects the connection, read at any time. Both are false until DTLS is up and
  // again once the connection leaves the connected state.
  struct Security {
    // DTLS is up, so the data channels run inside it, and every media section is keyed
    // by DTLS-SRTP (the media transport drops media until it is).
    bool encrypted = false;
    // The peer's DTLS certificate matched the fingerprint of its description during the
    // handshake.
    bool peerVerified = false;
  };
  Security security() const;

  std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});
  // Flow control of received data-channel messages: at most `messages` messages and
  // `bytes` bytes are in the application's hands at one time, each held through its
  // receive credit (onMessageWithCredit). Beyond that the connection takes nothing more
  // from the SCTP association, whose receive window then holds the peer back; taking
  // resumes once half the window is free again. Without a window (the default) messages
  // are taken as they come. Throws std::invalid_argument for a window that cannot hold one
  // message of the configured maximum size.
  void setReceiveWindow(size_t messages, size_t bytes);
  // Adds a media section to later offers and answers; the track opens once DTLS-SRTP is
  // up. Throws std::runtime_error when the layer is built without its media part.
  std::shared_ptr<Track> addTrack(Description::Media description);

  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);
  void onTrack(std::function<void(std::shared_ptr<Track>)> callback);
  void onLocalDescription(std::function<void(Description)> callback);
  void onLocalCandidate(std::function<void(Candidate)> callback);
  void onStateChange(std::function<void(State)> callback);
  void onGatheringStateChange(std::function<void(GatheringState)> callback);
  void onSignalingStateChange(std::function<void(SignalingState)> callback);
  void resetCallbacks();

 private:
  const Configuration config_;
  std::shared_ptr<impl::PeerConnectionCore> core_;
};

const char* ToString(PeerConnection::State state);
const char* ToString(PeerConnection::GatheringState state);

}  // namespace rtc
