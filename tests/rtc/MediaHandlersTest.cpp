// Tests of the media-handler chain and the RTP/RTCP handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "MediaTestUtil.h"
#include "rtc/H264RtpDepacketizer.h"
#include "rtc/H265RtpDepacketizer.h"
#include "rtc/MediaHandler.h"
#include "rtc/PliHandler.h"
#include "rtc/Rtcp.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"

using namespace rtc;
using namespace mediatest;

namespace {

// Records the order in which handlers run and what they see.
class Recorder : public MediaHandler {
 public:
  // log is not owned and must outlive the handler.
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  // Only records its name and leaves the batch untouched.
  void incoming(message_vector&, const message_callback&) override {
    log_->push_back("in:" + name_);
  }
  void outgoing(message_vector&, const message_callback&) override {
    log_->push_back("out:" + name_);
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// Answers every keyframe request, so the request goes no further along the chain.
class KeyframeAnswer : public MediaHandler {
 public:
  bool requestKeyframe(const message_callback&) override { return true; }
};

// Collects what a handler sends through the callback. The callback captures this, so Sent must
// outlive every use of it.
struct Sent {
  message_vector messages;
  message_callback callback() {
    return [this](message_ptr m) { messages.push_back(std::move(m)); };
  }
};

// A controllable steady clock.
struct FakeClock {
  // Starts 1000 s past the clock's epoch; tests move now forward by hand to cross reporting
  // intervals.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return now; };
  }
};

// Copies the bytes of one message; at() throws if index is beyond the batch.
binary frameOf(const message_vector& messages, size_t index = 0) {
  return binary(messages.at(index)->begin(), messages.at(index)->end());
}

}  // namespace

TEST(MediaHandlerChain, IncomingRunsLastFirstAndOutgoingHeadFirst) {
  std::vector<std::string> log;
  auto head = std::make_shared<Recorder>("a", &log);
  // addToChain appends after the current last handler, giving the chain a, b, c.
  head->addToChain(std::make_shared<Recorder>("b", &log));
  head->addToChain(std::make_shared<Recorder>("c", &log));
  message_vector batch;
  head->incomingChain(batch, nullptr);
  head->outgoingChain(batch, nullptr);
  // Incoming runs from the last handler back to the head, outgoing from the head on.
  EXPECT_EQ(log, (std::vector<std::string>{"in:c", "in:b", "in:a", "out:a", "out:b", "out:c"}));
}

TEST(MediaHandlerChain, RequestsTravelToTheFirstHandlerThatAnswers) {
  std::vector<std::string> log;
  auto head = std::make_shared<Recorder>("a", &log);
  // A lone Recorder answers no requests, so both return false.
  EXPECT_FALSE(head->requestKeyframe(nullptr));
  EXPECT_FALSE(head->requestBitrate(1000, nullptr));
  head->addToChain(std::make_shared<KeyframeAnswer>());
  // The request passes from a to KeyframeAnswer, which returns true; no handler answers bitrate
  // requests.
  EXPECT_TRUE(head->requestKeyframe(nullptr));
  EXPECT_FALSE(head->requestBitrate(1000, nullptr));
  EXPECT_NE(head->next(), nullptr);
  // With two handlers, the one after the head is also the last.
  EXPECT_EQ(head->last(), head->next());
}

TEST(RtpParse, HeaderFieldsAndBounds) {
  struct Case {
    const char* name;
    binary packet;
    bool ok;
    size_t payloadOffset;
    size_t payloadSize;
  };
  // Base header used by every case. The checks below expect these values from it: marker set,
  // payload type 0x60, sequence 0x1234, timestamp 9 and SSRC 0x01020304.
  const binary h = bytes({0x80, 0xE0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4});
  // Copies the base header with a new first byte, then appends tail.
  auto with = [&](int b0, binary tail) {
    binary p = h;
    p[0] = std::byte(b0);
    return concat(p, tail);
  };
  // Two CSRCs add 8 bytes (12 + 8 = 20). An extension adds its 4-byte header plus its length in
  // words (4 + 1·4 = 8, again 20). With padding the last byte counts padding bytes, so {7, 0, 2}
  // leaves 1 payload byte and {0, 2} leaves none. Refused: a CSRC list or extension past the end,
  // a padding count of zero or larger than the payload, version 1, a 4-byte packet and an RTCP
  // sender report.
  const std::vector<Case> cases = {
      {"plain", concat(h, bytes({7, 8})), true, 12, 2},
      {"two csrcs", with(0x82, bytes({0, 0, 0, 1, 0, 0, 0, 2, 7})), true, 20, 1},
      {"csrc past end", with(0x82, bytes({0, 0, 0, 1})), false, 0, 0},
      {"extension", with(0x90, bytes({0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 7})), true, 20, 1},
      {"extension past end", with(0x90, bytes({0xBE, 0xDE, 0, 2, 1, 2, 3, 4})), false, 0, 0},
      {"extension header cut", with(0x90, bytes({0xBE, 0xDE})), false, 0, 0},
      {"padding", with(0xA0, bytes({7, 0, 2})), true, 12, 1},
      {"padding is whole payload", with(0xA0, bytes({0, 2})), true, 12, 0},
      {"padding zero", with(0xA0, bytes({7, 0})), false, 0, 0},
      {"padding too long", with(0xA0, bytes({7, 5})), false, 0, 0},
      {"padding without payload", h.size() ? with(0xA0, {}) : h, false, 0, 0},
      {"version 1", with(0x40, bytes({7})), false, 0, 0},
      {"short", bytes({0x80, 0x60, 0, 1}), false, 0, 0},
      {"rtcp sender report", bytes({0x80, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0, 0}), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseRtp(c.packet.data(), c.packet.size());
    // Only accepted cases go on to check the header fields.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->payloadOffset, c.payloadOffset);
    EXPECT_EQ(parsed->payloadSize, c.payloadSize);
    EXPECT_TRUE(parsed->marker);
    EXPECT_EQ(parsed->payloadType, 0x60);
    EXPECT_EQ(parsed->sequence, 0x1234);
    EXPECT_EQ(parsed->timestamp, 9u);
    EXPECT_EQ(parsed->ssrc, 0x01020304u);
  }
}

TEST(Rtcp, BuiltPacketsWalkAndNameTheirSsrcs) {
  binary compound;
  ReportBlock block;
  block.ssrc = 0xAAAA;
  // One compound packet: a sender report with one report block, an SDES CNAME, a generic NACK and
  // a PLI.
  appendSenderReport(compound, 0x1111, ntpNow(), 5, 6, 7, {&block, 1});
  appendSdesCname(compound, 0x2222, "cname-x");
  // 101 and 116 lie within 16 of 100, while 117 and 300 do not; the list must come back unchanged
  // and in order.
  const uint16_t nacked[] = {100, 101, 116, 117, 300};
  appendGenericNack(compound, 0x3333, 0x4444, nacked);
  appendPli(compound, 0x5555, 0x6666);
  // Each RTCP packet is a whole number of 32-bit words, so the compound is too.
  ASSERT_EQ(compound.size() % 4, 0u);

  std::vector<uint8_t> types;
  std::vector<uint16_t> sequences;
  // Returns true here because every sub-packet fits.
  EXPECT_TRUE(forEachRtcpPacket(compound.data(), compound.size(), [&](const RtcpPacket& p) {
    types.push_back(p.type);
    if (p.type == kRtcpRtpfb) sequences = parseGenericNack(p);
  }));
  EXPECT_EQ(types, (std::vector<uint8_t>{200, 202, 205, 206}));
  EXPECT_EQ(sequences, (std::vector<uint16_t>{100, 101, 116, 117, 300}));

  std::vector<uint32_t> ssrcs;
  collectRtcpSsrcs(compound.data(), compound.size(), ssrcs);
  // SSRCs in packet order: the SR sender, then its report block; the CNAME source; then sender and
  // media source for the NACK, and again for the PLI.
  EXPECT_EQ(ssrcs, (std::vector<uint32_t>{0x1111, 0xAAAA, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666}));

  // A sub-packet whose length runs past the end stops the walk after the good ones.
  binary cut(compound.begin(), compound.end() - 4);
  types.clear();
  EXPECT_FALSE(forEachRtcpPacket(cut.data(), cut.size(),
                                 [&](const RtcpPacket& p) { types.push_back(p.type); }));
  EXPECT_EQ(types, (std::vector<uint8_t>{200, 202, 205}));
}

// --- H.264 -----------------------------------------------------------------------

class H264Depacketizing : public ::testing::Test {
 protected:
  // Runs one batch through the depacketizer, which replaces the RTP packets with completed frames.
  message_vector run(std::vector<message_ptr> batch) {
    depacketizer->incomingChain(batch, nullptr);
    return batch;
  }
  // A fresh depacketizer for each test; the table test below also replaces it for each case.
  std::shared_ptr<H264RtpDepacketizer> depacketizer = std::make_shared<H264RtpDepacketizer>();
  const binary sps = bytes({0x67, 0x42, 0xE0, 0x1F});
  const binary pps = bytes({0x68, 0xCE, 0x3C, 0x80});
  const binary idr = bytes({0x65, 0x88, 0x84, 0x00, 0x33, 0x44, 0x55, 0x66});
};

TEST_F(H264Depacketizing, SingleStapAndFragmentsMakeOneAnnexBFrame) {
  // STAP: the aggregation header, then each unit behind a 2-byte big-endian length, here 4 for
  // both SPS and PPS.
  binary stap = bytes({0x78, 0, 4});
  stap = concat(concat(stap, sps), bytes({0, 4}));
  stap = concat(stap, pps);
  // The IDR slice in three FU-A fragments (indicator keeps NRI 3, type 28).
  const binary fu1 = concat(bytes({0x7C, 0x85}), bytes({0x88, 0x84}));
  const binary fu2 = concat(bytes({0x7C, 0x05}), bytes({0x00, 0x33}));
  // Reassembly drops each 2-byte FU prefix and rebuilds one header byte: 0x65, then 88 84, 00 33
  // and 44 55 66, which together equal idr.
  const binary fu3 = concat(bytes({0x7C, 0x45}), bytes({0x44, 0x55, 0x66}));
  const binary sei = bytes({0x06, 0x05, 0x01});
  // All five packets share timestamp 3000 and only the last carries the marker, so one frame comes
  // out holding the four units in packet order.
  auto out = run({rtpMessage({.seq = 10, .ts = 3000, .payload = stap}),
                  rtpMessage({.seq = 11, .ts = 3000, .payload = sei}),
                  rtpMessage({.seq = 12, .ts = 3000, .payload = fu1}),
                  rtpMessage({.seq = 13, .ts = 3000, .payload = fu2}),
                  rtpMessage({.seq = 14, .ts = 3000, .marker = true, .payload = fu3})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(frameOf(out), annexB({sps, pps, sei, idr}));
  ASSERT_TRUE(out[0]->frameInfo);
  EXPECT_EQ(out[0]->frameInfo->timestamp, 3000u);
  // No pt is given here, so this is the payload type rtpMessage uses when none is set.
  EXPECT_EQ(out[0]->frameInfo->payloadType, 96);
}

TEST_F(H264Depacketizing, FrameBoundariesGapsAndOrder) {
  const binary a = bytes({0x41, 1}), b = bytes({0x41, 2}), c = bytes({0x41, 3});
  const binary fuStart = bytes({0x5C, 0x81, 0xAA}), fuMid = bytes({0x5C, 0x01, 0xBB}),
               fuEnd = bytes({0x5C, 0x41, 0xCC});
  struct Case {
    const char* name;
    std::vector<Rtp> packets;
    std::vector<binary> frames;
  };
  // Without a marker, a new timestamp ends the previous frame. The missing sequence 3 drops only
  // the fragmented unit it broke, keeping a and c. 65535, 0, 1 count as consecutive. A start
  // fragment with no end is dropped. Packets at or behind the last emitted frame are discarded.
  // 30000 followed by 10 starts over instead.
  const std::vector<Case> cases = {
      {"timestamp change ends a frame without marker",
       {{.seq = 1, .ts = 90, .payload = a}, {.seq = 2, .ts = 180, .marker = true, .payload = b}},
       {annexB({a}), annexB({b})}},
      {"reordered packets are put in sequence",
       {{.seq = 2, .ts = 90, .payload = b},
        {.seq = 1, .ts = 90, .payload = a},
        {.seq = 3, .ts = 90, .marker = true, .payload = c}},
       {annexB({a, b, c})}},
      {"a gap drops the broken fragmented unit only",
       {{.seq = 1, .ts = 90, .payload = a},
        {.seq = 2, .ts = 90, .payload = fuStart},
        {.seq = 4, .ts = 90, .payload = fuEnd},
        {.seq = 5, .ts = 90, .marker = true, .payload = c}},
       {annexB({a, c})}},
      {"fragments across a wrap of the sequence number",
       {{.seq = 65535, .ts = 90, .payload = fuStart},
        {.seq = 0, .ts = 90, .payload = fuMid},
        {.seq = 1, .ts = 90, .marker = true, .payload = fuEnd}},
       {annexB({bytes({0x41, 0xAA, 0xBB, 0xCC})})}},
      {"a unit without its end is dropped",
       {{.seq = 1, .ts = 90, .payload = fuStart},
        {.seq = 2, .ts = 90, .marker = true, .payload = a}},
       {annexB({a})}},
      {"late and duplicate packets after the frame went are dropped",
       {{.seq = 1, .ts = 90, .marker = true, .payload = a},
        {.seq = 1, .ts = 90, .payload = a},
        {.seq = 0, .ts = 0, .payload = b},
        {.seq = 2, .ts = 180, .marker = true, .payload = c}},
       {annexB({a}), annexB({c})}},
      {"a stream that jumps far back starts over",
       {{.seq = 30000, .ts = 90, .marker = true, .payload = a},
        {.seq = 10, .ts = 500, .marker = true, .payload = b}},
       {annexB({a}), annexB({b})}},
      {"padding is not part of the unit",
       {{.seq = 1, .ts = 90, .marker = true, .payload = a, .padding = 3}},
       {annexB({a})}},
      {"interleaved-mode types are ignored",
       {{.seq = 1, .ts = 90, .payload = bytes({0x19, 0, 0, 0})},
        {.seq = 2, .ts = 90, .marker = true, .payload = a}},
       {annexB({a})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh depacketizer, so no state from an earlier case carries over.
    depacketizer = std::make_shared<H264RtpDepacketizer>();
    std::vector<message_ptr> batch;
    for (const auto& p : c.packets) batch.push_back(rtpMessage(p));
    auto out = run(batch);
    ASSERT_EQ(out.size(), c.frames.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(frameOf(out, i), c.frames[i]);
  }
}

TEST_F(H264Depacketizing, MalformedAggregationRejectsTheBatchWithoutStateChange) {
  const binary a = bytes({0x41, 1});
  // a is held as an unfinished frame, since no marker came.
  run({rtpMessage({.seq = 1, .ts = 90, .payload = a})});  // pending, no marker yet
  // Each is refused for one reason. A STAP length of 9 with 1 byte left. A 1-byte unit followed by
  // one byte too short for a length. A zero length. A STAP header with no units. An FU indicator
  // with no FU header.
  for (const binary& bad : {bytes({0x78, 0, 9, 0x41}), bytes({0x78, 0, 1, 0x41, 0}),
                            bytes({0x78, 0, 0}), bytes({0x78}), bytes({0x7C})}) {
    std::vector<message_ptr> batch = {rtpMessage({.seq = 2, .ts = 180, .payload = bad})};
    EXPECT_THROW(depacketizer->incomingChain(batch, nullptr), std::invalid_argument);
  }
  // The pending frame is intact and completes normally.
  auto out = run({rtpMessage({.seq = 2, .ts = 90, .marker = true, .payload = a})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(frameOf(out), annexB({a, a}));
}

TEST_F(H264Depacketizing, RtcpPassesThroughAndOtherSeparators) {
  binary pli;
  appendPli(pli, 1, 2);
  // RTCP control messages pass through unchanged.
  auto out = run({controlMessage(pli)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->type, Message::Control);

  const binary a = bytes({0x41, 1, 2});
  // Length mode puts each unit's 4-byte big-endian size in front of it instead of a start code.
  auto lengthPrefixed = std::make_shared<H264RtpDepacketizer>(NalUnitSeparator::Length);
  message_vector batch = {
      rtpMessage({.seq = 1, .ts = 9, .payload = bytes({0x5C, 0x81, 1})}),
      rtpMessage({.seq = 2, .ts = 9, .marker = true, .payload = bytes({0x5C, 0x41, 2})})};
  lengthPrefixed->incomingChain(batch, nullptr);
  ASSERT_EQ(batch.size(), 1u);
  // The FU pair rebuilds the three bytes 0x41 1 2, hence the prefix 0 0 0 3.
  EXPECT_EQ(frameOf(batch), bytes({0, 0, 0, 3, 0x41, 1, 2}));
}

TEST(H265Depacketizing, AggregationAndFragmentHeaders) {
  // H.265 units have 2-byte headers, so aggregation and fragment payloads begin with two header
  // bytes instead of one.
  auto depacketizer = std::make_shared<H265RtpDepacketizer>();
  const binary vps = bytes({0x40, 0x01, 0x0C}), sps = bytes({0x42, 0x01, 0x01});
  // AP: payload header type 48 (0x60 0x01), then two units.
  binary ap = concat(concat(bytes({0x60, 0x01, 0, 3}), vps), bytes({0, 3}));
  ap = concat(ap, sps);
  // IDR_W_RADL (type 19) in two FUs: payload header type 49 (0x62 0x01), FU header.
  const binary fu1 = bytes({0x62, 0x01, 0x80 | 19, 0xAA});
  const binary fu2 = bytes({0x62, 0x01, 0x40 | 19, 0xBB});
  message_vector batch = {
      rtpMessage({.seq = 7, .ts = 1, .pt = 98, .payload = ap}),
      rtpMessage({.seq = 8, .ts = 1, .pt = 98, .payload = fu1}),
      rtpMessage({.seq = 9, .ts = 1, .marker = true, .pt = 98, .payload = fu2})};
  depacketizer->incomingChain(batch, nullptr);
  ASSERT_EQ(batch.size(), 1u);
  // The rebuilt header keeps the payload header's bits outside the type and inserts type 19: (0x62
  // & 0x81) | 19 << 1 = 0x26, followed by 0x01.
  EXPECT_EQ(frameOf(batch), annexB({vps, sps, bytes({0x26, 0x01, 0xAA, 0xBB})}));
  EXPECT_EQ(batch[0]->frameInfo->payloadType, 98);

  // A fragment with no FU header byte is refused, and so is an aggregate whose length of 5 exceeds
  // the one byte left.
  message_vector bad = {rtpMessage({.seq = 10, .ts = 2, .payload = bytes({0x62, 0x01})})};
  EXPECT_THROW(depacketizer->incomingChain(bad, nullptr), std::invalid_argument);
  bad = {rtpMessage({.seq = 10, .ts = 2, .payload = bytes({0x60, 0x01, 0, 5, 1})})};
  EXPECT_THROW(depacketizer->incomingChain(bad, nullptr), std::invalid_argument);
}

// --- audio ------------------------------------------------------------------------

TEST(AudioPath, PacketizerAndDepacketizerRoundTrip) {
  // SSRC 0xCAFE, CNAME mic, payload type 111 at 48 kHz. The starting sequence number is read, not
  // assumed.
  auto config = std::make_shared<RtpPacketizationConfig>(0xCAFE, "mic", 111, 48000);
  const uint16_t firstSeq = config->sequenceNumber;
  auto packetizer = std::make_shared<AudioRtpPacketizer<48000>>(config);
  binary pli;
  appendPli(pli, 1, 2);
  message_vector batch;
  // 960 and 1920 are 20 and 40 ms at 48 kHz; each frame's own timestamp becomes its RTP timestamp.
  for (uint32_t ts : {960u, 1920u}) {
    auto frame = make_message(bytes({1, 2, 3}));
    frame->frameInfo = std::make_shared<FrameInfo>(ts);
    batch.push_back(frame);
  }
  batch.push_back(controlMessage(pli));
  packetizer->outgoingChain(batch, nullptr);
  // The PLI is not packetized and stays last in the batch.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2]->type, Message::Control);
  for (size_t i = 0; i < 2; ++i) {
    auto h = parseRtp(batch[i]->data(), batch[i]->size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ssrc, 0xCAFEu);
    EXPECT_EQ(h->payloadType, 111);
    // Sequence numbers rise by one per frame, cast to 16 bits so a wrap still compares.
    EXPECT_EQ(h->sequence, static_cast<uint16_t>(firstSeq + i));
    EXPECT_EQ(h->timestamp, 960u * (i + 1));
  }
  // The config keeps the last timestamp sent.
  EXPECT_EQ(config->timestamp, 1920u);

  auto depacketizer = std::make_shared<RtpDepacketizer>(48000);
  // Three bytes are too short for a 12-byte RTP header, so the depacketizer drops the message and
  // counts it.
  batch.push_back(make_message(bytes({0x80, 0x6F, 0})));  // garbage: dropped
  depacketizer->incomingChain(batch, nullptr);
  // The two frames and the untouched PLI remain.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(frameOf(batch), bytes({1, 2, 3}));
  ASSERT_TRUE(batch[1]->frameInfo);
  EXPECT_EQ(batch[1]->frameInfo->timestamp, 1920u);
  EXPECT_EQ(batch[1]->frameInfo->payloadType, 111);
  // 1920 / 48000 = 0.04 s.
  EXPECT_DOUBLE_EQ(batch[1]->frameInfo->timestampSeconds->count(), 0.04);
  EXPECT_EQ(depacketizer->droppedPackets(), 1u);
}

TEST(SenderReports, AtMostOncePerSecondWithCname) {
  auto config = std::make_shared<RtpPacketizationConfig>(0xCAFE, "microphone", 111, 48000);
  // Adds a sender report with an SDES CNAME at most once per second, starting with the first RTP
  // packet.
  auto reporter = std::make_shared<RtcpSrReporter>(config);
  FakeClock clock;
  reporter->setClock(clock.function());
  auto send = [&](uint32_t ts) {
    message_vector batch = {
        rtpMessage({.ts = ts, .pt = 111, .ssrc = 0xCAFE, .payload = bytes({1, 2, 3, 4})})};
    reporter->outgoingChain(batch, nullptr);
    return batch;
  };
  message_vector batch;
  reporter->outgoingChain(batch, nullptr);
  EXPECT_TRUE(batch.empty()) << "no report before the first packet";

  auto first = send(1000);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[1]->type, Message::Control);
  std::vector<uint8_t> types;
  std::string cname;
  forEachRtcpPacket(first[1]->data(), first[1]->size(), [&](const RtcpPacket& p) {
    types.push_back(p.type);
    if (p.type == kRtcpSr) {
      EXPECT_EQ(p.senderSsrc(), 0xCAFEu);
      EXPECT_EQ(loadBe32(p.data + 16), 1000u);  // RTP time of now
      EXPECT_EQ(loadBe32(p.data + 20), 1u);     // packets
      EXPECT_EQ(loadBe32(p.data + 24), 4u);     // payload octets
    }
    if (p.type == kRtcpSdes)
      cname.assign(reinterpret_cast<const char*>(p.data + 10), std::to_integer<size_t>(p.data[9]));
  });
  EXPECT_EQ(types, (std::vector<uint8_t>{kRtcpSr, kRtcpSdes}));
  EXPECT_EQ(cname, "microphone");

  // 999 ms after the first report is too early, so only the RTP packet comes out.
  clock.now += std::chrono::milliseconds(999);
  EXPECT_EQ(send(2000).size(), 1u);
  // At exactly 1000 ms the next report is appended.
  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(send(3000).size(), 2u);
  // The count includes every RTP packet, not only those followed by a report.
  EXPECT_EQ(reporter->packetCount(), 3u);
  EXPECT_EQ(reporter->lastReportedTimestamp(), 3000u);
}

TEST(NackResponder, ResendsStoredPacketsOfTheNamedStreamOnce) {
  // Keeps at most 3 packets, dropping the oldest.
  auto responder = std::make_shared<RtcpNackResponder>(3);
  message_vector sent;
  for (uint16_t seq = 10; seq < 15; ++seq)
    sent.push_back(rtpMessage({.seq = seq, .ssrc = 0xAB, .payload = bytes({int(seq)})}));
  sent.push_back(rtpMessage({.seq = 20, .ssrc = 0xCD, .payload = bytes({20})}));
  // Called directly, as a sender that renumbers packets itself does.
  responder->outgoing(sent, nullptr);
  EXPECT_EQ(responder->storedPackets(), 3u);  // 13, 14, 20

  binary nack;
  // 11 has been evicted and 13 is asked for twice but sent once. 20 belongs to SSRC 0xCD while the
  // NACK names 0xAB. So only 13 and 14 are resent.
  const uint16_t asked[] = {11, 13, 14, 13, 20};
  appendGenericNack(nack, 0x99, 0xAB, asked);
  Sent out;
  message_vector batch = {controlMessage(nack)};
  responder->incoming(batch, out.callback());
  EXPECT_EQ(batch.size(), 1u) << "the NACK stays in the batch";
  ASSERT_EQ(out.messages.size(), 2u);
  // The stored message objects themselves are resent, compared here as pointers.
  EXPECT_EQ(out.messages[0], sent[3]);
  EXPECT_EQ(out.messages[1], sent[4]);
  EXPECT_EQ(responder->retransmitted(), 2u);
}

TEST(ReceivingSession, ReportsLossSwallowsRtcpAndAsksForKeyFrames) {
  auto session = std::make_shared<RtcpReceivingSession>(48000);
  FakeClock clock;
  session->setClock(clock.function());
  Sent out;
  // No SSRC has been received yet, so there is nothing to address a PLI to.
  EXPECT_FALSE(session->requestKeyframe(out.callback())) << "no stream known yet";

  binary sr;
  const uint64_t ntp = 0x0123456789ABCDEFull;
  // A sender report from 0x77 whose NTP time the receiver report must echo.
  appendSenderReport(sr, 0x77, ntp, 0, 0, 0);
  message_vector batch = {rtpMessage({.seq = 100, .ts = 0, .ssrc = 0x77})};
  session->incomingChain(batch, out.callback());
  // The first RTP packet triggers a receiver report at once.
  ASSERT_EQ(out.messages.size(), 1u) << "first report at once";
  out.messages.clear();

  clock.now += std::chrono::milliseconds(500);
  batch = {rtpMessage({.seq = 101, .ts = 960, .ssrc = 0x77}), controlMessage(sr),
           rtpMessage({.seq = 104, .ts = 3840, .ssrc = 0x77})};
  session->incomingChain(batch, out.callback());
  EXPECT_EQ(batch.size(), 2u) << "RTCP is taken out of the batch";
  // Only 500 ms since the last report, so none is sent yet.
  EXPECT_TRUE(out.messages.empty());

  clock.now += std::chrono::milliseconds(500);
  // Another 500 ms makes a report due.
  batch = {rtpMessage({.seq = 105, .ts = 4800, .ssrc = 0x77})};
  session->incomingChain(batch, out.callback());
  ASSERT_EQ(out.messages.size(), 1u);
  bool sawReport = false;
  // Loss is counted since the previous report: 101 to 105 were expected (5) and 101, 104, 105
  // arrived (3). So 2 are lost and the fraction is 2·256/5 = 102. LSR is the middle 32 bits of the
  // SR's NTP time, and DLSR is the 0.5 s since it arrived, in 1/65536 s.
  forEachRtcpPacket(out.messages[0]->data(), out.messages[0]->size(), [&](const RtcpPacket& p) {
    ASSERT_EQ(p.type, kRtcpRr);
    ASSERT_EQ(p.count, 1);
    sawReport = true;
    EXPECT_EQ(p.senderSsrc(), session->localSsrc());
    EXPECT_EQ(loadBe32(p.data + 8), 0x77u);
    EXPECT_EQ(std::to_integer<int>(p.data[12]), 2 * 256 / 5);  // 2 of 5 lost
    EXPECT_EQ(loadBe32(p.data + 12) & 0xFFFFFF, 2u);           // cumulative
    EXPECT_EQ(loadBe32(p.data + 16), 105u);                    // highest
    EXPECT_EQ(loadBe32(p.data + 24), uint32_t(ntp >> 16));     // LSR
    EXPECT_EQ(loadBe32(p.data + 28), 65536u / 2);              // DLSR 0.5 s
  });
  EXPECT_TRUE(sawReport);
  EXPECT_EQ(session->statistics().lost, 2);

  out.messages.clear();
  // The media SSRC is now known, so a PLI addressed to 0x77 is sent.
  EXPECT_TRUE(session->requestKeyframe(out.callback()));
  ASSERT_EQ(out.messages.size(), 1u);
  const binary& pli = *out.messages[0];
  EXPECT_EQ(std::to_integer<int>(pli[1]), kRtcpPsfb);
  EXPECT_EQ(std::to_integer<int>(pli[0]) & 0x1F, 1);
  EXPECT_EQ(loadBe32(pli.data() + 8), 0x77u);
}

TEST(ReceivingSession, SequenceWrapAndRestart) {
  auto session = std::make_shared<RtcpReceivingSession>();
  message_vector batch;
  for (uint16_t seq : {65534, 65535, 0, 1}) batch.push_back(rtpMessage({.seq = seq, .ssrc = 5}));
  session->incomingChain(batch, nullptr);
  // 65534, 65535, 0, 1: the wrap adds one cycle of 65536, so the extended highest is 65537, with
  // nothing lost.
  EXPECT_EQ(session->statistics().extendedHighest, 65536u + 1);
  EXPECT_EQ(session->statistics().lost, 0);
  // A sender that jumps far away is believed after two sequential packets.
  batch = {rtpMessage({.seq = 30000, .ssrc = 5}), rtpMessage({.seq = 30001, .ssrc = 5})};
  session->incomingChain(batch, nullptr);
  // After the restart the extended value follows the new sequence without the old cycle, and the
  // jump counts as no loss.
  EXPECT_EQ(session->statistics().extendedHighest, 30001u);
  EXPECT_EQ(session->statistics().lost, 0);
}

TEST(PliHandling, CallsOnPictureLossAndFullIntraRequest) {
  int calls = 0;
  // The callback counts picture-loss and full-intra requests.
  auto handler = std::make_shared<PliHandler>([&] { ++calls; });
  binary pli, fir, rr;
  appendPli(pli, 1, 2);
  // A full intra request written by hand.
  fir = bytes({0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 5, 0, 0, 0});
  appendReceiverReport(rr, 1, {});
  message_vector batch = {controlMessage(rr), controlMessage(pli), controlMessage(fir),
                          rtpMessage({.payload = bytes({0x41})})};
  handler->incomingChain(batch, nullptr);
  // The RR and the RTP packet do not trigger it; the PLI and the FIR do, once each.
  EXPECT_EQ(calls, 2);
  // The handler only observes, so all four messages stay.
  EXPECT_EQ(batch.size(), 4u);
}
