// RtcTransport against a scripted session: preparation order and ICE parsing, epoch
// races, the answer and the handshake with its failure texts, inbound records, media
// delivery through the reorder buffer, outbound sends, the stopping session's refusals
// from other threads, and that no log line or signal of a connection carries the
// password or the ticket.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <thread>

#include "common/Log.h"
#include "common/records/PacketFraming.h"
#include "support/FrameMetadataSei.h"
#include "support/InputRecords.h"
#include "support/QtWait.h"
#include "support/Wait.h"
#include "support/SessionHandshake.h"
#include "transport/FakeSession.h"
#include "transport/RtcTransport.h"

namespace zorvanesse::transport {
namespace {

using test::FakeSession;
using Kind = zorvan::Session::EventKind;

// Both secrets contain the substring SECRET, so the last test can search every captured log line
// and signal text for that one word. The ticket reaches the transport inside the host's answer and
// the password through ApplyAnswer.
constexpr const char* kPassword = "Pa55-SECRET-word";
constexpr const char* kTicket = "TICKET-0123456789-SECRET";

// Every log line of the process while a test runs.
std::mutex g_logMutex;
// Written by the Qt handler and the core sink from the transport thread, media threads and the
// test thread, so every write and every read in the tests takes g_logMutex.
std::vector<std::string> g_log;
// Installed as the Qt message handler in SetUp. The message type and context are ignored and only
// the text is kept, so a secret would be caught whatever category or level carried it.
void CaptureQt(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard lock(g_logMutex);
  g_log.push_back(text.toStdString());
}
// Sink for the core log, set through zorvan::log::SetSink. The level and the second argument are
// ignored; only the text is stored.
void CaptureCore(zorvan::log::Level, const char*, std::string_view text) {
  std::lock_guard lock(g_logMutex);
  g_log.emplace_back(text);
}

// Upper bound in milliseconds for each ProcessEventsUntil wait, so a condition that never holds
// fails the check instead of hanging the run.
constexpr int kWaitMs = 10000;
using zorvan::test::ProcessEventsUntil;

// Copies the bytes into a QByteArray, the form the transport's send methods take and the form
// ControlRecord signals carry, so payloads can be compared directly.
QByteArray Bytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

// Frames the records into exactly one packet. The test fails if encoding fails or splits the
// records. On failure it returns an empty vector, so the caller never indexes past the end.
std::vector<uint8_t> Packet(const std::vector<uint8_t>& records) {
  std::vector<std::vector<uint8_t>> packets;
  EXPECT_TRUE(zorvan::protocol::EncodePacket(records, packets));
  EXPECT_EQ(packets.size(), 1u);
  return packets.empty() ? std::vector<uint8_t>{} : packets[0];
}

// A header-only record with the third and fourth RecordHeader arguments set to zero. In the
// clipboard batch, a record built with 44 here and 30000 as the fourth argument arrives as 30044
// bytes.
std::vector<uint8_t> ControlRecordBytes(uint16_t type, uint16_t fixed, uint64_t sequence) {
  return zorvan::testing::RecordHeader(type, fixed, 0, 0, sequence);
}

// A 0x401 record with a 112-byte fixed part. Stream and generation are written as 4-byte
// little-endian values at offsets 32 and 36, and the channel count as a single byte at 80. The
// audio test expects units carrying stream 9, generation 3 and videoMetadata5 equal to the channel
// count.
std::vector<uint8_t> AudioConfiguration(uint32_t stream, uint32_t generation, uint8_t channels) {
  auto r = zorvan::testing::RecordHeader(0x401, 112, 0, 0, 1);
  zorvan::testing::PutLe(r, 32, stream, 4);
  zorvan::testing::PutLe(r, 36, generation, 4);
  r[80] = channels;
  return r;
}

// The transport lives on its own QThread, and its factory makes one FakeSession per session it
// creates. Signals emitted toward the test thread are seen only while that thread pumps events
// through ProcessEventsUntil or processEvents.
class TransportTest : public ::testing::Test {
 protected:
  // The log is cleared and both capture hooks are installed before the transport exists, so lines
  // from its construction are captured too. Every zorvanesse category is enabled, so debug lines
  // are produced and checked for secrets.
  void SetUp() override {
    {
      std::lock_guard lock(g_logMutex);
      g_log.clear();
    }
    previous_ = qInstallMessageHandler(CaptureQt);
    zorvan::log::SetSink(CaptureCore);
    QLoggingCategory::setFilterRules(QStringLiteral("zorvanesse.*=true"));
    // The thread is named before it starts, so any code on it already sees the name.
    thread_.setObjectName(kTransportThreadName);
    // The factory runs on the transport thread. script_ is applied before the session is stored,
    // so scripted failures such as failCall hold from the session's first call. The list is
    // guarded by mutex_ because the test thread reads it through Session().
    transport_ = new RtcTransport([this](SessionEventCallback onEvent) {
      auto session = std::make_shared<FakeSession>(std::move(onEvent));
      if (script_) script_(*session);
      std::lock_guard lock(mutex_);
      sessions_.push_back(session);
      return std::shared_ptr<SessionPort>(session);
    });
    // Moved before the thread starts and before any queued call, so every queued slot and lambda
    // runs on thread_.
    transport_->moveToThread(&thread_);
    thread_.start();
    // Three sinks: completed units, push results such as Lost, and a counter for each unit the
    // observer sees. Units can arrive on a media thread or, through the flush timer, on the
    // transport thread, hence the lock.
    transport_->SetMediaSinks(
        [this](std::shared_ptr<CompletedAccessUnit> unit) {
          std::lock_guard lock(mutex_);
          units_.push_back(unit);
        },
        [this](PushResult result) {
          std::lock_guard lock(mutex_);
          results_.push_back(result);
        },
        [this](const CompletedAccessUnit&) { observed_.fetch_add(1); });
  }

