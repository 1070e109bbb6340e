// The peer layer against independent implementations (aiortc, webrtcbin), through a TURN
// relay and through a relay that loses, delays and reorders.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "rtc/PeerConnection.h"
#include "rtc/PeerTestSupport.h"
#include "rtc/impl/SctpTransport.h"
#include "rtc/peers/ChildProcess.h"
#include "rtc/peers/LossyRelay.h"
#include "rtc/peers/TurnServer.h"
#include "support/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
using rtc::Candidate;
using rtc::DataChannel;
using rtc::Description;
using rtc::PeerConnection;
using rtc::test::ChildProcess;
using rtc::test::LossyRelay;
using rtc::test::TurnServer;
using rtc::test::WaitFor;

// Paths of the peer scripts run as child processes. aiortc_peer.py takes a mode (answer or offer)
// and, in the relay test, the TURN URL and credentials.
const std::string kPeerScript = std::string(ZV_RTC_PEERS_DIR) + "/aiortc_peer.py";
const std::string kWebrtcbinScript = std::string(ZV_RTC_PEERS_DIR) + "/webrtcbin_peer.py";

// Wraps one data channel, logging every message it receives and counting close events. The
// callbacks capture this, so the destructor clears them before the object goes away.
struct Channel : rtc::test::MessageLog {
  std::shared_ptr<DataChannel> channel;
  // Incremented from the channel callback while WaitFor lambdas poll it, hence atomic.
  std::atomic<int> closed{0};

  explicit Channel(std::shared_ptr<DataChannel> c) : channel(std::move(c)) {
    channel->onClosed([this] { ++closed; });
    channel->onMessage([this](rtc::message_variant message) { Add(std::move(message)); });
  }
  ~Channel() { channel->resetCallbacks(); }
};

// Closes the connection first, so that no callback reaches a test object being destroyed.
struct LocalPeer {
  // Declared first and so destroyed last. The destructor body still closes it first, because its
  // callbacks use mutex and the vectors, which are destroyed before it.
  PeerConnection pc;
  // Guards remote and candidates, which the connection's callbacks append to while the test reads
  // them.
  std::mutex mutex;
  std::vector<std::shared_ptr<Channel>> remote;
  std::vector<Candidate> candidates;

  explicit LocalPeer(rtc::Configuration config) : pc(std::move(config)) {
    // Each channel the remote side opens is wrapped at once, so its message and close callbacks
    // are in place before the test looks it up by label.
    pc.onDataChannel([this](std::shared_ptr<DataChannel> channel) {
      auto wrapped = std::make_shared<Channel>(std::move(channel));
      std::lock_guard lock(mutex);
      remote.push_back(std::move(wrapped));
    });
    // Collects every gathered local candidate for the relay tests to inspect.
    pc.onLocalCandidate([this](Candidate candidate) {
      std::lock_guard lock(mutex);
      candidates.push_back(std::move(candidate));
    });
  }
  // Returns the first remote channel with that label, or null if none has been announced yet; the
  // tests call it inside WaitFor loops.
  std::shared_ptr<Channel> remoteByLabel(const std::string& label) {
    std::lock_guard lock(mutex);
    for (auto& c : remote) {
      if (c->channel->label() == label) return c;
    }
    return nullptr;
  }
  ~LocalPeer() { pc.close(); }
  // True once ICE gathering has finished, so the local description holds every candidate.
  bool gathered() { return pc.gatheringState() == PeerConnection::GatheringState::Complete; }
};

// Deterministic payload in which byte i is (13·i + 1) mod 256: for i = 0, 1, 2 it gives 1, 14, 27.
// Comparing a received copy with a fresh Pattern of the same size catches truncated or altered
// data.
rtc::binary Pattern(size_t size) {
  rtc::binary data(size);
  for (size_t i = 0; i < size; ++i) data[i] = std::byte(uint8_t(i * 13 + 1));
  return data;
}

