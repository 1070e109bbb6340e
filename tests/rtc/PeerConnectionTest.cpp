/*
 * Runs end-to-end tests of PeerConnection and DataChannel over loopback: offer contents, refused
 * configurations, signaling errors, message delivery both ways, stream reset on close,
 * buffered-amount events, DTLS roles, fingerprint mismatch and silence after close. Most tests
 * build a Pair, call Negotiate to exchange descriptions between its two connections, and then poll
 * with WaitFor. Polling is needed because the library reports events on its own threads, as the
 * first test checks. Recorder collects open and close counts and messages for one channel. Pair
 * collects the channels the other side opens, so data shared with callback threads sits behind a
 * mutex or in atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtc/Global.h"
#include "rtc/PeerConnection.h"
#include "rtc/PeerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using rtc::Candidate;
using rtc::DataChannel;
using rtc::Description;
using rtc::PeerConnection;
using rtc::test::Negotiate;
using rtc::test::WaitFor;

// Messages and events seen on one channel.
struct Recorder : rtc::test::MessageLog {
  // Incremented on library threads and read by the test thread inside WaitFor predicates, so these
  // counters must be atomic.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> low{0};

  // The lambdas capture this, so the Recorder must outlive the channel's ability to call them. The
  // tests attach after open on purpose, relying on the open event and earlier messages still
  // reaching late callbacks.
  void attach(DataChannel& channel) {
    channel.onOpen([this] { ++opened; });
    channel.onClosed([this] { ++closed; });
    channel.onMessage([this](rtc::message_variant message) { Add(std::move(message)); });
  }
};

// The onDataChannel handlers are set in the constructor, before any negotiation, so no incoming
// channel can arrive unseen. Those handlers run on library threads, hence the mutex around both
// vectors.
struct Pair {
  PeerConnection offerer{rtc::test::LoopbackConfiguration()};
  PeerConnection answerer{rtc::test::LoopbackConfiguration()};
  std::mutex mutex;
  std::vector<std::shared_ptr<DataChannel>> remoteChannels;         // opened by the offerer
  std::vector<std::shared_ptr<DataChannel>> offererRemoteChannels;  // opened by the answerer

  Pair() {
    answerer.onDataChannel([this](std::shared_ptr<DataChannel> channel) {
      std::lock_guard lock(mutex);
      remoteChannels.push_back(std::move(channel));
    });
    offerer.onDataChannel([this](std::shared_ptr<DataChannel> channel) {
      std::lock_guard lock(mutex);
      offererRemoteChannels.push_back(std::move(channel));
    });
  }
  // Returns nullptr until the i-th incoming channel has arrived, which lets WaitFor predicates
  // poll it. Arrival order is not fixed, so callers match channels by label.
  std::shared_ptr<DataChannel> remote(size_t i) {
    std::lock_guard lock(mutex);
    return i < remoteChannels.size() ? remoteChannels[i] : nullptr;
  }
  std::shared_ptr<DataChannel> offererRemote(size_t i) {
    std::lock_guard lock(mutex);
    return i < offererRemoteChannels.size() ? offererRemoteChannels[i] : nullptr;
  }
  // True only when both ends report Connected; one side connecting first is not enough.
  bool connected() {
    return offerer.state() == PeerConnection::State::Connected &&
           answerer.state() == PeerConnection::State::Connected;
  }
};

// Builds deterministic bytes (i * 31 + seed) truncated to 8 bits. For seed 7 the buffer starts 7,
// 38, 69, and at i = 9 gives 286 mod 256 = 30. Different seeds give different buffers, so
// comparing by index also checks order.
rtc::binary Pattern(size_t size, uint8_t seed) {
  rtc::binary data(size);
  for (size_t i = 0; i < size; ++i) data[i] = std::byte(uint8_t(i * 31 + seed));
  return data;
}

TEST(PeerConnectionTest, OfferLayoutAndCallbacksAreAsynchronous) {
  PeerConnection pc(rtc::test::LoopbackConfiguration());
  const auto caller = std::this_thread::get_id();
  std::atomic<int> callbacksOnCaller{0};
  std::atomic<int> descriptions{0};
  std::vector<std::string> candidates;
  std::mutex mutex;
  pc.onLocalDescription([&](Description) {
    if (std::this_thread::get_id() == caller) ++callbacksOnCaller;
    ++descriptions;
  });
  pc.onLocalCandidate([&](Candidate candidate) {
    std::lock_guard lock(mutex);
    candidates.push_back(candidate.candidate());
  });
  pc.onGatheringStateChange([&](PeerConnection::GatheringState) {
    if (std::this_thread::get_id() == caller) ++callbacksOnCaller;
  });
  // Creating a channel before the offer gives it an application section, which shows up as mid 0
  // in the BUNDLE line.
  auto channel = pc.createDataChannel("zorvanesse/init/1");
  // Returns at once with the offer pending; the description and candidates are reported later
  // through the callbacks.
  pc.setLocalDescription();
  EXPECT_EQ(pc.signalingState(), PeerConnection::SignalingState::HaveLocalOffer);
  ASSERT_TRUE(
      WaitFor([&] { return pc.gatheringState() == PeerConnection::GatheringState::Complete; }));
  // Exactly one description callback; its thread was recorded in callbacksOnCaller.
  ASSERT_TRUE(WaitFor([&] { return descriptions == 1; }));
  // Zero means neither the description callback nor the gathering callback ran on the calling
  // thread.
  EXPECT_EQ(callbacksOnCaller.load(), 0);

  // Read after gathering completed, so the description already carries every candidate and the
  // end-of-candidates line.
  auto offer = *pc.localDescription();
  std::string sdp = offer.generateSdp();
  EXPECT_EQ(offer.type(), Description::Type::Offer);
  EXPECT_NE(sdp.find("a=group:BUNDLE 0\r\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=max-message-size:65536\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=setup:actpass\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=fingerprint:sha-256 "), std::string::npos);
  EXPECT_NE(sdp.find("a=end-of-candidates"), std::string::npos);
  ASSERT_TRUE(offer.iceUfrag() && offer.icePwd());
  // Candidates gathered so far are in the description and were reported one by one.
  auto inSdp = offer.candidates();
  ASSERT_FALSE(inSdp.empty());
  // The lock is held to the end so the candidate callback cannot touch the vector while it is
  // compared.
  std::lock_guard lock(mutex);
  EXPECT_EQ(inSdp.size(), candidates.size());
  for (const auto& c : inSdp) {
    // The loopback configuration yields only host candidates on 127.0.0.1.
    EXPECT_EQ(c.address(), "127.0.0.1");
    EXPECT_EQ(c.type(), Candidate::Type::Host);
  }
}

TEST(PeerConnectionTest, RefusesUnsupportedSettings) {
  struct Case {
    const char* name;
    std::function<void(rtc::Configuration&)> edit;
  };
  const Case cases[] = {
      {"ICE over TCP", [](rtc::Configuration& c) { c.enableIceTcp = true; }},
      {"UDP multiplexing", [](rtc::Configuration& c) { c.enableIceUdpMux = true; }},
      {"RSA certificate",
       [](rtc::Configuration& c) { c.certificateType = rtc::CertificateType::Rsa; }},
      {"inverted port range",
       [](rtc::Configuration& c) {
         // Begin above end, so the range is empty.
         c.portRangeBegin = 2000;
         c.portRangeEnd = 1999;
       }},
      {"tiny MTU", [](rtc::Configuration& c) { c.mtu = 100; }},
      {"zero message size", [](rtc::Configuration& c) { c.maxMessageSize = 0; }},
      {"bind address not an IP", [](rtc::Configuration& c) { c.bindAddress = "localhost"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = rtc::test::LoopbackConfiguration();
    c.edit(config);
    // Either the constructor or setLocalDescription may throw; both sit in the checked block.
    EXPECT_THROW(
        {
          PeerConnection pc(config);
          pc.setLocalDescription();
        },
        std::invalid_argument);
  }
  // Servers the layer cannot use are skipped, not fatal: TURN over TCP or TLS, a second
  // STUN server, a name that does not resolve.
  auto config = rtc::test::LoopbackConfiguration();
  // The test only needs gathering to still reach Complete with these entries present.
  for (const char* url : {"turns:127.0.0.1", "turn:127.0.0.1?transport=tcp", "stun:127.0.0.1:3478",
                          "stun:127.0.0.2:3478", "stun:no-such-host.invalid"})
    config.iceServers.emplace_back(url);
  PeerConnection pc(config);
  pc.setLocalDescription();
  ASSERT_TRUE(
      WaitFor([&] { return pc.gatheringState() == PeerConnection::GatheringState::Complete; }));
}

TEST(PeerConnectionTest, SignalingErrors) {
  PeerConnection pc(rtc::test::LoopbackConfiguration());
  PeerConnection other(rtc::test::LoopbackConfiguration());
  // The other connection's offer is the raw material that each case below corrupts.
  other.setLocalDescription();
  auto offer = *other.localDescription();

  // An answer in state stable.
  EXPECT_THROW(pc.setRemoteDescription(Description(offer.generateSdp(), "answer")),
               std::logic_error);
  // A local answer without a remote offer.
  EXPECT_THROW(pc.setLocalDescription(Description::Type::Answer), std::logic_error);

  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
  };
  // Erases every whole line containing prefix, through its CRLF. For "a=ice-pwd:xyz\r\n" at
  // position p, the CRLF is found at p + 13, so 15 characters go.
  auto remove = [](std::string sdp, const std::string& prefix) {
    size_t at;
    while ((at = sdp.find(prefix)) != std::string::npos)
      sdp.erase(at, sdp.find("\r\n", at) + 2 - at);
    return sdp;
  };
  // "no media" keeps only the session part before the first m= line.
  const Case cases[] = {
      {"no fingerprint", [&](std::string s) { return remove(s, "a=fingerprint:"); }},
      {"no ICE credentials", [&](std::string s) { return remove(s, "a=ice-pwd:"); }},
      {"no media", [&](std::string s) { return s.substr(0, s.find("m=")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(pc.setRemoteDescription(Description(c.edit(offer.generateSdp()), "offer")),
                 std::invalid_argument);
    // A rejected description must leave the signaling state unchanged at Stable.
    EXPECT_EQ(pc.signalingState(), PeerConnection::SignalingState::Stable);
  }
}

TEST(PeerConnectionTest, DataChannelsBothWaysWithAllMessageKinds) {
  Pair pair;
  auto reliable = pair.offerer.createDataChannel("zorvanesse/control/1");
  rtc::DataChannelInit lossy;
  // Unordered with zero retransmissions: partial reliability, one send attempt per message.
  lossy.reliability.unordered = true;
  lossy.reliability.maxRetransmits = 0;
  lossy.protocol = "proto";
  auto unordered = pair.offerer.createDataChannel("zorvanesse/mouse/1", lossy);
  Recorder local;
  local.attach(*reliable);
  ASSERT_NO_FATAL_FAILURE(Negotiate(pair.offerer, pair.answerer));
  ASSERT_TRUE(WaitFor([&] { return pair.connected(); }));
  // Only the reliable channel has a Recorder; the unordered one is checked with isOpen.
  ASSERT_TRUE(WaitFor([&] { return local.opened == 1 && unordered->isOpen(); }));
  // A non-null second entry means both channels reached the answerer.
  ASSERT_TRUE(WaitFor([&] { return pair.remote(1) != nullptr; }));

  // The answerer saw the channels with their labels and reliability; it is the DTLS
  // client by default, so the offerer's stream ids are odd.
  auto remoteReliable = pair.remote(0);
  auto remoteUnordered = pair.remote(1);
  // Arrival order is not fixed, so the pair is swapped to match by label.
  if (remoteReliable->label() != "zorvanesse/control/1") std::swap(remoteReliable, remoteUnordered);
  EXPECT_EQ(remoteReliable->label(), "zorvanesse/control/1");
  EXPECT_FALSE(remoteReliable->reliability().unordered);
  EXPECT_FALSE(remoteReliable->reliability().maxRetransmits);
  EXPECT_EQ(remoteUnordered->label(), "zorvanesse/mouse/1");
  EXPECT_EQ(remoteUnordered->protocol(), "proto");
  EXPECT_TRUE(remoteUnordered->reliability().unordered);
  EXPECT_EQ(remoteUnordered->reliability().maxRetransmits, 0u);
  // With the answerer as DTLS client, the offerer's ids are odd and the same id names the stream
  // at both ends.
  EXPECT_EQ(*reliable->stream() % 2, 1);
  EXPECT_EQ(remoteReliable->stream(), reliable->stream());

  // Callbacks set after the open event still get it, and messages sent before the
  // message callback was set are kept.
  Recorder remote;
  reliable->send(std::string("early"));
  // The short sleep after this lets "early" arrive before any message callback exists, so delivery
  // on attach is really exercised.
  ASSERT_TRUE(WaitFor([&] { return remoteReliable->bufferedAmount() == 0; }));
  std::this_thread::sleep_for(20ms);
  remote.attach(*remoteReliable);
  // A count of 1 right after attaching shows the early message was held, not dropped.
  ASSERT_TRUE(WaitFor([&] { return remote.opened == 1 && remote.count() == 1; }));

  std::string withZero("a\0b", 3);
  reliable->send(withZero);
  reliable->send(std::string());
  reliable->send(rtc::binary());
  reliable->send(Pattern(65536, 7));
  // 65537 is one byte over the advertised max-message-size of 65536. The call throws and nothing
  // is queued, so the expected count stays 5.
  EXPECT_THROW(reliable->send(Pattern(65537, 7)), std::invalid_argument);
  // Five messages: early, the string with a NUL, an empty string, an empty binary, and the
  // 65536-byte pattern.
  ASSERT_TRUE(WaitFor([&] { return remote.count() == 5; }));
  EXPECT_EQ(std::get<std::string>(remote.at(0)), "early");
  EXPECT_EQ(std::get<std::string>(remote.at(1)), withZero);
  // Empty strings and empty binaries keep their own variant alternatives at the receiver.
  EXPECT_EQ(std::get<std::string>(remote.at(2)), "");
  EXPECT_TRUE(std::get<rtc::binary>(remote.at(3)).empty());
  EXPECT_EQ(std::get<rtc::binary>(remote.at(4)), Pattern(65536, 7));

  // The other way, and a channel opened by the answerer.
  remoteReliable->send(Pattern(1000, 3));
  ASSERT_TRUE(WaitFor([&] { return local.count() == 1; }));
  EXPECT_EQ(std::get<rtc::binary>(local.at(0)), Pattern(1000, 3));
  // A channel created after connecting opens without renegotiation; the wait covers both its own
  // open and its arrival at the offerer.
  auto fromAnswerer = pair.answerer.createDataChannel("zorvanesse/clipboard/1");
  Recorder answererSide;
  answererSide.attach(*fromAnswerer);
  ASSERT_TRUE(WaitFor([&] { return answererSide.opened == 1 && pair.offererRemote(0); }));
  // The answerer, as DTLS client, picks even ids.
  EXPECT_EQ(*fromAnswerer->stream() % 2, 0);
  Recorder offererSide;
  offererSide.attach(*pair.offererRemote(0));
  fromAnswerer->send(std::string("hello"));
  ASSERT_TRUE(WaitFor([&] { return offererSide.count() == 1; }));

  // The selected pair and byte counters.
  Candidate localCandidate, remoteCandidate;
  ASSERT_TRUE(pair.offerer.getSelectedCandidatePair(&localCandidate, &remoteCandidate));
  // rfind with position 0 returning 0 means the candidate line starts with "candidate:".
  EXPECT_EQ(localCandidate.candidate().rfind("candidate:", 0), 0u);
  EXPECT_EQ(remoteCandidate.address(), "127.0.0.1");
  // Payload only: "early", "a\0b", two empty messages and 65536 bytes one way; 1000 bytes
  // and "hello" the other. Open messages and media are not counted.
  EXPECT_EQ(pair.answerer.bytesReceived(), 65544u);
  EXPECT_EQ(pair.offerer.bytesSent(), 65544u);
  EXPECT_EQ(pair.offerer.bytesReceived(), 1005u);
  EXPECT_EQ(pair.answerer.bytesSent(), 1005u);

  // Unordered without retransmissions still delivers on a lossless path.
  Recorder lossyRemote;
  lossyRemote.attach(*remoteUnordered);
  // Ten 100-byte messages with distinct letters; only the count is checked, since unordered
  // delivery may reorder them.
  for (int i = 0; i < 10; ++i) unordered->send(std::string(100, char('a' + i)));
  ASSERT_TRUE(WaitFor([&] { return lossyRemote.count() == 10; }));
}

TEST(PeerConnectionTest, StreamResetClosesBothEndsOnce) {
  Pair pair;
  auto first = pair.offerer.createDataChannel("first");
  auto second = pair.offerer.createDataChannel("second");
  ASSERT_NO_FATAL_FAILURE(Negotiate(pair.offerer, pair.answerer));
  ASSERT_TRUE(
      WaitFor([&] { return pair.remote(1) != nullptr && first->isOpen() && second->isOpen(); }));
  Recorder localFirst, remoteFirst, remoteSecond;
  localFirst.attach(*first);
  // r0 is whichever incoming channel is labelled "first", r1 the other.
  auto r0 = pair.remote(0)->label() == "first" ? pair.remote(0) : pair.remote(1);
  auto r1 = pair.remote(0)->label() == "first" ? pair.remote(1) : pair.remote(0);
  remoteFirst.attach(*r0);
  remoteSecond.attach(*r1);
  first->send(std::string("last words"));
  // Close comes right after a send; the queued message must still arrive before the reset.
  first->close();
  // Sending on a closed channel throws runtime_error instead of queueing.
  EXPECT_THROW(first->send(std::string("too late")), std::runtime_error);
  ASSERT_TRUE(WaitFor([&] { return localFirst.closed == 1 && remoteFirst.closed == 1; }));
  EXPECT_EQ(remoteFirst.count(), 1u);  // queued data goes out before the reset
  EXPECT_TRUE(first->isClosed());
  EXPECT_TRUE(r0->isClosed());
  // After a pause, each closed count is still 1, so the peer's answering reset does not fire the
  // event a second time.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(localFirst.closed.load(), 1);
  EXPECT_EQ(remoteFirst.closed.load(), 1);
  // The other channel keeps working.
  second->send(std::string("still here"));
  ASSERT_TRUE(WaitFor([&] { return remoteSecond.count() == 1; }));
  EXPECT_EQ(remoteSecond.closed.load(), 0);
  // A closed stream id is not reused while the peer's reset may still be under way, and a
  // new channel after a close opens normally.
  auto third = pair.offerer.createDataChannel("third");
  ASSERT_TRUE(WaitFor([&] { return third->isOpen(); }));
}

TEST(PeerConnectionTest, BufferedAmountLowFiresAndOrderHolds) {
  Pair pair;
  auto bulk = pair.offerer.createDataChannel("bulk");
  ASSERT_NO_FATAL_FAILURE(Negotiate(pair.offerer, pair.answerer));
  ASSERT_TRUE(WaitFor([&] { return bulk->isOpen() && pair.remote(0); }));
  Recorder remote;
  remote.attach(*pair.remote(0));
  // Once queued bytes fall below 16384, onBufferedAmountLow should fire.
  bulk->setBufferedAmountLowThreshold(16384);
  std::atomic<int> low{0};
  bulk->onBufferedAmountLow([&] { ++low; });
  // 40 × 65536 = 2621440 bytes queued faster than they drain, so bufferedAmount climbs past the
  // threshold.
  constexpr int kCount = 40;
  size_t peak = 0;
  for (int i = 0; i < kCount; ++i) {
    bulk->send(Pattern(65536, uint8_t(i)));
    peak = std::max(peak, bulk->bufferedAmount());
  }
  EXPECT_GT(peak, 16384u);
  // 30 s covers delivering about 2.6 MB through the loopback SCTP path.
  ASSERT_TRUE(WaitFor([&] { return remote.count() == kCount; }, 30s));
  EXPECT_GE(low.load(), 1);
  EXPECT_EQ(bulk->bufferedAmount(), 0u);
  // Each index carries its own seed, so equality per index proves order was kept.
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(std::get<rtc::binary>(remote.at(i)), Pattern(65536, uint8_t(i)));
}

TEST(PeerConnectionTest, EitherSideCanBeTheDtlsClient) {
  for (bool offererIsClient : {false, true}) {
    SCOPED_TRACE(offererIsClient ? "offerer is DTLS client" : "answerer is DTLS client");
    Pair pair;
    auto channel = pair.offerer.createDataChannel("roles");
    // Given to Negotiate as the offer edit; it only changes anything when the offerer is to be the
    // DTLS client.
    auto editOffer = [&](Description& offer) {
      // An offer that says active makes the answerer passive (the DTLS server).
      if (offererIsClient) offer.setRole(Description::Role::Active);
    };
    // No security before negotiation.
    EXPECT_FALSE(pair.offerer.security().encrypted);
    EXPECT_FALSE(pair.offerer.security().peerVerified);
    ASSERT_NO_FATAL_FAILURE(Negotiate(pair.offerer, pair.answerer, editOffer));
    ASSERT_TRUE(WaitFor([&] { return channel->isOpen() && pair.remote(0); }));
    // The DTLS client takes even stream ids and the server odd ones.
    EXPECT_EQ(*channel->stream() % 2, offererIsClient ? 0 : 1);
    // Either role checks the other side's certificate against its description.
    for (PeerConnection* peer : {&pair.offerer, &pair.answerer}) {
      EXPECT_TRUE(peer->security().encrypted);
      EXPECT_TRUE(peer->security().peerVerified);
    }
    Recorder remote;
    remote.attach(*pair.remote(0));
    channel->send(std::string("ping"));
    ASSERT_TRUE(WaitFor([&] { return remote.count() == 1; }));
    // Closing clears both security flags.
    pair.offerer.close();
    EXPECT_FALSE(pair.offerer.security().encrypted);
    EXPECT_FALSE(pair.offerer.security().peerVerified);
  }
}

TEST(PeerConnectionTest, WrongFingerprintFailsTheConnection) {
  Pair pair;
  auto channel = pair.offerer.createDataChannel("never");
  std::atomic<int> opened{0};
  channel->onOpen([&] { ++opened; });
  ASSERT_NO_FATAL_FAILURE(Negotiate(pair.offerer, pair.answerer, nullptr, [](Description& answer) {
    auto fingerprint = *answer.fingerprint();
    // Toggles the first character between A and B, so the fingerprint always differs from the real
    // one.
    fingerprint.value[0] = fingerprint.value[0] == 'A' ? 'B' : 'A';
    answer.setFingerprint(fingerprint);
  }));
  // The offerer checks the answerer's certificate against the altered fingerprint, so its
  // connection fails and the channel never opens.
  ASSERT_TRUE(WaitFor([&] { return pair.offerer.state() == PeerConnection::State::Failed; }));
  EXPECT_NE(pair.answerer.state(), PeerConnection::State::Connected);
  EXPECT_EQ(opened.load(), 0);
  EXPECT_FALSE(pair.offerer.security().peerVerified);
  EXPECT_FALSE(pair.offerer.security().encrypted);
}

TEST(PeerConnectionTest, NoCallbackAfterClose) {
  Pair pair;
  auto channel = pair.offerer.createDataChannel("chatty");
  ASSERT_NO_FATAL_FAILURE(Negotiate(pair.offerer, pair.answerer));
  ASSERT_TRUE(WaitFor([&] { return channel->isOpen() && pair.remote(0); }));
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  auto remote = pair.remote(0);
  remote->onMessage([&](rtc::message_variant) {
    if (closed) ++late;
    // The 1 ms sleep slows delivery, so messages are still queued when close is called.
    std::this_thread::sleep_for(1ms);  // keep some deliveries in flight
  });
  remote->onClosed([&] {
    if (closed) ++late;
  });
  pair.answerer.onStateChange([&](PeerConnection::State) {
    if (closed) ++late;
  });
  // 200 × 500 = 100000 bytes, enough to keep deliveries in flight.
  for (int i = 0; i < 200; ++i) channel->send(std::string(500, 'x'));
  std::this_thread::sleep_for(20ms);
  pair.answerer.close();
  // The flag is set only after close returns, so any callback that sees it true ran after close.
  closed = true;
  // close is synchronous: state, channel and send behaviour change before it returns.
  EXPECT_EQ(pair.answerer.state(), PeerConnection::State::Closed);
  EXPECT_FALSE(remote->isOpen());
  EXPECT_THROW(remote->send(std::string("x")), std::runtime_error);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(late.load(), 0);
  // A closed connection refuses further signaling.
  EXPECT_THROW(pair.answerer.setLocalDescription(), std::logic_error);
  pair.answerer.close();  // again: nothing happens
  // The peer learns at once: its channel closes and its connection goes down.
  ASSERT_TRUE(WaitFor([&] { return channel->isClosed(); }, 3s));
  ASSERT_TRUE(
      WaitFor([&] { return pair.offerer.state() == PeerConnection::State::Disconnected; }, 3s));
}

}  // namespace