  // Stop and delete run on the transport thread, and the blocking connection returns only after
  // both finish. Only then is the thread quit and the log hooks and filter rules restored, so no
  // line from this transport lands in a later test.
  void TearDown() override {
    QMetaObject::invokeMethod(
        transport_,
        [this] {
          transport_->Stop();
          delete transport_;
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    zorvan::log::SetSink(nullptr);
    qInstallMessageHandler(previous_);
    QLoggingCategory::setFilterRules(QString());
  }

  // Keeps the transport thread busy until the returned guard goes, so that calls made
  // meanwhile are queued behind each other deterministically.
  std::shared_ptr<void> HoldTransportThread() {
    // release is set by the guard's deleter. held lets the caller wait until the blocker is
    // actually running; otherwise the calls made next could be handled before the block began.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        transport_,
        [release, held] {
          held->store(true);
          while (!release->load()) QThread::msleep(1);
        },
        Qt::QueuedConnection);
    while (!held->load()) QThread::msleep(1);
    // A shared_ptr that owns a null pointer still runs its deleter when the last copy goes, which
    // lets the thread go at the end of the caller's scope.
    return std::shared_ptr<void>(nullptr, [release](void*) { release->store(true); });
  }

  // Returns null while fewer sessions exist. Wait predicates check SessionCount first, so the &&
  // short-circuit never dereferences a missing session.
  std::shared_ptr<FakeSession> Session(size_t index = 0) {
    std::lock_guard lock(mutex_);
    return index < sessions_.size() ? sessions_[index] : nullptr;
  }
  size_t SessionCount() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }
  size_t UnitCount() {
    std::lock_guard lock(mutex_);
    return units_.size();
  }

  // Only the ice_servers key is set; the other tests pass an empty object.
  static QJsonObject Configuration(const QJsonArray& servers) {
    return QJsonObject{{QStringLiteral("ice_servers"), servers}};
  }

  // Builds the host's reply: webrtc.answer with type and sdp, a host name that Connected later
  // reports, the secret ticket and a session mode. type lets a test send "offer" to provoke the
  // invalid-answer failure.
  static QJsonObject Answer(const QString& sdp, const QString& mode = QStringLiteral("desktop"),
                            const QString& type = QStringLiteral("answer")) {
    return QJsonObject{
        {QStringLiteral("webrtc"),
         QJsonObject{{QStringLiteral("answer"),
                      QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("sdp"), sdp}}}}},
        {QStringLiteral("host_name"), QStringLiteral("Test Host")},
        {QStringLiteral("ticket"), QString::fromUtf8(kTicket)},
        {QStringLiteral("session_mode"), mode}};
  }

  // Prepares and answers; returns the session.
  std::shared_ptr<FakeSession> PrepareAndAnswer(const QJsonObject& answer) {
    // The wait for CreateOffer as the last call makes ApplyAnswer follow offer creation. A
    // SetRemote call anywhere in the list shows the answer was applied to the session.
    transport_->Prepare(Configuration({}));
    EXPECT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 1 && !Session()->Calls().empty(); }, kWaitMs));
    auto session = Session();
    // Here the session already exists, because the previous wait required SessionCount() == 1.
    EXPECT_TRUE(ProcessEventsUntil([&] { return session->LastCall() == "CreateOffer"; }, kWaitMs));
    transport_->ApplyAnswer(answer, QStringLiteral("alice"), QString::fromUtf8(kPassword));
    EXPECT_TRUE(ProcessEventsUntil([&] {
      auto calls = session->Calls();
      return std::find(calls.begin(), calls.end(), "SetRemote") != calls.end();
    }, kWaitMs));
    return session;
  }

  // Opens six of the seven prepared channels; relative-input is never opened. Connect still
  // reaches Connected, so the handshake does not wait on that channel.
  void OpenChannels(FakeSession& session) {
    for (const char* label : {labels::kInit, labels::kMouse, labels::kKeyboard, labels::kControl,
                              labels::kAudioControl, labels::kClipboard})
      session.Emit(Kind::ChannelOpen, label);
  }

  // The host's stream configuration of `stream` on the server-control channel of a
  // connected session, handled (it has passed the transport when it is handed over).
  void Announce(FakeSession& session, uint32_t stream) {
    // The spy exists before the record is emitted, so it cannot be missed. The record has type
    // 0x302, a fixed part of 92 and sequence 1, with the stream written at offset 24. One
    // ControlRecord emission shows the transport has handled it.
    QSignalSpy records(transport_, &RtcTransport::ControlRecord);
    auto record = ControlRecordBytes(0x302, 92, 1);
    zorvan::testing::PutLe(record, 24, stream, 4);
    session.Emit(Kind::ChannelMessage, labels::kServerControl, Packet(record));
    EXPECT_TRUE(ProcessEventsUntil([&] { return records.count() == 1; }, kWaitMs));
  }

  // One H.264 unit of `stream` from a media thread of the session library.
  static void DeliverUnit(FakeSession& session, uint32_t stream, uint64_t frame, bool key,
                          size_t payload = 50, uint8_t fecRepaired = 0) {
    // flags 0x10 marks the unit as a key frame; codec 1 below is H.264.
    zorvan::testing::SeiFrame f;
    f.streamId = stream;
    f.frameNumber = frame;
    f.flags = key ? 0x10 : 0;
    DeliverBytes(session, zorvan::testing::SyntheticH264Unit(f, payload), 1, fecRepaired);
  }
  // An access unit of `codec` from a media thread of the session library.
  static void DeliverBytes(FakeSession& session, const std::vector<uint8_t>& bytes, uint32_t codec,
                           uint8_t fecRepaired = 0) {
    // au points into bytes, which outlives it because the media thread is joined before return.
    // The callback runs on a separate std::thread like a library media thread, and the join makes
    // delivery synchronous, so callers can check UnitCount right after.
    zorvan::ZrtcAccessUnit au{};
    au.data = bytes.data();
    au.size = bytes.size();
    au.codec = codec;
    au.fecRepaired = fecRepaired;
    const auto config = session.Config();
    std::thread media([&] { config.onVideoAccessUnit(config.userData, &au); });
    media.join();
  }

  // A connected session (desktop mode).
  std::shared_ptr<FakeSession> Connect() {
    // The SDP carries both native-media markers, and the acknowledgement has status 0 with an
    // empty message, the form the handshake accepts.
    QSignalSpy connected(transport_, &RtcTransport::Connected);
    auto session = PrepareAndAnswer(Answer(QStringLiteral("v=0 x-zorvan-scream:1 zorvan-media/90000")));
    OpenChannels(*session);
    session->Emit(Kind::ChannelMessage, labels::kInit, zorvan::testing::EncodeHelloAck(0, ""));
    EXPECT_TRUE(ProcessEventsUntil([&] { return connected.count() == 1; }, kWaitMs));
    return session;
  }

  QThread thread_;
  RtcTransport* transport_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  // Set before Prepare, so the factory applies it to the next session it creates.
  std::function<void(FakeSession&)> script_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
  std::vector<std::shared_ptr<CompletedAccessUnit>> units_;
  std::vector<PushResult> results_;
  // Atomic because the observer sink takes no lock.
  std::atomic<int> observed_{0};
};