// webrtcbin gathers no loopback candidates: both sides use the test network's address.
rtc::Configuration TestNetworkConfiguration(const std::string& address) {
  auto config = rtc::test::LoopbackConfiguration();
  config.bindAddress = address;
  return config;
}

// Points the configuration at the local TURN server with its fixed credentials and allows only
// relayed candidates, so every path must pass through the server.
rtc::Configuration RelayConfiguration(const TurnServer& turn) {
  auto config = rtc::test::LoopbackConfiguration();
  rtc::IceServer server(turn.url());
  server.username = TurnServer::kUser;
  server.password = TurnServer::kPassword;
  config.iceServers.push_back(server);
  config.iceTransportPolicy = rtc::TransportPolicy::Relay;
  return config;
}

// Opens the client's two channels (control reliable, mouse unordered without
// retransmissions), offers them to `peer`, applies its answer and waits until both are open.
// With a relay, both descriptions are routed through it.
void OfferOurChannels(LocalPeer& local, ChildProcess& peer, std::shared_ptr<Channel>& control,
                      std::shared_ptr<Channel>& mouse, LossyRelay* relay = nullptr) {
  // The peer scripts report events by these labels, such as "channel zorvanesse/mouse/1".
  control = std::make_shared<Channel>(local.pc.createDataChannel("zorvanesse/control/1"));
  rtc::DataChannelInit lossy;
  lossy.reliability.unordered = true;
  lossy.reliability.maxRetransmits = 0;
  mouse = std::make_shared<Channel>(local.pc.createDataChannel("zorvanesse/mouse/1", lossy));
  // Called without a description, so the connection creates the offer itself.
  local.pc.setLocalDescription();
  // Waiting for complete gathering makes the single SDP sent to the peer carry every candidate,
  // since no candidate is sent separately.
  ASSERT_TRUE(WaitFor([&] { return local.gathered(); }));
  Description offer = *local.pc.localDescription();
  if (relay) relay->route(offer, true);
  peer.sendSdp("offer", offer.generateSdp());
  // Blocks until the peer prints its answer; an empty result means it never did. ASSERT then
  // returns from this helper only, which callers detect with ASSERT_NO_FATAL_FAILURE.
  auto reply = peer.waitFor("answer");
  ASSERT_TRUE(reply);
  Description answer(reply->text, "answer");
  if (relay) relay->route(answer, false);
  local.pc.setRemoteDescription(answer);
  // Both channels must open within 15 s, including the one that never retransmits.
  ASSERT_TRUE(WaitFor([&] { return control->channel->isOpen() && mouse->channel->isOpen(); }, 15s));
}

