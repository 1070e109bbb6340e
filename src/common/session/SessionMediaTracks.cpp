/*
 * Builds each negotiated track's handler chain from its media section and turns what the chain
 * delivers into the flat callback records. Most builders first look up the payload type they need
 * in the section, which throws std::runtime_error when the format is missing. They then create the
 * head handler and append further handlers with addToChain. The receiving builders also return a
 * callback that captures the track name and the sink by value. Each record is built on the stack,
 * points into the frame and the captured name, and lives only for the sink call.
 */
#include "common/session/SessionMediaTracks.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "common/scream/ScreamSenderHandler.h"
#include "common/session/MediaCallbackScope.h"
#include "common/session/SessionMediaSdp.h"
#include "rtc/H264RtpDepacketizer.h"
#include "rtc/H265RtpDepacketizer.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"

namespace zorvan {

namespace {

// `message` becomes the what() text of the exception that the Make* builders document for a
// section lacking `format`.
uint8_t RequirePayloadType(const rtc::Description::Media& section, std::string_view format,
                           const char* message) {
  std::optional<uint8_t> payloadType = FindPayloadType(section, format);
  if (!payloadType) throw std::runtime_error(message);
  return *payloadType;
}

}  // namespace

ZrtcAccessUnit NativeAccessUnitRecord(const char* stream, const protocol::CompletedAccessUnit& unit,
                                      uint32_t ssrc) {
  ZrtcAccessUnit record{};
  record.stream = stream;
  // The payload starts payloadOffset bytes into the unit's buffer, so 1000 bytes with offset 12
  // give size 988. An offset equal to the size gives an empty payload. A larger offset leaves data
  // null and size 0 from the zero-initialized record.
  if (unit.payloadOffset <= unit.bytes.size()) {
    record.data = reinterpret_cast<const uint8_t*>(unit.bytes.data()) + unit.payloadOffset;
    record.size = unit.bytes.size() - unit.payloadOffset;
  }
  // If frameNumber is wider than 32 bits, the cast keeps only its low 32 bits.
  record.frameId = static_cast<uint32_t>(unit.frameNumber);
  record.ssrc = ssrc;
  record.keyFrame = unit.IsKey() ? 1 : 0;
  record.codec = unit.codec;
  record.fecRepaired = unit.fecRepaired ? 1 : 0;
  record.dataShards = unit.dataShards;
  record.dataShardsReceived = unit.dataShardsReceived;
  record.parityShards = unit.parityShards;
  record.parityShardsReceived = unit.parityShardsReceived;
  record.blocksRepaired = unit.blocksRepaired;
  return record;
}

ZrtcAccessUnit FrameAccessUnitRecord(const char* stream, const rtc::binary& frame,
                                     const rtc::FrameInfo& info, uint32_t codec) {
  ZrtcAccessUnit record{};
  record.stream = stream;
  record.data = reinterpret_cast<const uint8_t*>(frame.data());
  record.size = frame.size();
  // The frame's FrameInfo timestamp is used as frameId. ssrc, keyFrame and all FEC fields stay
  // zero here.
  record.frameId = info.timestamp;
  record.codec = codec;
  return record;
}

ZrtcAudioFrame AudioFrameRecord(const char* track, const rtc::binary& frame,
                                const rtc::FrameInfo& info) {
  ZrtcAudioFrame record{};
  record.track = track;
  record.data = reinterpret_cast<const uint8_t*>(frame.data());
  record.size = frame.size();
  record.timestamp = info.timestamp;
  return record;
}

ZrtcVideoRate InitialVideoRate(uint32_t targetBitrate, double frameRate) {
  ZrtcVideoRate rate{};
  rate.bitrate = targetBitrate;
  rate.frameRate = frameRate;
  rate.rateDivisor = 1.0f;
  // -1 marks loss as not available. smoothedRttUs, congestionWindow and both discard counters stay
  // zero from the value-initialization.
  rate.lossPercent = -1.0f;
  return rate;
}

NativeReceiverChain MakeNativeReceiver(const rtc::Description::Media& section, std::string name,
                                       MediaSink sink, std::function<void()> onKeyframeNeeded,
                                       bool appKeyframeRecovery, ReceiverEnvironment environment) {
  NativeReceiverChain chain;
  chain.payloadType = RequirePayloadType(section, kNativeFormat, kNativeNotNegotiatedMessage);
  // The lambda owns its copy of the name, so the record's stream pointer is valid whenever the
  // handler calls it. The sink is copied, so the track keeps the callbacks it was built with.
  auto onUnit = [name = std::move(name), sink](const protocol::CompletedAccessUnit& unit,
                                               const uint32_t& ssrc) {
    // With no video callback configured, every unit is dropped here before a record is built.
    if (sink.onVideoAccessUnit == nullptr) return;
    const ZrtcAccessUnit record = NativeAccessUnitRecord(name.c_str(), unit, ssrc);
    // For the length of the sink call, the scope marks this thread as inside a media callback. A
    // blocking session operation called from the sink is then caught by ExpectMayWait.
    const MediaCallbackScope scope;
    sink.onVideoAccessUnit(sink.userData, &record);
  };
  chain.handler = std::make_shared<NativeVideoReceiverHandler>(
      chain.payloadType, std::move(onUnit), std::move(onKeyframeNeeded), appKeyframeRecovery,
      std::move(environment));
  return chain;
}

DepacketizerChain MakeVideoDepacketizer(const rtc::Description::Media& section, std::string name,
                                        MediaSink sink) {
  DepacketizerChain chain;
  // H.264 is tried first, so a section that negotiates both codecs uses H.264. The codec number
  // matches the record's codec field: 1 for H.264, 2 for H.265.
  if (FindPayloadType(section, "H264")) {
    chain.handler =
        std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnitSeparator::StartSequence);
    chain.codec = 1;
  } else if (FindPayloadType(section, "H265")) {
    chain.handler =
        std::make_shared<rtc::H265RtpDepacketizer>(rtc::NalUnitSeparator::StartSequence);
    chain.codec = 2;
  } else {
    throw std::runtime_error(kNoVideoCodecMessage);
  }
  // codec is captured by value because chain is returned by value and must not be referenced from
  // the callback.
  chain.onFrame = [name = std::move(name), sink, codec = chain.codec](rtc::binary frame,
                                                                      rtc::FrameInfo info) {
    if (sink.onVideoAccessUnit == nullptr) return;
    const ZrtcAccessUnit record = FrameAccessUnitRecord(name.c_str(), frame, info, codec);
    const MediaCallbackScope scope;
    sink.onVideoAccessUnit(sink.userData, &record);
  };
  return chain;
}

