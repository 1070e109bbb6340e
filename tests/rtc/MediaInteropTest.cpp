// Media through the whole peer layer (ICE, DTLS-SRTP, tracks, handler chains) against
// independent peers: Opus both ways with aiortc (AES-CM) and with headless Chromium in
// both DTLS roles (AEAD-GCM and AES-CM), H.264 and H.265 from GStreamer's webrtcbin (decoded with
// FFmpeg), and Opus between two of our own peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/H264RtpDepacketizer.h"
#include "rtc/H265RtpDepacketizer.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpDepacketizer.h"
#include "rtc/RtpPacketizer.h"
#include "rtc/Track.h"
#include "support/ChildProcess.h"
#include "support/TestNetwork.h"
#include "support/Wait.h"

using namespace rtc;
using namespace std::chrono_literals;

namespace {

// Directory of the helper peer scripts, fixed at build time; each interop test runs one script
// under it with the system Python and talks to it over stdin and stdout.
const std::string kScripts = ZV_MEDIA_TEST_SCRIPTS;

using zorvan::test::WaitFor;

// --- a child process speaking one JSON object per line -----------------------------

std::string jsonEscape(const std::string& text) {
  // Escapes only quote, backslash, CR and LF, which is enough to put a CRLF-separated SDP into one
  // JSON string on one line; other characters, tab included, pass through as they are.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The string value of `key` in a flat JSON object (enough for the peers' messages).
std::optional<std::string> jsonString(const std::string& json, const std::string& key) {
  // The tag expects exactly one space after the colon, as in `"sdp": "...`; a compact `"sdp":"...`
  // is not found. Only the first occurrence of the key counts.
  const std::string tag = "\"" + key + "\": \"";
  size_t pos = json.find(tag);
  if (pos == std::string::npos) return std::nullopt;
  std::string out;
  // An escaped quote is consumed as part of its escape pair, so only an unescaped quote ends the
  // value; a lone backslash at the very end is copied literally.
  for (pos += tag.size(); pos < json.size() && json[pos] != '"'; ++pos) {
    if (json[pos] != '\\' || pos + 1 >= json.size()) {
      out += json[pos];
      continue;
    }
    const char e = json[++pos];
    if (e == 'n')
      out += '\n';
    else if (e == 'r')
      out += '\r';
    else if (e == 't')
      out += '\t';
    else if (e == 'u' && pos + 4 < json.size()) {
      out += static_cast<char>(std::stoi(json.substr(pos + 1, 4), nullptr, 16));
      pos += 4;
    } else
      out += e;
  }
  return out;
}

// Returns -1 when the key is absent, so a missing counter fails checks such as `>= 50`. std::atol
// stops at the first non-digit, so `"frames": 57,` yields 57 and a string value yields 0.
long jsonNumber(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\": ";
  const size_t pos = json.find(tag);
  return pos == std::string::npos ? -1 : std::atol(json.c_str() + pos + tag.size());
}

// A test peer speaking one JSON object per line; ended by its process id at once.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) : process_(argv) {}
  // The child is stopped with no grace period when the peer object leaves scope, including on an
  // early ASSERT return.
  ~PeerProcess() { process_.Stop(0ms); }
  // ASSERT_TRUE inside a void helper returns only from send, not from the test, but still marks
  // the test failed.
  void send(const std::string& line) { ASSERT_TRUE(process_.Write(line + "\n")); }
  // Callers treat an empty result as "the peer did not answer in time".
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    return process_.ReadLine(timeout);
  }

 private:
  zorvan::test::ChildProcess process_;
};

// --- Opus ----------------------------------------------------------------------------

struct OpusSource {
  OpusSource() {
    // The error code is not checked; a failed create leaves the encoder null.
    int error = 0;
    encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  }
  ~OpusSource() { opus_encoder_destroy(encoder); }
  // One 20 ms frame of a 440 Hz tone.
  binary next() {
    // 960 samples per channel is 20 ms at 48 kHz; both interleaved channels get the same value, at
    // amplitude 8000 of 32767. `sample` keeps counting across calls, so the tone's phase continues
    // from frame to frame.
    int16_t pcm[960 * 2];
    for (int i = 0; i < 960; ++i, ++sample)
      pcm[2 * i] = pcm[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 440 * sample / 48000.0));
    unsigned char packet[1500];
    const int size = opus_encode(encoder, pcm, 960, packet, sizeof(packet));
    // A negative return (encoder error) becomes an empty frame instead of a negative size.
    binary out(size_t(std::max(size, 0)));
    std::memcpy(out.data(), packet, out.size());
    return out;
  }
  OpusEncoder* encoder = nullptr;
  uint64_t sample = 0;
};

