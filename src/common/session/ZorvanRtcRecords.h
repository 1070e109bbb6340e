#pragma once
// Flat records of the real-time session library: the configuration the transport hands to
// Session::Create, the statistics it polls and the records of the two media callbacks.
// Layouts are fixed (little-endian, natural alignment of a 64-bit process); the transport
// reads and writes them field by field. Padding is never written by the library.
#include <cstddef>
#include <cstdint>

namespace zorvan {

// Result of every session operation that does not return a statistics record.
enum class ZrtcResult : uint32_t {
  Ok = 0,
  InvalidArgument = 1,  // null, empty or over-long text, a value out of range, no peer yet
  InvalidState = 2,     // duplicate name, wrong state, missing or closed channel or track
  LimitReached = 3,     // a table is full, or a send would pass the buffered-amount limit
  Failed = 4,           // the peer layer threw; as a rule an Error event follows
};

struct ZrtcIceServer {
  const char* url;         // stun:, turn: or turns:; null or empty entries are skipped
  const char* username;    // nullable
  const char* credential;  // nullable
};

struct ZrtcAccessUnit {
  const char* stream;  // name of the receiving video track
  const uint8_t* data;
  size_t size;
  uint32_t frameId;
  uint32_t ssrc;
  uint64_t reserved;
  uint32_t keyFrame;
  uint32_t codec;
  uint32_t fecRepaired;
  uint16_t dataShards;
  uint16_t dataShardsReceived;
  uint16_t parityShards;
  uint16_t parityShardsReceived;
  uint8_t blocksRepaired;
};

struct ZrtcAudioFrame {
  const char* track;  // name of the receiving audio track
  const uint8_t* data;
  size_t size;
  uint32_t timestamp;
  uint32_t reserved;
};

// Both callbacks run on the peer layer's media threads, never on the owner thread. The
// records live only for the duration of the call.
using ZrtcAccessUnitCallback = void (*)(void* userData, const ZrtcAccessUnit* unit);
using ZrtcAudioFrameCallback = void (*)(void* userData, const ZrtcAudioFrame* frame);

inline constexpr uint32_t kZrtcSessionConfigSize = 80;

struct ZrtcSessionConfig {
  uint32_t structSize;  // must be kZrtcSessionConfigSize
  const ZrtcIceServer* iceServers;
  size_t iceServerCount;
  uint32_t relayOnly;
  void* userData;
  uint32_t videoCodecs;  // bit 0: H.264, bit 1: H.265
  ZrtcAccessUnitCallback onVideoAccessUnit;
  uint32_t reserved;  // written by the caller, never read
  ZrtcAudioFrameCallback onAudioFrame;
  uint32_t appKeyframeRecovery;
};

// Data of a VideoRate event.
struct ZrtcVideoRate {
  uint32_t bitrate;  // bit/s
  double frameRate;  // 0.0 in a rate controller's report
  uint32_t smoothedRttUs;
  uint32_t congestionWindow;  // bytes
  float rateDivisor;
  uint64_t discardedRow6;  // frame discards of the stream over the last 60 s
  uint64_t discardedRow7;
  float lossPercent;  // 0..100, or -1 when not available
};

struct ZrtcNetworkStats {
  uint32_t rttUs;
  uint64_t reserved;
  uint64_t bytesReceived;
};

// What protects the session: 1 or 0 each, both 0 unless the peer connection is up.
struct ZrtcSecurityState {
  uint8_t encrypted;     // inside DTLS, every media section keyed by DTLS-SRTP
  uint8_t peerVerified;  // the peer's DTLS certificate matched the answer's fingerprint
};

inline constexpr uint32_t kZrtcDataChannelStatsSize = 56;

struct ZrtcDataChannelStats {
  uint32_t structSize;
  uint64_t bufferedAmount;
  uint64_t bufferedAmountPeak;
  uint64_t messagesSent;
  uint64_t sendsRefused;
  uint64_t bufferedAmountLowCount;
  uint64_t longestSendUs;
};

struct ZrtcQueueStats {
  uint64_t pendingTasks;
  uint64_t pendingEvents;
  uint64_t taskPeak;
  uint64_t eventPeak;
  uint64_t longestEventWaitUs;
  uint8_t acceptingTasks;
};

static_assert(sizeof(ZrtcResult) == 4);

static_assert(sizeof(ZrtcIceServer) == 24);
static_assert(offsetof(ZrtcIceServer, username) == 8);
static_assert(offsetof(ZrtcIceServer, credential) == 16);

static_assert(sizeof(ZrtcSessionConfig) == kZrtcSessionConfigSize);
static_assert(offsetof(ZrtcSessionConfig, iceServers) == 8);
static_assert(offsetof(ZrtcSessionConfig, iceServerCount) == 16);
static_assert(offsetof(ZrtcSessionConfig, relayOnly) == 24);
static_assert(offsetof(ZrtcSessionConfig, userData) == 32);
static_assert(offsetof(ZrtcSessionConfig, videoCodecs) == 40);
static_assert(offsetof(ZrtcSessionConfig, onVideoAccessUnit) == 48);
static_assert(offsetof(ZrtcSessionConfig, reserved) == 56);
static_assert(offsetof(ZrtcSessionConfig, onAudioFrame) == 64);
static_assert(offsetof(ZrtcSessionConfig, appKeyframeRecovery) == 72);

static_assert(sizeof(ZrtcAccessUnit) == 64);
static_assert(offsetof(ZrtcAccessUnit, data) == 8);
static_assert(offsetof(ZrtcAccessUnit, size) == 16);
static_assert(offsetof(ZrtcAccessUnit, frameId) == 24);
static_assert(offsetof(ZrtcAccessUnit, ssrc) == 28);
static_assert(offsetof(ZrtcAccessUnit, reserved) == 32);
static_assert(offsetof(ZrtcAccessUnit, keyFrame) == 40);
static_assert(offsetof(ZrtcAccessUnit, codec) == 44);
static_assert(offsetof(ZrtcAccessUnit, fecRepaired) == 48);
static_assert(offsetof(ZrtcAccessUnit, dataShards) == 52);
static_assert(offsetof(ZrtcAccessUnit, dataShardsReceived) == 54);
static_assert(offsetof(ZrtcAccessUnit, parityShards) == 56);
static_assert(offsetof(ZrtcAccessUnit, parityShardsReceived) == 58);
static_assert(offsetof(ZrtcAccessUnit, blocksRepaired) == 60);

static_assert(sizeof(ZrtcAudioFrame) == 32);
static_assert(offsetof(ZrtcAudioFrame, data) == 8);
static_assert(offsetof(ZrtcAudioFrame, size) == 16);
static_assert(offsetof(ZrtcAudioFrame, timestamp) == 24);
static_assert(offsetof(ZrtcAudioFrame, reserved) == 28);

static_assert(sizeof(ZrtcVideoRate) == 56);
static_assert(offsetof(ZrtcVideoRate, frameRate) == 8);
static_assert(offsetof(ZrtcVideoRate, smoothedRttUs) == 16);
static_assert(offsetof(ZrtcVideoRate, congestionWindow) == 20);
static_assert(offsetof(ZrtcVideoRate, rateDivisor) == 24);
static_assert(offsetof(ZrtcVideoRate, discardedRow6) == 32);
static_assert(offsetof(ZrtcVideoRate, discardedRow7) == 40);
static_assert(offsetof(ZrtcVideoRate, lossPercent) == 48);

static_assert(sizeof(ZrtcSecurityState) == 2);
static_assert(offsetof(ZrtcSecurityState, peerVerified) == 1);

static_assert(sizeof(ZrtcNetworkStats) == 24);
static_assert(offsetof(ZrtcNetworkStats, reserved) == 8);
static_assert(offsetof(ZrtcNetworkStats, bytesReceived) == 16);

static_assert(sizeof(ZrtcDataChannelStats) == kZrtcDataChannelStatsSize);
static_assert(offsetof(ZrtcDataChannelStats, bufferedAmount) == 8);
static_assert(offsetof(ZrtcDataChannelStats, bufferedAmountPeak) == 16);
static_assert(offsetof(ZrtcDataChannelStats, messagesSent) == 24);
static_assert(offsetof(ZrtcDataChannelStats, sendsRefused) == 32);
static_assert(offsetof(ZrtcDataChannelStats, bufferedAmountLowCount) == 40);
static_assert(offsetof(ZrtcDataChannelStats, longestSendUs) == 48);

static_assert(sizeof(ZrtcQueueStats) == 48);
static_assert(offsetof(ZrtcQueueStats, pendingEvents) == 8);
static_assert(offsetof(ZrtcQueueStats, taskPeak) == 16);
static_assert(offsetof(ZrtcQueueStats, eventPeak) == 24);
static_assert(offsetof(ZrtcQueueStats, longestEventWaitUs) == 32);
static_assert(offsetof(ZrtcQueueStats, acceptingTasks) == 40);

}  // namespace zorvan