// Our offer, aiortc's answer; channels opened by us, by aiortc, and closed by either.
void RunAgainstAiortcAnswer(LocalPeer& local, ChildProcess& peer) {
  std::shared_ptr<Channel> control, mouse;
  ASSERT_NO_FATAL_FAILURE(OfferOurChannels(local, peer, control, mouse));
  // Once both channels are open, the connection must report Connected.
  EXPECT_EQ(local.pc.state(), PeerConnection::State::Connected);
  auto seen = peer.waitFor("event", "channel zorvanesse/mouse/1");
  ASSERT_TRUE(seen);
  // The script reports the reliability it saw on the mouse channel, which shows that our
  // unordered, no-retransmit settings reached aiortc.
  EXPECT_NE(seen->text.find("ordered=False maxRetransmits=0"), std::string::npos) << seen->text;

  // The logs compare equal to what was sent, so aiortc returns each message on the channel it came
  // on. The three test a string, a 1200-byte binary and a 64 KiB binary, in order.
  control->channel->send(std::string("text message"));
  control->channel->send(Pattern(1200));
  control->channel->send(Pattern(65536));
  ASSERT_TRUE(WaitFor([&] { return control->count() == 3; }, 15s));
  EXPECT_EQ(std::get<std::string>(control->at(0)), "text message");
  EXPECT_EQ(std::get<rtc::binary>(control->at(1)), Pattern(1200));
  EXPECT_EQ(std::get<rtc::binary>(control->at(2)), Pattern(65536));
  mouse->channel->send(std::string("move"));
  ASSERT_TRUE(WaitFor([&] { return mouse->count() == 1; }));

  // A channel opened by aiortc.
  control->channel->send(std::string("open from-aiortc"));
  // The command text asks aiortc to open a channel labelled from-aiortc and greet on it; the
  // channel reaches us through onDataChannel.
  ASSERT_TRUE(WaitFor([&] {
    auto c = local.remoteByLabel("from-aiortc");
    return c && c->count() == 1;
  }));
  EXPECT_EQ(std::get<std::string>(local.remoteByLabel("from-aiortc")->at(0)), "hello from aiortc");

  // Closed by aiortc, then by us: both answered with a stream reset.
  control->channel->send(std::string("close-me"));
  // close-me makes aiortc close the control channel, which must fire our onClosed exactly once.
  ASSERT_TRUE(WaitFor([&] { return control->closed == 1; }));
  // Now the closing goes the other way: aiortc must report the mouse channel closed, and our side
  // must count it closed too.
  mouse->channel->close();
  ASSERT_TRUE(peer.waitFor("event", "closed zorvanesse/mouse/1"));
  ASSERT_TRUE(WaitFor([&] { return mouse->closed == 1; }));
}

TEST(InteropTest, AiortcAnswersOurOffer) {
  LocalPeer local(rtc::test::LoopbackConfiguration());
  ChildProcess peer({zorvan::test::kSystemPython, kPeerScript, "answer"});
  // Fails early if the Python peer could not be started.
  ASSERT_TRUE(peer.running());
  ASSERT_NO_FATAL_FAILURE(RunAgainstAiortcAnswer(local, peer));
}

TEST(InteropTest, WeAnswerAiortcOffer) {
  LocalPeer local(rtc::test::LoopbackConfiguration());
  ChildProcess peer({zorvan::test::kSystemPython, kPeerScript, "offer"});
  auto offer = peer.waitFor("offer");
  ASSERT_TRUE(offer);
  local.pc.setRemoteDescription(Description(offer->text, "offer"));  // answers by itself
  ASSERT_TRUE(WaitFor([&] { return local.gathered(); }));
  auto answer = local.pc.localDescription();
  EXPECT_EQ(answer->type(), Description::Type::Answer);
  EXPECT_EQ(answer->role(), Description::Role::Active);  // we are the DTLS client
  peer.sendSdp("answer", answer->generateSdp());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto ordered = local.remoteByLabel("aiortc-ordered");
        auto lossy = local.remoteByLabel("aiortc-lossy");
        return ordered && lossy && ordered->count() == 1 && lossy->count() == 1;
      },
      15s));
  auto ordered = local.remoteByLabel("aiortc-ordered");
  auto lossy = local.remoteByLabel("aiortc-lossy");
  EXPECT_EQ(std::get<std::string>(ordered->at(0)), "hello aiortc-ordered");
  // Reliability of the channels aiortc opened: one ordered, the other unordered without
  // retransmissions.
  EXPECT_FALSE(ordered->channel->reliability().unordered);
  EXPECT_TRUE(lossy->channel->reliability().unordered);
  EXPECT_EQ(lossy->channel->reliability().maxRetransmits, 0u);
  ordered->channel->send(Pattern(65536));
  // The 64 KiB binary comes back as the second entry, after the greeting.
  ASSERT_TRUE(WaitFor([&] { return ordered->count() == 2; }, 15s));
  EXPECT_EQ(std::get<rtc::binary>(ordered->at(1)), Pattern(65536));
  // Our channel on the connection aiortc offered.
  auto ours = std::make_shared<Channel>(local.pc.createDataChannel("zorvanesse/keyboard/1"));
  ASSERT_TRUE(WaitFor([&] { return ours->channel->isOpen(); }));
  // As the DTLS client our channel must get an even SCTP stream id, since the data-channel rules
  // give odd ids to the DTLS server; stream() returns an optional, hence the dereference.
  EXPECT_EQ(*ours->channel->stream() % 2, 0);
  ours->channel->send(std::string("key"));
  ASSERT_TRUE(WaitFor([&] { return ours->count() == 1; }));
}