struct OpusSink {
  OpusSink() {
    int error = 0;
    decoder = opus_decoder_create(48000, 2, &error);
  }
  ~OpusSink() { opus_decoder_destroy(decoder); }
  void push(const binary& frame) {
    // 5760 samples per channel is 120 ms at 48 kHz, the longest Opus frame, so any packet decodes
    // into this buffer.
    int16_t pcm[5760 * 2];
    // The counters are bumped from the track's frame callback and read by the test thread, hence
    // the lock.
    std::lock_guard lock(mutex);
    if (opus_decode(decoder, reinterpret_cast<const unsigned char*>(frame.data()),
                    int(frame.size()), pcm, 5760, 0) > 0)
      ++decoded;
    else
      ++failed;
  }
  OpusDecoder* decoder = nullptr;
  std::mutex mutex;
  int decoded = 0, failed = 0;
};

Description::Media opusSection(const std::string& mid, Description::Direction direction,
                               std::optional<uint32_t> ssrc = std::nullopt) {
  // Payload type 111 here must match the 111 that configureSender puts in its packetization
  // config. The SSRC line uses the mid for all three of its name fields.
  Description::Audio audio(mid, direction);
  audio.addOpusCodec(111);
  if (ssrc) audio.addSSRC(*ssrc, mid, mid, mid);
  return audio;
}

// The sending audio chain: packetizer, sender reports, NACK answers.
std::shared_ptr<RtpPacketizationConfig> configureSender(Track& track, uint32_t ssrc) {
  // The RTP clock is 48000, so a 20 ms frame advances the timestamp by 960, as sendTone passes it.
  auto config = std::make_shared<RtpPacketizationConfig>(ssrc, track.mid(), 111, 48000);
  auto packetizer = std::make_shared<AudioRtpPacketizer<48000>>(config);
  // Sender reports and NACK answers are added after the packetizer in the same chain, so both see
  // the packets it produces.
  packetizer->addToChain(std::make_shared<RtcpSrReporter>(config));
  packetizer->addToChain(std::make_shared<RtcpNackResponder>(64));
  track.setMediaHandler(packetizer);
  return config;
}

void configureReceiver(Track& track, OpusSink& sink) {
  // The RtcpReceivingSession after the depacketizer takes incoming sender reports and sends
  // receiver reports back. The frame callback holds `sink` by reference, so delivery must end
  // before the sink is destroyed; the tests close the connection first.
  auto depacketizer = std::make_shared<RtpDepacketizer>(48000);
  depacketizer->addToChain(std::make_shared<RtcpReceivingSession>());
  track.setMediaHandler(depacketizer);
  track.onFrame([&sink](binary data, FrameInfo) { sink.push(data); });
}

void sendTone(Track& track, int frames) {
  OpusSource source;
  for (int i = 0; i < frames; ++i) {
    // Each frame's timestamp is 960 ticks past the previous one, and the sleep paces frames in
    // real time.
    track.sendFrame(source.next(), FrameInfo(uint32_t(960 * i)));
    std::this_thread::sleep_for(20ms);
  }
}

// Sends a tone in real time, at least `minSeconds` and at most `maxSeconds`, asking the
// peer for its statistics every half second once the minimum is sent, until `done`
// holds for them. Returns the last statistics line.
template <typename Done>
std::string sendToneUntil(Track& track, PeerProcess& peer, int minSeconds, int maxSeconds,
                          Done done) {
  OpusSource source;
  std::string stats;
  // maxSeconds * 50 frames of 20 ms. With minSeconds 2, the first query follows frame 100 (i =
  // 99), then frames 125, 150 and so on, until `done` accepts a reply.
  for (int i = 0; i < maxSeconds * 50; ++i) {
    track.sendFrame(source.next(), FrameInfo(uint32_t(960 * i)));
    std::this_thread::sleep_for(20ms);
    if (i + 1 < minSeconds * 50 || (i + 1) % 25) continue;
    peer.send("{\"type\": \"stats\"}");
    // A missing reply becomes an empty line, which `done` sees and which may be returned as the
    // final stats.
    stats = peer.readLine(10s).value_or("");
    if (done(stats)) break;
  }
  return stats;
}

Configuration configuration(const std::string& address) {
  Configuration config;
  config.bindAddress = address;
  // The MTU is lowered to 1280, and connections bind only to the given address.
  config.forceMediaTransport = true;
  config.mtu = 1280;
  return config;
}