// Twelve calls are awaited, so the whole sequence is compared. One video and two audio tracks come
// first, then seven channels, the last of them unordered, then CreateOffer. The fixed config
// values and a non-null userData are checked as filled.
TEST_F(TransportTest, PrepareCreatesTracksAndChannelsInOrderAndReportsTheOffer) {
  QSignalSpy offers(transport_, &RtcTransport::OfferPrepared);
  transport_->Prepare(QJsonObject{});
  ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 1 && Session()->Calls().size() == 12; }, kWaitMs));
  const std::vector<std::string> expected = {
      "Create",
      "AddVideo:screen/0:recv",
      "AddAudio:playback:recv",
      "AddAudio:microphone:send",
      "AddChannel:zorvanesse/init/1:reliable:-1",
      "AddChannel:zorvanesse/mouse/1:reliable:-1",
      "AddChannel:zorvanesse/keyboard/1:reliable:-1",
      "AddChannel:zorvanesse/control/1:reliable:-1",
      "AddChannel:zorvanesse/audio-control/1:reliable:-1",
      "AddChannel:zorvanesse/clipboard/1:reliable:-1",
      "AddChannel:zorvanesse/relative-input/1:unordered:0",
      "CreateOffer"};
  EXPECT_EQ(Session()->Calls(), expected);
  const auto config = Session()->Config();
  EXPECT_EQ(config.structSize, 80u);
  EXPECT_EQ(config.iceServerCount, 0u);
  EXPECT_EQ(config.videoCodecs, 3u);
  EXPECT_EQ(config.reserved, 1u);
  EXPECT_EQ(config.appKeyframeRecovery, 1u);
  EXPECT_NE(config.userData, nullptr);
  // The LocalOffer bytes become the offer's sdp text. The second signal argument must equal the
  // transport's current RequestEpoch.
  Session()->Emit(Kind::LocalOffer, "", {'v', '=', '0'});
  ASSERT_TRUE(ProcessEventsUntil([&] { return offers.count() == 1; }, kWaitMs));
  const QJsonObject offer = offers.at(0).at(0).toJsonObject();
  EXPECT_EQ(offer.value("type").toString(), QStringLiteral("offer"));
  EXPECT_EQ(offer.value("sdp").toString(), QStringLiteral("v=0"));
  EXPECT_EQ(offers.at(0).at(1).toULongLong(), transport_->RequestEpoch());
}

// urls may be a string or an array. TURN servers are counted by prefix and case-sensitively:
// "TURN:a" is not counted, so the third case reports one. A non-string urls value yields one
// server with an empty url and no TURN.
TEST_F(TransportTest, IceServersFromStringsOrArraysAndTheTurnCount) {
  struct Case {
    const char* json;
    std::vector<std::string> urls;
    int turn;
  };
  const Case cases[] = {
      {R"([{"urls":"stun:a"}])", {"stun:a"}, 0},
      {R"([{"urls":["turn:a","turns:b","stun:c"],"username":"u","credential":"c"}])",
       {"turn:a", "turns:b", "stun:c"}, 2},
      {R"([{"urls":["TURN:a"]},{"urls":"turn:b"}])", {"TURN:a", "turn:b"}, 1},
      {R"([{"urls":5}])", {""}, 0},
  };
  // Each Prepare creates a new session, so case i inspects Session(i).
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    {
      // Clearing matters because the first and last cases produce the same line, "1 servers, 0
      // TURN"; without it a match could come from an earlier case.
      std::lock_guard lock(g_logMutex);
      g_log.clear();
    }
    const QJsonArray servers = QJsonDocument::fromJson(c.json).array();
    transport_->Prepare(Configuration(servers));
    ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == index + 1 && !Session(index)->Ice().empty(); }, kWaitMs));
    const auto ice = Session(index)->Ice();
    ASSERT_EQ(ice.size(), c.urls.size());
    for (size_t i = 0; i < ice.size(); ++i) EXPECT_EQ(ice[i].url, c.urls[i]);
    // In the second case, every url of the entry carries that entry's username and credential.
    if (c.turn == 2) {
      EXPECT_EQ(ice[1].username, "u");
      EXPECT_EQ(ice[2].credential, "c");
    }
    // The second case expects "ICE configuration: 3 servers, 2 TURN".
    const std::string line = "ICE configuration: " + std::to_string(c.urls.size()) +
                             " servers, " + std::to_string(c.turn) + " TURN";
    std::lock_guard lock(g_logMutex);
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), line), g_log.end()) << line;
    ++index;
  }
}

TEST_F(TransportTest, PrepareTwiceUsesOnlyTheSecondConfiguration) {
  {
    // Both Prepares queue behind the held thread and run back to back once the guard leaves scope.
    auto hold = HoldTransportThread();
    transport_->Prepare(Configuration(QJsonDocument::fromJson(R"([{"urls":"stun:first"}])").array()));
    transport_->Prepare(Configuration(QJsonDocument::fromJson(R"([{"urls":"stun:second"}])").array()));
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 1 && !Session()->Ice().empty(); }, kWaitMs));
  // The sleep and event pass give a second session time to appear if the first Prepare had
  // produced one.
  QThread::msleep(50);
  QCoreApplication::processEvents();
  EXPECT_EQ(SessionCount(), 1u);
  EXPECT_EQ(Session()->Ice()[0].url, "stun:second");
}

// A Disconnect queued after a Prepare that has not run yet cancels it. The empty blocking call at
// 328 ensures both have been handled before counting.
TEST_F(TransportTest, DisconnectBeforePrepareRunsCreatesNothing) {
  {
    auto hold = HoldTransportThread();
    transport_->Prepare(QJsonObject{});
    transport_->Disconnect();
  }
  QMetaObject::invokeMethod(transport_, [] {}, Qt::BlockingQueuedConnection);
  EXPECT_EQ(SessionCount(), 0u);
}

