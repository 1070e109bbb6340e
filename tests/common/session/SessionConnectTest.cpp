// Sessions connected end to end inside the test network namespace: the client's channel
// set, relay-only connections through a private TURN server, and channels the peer opens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "common/session/SessionTestSupport.h"
#include "common/session/ZorvanRtcSession.h"
#include "rtc/peers/TurnServer.h"
#include "rtc/DataChannel.h"
#include "rtc/Global.h"
#include "rtc/PeerConnection.h"
#include "support/TestNetwork.h"
#include "support/Wait.h"

namespace zorvan {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::DefaultConfig;
using test::EventRecorder;
using test::Kind;
using test::OwnerBlock;
using test::Text;
using test::WaitFor;
using rtc::test::TurnServer;

const std::vector<std::string> kClientChannels = {
    "zorvanesse/init/1",          "zorvanesse/mouse/1",         "zorvanesse/keyboard/1",
    "zorvanesse/control/1",       "zorvanesse/audio-control/1", "zorvanesse/clipboard/1",
    "zorvanesse/relative-input/1"};

#define REQUIRE_TEST_NETWORK() \
  ASSERT_FALSE(test::TestNetworkAddress().empty()) << test::kNoTestNetwork

// Every line the libraries log while a test runs.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;
void CaptureLog(log::Level, const char* category, std::string_view message) {
  std::lock_guard lock(gLogMutex);
  gLogLines.push_back(std::string(category) + " " + std::string(message));
}

bool IsKind(const Session::Event& e, Kind kind, const std::string& text) {
  return e.kind == kind && e.text == text;
}

// A raw peer of the peer layer offers to `session` (the whole offer, once gathered) and
// takes the session's answer.
void NegotiateWithRawPeer(rtc::PeerConnection& peer, Session& session, EventRecorder& events) {
  peer.setLocalDescription(rtc::Description::Type::Offer);
  ASSERT_TRUE(WaitFor(
      [&] { return peer.gatheringState() == rtc::PeerConnection::GatheringState::Complete; }, 10s));
  const std::string offer = peer.localDescription()->generateSdp();
  ASSERT_EQ(session.SetRemote(true, offer.c_str()), ZrtcResult::Ok);
  Session::Event answer;
  ASSERT_TRUE(events.WaitForKind(Kind::LocalAnswer, &answer));
  peer.setRemoteDescription(rtc::Description(Text(answer.data), "answer"));
}

// An offering and an answering session in one process.
struct SessionPair {
  EventRecorder offererEvents;
  EventRecorder answererEvents;
  std::shared_ptr<Session> offerer = std::make_shared<Session>(offererEvents.Callback());
  std::shared_ptr<Session> answerer = std::make_shared<Session>(answererEvents.Callback());
  std::string offer;
  std::string answer;

  ~SessionPair() {
    offerer->Stop();
    answerer->Stop();
  }

  void Create(const ZrtcSessionConfig& config) {
    ASSERT_EQ(offerer->Create(config), ZrtcResult::Ok);
    ASSERT_EQ(answerer->Create(config), ZrtcResult::Ok);
  }