// --- video ---------------------------------------------------------------------------

struct VideoSink {
  std::mutex mutex;
  // The depacketizers in these tests prefix NAL units with start sequences, so the concatenated
  // frames form an Annex-B stream that FFmpeg can read.
  binary stream;
  int frames = 0;
  void push(const binary& frame) {
    std::lock_guard lock(mutex);
    stream.insert(stream.end(), frame.begin(), frame.end());
    ++frames;
  }
};

// Decodes an Annex-B stream with FFmpeg; returns the number of decoded frames, or -1
// when FFmpeg reported an error.
int decodeWithFfmpeg(const binary& stream, const std::string& format) {
  const auto dir = std::filesystem::temp_directory_path();
  // Names carry the process id, so test processes running in parallel do not overwrite each
  // other's files.
  const auto path = dir / ("zv-media-" + std::to_string(getpid()) + "." + format);
  const auto log = dir / ("zv-media-" + std::to_string(getpid()) + ".log");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  }
  const std::string command = "ffprobe -v error -f " + format +
                              " -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames -of csv=p=0 " +
                              path.string() + " > " + log.string() + " 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  std::filesystem::remove(log);
  // Any character other than digits and newlines means ffprobe printed text instead of a count.
  // For example, "58\n" passes and yields 58.
  if (rc != 0 || output.find_first_not_of("0123456789\n") != std::string::npos) {
    ADD_FAILURE() << "ffprobe: " << output;
    return -1;
  }
  return std::atoi(output.c_str());
}

}  // namespace

TEST(MediaInterop, OpusBothWaysWithAiortc) {
  PeerConnection pc(configuration("127.0.0.1"));
  // The send track announces its SSRC so the remote side can bind the stream to this section; the
  // receive track has none.
  auto mic = pc.addTrack(opusSection("mic", Description::Direction::SendOnly, 0x4D1C));
  auto playback = pc.addTrack(opusSection("playback", Description::Direction::RecvOnly));
  configureSender(*mic, 0x4D1C);
  // Counts RTCP that reaches the send track, which is the feedback aiortc sends about our stream.
  std::atomic<int> rtcpAtSender{0};
  mic->onMessage([&](message_ptr m) {
    if (m->type == Message::Control) ++rtcpAtSender;
  });
  OpusSink sink;
  configureReceiver(*playback, sink);

  // The offer is sent only after gathering completes, so its SDP already carries every local
  // candidate.
  pc.setLocalDescription(Description::Type::Offer);
  ASSERT_TRUE(WaitFor(
      [&] { return pc.gatheringState() == PeerConnection::GatheringState::Complete; }, 10s));
  PeerProcess peer({zorvan::test::kSystemPython, kScripts + "/media_aiortc_peer.py"});
  peer.send("{\"type\": \"offer\", \"sdp\": \"" + jsonEscape(pc.localDescription()->generateSdp()) +
            "\"}");
  const auto answer = peer.readLine(20s);
  ASSERT_TRUE(answer) << "no answer from aiortc";
  // The answer line is assumed to hold an "sdp" field; the optional is dereferenced unchecked.
  pc.setRemoteDescription(Description(*jsonString(*answer, "sdp"), "answer"));
  ASSERT_TRUE(WaitFor([&] { return mic->isOpen() && playback->isOpen(); }, 15s));

  const auto stats = sendToneUntil(*mic, peer, 2, 10, [&](const std::string& line) {
    // Stops once aiortc has decoded 50 frames (one second), has both remote stats kinds, and we
    // have seen its RTCP.
    return jsonNumber(line, "frames") >= 50 && line.find("remote-outbound-rtp") != line.npos &&
           line.find("remote-inbound-rtp") != line.npos && rtcpAtSender.load() > 0;
  });
  peer.send("{\"type\": \"stop\"}");
  // The reply to "stop" is awaited before closing, so the peer shuts down on its own before its
  // process is killed.
  peer.readLine(10s);
  pc.close();

  EXPECT_GE(jsonNumber(stats, "frames"), 50) << stats;  // decoded by aiortc
  // Our sender reports and receiver reports reached aiortc over SRTCP...
  EXPECT_NE(stats.find("remote-outbound-rtp"), std::string::npos) << stats;
  EXPECT_NE(stats.find("remote-inbound-rtp"), std::string::npos) << stats;
  // ...and its RTCP about our stream came back.
  EXPECT_GT(rtcpAtSender.load(), 0);
  // Frame callbacks run on another thread, so the counters are read under the sink's lock.
  std::lock_guard lock(sink.mutex);
  EXPECT_GE(sink.decoded, 50);
  EXPECT_EQ(sink.failed, 0);
}

