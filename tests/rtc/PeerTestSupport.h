#pragma once
// Helpers for tests that connect peer connections of the layer on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/PeerConnection.h"
#include "support/Wait.h"

namespace rtc::test {

using zorvan::test::WaitFor;

inline Configuration LoopbackConfiguration() {
  Configuration config;
  config.bindAddress = "127.0.0.1";
  config.disableAutoNegotiation = false;
  config.forceMediaTransport = true;
  config.mtu = 1200;
  config.maxMessageSize = 65536;
  return config;
}

// Full offer/answer with complete candidate lists. `editOffer`/`editAnswer` may change
// the descriptions on the way.
inline void Negotiate(PeerConnection& offerer, PeerConnection& answerer,
                      const std::function<void(Description&)>& editOffer = nullptr,
                      const std::function<void(Description&)>& editAnswer = nullptr) {
  offerer.setLocalDescription(Description::Type::Offer);
  ASSERT_TRUE(WaitFor(
      [&] { return offerer.gatheringState() == PeerConnection::GatheringState::Complete; }));
  auto offer = *offerer.localDescription();
  if (editOffer) editOffer(offer);
  answerer.setRemoteDescription(Description(offer.generateSdp(), "offer"));
  ASSERT_TRUE(WaitFor(
      [&] { return answerer.gatheringState() == PeerConnection::GatheringState::Complete; }));
  auto answer = *answerer.localDescription();
  if (editAnswer) editAnswer(answer);
  offerer.setRemoteDescription(Description(answer.generateSdp(), "answer"));
}

// The messages one data channel received, in order; the layer's threads add while the test
// reads.
class MessageLog {
 public:
  void Add(message_variant message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  message_variant at(size_t i) {
    std::lock_guard lock(mutex_);
    return messages_.at(i);
  }

 private:
  std::mutex mutex_;
  std::vector<message_variant> messages_;
};

}  // namespace rtc::test