TEST_F(TransportTest, FailingChannelStopsTheRestWithOneFailure) {
  // Makes the keyboard channel, the third of seven, fail.
  script_ = [](FakeSession& s) { s.failCall["AddChannel:zorvanesse/keyboard/1:reliable:-1"] = ZrtcResult::Failed; };
  QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
  transport_->Prepare(QJsonObject{});
  ASSERT_TRUE(ProcessEventsUntil([&] { return failed.count() == 1; }, kWaitMs));
  EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("RTC transport could not create the session."));
  const auto calls = Session()->Calls();
  EXPECT_EQ(calls.back(), "AddChannel:zorvanesse/keyboard/1:reliable:-1");
  // Seven calls: Create, three tracks, then init, mouse and keyboard. No later channel and no
  // CreateOffer follow, and only one failure is reported.
  EXPECT_EQ(calls.size(), 7u);
}

TEST_F(TransportTest, AnswerFailures) {
  struct Case {
    const char* name;
    QJsonObject answer;
    QString user;
    bool prepare;
    QString text;
  };
  // The first case calls Disconnect, so no session exists when the answer arrives. The other two
  // prepare a fresh session first, so each failure comes from the answer's own content.
  const Case cases[] = {
      {"no runtime", Answer("sdp"), "alice", false, "Prepare RTC before applying the answer."},
      {"empty user", Answer("sdp"), "", true, "Invalid session credentials."},
      {"not an answer", Answer("sdp", "desktop", "offer"), "alice", true,
       "The host did not return a valid RTC answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new spy per case, so each case sees exactly one failure of its own.
    QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
    if (c.prepare) {
      const size_t before = SessionCount();
      transport_->Prepare(QJsonObject{});
      ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == before + 1; }, kWaitMs));
      ASSERT_TRUE(ProcessEventsUntil([&] { return Session(before)->LastCall() == "CreateOffer"; }, kWaitMs));
    } else {
      transport_->Disconnect();
    }
    transport_->ApplyAnswer(c.answer, c.user, QString::fromUtf8(kPassword));
    ASSERT_TRUE(ProcessEventsUntil([&] { return failed.count() == 1; }, kWaitMs));
    EXPECT_EQ(failed.at(0).at(0).toString(), c.text);
  }
}

// While the thread is held, the answer and a second Prepare queue in that order. The second
// Prepare makes the answer's epoch old, so session 0 never gets SetRemote and no failure is
// reported.
TEST_F(TransportTest, StaleAnswerIsIgnored) {
  transport_->Prepare(QJsonObject{});
  ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 1; }, kWaitMs));
  QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
  {
    auto hold = HoldTransportThread();
    transport_->ApplyAnswer(Answer("sdp"), "alice", kPassword);
    transport_->Prepare(QJsonObject{});  // the answer's epoch is now old
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 2; }, kWaitMs));
  QMetaObject::invokeMethod(transport_, [] {}, Qt::BlockingQueuedConnection);
  QCoreApplication::processEvents();
  EXPECT_EQ(failed.count(), 0);
  const auto calls = Session(0)->Calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "SetRemote"), calls.end());
}

// Native media is negotiated only when the SDP carries both x-zorvan-scream:1 and
// zorvan-media/90000.
TEST_F(TransportTest, NativeMediaNeedsBothMarkers) {
  const std::pair<const char*, bool> cases[] = {{"a x-zorvan-scream:1 zorvan-media/90000", true},
                                                {"a x-zorvan-scream:1", false},
                                                {"a zorvan-media/90000", false}};
  for (auto [sdp, native] : cases) {
    PrepareAndAnswer(Answer(sdp));
    // Clearing makes the next PrepareAndAnswer find its new session at index 0.
    sessions_.clear();
    EXPECT_EQ(transport_->NativeMediaNegotiated(), native) << sdp;
  }
}

// The hello goes out on init as soon as that channel opens, with the user, password, ticket and
// client name. Connected waits for both the acknowledgement and every needed channel; here
// clipboard is the last to open.
TEST_F(TransportTest, HandshakeConnectsOnTheLastConditionAndAnnouncesInputStreams) {
  QSignalSpy connected(transport_, &RtcTransport::Connected);
  QSignalSpy records(transport_, &RtcTransport::ControlRecord);
  auto session = PrepareAndAnswer(Answer("sdp"));
  session->Emit(Kind::ChannelOpen, labels::kInit);
  ASSERT_TRUE(ProcessEventsUntil([&] { return !session->Sent().empty(); }, kWaitMs));
  const auto hello = zorvan::testing::DecodeHello(session->Sent()[0].bytes);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->username, "alice");
  EXPECT_EQ(hello->password, kPassword);
  EXPECT_EQ(hello->ticket, kTicket);
  EXPECT_EQ(hello->clientName, "Zorvanesse Desktop");
  // A record before Connected is buffered; the acknowledgement comes before clipboard opens.
  session->Emit(Kind::ChannelMessage, labels::kServerControl,
                Packet(ControlRecordBytes(0x302, 92, 1)));
  for (const char* label : {labels::kMouse, labels::kKeyboard, labels::kControl, labels::kAudioControl})
    session->Emit(Kind::ChannelOpen, label);
  session->Emit(Kind::ChannelMessage, labels::kInit, zorvan::testing::EncodeHelloAck(0, ""));
  // The empty blocking call and one event pass make sure a Connected triggered by the
  // acknowledgement would already be counted.
  QMetaObject::invokeMethod(transport_, [] {}, Qt::BlockingQueuedConnection);
  QCoreApplication::processEvents();
  EXPECT_EQ(connected.count(), 0);
  session->Emit(Kind::ChannelOpen, labels::kClipboard);
  ASSERT_TRUE(ProcessEventsUntil([&] { return connected.count() == 1 && records.count() == 1; }, kWaitMs));
  EXPECT_EQ(connected.at(0).at(0).toString(), QStringLiteral("Test Host"));
  EXPECT_TRUE(transport_->IsConnected());
  const auto sent = session->Sent();
  // Five sends: the hello, then one 28-byte record on each of mouse, keyboard, control and
  // audio-control, in that order.
  ASSERT_EQ(sent.size(), 5u);
  const char* order[] = {labels::kMouse, labels::kKeyboard, labels::kControl, labels::kAudioControl};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[1 + i].label, order[i]);
    zorvan::protocol::PacketDecoder decoder;
    std::vector<uint8_t> record;
    ASSERT_EQ(decoder.Decode(sent[1 + i].bytes, record, false), 1);
    ASSERT_EQ(record.size(), 28u);
    // Bytes 6 and 7 hold a little-endian 16-bit type. Byte 24 numbers the four records 1 to 4 in
    // channel order.
    EXPECT_EQ(record[6] | record[7] << 8, 0x204);
    EXPECT_EQ(record[10], 0x02);
    EXPECT_EQ(record[16], 0);  // sequence 0
    EXPECT_EQ(record[24], i + 1);
  }
  // The buffered record and Connected carry the same second argument. After connecting,
  // NetworkStats reads an RTT of 12345 µs.
  EXPECT_EQ(records.at(0).at(1).toULongLong(), connected.at(0).at(1).toULongLong());
  EXPECT_EQ(transport_->NetworkStats().rttUs, 12345u);
}