struct ChromiumCase {
  const char* role;    // Chromium's DTLS role
  const char* cipher;  // the profile it then negotiates with us
};
class ChromiumOpus : public ::testing::TestWithParam<ChromiumCase> {};

TEST_P(ChromiumOpus, BothWaysInEitherDtlsRole) {
  const std::string address = zorvan::test::TestNetworkAddress();
  ASSERT_FALSE(address.empty()) << zorvan::test::kNoTestNetwork;
  // Fails fast with the reason when the browser binary is missing, instead of timing out waiting
  // for an answer.
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0)
      << "/usr/bin/chromium is not installed (Debian package chromium, from scripts/setup)";
  PeerConnection pc(configuration(address));
  auto mic = pc.addTrack(opusSection("mic", Description::Direction::SendOnly, 0x4D1D));
  auto playback = pc.addTrack(opusSection("playback", Description::Direction::RecvOnly));
  configureSender(*mic, 0x4D1D);
  OpusSink sink;
  configureReceiver(*playback, sink);

  pc.setLocalDescription(Description::Type::Offer);
  ASSERT_TRUE(WaitFor(
      [&] { return pc.gatheringState() == PeerConnection::GatheringState::Complete; }, 10s));
  PeerProcess peer(
      {zorvan::test::kSystemPython, kScripts + "/media_chromium_peer.py", GetParam().role});
  peer.send("{\"type\": \"offer\", \"sdp\": \"" + jsonEscape(pc.localDescription()->generateSdp()) +
            "\"}");
  // The longer wait leaves time for the browser to start.
  const auto answer = peer.readLine(60s);
  ASSERT_TRUE(answer) << "no answer from Chromium";
  pc.setRemoteDescription(Description(*jsonString(*answer, "sdp"), "answer"));
  ASSERT_TRUE(WaitFor([&] { return mic->isOpen() && playback->isOpen(); }, 15s));

  const auto stats = sendToneUntil(*mic, peer, 3, 12, [](const std::string& line) {
    // More than 48000 decoded samples is over one second of audio at 48 kHz.
    return jsonNumber(line, "samplesDecoded") > 48000 &&
           line.find("\"remoteOutbound\": true") != line.npos &&
           jsonNumber(line, "rttMeasurements") > 0;
  });
  peer.send("{\"type\": \"stop\"}");
  peer.readLine(10s);
  pc.close();

  // The optional string is compared with the expected profile name; an absent field fails.
  EXPECT_EQ(jsonString(stats, "srtpCipher"), GetParam().cipher) << stats;
  EXPECT_GE(jsonNumber(stats, "inboundPackets"), 100) << stats;
  EXPECT_GT(jsonNumber(stats, "samplesDecoded"), 48000) << stats;
  EXPECT_NE(stats.find("\"remoteOutbound\": true"), std::string::npos) << stats;
  // A round trip measured from our receiver report: Chromium's sender report reached
  // us over SRTCP and ours reached Chromium.
  EXPECT_GT(jsonNumber(stats, "rttMeasurements"), 0) << stats;
  std::lock_guard lock(sink.mutex);
  // 25 frames is half a second of the tone.
  EXPECT_GE(sink.decoded, 25);
  EXPECT_EQ(sink.failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, ChromiumOpus,
                         ::testing::Values(ChromiumCase{"client", "SRTP_AEAD_AES_128_GCM"},
                                           ChromiumCase{"server", "SRTP_AES128_CM_HMAC_SHA1_80"}),
                         [](const auto& info) {
                           // Test names become "Chromiumclient" and "Chromiumserver".
                           return std::string("Chromium") + info.param.role;
                         });

class WebrtcbinVideo : public ::testing::TestWithParam<const char*> {};