  void Connect() {
    for (const auto& label : kClientChannels) {
      bool reliable = label != "zorvanesse/relative-input/1";
      ASSERT_EQ(offerer->AddChannel(label.c_str(), reliable, reliable ? -1 : 0), ZrtcResult::Ok);
    }
    ASSERT_EQ(offerer->CreateOffer(), ZrtcResult::Ok);
    EXPECT_EQ(offerer->CreateOffer(), ZrtcResult::Failed) << "the signaling channel exists already";
    Session::Event event;
    ASSERT_TRUE(offererEvents.WaitForKind(Kind::LocalOffer, &event));
    offer = Text(event.data);
    ASSERT_EQ(answerer->SetRemote(true, offer.c_str()), ZrtcResult::Ok)
        << (answererEvents.WaitForKind(Kind::Error, &event, 1s) ? Text(event.data) : "") << "\n"
        << offer;
    ASSERT_TRUE(answererEvents.WaitForKind(Kind::LocalAnswer, &event));
    answer = Text(event.data);
    ASSERT_EQ(offerer->SetRemote(false, answer.c_str()), ZrtcResult::Ok);
    EXPECT_EQ(offerer->CreateOffer(), ZrtcResult::InvalidState);
    ASSERT_TRUE(offererEvents.WaitForKind(Kind::Connected));
    ASSERT_TRUE(answererEvents.WaitForKind(Kind::Connected));
    for (const auto& label : kClientChannels) {
      auto opened = [&label](const Session::Event& e) {
        return IsKind(e, Kind::ChannelOpen, label);
      };
      ASSERT_TRUE(offererEvents.WaitFor(opened)) << label;
      ASSERT_TRUE(answererEvents.WaitFor(opened)) << label;
    }
  }
};

// Waits for a message on `label` whose data equals `data`.
bool WaitForMessage(EventRecorder& events, const std::string& label, const std::string& data,
                    bool binary) {
  return events.WaitFor([&](const Session::Event& e) {
    return IsKind(e, Kind::ChannelMessage, label) && Text(e.data) == data && e.binary == binary;
  });
}

TEST(SessionConnectTest, ClientChannelSetCarriesMessagesBothWays) {
  REQUIRE_TEST_NETWORK();
  SessionPair pair;
  pair.Create(DefaultConfig());
  pair.Connect();
  if (HasFatalFailure()) return;
  EXPECT_NE(pair.offer.find("a=x-zorvan-scream:1"), std::string::npos);
  EXPECT_NE(pair.offer.find("\r\n"), std::string::npos);
  EXPECT_TRUE(pair.offererEvents.WaitFor([](const Session::Event& e) {
    return e.kind == Kind::GatheringState && Text(e.data) == "ICE gathering: complete" && e.binary;
  }));
  Session::Event route;
  ASSERT_TRUE(pair.offererEvents.WaitForKind(Kind::SelectedRoute, &route));
  EXPECT_EQ(Text(route.data).rfind("candidate:", 0), 0u) << Text(route.data);
  EXPECT_NE(Text(route.data).find(" -> candidate:"), std::string::npos) << Text(route.data);

  // Every channel both ways; the answerer reaches the offerer's channels by label.
  for (const auto& label : kClientChannels) {
    std::string forward = "to answerer on " + label;
    ASSERT_EQ(pair.offerer->Send(label.c_str(), forward.data(), forward.size(), true),
              ZrtcResult::Ok);
    std::string back = "to offerer on " + label;
    ASSERT_EQ(pair.answerer->Send(label.c_str(), back.data(), back.size(), false), ZrtcResult::Ok);
  }
  for (const auto& label : kClientChannels) {
    EXPECT_TRUE(WaitForMessage(pair.answererEvents, label, "to answerer on " + label, true));
    EXPECT_TRUE(WaitForMessage(pair.offererEvents, label, "to offerer on " + label, false));
  }

  // A text message keeps an embedded zero byte; the largest message goes through whole.
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(pair.offerer->Send("zorvanesse/control/1", withZero.data(), 3, false), ZrtcResult::Ok);
  EXPECT_TRUE(WaitForMessage(pair.answererEvents, "zorvanesse/control/1", withZero, false));
  std::string largest(65536, 'L');
  std::vector<std::byte> vector = Bytes(largest);
  EXPECT_EQ(pair.offerer->Send("zorvanesse/init/1", vector, 262144), ZrtcResult::Ok);
  EXPECT_TRUE(vector.empty()) << "the vector form takes the bytes";
  EXPECT_TRUE(WaitForMessage(pair.answererEvents, "zorvanesse/init/1", largest, true));

  auto stats = pair.offerer->ChannelStats("zorvanesse/init/1");
  EXPECT_EQ(stats.structSize, 56u);
  EXPECT_EQ(stats.messagesSent, 2u);
  EXPECT_EQ(stats.sendsRefused, 0u);
  EXPECT_GT(pair.answerer->NetworkStats().bytesReceived, 65536u);

  // The signaling channel is the session's own: its messages never reach the application.
  EXPECT_EQ(pair.answererEvents.Count([](const Session::Event& e) {
    return e.kind == Kind::ChannelMessage && e.text == kSignalingChannelLabel;
  }),
            0u);
  EXPECT_EQ(pair.offererEvents.Count([](const Session::Event& e) { return e.kind == Kind::Error; }),
            0u);

  // Stopping closes every channel: the peer hears of it, the stopped session says nothing.
  pair.offerer->Stop();
  for (const auto& label : kClientChannels) {
    EXPECT_TRUE(pair.answererEvents.WaitFor(
        [&label](const Session::Event& e) { return IsKind(e, Kind::ChannelClosed, label); },
        nullptr, 5s))
        << label;
  }
  EXPECT_EQ(pair.answerer->Send("zorvanesse/init/1", "x", 1, true), ZrtcResult::InvalidState);
  EXPECT_EQ(pair.offererEvents.Count(
                [](const Session::Event& e) { return e.kind == Kind::ChannelClosed; }),
            0u);
}

TEST(SessionConnectTest, BufferedAmountNeverPassesTheCallersLimit) {
  REQUIRE_TEST_NETWORK();
  SessionPair pair;
  pair.Create(DefaultConfig());
  pair.Connect();
  if (HasFatalFailure()) return;
  const char* label = "zorvanesse/clipboard/1";
  constexpr size_t kLimit = 131072;
  size_t sent = 0;
  size_t refused = 0;
  for (int i = 0; i < 120; ++i) {
    std::vector<std::byte> message(65536, std::byte(i));
    ZrtcResult result = pair.offerer->Send(label, message, kLimit);
    if (result == ZrtcResult::Ok) {
      ++sent;
    } else {
      ASSERT_EQ(result, ZrtcResult::LimitReached);
      EXPECT_EQ(message.size(), 65536u) << "a refused send leaves the caller its data";
      ++refused;
    }
  }
  auto stats = pair.offerer->ChannelStats(label);
  EXPECT_EQ(stats.messagesSent, sent);
  EXPECT_EQ(stats.sendsRefused, refused);
  EXPECT_LE(stats.bufferedAmountPeak, kLimit);
  if (stats.bufferedAmountPeak > kSessionBufferedAmountLowThreshold) {
    // Once above the threshold, the buffer drains back to it and says so.
    EXPECT_TRUE(pair.offererEvents.WaitFor([&](const Session::Event& e) {
      return IsKind(e, Kind::ChannelBufferedAmountLow, label) && e.data.empty();
    }));
    EXPECT_GE(pair.offerer->ChannelStats(label).bufferedAmountLowCount, 1u);
  }
  EXPECT_TRUE(pair.answererEvents.WaitForCount(
      [&](const Session::Event& e) { return IsKind(e, Kind::ChannelMessage, label); }, sent));
  // Every accepted message arrives, in order.
  int expected = -1;
  for (const auto& e : pair.answererEvents.Events()) {
    if (!IsKind(e, Kind::ChannelMessage, label)) continue;
    ASSERT_EQ(e.data.size(), 65536u);
    int value = static_cast<int>(e.data[0]);
    EXPECT_GT(value, expected);
    expected = value;
  }
}

TEST(SessionConnectTest, RelayOnlyThroughPrivateTurnServerKeepsCredentialsOutOfLogs) {
  REQUIRE_TEST_NETWORK();
  struct LogCapture {
    LogCapture() {
      std::lock_guard lock(gLogMutex);
      gLogLines.clear();
      log::SetSink(&CaptureLog);
    }
    ~LogCapture() {
      rtc::InitLogger(rtc::LogLevel::Warning);
      log::SetSink(nullptr);
    }
  } capture;
  // libnice reaches a TURN server only from a host address of its own: not on loopback.
  const std::string host = test::TestNetworkAddress();
  TurnServer turn(host);
  ASSERT_TRUE(turn.ready());
  const std::string url = turn.url();
  const std::string port = std::to_string(turn.port());
  const std::string turns = "turns:" + host + ":5349";
  const std::string turnTcp = "turn:" + host + ":" + port + "?transport=tcp";
  const std::string stun = "stun:" + host + ":" + port;
  // TURN over TLS or TCP is dropped; TURN over UDP and STUN are kept.
  const ZrtcIceServer servers[] = {
      {turns.c_str(), TurnServer::kUser, TurnServer::kPassword},
      {turnTcp.c_str(), TurnServer::kUser, TurnServer::kPassword},
      {url.c_str(), TurnServer::kUser, TurnServer::kPassword},
      {stun.c_str(), nullptr, nullptr},
  };
  ZrtcSessionConfig config = DefaultConfig();
  config.iceServers = servers;
  config.iceServerCount = 4;
  config.relayOnly = 1;
  {
    SessionPair pair;
    pair.Create(config);
    // Everything the peer layer can say goes through the sink checked below.
    rtc::InitLogger(rtc::LogLevel::Verbose);
    pair.Connect();
    if (HasFatalFailure()) return;
    EXPECT_NE(pair.offer.find("typ relay"), std::string::npos);
    EXPECT_EQ(pair.offer.find("typ host"), std::string::npos);
    for (auto* events : {&pair.offererEvents, &pair.answererEvents}) {
      Session::Event route;
      ASSERT_TRUE(events->WaitForKind(Kind::SelectedRoute, &route));
      std::string text = Text(route.data);
      size_t arrow = text.find(" -> ");
      ASSERT_NE(arrow, std::string::npos);
      EXPECT_NE(text.substr(0, arrow).find("typ relay"), std::string::npos) << text;
      EXPECT_NE(text.substr(arrow).find("typ relay"), std::string::npos) << text;
    }
    std::string hello = "through the relay";
    ASSERT_EQ(pair.offerer->Send("zorvanesse/init/1", hello.data(), hello.size(), true),
              ZrtcResult::Ok);
    EXPECT_TRUE(WaitForMessage(pair.answererEvents, "zorvanesse/init/1", hello, true));
  }
  std::lock_guard lock(gLogMutex);
  EXPECT_FALSE(gLogLines.empty()) << "session creation logs its ICE set-up";
  for (const auto& line : gLogLines) {
    EXPECT_EQ(line.find(TurnServer::kPassword), std::string::npos) << line;
  }
}

TEST(SessionConnectTest, RelayOnlySessionRefusesAnOfferWithoutRelayCandidates) {
  REQUIRE_TEST_NETWORK();
  EventRecorder offererEvents;
  EventRecorder relayEvents;
  auto offerer = std::make_shared<Session>(offererEvents.Callback());
  auto relayOnly = std::make_shared<Session>(relayEvents.Callback());
  ASSERT_EQ(offerer->Create(DefaultConfig()), ZrtcResult::Ok);
  ZrtcSessionConfig config = DefaultConfig();
  config.relayOnly = 1;
  ASSERT_EQ(relayOnly->Create(config), ZrtcResult::Ok);
  ASSERT_EQ(offerer->CreateOffer(), ZrtcResult::Ok);
  Session::Event offer;
  ASSERT_TRUE(offererEvents.WaitForKind(Kind::LocalOffer, &offer));
  EXPECT_EQ(relayOnly->SetRemote(true, Text(offer.data).c_str()), ZrtcResult::Failed);
  Session::Event error;
  ASSERT_TRUE(relayEvents.WaitForKind(Kind::Error, &error));
  EXPECT_EQ(error.text, "webrtc-remote-description-failed");
  EXPECT_EQ(Text(error.data), "TURN-only connection has no remote UDP relay candidate");
  offerer->Stop();
  relayOnly->Stop();
}

// A raw peer of the peer layer stands in for a host that opens channels of its own.
TEST(SessionConnectTest, PeerOpenedChannelsAreCappedAndAReusedLabelReplacesTheOldChannel) {
  REQUIRE_TEST_NETWORK();
  EventRecorder events;
  auto session = std::make_shared<Session>(events.Callback());
  ASSERT_EQ(session->Create(DefaultConfig()), ZrtcResult::Ok);

  rtc::Configuration settings;
  settings.disableAutoNegotiation = true;
  settings.maxMessageSize = 65536;
  rtc::PeerConnection peer(settings);
  std::atomic<int> closed{0};
  std::mutex mutex;
  std::vector<std::string> received;  // on the second "dup" channel
  auto first = peer.createDataChannel("dup");
  auto second = peer.createDataChannel("dup");
  first->onClosed([&] { ++closed; });
  second->onClosed([&] { ++closed; });
  second->onMessage([&](rtc::message_variant message) {
    std::lock_guard lock(mutex);
    if (auto* text = std::get_if<std::string>(&message)) received.push_back(*text);
  });
  constexpr int kExtra = 40;
  std::vector<std::shared_ptr<rtc::DataChannel>> extras;
  for (int i = 0; i < kExtra; ++i) {
    extras.push_back(peer.createDataChannel("extra/" + std::to_string(i)));
    extras.back()->onClosed([&] { ++closed; });
  }
  ASSERT_NO_FATAL_FAILURE(NegotiateWithRawPeer(peer, *session, events));

  // The session keeps "dup" and 31 extra labels: 32 labels the peer chose. It closes the
  // first "dup" channel and the 9 extra ones beyond the cap.
  ASSERT_TRUE(events.WaitForCount(
      [](const Session::Event& e) {
        return e.kind == Kind::ChannelOpen && e.text.rfind("extra/", 0) == 0;
      },
      kMaxPeerOpenedChannels - 1));
  WaitFor([&] { return closed >= 1 + kExtra - static_cast<int>(kMaxPeerOpenedChannels - 1); }, 10s);
  EXPECT_EQ(closed, 10);
  EXPECT_TRUE(first->isClosed());
  EXPECT_FALSE(second->isClosed());

  int usable = 0;
  for (int i = 0; i < kExtra; ++i) {
    std::string label = "extra/" + std::to_string(i);
    ZrtcResult result = session->Send(label.c_str(), "x", 1, false);
    EXPECT_TRUE(result == ZrtcResult::Ok || result == ZrtcResult::InvalidState) << label;
    usable += result == ZrtcResult::Ok ? 1 : 0;
  }
  EXPECT_EQ(usable, static_cast<int>(kMaxPeerOpenedChannels) - 1);
  EXPECT_EQ(session->PeerChannelsRefused(), 9u);

  // "dup" now reaches the second channel only, both ways.
  ASSERT_EQ(session->Send("dup", "to the new channel", 18, false), ZrtcResult::Ok);
  second->send(rtc::message_variant(std::string("from the new channel")));
  EXPECT_TRUE(WaitForMessage(events, "dup", "from the new channel", false));
  WaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return !received.empty();
      },
      10s);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, std::vector<std::string>{"to the new channel"});
  }
  // The replaced channel's close produced no ChannelClosed for "dup".
  EXPECT_EQ(
      events.Count([](const Session::Event& e) { return IsKind(e, Kind::ChannelClosed, "dup"); }),
      0u);

  // A channel the peer closes stays in the table but takes no more messages.
  second->close();
  EXPECT_TRUE(events.WaitFor([](const Session::Event& e) {
    return IsKind(e, Kind::ChannelClosed, "dup") && e.data.empty() && !e.binary;
  }));
  EXPECT_EQ(session->Send("dup", "late", 4, false), ZrtcResult::InvalidState);
  EXPECT_EQ(session->ChannelStats("dup").messagesSent, 1u);
  session->Stop();
  peer.close();
}