// SCTP packets leave with the checksum we write into them (usrsctp leaves it to us); aiortc
// checks it. The hook breaks the checksum of the first transmission of two packets: a
// message on the reliable channel and the stream reset that closes the lossy one. aiortc
// refuses both, and both are sent again.
struct BreakFirstTransmission {
  // A 14-character text, found in a DATA chunk by exact length and content.
  static constexpr std::string_view kProbe = "checksum probe";
  // Count every matching transmission the hook sees, retransmissions included; only the first of
  // each kind gets its checksum broken.
  static inline std::atomic<int> probes{0};
  static inline std::atomic<int> resets{0};

  static void Hook(uint8_t* packet, size_t size) {
    // Reads a big-endian 16-bit field at an offset into the packet.
    auto be16 = [&](size_t at) { return uint16_t(packet[at] << 8 | packet[at + 1]); };
    // Chunks start after the 12-byte SCTP common header, with the type byte first and the length
    // at offset 2.
    for (size_t at = 12; at + 4 <= size;) {
      const size_t length = be16(at + 2);
      // A length shorter than a chunk header, or running past the packet end, stops the walk.
      if (length < 4 || at + length > size) return;
      // A DATA chunk whose 16-byte header is followed by exactly the probe text, so its length is
      // 16 + 14 = 30.
      const bool probe = packet[at] == 0 /* DATA */ && length == 16 + kProbe.size() &&
                         std::string_view(reinterpret_cast<const char*>(packet + at + 16),
                                          kProbe.size()) == kProbe;
      // A RE-CONFIG chunk whose first parameter, right after the 4-byte chunk header, is an
      // outgoing stream reset request.
      const bool reset = packet[at] == 130 /* RE-CONFIG */ && length >= 8 &&
                         be16(at + 4) == 13 /* outgoing stream reset request */;
      // Flipping every bit of byte 8, the first checksum byte, makes the checksum wrong. The
      // post-increment limits this to the first match of each kind.
      if ((probe && probes++ == 0) || (reset && resets++ == 0)) packet[8] ^= 0xFF;
      // Chunks are padded to four bytes, so a 30-byte chunk moves at forward by 32.
      at += (length + 3) & ~size_t{3};
    }
  }
};

TEST(InteropTest, AiortcRefusesPacketsWhoseChecksumWeBreak) {
  LocalPeer local(rtc::test::LoopbackConfiguration());
  ChildProcess peer({zorvan::test::kSystemPython, kPeerScript, "answer"});
  std::shared_ptr<Channel> control, mouse;
  ASSERT_NO_FATAL_FAILURE(OfferOurChannels(local, peer, control, mouse));
  // The counters are static, so they are reset before the hook is installed.
  BreakFirstTransmission::probes = 0;
  BreakFirstTransmission::resets = 0;
  rtc::impl::SctpTransport::SetOutgoingPacketHookForTesting(&BreakFirstTransmission::Hook);
  // Removes the hook when the test ends, even if an ASSERT returns early, so later tests send
  // intact packets.
  struct Unhook {
    ~Unhook() { rtc::impl::SctpTransport::SetOutgoingPacketHookForTesting(nullptr); }
  } unhook;

  control->channel->send(std::string(BreakFirstTransmission::kProbe));
  ASSERT_TRUE(WaitFor([&] { return control->count() == 1; }, 15s));
  EXPECT_EQ(std::get<std::string>(control->at(0)), BreakFirstTransmission::kProbe);
  // At least two probe transmissions: the broken one and the retransmission that aiortc accepted.
  EXPECT_GE(BreakFirstTransmission::probes.load(), 2);

  mouse->channel->close();
  ASSERT_TRUE(peer.waitFor("event", "closed zorvanesse/mouse/1"));
  ASSERT_TRUE(WaitFor([&] { return mouse->closed == 1; }));
  // Likewise for the stream reset: the broken request was refused and sent again.
  EXPECT_GE(BreakFirstTransmission::resets.load(), 2);
}

