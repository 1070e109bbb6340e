// Argument and state checks of the session interface that need no connected peer.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/session/NativeThread.h"
#include "common/session/SessionTestSupport.h"
#include "common/session/ZorvanRtcSession.h"

namespace zorvan {
namespace {

using test::DefaultConfig;
using test::EventRecorder;
using test::Kind;
using test::Text;

// Linux keeps at most 15 bytes of a thread name. So "Zorvanesse RTC session" becomes its first 15
// bytes, "Zorvanesse RTC ", and the trailing space is dropped. "exactly15bytes!" fits whole.
// "fourteen bytes" plus the two-byte é would need 16 bytes, so the é is dropped as a whole rather
// than cut in half.
TEST(SessionInterfaceTest, ThreadNamesAreShortenedToWhatLinuxKeeps) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"Zorvanesse RTC session", "Zorvanesse RTC"},  // cut after the space, which goes
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"fourteen bytes\xC3\xA9", "fourteen bytes"},  // a two-byte character is not split
      {"", ""},
  };
  // The input name is streamed on failure, so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(NativeThread::ShortName(c.name), c.expected) << c.name;
}

// Before Create, AddChannel and SetRemote answer InvalidArgument, while CreateOffer and Send
// answer InvalidState. Both stats calls still return zeroed records.
TEST(SessionInterfaceTest, OperationsBeforeCreate) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  EXPECT_EQ(session->AddChannel("zorvanesse/init/1", true, -1), ZrtcResult::InvalidArgument);
  EXPECT_EQ(session->CreateOffer(), ZrtcResult::InvalidState);
  EXPECT_EQ(session->SetRemote(false, "v=0\r\n"), ZrtcResult::InvalidArgument);
  EXPECT_EQ(session->Send("zorvanesse/init/1", "x", 1, true), ZrtcResult::InvalidState);
  auto network = session->NetworkStats();
  EXPECT_EQ(network.rttUs, 0u);
  EXPECT_EQ(network.reserved, 0u);
  EXPECT_EQ(network.bytesReceived, 0u);
  // A known label and a null label get the same empty channel record.
  for (const char* label : {"zorvanesse/init/1", static_cast<const char*>(nullptr)}) {
    // Padding is unspecified: compare field by field.
    auto stats = session->ChannelStats(label);
    // structSize is filled in even when no channel matches the label.
    EXPECT_EQ(stats.structSize, 56u);
    EXPECT_EQ(stats.bufferedAmount, 0u);
    EXPECT_EQ(stats.bufferedAmountPeak, 0u);
    EXPECT_EQ(stats.messagesSent, 0u);
    EXPECT_EQ(stats.sendsRefused, 0u);
    EXPECT_EQ(stats.bufferedAmountLowCount, 0u);
    EXPECT_EQ(stats.longestSendUs, 0u);
  }
  session->Stop();
  // Stop on a session that was never created raises no event at all.
  EXPECT_TRUE(recorder.Events().empty());
}

// A 72-byte config record is refused and 80 bytes is accepted. Only the first accepted Create
// succeeds; a second one answers InvalidState.
TEST(SessionInterfaceTest, CreateChecksTheRecordSizeAndRunsOnce) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  ZrtcSessionConfig config = DefaultConfig();
  config.structSize = 72;
  EXPECT_EQ(session->Create(config), ZrtcResult::InvalidState);
  EXPECT_EQ(session->AddChannel("a", true, -1), ZrtcResult::InvalidArgument)
      << "a refused Create leaves no peer connection";
  config.structSize = 80;
  // A null server list with a zero count is a valid config.
  config.iceServers = nullptr;
  config.iceServerCount = 0;
  EXPECT_EQ(session->Create(config), ZrtcResult::Ok);
  EXPECT_EQ(session->Create(config), ZrtcResult::InvalidState);
  session->Stop();
  EXPECT_TRUE(recorder.Events().empty());
}

// A bad ICE URL makes Create return Failed and also raises an Error event with a binary message. A
// refused Create does not use up the session's single Create, so a corrected config still succeeds
// on the same object.
TEST(SessionInterfaceTest, MalformedIceUrlFailsAndACorrectedCreateSucceeds) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  const char* secret = "very-secret-credential";
  ZrtcIceServer servers[] = {
      {"turn:user:pass@[::1", "user", secret},  // unterminated address
      {"stun:127.0.0.1:3478", nullptr, nullptr},
  };
  ZrtcSessionConfig config = DefaultConfig();
  config.iceServers = servers;
  config.iceServerCount = 2;
  EXPECT_EQ(session->Create(config), ZrtcResult::Failed);
  Session::Event error;
  ASSERT_TRUE(recorder.WaitForKind(Kind::Error, &error));
  EXPECT_EQ(error.text, "webrtc-initialization-failed");
  EXPECT_TRUE(error.binary);
  std::string message = Text(error.data);
  EXPECT_NE(message.find("Invalid ICE server URL"), std::string::npos) << message;
  EXPECT_EQ(message.find("pass"), std::string::npos) << "credentials must not travel in errors";
  EXPECT_EQ(message.find(secret), std::string::npos);

  // Entries without a URL are skipped; the rest are usable now.
  servers[0] = {"", "user", secret};
  // An empty URL and a null URL are both skipped, which leaves only the STUN entry.
  ZrtcIceServer more[] = {servers[0], {nullptr, nullptr, nullptr}, servers[1]};
  config.iceServers = more;
  config.iceServerCount = 3;
  EXPECT_EQ(session->Create(config), ZrtcResult::Ok);
  EXPECT_EQ(session->AddChannel("zorvanesse/init/1", true, -1), ZrtcResult::Ok);
  session->Stop();
}

