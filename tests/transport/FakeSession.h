/*
 * Implements SessionPort over in-memory state. Most overrides call Check first, which throws while
 * stopping is set, then take mutex_ and record or store what they were given. They answer through
 * Result, which looks the call's name up in failCall and returns Ok when the name is absent. The
 * accessors copy recorded state out under the same mutex, so a test can read it while another
 * thread drives the port. stopping and busyCount are atomics a test sets directly, and events
 * reach the callback only through Emit, on the calling thread.
 */
#pragma once
// A scripted stand-in for the session library behind the transport's SessionPort: it
// records every call, answers with scripted results, delivers events and media callbacks
// when the test says so, and can start "stopping", after which every call throws the
// library's "RTC session is stopping" exactly as the real session does.
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/SessionPort.h"

namespace zorvanesse::transport::test {

// One ICE server from the config given to Create, copied into owned strings in the config's order.
struct IceEntry {
  std::string url, username, credential;
};

// One payload captured by SendMessage or SendPacket; bufferLimit stays 0 for SendMessage, which is
// given none.
struct SentMessage {
  std::string label;
  std::vector<uint8_t> bytes;
  size_t bufferLimit = 0;
};

class FakeSession final : public SessionPort {
 public:
  explicit FakeSession(SessionEventCallback onEvent) : onEvent_(std::move(onEvent)) {}

  // Scripting.
  std::map<std::string, ZrtcResult> failCall;  // call ("AddChannel:label", "SetRemote", ...)
  // Set directly by a test or by Stop; once true, Check throws before any lock is taken or
  // anything is recorded.
  std::atomic<bool> stopping{false};
  std::atomic<int> busyCount{0};  // LimitReached answers still to give on input channels

  // Converts the uint8_t data to std::byte element by element, then calls the event callback
  // synchronously without holding mutex_, so the callback may call back into the fake.
  void Emit(zorvan::Session::EventKind kind, std::string text = {}, std::vector<uint8_t> data = {},
            bool binary = true) {
    zorvan::Session::Event e;
    e.kind = kind;
    e.text = std::move(text);
    e.data.resize(data.size());
    for (size_t i = 0; i < data.size(); ++i) e.data[i] = std::byte(data[i]);
    e.binary = binary;
    onEvent_(std::move(e));
  }

  // Each accessor returns a copy taken under mutex_, so the result does not change as later calls
  // are recorded.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string LastCall() {
    std::lock_guard lock(mutex_);
    return calls_.empty() ? std::string() : calls_.back();
  }
  std::vector<SentMessage> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<IceEntry> Ice() {
    std::lock_guard lock(mutex_);
    return ice_;
  }
  zorvan::ZrtcSessionConfig Config() {
    std::lock_guard lock(mutex_);
    return config_;
  }
  std::string RemoteSdp() {
    std::lock_guard lock(mutex_);
    return remote_;
  }
  bool Stopped() const { return stopped_.load(); }

