// The receive window of an SCTP association: when it holds the association back, and when
// and how often it lets it read again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtc/impl/ReceiveWindow.h"

namespace {

using rtc::ReceiveCredit;
using rtc::impl::ReceiveWindow;

constexpr size_t kLargest = 64 * 1024;

// The window is full as soon as one more message of the largest size might not fit.
TEST(ReceiveWindowTest, HoldsWhenOneMoreLargestMessageMightNotFit) {
  struct Case {
    const char* name;
    std::vector<size_t> held;  // sizes of the messages whose credits are held
    bool room;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"three small of four", {10, 0, 10}, true},
      {"four small of four", {10, 0, 10, 10}, false},
      {"room left for the largest", {kLargest, kLargest}, true},
      {"a byte short of the largest", {kLargest, kLargest, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = std::make_shared<ReceiveWindow>(4, 3 * kLargest, kLargest, nullptr);
    std::vector<ReceiveCredit> credits;
    for (size_t size : c.held) credits.push_back(window->Take(size));
    EXPECT_EQ(window->HasRoom(), c.room);
    EXPECT_EQ(window->Snapshot().holds, c.room ? 0u : 1u);
  }
  EXPECT_THROW(ReceiveWindow(0, kLargest, kLargest, nullptr), std::invalid_argument);
  EXPECT_THROW(ReceiveWindow(4, kLargest - 1, kLargest, nullptr), std::invalid_argument);
}

// A full window reopens once, on the thread that returns the credit that brings it to half,
// and not at all when it never held the association back.
TEST(ReceiveWindowTest, ReopensOnceAtHalfTheWindow) {
  std::atomic<int> reopened{0};
  std::atomic<std::thread::id> reopenedOn{};
  auto window = std::make_shared<ReceiveWindow>(8, 8 * kLargest, kLargest, [&] {
    ++reopened;
    reopenedOn = std::this_thread::get_id();
  });
  std::vector<ReceiveCredit> credits;
  for (int i = 0; i < 7; ++i) credits.push_back(window->Take(100));
  credits.resize(2);  // returned without ever holding back: nothing to reopen
  EXPECT_EQ(reopened, 0);
  while (window->HasRoom()) credits.push_back(window->Take(100));
  ASSERT_EQ(credits.size(), 8u);
  EXPECT_FALSE(window->HasRoom());  // asking again counts no second hold
  EXPECT_EQ(window->Snapshot().holds, 1u);

  credits.resize(5);  // 5 of 8 held: above half
  EXPECT_EQ(reopened, 0);
  ReceiveCredit shared = credits.back();
  credits.pop_back();  // a copy still holds it
  EXPECT_EQ(reopened, 0);
  std::thread([&] { shared.reset(); }).join();  // 4 of 8: half
  EXPECT_EQ(reopened, 1);
  EXPECT_NE(reopenedOn.load(), std::this_thread::get_id());
  credits.clear();
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(window->Snapshot().messages, 0u);
  EXPECT_EQ(window->Snapshot().bytes, 0u);
}

}  // namespace
