#pragma once
// ICE (RFC 8445) over UDP with libnice: one stream with one component (BUNDLE and
// rtcp-mux), regular nomination, consent freshness, STUN and TURN-over-UDP servers.
// Created, driven and closed on the network thread; send() may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;

namespace rtc::impl {

class IceTransport {
 public:
  enum class State { New, Checking, Connected, Failed, Disconnected };

  // A server with its address resolved to an IP literal (libnice takes no names).
  struct Server {
    std::string address;
    uint16_t port = 3478;
    bool turn = false;
    std::string username;
    std::string password;
  };

  struct Callbacks {
    std::function<void(Candidate)> onCandidate;
    std::function<void()> onGatheringDone;
    std::function<void(State)> onStateChange;
    std::function<void(const uint8_t* data, size_t size)> onData;
  };

  // Throws std::runtime_error when libnice cannot create the agent or stream.
  IceTransport(const Configuration& config, const std::vector<Server>& servers, bool controlling,
               Callbacks callbacks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  std::string localUfrag() const { return ufrag_; }
  std::string localPwd() const { return pwd_; }
  void gather();
  bool gatheringStarted() const { return gathering_; }
  void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // False when libnice cannot use the candidate (a host name, TCP, an unknown type).
  bool addRemoteCandidate(const Candidate& candidate);
  bool send(const uint8_t* data, size_t size);
  bool selectedPair(Candidate* local, Candidate* remote) const;
  void close();

  static std::optional<Candidate> ToCandidate(const NiceCandidate* candidate);

 private:
  static void OnCandidate(NiceAgent* agent, NiceCandidate* candidate, void* data);
  static void OnGatheringDone(NiceAgent* agent, unsigned stream, void* data);
  static void OnStateChanged(NiceAgent* agent, unsigned stream, unsigned component, unsigned state,
                             void* data);
  static void OnSelectedPair(NiceAgent* agent, unsigned stream, unsigned component,
                             NiceCandidate* local, NiceCandidate* remote, void* data);
  static void OnReceive(NiceAgent* agent, unsigned stream, unsigned component, unsigned size,
                        char* buffer, void* data);

  Callbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_;
  std::string pwd_;
  bool gathering_ = false;
  bool relayOnly_ = false;
  State state_ = State::New;
  bool everConnected_ = false;

  mutable std::mutex mutex_;  // guards closed_ for send() and the selected pair
  bool closed_ = false;
  std::optional<Candidate> selectedLocal_;
  std::optional<Candidate> selectedRemote_;
};

}  // namespace rtc::impl