TEST(SessionConnectTest, ChannelFloodFromThePeerLeavesTheSessionResponsive) {
  REQUIRE_TEST_NETWORK();
  EventRecorder events;
  auto session = std::make_shared<Session>(events.Callback());
  ASSERT_EQ(session->Create(DefaultConfig()), ZrtcResult::Ok);
  rtc::Configuration settings;
  settings.disableAutoNegotiation = true;
  rtc::PeerConnection peer(settings);
  constexpr int kFlood = 300;
  std::atomic<int> closed{0};
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  for (int i = 0; i < kFlood; ++i) {
    channels.push_back(peer.createDataChannel("flood/" + std::to_string(i)));
    channels.back()->onClosed([&] { ++closed; });
  }
  ASSERT_NO_FATAL_FAILURE(NegotiateWithRawPeer(peer, *session, events));

  // While the channels pour in, operations that need the network thread keep completing.
  for (int i = 0; i < 40; ++i) {
    std::string label = "local/" + std::to_string(i);
    ASSERT_EQ(session->AddChannel(label.c_str(), true, -1), ZrtcResult::Ok);
  }
  auto opened = [](const Session::Event& e) {
    return e.kind == Kind::ChannelOpen && e.text.rfind("flood/", 0) == 0;
  };
  WaitFor([&] { return events.Count(opened) + static_cast<size_t>(closed.load()) >= kFlood; }, 20s);
  size_t kept = events.Count(opened);
  EXPECT_EQ(kept + static_cast<size_t>(closed.load()), static_cast<size_t>(kFlood));
  EXPECT_EQ(session->PeerChannelsRefused(), static_cast<uint64_t>(closed.load()));
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, kMaxPeerOpenedChannels);
  Session::Event first;
  ASSERT_TRUE(events.WaitFor(opened, &first));
  EXPECT_EQ(session->Send(first.text.c_str(), "still here", 10, false), ZrtcResult::Ok);
  session->Stop();
  peer.close();
}


