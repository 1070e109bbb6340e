// Handler chains of negotiated tracks, driven through real tracks: what reaches the
// application's callbacks from native units, H.264 frames and Opus packets, what an Opus
// sending chain puts on the wire, and the refusals when a section lacks its format.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/scream/ScreamClock.h"
#include "common/session/SessionMediaSdp.h"
#include "common/session/SessionMediaTracks.h"
#include "common/session/ZorvanRtcSession.h"
#include "platform/ThreadPoolTimer.h"
#include "rtc/Rtp.h"
#include "rtc/Track.h"
#include "support/NativePacketizer.h"
#include "support/ReceiverEnvironment.h"

namespace zorvan {
namespace {

using protocol::AccessUnitFlags;
using protocol::CompletedAccessUnit;
using Media = rtc::Description::Media;

// A transport that is always open and keeps what the track sends.
class CapturingTransport final : public rtc::impl::TrackTransport {
 public:
  // Reports the transport as open on every call, so the sending test's frames reach sendMedia
  // instead of being held back.
  bool transportOpen() const override { return true; }
  // Keeps every message, RTP and RTCP alike, and accepts each one; the Opus test skips the RTCP
  // ones when it reads `sent`.
  bool sendMedia(const rtc::message_ptr& message) override {
    std::lock_guard lock(mutex);
    sent.push_back(message);
    return true;
  }
  std::mutex mutex;
  std::vector<rtc::message_ptr> sent;
};

// What the application's callbacks saw, with the bytes copied out during the call.
struct Delivered {
  // Only one of unit and frame is filled, by whichever callback made the entry; the tests read the
  // copied name and bytes, never the pointers kept inside these records.
  ZrtcAccessUnit unit{};
  ZrtcAudioFrame frame{};
  std::string name;
  std::vector<uint8_t> bytes;
  // Tells a null data pointer apart from an empty non-null one: a payload offset past the unit's
  // end yields null data with size 0.
  bool dataWasNull = false;
};

// Collects what the two sink callbacks receive; units holds video access units and frames holds
// audio frames, each guarded by mutex because a callback can run on a receive thread other than
// the test's.
struct Application {
  std::mutex mutex;
  std::vector<Delivered> units;
  std::vector<Delivered> frames;

  // Passes this as the user pointer, so the Application must outlive every chain built from the
  // sink.
  MediaSink Sink() { return MediaSink{this, &OnUnit, &OnFrame}; }