// A burst on the unordered channel without retransmissions, closed at once, on a path that
// loses 3 %, delays 10 ms and reorders 5 % of the datagrams each way: part of the burst is
// abandoned (FORWARD-TSN), and the stream reset that follows it must still reach webrtcbin.
TEST(InteropTest, ClosingALossyChannelUnderLossReachesWebrtcbin) {
  const std::string address = zorvan::test::TestNetworkAddress();
  ASSERT_FALSE(address.empty()) << zorvan::test::kNoTestNetwork;
  // A fresh seed each run, printed on failure through SCOPED_TRACE so the relay's loss pattern can
  // be replayed.
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("relay seed " + std::to_string(seed));
  LossyRelay relay(address, seed);
  LocalPeer local(TestNetworkConfiguration(address));
  ChildProcess peer({zorvan::test::kSystemPython, kWebrtcbinScript});
  std::shared_ptr<Channel> control, mouse;
  ASSERT_NO_FATAL_FAILURE(OfferOurChannels(local, peer, control, mouse, &relay));
  // The channels opened over a clean relay; impairment starts only now.
  relay.impair({.lossPercent = 3, .delay = 10ms, .reorderPercent = 5});
  const rtc::binary move = Pattern(24);
  // 4000 messages of 24 bytes on the channel that never retransmits, so lost ones are abandoned
  // rather than resent.
  for (int i = 0; i < 4000; ++i) mouse->channel->send(move);
  mouse->channel->close();
  // Waits at most 10 s. The result is stored rather than asserted at once, so the relay counts can
  // be read first and shown in the failure.
  const bool closed = peer.waitFor("event", "closed zorvanesse/mouse/1", 10s).has_value();
  const auto counts = relay.counts();
  ASSERT_TRUE(closed) << "relay dropped " << counts.dropped << " and reordered " << counts.reordered
                      << " of " << counts.forwarded + counts.dropped << " datagrams";
  ASSERT_TRUE(WaitFor([&] { return mouse->closed == 1; }));
  // Shows the impairment actually hit the traffic, so a pass does not come from a clean path.
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_GT(counts.reordered, 0u);
}

TEST(InteropTest, AiortcWithAnotherCertificateFails) {
  LocalPeer local(rtc::test::LoopbackConfiguration());
  ChildProcess peer({zorvan::test::kSystemPython, kPeerScript, "answer"});
  auto channel = std::make_shared<Channel>(local.pc.createDataChannel("never"));
  local.pc.setLocalDescription();
  ASSERT_TRUE(WaitFor([&] { return local.gathered(); }));
  peer.sendSdp("offer", local.pc.localDescription()->generateSdp());
  auto answer = peer.waitFor("answer");
  ASSERT_TRUE(answer);
  Description description(answer->text, "answer");
  // Taken from aiortc's answer, so changing it makes it disagree with the certificate aiortc
  // presents.
  auto fingerprint = *description.fingerprint();
  // Sets the second character to '1' if it was '0' and to '0' otherwise, so the value always
  // differs.
  fingerprint.value[1] = fingerprint.value[1] == '0' ? '1' : '0';
  description.setFingerprint(fingerprint);
  local.pc.setRemoteDescription(description);
  // DTLS must reject the peer's certificate, failing the whole connection within 15 s, and the
  // channel never opens.
  ASSERT_TRUE(WaitFor([&] { return local.pc.state() == PeerConnection::State::Failed; }, 15s));
  EXPECT_FALSE(channel->channel->isOpen());
}