TEST_F(TransportTest, AcknowledgementFailures) {
  struct Case {
    const char* name;
    QString mode;
    std::vector<uint8_t> ack;
    bool binary;
    QString text;
  };
  // A valid acknowledgement sent as text fails like garbage. Status 5 with no message gives the
  // default logon text, and with a message the host's text verbatim. The three mode cases all
  // yield the update-the-host text.
  const Case cases[] = {
      {"text message", "desktop", zorvan::testing::EncodeHelloAck(0, ""), false,
       "Incompatible or invalid protobuf session handshake."},
      {"garbage", "desktop", {1, 2, 3}, true, "Incompatible or invalid protobuf session handshake."},
      {"refused, empty", "desktop", zorvan::testing::EncodeHelloAck(5, ""), true,
       "Windows logon was rejected."},
      {"refused, message", "desktop", zorvan::testing::EncodeHelloAck(5, "No such user."), true,
       "No such user."},
      {"mode 1 for desktop", "desktop", zorvan::testing::EncodeHelloAck(0, "", 1, 1), true,
       "This host does not support the requested Applications session. Update the host."},
      {"version 2", "applications", zorvan::testing::EncodeHelloAck(0, "", 1, 2), true,
       "This host does not support the requested Applications session. Update the host."},
      {"capital Applications", "Applications", zorvan::testing::EncodeHelloAck(0, "", 1, 1), true,
       "This host does not support the requested Applications session. Update the host."},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
    transport_->Prepare(QJsonObject{});
    ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == index + 1; }, kWaitMs));
    auto session = Session(index++);
    ASSERT_TRUE(ProcessEventsUntil([&] { return session->LastCall() == "CreateOffer"; }, kWaitMs));
    // ApplyAnswer is not awaited. The hello appearing in Sent shows that both it and the init open
    // were handled.
    transport_->ApplyAnswer(Answer("sdp", c.mode), "alice", kPassword);
    session->Emit(Kind::ChannelOpen, labels::kInit);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !session->Sent().empty(); }, kWaitMs));
    session->Emit(Kind::ChannelMessage, labels::kInit, c.ack, c.binary);
    ASSERT_TRUE(ProcessEventsUntil([&] { return failed.count() == 1; }, kWaitMs));
    EXPECT_EQ(failed.at(0).at(0).toString(), c.text);
  }
}

TEST_F(TransportTest, SessionEventsBecomeSignals) {
  auto session = Connect();
  QSignalSpy disconnected(transport_, &RtcTransport::Disconnected);
  QSignalSpy routes(transport_, &RtcTransport::RouteChanged);
  QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); };
  // The upper-case REMOTE=RELAY still maps to "Relay", while srflx maps to "Direct". The Error
  // text becomes the ConnectionFailed text unchanged.
  session->Emit(Kind::SelectedRoute, "", text("local=host/1.2.3.4 REMOTE=RELAY/5.6.7.8"));
  session->Emit(Kind::SelectedRoute, "", text("local=host/1 remote=srflx/2"));
  session->Emit(Kind::Error, "webrtc-x", text("Peer failed."));
  session->Emit(Kind::ChannelClosed, labels::kControl, {});
  ASSERT_TRUE(ProcessEventsUntil([&] { return routes.count() == 2 && failed.count() == 1 && disconnected.count() == 1; }, kWaitMs));
  EXPECT_EQ(routes.at(0).at(0).toString(), QStringLiteral("Relay"));
  EXPECT_EQ(routes.at(1).at(0).toString(), QStringLiteral("Direct"));
  EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("Peer failed."));
  // Closing the control channel yields one Disconnected whose text ends with the channel label and
  // the reason.
  EXPECT_EQ(disconnected.at(0).at(0).toString(),
            QStringLiteral("The connection to the host was interrupted. Reconnect to continue. The "
                           "remote Windows session may still be running. (RTC channel "
                           "zorvanesse/control/1 closed: peer/transport closed)"));
}

// Two records in one packet give two signals. The text-flagged copy and the copy on the
// client-side control channel give none. The three clipboard records cut from fragments bring the
// total to five.
TEST_F(TransportTest, InboundRecordsAreCutAndChecked) {
  auto session = Connect();
  QSignalSpy records(transport_, &RtcTransport::ControlRecord);
  QSignalSpy disconnected(transport_, &RtcTransport::Disconnected);
  auto two = ControlRecordBytes(0x302, 92, 1);
  auto second = ControlRecordBytes(0x303, 132, 2);
  two.insert(two.end(), second.begin(), second.end());
  session->Emit(Kind::ChannelMessage, labels::kServerControl, Packet(two));
  session->Emit(Kind::ChannelMessage, labels::kServerControl, Packet(two), false);  // text: ignored
  session->Emit(Kind::ChannelMessage, labels::kControl, Packet(two));  // client channel: ignored
  // A batch larger than one packet arrives in fragments on the clipboard channel.
  std::vector<uint8_t> big;
  for (int i = 0; i < 3; ++i) {
    auto r = zorvan::testing::RecordHeader(0x601, 44, 2, 30000, 10 + i);
    big.insert(big.end(), r.begin(), r.end());
  }
  std::vector<std::vector<uint8_t>> fragments;
  ASSERT_TRUE(zorvan::protocol::EncodePacket(big, fragments));
  ASSERT_GT(fragments.size(), 1u);
  for (auto& f : fragments) session->Emit(Kind::ChannelMessage, labels::kClipboard, f);
  ASSERT_TRUE(ProcessEventsUntil([&] { return records.count() == 5; }, kWaitMs));
  // The first signal holds only the first record, not the whole batch.
  EXPECT_EQ(records.at(0).at(0).toByteArray(), Bytes(ControlRecordBytes(0x302, 92, 1)));
  EXPECT_EQ(records.at(1).at(0).toByteArray(), Bytes(second));
  EXPECT_EQ(records.at(4).at(0).toByteArray().size(), 30044);
  // Undecodable bytes on the window-pixels channel end the connection with the invalid-packet
  // text.
  session->Emit(Kind::ChannelMessage, labels::kWindowPixels, {9, 9, 9});
  ASSERT_TRUE(ProcessEventsUntil([&] { return disconnected.count() == 1; }, kWaitMs));
  EXPECT_EQ(disconnected.at(0).at(0).toString(), QStringLiteral("Invalid protobuf control packet."));
}