// A raw peer stands in for a host whose channels are open towards `session`: `channels`
// are created, negotiated and open on both sides when Start returns.
struct HostWithChannels {
  explicit HostWithChannels(Session& session) : session(session) {}
  ~HostWithChannels() { peer.close(); }

  void Start(EventRecorder& events, const std::vector<std::string>& labels) {
    for (const auto& label : labels) channels.push_back(peer.createDataChannel(label));
    ASSERT_NO_FATAL_FAILURE(NegotiateWithRawPeer(peer, session, events));
    for (const auto& label : labels) {
      ASSERT_TRUE(events.WaitFor([&](const Session::Event& e) {
        return IsKind(e, Kind::ChannelOpen, label);
      })) << label;
    }
    for (auto& channel : channels) ASSERT_TRUE(WaitFor([&] { return channel->isOpen(); }, 10s));
  }

  static rtc::Configuration Settings() {
    rtc::Configuration settings;
    settings.disableAutoNegotiation = true;
    settings.maxMessageSize = kSessionMessageMaxBytes;
    return settings;
  }

  Session& session;
  rtc::PeerConnection peer{Settings()};
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
};

// The peer's messages in arrival order on `label`, each as its first byte.
std::vector<int> Arrived(EventRecorder& events, const std::string& label) {
  std::vector<int> order;
  for (const auto& e : events.Events()) {
    if (IsKind(e, Kind::ChannelMessage, label)) order.push_back(static_cast<int>(e.data.at(0)));
  }
  return order;
}