// Labels of 1 to 128 bytes are accepted, and maxRetransmits runs from -1 to 65535. A label that is
// already in use gives InvalidState even with different options, so the duplicate case must come
// after the first "reliable".
TEST(SessionInterfaceTest, AddChannelArguments) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  ASSERT_EQ(session->Create(DefaultConfig()), ZrtcResult::Ok);
  const std::string longest(128, 'l');
  const std::string tooLong(129, 'l');
  struct Case {
    const char* label;
    bool ordered;
    int maxRetransmits;
    ZrtcResult expected;
  };
  const Case cases[] = {
      {"reliable", true, -1, ZrtcResult::Ok},
      {"unreliable", false, 0, ZrtcResult::Ok},
      {"most retransmits", true, 65535, ZrtcResult::Ok},
      {longest.c_str(), true, -1, ZrtcResult::Ok},
      {tooLong.c_str(), true, -1, ZrtcResult::InvalidArgument},
      {"", true, -1, ZrtcResult::InvalidArgument},
      {nullptr, true, -1, ZrtcResult::InvalidArgument},
      {"too many retransmits", true, 65536, ZrtcResult::InvalidArgument},
      {"below -1", true, -2, ZrtcResult::InvalidArgument},
      {"reliable", false, 3, ZrtcResult::InvalidState},
  };
  for (const auto& c : cases) {
    // Labels are cut to 32 characters in the failure text, so the 129-byte case stays readable.
    EXPECT_EQ(session->AddChannel(c.label, c.ordered, c.maxRetransmits), c.expected)
        << (c.label ? std::string(c.label).substr(0, 32) : "(null)") << " " << c.maxRetransmits;
  }
  session->Stop();
  EXPECT_EQ(recorder.Count([](const Session::Event& e) { return e.kind == Kind::Error; }), 0u);
}

// Argument checks come before state checks. A null label, null data, an empty payload or more than
// 65536 bytes gives InvalidArgument. An unknown label or a channel not yet open gives
// InvalidState, and 65536 bytes reaches that state check.
TEST(SessionInterfaceTest, SendArgumentsAndStateBeforeTheChannelOpens) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  ASSERT_EQ(session->Create(DefaultConfig()), ZrtcResult::Ok);
  ASSERT_EQ(session->AddChannel("c", true, -1), ZrtcResult::Ok);
  std::vector<char> big(65537, 'b');
  struct Case {
    const char* label;
    const void* data;
    size_t size;
    ZrtcResult expected;
  };
  const Case cases[] = {
      {nullptr, "x", 1, ZrtcResult::InvalidArgument},
      {"c", nullptr, 1, ZrtcResult::InvalidArgument},
      {"c", "x", 0, ZrtcResult::InvalidArgument},
      {"c", big.data(), 65537, ZrtcResult::InvalidArgument},
      {"missing", "x", 1, ZrtcResult::InvalidState},
      {"c", "x", 1, ZrtcResult::InvalidState},  // not open yet
      {"c", big.data(), 65536, ZrtcResult::InvalidState},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session->Send(c.label, c.data, c.size, true), c.expected)
        << (c.label ? c.label : "(null)") << " " << c.size;
  }

  struct VectorCase {
    size_t size;
    size_t limit;
    ZrtcResult expected;
  };
  // With the vector overload, a limit over 262144, data larger than the limit, or empty data is an
  // argument error. Data exactly at its limit passes on to the state check.
  const VectorCase vectorCases[] = {
      {1, 262145, ZrtcResult::InvalidArgument},
      {100, 99, ZrtcResult::InvalidArgument},
      {0, 262144, ZrtcResult::InvalidArgument},
      {100, 100, ZrtcResult::InvalidState},
  };
  for (const auto& c : vectorCases) {
    std::vector<std::byte> data(c.size, std::byte{1});
    EXPECT_EQ(session->Send("c", data, c.limit), c.expected) << c.size << " " << c.limit;
    EXPECT_EQ(data.size(), c.size) << "a refused send leaves the caller its data";
  }
  // Sends refused by these checks leave both messagesSent and sendsRefused at zero.
  auto stats = session->ChannelStats("c");
  EXPECT_EQ(stats.structSize, 56u);
  EXPECT_EQ(stats.messagesSent, 0u);
  EXPECT_EQ(stats.sendsRefused, 0u);
  session->Stop();
}

// After Stop, Send throws instead of returning a result code. QueueStats still answers: the
// session accepts no tasks and both queues are empty. A taskPeak of at least one shows that the
// earlier calls did queue work.
TEST(SessionInterfaceTest, AfterStopCallsThrowAndQueueStatsAnswer) {
  EventRecorder recorder;
  auto session = std::make_shared<Session>(recorder.Callback());
  ASSERT_EQ(session->Create(DefaultConfig()), ZrtcResult::Ok);
  ASSERT_EQ(session->AddChannel("c", true, -1), ZrtcResult::Ok);
  session->Stop();
  try {
    session->Send("c", "x", 1, true);
    FAIL() << "Send after Stop must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "RTC session is stopping");
  }
  auto stats = session->QueueStats();
  EXPECT_EQ(stats.acceptingTasks, 0u);
  EXPECT_EQ(stats.pendingTasks, 0u);
  EXPECT_EQ(stats.pendingEvents, 0u);
  EXPECT_GE(stats.taskPeak, 1u);
  // No ChannelClosed follows the shutdown's own close.
  EXPECT_EQ(recorder.Count([](const Session::Event& e) { return e.kind == Kind::ChannelClosed; }),
            0u);
}

}  // namespace
}  // namespace zorvan