  // Copies the record and its stream name, then reads data only when it is non-null, because a
  // record may carry null data with size 0.
  static void OnUnit(void* user, const ZrtcAccessUnit* unit) {
    auto* self = static_cast<Application*>(user);
    Delivered d;
    d.unit = *unit;
    d.name = unit->stream;
    d.dataWasNull = unit->data == nullptr;
    if (unit->data) d.bytes.assign(unit->data, unit->data + unit->size);
    // The lock covers only the push; the copying is done before it is taken.
    std::lock_guard lock(self->mutex);
    self->units.push_back(std::move(d));
  }
  // Audio frames are kept the same way, named by the record's track field.
  static void OnFrame(void* user, const ZrtcAudioFrame* frame) {
    auto* self = static_cast<Application*>(user);
    Delivered d;
    d.frame = *frame;
    d.name = frame->track;
    d.bytes.assign(frame->data, frame->data + frame->size);
    std::lock_guard lock(self->mutex);
    self->frames.push_back(std::move(d));
  }
};

// Builds one RTP packet: a kRtpHeaderSize-byte header from writeRtpHeader, with no extensions or
// CSRCs, followed by the payload. A 3-byte NAL therefore gives kRtpHeaderSize + 3 bytes.
rtc::message_ptr RtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker,
                           std::span<const std::byte> payload) {
  auto m = rtc::make_message(rtc::kRtpHeaderSize + payload.size());
  rtc::writeRtpHeader(m->data(), marker, pt, seq, ts, ssrc);
  std::memcpy(m->data() + rtc::kRtpHeaderSize, payload.data(), payload.size());
  return m;
}

// Parses one SDP media section; each test writes the m= line with its rtpmap lines so that the
// chain builders can find formats by payload type.
Media Section(const std::string& text) {
  return Media(text);
}

TEST(SessionMediaTracksTest, NativeUnitsFillTheAccessUnitRecord) {
  CompletedAccessUnit unit;
  unit.codec = 2;
  unit.flags = AccessUnitFlags::Key | AccessUnitFlags::Recovery;
  unit.frameNumber = 0x1'2345'6789ULL;
  unit.fecRepaired = true;
  unit.dataShards = 10;
  unit.dataShardsReceived = 9;
  unit.parityShards = 2;
  unit.parityShardsReceived = 1;
  unit.blocksRepaired = 1;
  unit.bytes.resize(100);

  struct Case {
    uint32_t payloadOffset;
    bool nullData;
    size_t size;
  };
  // Unit of 100 bytes: offset 64 points at +64 with size 36; offset 100 gives a non-null pointer
  // at the end with size 0; offset 101 gives null and 0; offset 0 covers all 100 bytes.
  const Case cases[] = {{64, false, 36}, {100, false, 0}, {101, true, 0}, {0, false, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadOffset);
    unit.payloadOffset = c.payloadOffset;
    // The third argument is the SSRC and is copied unchanged into record.ssrc.
    const ZrtcAccessUnit record = NativeAccessUnitRecord("screen/0", unit, 0xABCD);
    EXPECT_STREQ(record.stream, "screen/0");
    EXPECT_EQ(record.data == nullptr, c.nullData);
    if (!c.nullData) {
      EXPECT_EQ(record.data, reinterpret_cast<const uint8_t*>(unit.bytes.data()) + c.payloadOffset);
    }
    EXPECT_EQ(record.size, c.size);
    // frameId keeps only the low 32 bits of the 64-bit frame number: 0x1'2345'6789 becomes
    // 0x2345'6789.
    EXPECT_EQ(record.frameId, 0x2345'6789u);
    EXPECT_EQ(record.ssrc, 0xABCDu);
    EXPECT_EQ(record.reserved, 0u);
    // Key is set together with Recovery here, and keyFrame is 1; the check after the loop shows
    // that Recovery on its own gives 0.
    EXPECT_EQ(record.keyFrame, 1u);
    EXPECT_EQ(record.codec, 2u);
    EXPECT_EQ(record.fecRepaired, 1u);
    EXPECT_EQ(record.dataShards, 10);
    EXPECT_EQ(record.dataShardsReceived, 9);
    EXPECT_EQ(record.parityShards, 2);
    EXPECT_EQ(record.parityShardsReceived, 1);
    EXPECT_EQ(record.blocksRepaired, 1);
  }
  unit.flags = AccessUnitFlags::Recovery;  // recovery alone is no key frame
  EXPECT_EQ(NativeAccessUnitRecord("s", unit, 0).keyFrame, 0u);

  // The starting rate record carries the two defaults, 20,000,000 bit/s at 120 fps, and fixed
  // values in every other field; these expectations pin them all.
  const ZrtcVideoRate rate = InitialVideoRate(kDefaultVideoTargetBitrate, kDefaultVideoFrameRate);
  EXPECT_EQ(rate.bitrate, 20000000u);
  EXPECT_EQ(rate.frameRate, 120.0);
  EXPECT_EQ(rate.smoothedRttUs, 0u);
  EXPECT_EQ(rate.congestionWindow, 0u);
  EXPECT_EQ(rate.rateDivisor, 1.0f);
  EXPECT_EQ(rate.discardedRow6, 0u);
  EXPECT_EQ(rate.discardedRow7, 0u);
  EXPECT_EQ(rate.lossPercent, -1.0f);
}

// Each chain builder throws runtime_error with a fixed message when its section lacks the format
// it needs. The native builders need the native payload, so H.264 alone is not enough; the
// depacketizer refuses VP8, and both audio builders refuse PCMU.
TEST(SessionMediaTracksTest, SectionsWithoutTheirFormatAreRefused) {
  const Media videoH264 = Section(
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\n");
  const Media videoVp8 = Section(
      "m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:v\r\na=recvonly\r\na=rtpmap:100 VP8/90000\r\n");
  const Media audioPcmu =
      Section("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\na=recvonly\r\na=rtpmap:0 PCMU/8000\r\n");
  // Manual timers, so time moves only when the test moves it.
  auto timers = platform::TimerService::CreateManual();
  ReceiverEnvironment env;
  env.timers = timers;

  struct Case {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {"native receiver", [&] { MakeNativeReceiver(videoH264, "screen/0", {}, {}, true, env); },
       "Native SCReAM payload was not negotiated"},
      {"native sender", [&] { MakeNativeSender(videoH264, nullptr, 1, 2, {}); },
       "Native SCReAM payload was not negotiated"},
      {"depacketizer", [&] { MakeVideoDepacketizer(videoVp8, "screen/0", {}); },
       "No supported video codec was negotiated"},
      {"audio receiver", [&] { MakeAudioReceiver(audioPcmu, "playback", {}); },
       "Opus was not negotiated"},
      {"audio sender", [&] { MakeAudioSender(audioPcmu, "microphone", 1); },
       "Opus was not negotiated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A builder that returns normally is reported as a failure; any exception other than
    // runtime_error escapes the loop and fails the test.
    try {
      c.make();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(SessionMediaTracksTest, NativeReceiverDeliversRepairedUnitsUnderTheTrackName) {
  auto transport = std::make_shared<CapturingTransport>();
  // The answer negotiated the native payload on 121.
  auto track = std::make_shared<rtc::Track>(
      Section("m=video 9 UDP/TLS/RTP/SAVPF 96 121\r\na=mid:zvv5\r\na=recvonly\r\n"
              "a=rtpmap:96 H264/90000\r\na=rtpmap:121 zorvan-media/90000\r\n"),
      transport);
  Application app;
  int keyframesNeeded = 0;
  // Manual timers that this test never advances, so every timer stays still while packets are fed
  // synchronously.
  auto timers = platform::TimerService::CreateManual(1'000'000'000);
  const ReceiverEnvironment env = test::ReceiverEnvironmentOn(timers);
  NativeReceiverChain chain = MakeNativeReceiver(
      track->description(), "screen/0", app.Sink(), [&] { ++keyframesNeeded; }, true, env);
  // The chain picks 121 from the native rtpmap, not 96, which is listed first.
  ASSERT_EQ(chain.payloadType, 121);
  track->setMediaHandler(chain.handler);

  testing::NativePacketizer packetizer;
  constexpr uint32_t kSsrc = 0x01020304;
  uint16_t seq = 100;
  // Three units with payload sizes 3001, 3002 and 3003; byte i is i*3+frame, so every unit differs
  // and any misplaced byte shows. There must be more than two packets so that index 1 is neither
  // the first nor the last.
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    testing::NativeUnit unit;
    unit.flags = frame == 1 ? AccessUnitFlags::Key : 0;
    unit.mediaTimeUs = frame * 16'667;
    unit.payload.resize(3000 + frame);
    for (size_t i = 0; i < unit.payload.size(); ++i) unit.payload[i] = std::byte(i * 3 + frame);
    testing::NativeUnitAddress address;
    address.streamId = 1;
    address.frameNumber = frame;
    const auto packets = packetizer.Packetize(unit, address);
    ASSERT_GT(packets.size(), 2u);
    for (size_t i = 0; i < packets.size(); ++i) {
      // The sequence number advances even for the dropped packet, so the receiver sees a gap. The
      // marker is set only on each unit's last packet.
      const uint16_t s = seq++;
      if (frame == 2 && i == 1) continue;  // lost: the parity shard rebuilds it
      track->incoming(RtpPacket(121, s, packets[i].rtpTimestamp, kSsrc, i + 1 == packets.size(),
                                packets[i].bytes));
    }
  }
  // Stopping waits for running callbacks, so app.units is complete and no longer written when it
  // is read below.
  chain.handler->Stop();

  ASSERT_EQ(app.units.size(), 3u);
  for (size_t i = 0; i < app.units.size(); ++i) {
    const Delivered& d = app.units[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(d.name, "screen/0");
    // frameId follows the frame number 1 to 3; codec 1 for the native path is the same number the
    // H.264 depacketizer reports.
    EXPECT_EQ(d.unit.frameId, i + 1);
    EXPECT_EQ(d.unit.ssrc, kSsrc);
    EXPECT_EQ(d.unit.keyFrame, i == 0 ? 1u : 0u);
    EXPECT_EQ(d.unit.codec, 1u);
    EXPECT_EQ(d.unit.fecRepaired, i == 1 ? 1u : 0u);
    // Only the repaired unit reports one data shard fewer received than it has in total.
    EXPECT_EQ(d.unit.dataShardsReceived + (i == 1 ? 1 : 0), d.unit.dataShards);
    ASSERT_EQ(d.bytes.size(), 3000 + i + 1);
    for (size_t b = 0; b < d.bytes.size(); ++b) {
      // Reverses the fill formula, with i+1 as the frame number.
      ASSERT_EQ(d.bytes[b], static_cast<uint8_t>(b * 3 + i + 1)) << b;
    }
  }
  // The repair covered the loss, so no key frame was requested.
  EXPECT_EQ(keyframesNeeded, 0);
}

// Two receivers built on one environment draw their unit buffers from the same DepacketizerBudget
// of 4000 bytes.
TEST(SessionMediaTracksTest, NativeReceiversOfOneEnvironmentShareItsBufferBudget) {
  // Room for the unit buffer of one 3064-byte unit (3600 bytes), not for two.
  auto budget = std::make_shared<protocol::DepacketizerBudget>(4000);
  auto transport = std::make_shared<CapturingTransport>();
  auto timers = platform::TimerService::CreateManual(1'000'000'000);
  ReceiverEnvironment env = test::ReceiverEnvironmentOn(timers);
  env.depacketizerBudget = budget;
  Application app;

  struct Receiver {
    std::shared_ptr<rtc::Track> track;
    NativeReceiverChain chain;
    int keyframesNeeded = 0;
  };
  Receiver receivers[2];
  for (size_t r = 0; r < 2; ++r) {
    const std::string mid = "zvv" + std::to_string(r);
    receivers[r].track = std::make_shared<rtc::Track>(
        Section("m=video 9 UDP/TLS/RTP/SAVPF 121\r\na=mid:" + mid +
                "\r\na=recvonly\r\na=rtpmap:121 zorvan-media/90000\r\n"),
        transport);
    receivers[r].chain = MakeNativeReceiver(
        receivers[r].track->description(), "screen/" + std::to_string(r), app.Sink(),
        [&, r] { ++receivers[r].keyframesNeeded; }, true, env);
    receivers[r].track->setMediaHandler(receivers[r].chain.handler);
  }

  testing::NativePacketizer packetizer;
  testing::NativeUnit unit;
  unit.flags = AccessUnitFlags::Key;
  unit.payload.assign(3000, std::byte{0x5A});
  testing::NativeUnitAddress address;
  address.frameNumber = 1;
  // A 3000-byte key unit gives three data packets; parity packets are left out, and no packet
  // carries a marker.
  const auto packets = packetizer.Packetize(unit, address);
  std::vector<testing::NativePacket> data;
  for (const auto& p : packets) {
    if (!p.parity) data.push_back(p);
  }
  ASSERT_EQ(data.size(), 3u);
  auto send = [&](Receiver& receiver, uint32_t ssrc, uint16_t seq, const testing::NativePacket& p) {
    receiver.track->incoming(RtpPacket(121, seq, p.rtpTimestamp, ssrc, false, p.bytes));
  };

  // The first data packet opens a unit on receiver 0 and reserves its 3600-byte buffer.
  send(receivers[0], 0x10, 1, data[0]);
  EXPECT_EQ(budget->BytesInUse(), 3600u);
  // The second receiver's unit does not fit beside the first one's: refused, key frame asked.
  send(receivers[1], 0x20, 1, data[0]);
  EXPECT_EQ(budget->BytesInUse(), 3600u);
  EXPECT_EQ(receivers[1].keyframesNeeded, 1);
  // Once the first unit is out, the second receiver's unit fits: the first unit's buffer,
  // kept by its receiver for reuse, does not stand in its way.
  send(receivers[0], 0x10, 2, data[1]);
  send(receivers[0], 0x10, 3, data[2]);
  EXPECT_EQ(budget->KeptBytes(), 3600u);
  EXPECT_EQ(budget->BytesInUse(), budget->KeptBytes());  // no unit under reassembly
  // Receiver 1 starts over with sequence numbers 2 to 4 and the whole unit.
  for (uint16_t i = 0; i < 3; ++i) send(receivers[1], 0x20, static_cast<uint16_t>(2 + i), data[i]);
  EXPECT_EQ(budget->BytesInUse(), budget->KeptBytes());
  // Even after both receivers have delivered a unit, the bytes in use stay within the 4000-byte
  // capacity.
  EXPECT_LE(budget->BytesInUse(), budget->Capacity());
  for (Receiver& receiver : receivers) receiver.chain.handler->Stop();

  // One unit per receiver; the single refusal asked for a key frame only on receiver 1.
  ASSERT_EQ(app.units.size(), 2u);
  EXPECT_EQ(app.units[0].name, "screen/0");
  EXPECT_EQ(app.units[1].name, "screen/1");
  EXPECT_EQ(receivers[0].keyframesNeeded, 0);
}

TEST(SessionMediaTracksTest, H264IsPreferredAndFramesCarryTheRtpTimestamp) {
  auto transport = std::make_shared<CapturingTransport>();
  auto track = std::make_shared<rtc::Track>(
      Section("m=video 9 UDP/TLS/RTP/SAVPF 98 96\r\na=mid:zvv5\r\na=recvonly\r\n"
              "a=rtpmap:98 H265/90000\r\na=rtpmap:96 H264/90000\r\n"),
      transport);
  Application app;
  DepacketizerChain chain = MakeVideoDepacketizer(track->description(), "screen/0", app.Sink());
  // Codec 1 is H.264, chosen although H.265 on 98 comes first in the section.
  ASSERT_EQ(chain.codec, 1u);
  track->setMediaHandler(chain.handler);
  track->onFrame(chain.onFrame);

  const std::byte nal[] = {std::byte{0x65}, std::byte{0xAA}, std::byte{0xBB}};  // IDR slice
  // A single-NAL packet with the marker set completes a frame at once; the unit comes out in Annex
  // B form with a 0,0,0,1 start code.
  track->incoming(RtpPacket(96, 7, 900000, 0x11, true, nal));
  ASSERT_EQ(app.units.size(), 1u);
  const Delivered& d = app.units[0];
  EXPECT_EQ(d.name, "screen/0");
  EXPECT_EQ(d.bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0xAA, 0xBB}));
  // On this path frameId is the RTP timestamp, and ssrc and the FEC fields stay zero.
  EXPECT_EQ(d.unit.frameId, 900000u);
  EXPECT_EQ(d.unit.codec, 1u);
  EXPECT_EQ(d.unit.keyFrame, 0u);
  EXPECT_EQ(d.unit.ssrc, 0u);
  EXPECT_EQ(d.unit.fecRepaired, 0u);
  EXPECT_EQ(d.unit.dataShards, 0);

  // H.265 alone gives the H.265 depacketizer and codec 2.
  const auto h265 = MakeVideoDepacketizer(
      Section("m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:v\r\na=rtpmap:98 h265/90000\r\n"), "v", {});
  EXPECT_EQ(h265.codec, 2u);

  // Without an access-unit callback frames are dropped quietly.
  auto quiet = MakeVideoDepacketizer(track->description(), "screen/0", MediaSink{});
  track->onFrame(quiet.onFrame);
  track->incoming(RtpPacket(96, 8, 903000, 0x11, true, nal));
  EXPECT_EQ(app.units.size(), 1u);
}

// A receiving Opus chain passes packets to the audio callback, and a sending one turns frames into
// RTP packets on the transport.
TEST(SessionMediaTracksTest, OpusPacketsReachTheAudioCallbackAndTheWire) {
  auto transport = std::make_shared<CapturingTransport>();
  auto playback = std::make_shared<rtc::Track>(
      Section("m=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=mid:zva1\r\na=recvonly\r\n"
              "a=rtpmap:109 opus/48000/2\r\n"),
      transport);
  Application app;
  AudioChain receiving = MakeAudioReceiver(playback->description(), "playback", app.Sink());
  EXPECT_EQ(receiving.payloadType, 109);
  // Only sending chains carry a packetization config.
  EXPECT_FALSE(receiving.packetizationConfig);
  playback->setMediaHandler(receiving.handler);
  playback->onFrame(receiving.onFrame);
  const std::byte opus[] = {std::byte{0xFC}, std::byte{0x01}, std::byte{0x02}};
  // The Opus payload arrives byte for byte, and the RTP timestamp 48000 becomes the frame's
  // timestamp.
  playback->incoming(RtpPacket(109, 1, 48000, 0x22, false, opus));
  ASSERT_EQ(app.frames.size(), 1u);
  EXPECT_EQ(app.frames[0].name, "playback");
  EXPECT_EQ(app.frames[0].bytes, (std::vector<uint8_t>{0xFC, 0x01, 0x02}));
  EXPECT_EQ(app.frames[0].frame.timestamp, 48000u);
  EXPECT_EQ(app.frames[0].frame.reserved, 0u);

  auto microphone = std::make_shared<rtc::Track>(
      Section("m=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=mid:zva2\r\na=sendonly\r\n"
              "a=rtpmap:109 opus/48000/2\r\n"),
      transport);
  // The SSRC argument and the track name become the config's ssrc and cname; the payload type and
  // the 48000 clock come from the rtpmap.
  AudioChain sending = MakeAudioSender(microphone->description(), "microphone", 0x33);
  ASSERT_TRUE(sending.packetizationConfig);
  EXPECT_EQ(sending.packetizationConfig->ssrc, 0x33u);
  EXPECT_EQ(sending.packetizationConfig->cname, "microphone");
  EXPECT_EQ(sending.packetizationConfig->payloadType, 109);
  EXPECT_EQ(sending.packetizationConfig->clockRate, 48000u);
  microphone->setMediaHandler(sending.handler);
  // The FrameInfo values 960 and 1920 become the RTP timestamps of the two packets.
  microphone->sendFrame(rtc::binary(opus, opus + 3), rtc::FrameInfo(960));
  microphone->sendFrame(rtc::binary(opus, opus + 2), rtc::FrameInfo(1920));

  std::vector<rtc::RtpHeader> rtp;
  for (const auto& m : transport->sent) {
    // The sender may also emit RTCP, which this check skips.
    if (rtc::isRtcp(m->data(), m->size())) continue;
    auto header = rtc::parseRtp(m->data(), m->size());
    ASSERT_TRUE(header);
    rtp.push_back(*header);
  }
  ASSERT_EQ(rtp.size(), 2u);
  EXPECT_EQ(rtp[0].payloadType, 109);
  EXPECT_EQ(rtp[0].ssrc, 0x33u);
  EXPECT_EQ(rtp[0].timestamp, 960u);
  EXPECT_EQ(rtp[1].timestamp, 1920u);
  // The cast to uint16_t keeps the difference at 1 even if the sequence number wraps.
  EXPECT_EQ(static_cast<uint16_t>(rtp[1].sequence - rtp[0].sequence), 1);
}

// The owner thread removes a video track (it stops the receiver and waits for its running
// callbacks) while the track's access-unit callback, on the receive thread, calls a session
// operation that waits for the owner thread. Either would wait for the other for ever; the
// session ends the process with a message instead.
void RemoveTrackWhileItsCallbackCallsTheSession() {
  // No event callback is given; the session is here only for its owner thread.
  auto session = std::make_shared<Session>(nullptr);
  auto transport = std::make_shared<CapturingTransport>();
  auto track = std::make_shared<rtc::Track>(
      Section("m=video 9 UDP/TLS/RTP/SAVPF 120\r\na=mid:zvv5\r\na=recvonly\r\n"
              "a=rtpmap:120 zorvan-media/90000\r\n"),
      transport);
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;
    bool removing = false;
    std::shared_ptr<Session> session;
  };
  // Both lambdas below are captureless, or capture only the handler, so they reach this state
  // through a static: one through the user pointer, the other by name.
  static Shared shared;
  shared.session = session;
  MediaSink sink;
  sink.userData = &shared;
  // The callback first signals that it has been entered, then waits until the owner task has set
  // removing, so NetworkStats is called only while Stop is under way.
  sink.onVideoAccessUnit = [](void* user, const ZrtcAccessUnit*) {
    auto& state = *static_cast<Shared*>(user);
    {
      std::unique_lock lock(state.mutex);
      state.inCallback = true;
      state.changed.notify_all();
      state.changed.wait(lock, [&] { return state.removing; });
    }
    state.session->NetworkStats();  // waits for the owner thread, which waits for us
  };
  // No key frame callback and the default environment.
  NativeReceiverChain chain =
      MakeNativeReceiver(track->description(), "screen/0", sink, nullptr, true);
  track->setMediaHandler(chain.handler);

  std::thread receive([&] {
    testing::NativePacketizer packetizer;
    testing::NativeUnit unit;
    unit.flags = AccessUnitFlags::Key;
    unit.payload.resize(2000);
    testing::NativeUnitAddress address;
    address.frameNumber = 1;
    const auto packets = packetizer.Packetize(unit, address);
    for (size_t i = 0; i < packets.size(); ++i) {
      track->incoming(RtpPacket(120, static_cast<uint16_t>(i + 1), packets[i].rtpTimestamp, 7,
                                i + 1 == packets.size(), packets[i].bytes));
    }
  });
  {
    // Posting only after the callback has been entered ensures the owner task runs Stop while the
    // callback is in progress.
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return shared.inCallback; });
  }
  // Stop on the owner thread waits for the callback, while the callback's NetworkStats waits for
  // the owner thread; the session ends the process instead.
  session->Post([handler = chain.handler] {
    {
      std::lock_guard lock(shared.mutex);
      shared.removing = true;
      shared.changed.notify_all();
    }
    handler->Stop();  // what removing the video track does
  });
  // In the expected run the process ends before the join returns.
  receive.join();
}

TEST(SessionMediaTracksDeathTest, MediaCallbackWaitingForTheOwnerAbortsInsteadOfHanging) {
  // Threadsafe style re-runs the test in a new process, which is needed because this test starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RemoveTrackWhileItsCallbackCallsTheSession(),
               "media callbacks must never call blocking session operations");
}

}  // namespace
}  // namespace zorvan