TEST(InteropTest, RelayOnlyAgainstAiortcThroughTurn) {
  TurnServer turn;
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  LocalPeer local(RelayConfiguration(turn));
  // aiortc gets the same TURN URL and credentials, so both sides relay.
  ChildProcess peer({zorvan::test::kSystemPython, kPeerScript, "answer", turn.url(),
                     TurnServer::kUser, TurnServer::kPassword});
  ASSERT_NO_FATAL_FAILURE(RunAgainstAiortcAnswer(local, peer));
  // Held until the test ends, because the candidate callback appends under the same mutex.
  std::lock_guard lock(local.mutex);
  ASSERT_FALSE(local.candidates.empty());
  // Relay policy must have left only relayed candidates.
  for (const auto& c : local.candidates) EXPECT_EQ(c.type(), Candidate::Type::Relayed);
  Candidate selected;
  // The local candidate of the pair in use must be relayed too, not just the ones gathered; the
  // remote side is not asked for.
  ASSERT_TRUE(local.pc.getSelectedCandidatePair(&selected, nullptr));
  EXPECT_EQ(selected.type(), Candidate::Type::Relayed);
}

TEST(InteropTest, RelayOnlyBetweenTwoPeersOfTheLayer) {
  TurnServer turn;
  ASSERT_TRUE(turn.ready()) << "coturn did not start";
  LocalPeer offerer(RelayConfiguration(turn));
  LocalPeer answerer(RelayConfiguration(turn));
  auto channel = std::make_shared<Channel>(offerer.pc.createDataChannel("relay"));
  ASSERT_NO_FATAL_FAILURE(rtc::test::Negotiate(offerer.pc, answerer.pc));
  // Both descriptions must list candidates, and every one must be relayed.
  for (auto* side : {&offerer, &answerer}) {
    auto description = side->pc.localDescription();
    ASSERT_FALSE(description->candidates().empty());
    for (const auto& c : description->candidates()) EXPECT_EQ(c.type(), Candidate::Type::Relayed);
  }
  ASSERT_TRUE(
      WaitFor([&] { return channel->channel->isOpen() && answerer.remoteByLabel("relay"); }, 15s));
  auto remote = answerer.remoteByLabel("relay");
  // A 64 KiB binary crosses the relay and must arrive whole and unchanged.
  channel->channel->send(Pattern(65536));
  ASSERT_TRUE(WaitFor([&] { return remote->count() == 1; }, 15s));
  EXPECT_EQ(std::get<rtc::binary>(remote->at(0)), Pattern(65536));
}

TEST(InteropTest, WebrtcbinAnswersOurOffer) {
  const std::string address = zorvan::test::TestNetworkAddress();
  ASSERT_FALSE(address.empty()) << zorvan::test::kNoTestNetwork;
  LocalPeer local(TestNetworkConfiguration(address));
  ChildProcess peer({zorvan::test::kSystemPython, kWebrtcbinScript});
  std::shared_ptr<Channel> control, mouse;
  ASSERT_NO_FATAL_FAILURE(OfferOurChannels(local, peer, control, mouse));
  control->channel->send(std::string("text message"));
  control->channel->send(Pattern(65536));
  mouse->channel->send(Pattern(100));
  // webrtcbin returns each message on the channel it came on, so both logs fill.
  ASSERT_TRUE(WaitFor([&] { return control->count() == 2 && mouse->count() == 1; }, 15s));
  EXPECT_EQ(std::get<std::string>(control->at(0)), "text message");
  EXPECT_EQ(std::get<rtc::binary>(control->at(1)), Pattern(65536));
  mouse->channel->close();
  ASSERT_TRUE(peer.waitFor("event", "closed zorvanesse/mouse/1"));
  ASSERT_TRUE(WaitFor([&] { return mouse->closed == 1; }));
}

}  // namespace