// A unit delivered before Connected reaches no sink. After stream 0 is announced, frames 1 and 3
// yield only 1, because 3 is held; frame 2 then releases both 2 and 3.
TEST_F(TransportTest, VideoUnitsReachTheSinksInOrderThroughTheReorderBuffer) {
  // Before Connected a unit is dropped.
  transport_->Prepare(QJsonObject{});
  ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 1 && Session()->Calls().size() == 12; }, kWaitMs));
  auto deliver = [&](FakeSession& s, uint64_t frame, bool key) { DeliverUnit(s, 0, frame, key, 200, 7); };
  deliver(*Session(), 1, true);
  EXPECT_EQ(UnitCount(), 0u);
  // Clearing lets Connect's new session be found at index 0.
  sessions_.clear();
  auto session = Connect();
  Announce(*session, 0);
  deliver(*session, 1, true);
  deliver(*session, 3, false);
  EXPECT_EQ(UnitCount(), 1u);
  deliver(*session, 2, false);
  ASSERT_EQ(UnitCount(), 3u);
  // With 4 missing, the flush timer releases 5 and reports Lost with unit 4. Four units reach both
  // the unit sink and the observer.
  deliver(*session, 5, false);  // 4 never comes: the flush timer releases 5 with a gap
  ASSERT_TRUE(ProcessEventsUntil([&] { return UnitCount() == 4; }, kWaitMs));
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(units_[i]->frameNumber, i + 1);
  EXPECT_EQ(units_[3]->frameNumber, 5u);
  EXPECT_TRUE(units_[0]->fecRepaired);
  // The low five bits of the byte after a 4-byte start code are the H.264 NAL type, and 9 is the
  // access unit delimiter.
  EXPECT_EQ(uint8_t(units_[0]->bytes[4]) & 0x1F, 9);  // delimiter first
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0].kind, zorvan::protocol::PushResultKind::Lost);
  EXPECT_EQ(results_[0].loss.unit, 4u);
  EXPECT_EQ(observed_.load(), 4);
}

TEST_F(TransportTest, ForgetStreamDropsHeldUnitsAndStaleStatsReadAsZero) {
  auto session = Connect();
  // The RTT is awaited first, so the later zero reading is caused by Disconnect.
  ASSERT_TRUE(ProcessEventsUntil([&] { return transport_->NetworkStats().rttUs == 12345u; }, kWaitMs));
  Announce(*session, 2);
  for (uint64_t frame : {1u, 3u}) DeliverUnit(*session, 2, frame, frame == 1);
  EXPECT_EQ(UnitCount(), 1u);
  // Stream 2 holds frame 3, waiting for frame 2. Forgetting the stream drops it, so the timer
  // flush has nothing left to deliver.
  transport_->ForgetStream(true, 2);
  // Wait past the flush timer twice over: the held unit 3 is never delivered.
  QThread::msleep(60);
  QMetaObject::invokeMethod(transport_, [] {}, Qt::BlockingQueuedConnection);
  EXPECT_EQ(UnitCount(), 1u);
  transport_->Disconnect();
  // Read right after Disconnect returns, with no event processing, the stats already read zero.
  EXPECT_EQ(transport_->NetworkStats().rttUs, 0u);
}

// Units of a stream the host never announced, or one outside the session's stream ids,
// are dropped and counted before a reorder buffer or a sink sees them.
TEST_F(TransportTest, UnitsOfUnannouncedStreamsAreDroppedAndCounted) {
  // Stream 1 is unannounced, while 7, 40 and 0xFFFFFFFF are outside a desktop session's ids. All
  // four are counted and never reach a sink. Once 1 is announced, its unit passes and the count
  // stays at 4.
  auto session = Connect();
  Announce(*session, 7);  // beyond the four monitors of a desktop session
  for (uint32_t stream : {1u, 7u, 40u, 0xFFFFFFFFu}) DeliverUnit(*session, stream, 1, true);
  QMetaObject::invokeMethod(transport_, [] {}, Qt::BlockingQueuedConnection);
  EXPECT_EQ(UnitCount(), 0u);
  EXPECT_EQ(observed_.load(), 0);
  EXPECT_EQ(transport_->UnannouncedUnits(), 4u);
  Announce(*session, 1);
  DeliverUnit(*session, 1, 1, true);
  EXPECT_EQ(UnitCount(), 1u);
  EXPECT_EQ(transport_->UnannouncedUnits(), 4u);
}

// A unit without valid frame metadata for its codec is dropped and counted, with one
// warning for the session.
TEST_F(TransportTest, UnitsWithoutValidFrameMetadataAreDroppedAndCounted) {
  // Three units are refused: codec 1 without metadata, the H.264 unit labelled codec 2, and the
  // same unit labelled codec 3. They count as unparsed, not unannounced. Only one warning line is
  // logged for all three.
  auto session = Connect();
  Announce(*session, 0);
  zorvan::testing::SeiFrame key;  // stream 0, frame 1, H.264
  key.flags = 0x10;
  const auto unit = zorvan::testing::SyntheticH264Unit(key, 50);
  const std::vector<uint8_t> bare = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const struct {
    std::vector<uint8_t> bytes;
    uint32_t codec;
  } refused[] = {{bare, 1}, {unit, 2}, {unit, 3}};  // none; H.264 metadata in H.265; no codec
  for (const auto& c : refused) DeliverBytes(*session, c.bytes, c.codec);
  EXPECT_EQ(UnitCount(), 0u);
  EXPECT_EQ(observed_.load(), 0);
  EXPECT_EQ(transport_->UnparsedUnits(), 3u);
  DeliverBytes(*session, unit, 1);
  EXPECT_EQ(UnitCount(), 1u);
  EXPECT_EQ(transport_->UnparsedUnits(), 3u);
  EXPECT_EQ(transport_->UnannouncedUnits(), 0u);
  std::lock_guard lock(g_logMutex);
  EXPECT_EQ(std::count_if(g_log.begin(), g_log.end(),
                          [](const std::string& line) {
                            return line.find("without valid frame metadata") != std::string::npos;
                          }),
            1);
}

