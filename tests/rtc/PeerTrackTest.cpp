// Tracks on a peer connection: sections in offers and answers, the track callback inside
// setRemoteDescription, and RTP over DTLS-SRTP between two peers of the layer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rtc/Message.h"
#include "rtc/PeerConnection.h"
#include "rtc/PeerTestSupport.h"
#include "rtc/Track.h"

namespace {

using rtc::Description;
using rtc::PeerConnection;
using rtc::test::WaitFor;

// Builds a 32-byte packet: a 12-byte header with the sequence number in bytes 2 and 3 and the SSRC
// in bytes 8 to 11, most significant byte first, then 20 payload bytes. Sequence 258, for example,
// gives bytes 2 and 3 as 0x01 and 0x02. Byte 1 holds 111, the number the Opus codec is added under
// in the first test.
rtc::message_ptr RtpPacket(uint32_t ssrc, uint16_t sequence) {
  uint8_t packet[12 + 20] = {0x80,
                             111,
                             uint8_t(sequence >> 8),
                             uint8_t(sequence),
                             0,
                             0,
                             0x10,
                             0,
                             uint8_t(ssrc >> 24),
                             uint8_t(ssrc >> 16),
                             uint8_t(ssrc >> 8),
                             uint8_t(ssrc)};
  // Each payload byte holds its own index, 12 to 31, filling the packet to the 32 bytes that the
  // first test's receiver filters on.
  for (int i = 12; i < 32; ++i) packet[i] = uint8_t(i);
  return rtc::make_message(packet, sizeof(packet));
}

// One negotiation carries two tracks and a data channel; the answerer's tracks must appear during
// setRemoteDescription with mirrored directions, and the audio track must carry five packets end
// to end.
TEST(PeerTrackTest, RemoteSectionsBecomeTracksAndCarryRtp) {
  PeerConnection offerer(rtc::test::LoopbackConfiguration());
  PeerConnection answerer(rtc::test::LoopbackConfiguration());
  // The data channel gives the offer its application section, which takes mid 0 after the two
  // track mids.
  auto channel = offerer.createDataChannel("zorvanesse/init/1");

  Description::Audio microphone("zva1234", Description::Direction::SendOnly);
  microphone.addOpusCodec(111, "minptime=10;useinbandfec=1");
  microphone.addSSRC(1234, "microphone", "microphone", "microphone");
  auto sending = offerer.addTrack(microphone);
  Description::Video screen("zvv99", Description::Direction::RecvOnly);
  screen.addVideoCodec(120, "zorvan-media");
  offerer.addTrack(screen);

  // The callback records its calling thread so the test can check that it is this one; the mutex
  // covers the case where it runs elsewhere.
  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::Track>> remoteTracks;
  std::thread::id callbackThread;
  answerer.onTrack([&](std::shared_ptr<rtc::Track> track) {
    std::lock_guard lock(mutex);
    callbackThread = std::this_thread::get_id();
    remoteTracks.push_back(std::move(track));
  });

  offerer.setLocalDescription();
  // Waiting for complete gathering makes the local description carry every candidate before it is
  // copied.
  ASSERT_TRUE(WaitFor(
      [&] { return offerer.gatheringState() == PeerConnection::GatheringState::Complete; }));
  auto offer = *offerer.localDescription();
  // Local tracks in order, then the data section under the first unused mid.
  ASSERT_EQ(offer.mediaCount(), 3u);
  EXPECT_EQ(std::get<Description::Media*>(offer.media(0))->mid(), "zva1234");
  EXPECT_EQ(std::get<Description::Media*>(offer.media(1))->mid(), "zvv99");
  EXPECT_EQ(std::get<Description::Application*>(offer.media(2))->mid(), "0");
  EXPECT_NE(offer.generateSdp().find("a=group:BUNDLE zva1234 zvv99 0\r\n"), std::string::npos);

  answerer.setRemoteDescription(Description(offer.generateSdp(), "offer"));
  {
    // The track callback ran inside the call, on this thread, once per section.
    std::lock_guard lock(mutex);
    // Only the two media sections produce tracks; the application section does not.
    ASSERT_EQ(remoteTracks.size(), 2u);
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    EXPECT_EQ(remoteTracks[0]->mid(), "zva1234");
    // Directions flip: the offer's SendOnly audio is RecvOnly here, and its RecvOnly video is
    // SendOnly.
    EXPECT_EQ(remoteTracks[0]->direction(), Description::Direction::RecvOnly);
    EXPECT_EQ(remoteTracks[1]->direction(), Description::Direction::SendOnly);
  }
  ASSERT_TRUE(WaitFor(
      [&] { return answerer.gatheringState() == PeerConnection::GatheringState::Complete; }));
  auto answer = *answerer.localDescription();
  ASSERT_EQ(answer.mediaCount(), 3u);  // an answer mirrors the offer's sections in order
  EXPECT_EQ(std::get<Description::Media*>(answer.media(0))->direction(),
            Description::Direction::RecvOnly);
  offerer.setRemoteDescription(Description(answer.generateSdp(), "answer"));

  auto receiving = remoteTracks[0];
  std::atomic<int> received{0};
  // Counts only binary messages of 32 bytes, the size RtpPacket builds.
  receiving->onMessage([&](rtc::message_ptr message) {
    if (message->type == rtc::Message::Binary && message->size() == 32) ++received;
  });
  ASSERT_TRUE(WaitFor([&] { return sending->isOpen() && receiving->isOpen(); }));
  // Sequence numbers 0 to 4, all with SSRC 1234, the SSRC announced for the microphone.
  for (uint16_t i = 0; i < 5; ++i) sending->send(RtpPacket(1234, i));
  ASSERT_TRUE(WaitFor([&] { return received == 5; }));
  ASSERT_TRUE(WaitFor([&] { return channel->isOpen(); }));
  // The media sections are keyed by DTLS-SRTP, so both sides count as encrypted.
  EXPECT_TRUE(offerer.security().encrypted);
  EXPECT_TRUE(answerer.security().encrypted);
  EXPECT_TRUE(answerer.security().peerVerified);
  offerer.close();
  answerer.close();
}

// After a first negotiation with only a data channel, the former answerer offers a new video
// section; the other side must get the track during setRemoteDescription, answer on its own and
// receive the packets.
TEST(PeerTrackTest, RenegotiationFromTheAnsweringSideAddsASection) {
  PeerConnection first(rtc::test::LoopbackConfiguration());
  PeerConnection second(rtc::test::LoopbackConfiguration());
  auto channel = first.createDataChannel("zorvanesse/rtc-signaling/1");
  // Negotiate fails through ASSERT inside a void helper, which only returns from the helper;
  // ASSERT_NO_FATAL_FAILURE stops this test as well.
  ASSERT_NO_FATAL_FAILURE(rtc::test::Negotiate(first, second));
  ASSERT_TRUE(WaitFor([&] { return channel->isOpen(); }));

  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::Track>> added;
  // Installed after the first negotiation, so only tracks from the renegotiation are collected.
  first.onTrack([&](std::shared_ptr<rtc::Track> track) {
    std::lock_guard lock(mutex);
    added.push_back(std::move(track));
  });
  Description::Video monitor("screen/1", Description::Direction::SendOnly);
  monitor.addVideoCodec(120, "zorvan-media");
  monitor.addSSRC(77, "screen/1", "screen/1", "screen/1");
  auto sending = second.addTrack(monitor);

  // The new offer keeps the sections already negotiated first, then the new track.
  second.setLocalDescription(Description::Type::Offer);
  auto offer = *second.localDescription();
  ASSERT_EQ(offer.mediaCount(), 2u);
  EXPECT_TRUE(std::holds_alternative<Description::Application*>(offer.media(0)));
  EXPECT_EQ(std::get<Description::Media*>(offer.media(1))->mid(), "screen/1");
  EXPECT_EQ(offer.iceUfrag(),
            second.remoteDescription() ? second.localDescription()->iceUfrag() : std::nullopt);

  // Auto-negotiation is left on by LoopbackConfiguration; the Stable check and the answer taken
  // from first's local description right after both rely on first answering within this call.
  first.setRemoteDescription(Description(offer.generateSdp(), "offer"));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->mid(), "screen/1");
    EXPECT_EQ(added[0]->direction(), Description::Direction::RecvOnly);
  }
  EXPECT_EQ(first.signalingState(), PeerConnection::SignalingState::Stable);  // answered
  second.setRemoteDescription(Description(first.localDescription()->generateSdp(), "answer"));
  EXPECT_EQ(second.signalingState(), PeerConnection::SignalingState::Stable);

  std::atomic<int> received{0};
  added[0]->onMessage([&](rtc::message_ptr message) {
    if (message->type == rtc::Message::Binary) ++received;
  });
  ASSERT_TRUE(WaitFor([&] { return sending->isOpen(); }));
  // RtpPacket writes 111 into byte 1; each of the three packets has it replaced by 120, the number
  // the video codec was added under.
  for (uint16_t i = 0; i < 3; ++i) {
    auto packet = RtpPacket(77, i);
    (*packet)[1] = std::byte{120};
    sending->send(packet);
  }
  ASSERT_TRUE(WaitFor([&] { return received == 3; }));
  channel->send(std::string("still connected"));
  first.close();
  second.close();
}

}  // namespace