// A host sends what a healthy host may send in one go (many small records, one message
// each; pieces of a large window frame) while the session's owner thread is busy for a
// moment. The session takes a window of the messages and leaves the rest to SCTP's flow
// control: nothing overflows, every message arrives in order, and a message on another
// channel is not held up behind the burst for good. The frame pieces add up to more than
// SCTP's receive buffer holds: beyond the window and that buffer, a flood stays with the
// host, which is held back until the owner thread goes on.
TEST(SessionConnectTest, BurstsWhileTheOwnerIsBusyWaitInTheReceiveWindow) {
  REQUIRE_TEST_NETWORK();
  struct Case {
    const char* name;
    int messages;
    size_t size;
    size_t held;  // messages the session takes while its owner thread is busy
  };
  const Case cases[] = {
      {"records", 1000, 100, kSessionReceiveWindowMessages},
      {"frame pieces", 128, kSessionMessageMaxBytes, kSessionReceiveWindowBytes / kSessionMessageMaxBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder events;
    auto session = std::make_shared<Session>(events.Callback());
    ASSERT_EQ(session->Create(DefaultConfig()), ZrtcResult::Ok);
    HostWithChannels host(*session);
    const std::string records = "zorvanesse/server-control/1";
    const std::string control = "zorvanesse/control/1";
    ASSERT_NO_FATAL_FAILURE(host.Start(events, {records, control}));
    {
      OwnerBlock block(*session);
      ASSERT_TRUE(block.Posted());
      for (int i = 0; i < c.messages; ++i) {
        rtc::binary message(c.size, std::byte(i % 256));
        ASSERT_TRUE(host.channels[0]->send(std::move(message)));
      }
      ASSERT_TRUE(host.channels[1]->send(rtc::message_variant(std::string("beside the burst"))));
      // The window fills and stays full: the rest waits in SCTP, not in the event queue.
      ASSERT_TRUE(WaitFor([&] { return session->QueueStats().pendingEvents >= c.held; }, 20s));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(session->QueueStats().pendingEvents, c.held);
      if (c.messages * c.size > 4 * kSessionReceiveWindowBytes) {
        // Beyond the window and SCTP's receive buffer the host keeps its messages.
        EXPECT_GT(host.channels[0]->bufferedAmount(), c.messages * c.size / 2);
      }
    }
    ASSERT_TRUE(events.WaitForCount(
        [&](const Session::Event& e) { return IsKind(e, Kind::ChannelMessage, records); },
        static_cast<size_t>(c.messages)));
    EXPECT_TRUE(WaitForMessage(events, control, "beside the burst", false));
    const std::vector<int> order = Arrived(events, records);
    ASSERT_EQ(order.size(), static_cast<size_t>(c.messages));
    for (int i = 0; i < c.messages; ++i) ASSERT_EQ(order[i], i % 256) << "message " << i;
    EXPECT_EQ(events.Count([](const Session::Event& e) { return e.kind == Kind::Error; }), 0u);
    session->Stop();
  }
}

// Messages that reach a peer-opened channel before the owner thread takes it hold their
// place in the receive window. A channel the session refuses gives them back and drops
// what follows: the refused channels' messages fill the window here, and the kept
// channels' messages behind them still arrive.
TEST(SessionConnectTest, MessagesOnRefusedPeerChannelsDoNotHoldTheReceiveWindow) {
  REQUIRE_TEST_NETWORK();
  EventRecorder events;
  auto session = std::make_shared<Session>(events.Callback());
  ASSERT_EQ(session->Create(DefaultConfig()), ZrtcResult::Ok);
  HostWithChannels host(*session);
  // The session decides on the channels in the order they open: the first
  // kMaxPeerOpenedChannels are kept, the last ones refused.
  constexpr size_t kChannels = kMaxPeerOpenedChannels + 8;
  constexpr int kEach = 32;  // the refused channels' messages alone fill the window
  static_assert((kChannels - kMaxPeerOpenedChannels) * kEach > kSessionReceiveWindowMessages);
  for (size_t i = 0; i < kChannels; ++i) {
    host.channels.push_back(host.peer.createDataChannel("extra/" + std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(NegotiateWithRawPeer(host.peer, *session, events));
  {
    // The connection comes up after the answer: the channels open and are sent to before
    // the owner thread decides on them, the refused ones first.
    OwnerBlock block(*session);
    ASSERT_TRUE(block.Posted());
    for (auto& channel : host.channels) ASSERT_TRUE(WaitFor([&] { return channel->isOpen(); }, 10s));
    auto sendEach = [&](size_t first, size_t last) {
      for (int k = 0; k < kEach; ++k) {
        for (size_t i = first; i < last; ++i) ASSERT_TRUE(host.channels[i]->send(rtc::binary(64, std::byte(k))));
      }
    };
    sendEach(kMaxPeerOpenedChannels, kChannels);
    // Handed to SCTP before the kept channels' messages, so they arrive first.
    for (size_t i = kMaxPeerOpenedChannels; i < kChannels; ++i) {
      ASSERT_TRUE(WaitFor([&] { return host.channels[i]->bufferedAmount() == 0; }, 10s));
    }
    sendEach(0, kMaxPeerOpenedChannels);
    ASSERT_TRUE(WaitFor(
        [&] { return session->QueueStats().pendingTasks >= kChannels; }, 10s));
  }
  auto kept = [](const Session::Event& e) {
    return e.kind == Kind::ChannelMessage && e.text.rfind("extra/", 0) == 0;
  };
  EXPECT_TRUE(events.WaitForCount(kept, kMaxPeerOpenedChannels * kEach, 20s))
      << events.Count(kept) << " of " << kMaxPeerOpenedChannels * kEach;
  EXPECT_EQ(session->PeerChannelsRefused(), kChannels - kMaxPeerOpenedChannels);
  for (size_t i = kMaxPeerOpenedChannels; i < kChannels; ++i) {
    EXPECT_TRUE(WaitFor([&] { return host.channels[i]->isClosed(); }, 10s)) << "extra/" << i;
  }
  session->Stop();
}

TEST(SessionConnectTest, SignalingFloodWhileTheOwnerIsBusyIsDroppedNotBlocking) {
  REQUIRE_TEST_NETWORK();
  SessionPair pair;
  pair.Create(DefaultConfig());
  pair.Connect();
  // The answering side got the signaling channel from the offerer.
  ASSERT_TRUE(pair.answererEvents.WaitFor(
      [](const Session::Event& e) { return IsKind(e, Kind::ChannelOpen, kSignalingChannelLabel); }));

  // Hold the offerer's owner thread so that every signaling message has to wait for it.
  OwnerBlock block(*pair.offerer);
  ASSERT_TRUE(block.Posted());
  const std::string junk = "not a description";
  for (int i = 0; i < 100; ++i) {
    // Each of these needs the shared network thread: if a waiting message parked it, the
    // sends would never complete.
    ASSERT_EQ(pair.answerer->Send(kSignalingChannelLabel, junk.data(), junk.size(), true),
              ZrtcResult::Ok);
  }
  WaitFor(
      [&] { return pair.offerer->SignalingMessagesDropped() + kMaxPendingSignalingMessages >= 100; },
      10s);
  EXPECT_EQ(pair.offerer->SignalingMessagesDropped() + kMaxPendingSignalingMessages, 100u);
  block.Release();

  // The messages that waited are applied (and refused as not a description); the session
  // still works.
  Session::Event error;
  ASSERT_TRUE(pair.offererEvents.WaitForKind(Kind::Error, &error));
  EXPECT_EQ(error.text, "webrtc-invalid-media-signaling");
  ASSERT_EQ(pair.offerer->Send("zorvanesse/control/1", "after", 5, false), ZrtcResult::Ok);
  EXPECT_TRUE(WaitForMessage(pair.answererEvents, "zorvanesse/control/1", "after", false));
}

// The peer layer's callbacks share one network thread among all peer connections of the
// process. A signaling message for a session whose owner thread is busy and whose task
// queue is full must be handed over without waiting, so an unrelated connection keeps
// working.
TEST(SessionConnectTest, FullTaskQueueDoesNotStallTheSharedNetworkThread) {
  REQUIRE_TEST_NETWORK();
  SessionPair pair;
  pair.Create(DefaultConfig());
  pair.Connect();
  ASSERT_TRUE(pair.answererEvents.WaitFor([](const Session::Event& e) {
    return IsKind(e, Kind::ChannelOpen, kSignalingChannelLabel);
  }));
  SessionPair unrelated;
  unrelated.Create(DefaultConfig());
  unrelated.Connect();

  OwnerBlock block(*pair.offerer);
  ASSERT_TRUE(block.Posted());
  // Shared with the tasks, which a failed assertion may leave for the shutdown to run.
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (size_t i = 0; i < kSessionTaskLimit; ++i) {
    ASSERT_TRUE(pair.offerer->Post([ran] { ++*ran; }));
  }
  ASSERT_EQ(pair.offerer->QueueStats().pendingTasks, kSessionTaskLimit);

  // The message reaches the busy session on the network thread, which hands it over at
  // once beside the full queue.
  const std::string junk = "not a description";
  ASSERT_EQ(pair.answerer->Send(kSignalingChannelLabel, junk.data(), junk.size(), true),
            ZrtcResult::Ok);
  WaitFor([&] { return pair.offerer->QueueStats().pendingTasks >= kSessionTaskLimit + 1; }, 20s);
  ASSERT_EQ(pair.offerer->QueueStats().pendingTasks, kSessionTaskLimit + 1)
      << "the signaling message was not handed over beside the full queue";

  // Meanwhile an unrelated connection in the same process carries messages both ways.
  for (int i = 0; i < 3; ++i) {
    const std::string ping = "ping " + std::to_string(i);
    ASSERT_EQ(unrelated.offerer->Send("zorvanesse/control/1", ping.data(), ping.size(), false),
              ZrtcResult::Ok);
    ASSERT_TRUE(WaitForMessage(unrelated.answererEvents, "zorvanesse/control/1", ping, false))
        << "the unrelated connection stalled";
    ASSERT_EQ(unrelated.answerer->Send("zorvanesse/control/1", ping.data(), ping.size(), false),
              ZrtcResult::Ok);
    ASSERT_TRUE(WaitForMessage(unrelated.offererEvents, "zorvanesse/control/1", ping, false))
        << "the unrelated connection stalled";
  }

  // Once the owner thread is free, the queued tasks run and the message is applied (and
  // refused as not a description); the session still works.
  block.Release();
  Session::Event error;
  ASSERT_TRUE(pair.offererEvents.WaitForKind(Kind::Error, &error));
  EXPECT_EQ(error.text, "webrtc-invalid-media-signaling");
  EXPECT_EQ(ran->load(), static_cast<int>(kSessionTaskLimit));
  ASSERT_EQ(pair.offerer->Send("zorvanesse/control/1", "after", 5, false), ZrtcResult::Ok);
  EXPECT_TRUE(WaitForMessage(pair.answererEvents, "zorvanesse/control/1", "after", false));
}

}  // namespace
}  // namespace zorvan
