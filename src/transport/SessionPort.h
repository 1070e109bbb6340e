#pragma once
// SessionPort: the operations of zorvan::Session that the transport uses, behind an
// interface so that tests can put a scripted fake in its place. LibrarySession forwards
// to the real session library; its operations throw std::runtime_error("RTC session is
// stopping") once the session no longer accepts tasks, exactly like the library does.
// SessionFactory makes one port per connection attempt with the event callback.
//
// Thread contract: as zorvan::Session: any thread; the event callback runs on the
// session's owner thread.
#include <functional>
#include <memory>
#include <vector>

#include "common/session/ZorvanRtcSession.h"

namespace zorvanesse::transport {

using zorvan::ZrtcResult;

class SessionPort {
 public:
  virtual ~SessionPort() = default;
  virtual ZrtcResult Create(zorvan::ZrtcSessionConfig config) = 0;
  virtual ZrtcResult AddVideo(const char* name, bool send) = 0;
  virtual ZrtcResult AddAudio(const char* name, bool send) = 0;
  virtual ZrtcResult AddChannel(const char* label, bool reliable, int maxRetransmits) = 0;
  virtual ZrtcResult CreateOffer() = 0;
  virtual ZrtcResult SetRemote(bool offer, const char* sdp) = 0;
  virtual ZrtcResult SendMessage(const char* label, const void* data, size_t size,
                                 bool binary) = 0;
  virtual ZrtcResult SendPacket(const char* label, std::vector<std::byte>& packet,
                                size_t bufferLimit) = 0;
  virtual ZrtcResult SendAudio(const char* track, const void* data, size_t size,
                               unsigned timestamp) = 0;
  virtual zorvan::ZrtcNetworkStats NetworkStats() = 0;
  // Scripted sessions that do not say otherwise are not protected.
  virtual zorvan::ZrtcSecurityState SecurityState() { return {}; }
  virtual zorvan::ZrtcDataChannelStats ChannelStats(const char* label) = 0;
  virtual zorvan::ZrtcQueueStats QueueStats() = 0;
  virtual void Stop() = 0;
};

using SessionEventCallback = std::function<void(zorvan::Session::Event)>;
using SessionFactory = std::function<std::shared_ptr<SessionPort>(SessionEventCallback)>;

// The port over the real session library.
class LibrarySession final : public SessionPort {
 public:
  explicit LibrarySession(SessionEventCallback onEvent)
      : session_(std::make_shared<zorvan::Session>(std::move(onEvent))) {}
  ~LibrarySession() override { session_->Stop(); }

  ZrtcResult Create(zorvan::ZrtcSessionConfig config) override { return session_->Create(config); }
  ZrtcResult AddVideo(const char* name, bool send) override { return session_->AddVideo(name, send); }
  ZrtcResult AddAudio(const char* name, bool send) override { return session_->AddAudio(name, send); }
  ZrtcResult AddChannel(const char* label, bool reliable, int maxRetransmits) override {
    return session_->AddChannel(label, reliable, maxRetransmits);
  }
  ZrtcResult CreateOffer() override { return session_->CreateOffer(); }
  ZrtcResult SetRemote(bool offer, const char* sdp) override {
    return session_->SetRemote(offer, sdp);
  }
  ZrtcResult SendMessage(const char* label, const void* data, size_t size, bool binary) override {
    return session_->Send(label, data, size, binary);
  }
  ZrtcResult SendPacket(const char* label, std::vector<std::byte>& packet,
                        size_t bufferLimit) override {
    return session_->Send(label, packet, bufferLimit);
  }
  ZrtcResult SendAudio(const char* track, const void* data, size_t size,
                       unsigned timestamp) override {
    return session_->SendAudio(track, data, size, timestamp);
  }
  zorvan::ZrtcNetworkStats NetworkStats() override { return session_->NetworkStats(); }
  zorvan::ZrtcSecurityState SecurityState() override { return session_->SecurityState(); }
  zorvan::ZrtcDataChannelStats ChannelStats(const char* label) override {
    return session_->ChannelStats(label);
  }
  zorvan::ZrtcQueueStats QueueStats() override { return session_->QueueStats(); }
  void Stop() override { session_->Stop(); }

 private:
  std::shared_ptr<zorvan::Session> session_;
};

inline SessionFactory LibrarySessionFactory() {
  return [](SessionEventCallback onEvent) -> std::shared_ptr<SessionPort> {
    return std::make_shared<LibrarySession>(std::move(onEvent));
  };
}

}  // namespace zorvanesse::transport