TEST_P(WebrtcbinVideo, AccessUnitsDecodeWithFfmpeg) {
  const std::string address = zorvan::test::TestNetworkAddress();
  ASSERT_FALSE(address.empty()) << zorvan::test::kNoTestNetwork;
  const std::string codec = GetParam();
  PeerConnection pc(configuration(address));
  VideoSink sink;
  std::shared_ptr<Track> video;
  std::shared_ptr<RtcpReceivingSession> session;
  // This runs inside setRemoteDescription for the offered video, which is why `video` is checked
  // right after that call.
  pc.onTrack([&](std::shared_ptr<Track> track) {
    std::shared_ptr<MediaHandler> depacketizer;
    if (codec == "h264")
      depacketizer = std::make_shared<H264RtpDepacketizer>(NalUnitSeparator::StartSequence);
    else
      depacketizer = std::make_shared<H265RtpDepacketizer>(NalUnitSeparator::StartSequence);
    // The session is kept so the test can read its reception statistics afterwards.
    session = std::make_shared<RtcpReceivingSession>();
    depacketizer->addToChain(session);
    track->setMediaHandler(depacketizer);
    track->onFrame([&sink](binary data, FrameInfo) { sink.push(data); });
    video = track;
  });

  PeerProcess peer({zorvan::test::kSystemPython, kScripts + "/media_webrtcbin_peer.py", codec});
  // Here the scripted peer offers and we answer.
  const auto offer = peer.readLine(30s);
  ASSERT_TRUE(offer) << "no offer from webrtcbin";
  pc.setRemoteDescription(Description(*jsonString(*offer, "sdp"), "offer"));
  ASSERT_TRUE(video) << "no track for the offered video";
  ASSERT_TRUE(WaitFor(
      [&] { return pc.gatheringState() == PeerConnection::GatheringState::Complete; }, 10s));
  // No explicit setLocalDescription is made: the answer sent is the local description the
  // connection holds once gathering completes.
  peer.send("{\"type\": \"answer\", \"sdp\": \"" +
            jsonEscape(pc.localDescription()->generateSdp()) + "\"}");
  ASSERT_TRUE(WaitFor([&] { return video->isOpen(); }, 15s));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(sink.mutex);
        return sink.frames >= 60;
      },
      20s));
  // The return value only says the keyframe request was sent.
  EXPECT_TRUE(video->requestKeyframe());  // a PLI over SRTCP
  // Gives the receiving session time to emit at least one receiver report before the peer stops.
  std::this_thread::sleep_for(1200ms);    // at least one receiver report goes out
  peer.send("{\"type\": \"stop\"}");
  // The peer answers "stop" with its final statistics line.
  const auto stats = peer.readLine(10s);
  pc.close();
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find("remote-inbound-rtp"), std::string::npos) << *stats;

  binary stream;
  int frames = 0;
  {
    std::lock_guard lock(sink.mutex);
    stream = sink.stream;
    frames = sink.frames;
  }
  // "hevc" is FFmpeg's format name for raw H.265.
  const int decoded = decodeWithFfmpeg(stream, codec == "h264" ? "h264" : "hevc");
  // Two access units of slack allow for frames cut off at the start or end of the capture.
  EXPECT_GE(decoded, frames - 2) << "access units that FFmpeg could not decode";
  EXPECT_GT(session->statistics().received, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, WebrtcbinVideo, ::testing::Values("h264", "h265"));

TEST(MediaInterop, OwnPeersCarryOpus) {
  PeerConnection offerer(configuration("127.0.0.1"));
  PeerConnection answerer(configuration("127.0.0.1"));
  auto mic = offerer.addTrack(opusSection("mic", Description::Direction::SendOnly, 0x5151));
  configureSender(*mic, 0x5151);
  OpusSink sink;
  std::shared_ptr<Track> remote;
  // Fires inside the answerer's setRemoteDescription, so `remote` can be asserted right after it.
  answerer.onTrack([&](std::shared_ptr<Track> track) {
    configureReceiver(*track, sink);
    remote = track;
  });
  offerer.setLocalDescription(Description::Type::Offer);
  ASSERT_TRUE(WaitFor(
      [&] { return offerer.gatheringState() == PeerConnection::GatheringState::Complete; }, 10s));
  const std::string offer = offerer.localDescription()->generateSdp();
  answerer.setRemoteDescription(Description(offer, "offer"));
  ASSERT_TRUE(remote);
  ASSERT_TRUE(WaitFor(
      [&] { return answerer.gatheringState() == PeerConnection::GatheringState::Complete; }, 10s));
  offerer.setRemoteDescription(Description(answerer.localDescription()->generateSdp(), "answer"));
  ASSERT_TRUE(WaitFor([&] { return mic->isOpen() && remote->isOpen(); }, 10s));
  // 20 frames are sent; 18 decoded frames are accepted, allowing for frames lost before the path
  // settles.
  sendTone(*mic, 20);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(sink.mutex);
        return sink.decoded >= 18;
      },
      5s));
  offerer.close();
  answerer.close();
}
