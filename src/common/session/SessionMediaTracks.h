#pragma once
// Handler chains of a session's negotiated tracks and the conversion of what they deliver
// into the flat records of the media callbacks.
//
// Each Make* function reads the track's negotiated section, builds the chain and returns
// its head together with what the track record keeps; it throws std::runtime_error with
// the message below when the section lacks the format the chain needs. The frame callbacks
// returned here are to be registered on the track; like the callbacks given to the native
// receiver they run on the peer layer's media threads (or the receiver's timer) and touch
// only their captured name and the sink, so they never block the owner thread. They call
// the sink inside a MediaCallbackScope, so that a sink that calls a blocking session
// operation is caught (ZorvanRtcSession.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/video/AccessUnit.h"
#include "common/video/NativeVideoDepacketizer.h"
#include "common/video/NativeVideoReceiverHandler.h"
#include "common/session/ZorvanRtcRecords.h"
#include "rtc/Description.h"
#include "rtc/FrameInfo.h"
#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"
#include "rtc/Track.h"

namespace zorvan {

class ScreamController;
class ScreamSenderHandler;

inline constexpr const char* kNativeNotNegotiatedMessage =
    "Native SCReAM payload was not negotiated";
inline constexpr const char* kNoVideoCodecMessage = "No supported video codec was negotiated";
inline constexpr const char* kOpusNotNegotiatedMessage = "Opus was not negotiated";

inline constexpr uint32_t kOpusClockRate = 48000;
inline constexpr size_t kAudioNackHistory = 64;
inline constexpr uint32_t kDefaultVideoTargetBitrate = 20000000;
inline constexpr double kDefaultVideoFrameRate = 120.0;
inline constexpr uint8_t kDefaultPacketizerSetting = 2;

// Where received media goes: the application's callbacks from the session configuration.
struct MediaSink {
  void* userData = nullptr;
  ZrtcAccessUnitCallback onVideoAccessUnit = nullptr;
  ZrtcAudioFrameCallback onAudioFrame = nullptr;
};

// The records handed to the application. `stream`/`track` point at the caller's name.
ZrtcAccessUnit NativeAccessUnitRecord(const char* stream, const protocol::CompletedAccessUnit& unit,
                                      uint32_t ssrc);
ZrtcAccessUnit FrameAccessUnitRecord(const char* stream, const rtc::binary& frame,
                                     const rtc::FrameInfo& info, uint32_t codec);
ZrtcAudioFrame AudioFrameRecord(const char* track, const rtc::binary& frame,
                                const rtc::FrameInfo& info);
// The VideoRate data announced for a sending video track without native media.
ZrtcVideoRate InitialVideoRate(uint32_t targetBitrate, double frameRate);

// Receiving video, native payload: the receiver handler alone.
struct NativeReceiverChain {
  std::shared_ptr<NativeVideoReceiverHandler> handler;
  uint8_t payloadType = 0;
};
NativeReceiverChain MakeNativeReceiver(const rtc::Description::Media& section, std::string name,
                                       MediaSink sink, std::function<void()> onKeyframeNeeded,
                                       bool appKeyframeRecovery,
                                       ReceiverEnvironment environment = {});

// Receiving video, H.264 (preferred) or H.265: the depacketizer with Annex-B start codes
// and the frame callback that hands whole frames to the sink.
struct DepacketizerChain {
  std::shared_ptr<rtc::MediaHandler> handler;
  uint32_t codec = 0;  // 1 H.264, 2 H.265
  rtc::Track::FrameCallback onFrame;
};
DepacketizerChain MakeVideoDepacketizer(const rtc::Description::Media& section, std::string name,
                                        MediaSink sink);

// Sending video, native payload: the SCReAM sender handler followed by a PLI handler, and
// the track's packetizer state.
struct NativeSenderChain {
  std::shared_ptr<ScreamSenderHandler> handler;
  uint8_t payloadType = 0;
  std::unique_ptr<protocol::NativeVideoPacketizer, void (*)(protocol::NativeVideoPacketizer*)>
      packetizer{nullptr, protocol::NativeVideoPacketizer::Destroy};
};
NativeSenderChain MakeNativeSender(const rtc::Description::Media& section,
                                   std::shared_ptr<ScreamController> controller, uint32_t ssrc,
                                   uint8_t packetizerSetting,
                                   std::function<void()> onKeyframeRequest);

// Audio, Opus. Sending: packetizer, sender reports, NACK responder keeping 64 packets on one
// packetization configuration. Receiving: depacketizer and receiver reports, with the frame
// callback that hands each Opus packet to the sink.
struct AudioChain {
  std::shared_ptr<rtc::MediaHandler> handler;
  uint8_t payloadType = 0;
  std::shared_ptr<rtc::RtpPacketizationConfig> packetizationConfig;  // sending only
  rtc::Track::FrameCallback onFrame;                                 // receiving only
};
AudioChain MakeAudioSender(const rtc::Description::Media& section, const std::string& name,
                           uint32_t ssrc);
AudioChain MakeAudioReceiver(const rtc::Description::Media& section, std::string name,
                             MediaSink sink);

}  // namespace zorvan
