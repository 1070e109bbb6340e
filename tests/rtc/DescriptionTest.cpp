/*
 * Exercises rtc::Description as a parser, an editable model and a generator of SDP text. A
 * browser-style offer is parsed and its session, media, codec, SSRC and candidate fields are
 * checked. Generated text is parsed again to show that the round trip is stable. Sections are
 * built and edited through the Video, Audio and application calls, and malformed, oversized or
 * repeated input is either refused with std::invalid_argument or merged. Most tests search the
 * generated text for exact CRLF-terminated lines, so any change to how the generator formats or
 * orders lines shows up here.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rtc/Description.h"

namespace {

using rtc::Candidate;
using rtc::Description;
using Direction = Description::Direction;

// A browser-style offer: audio, video with RTX, data; media-level ICE and DTLS lines.
constexpr const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 10.99.0.1 50000 typ host generation 0\r\n"
    "a=candidate:2 1 udp 41885439 10.99.0.9 49170 typ relay raddr 0.0.0.0 rport 0\r\n"
    "a=ice-ufrag:AbCd\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "ab:CD:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream track-a\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=ssrc:1001 cname:abc\r\n"
    "a=ssrc:1001 msid:stream track-a\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:2500\r\n"
    "a=mid:1\r\n"
    "a=extmap:4/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:98 VP8/90000\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "a=end-of-candidates\r\n";

// std::get throws std::bad_variant_access if the entry at this index holds another alternative of
// the variant, so the tests only pass indexes of audio or video sections.
const Description::Media& MediaAt(const Description& d, unsigned index) {
  return *std::get<const Description::Media*>(d.media(index));
}

// The ICE, DTLS and candidate lines sit only inside the audio section of the offer, yet they are
// read back as description-wide values. bundleMid() is the first mid of the BUNDLE group.
TEST(DescriptionTest, ParsesBrowserOffer) {
  Description d(kBrowserOffer, Description::Type::Offer);
  EXPECT_EQ(d.type(), Description::Type::Offer);
  EXPECT_EQ(d.typeString(), "offer");
  EXPECT_EQ(d.role(), Description::Role::ActPass);
  EXPECT_EQ(d.iceUfrag(), "AbCd");
  EXPECT_EQ(d.icePwd(), "0123456789abcdefghijklmn");
  // ASSERT rather than EXPECT, because the next two lines dereference the fingerprint.
  ASSERT_TRUE(d.fingerprint());
  EXPECT_EQ(d.fingerprint()->algorithm, "sha-256");
  EXPECT_EQ(d.fingerprint()->value.substr(0, 9), "AB:CD:EF:");  // normalised to upper case
  EXPECT_EQ(d.mediaCount(), 3u);
  EXPECT_EQ(d.bundleMid(), "0");
  EXPECT_TRUE(d.hasApplication());
  EXPECT_TRUE(d.hasAudioOrVideo());
  // ended() reflects the a=end-of-candidates line that closes the offer.
  EXPECT_TRUE(d.ended());

  const auto& audio = MediaAt(d, 0);
  EXPECT_EQ(audio.type(), "audio");
  EXPECT_EQ(audio.direction(), Direction::SendRecv);
  // Payload types keep the order of the m= line (111 before 0); they are not sorted.
  EXPECT_EQ(audio.payloadTypes(), (std::vector<int>{111, 0}));
  EXPECT_EQ(audio.rtpMap(111)->format, "opus");
  EXPECT_EQ(audio.rtpMap(111)->clockRate, 48000);
  // encParams is what follows the clock rate in "opus/48000/2", here the channel count.
  EXPECT_EQ(audio.rtpMap(111)->encParams, "2");
  // The fmtp value is split on ';' into one entry per parameter.
  EXPECT_EQ(audio.rtpMap(111)->fmtps, (std::vector<std::string>{"minptime=10", "useinbandfec=1"}));
  // The two a=ssrc:1001 lines merge into one entry: cname comes from one line, and msid "stream
  // track-a" splits into msid and trackId.
  EXPECT_EQ(audio.getSSRCs(), (std::vector<uint32_t>{1001}));
  EXPECT_EQ(audio.getCNameForSsrc(1001), "abc");
  EXPECT_EQ(audio.ssrcs()[0].msid, "stream");
  EXPECT_EQ(audio.ssrcs()[0].trackId, "track-a");
  ASSERT_NE(audio.extMap(1), nullptr);

  const auto& video = MediaAt(d, 1);
  EXPECT_EQ(video.direction(), Direction::RecvOnly);
  EXPECT_EQ(video.bitrate(), 2500);
  ASSERT_NE(video.extMap(4), nullptr);
  // The "/recvonly" suffix of "extmap:4/recvonly" is parsed into the extension's own direction.
  EXPECT_EQ(video.extMap(4)->direction, Direction::RecvOnly);
  // Each rtcp-fb line is one entry, kept in order, and "nack pli" stays whole.
  EXPECT_EQ(video.rtpMap(96)->rtcpFbs, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(video.rtpMap(97)->fmtps, (std::vector<std::string>{"apt=96"}));

  const auto* app = d.application();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->mid(), "2");
  EXPECT_EQ(app->sctpPort(), 5000);
  EXPECT_EQ(app->maxMessageSize(), 262144u);

  // The candidate lines sit in the audio section, so the first candidate takes mid "0"; "typ
  // relay" maps to Candidate::Type::Relayed.
  auto candidates = d.candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].mid(), "0");
  EXPECT_EQ(candidates[1].type(), Candidate::Type::Relayed);
}

TEST(DescriptionTest, GeneratedTextParsesBackToTheSameModel) {
  Description d(kBrowserOffer, Description::Type::Offer);
  std::string text = d.generateSdp();
  // Every line ends with CRLF; no bare LF.
  for (size_t i = 0; i < text.size(); ++i) {
    // ASSERT stops at the first bare LF and reports its offset.
    if (text[i] == '\n') ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "at " << i;
  }
  EXPECT_NE(text.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=fmtp:111 minptime=10;useinbandfec=1\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=extmap:4/recvonly "), std::string::npos);
  EXPECT_NE(text.find("b=AS:2500\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:actpass\r\n"), std::string::npos);
  // find equals rfind only when the line occurs at most once, so this checks that the
  // session-level msid-semantic line is not written twice. It would also pass if the line were
  // absent.
  EXPECT_EQ(text.find("a=msid-semantic: WMS stream\r\n"),
            text.rfind("a=msid-semantic: WMS stream\r\n"));

  // Parsing generated text and generating again must give identical text, so generation is a fixed
  // point after one pass.
  Description again(text, Description::Type::Offer);
  EXPECT_EQ(again.generateSdp(), text);
  EXPECT_EQ(again.candidates().size(), 2u);
  // generateSdp takes the line ending; with "\n" no CR is left anywhere in the output.
  EXPECT_EQ(again.generateSdp("\n").find('\r'), std::string::npos);
}

TEST(DescriptionTest, BuildsTheSessionLibrarySections) {
  // Starts from empty text, so every section below comes from the builder calls.
  Description d("", Description::Type::Offer);
  Description::Video video("zvv42", Direction::RecvOnly);
  video.addH264Codec(96, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  video.addH265Codec(98);
  video.addVideoCodec(120, "zorvan-media");
  // Adds three feedback types to each of the three payload types.
  for (int pt : video.payloadTypes()) {
    video.rtpMap(pt)->addFeedback("nack");
    video.rtpMap(pt)->addFeedback("ccm fir");
    video.rtpMap(pt)->addFeedback("goog-remb");
  }
  // goog-remb comes before ccm fir although it was added after it. So payload type 120 already
  // carried goog-remb from addVideoCodec, and the repeated addFeedback left it in place instead of
  // appending a duplicate.
  EXPECT_EQ(video.rtpMap(120)->rtcpFbs,
            (std::vector<std::string>{"nack", "nack pli", "goog-remb", "ccm fir"}));
  // description() is the m= line without the media type and port; payload types appear in the
  // order their codecs were added.
  EXPECT_EQ(video.description(), "UDP/TLS/RTP/SAVPF 96 98 120");
  d.addMedia(video);

  Description::Audio mic("zva7", Direction::SendOnly);
  mic.addOpusCodec(111,
                   "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
  mic.addSSRC(7, "microphone", "microphone", "microphone");
  d.addMedia(mic);
  d.addApplication("2");
  d.addAttribute("x-zorvan-scream:1");
  d.addAttribute("x-zorvan-scream:1");

  std::string text = d.generateSdp();
  EXPECT_EQ(text.find("a=x-zorvan-scream:1"), text.rfind("a=x-zorvan-scream:1"));
  EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 96 98 120\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:120 zorvan-media/90000\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;"
                      "useinbandfec=1\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("a=ssrc:7 cname:microphone\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=ssrc:7 msid:microphone microphone\r\n"), std::string::npos);
  // The BUNDLE group lists mids in the order the sections were added, with the application mid "2"
  // last.
  EXPECT_NE(text.find("a=group:BUNDLE zvv42 zva7 2\r\n"), std::string::npos);

  Description parsed(text, Description::Type::Offer);
  ASSERT_EQ(parsed.mediaCount(), 3u);
  EXPECT_EQ(MediaAt(parsed, 0).mid(), "zvv42");
  // All three parameters of the H264 fmtp string survive generation and parsing.
  EXPECT_EQ(MediaAt(parsed, 0).rtpMap(96)->fmtps.size(), 3u);
  EXPECT_EQ(MediaAt(parsed, 1).getSSRCs(), (std::vector<uint32_t>{7}));
}

TEST(DescriptionTest, EditsMediaSections) {
  Description d(kBrowserOffer, Description::Type::Offer);
  // reciprocate flips recvonly to sendonly for the section and for the extmap that carried its own
  // direction; sendrecv stays sendrecv.
  auto video = MediaAt(d, 1).reciprocate();
  EXPECT_EQ(video.direction(), Direction::SendOnly);
  EXPECT_EQ(video.extMap(4)->direction, Direction::SendOnly);
  EXPECT_EQ(MediaAt(d, 0).reciprocate().direction(), Direction::SendRecv);

  // Removing H264 also removes its RTX payload type; formats compare without case.
  auto copy = video;
  // "h264" matches H264 (96), and RTX 97 goes too because its apt=96 points at it, leaving only
  // VP8 (98).
  copy.removeFormat("h264");
  EXPECT_EQ(copy.payloadTypes(), (std::vector<int>{98}));
  copy.removeFormat("VP8");
  EXPECT_TRUE(copy.payloadTypes().empty());

  // auto copies the section, so these edits touch the description only through addMedia.
  auto audio = MediaAt(d, 0);
  audio.clearSSRCs();
  audio.removeAttributesWithPrefix("msid:");
  audio.setDirection(Direction::Inactive);
  d.addMedia(audio);  // same mid: replaces section 0
  EXPECT_EQ(d.mediaCount(), 3u);
  std::string text = d.generateSdp();
  EXPECT_EQ(text.find("a=ssrc:"), std::string::npos);
  EXPECT_EQ(text.find("a=msid:"), std::string::npos);
  EXPECT_NE(text.find("a=inactive\r\n"), std::string::npos);
}

TEST(DescriptionTest, RemovedSectionsHavePortZeroAndLeaveTheBundle) {
  std::string sdp = kBrowserOffer;
  // Replaces the 9 characters "m=video 9" so the video port becomes 0.
  sdp.replace(sdp.find("m=video 9"), 9, "m=video 0");
  Description d(sdp);
  EXPECT_TRUE(MediaAt(d, 1).isRemoved());
  std::string text = d.generateSdp();
  EXPECT_NE(text.find("m=video 0 "), std::string::npos);
  // The removed section keeps port 0 in the output, and its mid 1 is dropped from BUNDLE.
  EXPECT_NE(text.find("a=group:BUNDLE 0 2\r\n"), std::string::npos);
}

TEST(DescriptionTest, CandidatesCanBeTakenOutAndPutBack) {
  Description d(kBrowserOffer, Description::Type::Answer);
  EXPECT_EQ(d.role(), Description::Role::Passive);  // an answer never stays actpass
  // extractCandidates moves the candidates out: afterwards candidates() is empty and no
  // a=candidate line is generated.
  auto candidates = d.extractCandidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(d.candidates().empty());
  EXPECT_EQ(d.generateSdp().find("a=candidate"), std::string::npos);
  d.addCandidate(candidates[1]);
  d.addCandidate(candidates[1]);  // no duplicates
  ASSERT_EQ(d.candidates().size(), 1u);
  std::string text = d.generateSdp();
  // The re-added candidate is written back with all its fields, including raddr and rport.
  EXPECT_NE(text.find("a=candidate:2 1 udp 41885439 10.99.0.9 49170 typ relay raddr 0.0.0.0 "
                      "rport 0\r\n"),
            std::string::npos);
}

TEST(DescriptionTest, RejectsBadSdp) {
  // In order: no v= line, wrong version, o= before v=, m= without fields, non-numeric port, rtpmap
  // for a payload type missing from the m= line, rtpmap without encoding, fingerprint too short
  // for sha-256, md5 fingerprint, unknown setup value, ufrag with a space, sctp-port above 65535,
  // extmap id 0, non-numeric ssrc, upper-case line type, CR inside a line, byte 0x01 inside a
  // line.
  const char* bad[] = {
      "hello",
      "v=1\r\n",
      "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n",
      "v=0\r\nm=video\r\n",
      "v=0\r\nm=video x UDP/TLS/RTP/SAVPF 96\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:200 H264/90000\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96\r\n",
      "v=0\r\na=fingerprint:sha-256 AB:CD\r\n",
      "v=0\r\na=fingerprint:md5 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n",
      "v=0\r\na=setup:sideways\r\n",
      "v=0\r\na=ice-ufrag:bad ufrag\r\n",
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:70000\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:0 urn:x\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ssrc:abc cname:x\r\n",
      "v=0\r\nM=video 9 UDP/TLS/RTP/SAVPF 96\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF\r\r 96\r\n",  // control characters inside a line
      "v=0\r\nm=vid\x01eo 9 UDP/TLS/RTP/SAVPF 96\r\n",
  };
  for (const char* text : bad) {
    // SCOPED_TRACE makes a failure report which input was accepted.
    SCOPED_TRACE(text);
    // Braces are needed, because Description(text); as a statement would declare a variable named
    // text instead of constructing a temporary.
    EXPECT_THROW(Description{text}, std::invalid_argument);
  }
}

// What a peer writes is bounded and checked as a whole: a malformed candidate, two sections
// with one mid, an overlong line and too many candidates or sections refuse the description.
TEST(DescriptionTest, RefusesHostileDescriptions) {
  // A minimal description with one application section whose mid is "d"; each case appends to it.
  const std::string data = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n";
  // Candidate i has foundation i and port i+1, so no two lines are equal and de-duplication cannot
  // lower the count.
  auto candidates = [](size_t count) {
    std::string lines;
    for (size_t i = 0; i < count; ++i)
      lines += "a=candidate:" + std::to_string(i) + " 1 UDP 1 10.0.0.1 " + std::to_string(i + 1) +
               " typ host\r\n";
    return lines;
  };
  // Each section has port 0 and no a=mid, so each is named by its index.
  auto sections = [](size_t count) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) lines += "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n";
    return lines;
  };
  // In the mid case, the first section says mid 1 while the second has no a=mid and is named by
  // its index, 1, so the two clash. "a=x-long:" is 9 bytes, so kMaxLineBytes x's after it pass the
  // line bound.
  const std::pair<const char*, std::string> bad[] = {
      {"malformed candidate", data + "a=candidate:broken\r\na=candidate:1 1 UDP 1 10.0.0.1 9 typ host\r\n"},
      {"candidate port 99999", data + "a=candidate:1 1 UDP 1 10.0.0.1 99999 typ host\r\n"},
      {"candidate component 0", data + "a=candidate:1 0 UDP 1 10.0.0.1 9 typ host\r\n"},
      {"candidate priority not a number", data + "a=candidate:1 1 UDP x 10.0.0.1 9 typ host\r\n"},
      {"two sections with one mid", data + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:d\r\n"},
      {"a mid equal to another section's index", "v=0\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r\n"
                                                  "m=audio 9 RTP/AVP 0\r\n"},
      {"line over the bound",
       data + "a=x-long:" + std::string(Description::kMaxLineBytes, 'x') + "\r\n"},
      {"text over the bound", data + std::string(Description::kMaxSdpBytes, '\n')},
      {"too many candidates", data + candidates(Description::kMaxCandidates + 1)},
      {"too many sections", "v=0\r\n" + sections(Description::kMaxMediaSections + 1)},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Description{text}, std::invalid_argument);
  }
  // At the bounds: accepted; a repeated candidate is kept once.
  Description d(data + candidates(Description::kMaxCandidates - 1) +
                "a=candidate:0 1 udp 1 10.0.0.1 1 typ host\r\n" + "a=x-long:" +
                std::string(Description::kMaxLineBytes - 9, 'x') + "\r\n");
  EXPECT_EQ(d.candidateCount(), Description::kMaxCandidates - 1);
  // Exactly kMaxMediaSections sections are accepted.
  EXPECT_EQ(Description("v=0\r\n" + sections(Description::kMaxMediaSections)).mediaCount(),
            Description::kMaxMediaSections);
}

// Repeated lines are kept once, in the order of their first appearance, and the lines of
// one SSRC are merged, however many there are.
TEST(DescriptionTest, RepeatedLinesAreMergedInOrder) {
  std::string text =
      "v=0\r\na=x-one\r\na=x-two\r\na=x-one\r\na=ice-options:trickle renomination trickle\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:v\r\na=rtpmap:96 H264/90000\r\n"
      "a=rtcp-fb:96 nack\r\na=rtcp-fb:* nack\r\na=rtcp-fb:* ccm fir\r\n"
      "a=fmtp:96 a=1;b=2\r\na=fmtp:96 b=2;c=3\r\na=x-s\r\na=x-t\r\na=x-s\r\n"
      "a=ssrc:7 cname:first\r\na=ssrc:8 cname:other\r\na=ssrc:7 msid:stream track\r\n"
      "a=ssrc:7 cname:last\r\na=ssrc:7 msid:again\r\n";
  // 20000 repeats of one attribute and one SSRC line still merge into a single entry each.
  for (int i = 0; i < 20000; ++i) text += "a=x-s\r\na=ssrc:9 cname:many\r\n";
  Description d(text);
  EXPECT_EQ(d.attributes(), (std::vector<std::string>{"x-one", "x-two"}));
  // Repeated tokens within one ice-options line are dropped too.
  EXPECT_EQ(d.iceOptions(), (std::vector<std::string>{"trickle", "renomination"}));
  const auto& video = MediaAt(d, 0);
  EXPECT_EQ(video.attributes(), (std::vector<std::string>{"x-s", "x-t"}));
  EXPECT_EQ(video.rtpMap(96)->rtcpFbs, (std::vector<std::string>{"nack", "ccm fir"}));
  // rtcp-fb:* applies to every payload type, including 97, which has no rtpmap line. On 96, its
  // own "nack" and the wildcard "nack" merge.
  EXPECT_EQ(video.rtpMap(97)->rtcpFbs, (std::vector<std::string>{"nack", "ccm fir"}));
  // The two fmtp lines merge by parameter: b=2 is shared, so the result is a=1, b=2, c=3.
  EXPECT_EQ(video.rtpMap(96)->fmtps, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  ASSERT_EQ(video.ssrcs().size(), 3u);
  EXPECT_EQ(video.ssrcs()[0].ssrc, 7u);
  // Later lines override: cname "last" replaces "first" and msid "again" replaces "stream".
  // trackId keeps "track" because "msid:again" carries no track part.
  EXPECT_EQ(video.ssrcs()[0].cname, "last");
  EXPECT_EQ(video.ssrcs()[0].msid, "again");
  EXPECT_EQ(video.ssrcs()[0].trackId, "track");
  // SSRCs keep first-appearance order: 7, 8, 9.
  EXPECT_EQ(video.ssrcs()[1].cname, "other");
  EXPECT_EQ(video.ssrcs()[2].cname, "many");
}

// The type comes from the string "answer"; ICE and setup lines appear at session level, and lines
// end in bare LF.
TEST(DescriptionTest, AcceptsBareLineFeedsAndSessionLevelTransportLines) {
  Description d(
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 "
      "0\na=ice-ufrag:u1\na=ice-pwd:p1p1p1p1p1p1p1p1p1p1p1p1\n"
      "a=setup:passive\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=sctpmap:5000 "
      "webrtc-datachannel 1024\n",
      "answer");
  EXPECT_EQ(d.type(), Description::Type::Answer);
  EXPECT_EQ(d.role(), Description::Role::Passive);
  EXPECT_EQ(d.iceUfrag(), "u1");
  // The older a=sctpmap:5000 form also sets the SCTP port.
  EXPECT_EQ(d.application()->sctpPort(), 5000);
  EXPECT_EQ(d.application()->mid(), "0");  // a section without a=mid is named by its index
}

TEST(DescriptionTest, TabsBetweenFieldsAreSeparators) {
  // A field never keeps white space that a later parse would strip, so the
  // text generated from a sloppy peer's description is stable.
  for (const char* text : {"v=0\nm=video 9\tUDP/TLS/RTP/SAVPF \t 96\n",
                           "v=0\nm=video 9 \t UDP/TLS/RTP/SAVPF 96\t\n",
                           "v=0\nm=a 8 \t \xff\n"}) {
    Description d(text, Description::Type::Offer);
    std::string generated = d.generateSdp();
    // Each sloppy input, once generated, must regenerate to the same text.
    EXPECT_EQ(Description(generated, Description::Type::Offer).generateSdp(), generated) << text;
  }
  Description d("v=0\nm=video 9\tUDP/TLS/RTP/SAVPF\t96 97\n", Description::Type::Offer);
  auto* media = std::get<Description::Media*>(d.media(0));
  // A tab between the profile and the payload types still separates fields.
  EXPECT_EQ(media->payloadTypes(), (std::vector<int>{96, 97}));
  EXPECT_NE(d.generateSdp().find("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"), std::string::npos);
}

}  // namespace
