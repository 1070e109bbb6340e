// Wi-Fi streaming mode against a fake WLAN backend: the first apply, notifications that
// ask for a re-apply, the 5-second retry after failures, the switch-off variable, and the
// inert session without a backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "common/Log.h"
#include "transport/WifiStreamingSession.h"

namespace zorvanesse::transport {
namespace {

using platform::WlanBackend;

// Drives WifiStreamingSession through FakeWlan, whose calls count into and answer from a FakeState
// owned by the fixture and reset between cases. The session reads time from the fixture's `now`,
// so tests step the clock by hand, and its log lines land in g_lines through Capture. The tests
// check how many enumerations and sets a construction or Refresh triggers, which notification
// codes prompt a re-apply, the exact 5-second retry boundary, the environment switch and the
// logged text.
struct FakeState {
  uint32_t openResult = 0;
  bool canRegister = true;
  uint32_t registerResult = 0;
  uint32_t enumResult = 0;
  uint32_t setResult = 0;
  std::vector<WlanBackend::Interface> interfaces{{"g1", "wlan0", 1}, {"g2", "wlan1", 0}};
  int opens = 0, enums = 0, sets = 0, closes = 0;
  WlanBackend::Notification notify;
};

class FakeWlan : public WlanBackend {
 public:
  // Holds a reference, not a copy, so assigning a fresh FakeState in a test changes what the next
  // FakeWlan answers and counts.
  explicit FakeWlan(FakeState& s) : s_(s) {}
  uint32_t Open(uint32_t version) override {
    EXPECT_EQ(version, 2u);
    ++s_.opens;
    return s_.openResult;
  }
  bool CanRegisterNotifications() const override { return s_.canRegister; }
  // Keeps the callback so a test can fire notifications itself through state.notify.
  uint32_t RegisterNotifications(Notification callback) override {
    s_.notify = std::move(callback);
    return s_.registerResult;
  }
  uint32_t EnumInterfaces(std::vector<Interface>& out) override {
    ++s_.enums;
    out = s_.interfaces;
    return s_.enumResult;
  }
  uint32_t SetInterface(const std::string& guid, uint32_t opcode, bool value) override {
    EXPECT_EQ(guid, "g1");  // the disconnected adapter is skipped
    EXPECT_EQ(opcode, 3u);
    EXPECT_TRUE(value);
    ++s_.sets;
    return s_.setResult;
  }
  uint32_t Close() override {
    ++s_.closes;
    return 0;
  }

 private:
  FakeState& s_;
};

std::mutex g_mutex;
std::vector<std::string> g_lines;
// Log sink for the session's messages; the mutex serialises appends to g_lines.
void Capture(zorvan::log::Level, const char*, std::string_view line) {
  std::lock_guard lock(g_mutex);
  g_lines.emplace_back(line);
}

class WifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so each test starts with the mode switched on unless it sets the variable itself.
    unsetenv("ZORVANESSE_WIFI_STREAMING");
    g_lines.clear();
    zorvan::log::SetSink(Capture);
  }
  void TearDown() override {
    zorvan::log::SetSink(nullptr);
    unsetenv("ZORVANESSE_WIFI_STREAMING");
  }
  std::unique_ptr<WifiStreamingSession> Make() {
    // The clock lambda reads the fixture's `now` on each call, so a test advances time just by
    // assigning to it.
    return std::make_unique<WifiStreamingSession>(std::make_unique<FakeWlan>(state),
                                                  [this] { return now; });
  }
  FakeState state;
  int64_t now = 1000;
};

TEST_F(WifiTest, NotificationsDriveTheReapply) {
  auto wifi = Make();
  EXPECT_EQ(state.enums, 1);
  EXPECT_EQ(state.sets, 1);
  now += 60000;
  wifi->Refresh();
  EXPECT_EQ(state.enums, 1);  // registered and successful: nothing to do
  state.notify(8, 7);         // another code: ignored
  wifi->Refresh();
  EXPECT_EQ(state.enums, 1);
  // Each of these three codes triggers one more enumeration, so the count goes from 1 to 1 + 3 =
  // 4.
  for (uint32_t code : {10u, 13u, 21u}) {
    state.notify(8, code);
    wifi->Refresh();
  }
  EXPECT_EQ(state.enums, 4);
  wifi.reset();
  EXPECT_EQ(state.closes, 1);
}

TEST_F(WifiTest, RetriesEveryFiveSecondsAfterAFailureOrWithoutNotifications) {
  struct Case {
    const char* name;
    bool canRegister;
    uint32_t enumResult;
    uint32_t setResult;
  };
  for (const Case& c : {Case{"no notifications", false, 0, 0}, Case{"enumeration fails", true, 5, 0},
                        Case{"set fails", true, 0, 9}}) {
    SCOPED_TRACE(c.name);
    state = FakeState{};
    state.canRegister = c.canRegister;
    state.enumResult = c.enumResult;
    state.setResult = c.setResult;
    now = 1000;
    auto wifi = Make();
    EXPECT_EQ(state.enums, 1);
    // At 1000 + 4999 the 5-second window has not yet elapsed; the next 1 ms reaches 6000 and
    // triggers the retry.
    now += 4999;
    wifi->Refresh();
    EXPECT_EQ(state.enums, 1);
    now += 1;
    wifi->Refresh();
    EXPECT_EQ(state.enums, 2);
  }
}

TEST_F(WifiTest, SwitchedOffByTheEnvironmentWithOneLine) {
  setenv("ZORVANESSE_WIFI_STREAMING", "0", 1);
  auto wifi = Make();
  EXPECT_EQ(state.opens, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "Wi-Fi streaming mode disabled for this session");
  // Only "0" switches the mode off: "false" and "1" both still open the backend.
  for (const char* value : {"false", "1"}) {
    setenv("ZORVANESSE_WIFI_STREAMING", value, 1);
    state = FakeState{};
    auto on = Make();
    EXPECT_EQ(state.opens, 1) << value;
  }
}

TEST_F(WifiTest, WithoutABackendItIsInertAndSilent) {
  WifiStreamingSession wifi;  // Linux: no WLAN service
  wifi.Refresh();
  EXPECT_FALSE(wifi.Active());
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(WifiTest, FailedOpenLogsAndStaysInert) {
  state.openResult = 1062;
  auto wifi = Make();
  // The open failed, so even a Refresh never reaches enumeration, and only the one failure line is
  // logged.
  wifi->Refresh();
  EXPECT_EQ(state.enums, 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "Wi-Fi streaming mode unavailable: 1062");
}

}  // namespace
}  // namespace zorvanesse::transport