NativeSenderChain MakeNativeSender(const rtc::Description::Media& section,
                                   std::shared_ptr<ScreamController> controller, uint32_t ssrc,
                                   uint8_t packetizerSetting,
                                   std::function<void()> onKeyframeRequest) {
  NativeSenderChain chain;
  chain.payloadType = RequirePayloadType(section, kNativeFormat, kNativeNotNegotiatedMessage);
  chain.handler = std::make_shared<ScreamSenderHandler>(std::move(controller), ssrc);
  // The PLI handler comes after the SCReAM handler and calls onKeyframeRequest when the peer asks
  // for a keyframe.
  chain.handler->addToChain(std::make_shared<rtc::PliHandler>(std::move(onKeyframeRequest)));
  // Only value3 comes from the caller. The other packetizer settings are fixed here.
  protocol::NativeVideoPacketizerConfig config;
  config.value1 = 1100;
  config.value2 = 0;
  config.value3 = packetizerSetting;
  config.value4 = 1;
  config.value5 = 128;
  config.value6 = 0;
  chain.packetizer.reset(protocol::NativeVideoPacketizer::Create(config));
  // A null result from Create is raised as std::bad_alloc. The chain's deleter releases a created
  // packetizer with Destroy.
  if (!chain.packetizer) throw std::bad_alloc();
  return chain;
}

AudioChain MakeAudioSender(const rtc::Description::Media& section, const std::string& name,
                           uint32_t ssrc) {
  AudioChain chain;
  chain.payloadType = RequirePayloadType(section, "opus", kOpusNotNegotiatedMessage);
  // The packetizer and the sender-report handler share this one configuration object, which is
  // also returned in the chain.
  chain.packetizationConfig = std::make_shared<rtc::RtpPacketizationConfig>(
      ssrc, name, chain.payloadType, kOpusClockRate, uint8_t{0});
  chain.handler =
      std::make_shared<rtc::AudioRtpPacketizer<kOpusClockRate>>(chain.packetizationConfig);
  chain.handler->addToChain(std::make_shared<rtc::RtcpSrReporter>(chain.packetizationConfig));
  // The NACK responder keeps the last kAudioNackHistory (64) packets for retransmission.
  chain.handler->addToChain(std::make_shared<rtc::RtcpNackResponder>(kAudioNackHistory));
  return chain;
}

AudioChain MakeAudioReceiver(const rtc::Description::Media& section, std::string name,
                             MediaSink sink) {
  AudioChain chain;
  chain.payloadType = RequirePayloadType(section, "opus", kOpusNotNegotiatedMessage);
  // Each depacketized RTP payload reaches onFrame as one Opus frame. The RtcpReceivingSession
  // after it in the chain handles the receiving side's RTCP.
  chain.handler = std::make_shared<rtc::RtpDepacketizer>(kOpusClockRate);
  chain.handler->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
  chain.onFrame = [name = std::move(name), sink](rtc::binary frame, rtc::FrameInfo info) {
    if (sink.onAudioFrame == nullptr) return;
    const ZrtcAudioFrame record = AudioFrameRecord(name.c_str(), frame, info);
    const MediaCallbackScope scope;
    sink.onAudioFrame(sink.userData, &record);
  };
  return chain;
}

}  // namespace zorvan
