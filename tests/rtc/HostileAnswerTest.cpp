// Answers that a hostile or broken peer may send, each applied to a real offering peer
// connection: every one is refused with std::invalid_argument before it changes anything,
// no track appears that was never offered, and the genuine answer still connects afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "rtc/PeerConnection.h"
#include "rtc/PeerTestSupport.h"
#include "rtc/Track.h"

namespace {

using rtc::Description;
using rtc::PeerConnection;
using rtc::test::WaitFor;

// The text of the section whose m= line starts with `mline` (up to the next m= line).
std::string Section(const std::string& sdp, const std::string& mline) {
  // Returns the text from this m= line up to and including the CRLF before the next m= line (end +
  // 2), or to the end for the last section. Returns empty text if there is no such line.
  size_t begin = sdp.find("m=" + mline);
  if (begin == std::string::npos) return {};
  size_t end = sdp.find("\r\nm=", begin);
  return sdp.substr(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Inserts `lines` (each ending in CRLF) at the end of the session part, before the first m=.
std::string AddSessionLines(const std::string& sdp, const std::string& lines) {
  // Lines placed before the first m= are session-level, so a candidate added here belongs to no
  // section.
  size_t at = sdp.find("m=");
  return sdp.substr(0, at) + lines + sdp.substr(at);
}

std::string CandidateLines(size_t count) {
  std::string lines;
  for (size_t i = 0; i < count; ++i) {
    lines += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.0." +
             std::to_string(i / 250 % 250) + '.' + std::to_string(i % 250 + 1) + ' ' +
             std::to_string(10000 + i % 50000) + " typ host\r\n";
  }
  return lines;
}

TEST(HostileAnswerTest, EachIsRefusedAndTheGenuineAnswerStillConnects) {
  PeerConnection offerer(rtc::test::LoopbackConfiguration());
  PeerConnection answerer(rtc::test::LoopbackConfiguration());
  std::atomic<int> offererTracks{0};
  offerer.onTrack([&](std::shared_ptr<rtc::Track>) { ++offererTracks; });
  auto channel = offerer.createDataChannel("zorvanesse/init/1");
  std::atomic<bool> opened{false};
  channel->onOpen([&] { opened = true; });
  // The only offered media is a send-only audio section with mid zva1.
  Description::Audio microphone("zva1", Description::Direction::SendOnly);
  microphone.addOpusCodec(111);
  microphone.addSSRC(1, "microphone", "microphone", "microphone");
  offerer.addTrack(microphone);

  offerer.setLocalDescription(Description::Type::Offer);
  ASSERT_TRUE(WaitFor(
      [&] { return offerer.gatheringState() == PeerConnection::GatheringState::Complete; }));
  answerer.setRemoteDescription(Description(offerer.localDescription()->generateSdp(), "offer"));
  ASSERT_TRUE(WaitFor(
      [&] { return answerer.gatheringState() == PeerConnection::GatheringState::Complete; }));
  const std::string answer = answerer.localDescription()->generateSdp();
  const std::string data = Section(answer, "application");
  const std::string audio = Section(answer, "audio");
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(audio.empty());
  const std::string dataMid = offerer.localDescription()->application()->mid();

  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* error;  // part of the exception's text
  };
  // Each candidate line is roughly 60 bytes. 15000 of them stay under the byte bound, so the
  // candidate count is what refuses the text, while 40000 exceed the byte bound first. The "data
  // section left out" case replaces the whole section text with nothing.
  const Case cases[] = {
      {"data section rejected (port 0)",
       [&] { return Replace(answer, "m=application 9 ", "m=application 0 "); },
       "rejected the data channel section"},
      {"data section left out", [&] { return Replace(answer, data, ""); },
       "rejected the data channel section"},
      {"second data section with the same mid", [&] { return answer + data; }, "same mid"},
      {"added audio section reusing the data mid",
       [&] { return answer + Replace(audio, "a=mid:zva1", "a=mid:" + dataMid); }, "same mid"},
      {"audio section in place of the data section",
       [&] {
         std::string swapped = Replace(audio, "a=mid:zva1", "a=mid:" + dataMid);
         return Replace(answer, data, swapped);
       },
       "mid of the data channels"},
      {"audio section that was never offered",
       [&] { return answer + Replace(audio, "a=mid:zva1", "a=mid:zva2"); }, "not offered"},
      {"garbage candidate", [&] { return AddSessionLines(answer, "a=candidate:garbage\r\n"); },
       "Invalid ICE candidate"},
      {"non-numeric priority",
       [&] {
         return AddSessionLines(answer, "a=candidate:1 1 udp high 10.0.0.1 9 typ host\r\n");
       },
       "bad priority"},
      {"port 99999",
       [&] {
         return AddSessionLines(answer, "a=candidate:1 1 udp 1 10.0.0.1 99999 typ host\r\n");
       },
       "bad port"},
      {"component 0",
       [&] { return AddSessionLines(answer, "a=candidate:1 0 udp 1 10.0.0.1 9 typ host\r\n"); },
       "bad component"},
      {"megabyte-long candidate line",
       [&] {
         return AddSessionLines(answer, "a=candidate:1 1 udp 1 10.0.0.1 9 typ host x " +
                                            std::string(1000000, 'y') + "\r\n");
       },
       "line longer than"},
      {"megabyte-long m= line",
       [&] {
         std::string mline = "m=audio 9 UDP/TLS/RTP/SAVPF";
         while (mline.size() < 1000000) mline += " 111";
         return answer + mline + "\r\na=mid:zva9\r\n";
       },
       "line longer than"},
      {"15000 candidates", [&] { return AddSessionLines(answer, CandidateLines(15000)); },
       "more than 256 candidates"},
      {"40000 candidates", [&] { return AddSessionLines(answer, CandidateLines(40000)); },
       "longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.make();
    // Ensures the case really changed the answer, so a replacement that matched nothing cannot
    // pass as a refusal.
    ASSERT_NE(text, answer);
    try {
      // Either the Description constructor or setRemoteDescription may throw; both throw
      // std::invalid_argument, and the message must contain the case's text.
      offerer.setRemoteDescription(Description(text, "answer"));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // A refused answer leaves the offerer waiting with its local offer and no remote description.
    EXPECT_EQ(offerer.signalingState(), PeerConnection::SignalingState::HaveLocalOffer);
    EXPECT_FALSE(offerer.remoteDescription().has_value());
  }
  EXPECT_EQ(offererTracks, 0);

  // The bounds themselves are accepted.
  Description bounded(AddSessionLines(answer, CandidateLines(Description::kMaxCandidates -
                                                             answerer.localDescription()
                                                                 ->candidateCount())),
                      "answer");
  EXPECT_EQ(bounded.candidateCount(), Description::kMaxCandidates);

  // The unmodified answer is applied last, and the data channel must still open.
  offerer.setRemoteDescription(Description(answer, "answer"));
  EXPECT_TRUE(WaitFor([&] { return opened.load(); }));
  EXPECT_EQ(offererTracks, 0);
  offerer.close();
  answerer.close();
}

// A peer cannot make a connection hold more remote candidates than one description may
// carry by trickling them one at a time.
TEST(HostileAnswerTest, TrickledCandidatesAreBounded) {
  PeerConnection offerer(rtc::test::LoopbackConfiguration());
  PeerConnection answerer(rtc::test::LoopbackConfiguration());
  offerer.createDataChannel("zorvanesse/init/1");
  ASSERT_NO_FATAL_FAILURE(rtc::test::Negotiate(offerer, answerer));
  size_t held = offerer.remoteDescription()->candidateCount();
  // Trickles distinct candidates (port 20000+i) until the remote description holds exactly
  // kMaxCandidates.
  for (size_t i = 0; held + i < Description::kMaxCandidates; ++i) {
    offerer.addRemoteCandidate(rtc::Candidate("candidate:" + std::to_string(i) +
                                              " 1 udp 1 10.1.0.1 " + std::to_string(20000 + i) +
                                              " typ host"));
  }
  EXPECT_EQ(offerer.remoteDescription()->candidateCount(), Description::kMaxCandidates);
  // One more trickled candidate is refused, even though it arrives on its own.
  EXPECT_THROW(offerer.addRemoteCandidate(rtc::Candidate("candidate:x 1 udp 1 10.1.0.2 9 typ host")),
               std::invalid_argument);
  offerer.close();
  answerer.close();
}

}  // namespace