// The host's records wait for the thread that created the transport in a bounded queue:
// they are emitted there, and a host that outruns that thread ends the attempt.
TEST_F(TransportTest, RecordsFasterThanTheirThreadFailTheAttempt) {
  // The DirectConnection lambda records which thread emits ControlRecord. It must be the test
  // thread, which created the transport in SetUp.
  auto session = Connect();
  QSignalSpy records(transport_, &RtcTransport::ControlRecord);
  QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
  QThread* emittedOn = nullptr;
  QObject::connect(transport_, &RtcTransport::ControlRecord, transport_,
                   [&] { emittedOn = QThread::currentThread(); }, Qt::DirectConnection);
  // A record type the client only sends: nothing handles it but the hand-over.
  session->Emit(Kind::ChannelMessage, labels::kServerControl, Packet(ControlRecordBytes(0x303, 132, 1)));
  ASSERT_TRUE(ProcessEventsUntil([&] { return records.count() == 1; }, kWaitMs));
  EXPECT_EQ(emittedOn, QThread::currentThread());

  // This thread handles no event while the transport cuts more records than the bound, in
  // batches of the largest size a packet carries.
  uint64_t sequence = 2;
  // The bound is checked only between full batches, so the total sent is the first multiple of
  // kMaxBatchRecords above kMaxPendingRecords. With a bound of 100 and batches of 32, four batches
  // send 128.
  for (size_t sent = 0; sent <= RtcTransport::kMaxPendingRecords;) {
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < zorvan::protocol::kMaxBatchRecords; ++i, ++sent) {
      const auto r = ControlRecordBytes(0x303, 132, sequence++);
      batch.insert(batch.end(), r.begin(), r.end());
    }
    std::vector<std::vector<uint8_t>> fragments;
    ASSERT_TRUE(zorvan::protocol::EncodePacket(batch, fragments));
    for (auto& f : fragments) session->Emit(Kind::ChannelMessage, labels::kServerControl, f);
  }
  // The overflow counter is checked before this thread handles any event. Then the failure
  // arrives, and the spy still holds only the first record.
  ASSERT_TRUE(zorvan::test::WaitFor([&] { return transport_->RecordOverflows() == 1; }));
  ASSERT_TRUE(ProcessEventsUntil([&] { return failed.count() == 1; }, kWaitMs));
  EXPECT_EQ(failed.at(0).at(0).toString(), QString::fromUtf8(RtcTransport::kRecordOverflowMessage));
  EXPECT_EQ(records.count(), 1) << "the queue is dropped, not handed over";
}

// Stream 9, generation 3 and two channels are taken from the configuration record. Each 960-tick
// step advances the frame number by one: 960, 1920 and 2880 become frames 1 to 3. The repeated
// 2880 yields no unit, and 5760 is three steps later, so it becomes frame 6.
TEST_F(TransportTest, AudioFramesAreNumberedByElapsedPackets) {
  auto session = Connect();
  session->Emit(Kind::ChannelMessage, labels::kServerControl, Packet(AudioConfiguration(9, 3, 2)));
  QMetaObject::invokeMethod(transport_, [] {}, Qt::BlockingQueuedConnection);
  const auto config = session->Config();
  auto frame = [&](uint32_t timestamp) {
    const uint8_t opus[] = {0x78, 0x01, 0x02};  // one 20 ms frame
    zorvan::ZrtcAudioFrame f{};
    f.data = opus;
    f.size = sizeof(opus);
    f.timestamp = timestamp;
    config.onAudioFrame(config.userData, &f);
  };
  for (uint32_t t : {960u, 1920u, 2880u, 2880u, 5760u}) frame(t);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(units_.size(), 4u);
  const uint64_t expected[] = {1, 2, 3, 6};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(units_[i]->frameNumber, expected[i]);
    EXPECT_EQ(units_[i]->streamId, 9u);
    EXPECT_EQ(units_[i]->generation, 3u);
    EXPECT_EQ(units_[i]->codec, 16);
    EXPECT_EQ(units_[i]->kind, zorvan::protocol::MediaKind::Audio);
  }
  // videoMetadata4 holds the 960 ticks and videoMetadata5 the two channels. Frame 1's pts is 20000
  // µs, one 20 ms frame. Audio produces no push results and no observer calls.
  EXPECT_EQ(units_[0]->videoMetadata4, 960);
  EXPECT_EQ(units_[0]->videoMetadata5, 2);
  EXPECT_EQ(units_[0]->pts, 20000u);
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(observed_.load(), 0);
}