  // iceServerCount must not exceed the entries iceServers points to. Repeated Create calls append
  // to ice_, while config_ is overwritten.
  ZrtcResult Create(zorvan::ZrtcSessionConfig config) override {
    Check();
    std::lock_guard lock(mutex_);
    config_ = config;
    for (size_t i = 0; i < config.iceServerCount; ++i)
      ice_.push_back({config.iceServers[i].url, config.iceServers[i].username,
                      config.iceServers[i].credential});
    return Record("Create");
  }
  ZrtcResult AddVideo(const char* name, bool send) override {
    Check();
    std::lock_guard lock(mutex_);
    return Record(std::string("AddVideo:") + name + (send ? ":send" : ":recv"));
  }
  ZrtcResult AddAudio(const char* name, bool send) override {
    Check();
    std::lock_guard lock(mutex_);
    return Record(std::string("AddAudio:") + name + (send ? ":send" : ":recv"));
  }
  ZrtcResult AddChannel(const char* label, bool reliable, int maxRetransmits) override {
    Check();
    std::lock_guard lock(mutex_);
    // For label "x", reliable and 3 retransmits the recorded name, and its failCall key, is
    // "AddChannel:x:reliable:3"; unreliable gives ":unordered:" in the middle.
    return Record(std::string("AddChannel:") + label + (reliable ? ":reliable:" : ":unordered:") +
                  std::to_string(maxRetransmits));
  }
  ZrtcResult CreateOffer() override {
    Check();
    std::lock_guard lock(mutex_);
    return Record("CreateOffer");
  }
  // The first argument is ignored; only the SDP text is kept for RemoteSdp.
  ZrtcResult SetRemote(bool, const char* sdp) override {
    Check();
    std::lock_guard lock(mutex_);
    remote_ = sdp;
    return Record("SetRemote");
  }
  // Sends go through Result, not Record: they show up in Sent but never in Calls, and their
  // failCall key is "Send:" plus the label.
  ZrtcResult SendMessage(const char* label, const void* data, size_t size, bool) override {
    Check();
    std::lock_guard lock(mutex_);
    const auto* p = static_cast<const uint8_t*>(data);
    sent_.push_back({label, std::vector<uint8_t>(p, p + size), 0});
    return Result(std::string("Send:") + label);
  }
  ZrtcResult SendPacket(const char* label, std::vector<std::byte>& packet,
                        size_t bufferLimit) override {
    Check();
    const std::string name(label);
    // Only the two input channel labels consume busyCount. LimitReached is returned before the
    // lock and before anything is recorded, so the packet stays intact for a retry. For example,
    // busyCount 2 makes the first two input sends busy and the third succeed.
    if ((name == "zorvanesse/mouse/1" || name == "zorvanesse/keyboard/1") && busyCount.load() > 0) {
      busyCount.fetch_sub(1);
      return ZrtcResult::LimitReached;
    }
    std::lock_guard lock(mutex_);
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    sent_.push_back({label, std::vector<uint8_t>(p, p + packet.size()), bufferLimit});
    // Clearing the packet after copying it shows the caller the payload was taken; a LimitReached
    // answer leaves it untouched.
    packet.clear();
    return Result("Send:" + name);
  }
  ZrtcResult SendAudio(const char* track, const void*, size_t, unsigned) override {
    Check();
    std::lock_guard lock(mutex_);
    return Result(std::string("SendAudio:") + track);
  }
  // The stats calls check for stopping but take no lock and return fixed values: rttUs 12345 here,
  // and zero elsewhere apart from structSize.
  zorvan::ZrtcNetworkStats NetworkStats() override {
    Check();
    zorvan::ZrtcNetworkStats stats{};
    stats.rttUs = 12345;
    return stats;
  }
  zorvan::ZrtcDataChannelStats ChannelStats(const char*) override {
    Check();
    zorvan::ZrtcDataChannelStats stats{};
    stats.structSize = zorvan::kZrtcDataChannelStatsSize;
    return stats;
  }
  // Skips Check, so it still answers after Stop.
  zorvan::ZrtcQueueStats QueueStats() override { return {}; }
  // After this every call that runs Check throws, and Stopped reports true.
  void Stop() override {
    stopping = true;
    stopped_ = true;
  }

 private:
  void Check() {
    if (stopping.load()) throw std::runtime_error("RTC session is stopping");
  }
  // failCall is read without mutex_, so a test should script it before driving the fake from other
  // threads.
  ZrtcResult Result(const std::string& call) {
    auto it = failCall.find(call);
    return it == failCall.end() ? ZrtcResult::Ok : it->second;
  }
  // Callers must hold mutex_, since this appends to calls_.
  ZrtcResult Record(const std::string& call) {
    calls_.push_back(call);
    return Result(call);
  }

  SessionEventCallback onEvent_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<SentMessage> sent_;
  std::vector<IceEntry> ice_;
  zorvan::ZrtcSessionConfig config_{};
  std::string remote_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zorvanesse::transport::test