TEST_F(TransportTest, SendsNeedAConnectionAndInputIsStampedAndCoalesced) {
  // Refused before any connection exists.
  EXPECT_FALSE(transport_->SendControl(Bytes(ControlRecordBytes(0x301, 48, 1))));
  auto session = Connect();
  const size_t before = session->Sent().size();
  EXPECT_TRUE(transport_->SendControl(Bytes(ControlRecordBytes(0x301, 48, 1))));
  EXPECT_TRUE(transport_->SendMicrophone(QByteArray("\x78\x01", 2), 960));
  // Input: held back while the channel is busy, so motion coalesces.
  session->busyCount = 3;
  for (uint64_t s = 1; s <= 10; ++s)
    EXPECT_TRUE(transport_->SendMouse(
        Bytes(zorvan::testing::AbsolutePointer(1, s, uint16_t(s), 0, 0, 0, true)), true));
  EXPECT_TRUE(transport_->SendKeyboard(Bytes(zorvan::testing::Keyboard(30, true, 11))));
  ASSERT_TRUE(ProcessEventsUntil([&] {
    int input = 0;
    for (auto& m : session->Sent())
      input += m.label == labels::kMouse || m.label == labels::kKeyboard;
    return input >= 4;  // 2 announcements, the newest motion and the key
  }, kWaitMs));
  std::vector<std::vector<uint8_t>> mouse;
  for (auto& m : session->Sent())
    if (m.label == labels::kMouse) {
      zorvan::protocol::PacketDecoder decoder;
      std::vector<uint8_t> record;
      ASSERT_EQ(decoder.Decode(m.bytes, record, false), 1);
      // 28-byte records are the input-stream announcements sent at connection and are skipped.
      if (record.size() == 28) continue;  // the input-stream hello
      ASSERT_EQ(record.size(), 60u);
      mouse.push_back(record);
      EXPECT_GE(m.bufferLimit, 1024u);
    }
  ASSERT_FALSE(mouse.empty());
  EXPECT_LT(mouse.size(), 10u);
  // The newest motion, sequence 10, goes last. Bytes 52 to 59 hold a little-endian send time that
  // must be non-zero.
  EXPECT_EQ(mouse.back()[16], 10);  // the newest record went last
  uint64_t sentUs = 0;
  for (int i = 0; i < 8; ++i) sentUs |= uint64_t(mouse.back()[52 + i]) << (8 * i);
  EXPECT_NE(sentUs, 0u);  // stamped before encoding
  EXPECT_GT(session->Sent().size(), before);
  transport_->Disconnect();
  // After Disconnect, control and keyboard sends are refused.
  EXPECT_FALSE(transport_->SendControl(Bytes(ControlRecordBytes(0x301, 48, 1))));
  EXPECT_FALSE(transport_->SendKeyboard(Bytes(zorvan::testing::Keyboard(30, false, 12))));
}

// A session that begins stopping while other threads send and poll: every call reads as
// "not connected", nothing throws out of the transport.
TEST_F(TransportTest, StoppingSessionRefusalsNeverEscape) {
  auto session = Connect();
  QSignalSpy disconnected(transport_, &RtcTransport::Disconnected);
  std::atomic<bool> go{true};
  std::atomic<int> refusedSends{0};
  std::vector<std::thread> threads;
  // Four threads keep sending and polling across the switch to stopping. An exception escaping any
  // of them would end the process through std::terminate, so the test passing shows none escaped.
  threads.emplace_back([&] {
    while (go) refusedSends += !transport_->SendControl(Bytes(ControlRecordBytes(0x301, 48, 1)));
  });
  threads.emplace_back([&] {
    while (go) refusedSends += !transport_->SendMicrophone(QByteArray("\x78\x01", 2), 960);
  });
  threads.emplace_back([&] {
    uint64_t s = 1;
    while (go) transport_->SendMouse(Bytes(zorvan::testing::AbsolutePointer(1, s++, 1)), true);
  });
  threads.emplace_back([&] {
    while (go) (void)transport_->NetworkStats();
  });
  QThread::msleep(30);
  // From here refusals are counted both by StoppingRefusals and by false returns from the sends.
  session->stopping = true;  // the library now throws "RTC session is stopping"
  ASSERT_TRUE(ProcessEventsUntil([&] { return transport_->StoppingRefusals() > 0 && refusedSends > 0; }, kWaitMs));
  // The input sender's transmission failed: it reports once, as Disconnected.
  ASSERT_TRUE(ProcessEventsUntil([&] { return disconnected.count() == 1; }, kWaitMs));
  EXPECT_EQ(disconnected.at(0).at(0).toString(),
            QStringLiteral("RTC input transmission failed; disconnecting to preserve input state."));
  // The loops are stopped and joined before the test ends.
  go = false;
  for (auto& t : threads) t.join();
}

TEST_F(TransportTest, NoLogLineOrSignalCarriesThePasswordOrTicket) {
  QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
  QSignalSpy disconnected(transport_, &RtcTransport::Disconnected);
  // Connecting sends the hello with both secrets. The test then logs a record, disconnects and
  // waits until the session has stopped.
  auto session = Connect();
  session->Emit(Kind::ChannelMessage, labels::kServerControl, Packet(ControlRecordBytes(0x302, 92, 1)));
  transport_->Disconnect();
  ASSERT_TRUE(ProcessEventsUntil([&] { return session->Stopped(); }, kWaitMs));
  // A failing attempt with the same secrets.
  transport_->Prepare(QJsonObject{});
  ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 2; }, kWaitMs));
  transport_->ApplyAnswer(Answer("sdp", "desktop", "offer"), "alice", kPassword);
  ASSERT_TRUE(ProcessEventsUntil([&] { return failed.count() >= 1; }, kWaitMs));
  std::lock_guard lock(g_logMutex);
  // More than five captured lines show that logging actually ran, so the search below is not
  // vacuous.
  EXPECT_GT(g_log.size(), 5u);
  for (const auto& line : g_log) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
  // ConnectionFailed and Disconnected texts are checked as well as log lines.
  for (const auto& args : failed) EXPECT_FALSE(args.at(0).toString().contains("SECRET"));
  for (const auto& args : disconnected) EXPECT_FALSE(args.at(0).toString().contains("SECRET"));
}

TEST_F(TransportTest, DispatcherOverflowFailsTheAttempt) {
  transport_->Prepare(QJsonObject{});
  ASSERT_TRUE(ProcessEventsUntil([&] { return SessionCount() == 1 && Session()->Calls().size() == 12; }, kWaitMs));
  QSignalSpy failed(transport_, &RtcTransport::ConnectionFailed);
  auto session = Session();
  // Block the transport thread so the events pile up.
  std::atomic<bool> release{false};
  // The queued lambda spins on the transport thread until release is set, so the 300 gathering
  // events emitted from this thread pile up past the callback queue's bound.
  QMetaObject::invokeMethod(transport_, [&] { while (!release) QThread::msleep(1); }, Qt::QueuedConnection);
  for (int i = 0; i < 300; ++i) session->Emit(Kind::GatheringState, "", {'x'});
  release = true;
  // One failure reports the bound being exceeded.
  ASSERT_TRUE(ProcessEventsUntil([&] { return failed.count() == 1; }, kWaitMs));
  EXPECT_EQ(failed.at(0).at(0).toString(),
            QStringLiteral("RTC callback queue exceeded its bound; reconnect the session."));
}

}  // namespace
}  // namespace zorvanesse::transport
